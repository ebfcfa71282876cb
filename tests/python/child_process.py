"""A Python child process whose standard output and error two threads read line by line from
the moment it starts: every line it writes is kept, whatever the parent does meanwhile
(waits for its first line, sleeps, signals it).  Reading a first line through the pipe's
buffered reader and the rest with communicate() would lose what that reader had already
taken beyond the first line."""
import os
import signal
import subprocess
import sys
import threading


class Child:
    """`python args...` with this interpreter's module path; use it in a `with` block, which
    kills the child if it is still running at the end and collects all it wrote."""

    def __init__(self, args):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.process = subprocess.Popen([sys.executable, *args], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self._changed = threading.Condition()
        self._out_ended = False
        self._readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.out), daemon=True),
                         threading.Thread(target=self._read, args=(self.process.stderr, self.err), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._changed:
                lines.append(line)
                self._changed.notify_all()
        with self._changed:
            if lines is self.out:
                self._out_ended = True
            self._changed.notify_all()

    def first_line(self, timeout):
        """The first line of standard output ("" when it ended without one); None when none
        came within `timeout` seconds."""
        with self._changed:
            if not self._changed.wait_for(lambda: self.out or self._out_ended, timeout):
                return None
            return self.out[0] if self.out else ""

    def wait(self, timeout):
        """The exit status; None when the child has not ended within `timeout` seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for reader in self._readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return False

    @property
    def stdout(self):
        return "".join(self.out)

    @property
    def stderr(self):
        return "".join(self.err)
