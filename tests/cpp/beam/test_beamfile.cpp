/*
 * Checks the binary records that bunches and trains are saved in: their byte layout, what a load
 * restores, and how damaged or incomplete input is refused. Sample builders fill objects with
 * distinctive values, as_loaded turns a sample into what a load should give, and same compares the
 * two bit for bit. Typed tests run one body over the four record types through sample<T>(). Load
 * failures are checked on objects that already hold data, which must stay as they were. The last
 * tests feed a large record through files, pipes and a stream that breaks off early.
 */
#include "beam/Beam.hh"
#include "beam/BeamFile.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "support/test_support.hh"
#include "test_stream_files.hh"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using BeamFiles = ScratchFiles;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Four particles: negative and extreme ids, one lost with its position, one out of lifetime.
Bunch6d sample_bunch()
{
  Bunch6d b(4);
  // Exactly representable in binary, like the coasting value below, so the tests can compare with
  // == after a round trip.
  b.S = 12.375;
  b.set_coasting(0.5);
  for (size_t i = 0; i < b.size(); ++i) {
    Particle &p = b.get_particle(i);
    // Scaling by i + 1 gives every particle its own values (x = 0.1, 0.2, 0.3, 0.4 up to
    // rounding), so entries written or read in the wrong order show up.
    const double k = double(i) + 1;
    p.mass = 0.51099895 * k, p.Q = -1, p.N = 1e6 * k;
    p.x = 0.1 * k, p.xp = -0.2 * k, p.y = 0.3 * k, p.yp = 0.4 * k, p.t = -5 * k, p.Pc = 100 * k;
  }
  b.get_particle(0).set_id(-7);
  b.get_particle(0).set_pdg_id(-11);
  b.get_particle(1).set_id(INT32_MAX);
  b.get_particle(1).set_pdg_id(INT32_MIN);
  b.get_particle(2).lost_at(3.25);
  b.get_particle(2).set_id(2);
  b.get_particle(3).lifetime = 0;  // dead only by its lifetime, which the file does not keep
  b.get_particle(3).set_id(3);
  // Spin is not stored either; a non-default value here shows that a load resets it.
  b.get_particle(3).Sx = 0.5;
  return b;
}

Bunch6dT sample_bunchT()
{
  Bunch6dT b(3);
  b.t = -42.5;
  b.set_coasting(1.5);
  for (size_t i = 0; i < b.size(); ++i) {
    ParticleT &p = b.get_particle(i);
    const double k = double(i) + 1;
    p.mass = 938.272 * k, p.Q = 1, p.N = 2e5 * k;
    p.X = -0.1 * k, p.Px = 0.2 * k, p.Y = 0.3 * k, p.Py = -0.4 * k, p.Z = 5 * k, p.Pz = 700 * k;
    // Finite on purpose: the file does not keep t0 and t1, and a load must bring back -inf and
    // +inf.
    p.t0 = -10, p.t1 = 10 * k;
    p.set_id(-int(i) - 1);
    p.set_pdg_id(2212);
  }
  b.get_particle(1).lost_at(17.75);
  return b;
}

Beam sample_beam()
{
  // Bunch sizes 4, 0 and 2: the empty bunch in the middle must keep its place, and the bunch after
  // it is found only if the empty record has the right length.
  Beam beam;
  beam.append(sample_bunch());
  beam.append(Bunch6d());
  Bunch6d second = sample_bunch();
  second.S = -1;
  second.resize(2);
  beam.append(second);
  return beam;
}

BeamT sample_beamT()
{
  BeamT beam;
  beam.append(sample_bunchT());
  Bunch6dT second = sample_bunchT();
  // The two bunches differ only in t, so a train that loads the same bunch twice does not pass.
  second.t = 99;
  beam.append(second);
  return beam;
}

// Whole records compared bit for bit: NaN markers and the fields that files do not keep too.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class Bunch> bool same(Bunch const &a, Bunch const &b)
{
  if (a.size() != b.size() || !same_bits(a.coasting(), b.coasting()))
    return false;
  // The size test comes first because an empty bunch has no particle 0 to take the address of.
  if (a.size() && std::memcmp(&a.get_particle(0), &b.get_particle(0),
                              a.size() * sizeof(a.get_particle(0))) != 0)
    return false;
  return true;
}
// The empty <> forces the template above, which compares coasting and particles. A plain same(a,
// b) would pick this overload again and recurse without end.
bool same(Bunch6d const &a, Bunch6d const &b) { return same_bits(a.S, b.S) && same<>(a, b); }
bool same(Bunch6dT const &a, Bunch6dT const &b) { return same_bits(a.t, b.t) && same<>(a, b); }
template <class Train> bool same_train(Train const &a, Train const &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i]))
      return false;
  return true;
}
bool same(Beam const &a, Beam const &b) { return same_train(a, b); }
bool same(BeamT const &a, BeamT const &b) { return same_train(a, b); }

