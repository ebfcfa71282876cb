/*
 * Builds the snapshot text of a beam in memory, then writes it plain or compressed to the path a
 * FileReplacement supplies. The target is committed only after writing and closing both succeeded.
 * A failed write, close or commit ends in one error line and false.
 */
#include "volume/ParticleSnapshot.hh"

#include "core/FileReplacement.hh"
#include "core/Messages.hh"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Both ends of the lifetime are included; a NaN time or bound fails the test.
bool exists_at(const ParticleT &p, double t) { return p.is_valid() && p.t0 <= t && t <= p.t1; }

void append_format(std::string &out, const char *format, auto... values)
{
  char line[512];
  const int n = std::snprintf(line, sizeof line, format, values...);
  // snprintf returns the untruncated length, so a line beyond 511 characters is capped at what the
  // buffer holds.
  if (n > 0)
    out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

bool write_plain(const char *path, const std::string &text)
{
  std::FILE *f = std::fopen(path, "wb");
  if (!f)
    return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing comes first in the test: it must happen after a short write too, and buffered data can
  // still fail here.
  return std::fclose(f) == 0 && written;
}

bool write_gzip(const char *path, const std::string &text)
{
  gzFile f = gzopen(path, "wb9");
  if (!f)
    return false;
  bool written = true;
  for (size_t done = 0; done < text.size() && written;) {
    // gzwrite takes an unsigned length but returns an int; parts of 2^30 bytes fit both, so 3 GiB
    // go in three calls.
    const unsigned part = static_cast<unsigned>(std::min<size_t>(text.size() - done, 1u << 30));
    written = gzwrite(f, text.data() + done, part) == static_cast<int>(part);
    done += part;
  }
  return gzclose(f) == Z_OK && written;
}

} // namespace

std::string snapshot_file_name(const std::string &basename, uint64_t counter, bool gzip)
{
  char number[32];
  std::snprintf(number, sizeof number, ".%08" PRIu64 ".txt", counter);
  return basename + number + (gzip ? ".gz" : "");
}

std::string snapshot_text(const BeamT &beam)
{
  std::string text;
  append_format(text, "# t = %g mm/c\n", beam.empty() ? 0.0 : beam.front().t);
  // Each bunch is filtered by its own time, though the header line shows only the first bunch's.
  for (const auto &bunch : beam) {
    for (const auto &p : bunch.get_particles())
      if (exists_at(p, bunch.t))
        append_format(text, "%.*g %.*g %.*g %.*g %.*g %.*g %.*g %.*g %.*g %d\n", 17, p.X, 17, p.Px, 17, p.Y, 17, p.Py,
                      17, p.Z, 17, p.Pz, 17, p.mass, 17, p.Q, 17, p.N, p.get_id());
    if (beam.size() > 1)
      text += '\n';
  }
  return text;
}

bool write_particle_snapshot(const std::string &basename, bool gzip, uint64_t counter, const BeamT &beam)
{
  const std::string name = snapshot_file_name(basename, counter, gzip);
  // The system reads a path up to its first NUL: "a\0b" would write (and replace) "a".
  if (name.find('\0') != std::string::npos) {
    HLV::error() << "cannot open output file: the snapshot base name holds a NUL character\n";
    return false;
  }
  HLV::FileReplacement file(name.c_str(), 0644);
  const std::string text = snapshot_text(beam);
  const bool written = gzip ? write_gzip(file.path(), text) : write_plain(file.path(), text);
  if (!(written && file.commit())) {
    HLV::error() << "cannot open output file '" << name << "'\n";
    return false;
  }
  return true;
}
