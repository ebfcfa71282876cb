#include "core/FileReplacement.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // is written directly, as the only way left to save.
  if (fd == -1)
    return;
  ::fchmod(fd, exists ? (st.st_mode & 07777) : (mode & ~current_umask()));
  ::close(fd);
  temporary = pattern.data();
}

FileReplacement::~FileReplacement()
{
  if (!temporary.empty() && !committed)
    ::unlink(temporary.c_str());
}

const char *FileReplacement::path() const
{
  if (target.empty())
    return nullptr;
  return temporary.empty() ? target.c_str() : temporary.c_str();
}

bool FileReplacement::commit()
{
  if (temporary.empty())
    return !target.empty();
  committed = ::rename(temporary.c_str(), target.c_str()) == 0;
  return committed;
}

} // namespace HLV
