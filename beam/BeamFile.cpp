#include "beam/BeamFile.hh"

#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/ParticleStorage.hh"
#include "core/FileReplacement.hh"
#include "core/ParallelFor.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "core/Storage.hh"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace {

// A particle entry: ten reals and the (id, pdg_id) pair, which travels as one 8-byte item
// through the double operations so that its bytes lie in the file as they lie in memory.
constexpr unsigned long entry_doubles = 11;
constexpr unsigned long entry_bytes = entry_doubles * sizeof(double);
// The shortest bunch record: empty version text, S (or t), coasting and count.
constexpr unsigned long min_bunch_record_bytes = 4 * sizeof(unsigned long);
// A version text longer than this is damage, not a version.
constexpr unsigned long max_text_bytes = 4096;
// Particles and bunches are read in blocks: memory grows with the data actually read, also
// from a stream that cannot tell its size.  A block of particle entries is packed and
// unpacked on the thread pool.
constexpr unsigned long block = 1 << 16;
// From a stream that reads at offsets, each thread reads its own particles' entries, a
// piece at a time, and unpacks each piece while it is still in the cache.
constexpr unsigned long piece = 2048;

double pack_ids(int32_t id, int32_t pdg_id)
{
  const int32_t pair[2] = {id, pdg_id};
  double d;
  std::memcpy(&d, pair, sizeof d);
  return d;
}

template <class P> void unpack_ids(double d, P &p)
{
  int32_t pair[2];
  std::memcpy(pair, &d, sizeof d);
  p.set_id(pair[0]);
  p.set_pdg_id(pair[1]);
}

void pack(Particle const &p, double *e)
{
  const double v[entry_doubles] = {p.mass, p.Q,  p.N,  p.x,      p.xp, p.y,
                                   p.yp,   p.t,  p.Pc, p.S_lost, pack_ids(p.get_id(), p.get_pdg_id())};
  std::copy(v, v + entry_doubles, e);
}

void pack(ParticleT const &p, double *e)
{
  const double v[entry_doubles] = {p.mass, p.Q,  p.N,  p.X,      p.Px, p.Y,
                                   p.Py,   p.Z,  p.Pz, p.t_lost, pack_ids(p.get_id(), p.get_pdg_id())};
  std::copy(v, v + entry_doubles, e);
}

void unpack(double const *e, Particle &p)
{
  p.mass = e[0], p.Q = e[1], p.N = e[2];
  p.x = e[3], p.xp = e[4], p.y = e[5], p.yp = e[6], p.t = e[7], p.Pc = e[8];
  p.S_lost = e[9];
  unpack_ids(e[10], p);
}

void unpack(double const *e, ParticleT &p)
{
  p.mass = e[0], p.Q = e[1], p.N = e[2];
  p.X = e[3], p.Px = e[4], p.Y = e[5], p.Py = e[6], p.Z = e[7], p.Pz = e[8];
  p.t_lost = e[9];
  unpack_ids(e[10], p);
}

template <class P> P unpacked(double const *e)
{
  P p;
  unpack(e, p);
  return p;
}

// Appends the k particles of a block of entries.
template <class P> void unpack_block(double const *entries, unsigned long k, ParticleVector<P> &particles)
{
  const size_t first = particles.size();
  HLV::require_storage(first + k, sizeof(P));
  particles.resize_with(first + k, [entries, first](size_t i) {
    return unpacked<P>(entries + (i - first) * entry_doubles);
  });
}

// The bunch's place in the record after the version: S of a Bunch6d, t of a Bunch6dT.
double &place_of(Bunch6d &b) { return b.S; }
double &place_of(Bunch6dT &b) { return b.t; }
double place_of(Bunch6d const &b) { return b.S; }
double place_of(Bunch6dT const &b) { return b.t; }

bool write_text(OStream &out, std::string const &text)
{
  const unsigned long n = text.size();
  return out.write(n) == 1 && out.write(text.data(), n) == n;
}

template <class Bunch> bool write_bunch(OStream &out, Bunch const &bunch)
{
  const unsigned long n = bunch.size();
  if (!(write_text(out, HLV::version) && out.write(place_of(bunch)) == 1 &&
        out.write(bunch.coasting()) == 1 && out.write(n) == 1))
    return false;
  std::vector<double> entries(entry_doubles * std::min(n, block));
  for (unsigned long i = 0; i < n;) {
    const unsigned long k = std::min(n - i, block);
    parallel_for(HLV::number_of_threads, 0UL, k, [&](size_t, unsigned long j0, unsigned long j1) {
      for (unsigned long j = j0; j < j1; ++j)
        pack(bunch.get_particle(i + j), &entries[j * entry_doubles]);
    });
    if (out.write(entries.data(), k * entry_doubles) != k * entry_doubles)
      return false;
    i += k;
  }
  return true;
}

