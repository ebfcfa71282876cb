#pragma once
// Crossings of the entrance, exit and recording planes during a time-domain run.  The
// bunch time advances in cycles, so a particle is seen only at the cycle's end; one found
// beyond a plane is integrated (a copy of it) back to where it crossed, whatever the
// lengths of the step and the cycle, and recorded there as a Particle in the plane's own
// coordinates, as a lattice would see it.
//
// The per-particle work runs in parallel loops: each worker writes its own records and
// the marks of its own particles.
#include "beam/Beam.hh"
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"
#include "core/Frame.hh"
#include "core/StaticVector.hh"
#include "volume/VolumeMotion.hh"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// What the records of a particle's crossings copy from its species rather than from its
// motion (refine_onto_plane's record): a list keeps each once.
struct CrossingKind {
  double mass, Q, anomalous_magnetic_moment;
  int32_t pdg_id;
  explicit CrossingKind(const ParticleT &p);
  bool has_spin() const;
  bool operator==(const CrossingKind &o) const;   // bit for bit: NaN is a kind too
  struct Hash {
    size_t operator()(const CrossingKind &k) const;
  };
};

// The crossings of one plane by one bunch, in the order they were recorded: per record
// the particle's index in its bunch then, the state the motion gave it on the plane, its
// kind (the list's table) and, of a particle with spin, its spin.  A record takes 80
// bytes where the Particle it stands for takes 128.  The records are held in blocks of a
// fixed number: a list that grows to a whole bunch never copies itself (a vector would
// hold its old and new storage at once, and up to twice its records after), and holds at
// most one block beyond its records.
class CrossingList {
public:
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The kind of p's records, added to the list's table when new.  Not while records are
  // put on other threads.
  uint32_t kind_of(const ParticleT &p);
  // n more records at the end, for the caller to put.
  void grow(size_t n);
  // Keeps the first n records (n <= size()) and frees the blocks beyond them.
  void truncate(size_t n);
  void clear() { truncate(0); }
  // Record k: particle `index`, recorded as r, of the kind (kind_of) of that particle.
  // Records apart may be put on different threads at once.
  void put(size_t k, size_t index, const Particle &r, uint32_t kind);
  // Of the records from `first` on, keeps those whose flag in `kept` (one per record) is
  // set, closed up in their order.
  void keep(size_t first, const std::vector<uint8_t> &kept);
  size_t index(size_t k) const { return record(k).index; }
  Particle particle(size_t k) const;

private:
  struct Record {
    size_t index;
    double x, xp, y, yp, t, Pc, lifetime, N;
    int32_t id;
    uint32_t kind;
  };
  static constexpr size_t BLOCK = 2048;
  std::vector<std::unique_ptr<Record[]>> blocks;
  std::vector<std::unique_ptr<StaticVector<3>[]>> spins;   // per block, once a kind has spin
  bool with_spin = false;
  std::vector<CrossingKind> kinds;
  std::unordered_map<CrossingKind, uint32_t, CrossingKind::Hash> kind_index;
  size_t count = 0;

  Record &record(size_t k) { return blocks[k / BLOCK][k % BLOCK]; }
  const Record &record(size_t k) const { return blocks[k / BLOCK][k % BLOCK]; }
};

// A copy of p integrated onto the plane where it crossed it during the cycle, and recorded
// there.  The copy starts where the cycle left p: at the cycle's end, at its own end t1
// when that came first, at its loss when lost.  The crossing is first bracketed within
// one step: back along the cycle, as far as p existed in it, by Newton's steps on the
// distance to the plane where they point back, else by whole steps, none longer than |h|;
// when p was on its present side all the cycle long (placed or created there), ahead in
// the run's direction, as far as p and the run go on (not beyond its loss), by at most
// EXTRAPOLATION_STEPS Newton's steps as its velocity points to the plane, none longer than
// |h|.  A crossing before the cycle (before p existed in the run: it was placed beyond the
// plane) is no crossing of the run, and is not looked for.  Then the bracket is narrowed
// by Newton's steps kept inside it, the secant or halving, to SEARCH_TOLERANCE |h| in
// time or as far as doubles tell times and places apart there (at a late time or far from
// the origin, coarser than that).  Every loop ends after a bounded number of steps, each
// of which makes progress.
//
// What the search found: RECORDED, the crossing in `record`; NONE, no crossing (p does
// not move across the plane, did not cross it in the cycle and does not reach it ahead);
// UNRESOLVED, the way back along the cycle cannot be followed, since a step of the run no
// longer changes the time there (a cycle that ran that far), counted in
// par.unresolved_crossings.  A driver that fails ends the search with the state reached,
// which is recorded; an exception from the field passes out.
enum class Crossing { RECORDED, NONE, UNRESOLVED };
constexpr double SEARCH_TOLERANCE = 0x1p-40;
constexpr int EXTRAPOLATION_STEPS = 64;
Crossing refine_onto_plane(const ParticleT &p, const MotionCycle &cycle, const Frame &plane, int algorithm,
                           gsl_odeiv2_driver *driver, MotionParams &par, Particle &record);

// Plane marks of the entrance and exit planes: 0 not looked at yet; +1 recorded at s1
// (or given up), -1 at s0; +2 found beyond s1 without a crossing of it (placed there, or
// not there yet), looked at again at s1 once on or behind it; -2 alike behind s0, looked
// at again once on or beyond it.  A particle is thus looked at again only when it has
// crossed, and recorded at most once, at the plane it was first found past.
// Side marks of a recording plane: +1 on or beyond, -1 behind, 0 not watched.
using Marks = std::vector<int8_t>;

// Whether the particle exists already (forward: t >= t0; backward: t <= t1).
inline bool is_created(const ParticleT &p, double t, bool backward) { return backward ? t <= p.t1 : t >= p.t0; }

// The side of each alive particle of [i0, i1) with respect to the plane (others 0).
void set_side_marks(const ParticleT *p, size_t i0, size_t i1, const Frame &plane, int8_t *marks);

// One bunch's records, sorted by particle index, as a Bunch6d at S [m]; the list is
// emptied (its records are not held beside the bunch made of them longer than needed).
// Ties (indices recorded before and after a removal of lost particles renumbered the
// bunch) come in the order std::sort would give whole records.
Bunch6d bunch_from_crossing_records(CrossingList &records, double S);
