#include "core/Messages.hh"
#include "core/SubProcess.hh"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads from `fd` until `n` bytes or end of input, waiting at most 10 s in all.
std::string read_some(int fd, size_t n)
{
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    char buf[256];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0)
      break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

bool is_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a process of group `pgid` is still running (zombies waiting for their new
// parent to reap them do not count).
bool group_is_running(pid_t pgid)
{
  DIR *proc = opendir("/proc");
  if (!proc)
    return kill(-pgid, 0) == 0;
  bool running = false;
  while (dirent *e = readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z')
      running = true;
  }
  closedir(proc);
  return running;
}

pid_t failing_fork()
{
  errno = EAGAIN;
  return -1;
}

} // namespace

TEST(SubProcess, ALineWrittenToCatComesBack)
{
  SubProcess p("cat");
  ASSERT_TRUE(p.running());
  const std::string line = "hello from the parent\n";
  ASSERT_EQ(write(p.to_child(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read_some(p.from_child(), line.size()), line);
}

TEST(SubProcess, ClosingTheInputEndsTheChildAndWaitGivesItsStatus)
{
  SubProcess p("cat; exit 3");
  p.close_input();
  EXPECT_EQ(read_some(p.from_child(), 1), "");
  EXPECT_EQ(p.wait(), 3);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.wait(), -1);
}

TEST(SubProcess, DestroyingKillsARunningCommandAndReapsIt)
{
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    SubProcess p("sleep 30; echo late");
    pid = p.pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(is_gone(pid));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(is_gone(pid));   // killed and reaped: no zombie is left
}

TEST(SubProcess, TheDestructorAlsoKillsWhatTheShellStarted)
{
  pid_t pid = 0;
  {
    // The shell starts a pipeline; everything in the child's process group dies.
    SubProcess p("sleep 30 | sleep 31");
    pid = p.pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // let the pipeline start
    EXPECT_TRUE(group_is_running(pid));
  }
  EXPECT_TRUE(is_gone(pid));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (group_is_running(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(group_is_running(pid));   // no process of the group is left
}

TEST(SubProcess, AShellThatCannotBeStartedEndsTheChildWith127)
{
  SubProcess p("true", "/nonexistent/sh", [] { return fork(); });
  ASSERT_TRUE(p.running());
  EXPECT_EQ(p.wait(), 127);
}

TEST(SubProcess, AFailedForkIsReportedAndTheProcessGoesOn)
{
  HLV::error(0);
  testing::internal::CaptureStderr();
  SubProcess p("cat", "/bin/sh", failing_fork);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.pid(), 0);
  EXPECT_EQ(p.to_child(), -1);
  EXPECT_EQ(p.from_child(), -1);
  EXPECT_EQ(err.rfind("error: can't fork", 0), 0u) << err;
  EXPECT_EQ(p.wait(), -1);
}

TEST(SubProcess, TheParentsPipeEndsAreCloseOnExec)
{
  SubProcess p("cat");
  EXPECT_TRUE(fcntl(p.to_child(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.from_child(), F_GETFD) & FD_CLOEXEC);
  // A second child does not inherit the first one's pipes: the first cat still sees the
  // end of its input when the parent closes its write end.
  SubProcess q("sleep 30");
  p.close_input();
  EXPECT_EQ(read_some(p.from_child(), 1), "");
  EXPECT_EQ(p.wait(), 0);
}

TEST(SubProcess, TheCommandRunsUnderTheShell)
{
  SubProcess p("printf '%s-%s\\n' a b | tr a-z A-Z");
  EXPECT_EQ(read_some(p.from_child(), 4), "A-B\n");
  EXPECT_EQ(p.wait(), 0);
}