// The particle as a load makes it: the stored fields of p, the defaults for the rest.
Particle as_loaded(Particle const &p)
{
  // Starts from a default particle, so each field not copied below (lifetime, spin and so on)
  // holds what a fresh load leaves in it.
  Particle q;
  q.mass = p.mass, q.Q = p.Q, q.N = p.N, q.x = p.x, q.xp = p.xp, q.y = p.y, q.yp = p.yp;
  q.t = p.t, q.Pc = p.Pc, q.S_lost = p.S_lost;
  q.set_id(p.get_id());
  q.set_pdg_id(p.get_pdg_id());
  return q;
}

ParticleT as_loaded(ParticleT const &p)
{
  ParticleT q;
  q.mass = p.mass, q.Q = p.Q, q.N = p.N, q.X = p.X, q.Px = p.Px, q.Y = p.Y, q.Py = p.Py;
  q.Z = p.Z, q.Pz = p.Pz, q.t_lost = p.t_lost;
  q.set_id(p.get_id());
  q.set_pdg_id(p.get_pdg_id());
  return q;
}

template <class Bunch> Bunch as_loaded(Bunch b)
{
  // S or t, coasting and the particle count stay as in the copy, since the file keeps them; only
  // the particles are reduced to their stored fields. The inner call picks the non-template
  // particle overload.
  for (size_t i = 0; i < b.size(); ++i)
    b.get_particle(i) = as_loaded(b.get_particle(i));
  return b;
}

template <class Train> Train as_loaded_train(Train const &beam)
{
  Train out;
  // push_back adds each bunch without any spacing, so S, t and Z are not shifted.
  for (auto const &b : beam)
    out.push_back(as_loaded(b));
  return out;
}
Beam as_loaded(Beam const &b) { return as_loaded_train(b); }
BeamT as_loaded(BeamT const &b) { return as_loaded_train(b); }

// Copies the bytes instead of casting a pointer, because fields sit at unaligned offsets such as
// 13. The caller must keep offset + sizeof(T) within the bytes.
template <class T> T value_at(std::vector<unsigned char> const &bytes, size_t offset)
{
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The 37 header bytes are 8 for the text length, 5 for the version text, 8 for S or t, 8 for
// coasting and 8 for the count. Each particle adds ten doubles and two 32-bit ids, 80 + 8 = 88
// bytes. The sum holds only for a version text of five characters.
size_t record_size(Bunch6d const &b) { return 37 + 88 * b.size(); }
size_t record_size(Bunch6dT const &b) { return 37 + 88 * b.size(); }
template <class Train> size_t train_size(Train const &beam)
{
  // A train header has no S, t or coasting: 8 for the text length, 5 for the text and 8 for the
  // bunch count.
  size_t n = 21;
  for (auto const &b : beam)
    n += record_size(b);
  return n;
}
size_t record_size(Beam const &b) { return train_size(b); }
size_t record_size(BeamT const &b) { return train_size(b); }

} // namespace

// ---------------------------------------------------------------------------------------
// Layout