template <class Train> bool write_train(OStream &out, Train const &train)
{
  const unsigned long n = train.size();
  if (!(write_text(out, HLV::version) && out.write(n) == 1))
    return false;
  for (auto const &bunch : train)
    if (!write_bunch(out, bunch))
      return false;
  return true;
}

// Reads the items of one record and keeps the first fault found.  Every count and length
// is checked against the bytes that the stream still holds before anything is allocated
// for it.
class RecordReader {
  IStream &in;
  std::string &why;

  bool fail(char const *reason)
  {
    why = reason;
    return false;
  }

public:
  RecordReader(IStream &in_, std::string &why_) : in(in_), why(why_) {}

  template <class T> bool value(T &v)
  {
    return in.read(v) == 1 || fail("the file ends inside a record");
  }

  bool values(double *p, unsigned long n)
  {
    return in.read(p, n) == n || fail("the file ends inside a particle entry");
  }

  bool text(std::string &s)
  {
    unsigned long n;
    if (!value(n))
      return false;
    if (!(n <= max_text_bytes && n <= in.remaining()))
      return fail("the version text is longer than the file allows");
    s.resize(n);
    return in.read(s.data(), n) == n || fail("the file ends inside the version text");
  }

  // A count of items that take at least item_bytes each.
  bool count(unsigned long &n, unsigned long item_bytes, char const *too_many)
  {
    if (!value(n))
      return false;
    return n <= in.remaining() / item_bytes || fail(too_many);
  }

  // Appends n particles from their entries: in parallel parts where the stream reads at
  // offsets, else block after block.
  template <class P> bool entries(unsigned long n, ParticleVector<P> &particles)
  {
    return in.reads_at_offsets() ? entries_at_offsets(n, particles) : entries_in_order(n, particles);
  }

  template <class P> bool entries_in_order(unsigned long n, ParticleVector<P> &particles)
  {
    std::vector<double> entries(entry_doubles * std::min(n, block));
    for (unsigned long i = 0; i < n;) {
      const unsigned long k = std::min(n - i, block);
      if (!values(entries.data(), k * entry_doubles))
        return false;
      unpack_block(&entries[0], k, particles);
      i += k;
    }
    return true;
  }

  template <class P> bool entries_at_offsets(unsigned long n, ParticleVector<P> &particles)
  {
    const size_t first = particles.size();
    HLV::require_storage(first + n, sizeof(P));
    const bool whole = particles.grow_by_chunks(first + n, [&](size_t, size_t i0, size_t i1) {
      std::vector<double> buffer(entry_doubles * std::min<size_t>(piece, i1 - i0));
      char *bytes = reinterpret_cast<char *>(buffer.data());
      for (size_t i = i0; i < i1;) {
        const size_t k = std::min<size_t>(piece, i1 - i);
        if (in.read_at((i - first) * entry_bytes, bytes, k * entry_bytes) != k * entry_bytes)
          return false;
        for (size_t j = 0; j < k; ++j)
          particles.put(i + j, unpacked<P>(&buffer[j * entry_doubles]));
        i += k;
      }
      return true;
    });
    return (whole && in.skip(n * entry_bytes) == n * entry_bytes) ||
           fail("the file ends inside a particle entry");
  }

  // How many of n counted items to make room for at once: all of them when the stream
  // knows its size (the count was checked against it), else one block.
  unsigned long room_for(unsigned long n) const
  {
    return in.remaining() == IStream::unknown_size ? std::min(n, block) : n;
  }
};

template <class Bunch> bool read_bunch(RecordReader &r, Bunch &fresh)
{
  std::string version;  // any version reads the same way
  double place, coasting;
  unsigned long n;
  if (!(r.text(version) && r.value(place) && r.value(coasting) &&
        r.count(n, entry_bytes, "the particle count exceeds the file")))
    return false;
  place_of(fresh) = place;
  fresh.set_coasting(coasting);
  fresh.get_particles().reserve(r.room_for(n));
  return r.entries(n, fresh.get_particles());
}

template <class Train> bool read_train(RecordReader &r, Train &fresh)
{
  std::string version;
  unsigned long n;
  if (!(r.text(version) &&
        r.count(n, min_bunch_record_bytes, "the bunch count exceeds the file")))
    return false;
  fresh.reserve(r.room_for(n));
  for (unsigned long i = 0; i < n; ++i) {
    fresh.emplace_back();
    if (!read_bunch(r, fresh.back()))
      return false;
  }
  return true;
}

// Reads into a new object and replaces the target only with a whole record, so that a
// failed read leaves it exactly as it was and a good one leaves nothing of its former
// state (lost particles, lifetimes, spins).
template <class T> bool read_record(IStream &in, T &target, std::string &why)
{
  T fresh;
  RecordReader reader(in, why);
  bool ok;
  if constexpr (std::is_same_v<T, Beam> || std::is_same_v<T, BeamT>)
    ok = read_train(reader, fresh);
  else
    ok = read_bunch(reader, fresh);
  if (ok)
    target = std::move(fresh);
  return ok;
}

