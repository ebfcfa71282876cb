// dst files of a bunch: a binary table of the alive particles' x, x', y, y', RF phase and
// kinetic energy, framed by the marker bytes 0xFD 'P' ... 'T' and closed by the mass.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "core/FileReplacement.hh"
#include "core/Messages.hh"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

// The frequency as the shortest decimal text that reads back as the same double.
std::string exact_text(double F)
{
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, F);
  return std::string(buffer, r.ptr);
}

// Writes the whole file; false when the file cannot be opened or a write fails.  The file
// is written beside its target first: a failed save leaves the previous file as it was.
bool write_dst(char const *filename, double F, MatrixNd const &rows, double mass)
{
  HLV::FileReplacement replacement(filename, 0666);
  std::FILE *file = filename ? std::fopen(replacement.path(), "we") : nullptr;
  if (!file) {
    HLV::error() << "couldn't open file\n";
    return false;
  }
  const int32_t n = static_cast<int32_t>(rows.rows());
  const double current = 0.0;
  std::fputc(0xFD, file);
  std::fputc(0x50, file);
  std::fwrite(&n, sizeof n, 1, file);
  std::fwrite(&current, sizeof current, 1, file);
  std::fwrite(&F, sizeof F, 1, file);
  std::fputc(0x54, file);
  double row[6];
  for (int32_t i = 0; i < n; ++i) {
    row[0] = rows(i, 0) / 10.0;
    row[1] = rows(i, 1) / 1000.0;
    row[2] = rows(i, 2) / 10.0;
    row[3] = rows(i, 3) / 1000.0;
    row[4] = std::numbers::pi * rows(i, 4) / 180.0;
    row[5] = rows(i, 5);
    std::fwrite(row, sizeof(double), 6, file);
  }
  std::fwrite(&mass, sizeof mass, 1, file);
  const bool ok = !std::ferror(file);
  const bool closed = std::fclose(file) == 0;
  const bool saved = ok && closed && replacement.commit();
  if (!saved)
    HLV::error() << "couldn't write file '" << filename << "'\n";
  return saved;
}

// Checks that come before any file is touched: a zero frequency, no alive particle, more
// rows than the file's 32-bit count holds.
template <class Bunch>
bool save_dst(Bunch const &bunch, char const *filename, double F, char const *format_head)
{
  if (F == 0.0) {
    HLV::error() << "frequency must be != 0.0\n";
    return false;
  }
  const size_t n = bunch.get_ngood();
  if (n == 0) {
    HLV::error() << "no alive particle to write in a dst file\n";
    return false;
  }
  if (n > size_t(std::numeric_limits<int32_t>::max())) {
    HLV::error() << "too many particles for a dst file\n";
    return false;
  }
  const std::string format = format_head + exact_text(F) + " %K";
  const MatrixNd rows = bunch.get_phase_space(format.c_str(), "good");
  return write_dst(filename, F, rows, bunch.get_particle(0).mass);
}

} // namespace

bool Bunch6d::save_as_dst_file(char const *filename, double frequency_MHz) const
{
  return save_dst(*this, filename, frequency_MHz, "%x %xp %y %yp %deg@");
}

bool Bunch6dT::save_as_dst_file(char const *filename, double frequency_MHz) const
{
  return save_dst(*this, filename, frequency_MHz, "%X %xp %Y %yp %deg@");
}