TEST_F(BeamFiles, Bunch6dRecordHasTheDocumentedBytes)
{
  const Bunch6d b = sample_bunch();
  const auto p = path("b.dat");
  ASSERT_TRUE(b.save(p.c_str()));
  const auto bytes = file_bytes(p);
  ASSERT_EQ(bytes.size(), 37 + 88 * b.size());
  EXPECT_EQ(value_at<uint64_t>(bytes, 0), 5U);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 13), "2.7.0");
  EXPECT_EQ(value_at<double>(bytes, 13), 12.375);
  EXPECT_EQ(value_at<double>(bytes, 21), 0.5);
  EXPECT_EQ(value_at<uint64_t>(bytes, 29), b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    // Entry 1 starts at 37 + 88 = 125, its ids are at 205 and 209, and it ends at 213, where entry
    // 2 starts.
    const size_t e = 37 + 88 * i;
    Particle const &q = b.get_particle(i);
    const double fields[10] = {q.mass, q.Q, q.N, q.x, q.xp, q.y, q.yp, q.t, q.Pc, q.S_lost};
    // Compared by bits, because S_lost can be NaN and NaN never equals itself.
    for (size_t f = 0; f < 10; ++f)
      EXPECT_TRUE(same_bits(value_at<double>(bytes, e + 8 * f), fields[f])) << i << " " << f;
    EXPECT_EQ(value_at<int32_t>(bytes, e + 80), q.get_id());
    EXPECT_EQ(value_at<int32_t>(bytes, e + 84), q.get_pdg_id());
  }
}

TEST_F(BeamFiles, Bunch6dTRecordHasTheDocumentedBytes)
{
  const Bunch6dT b = sample_bunchT();
  const auto p = path("bt.dat");
  ASSERT_TRUE(b.save(p.c_str()));
  const auto bytes = file_bytes(p);
  ASSERT_EQ(bytes.size(), 37 + 88 * b.size());
  EXPECT_EQ(value_at<double>(bytes, 13), -42.5);
  EXPECT_EQ(value_at<double>(bytes, 21), 1.5);
  // Particle 1 is the lost one, so its t_lost holds a real position in time, 17.75, and its id is
  // -1 - 1 = -2.
  ParticleT const &q = b.get_particle(1);
  const size_t e = 37 + 88;
  const double fields[10] = {q.mass, q.Q, q.N, q.X, q.Px, q.Y, q.Py, q.Z, q.Pz, q.t_lost};
  for (size_t f = 0; f < 10; ++f)
    EXPECT_TRUE(same_bits(value_at<double>(bytes, e + 8 * f), fields[f])) << f;
  EXPECT_EQ(value_at<int32_t>(bytes, e + 80), -2);
  EXPECT_EQ(value_at<int32_t>(bytes, e + 84), 2212);
}

TEST_F(BeamFiles, TrainRecordsHoldTheirBunchesBackToBack)
{
  const Beam beam = sample_beam();
  const auto p = path("beam.dat");
  ASSERT_TRUE(beam.save(p.c_str()));
  const auto bytes = file_bytes(p);
  // The sample takes 21 + (37 + 352) + 37 + (37 + 176) = 660 bytes.
  ASSERT_EQ(bytes.size(), record_size(beam));
  EXPECT_EQ(value_at<uint64_t>(bytes, 0), 5U);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 13), "2.7.0");
  EXPECT_EQ(value_at<uint64_t>(bytes, 13), 3U);
  EXPECT_EQ(value_at<uint64_t>(bytes, 21), 5U);  // the first bunch's own version prefix
  // Bunches are nested as complete records with their own header, so the first particle count lies
  // at 21 + 29 = 50.
  EXPECT_EQ(value_at<uint64_t>(bytes, 21 + 29), 4U);

  const auto empty = path("empty.dat");
  ASSERT_TRUE(Beam().save(empty.c_str()));
  EXPECT_EQ(file_bytes(empty).size(), 21U);
  ASSERT_TRUE(BeamT().save(empty.c_str()));
  EXPECT_EQ(file_bytes(empty).size(), 21U);
}

TEST_F(BeamFiles, SavingOverALongerFileLeavesOnlyTheNewRecord)
{
  const auto p = path("b.dat");
  ASSERT_TRUE(sample_bunch().save(p.c_str()));
  // One particle takes 125 bytes against the 389 already in the file; a save that did not truncate
  // would leave the old tail behind.
  Bunch6d small = sample_bunch();
  small.resize(1);
  ASSERT_TRUE(small.save(p.c_str()));
  EXPECT_EQ(file_bytes(p).size(), 37U + 88U);
}

// ---------------------------------------------------------------------------------------
// Round trips

template <class T> class BeamFileRoundTrip : public ScratchFiles {};
using RecordTypes = ::testing::Types<Bunch6d, Bunch6dT, Beam, BeamT>;
// Each TYPED_TEST of this suite is instantiated once per record type, with TypeParam naming the
// type.
TYPED_TEST_SUITE(BeamFileRoundTrip, RecordTypes);

