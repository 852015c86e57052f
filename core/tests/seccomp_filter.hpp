// Test seam for refusals by the host: a seccomp filter that makes chosen system calls fail with
// a chosen errno, as a security policy would. It binds the calling thread and every process or
// thread it starts afterwards, for good: install it only in a forked child.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace tessarine::testing_support {

// From here on each call in `calls` (syscall numbers, __NR_*) fails with `err` in this thread.
// False (errno set) when the filter cannot be installed.
inline bool deny_syscalls(std::initializer_list<int> calls, int err) {
  const auto n = static_cast<unsigned char>(calls.size());
  std::vector<sock_filter> filter;
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  unsigned char i = 0;
  for (const int nr : calls) {
    // A match jumps over the rest of the tests and the ALLOW, to the ERRNO at the end.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr),
                              static_cast<unsigned char>(n - i), 0));
    ++i;
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace tessarine::testing_support
