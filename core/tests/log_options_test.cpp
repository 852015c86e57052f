// Tests of the options read from the environment: the filter variable with its fallback to
// "info", NO_COLOR, and the defaults the shipped program starts from.
#include "log/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::log {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogEnvironment, FilterFallsBackToInfo) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug_core;
    bool trace_ipc;
  };
  const std::vector<Case> cases = {
      {nullptr, false, false},
      {"", false, false},
      {"debug", true, false},
      {"nonsense", false, false},
      {"debug,???", false, false},
      {"\xff\xfe", false, false},  // not UTF-8
      {"tessarine_core::ipc=trace,debug", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TESSARINE_LOG", c.value);
    const auto options = options_from_environment(false);
    const std::string name = c.value ? c.value : "(unset)";
    EXPECT_EQ(options.filter.allows(Level::Debug, target::core), c.debug_core) << name;
    EXPECT_EQ(options.filter.allows(Level::Trace, target::ipc), c.trace_ipc) << name;
    EXPECT_TRUE(options.filter.allows(Level::Info, target::core)) << name;
  }
}

TEST(LogEnvironment, NoColorOnlyWhenNonEmptyAndConsoleFlagPassedThrough) {
  {
    ScopedEnv env("NO_COLOR", nullptr);
    EXPECT_TRUE(options_from_environment(false).color);
  }
  {
    ScopedEnv env("NO_COLOR", "");
    EXPECT_TRUE(options_from_environment(false).color);
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(options_from_environment(false).color);
  }
  EXPECT_TRUE(options_from_environment(true).console);
  EXPECT_FALSE(options_from_environment(false).console);
  EXPECT_EQ(options_from_environment(false).directory, "/var/log/tessarine");
  EXPECT_EQ(options_from_environment(false).queue_capacity, 128000u);
}

}  // namespace
}  // namespace tessarine::log