// Overloads cannot differ by return type alone, so the typed tests choose their sample through
// explicit specialisations.
template <class T> T sample();
template <> Bunch6d sample() { return sample_bunch(); }
template <> Bunch6dT sample() { return sample_bunchT(); }
template <> Beam sample() { return sample_beam(); }
template <> BeamT sample() { return sample_beamT(); }

// A loaded object holds the stored fields exactly and the defaults for the rest, whether
// it was fresh or held other data before.
TYPED_TEST(BeamFileRoundTrip, LoadGivesTheStoredFieldsAndDefaultsForTheRest)
{
  const TypeParam saved = sample<TypeParam>();
  const auto p = this->path("r.dat");
  ASSERT_TRUE(saved.save(p.c_str()));
  EXPECT_EQ(file_bytes(p).size(), record_size(saved));

  TypeParam fresh;
  ASSERT_TRUE(fresh.load(p.c_str()));
  EXPECT_TRUE(same(fresh, as_loaded(saved)));

  // A target that already holds data, with lifetimes and spins of its own.
  TypeParam used = sample<TypeParam>();
  // Makes the target one bunch longer than the stored train, so a load that only overwrote
  // bunches, without dropping the surplus one, would fail the comparison.
  if constexpr (std::is_same_v<TypeParam, Beam> || std::is_same_v<TypeParam, BeamT>)
    used.append(used[0]);
  ASSERT_TRUE(used.load(p.c_str()));
  EXPECT_TRUE(same(used, fresh));
}

TEST_F(BeamFiles, RoundTripKeepsLostMarkersIdsAndRevivesLifetimeDeaths)
{
  const auto p = path("b.dat");
  ASSERT_TRUE(sample_bunch().save(p.c_str()));
  const Bunch6d b(p);  // the loading constructor
  ASSERT_EQ(b.size(), 4U);
  EXPECT_EQ(b.S, 12.375);
  EXPECT_EQ(b.coasting(), 0.5);
  EXPECT_EQ(b.get_particle(0).get_id(), -7);
  EXPECT_EQ(b.get_particle(0).get_pdg_id(), -11);
  EXPECT_EQ(b.get_particle(1).get_id(), INT32_MAX);
  EXPECT_EQ(b.get_particle(1).get_pdg_id(), INT32_MIN);
  EXPECT_EQ(b.get_particle(2).S_lost, 3.25);
  EXPECT_FALSE(b.get_particle(2).is_valid());
  // This particle was dead only through lifetime = 0. The file does not store that field, so the
  // default of infinity makes it valid again, while the lost particle 2 stays invalid through its
  // stored S_lost.
  EXPECT_TRUE(b.get_particle(3).is_valid());
  EXPECT_EQ(b.get_particle(3).lifetime, inf);
  EXPECT_EQ(b.get_particle(3).Sx, 0.0);
  EXPECT_TRUE(std::isnan(b.get_particle(3).anomalous_magnetic_moment));

  const auto pt = path("bt.dat");
  ASSERT_TRUE(sample_bunchT().save(pt.c_str()));
  const Bunch6dT bt(pt);
  EXPECT_EQ(bt.t, -42.5);
  EXPECT_EQ(bt.get_particle(1).t_lost, 17.75);
  // The sample had t0 = -10 and t1 = 10; neither is stored, so both come back as defaults.
  EXPECT_EQ(bt.get_particle(0).t0, -inf);
  EXPECT_EQ(bt.get_particle(0).t1, inf);
}

TEST_F(BeamFiles, EmptyBunchKeepsItsPlaceAndCoasting)
{
  Bunch6dT b;
  b.t = 3.5;
  b.set_coasting(-2);
  const auto p = path("e.dat");
  ASSERT_TRUE(b.save(p.c_str()));
  EXPECT_EQ(file_bytes(p).size(), 37U);
  // The target starts with three particles, so the load has to remove them and not just leave the
  // list alone.
  Bunch6dT back = sample_bunchT();
  ASSERT_TRUE(back.load(p.c_str()));
  EXPECT_EQ(back.size(), 0U);
  EXPECT_EQ(back.t, 3.5);
  EXPECT_EQ(back.coasting(), -2);
}

