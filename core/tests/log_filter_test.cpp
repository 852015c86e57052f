// Tests of the level filter: parsing the directives and deciding by level and target.
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::log {
namespace {

// Parses a directive string with Filter::parse, asks allows() about one level and one target, and
// compares the answer with a table. The other two tests cover the strings for which parse must
// return no value, and the ready-made Filter::info(), which needs no string. Each table row parses
// its own filter, so no row depends on another.
TEST(LogFilter, DecidesByLevelAndMostSpecificTarget) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool allowed;
  };
  // Level names match in any letter case. The two orders of the swap=warn and core=debug pair
  // belong together: Info on tessarine_core::swap must be refused in both, which a plain
  // first-match rule would get wrong in one order and a plain last-match rule in the other.
  const std::vector<Case> cases = {
      {"info", Level::Info, "tessarine_core", true},
      {"info", Level::Error, "tessarine_core::supervisor", true},
      {"info", Level::Debug, "tessarine_core", false},
      {"DEBUG", Level::Debug, "tessarine_core::ipc", true},
      {"DeBuG", Level::Trace, "tessarine_core::ipc", false},
      {"Trace", Level::Trace, "anything", true},
      {"warn", Level::Info, "tessarine_core", false},
      {"warn", Level::Warn, "tessarine_core", true},
      {"error", Level::Warn, "tessarine_core", false},
      {"off", Level::Error, "tessarine_core", false},
      // A target directive covers the target and the targets below it, at "::" only.
      {"info,tessarine_core::ipc=debug", Level::Debug, "tessarine_core::ipc", true},
      {"info,tessarine_core::ipc=debug", Level::Debug, "tessarine_core::ipc::conn", true},
      {"info,tessarine_core::ipc=debug", Level::Debug, "tessarine_core::ipcx", false},
      {"info,tessarine_core::ipc=debug", Level::Debug, "tessarine_core", false},
      {"info,tessarine_core::ip=debug", Level::Debug, "tessarine_core::ipc", false},
      {"info,tessarine_core::ip=debug", Level::Debug, "tessarine_core::ip", true},
      // The longest matching target wins, whatever the order of the directives.
      {"tessarine_core=debug,tessarine_core::swap=warn", Level::Debug, "tessarine_core::state",
       true},
      {"tessarine_core=debug,tessarine_core::swap=warn", Level::Info, "tessarine_core::swap",
       false},
      {"tessarine_core::swap=warn,tessarine_core=debug", Level::Info, "tessarine_core::swap",
       false},
      {"tessarine_core::swap=warn,tessarine_core=debug", Level::Warn, "tessarine_core::swap", true},
      {"tessarine_core=OFF,error", Level::Error, "tessarine_core::enforcer", false},
      {"tessarine_core=OFF,error", Level::Error, "other", true},
      // Without a bare level, targets that no directive names get nothing.
      {"tessarine_core=debug", Level::Error, "other", false},
      // For the same target the later directive wins.
      {"info,debug", Level::Debug, "tessarine_core", true},
      {"debug,info", Level::Debug, "tessarine_core", false},
      // Spaces around directives and empty directives are tolerated.
      {" warn , tessarine_core::state=trace ", Level::Trace, "tessarine_core::state", true},
      {" warn , tessarine_core::state=trace ", Level::Info, "tessarine_core", false},
      {"info,", Level::Info, "tessarine_core", true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.directives);
    // Has to be an ASSERT, because the next statement reaches through the result and needs a value
    // there.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->allows(c.level, c.target), c.allowed)
        << "filter=" << c.directives << " level=" << static_cast<int>(c.level)
        << " target=" << c.target;
  }
}

// One bad directive rejects the whole string: "info,garbage" fails although "info" alone is fine.
// Empty pieces are tolerated only beside a real directive, so "info," parses in the table above
// while "," does not.
TEST(LogFilter, RejectsDirectivesThatDoNotParse) {
  // "warning" is refused here even though parse_level, used by the log reader, accepts it.
  for (const std::string directives :
       {"", ",", " ", "verbose", "info;debug", "5", "=info", "tessarine_core=", "=",
        "tessarine_core=loud", "a=b=c", "tessarine core=info", "info,garbage", "warning"}) {
    EXPECT_FALSE(Filter::parse(directives).has_value()) << "filter=\"" << directives << "\"";
  }
}

TEST(LogFilter, InfoPassesInfoAndAbove) {
  const auto f = Filter::info();
  EXPECT_FALSE(f.allows(Level::Trace, target::core));
  EXPECT_FALSE(f.allows(Level::Debug, target::ipc));
  EXPECT_TRUE(f.allows(Level::Info, target::ipc));
  EXPECT_TRUE(f.allows(Level::Warn, target::swap));
  // "any" lies outside the tessarine_core targets and still passes, so the info level is not bound
  // to a target.
  EXPECT_TRUE(f.allows(Level::Error, "any"));
}

}  // namespace
}  // namespace tessarine::log
