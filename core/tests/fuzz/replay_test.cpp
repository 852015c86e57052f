// Replays the seed corpus of every fuzz target, regression cases included, as an ordinary test:
// each file must run through its target without a crash or a sanitizer report.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_of(const std::string& target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(FUZZ_CORPUS_DIR) / target))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzCorpus, EveryTargetHasASeedCorpus) {
  ASSERT_EQ(fuzz::registry().size(), 3u);
  for (const auto& [name, entry] : fuzz::registry())
    EXPECT_GE(corpus_of(name).size(), 5u) << name;
}

TEST(FuzzCorpus, EverySeedRunsCleanThroughItsTarget) {
  for (const auto& [name, entry] : fuzz::registry()) {
    for (const auto& file : corpus_of(name)) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      // A finding aborts the process: name the input first.
      std::fprintf(stderr, "replaying %s/%s\n", name.c_str(), file.filename().c_str());
      EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
  }
}

}  // namespace
