// tests/core/test_mapped_file.cpp: a mapped file cut short reads zeros past its new end, on any
// thread, and says it was cut; a file shortened inside its last page or grown is told apart
// without a fault; a SIGBUS outside the mappings still reaches the handler from before, or ends
// the process; mappings are refused once SIGBUS is another's, or when every slot is taken; a
// forked child gets the slots back.
#include "core/mapped_file.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorka::MappedFile;

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A temporary file of `size` bytes 'x', removed when the test ends.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    char name[] = "/tmp/vorka_mapped_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    const std::string text(size, 'x');
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(size));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// The count of 'x' bytes in [p, p + n), each page really touched.
std::size_t count_x(const char* p, std::size_t n) {
  std::size_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x += static_cast<const volatile char*>(p)[i] == 'x';
  return x;
}

// A file cut to `to` bytes under its mapping: every thread reads the bytes still there and zeros
// after them. Cut before its last page, a touch past the end faults (cut()); cut inside the last
// page, nothing faults, and only the size tells (changed()).
struct Shortened {
  std::size_t size, to;
  bool faults;
};

TEST(MappedFile, ShortenedFileReadsZerosPastItsEndOnEveryThread) {
  for (const Shortened s : {Shortened{64 * page + 100, page + 10, true}, Shortened{3 * page + 100, 3 * page + 50, false}}) {
    TempFile f(s.size);
    MappedFile m(f.fd(), s.size);
    ASSERT_TRUE(m.mapped());
    EXPECT_EQ(count_x(m.data(), s.size), s.size);
    EXPECT_FALSE(m.changed());
    ASSERT_EQ(::ftruncate(f.fd(), static_cast<off_t>(s.to)), 0);
    std::vector<std::size_t> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] { seen[t] = count_x(m.data(), m.size()); });
    for (auto& t : threads) t.join();
    for (std::size_t x : seen) EXPECT_EQ(x, s.to);
    EXPECT_EQ(m.data()[s.size - 1], 0);
    EXPECT_EQ(m.cut(), s.faults);
    EXPECT_TRUE(m.changed());
  }
}

TEST(MappedFile, GrownFileIsNotAChange) {
  TempFile f(2 * page);
  MappedFile m(f.fd(), 2 * page);
  ASSERT_TRUE(m.mapped());
  ASSERT_EQ(::ftruncate(f.fd(), 5 * page), 0);
  EXPECT_EQ(count_x(m.data(), m.size()), 2 * page);
  EXPECT_FALSE(m.changed());
}

TEST(MappedFile, RefusedOnceSigbusIsAnothersAndWhenNoSlotIsFree) {
  TempFile f(page);
  { MappedFile first(f.fd(), page); }  // the handler is installed
  struct sigaction other {}, ours {};
  other.sa_handler = SIG_DFL;
  sigemptyset(&other.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &other, &ours), 0);
  EXPECT_FALSE(MappedFile(f.fd(), page).mapped());
  ASSERT_EQ(::sigaction(SIGBUS, &ours, nullptr), 0);
  std::vector<std::unique_ptr<MappedFile>> all;
  for (int i = 0; i < vorka::mapped_file_slots; ++i) {
    all.push_back(std::make_unique<MappedFile>(f.fd(), page));
    EXPECT_TRUE(all.back()->mapped());
  }
  EXPECT_FALSE(MappedFile(f.fd(), page).mapped());
  all.pop_back();
  EXPECT_TRUE(MappedFile(f.fd(), page).mapped());
}

TEST(MappedFile, ForkedChildGetsTheSlotsBack) {
  TempFile f(page);
  std::vector<std::unique_ptr<MappedFile>> all;
  for (int i = 0; i < vorka::mapped_file_slots; ++i) all.push_back(std::make_unique<MappedFile>(f.fd(), page));
  const pid_t child = ::fork();
  if (child == 0) _exit(MappedFile(f.fd(), page).mapped() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(MappedFile(f.fd(), page).mapped());  // the parent's slots are still its own
}

// A fault in a mapping of another's (here an unguarded one of a file cut short).
void fault_outside() {
  TempFile f(2 * page);
  MappedFile guarded(f.fd(), 2 * page);  // installs the handler
  void* p = ::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, f.fd(), 0);
  if (p == MAP_FAILED || ::ftruncate(f.fd(), 0) != 0) _exit(2);
  count_x(static_cast<const char*>(p) + page, 1);
}

void exit_42(int, siginfo_t*, void*) { _exit(42); }

TEST(MappedFileDeathTest, FaultOutsideReachesTheHandlerFromBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction before {};
        before.sa_sigaction = &exit_42;
        before.sa_flags = SA_SIGINFO;
        sigemptyset(&before.sa_mask);
        ::sigaction(SIGBUS, &before, nullptr);
        fault_outside();
      },
      testing::ExitedWithCode(42), "");
}

// No handler before ours (a sanitizer build has one of its own).
void no_handler_before() { std::signal(SIGBUS, SIG_DFL); }

TEST(MappedFileDeathTest, FaultOutsideWithNoHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        no_handler_before();
        fault_outside();
      },
      testing::KilledBySignal(SIGBUS), "");
}

TEST(MappedFileDeathTest, SentSigbusWithNoHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        no_handler_before();
        TempFile f(page);
        MappedFile guarded(f.fd(), page);
        ::kill(::getpid(), SIGBUS);
        ::pause();
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
