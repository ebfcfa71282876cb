#include "core/SubProcess.hh"
#include "core/Messages.hh"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that moving them
// onto descriptors 0 and 1 in the child can never overwrite one another.
bool make_pipe(int fds[2])
{
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
      }
      close(fds[i]);
      fds[i] = moved;
    }
  }
  return true;
}

pid_t system_fork() { return fork(); }

} // namespace

SubProcess::SubProcess(const char *command) { start(command, "/bin/sh", system_fork); }

SubProcess::SubProcess(const char *command, const char *shell, pid_t (*fork_function)())
{
  start(command, shell, fork_function);
}

void SubProcess::start(const char *command, const char *shell, pid_t (*fork_function)())
{
  int in[2], out[2];   // in: to the child's standard input; out: from its standard output
  if (!make_pipe(in)) {
    HLV::error() << "can't create a pipe for a sub-process: " << std::strerror(errno) << '\n';
    return;
  }
  if (!make_pipe(out)) {
    HLV::error() << "can't create a pipe for a sub-process: " << std::strerror(errno) << '\n';
    close(in[0]);
    close(in[1]);
    return;
  }
  const pid_t pid = fork_function();
  if (pid < 0) {
    HLV::error() << "can't fork: " << std::strerror(errno) << '\n';
    for (const int fd : {in[0], in[1], out[0], out[1]})
      close(fd);
    return;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls from here on.  dup2 clears close-on-exec on
    // descriptors 0 and 1; the four pipe descriptors close themselves at the exec.
    setpgid(0, 0);
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0)
      _exit(127);
    execl(shell, shell, "-c", command, static_cast<char *>(nullptr));
    _exit(127);   // the shell could not be started; no exit handlers run
  }
  setpgid(pid, pid);   // as the child does; whichever runs first makes the group
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
  close(in[0]);
  close(out[1]);
}

void SubProcess::close_input()
{
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
}

void SubProcess::close_pipes()
{
  close_input();
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
}

int SubProcess::wait()
{
  close_pipes();
  if (pid_ <= 0)
    return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = 0;
  if (r < 0)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

SubProcess::~SubProcess()
{
  if (pid_ > 0) {
    close_pipes();
    kill(-pid_, SIGKILL);   // the child's process group: the shell and what it started
    kill(pid_, SIGKILL);    // in case the child had not yet made its own group
    wait();
  } else {
    close_pipes();
  }
}