TEST_F(BeamFiles, AnyVersionTextLoadsTheSameWay)
{
  const auto p = path("b.dat");
  ASSERT_TRUE(sample_bunch().save(p.c_str()));
  auto bytes = file_bytes(p);
  // Replace "2.7.0" by the 9-byte text "0.9-alpha".
  std::vector<unsigned char> foreign(8);
  // The new text is four bytes longer, which moves every later field from its usual offset; the
  // reader must follow the length prefix and not assume 37 header bytes.
  const uint64_t n = 9;
  std::memcpy(foreign.data(), &n, 8);
  for (char c : std::string("0.9-alpha"))
    foreign.push_back(static_cast<unsigned char>(c));
  // Skips the old prefix, 8 length bytes and 5 text bytes, and keeps the rest of the record
  // unchanged.
  foreign.insert(foreign.end(), bytes.begin() + 13, bytes.end());
  write_file(p, foreign);
  Bunch6d b;
  ASSERT_TRUE(b.load(p.c_str()));
  EXPECT_TRUE(same(b, as_loaded(sample_bunch())));
}

TEST_F(BeamFiles, OperatorsMoveRecordsThroughAnyStream)
{
  const auto p = path("two.dat");
  {
    // The inner scope destroys the output stream before the file is opened for reading, so that
    // both records are complete on disk.
    File_OStream out(p.c_str());
    out << sample_bunch() << sample_beamT();
  }
  File_IStream in(p.c_str());
  Bunch6d b;
  BeamT beam;
  in >> b >> beam;
  EXPECT_TRUE(same(b, as_loaded(sample_bunch())));
  EXPECT_TRUE(same(beam, as_loaded(sample_beamT())));
  // Nothing left: a further read fails and leaves its target as it was.
  LogCapture log;
  Bunch6d untouched = sample_bunch();
  in >> untouched;
  EXPECT_TRUE(same(untouched, sample_bunch()));
  EXPECT_EQ(log.str(), "error: the beam record could not be read: the file ends inside a record\n");
}

// ---------------------------------------------------------------------------------------
// Failures

TEST_F(BeamFiles, MissingFileIsReportedAndLeavesTheObject)
{
  const auto p = path("missing.dat");
  Beam beam = sample_beam();
  LogCapture log;
  EXPECT_FALSE(beam.load(p.c_str()));
  EXPECT_EQ(log.str(), "error: file '" + p + "' does not exist\n");
  EXPECT_TRUE(same(beam, sample_beam()));

  LogCapture log2;
  Bunch6d b = sample_bunch();
  EXPECT_FALSE(b.load(dir.c_str()));  // a folder is no beam file, but it exists
  EXPECT_EQ(log2.str(), "error: file '" + dir.string() + "' cannot be read: it is a folder\n");
  EXPECT_TRUE(same(b, sample_bunch()));
}

// A file of one kind of record loaded as the other: refused, the object kept.  A bunch at
// S = 0 reads as a beam of no bunch followed by bytes.
TEST_F(BeamFiles, ARecordOfAnotherKindIsRefused)
{
  const auto p = path("bunch.dat");
  Bunch6d at_start = sample_bunch();
  // With S = 0, bytes 13 to 20 are zero and read as a bunch count of 0. The train would then end
  // at byte 21 of 389, and only the check for trailing bytes tells the two kinds apart.
  at_start.S = 0.0;
  ASSERT_TRUE(at_start.save(p.c_str()));
  Beam beam = sample_beam();
  LogCapture log;
  EXPECT_FALSE(beam.load(p.c_str()));
  EXPECT_NE(log.str().find("is not a valid beam file: bytes follow the record"), std::string::npos) << log.str();
  EXPECT_TRUE(same(beam, sample_beam()));
}

TEST_F(BeamFiles, SaveFailuresReturnFalse)
{
  LogCapture log;
  const auto p = path("no/such/dir/b.dat");
  EXPECT_FALSE(sample_bunch().save(p.c_str()));
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(log.str(), "error: couldn't write file '" + p + "': No such file or directory\n");

  // A full disk fails the writes: reported, not taken for success.
  LogCapture log2;
  // On Linux /dev/full opens normally and fails writes with "no space left", so the error appears
  // only after the open has succeeded.
  EXPECT_FALSE(sample_beam().save("/dev/full"));
  EXPECT_EQ(log2.str(), "error: couldn't write file '/dev/full'\n");
}

