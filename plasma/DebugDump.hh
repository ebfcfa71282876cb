#pragma once
// The debug output of the plasma and electron-cooling code, switched on by the environment
// variable HALVETRA_DEBUG (any value, read at each call): the cooling-force tables and the
// forces on a tracked beam are written to text files in the current directory, and the
// self-field computation names its kernel.  A dump file replaces an earlier one of the
// same name, but never through a symbolic link (the name of a link is not written to, and
// the dump skipped); a file that cannot be opened is skipped without a message.  Turning
// the dumps on changes neither the results nor the number of threads.
#include <cstdio>
#include <initializer_list>

namespace plasma_debug {

bool enabled();

class DumpFile {
public:
  explicit DumpFile(const char *name);
  ~DumpFile();
  DumpFile(const DumpFile &) = delete;
  DumpFile &operator=(const DumpFile &) = delete;

  bool is_open() const { return file != nullptr; }
  // Writes text as it stands.
  void text(const char *s);
  // Writes the values in the general form with `digits` significant digits, each preceded
  // by one space (but the first when `first_bare`), then a newline, and flushes.
  void line(std::initializer_list<double> values, int digits, bool first_bare);

private:
  std::FILE *file = nullptr;
};

} // namespace plasma_debug