// Written beside the target first: a failed save leaves the previous file as it was.
template <class T> bool save_file(T const &object, char const *filename)
{
  HLV::FileReplacement file(filename, 0644);
  File_OStream out(file.path());
  if (!out) {
    const int err = errno;
    HLV::error() << "couldn't write file '" << (filename ? filename : "") << "': " << std::strerror(err) << "\n";
    return false;
  }
  const bool written = BeamFile::write(out, object);
  out.close();
  if (!(written && file.commit())) {
    HLV::error() << "couldn't write file '" << filename << "'\n";
    return false;
  }
  return true;
}

template <class T> bool load_file(T &object, char const *filename)
{
  File_IStream in(filename);
  if (!in) {
    // Only a missing file "does not exist": a folder or a file without read permission is
    // there, and the user needs to know why it could not be read.
    const int err = errno;
    struct stat st;
    if (!filename || ::stat(filename, &st) != 0)
      HLV::error() << "file '" << (filename ? filename : "") << "' does not exist\n";
    else
      HLV::error() << "file '" << filename << "' cannot be read: "
                   << (S_ISDIR(st.st_mode) ? "it is a folder" : std::strerror(err)) << "\n";
    return false;
  }
  std::string why;
  T fresh;
  bool ok = BeamFile::read(in, fresh, why);
  // A file holds one record: bytes after it mean another kind of record (a bunch file read
  // as a beam reads as a beam of no bunch).
  if (ok && in.remaining() != 0 && in.remaining() != IStream::unknown_size) {
    ok = false;
    why = "bytes follow the record (a bunch file loaded as a beam, or the reverse?)";
  }
  if (!ok) {
    HLV::error() << "file '" << filename << "' is not a valid beam file: " << why << "\n";
    return false;
  }
  object = std::move(fresh);
  return true;
}

template <class T> OStream &write_operator(OStream &out, T const &object)
{
  if (!BeamFile::write(out, object))
    HLV::error() << "the beam record could not be written whole\n";
  return out;
}

template <class T> IStream &read_operator(IStream &in, T &object)
{
  std::string why;
  if (!BeamFile::read(in, object, why))
    HLV::error() << "the beam record could not be read: " << why << "\n";
  return in;
}

} // namespace

namespace BeamFile {

bool write(OStream &out, Bunch6d const &bunch) { return write_bunch(out, bunch); }
bool write(OStream &out, Bunch6dT const &bunch) { return write_bunch(out, bunch); }
bool write(OStream &out, Beam const &beam) { return write_train(out, beam); }
bool write(OStream &out, BeamT const &beam) { return write_train(out, beam); }

bool read(IStream &in, Bunch6d &target, std::string &why) { return read_record(in, target, why); }
bool read(IStream &in, Bunch6dT &target, std::string &why) { return read_record(in, target, why); }
bool read(IStream &in, Beam &target, std::string &why) { return read_record(in, target, why); }
bool read(IStream &in, BeamT &target, std::string &why) { return read_record(in, target, why); }

} // namespace BeamFile

OStream &operator<<(OStream &out, Bunch6d const &bunch) { return write_operator(out, bunch); }
OStream &operator<<(OStream &out, Bunch6dT const &bunch) { return write_operator(out, bunch); }
OStream &operator<<(OStream &out, Beam const &beam) { return write_operator(out, beam); }
OStream &operator<<(OStream &out, BeamT const &beam) { return write_operator(out, beam); }
IStream &operator>>(IStream &in, Bunch6d &bunch) { return read_operator(in, bunch); }
IStream &operator>>(IStream &in, Bunch6dT &bunch) { return read_operator(in, bunch); }
IStream &operator>>(IStream &in, Beam &beam) { return read_operator(in, beam); }
IStream &operator>>(IStream &in, BeamT &beam) { return read_operator(in, beam); }

Bunch6d::Bunch6d(std::string const &filename) { load(filename.c_str()); }
Bunch6dT::Bunch6dT(std::string const &filename) { load(filename.c_str()); }

bool Bunch6d::save(char const *filename) const { return save_file(*this, filename); }
bool Bunch6dT::save(char const *filename) const { return save_file(*this, filename); }
bool Beam::save(char const *filename) const { return save_file(*this, filename); }
bool BeamT::save(char const *filename) const { return save_file(*this, filename); }
bool Bunch6d::load(char const *filename) { return load_file(*this, filename); }
bool Bunch6dT::load(char const *filename) { return load_file(*this, filename); }
bool Beam::load(char const *filename) { return load_file(*this, filename); }
bool BeamT::load(char const *filename) { return load_file(*this, filename); }