TEST_F(BeamFiles, DamagedFilesAreRefusedWithTheReason)
{
  const auto p = path("b.dat");
  ASSERT_TRUE(sample_bunch().save(p.c_str()));
  const auto good = file_bytes(p);
  struct Case {
    size_t offset;
    uint64_t value;
    char const *reason;
  };
  // Offset 0 is the length of the version text and offset 29 the particle count, in a file of 389
  // bytes. The largest values would wrap if multiplied by 88 or added to an offset, 2^40 particles
  // fit 64 bits but not the file, and 5 is the nearest miss: 440 bytes wanted, 352 present.
  const Case cases[] = {
    {0, ~0ULL, "the version text is longer than the file allows"},
    {0, 5000, "the version text is longer than the file allows"},
    {29, ~0ULL, "the particle count exceeds the file"},
    {29, 1ULL << 40, "the particle count exceeds the file"},
    {29, 5, "the particle count exceeds the file"},
  };
  for (auto const &c : cases) {
    auto bytes = good;
    std::memcpy(bytes.data() + c.offset, &c.value, 8);
    write_file(p, bytes);
    Bunch6d b = sample_bunch();
    LogCapture log;
    EXPECT_FALSE(b.load(p.c_str()));
    EXPECT_EQ(log.str(), "error: file '" + p + "' is not a valid beam file: " + c.reason + "\n");
    // The target was filled beforehand, so this also shows that nothing is assigned until the
    // record has passed its checks.
    EXPECT_TRUE(same(b, sample_bunch()));
  }

  ASSERT_TRUE(Beam().save(p.c_str()));
  auto train = file_bytes(p);
  const uint64_t huge = 1ULL << 50;
  // In a train the count follows the version text directly, at 8 + 5 = 13.
  std::memcpy(train.data() + 13, &huge, 8);
  write_file(p, train);
  Beam beam;
  LogCapture log;
  EXPECT_FALSE(beam.load(p.c_str()));
  EXPECT_EQ(log.str(),
            "error: file '" + p + "' is not a valid beam file: the bunch count exceeds the file\n");
}

// Every truncation of a valid file, and many files with random bytes in the version
// length, the counts and the header fields, load as false (object untouched) or as a
// valid object; none crashes, hangs or allocates beyond the file's size.
template <class T> class BeamFileFuzz : public ScratchFiles {
protected:
  // The offsets of the length, count and header fields of every record in the file.
  static std::vector<size_t> header_offsets(T const &object)
  {
    std::vector<size_t> offsets;
    size_t at = 0;
    // Lists the 37 header bytes of the record at `at`, then steps over its particles to the next
    // record. For the sample Beam the headers start at 21, 410 and 447.
    auto bunch_header = [&](size_t n) {
      for (size_t k = 0; k < 37; ++k)
        offsets.push_back(at + k);
      at += 37 + 88 * n;
    };
    if constexpr (std::is_same_v<T, Beam> || std::is_same_v<T, BeamT>) {
      for (size_t k = 0; k < 21; ++k)
        offsets.push_back(k);
      at = 21;
      for (auto const &b : object)
        bunch_header(b.size());
    } else {
      // A single bunch has no train header, so its own header starts at 0.
      bunch_header(object.size());
    }
    return offsets;
  }

  void expect_false_or_valid(std::string const &p, size_t file_size)
  {
    T target = sample<T>();
    LogCapture log;
    if (target.load(p.c_str())) {
      // record_size assumes a text of five bytes, so a record whose text length was changed to 0
      // really takes five bytes less than computed. The sample trains have at most four such
      // prefixes, 20 bytes, well within the margin of 64.
      EXPECT_LE(record_size(target), file_size + 64);  // each version text may have shrunk
    } else {
      EXPECT_TRUE(same(target, sample<T>()));
      EXPECT_NE(log.str().find("is not a valid beam file"), std::string::npos);
    }
  }
};
TYPED_TEST_SUITE(BeamFileFuzz, RecordTypes);

TYPED_TEST(BeamFileFuzz, TruncatedFilesNeverLoad)
{
  const TypeParam object = sample<TypeParam>();
  const auto p = this->path("t.dat");
  ASSERT_TRUE(object.save(p.c_str()));
  const auto good = file_bytes(p);
  // Covers each length from the empty file up to one byte short of the whole, so cuts fall inside
  // every field and also exactly between two records of a train.
  for (size_t n = 0; n < good.size(); ++n) {
    write_file(p, std::vector<unsigned char>(good.begin(), good.begin() + long(n)));
    TypeParam target = sample<TypeParam>();
    LogCapture log;
    EXPECT_FALSE(target.load(p.c_str())) << "length " << n;
    EXPECT_TRUE(same(target, sample<TypeParam>())) << "length " << n;
  }
}

