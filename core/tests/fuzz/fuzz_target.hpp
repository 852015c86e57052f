// The entry point of one fuzz target. Built with TESSARINE_FUZZ it is libFuzzer's
// LLVMFuzzerTestOneInput; in the replay test (any compiler) each target registers under its
// name so that the seed corpus runs as an ordinary test. Single-threaded, like libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// The targets linked into the replay test, by name (the name of their corpus directory).
inline std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> targets;
  return targets;
}

struct Registration {
  Registration(const char* name, Entry entry) { registry()[name] = entry; }
};

}  // namespace fuzz

#ifdef TESSARINE_FUZZ_REPLAY
#define TESSARINE_FUZZ_TARGET(name)                                                   \
  static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size);           \
  static const fuzz::Registration fuzz_registration_##name(#name, fuzz_entry_##name); \
  static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size)
#else
#define TESSARINE_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
