// tests/native_child.hpp: for native tests that check what a process does at its limits.
//
//   EXPECT_EQ(vorka::testing::in_child([] { return int(!works_here()); }), 0);
//
// in_child runs check in a forked child and gives its exit status, the number of checks that
// failed there (100 when the child did not exit: a signal). vm_size is the address space the
// process holds, what an RLIMIT_AS below which nothing more can be mapped is set to.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vorka::testing {

inline std::uint64_t vm_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

template <class Check>
int in_child(Check check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace vorka::testing