TYPED_TEST(BeamFileFuzz, RandomHeaderBytesLoadAsFalseOrValid)
{
  const TypeParam object = sample<TypeParam>();
  const auto p = this->path("f.dat");
  ASSERT_TRUE(object.save(p.c_str()));
  const auto good = file_bytes(p);
  const auto offsets = this->header_offsets(object);
  // A fixed seed gives the same sequence of damaged files on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 1500; ++round) {
    auto bytes = good;
    // One to three bytes are replaced. A replacement may equal the old byte or touch only S, t or
    // coasting, which is why a successful load is also accepted.
    const int flips = 1 + int(rng() % 3);
    for (int f = 0; f < flips; ++f)
      bytes[offsets[rng() % offsets.size()]] = static_cast<unsigned char>(rng());
    write_file(p, bytes);
    this->expect_false_or_valid(p, bytes.size());
  }
}

// Through a pipe the reader cannot know how much data follows: a count that claims far
// more particles than arrive fails at the end of the data, and memory grows only with it.
TEST_F(BeamFiles, CountsBeyondAPipesDataFailWithoutAllocatingThem)
{
  const auto p = path("b.dat");
  ASSERT_TRUE(sample_bunch().save(p.c_str()));
  auto bytes = file_bytes(p);
  // 2^56 entries of 88 bytes still fit in 64 bits, so the count does not give itself away by
  // overflowing.
  const uint64_t huge = 1ULL << 56;
  std::memcpy(bytes.data() + 29, &huge, 8);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The thread closes the write end when done; without that the reader would wait for more data
  // instead of seeing the end.
  std::thread writer([&] {
    ssize_t r = ::write(fds[1], bytes.data(), bytes.size());
    (void)r;
    ::close(fds[1]);
  });
  // Opening the /proc path gives the stream its own descriptor of the read end, so the test's
  // descriptor can be closed at once.
  File_IStream in(("/proc/self/fd/" + std::to_string(fds[0])).c_str());
  ::close(fds[0]);
  ASSERT_TRUE(in);
  // With the size unknown, the count cannot be refused up front as it is for a regular file; the
  // failure has to come from the missing fifth entry.
  EXPECT_EQ(in.remaining(), IStream::unknown_size);
  Bunch6d b = sample_bunch();
  std::string why;
  // Called directly because load takes a path, while this reads from an open stream and returns
  // the reason in `why`.
  EXPECT_FALSE(BeamFile::read(in, b, why));
  EXPECT_EQ(why, "the file ends inside a particle entry");
  EXPECT_TRUE(same(b, sample_bunch()));
  writer.join();
}

// ---------------------------------------------------------------------------------------
// Large records: read in parallel parts from a file, block after block from a pipe

namespace {

// More particles than one block of entries and than a large block of memory holds.
Bunch6d large_bunch()
{
  // About 6.2 MB of entries. The odd count divides evenly by neither 3 nor 8, so parallel parts of
  // unequal size are covered too.
  Bunch6d b(70001);
  b.S = 2.5;
  for (size_t i = 0; i < b.size(); ++i) {
    Particle &p = b.get_particle(i);
    // Nearly all fields depend on the index, so a part stored at the wrong place changes the
    // comparison; every fifth particle gets a finite S_lost.
    const double k = double(i);
    p.mass = 0.511, p.Q = -1, p.N = 1 + k, p.x = 1e-3 * k, p.xp = -k, p.y = k * k, p.yp = 1 / (k + 1);
    p.t = -k, p.Pc = 100 + k, p.S_lost = i % 5 ? nan : k;
    p.set_id(int(i) * 3 - 100), p.set_pdg_id(int(i % 11));
  }
  return b;
}

// The bytes of a file, read at offsets like a regular file, up to `readable` bytes past
// the start of the particle entries: beyond, a read at an offset fails as it would on a
// file cut short after its size was told.
class BytesAtOffsets : public IStream {
  std::vector<unsigned char> bytes;
  // pos is the sequential read position and never passes the end, so size() - pos cannot wrap.
  // entries_readable is counted from byte 37, where the entries start, and not from pos.
  unsigned long pos = 0, entries_readable;

public:
  BytesAtOffsets(std::vector<unsigned char> b, unsigned long readable)
    : bytes(std::move(b)), entries_readable(readable) {}
  bool readable() const override { return true; }
  void close() override {}
  unsigned long read(char *p, unsigned long n) override
  {
    const unsigned long k = std::min<unsigned long>(n, bytes.size() - pos);
    std::memcpy(p, bytes.data() + pos, k);
    pos += k;
    return k;
  }
  unsigned long read(char &c) override { return read(&c, 1); }
  // Reports the full size even when read_at will deliver less, so the count check passes and the
  // shortage appears only while entries are being read.
  unsigned long remaining() const override { return bytes.size() - pos; }
  bool reads_at_offsets() const override { return true; }
  // The offset is relative to pos, which stays where it is. The method changes no member, so
  // several threads may call it at once.
  unsigned long read_at(unsigned long offset, char *p, unsigned long n) const override
  {
    // The limit is absolute: 37 + entries_readable must not exceed the size of the bytes, or the
    // copy below would run past them.
    const unsigned long from = pos + offset, to = std::min<unsigned long>(from + n, 37 + entries_readable);
    if (from >= to)
      return 0;
    std::memcpy(p, bytes.data() + from, to - from);
    return to - from;
  }
};

} // namespace

