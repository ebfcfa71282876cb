#pragma once
// A shell command run as a child process, connected by two pipes: one to the child's
// standard input, one from its standard output.  An internal utility of the
// runtime: not exposed to Python, and never given a command line built from outside input.
//
// Both pipe ends that the parent keeps are close-on-exec, so that no other child inherits
// them.  A failure (no pipe, no fork) is reported on HLV::error() and leaves the object
// without a child (running() is false); it never ends the host process.  A child whose
// shell cannot be started ends with status 127.  The child runs in its own process group,
// so that the destructor's SIGKILL reaches everything the command started; the destructor
// then reaps the child.
#include <sys/types.h>

class SubProcess {
public:
  explicit SubProcess(const char *command);
  ~SubProcess();
  SubProcess(const SubProcess &) = delete;
  SubProcess &operator=(const SubProcess &) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int to_child() const { return to_child_; }       // write end: the child's standard input
  int from_child() const { return from_child_; }   // read end: the child's standard output

  // Closes the child's standard input (the child sees end of input).
  void close_input();
  // Closes both pipes and waits for the child to end; returns its exit status (128 + the
  // signal's number when a signal ended it), or -1 without a child.  The destructor then
  // has nothing left to do.
  int wait();

  // For tests: the shell to run and the fork function (a failing stand-in shows that a
  // failed fork is reported and survived).
  SubProcess(const char *command, const char *shell, pid_t (*fork_function)());

private:
  void start(const char *command, const char *shell, pid_t (*fork_function)());
  void close_pipes();

  pid_t pid_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
};
