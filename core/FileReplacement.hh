#pragma once
// Saving a file so that a failed save leaves the previous file as it was: the writer
// writes a temporary file beside the target, and the temporary replaces the target, by
// rename, only once every byte is written and the file closed.  A target that exists and
// is no regular file (a pipe, a device) is written directly; a target that is a symbolic
// link has the file it leads to replaced.  A target beside which no temporary can be made
// (its folder is not writable) is written directly too, its old contents kept in an
// unnamed temporary file and put back unless the save is committed.
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace HLV {

class FileReplacement {
  std::string target, temporary;   // temporary empty: the target is written directly
  bool committed = false;
  std::FILE *backup = nullptr;     // the old contents of a target written directly

public:
  // `mode`: the permissions of a new file before the umask; a replaced file keeps its own.
  FileReplacement(const char *target, mode_t mode);
  ~FileReplacement();   // without a commit the target is as it was: a temporary is removed
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;

  // The file the writer opens (for writing, truncated); null for a null target.
  const char *path() const;
  // Call once the writer has closed the file with every byte written: the temporary
  // replaces the target.  False when that fails; the target is then as it was.
  bool commit();
};

} // namespace HLV