TEST_F(BeamFiles, LargeRecordsLoadTheSameOnAnyThreadCountFromFilesAndPipes)
{
  const Bunch6d saved = large_bunch();
  const auto p = path("large.dat");
  ASSERT_TRUE(saved.save(p.c_str()));
  const auto bytes = file_bytes(p);
  for (size_t threads : {1, 3, 8}) {
    // Made anew in each round, so the setting covers both the file load and the pipe read of that
    // round.
    const test_support::ThreadCount count(threads);
    Bunch6d from_file = sample_bunch();
    ASSERT_TRUE(from_file.load(p.c_str())) << threads;
    EXPECT_TRUE(same(from_file, as_loaded(saved))) << threads;
    Bunch6d reloaded = from_file;  // a target as large as the record
    ASSERT_TRUE(reloaded.load(p.c_str())) << threads;
    EXPECT_TRUE(same(reloaded, from_file)) << threads;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The record is far larger than a pipe's usual buffer, so writing has to run alongside reading
    // or it would block. One write may take only part of the data, hence the loop.
    std::thread writer([&] {
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t r = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (r <= 0)
          break;
        done += size_t(r);
      }
      ::close(fds[1]);
    });
    File_IStream in(("/proc/self/fd/" + std::to_string(fds[0])).c_str());
    ::close(fds[0]);
    Bunch6d from_pipe;
    std::string why;
    EXPECT_TRUE(BeamFile::read(in, from_pipe, why)) << why;
    // Joined before the comparison and before the round ends, since destroying a joinable
    // std::thread terminates the program.
    writer.join();
    EXPECT_TRUE(same(from_pipe, from_file)) << threads;
  }
}

TEST_F(BeamFiles, ALargeRecordCutShortWhileReadLeavesTheBunchAsItWas)
{
  const auto p = path("large.dat");
  ASSERT_TRUE(large_bunch().save(p.c_str()));
  const auto bytes = file_bytes(p);
  const Bunch6d before = as_loaded(large_bunch());
  for (size_t threads : {1, 8}) {
    const test_support::ThreadCount count(threads);
    // The cuts fall before the first entry, 17 bytes into entry 40000, and one byte before the end
    // of the last entry, so the shortage lands in different parts of a parallel read.
    for (unsigned long readable : {0UL, 88UL * 40000 + 17, 88UL * 70001 - 1}) {
      BytesAtOffsets in(bytes, readable);
      Bunch6d target = before;
      std::string why;
      EXPECT_FALSE(BeamFile::read(in, target, why)) << readable;
      EXPECT_EQ(why, "the file ends inside a particle entry");
      EXPECT_TRUE(same(target, before)) << readable;
    }
    // The same stream with nothing withheld must load, which shows that the failures above come
    // from the cut and not from the stream class.
    BytesAtOffsets whole(bytes, 88UL * 70001);
    Bunch6d target;
    std::string why;
    EXPECT_TRUE(BeamFile::read(whole, target, why)) << why;
    EXPECT_TRUE(same(target, before));
  }
}
