#pragma once
// The interpreter lock as the library gives it up and takes it back, and the interpreter's
// exit.  Every place where a library call gives up the lock (a tracking run) or where a
// thread of the library takes it (a call into a Python override, the release of a Python
// object) goes through the two classes below; SWIG's own thread blocks are these too
// (Halvetra.i).
//
// The interpreter does not wait for daemon threads at exit, and once it is being finalised
// it ends (pthread_exit) any other thread that asks for the lock, unwinding it through the
// library's frames; a destructor that takes the lock back would end the whole process
// there.  So when the interpreter's exit begins (its atexit callbacks), the gate closes: a
// thread that would then take the lock back from inside the library (a run ending on a
// daemon thread, an override called by a run, a run starting) waits there for ever instead,
// as do runs at their next interruption check, and the process ends around them.  The
// threads already on their way to the lock when the gate closes get it before the
// finalisation starts.
//
// No Python header here: SWIG's runtime includes this before it includes Python.

// Gives up the interpreter lock for its lifetime (or until end()), counted in
// HLV::calls_without_host_lock.  Made by a thread that holds the lock.
class HlvUnlocked {
public:
  HlvUnlocked();
  ~HlvUnlocked() { end(); }
  HlvUnlocked(const HlvUnlocked &) = delete;
  HlvUnlocked &operator=(const HlvUnlocked &) = delete;
  // Takes the lock back (once).
  void end();

private:
  void *state;
  bool released = true;
};

// Holds the interpreter lock for its lifetime (or until end()), on any thread, also on one
// that holds it already.
class HlvLocked {
public:
  HlvLocked();
  ~HlvLocked() { end(); }
  HlvLocked(const HlvLocked &) = delete;
  HlvLocked &operator=(const HlvLocked &) = delete;
  // Lets the lock go (once).
  void end();

private:
  int state = 0;
  bool held = false;
};

// Registers the callback that closes the gate when the interpreter's exit begins.  Called
// with the lock held, once per import.
void hlv_close_gate_at_exit();
// Whether the gate has closed for this thread: it must not go on with a run.  The thread
// that runs the exit (and any thread before the exit) gets false.
bool hlv_exit_has_begun();
// Where a thread that may not go on waits: for ever.
[[noreturn]] void hlv_wait_for_the_end();
