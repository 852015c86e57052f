// A Core update accepted over the socket, with the real binary in its namespace: what the
// Command does while the new file's digest is being made must not make the update vanish.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace {

using namespace e2e;

// The update: a script that answers the try as a Core does, followed by zero bytes up to 8 GiB,
// a hole on the tmpfs that costs no memory and takes seconds to hash (the shell exits before it
// reads them), and its digest.
constexpr std::string_view UPDATE_SCRIPT =
    "#!/bin/sh\necho 'tessarine-core v9.9.9 (e2e, built 1)'\nexit 0\n";
constexpr unsigned long long UPDATE_SIZE = 8ull << 30;
const std::string UPDATE_SHA256 =
    "cb87d1307029001d50a91712d22ea87da2d55eb9e1e4b89fce55951245f23f25";

bool is_zombie(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// The Command exits with status 0 while the update's digest is made: the update is still carried
// out (the Core exits with 1, the new file in place) and the exit never stops supervision.
TEST(CoreUpdate, ACommandExitingCleanlyDuringTheDigestDoesNotDropTheUpdate) {
  in_namespace(
      [] {
        auto inst = install();
        // Late enough for the request to be in hand first, long before the digest is made.
        inst.set_behaviour("exit=0 delay_ms=1000");
        const auto update = inst.dir / "core.next";
        { std::ofstream(update) << UPDATE_SCRIPT; }
        fs::resize_file(update, UPDATE_SIZE);
        fs::permissions(update, fs::perms(0755));

        Core core;
        ASSERT_TRUE(core.start({inst.core().native(), "-m", "svc"}));
        ASSERT_TRUE(wait_until([] { return fs::exists(SOCKET_PATH); }));
        ASSERT_TRUE(wait_until([&] { return !inst.starts().empty(); }));
        const pid_t command = inst.starts().front()["pid"].get<pid_t>();
        EXPECT_EQ(request(R"({"type":"CORE_UPDATE","path":")" + update.native() +
                          R"(","expected_hash":")" + UPDATE_SHA256 + R"("})"),
                  R"({"type":"OK"})");

        // The Command's exit came while the digest was still being made.
        ASSERT_TRUE(wait_until([&] { return is_zombie(command) || !core.running(); }, 20s));
        ASSERT_EQ(core.err().find("[CORE] Hash verified: "), std::string::npos)
            << "the digest was made before the Command exited: nothing was shown";

        const auto exited = core.wait_exit(100s);
        ASSERT_TRUE(exited);
        EXPECT_EQ(exit_code(*exited), 1) << core.err();
        EXPECT_NE(core.err().find("[CORE] Hash verified: " + UPDATE_SHA256), std::string::npos);
        EXPECT_NE(
            core.err().find("[CORE] Core binary swapped. Triggering service restart via exit."),
            std::string::npos)
            << core.err();
        EXPECT_EQ(core.err().find("Command exited cleanly"), std::string::npos) << core.err();
        EXPECT_EQ(core.err().find("Core update abandoned"), std::string::npos) << core.err();
        EXPECT_EQ(fs::file_size(inst.core()), UPDATE_SIZE);
        EXPECT_FALSE(fs::exists(update));
      },
      150s);
}

}  // namespace
