#include "core/FileReplacement.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace HLV {

namespace {

// The process's umask, read without changing it (umask() would, for every thread).
mode_t current_umask()
{
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Umask:") {
      unsigned mask = 022;
      status >> std::oct >> mask;
      return static_cast<mode_t>(mask);
    }
    status.ignore(4096, '\n');
  }
  return 022;
}

// Copies what is left to read of `from` to `to`; false when a read or write fails.
bool copy_rest(int from, int to)
{
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR)
        return false;
      done += w > 0 ? w : 0;
    }
  }
}

// The contents of the file `name` in an unnamed temporary file; null when none can be made.
std::FILE *copy_aside(const char *name)
{
  const int in = ::open(name, O_RDONLY | O_CLOEXEC);
  if (in == -1)
    return nullptr;
  std::FILE *copy = std::tmpfile();
  if (copy && !copy_rest(in, ::fileno(copy))) {
    std::fclose(copy);
    copy = nullptr;
  }
  ::close(in);
  return copy;
}

} // namespace

FileReplacement::FileReplacement(const char *name, mode_t mode)
{
  if (!name)
    return;
  target = name;
  struct stat st;
  if (::lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(name, resolved))
      target = resolved;
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode))
    return;
  std::vector<char> pattern(target.begin(), target.end());
  const std::string suffix = ".XXXXXX";
  pattern.insert(pattern.end(), suffix.begin(), suffix.end());
  pattern.push_back('\0');
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  // No temporary can be made beside the target (a folder that is not writable): the target
  // is written directly, as the only way left to save, and its old contents are kept aside
  // to be put back should the save fail.
  if (fd == -1) {
    if (exists)
      backup = copy_aside(target.c_str());
    return;
  }
  ::fchmod(fd, exists ? (st.st_mode & 07777) : (mode & ~current_umask()));
  ::close(fd);
  temporary = pattern.data();
}

FileReplacement::~FileReplacement()
{
  if (!temporary.empty() && !committed)
    ::unlink(temporary.c_str());
  if (backup && !committed) {
    const int out = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out != -1) {
      std::rewind(backup);
      copy_rest(::fileno(backup), out);
      ::close(out);
    }
  }
  if (backup)
    std::fclose(backup);
}

const char *FileReplacement::path() const
{
  if (target.empty())
    return nullptr;
  return temporary.empty() ? target.c_str() : temporary.c_str();
}

bool FileReplacement::commit()
{
  if (temporary.empty()) {
    committed = !target.empty();
    return committed;
  }
  committed = ::rename(temporary.c_str(), target.c_str()) == 0;
  return committed;
}

} // namespace HLV
