// tests/native_child.hpp: for native tests that check what a process does at its limits.
//
//   EXPECT_EQ(vorka::testing::in_child([] { return int(!works_here()); }), 0);
//
// in_child runs check in a forked child and gives its exit status, the number of checks that
// failed there (100 when the child did not exit: a signal). vm_size is the address space the
// process holds, what an RLIMIT_AS below which nothing more can be mapped is set to.
// in_child_without_memory runs check where malloc fails for any size (such a limit, and every
// free block taken): 90 when the limit could not be set, 91 when malloc still gave memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vorka::testing {

inline std::uint64_t vm_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Takes every block malloc can still give, largest first; they are never given back.
inline void take_all_memory() {
  static void* volatile taken[200000];
  std::size_t count = 0;
  for (std::size_t size = std::size_t{1} << 30; size >= 16; size /= 2)
    while (count < std::size(taken)) {
      void* block = std::malloc(size);
      if (!block) break;
      taken[count++] = block;
    }
}

template <class Check>
int in_child(Check check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

template <class Check>
int in_child_without_memory(Check check) {
  return in_child([&] {
    rlimit limit{vm_size(), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 90;
    take_all_memory();
    void* volatile probe = std::malloc(64);  // volatile: the compiler may not assume it
    if (probe != nullptr) return 91;          // the premise: nothing is left
    return check();
  });
}

}  // namespace vorka::testing
