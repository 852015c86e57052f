// Prints the service unit for a given Core executable: the very text `tessarine-core -m install`
// writes, so that the package's unit cannot differ from it.
#include <cstdio>
#include <string>

#include "platform/unix/unit.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: print-unit EXECUTABLE\n", stderr);
    return 2;
  }
  const std::string text = tessarine::unit_text(argv[1]);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
