#include "plasma/DebugDump.hh"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace plasma_debug {

bool enabled() { return std::getenv("HALVETRA_DEBUG") != nullptr; }

DumpFile::DumpFile(const char *name)
{
  // O_NOFOLLOW: a link planted under the dump's name makes the open fail instead of
  // truncating whatever the link points at.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  file = ::fdopen(fd, "w");
  if (!file)
    ::close(fd);
}

DumpFile::~DumpFile()
{
  if (file)
    std::fclose(file);
}

void DumpFile::text(const char *s)
{
  if (file)
    std::fputs(s, file);
}

void DumpFile::line(std::initializer_list<double> values, int digits, bool first_bare)
{
  if (!file)
    return;
  bool first = true;
  for (const double v : values) {
    std::fprintf(file, (first && first_bare) ? "%.*g" : " %.*g", digits, v);
    first = false;
  }
  std::fputc('\n', file);
  std::fflush(file);
}

} // namespace plasma_debug
