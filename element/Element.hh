#pragma once
// The base of everything that stands in a beam line: drifts, magnets, cavities, field
// maps, monitors, and the beam lines themselves.  An element is always owned through a
// shared pointer and knows it (enable_shared_from_this).  Lengths and S are in m,
// positions in mm, fields in V/m and T.
//
// A concrete element supplies track0, the motion of one alive particle from one step
// position to another; track_beam (element/Element_track.cpp) schedules the steps, the
// kicks and the transport-table samples around it and runs the particles on the thread
// pool.  track0 and the scalar get_field are const and called concurrently from the
// pool's threads: per-thread scratch is indexed by the thread argument and sized by
// HLV::max_number_of_threads.
#include "beam/Beam.hh"
#include "beam/Bunch6d.hh"
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "core/Frame.hh"
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"
#include "core/StreamingStores.hh"
#include "element/Aperture.hh"
#include "element/CollectiveKicks.hh"
#include "element/ElementHolder.hh"
#include "element/FiniteSteps.hh"
#include "element/Visitor.hh"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <valarray>
#include <vector>

class CollectiveEffect;
struct FieldBlock;
class SpaceCharge;
class TransportTable;
class Lattice;
class Volume;

class Element : public std::enable_shared_from_this<Element> {
  friend class RunHolds;
  // The beam-line run that held the element last, by RunHolds' number; 0 for none.  A run
  // holds everything it may reach, for its whole length: an element that one lattice
  // alone holds through that lattice, one that other lines may reach too here
  // (lattice/Lattice_claim.hh).  The hold ends with that run, all of its holds at once:
  // ending a run touches none of its elements.  Guarded by RunHolds' lock.  Not copied.
  uint64_t run_hold = 0;
  // The one beam line known to hold the element, or null: set when a lattice stores it
  // and is then the only live lattice in `holders`, with no volume holding it; null from
  // any other placement (a volume, a second lattice) until a lattice stores it again.
  // Never followed, only compared.  Next to run_hold, which the walk of a line's elements
  // reads with it.  Guarded by the holders' lock for writing.  Not copied.
  std::atomic<const void *> sole_line{nullptr};
  // Stored once by a lattice that no shared pointer owns (or given no lattice): such a
  // lattice is not among the holders, and may hold the element still, so no line is
  // ever known to be its only one.  Not copied.
  bool stored_unseen = false;

public:
  using Field = std::pair<StaticVector<3>, StaticVector<3>>;   // E [V/m], B [T]

  explicit Element(size_t nsteps = 1);
  // Copies keep the engine (shared) and the particle selector; the effects are cloned
  // (bound by clone()).  A copy belongs to no beam line until one stores it.
  Element(const Element &other);
  Element &operator=(const Element &other);
  virtual ~Element();

  // --- tracking ------------------------------------------------------------------------
  virtual void track0_initialize(Bunch6d &, bool backward) {}
  virtual void track0_finalize(Bunch6d &, bool backward) {}
  virtual void track0_initialize(Beam &beam, bool backward);
  virtual void track0_finalize(Beam &beam, bool backward);
  // Moves one alive particle from step i0 to step i1 of N equal steps over the element
  // (i1 < i0 backwards).  Marks the particle lost (S_lost, element-local m) instead of
  // reporting; never allocates or throws on the hot path.
  virtual void track0(Particle &, int i0, int i1, int N, size_t thread) const {}
#ifndef SWIG   // the engine's side, with no Python override
  // track0 for each alive particle of p[0, n), one chunk of a parallel loop; returns how
  // many of them stopped being alive.  The kinds declared with HLV_TRACKS_IN_BULK run
  // their own track0 here without a virtual call per particle.  The particles are read
  // from `from`: p itself, or a source whose particles p takes (every one, alive or not),
  // each copied as the pass reaches it.  With `to`, every particle is also stored there
  // whole, past the caches (stream_values), once tracked.
  virtual size_t track0_bulk(const Particle *from, Particle *p, size_t n, int i0, int i1, int N, size_t thread,
                             Particle *to) const
  {
    return track0_each(*this, from, p, n, i0, i1, N, thread, to);
  }
#endif
  // The stepwise tracking of the beam in place, in the element's frame; returns the
  // transport-table samples taken inside the element.  Throws HLV::EXCEPTION on failure,
  // leaving the beam as far as it got.
  virtual TransportTable track_beam(Beam &beam, bool backward = false);
#ifndef SWIG
  // What a run tells the beam line that called it.  A beam line skips its search for
  // lost particles after a run that lost none.
  struct LossReport {
    bool none_lost = false;   // no particle stopped being alive during the run
  };
  // track_beam, with its report.  Only a run of the stepwise tracking of a kind that
  // vouches for its loss count (reports_losses) writes none_lost; every other run, and a
  // run that ends by an exception, leaves "may have lost".
  TransportTable track_beam_reporting(Beam &beam, bool backward, LossReport &report);

  // The element as a beam line of placed elements, or null: a cheaper question than a
  // dynamic_cast, which a run asks of every element of its line.
  virtual const Lattice *as_beam_line() const { return nullptr; }

  // Whether a run of the element is nothing but per-particle work that any sub-range of
  // the particles can be given on its own, in isolation from the others: track_chunk then
  // does for p[0, n) what track_beam does for each of them.  A beam line runs consecutive
  // such elements chunk by chunk, each chunk through all of them while it is in cache.
  // Only for a kind that declares it (and an object of exactly that kind); the element's
  // own samples and kicks (its tt / sc / cfx steps) are checked by chunk_steps.
  virtual bool runs_in_chunks() const { return false; }
  // Asked of an element that runs in chunks: whether its run loses every alive particle
  // whose momentum is not positive and finite, and changes no momentum; and whether that
  // is all it does (then it loses nobody right after a run that tested the momenta, and
  // is left out there).
  virtual bool tests_momenta() const { return false; }
  virtual bool only_tests_momenta() const { return false; }
  // Asked of an element that runs in chunks: the length [m] over which its run moves every
  // particle on a straight line when that is all it does (no field, no aperture), else 0.
  // Consecutive such elements go through a block of particles in one go.
  virtual double straight_length() const { return 0.0; }
  // The step count of a run in chunks: N when the run has no event inside the element
  // and few enough steps to go in one piece, else 0.
  int64_t chunk_steps() const;
  // The whole run of the element over p[0, n) (alive particles only): the per-particle
  // part of track0_initialize, the steps 0 to N (N to 0 backwards), that of
  // track0_finalize and the aperture test at the exit; returns how many stopped being
  // alive.  N from chunk_steps.  The particles are read from `from` (p itself, or a
  // source p takes them from: the run then also makes the copy, reading the source once).
  // With `to`, the results are also stored there whole, past the caches, as early as the
  // run allows: as the steps make them when nothing follows at the exit.
  size_t track_chunk(const Particle *from, Particle *p, size_t n, int64_t N, bool backward, size_t thread,
                     Particle *to = nullptr) const;
  // What a beam line plans a run by, asked in one call: the length and, when the element
  // runs in chunks now (runs_in_chunks, no autophase pending, a chunk_steps count), the
  // answers to the questions above.  A long line of few particles spends more on asking
  // each element than on tracking: the kinds declared with HLV_TRACKS_IN_BULK answer
  // with direct calls.
  struct ChunkRun {
    double L;
    int64_t N;   // chunk_steps; 0 when the element does not run in chunks now
    double straight;
    bool tests, only_tests;
    bool kept;   // the answers stand until plan_edits() changes (counts_plan_edits)
  };
  ChunkRun chunk_run() const
  {
    ChunkRun run{};
    if (chunk_run_of_kind(run))
      return run;
    run.L = get_length();
    if (runs_in_chunks() && !needs_autophase() && (run.N = chunk_steps()) != 0)
      run.straight = straight_length(), run.tests = tests_momenta(), run.only_tests = only_tests_momenta();
    return run;
  }
  // chunk_run answered by the kind's own code, without a virtual call per question and
  // without any code of a script (which the holds of a run must not meet while they lock
  // out the other threads): the kinds declared with HLV_TRACKS_IN_BULK, for an object of
  // exactly their kind.  False, `run` untouched, for any other.
  virtual bool chunk_run_of_kind(ChunkRun &) const { return false; }
  // Asks for the lines of the object that chunk_run_of_kind reads to be on their way: a
  // walk over a long line's elements calls it a few elements ahead, and their fetches
  // overlap instead of each waiting for its own.
  virtual void prefetch_chunk_run() const {}

  // A count of the changes of what beam lines plan their runs by: lengths, step counts,
  // apertures and effects, the fields of a kind that counts its changes
  // (counts_plan_edits), the placements of every lattice and which lines hold an
  // element.  A lattice keeps the plan of its last run, and does not read its elements
  // again, while the count stands.  Each change is counted once it is made.
  static uint64_t plan_edits();
  static void count_plan_edit();
  // Whether every answer of chunk_run for an object of exactly this kind changes only by
  // changes that count_plan_edit counts: a line may then keep the answers from one run to
  // the next.  Declared true by a kind whose setters count.
  static constexpr bool counts_plan_edits = false;
  // Whether `line` is known to be the one beam line that holds the element: no other
  // live lattice has stored it, and no volume holds it.  A run through `line` is then the
  // only way a run reaches the element.  (False where that is not known: an element
  // once stored by another lattice is taken as shared until a lattice stores it again.)
  bool placed_only_in(const Lattice &line) const { return sole_line.load(std::memory_order_relaxed) == &line; }
#endif
  virtual const ParticleSelector &particle_selector_for_collective_effects() const { return particle_selector; }
  // Whether the per-particle physics is a script's code (a Python field): every call of it
  // takes the interpreter lock, so more threads only queue for the lock, and its loops run
  // on one thread.
  virtual bool runs_script_code() const { return false; }
  // The threads of the element's particle loops.
  size_t loop_threads() const;

  virtual void accept_(Visitor &visitor) = 0;
  virtual void accept_(ConstVisitor &visitor) const = 0;
  virtual bool needs_autophase() const { return false; }
  virtual void autophase(const Particle &) {}
  virtual std::shared_ptr<Element> clone() const = 0;

  // --- sizes (full sizes in m, held as half sizes in mm) --------------------------------
  virtual void set_width(double w) { half_width = w * 1000.0 * 0.5; }
  virtual void set_height(double h) { half_height = h * 1000.0 * 0.5; }
  virtual double get_width() const { return half_width * 2.0 / 1000.0; }
  virtual double get_height() const { return half_height * 2.0 / 1000.0; }
  virtual double get_length() const { return 0.0; }
  // Only finite lengths [m] describe an element (an infinite one leaves every particle
  // with NaN coordinates, or runs for ever): a constructor refuses any other by throwing
  // std::invalid_argument; a setter writes its error line, naming `what`, and keeps the
  // length it had.
  static double finite_length(double L);
  static bool accepts_length(double L, const char *what);

  // --- step counts: a negative count is refused with an error line ----------------------
  virtual void set_tt_nsteps(int n);
  virtual void set_sc_nsteps(int n);
  virtual void set_cfx_nsteps(int n);
  virtual void set_nsteps(int n);
  int get_nsteps() const { return nsteps; }
  int get_cfx_nsteps() const { return cfx_nsteps; }
  int get_sc_nsteps() const { return sc_nsteps; }
  int get_tt_nsteps() const { return tt_nsteps; }

  // --- fields in the element frame: x, y, z [mm], t [mm/c] -------------------------------
  virtual Field get_field(double x, double y, double z, double t) const;
#ifndef SWIG
  // The fields at the block's points at time t, the same numbers get_field gives each
  // point; the default asks get_field point by point.
  virtual void get_fields(FieldBlock &block, double t) const;
#endif
  // Samples the scalar form over arrays (each of size 1 or N) in parallel: (E, B), N x 3.
  // Other sizes throw ShapeError.
  virtual std::pair<MatrixNd, MatrixNd> get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                  const VectorNd &t) const;

  // --- name, engine, effects ---------------------------------------------------------------
  const std::string &get_name() const { return name; }
  void set_name(const std::string &n) { name = n; }
  // Null returns the element to the process-wide engine HLV::SC_engine.
  void set_sc_engine(std::shared_ptr<SpaceCharge> engine) { sc_engine = std::move(engine); }
  const std::shared_ptr<SpaceCharge> &get_sc_engine() const { return sc_engine; }
  // Stores a clone of the effect, bound to this element (unbound while the element is
  // not owned by a shared pointer).
  void add_collective_effect(std::shared_ptr<CollectiveEffect> effect);
  void clear_collective_effects()
  {
    collective_effects.clear();
    count_plan_edit();
  }
  const std::vector<std::shared_ptr<CollectiveEffect>> &get_collective_effects() const { return collective_effects; }
  void bind_collective_effects();

  // --- aperture (sizes in m; point tests in mm) --------------------------------------------
  void set_aperture(double rx, double ry = -1.0, const char *shape = "circular")
  {
    aperture.set_aperture(rx, ry, shape);
    count_plan_edit();
  }
  void set_aperture_shape(const char *shape)
  {
    aperture.set_aperture_shape(shape);
    count_plan_edit();
  }
  std::string get_aperture_shape() const { return aperture.get_aperture_shape(); }
  double get_aperture_area() const { return aperture.get_aperture_area(); }
  double get_aperture_x() const { return aperture.rx / 1000.0; }
  double get_aperture_y() const { return aperture.ry / 1000.0; }
  void set_aperture_x(double rx)
  {
    aperture.rx = rx * 1000.0;
    count_plan_edit();
  }
  void set_aperture_y(double ry)
  {
    aperture.ry = ry * 1000.0;
    count_plan_edit();
  }
  bool is_point_inside_aperture(double x, double y) const { return aperture.contains(x, y); }
  bool is_particle_inside_aperture(const Particle &p) const { return aperture.contains(p.x, p.y); }
  bool is_particle_inside_aperture(const ParticleT &p) const { return aperture.contains(p.X, p.Y); }
  const Aperture &get_aperture() const { return aperture; }

  // --- the beam lines holding the element (weak: an element may outlive them) -------------
  std::shared_ptr<Lattice> get_lattice() const { return lattice.lock(); }
  std::shared_ptr<Volume> get_volume() const { return volume.lock(); }
  // Makes `l` the parent, and one of the lattices that hold the element.
  void set_lattice(const HolderLink<Lattice> &l);
  // Every live lattice that has stored the element, the parent among them (an element may
  // stand in several); some may have let it go since, which the reader checks.
  std::vector<std::shared_ptr<Lattice>> get_holders() const;
  void set_volume(const HolderLink<Volume> &v);

  // --- the element in its beam line (element/Element_placement.cpp): lengths in m, angles
  // in rad, reference "entrance", "center" or "exit".  Without a live parent each writes
  // its error line and changes nothing; get_S then answers NaN.
  void set_offsets(double x, double y, double z, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                   const std::string &reference = "entrance");
  void set_offsets(const Frame &offsets);
  // The first seven values in row order, as a Frame; fewer throw ShapeError.
  void set_offsets(const MatrixNd &offsets);
  void scatter_element(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                       const std::string &reference = "entrance");   // spreads in mm and mrad
  Frame get_offsets() const;
  void remove();
  void replace_with(std::shared_ptr<Element> other);
  void insert_ref(std::shared_ptr<Element> other) { insert_ref(std::move(other), 0, 0, 0, 0, 0, 0); }
  void insert_ref(std::shared_ptr<Element> other, double x, double y, double z, const std::string &reference = "entrance")
  {
    insert_ref(std::move(other), x, y, z, 0, 0, 0, reference);
  }
  void insert_ref(std::shared_ptr<Element> other, double x, double y, double z, double roll, double pitch,
                  double yaw, const std::string &reference = "entrance");
  void insert_ref_after(std::shared_ptr<Element> other, double x, double y, double z, double roll, double pitch,
                        double yaw, const std::string &reference = "entrance");
  void insert(std::shared_ptr<const Element> other) { insert(std::move(other), 0, 0, 0, 0, 0, 0); }
  void insert(std::shared_ptr<const Element> other, double x, double y, double z, const std::string &reference = "entrance")
  {
    insert(std::move(other), x, y, z, 0, 0, 0, reference);
  }
  void insert(std::shared_ptr<const Element> other, double x, double y, double z, double roll, double pitch,
              double yaw, const std::string &reference = "entrance");
  void insert_after(std::shared_ptr<const Element> other) { insert_after(std::move(other), 0, 0, 0, 0, 0, 0); }
  void insert_after(std::shared_ptr<const Element> other, double x, double y, double z,
                    const std::string &reference = "entrance")
  {
    insert_after(std::move(other), x, y, z, 0, 0, 0, reference);
  }
  void insert_after(std::shared_ptr<const Element> other, double x, double y, double z, double roll, double pitch,
                    double yaw, const std::string &reference = "entrance");
  double get_S(const std::string &reference = "exit") const;

protected:
#ifndef SWIG
  // Whether a run's count of lost particles covers everything the run does: track_beam
  // is Element's own and the track0_initialize / finalize passes lose no particle.  No
  // for anything not declared so (HLV_TRACKS_IN_BULK).
  virtual bool reports_losses() const { return false; }
  // The per-particle work of track0_initialize / track0_finalize on p[0, n), for a kind
  // that runs in chunks.  initialize_chunk reads the particles from `from` (p or a
  // source, as track0_bulk does) and returns where the steps read them: p once it has
  // written them there.
  virtual const Particle *initialize_chunk(const Particle *from, Particle *, size_t, bool) const { return from; }
  virtual void finalize_chunk(Particle *, size_t, bool) const {}
  // Whether finalize_chunk changes any particle in that direction.
  virtual bool finalizes_chunk(bool) const { return false; }

  // Whether track0 itself loses a particle that a step would leave with a coordinate that
  // is not finite (step_keeping_finite); if not, the particle loops do it around each call.
  // Asked of the kind itself, without a virtual call: a kind that answers yes declares it.
  bool track0_keeps_finite() const { return false; }

  // track0 of the kind Kind: direct (and inline) for the element's own kind, virtual for
  // Element itself.
  template <class Kind>
  static void track0_of(const Kind &e, Particle &p, int i0, int i1, int N, size_t thread)
  {
    if constexpr (std::is_same_v<Kind, Element>)
      e.track0(p, i0, i1, N, thread);
    else
      e.Kind::track0(p, i0, i1, N, thread);
  }

  // track0_of, a particle it leaves with a coordinate that is not finite lost at i0 with
  // its state from before the call (step_keeping_finite).
  template <class Kind>
  static void track0_keeping_finite(const Kind &e, Particle &p, int i0, int i1, int N, size_t thread)
  {
    step_keeping_finite(
      p, i0, N, [&](Particle &q) { track0_of(e, q, i0, i1, N, thread); }, [&] { return e.get_length(); });
  }

  // The particle loop of track0_bulk.  For the element's own kind the calls are direct
  // (and inline); for Element itself they are virtual.  The particles a few places ahead
  // are fetched meanwhile: a sequential stream alone does not keep enough loads in flight
  // behind a kernel of square roots and divisions.
  template <class Kind>
  static size_t track0_each(const Kind &e, const Particle *from, Particle *p, size_t n, int i0, int i1, int N,
                            size_t thread, Particle *to = nullptr)
  {
    constexpr size_t ahead = 8;
    size_t lost = 0;
    const bool keeps_finite = e.Kind::track0_keeps_finite();
    for (size_t i = 0; i < n; ++i) {
      if (i + ahead < n)
        for (size_t line = 0; line < sizeof(Particle); line += 64)
          __builtin_prefetch(reinterpret_cast<const char *>(from + i + ahead) + line, 1);
      if (from != p)
        p[i] = from[i];
      if (p[i].is_valid()) {
        if (keeps_finite)
          track0_of(e, p[i], i0, i1, N, thread);
        else
          track0_keeping_finite(e, p[i], i0, i1, N, thread);
        lost += !p[i].is_valid();
      }
      if (to)
        stream_values(to + i, p + i, 1);
    }
    return lost;
  }

  // The lines of an object of `size` bytes that chunk_run_of reads: Element's own first
  // ones, and the last ones, where a kind's own fields are.
  static void prefetch_object(const void *object, size_t size)
  {
    const char *p = static_cast<const char *>(object);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + size - 64);
    __builtin_prefetch(p + size - 1);
  }

  // chunk_run for an object of exactly the kind Kind: its questions asked without a
  // virtual call.  The fields are written one by one: a copy of the whole record, read
  // right after its narrow fields were written, would wait for them to reach the cache.
  template <class Kind>
  static void chunk_run_of(const Kind &e, ChunkRun &run)
  {
    run.L = e.Kind::get_length();
    run.N = 0;
    run.straight = 0.0;
    run.tests = run.only_tests = false;
    run.kept = Kind::counts_plan_edits;
    if (e.Kind::runs_in_chunks() && !e.Kind::needs_autophase() && (run.N = e.chunk_steps()) != 0) {
      run.straight = e.Kind::straight_length();
      run.tests = e.Kind::tests_momenta();
      run.only_tests = e.Kind::only_tests_momenta();
    }
  }

  // The bulk pass of a kind: track0_each, unless the kind declares its own track0_pass
  // (hiding this one), a kernel over blocks of particles for the cases it covers.
  template <class Kind>
  static size_t track0_pass(const Kind &e, const Particle *from, Particle *p, size_t n, int i0, int i1, int N,
                            size_t thread, Particle *to)
  {
    return track0_each(e, from, p, n, i0, i1, N, thread, to);
  }
#endif

  // What a beam line's run reads of every element (its aperture, step counts and effects)
  // first, near the holds: a long line's elements are read from memory, line by line.
  Aperture aperture;
  int nsteps;
  int cfx_nsteps = 0;
  int sc_nsteps = 0;
  int tt_nsteps = 0;
  std::vector<std::shared_ptr<CollectiveEffect>> collective_effects;
  double half_width;    // mm
  double half_height;   // mm
  std::string name;
  ParticleSelector particle_selector;
  std::shared_ptr<SpaceCharge> sc_engine;
  CollectiveKickBuffers<Beam> kick_buffers;   // working storage of track_beam's kicks
  HolderLink<Lattice> lattice;
  HolderLink<Volume> volume;
  std::vector<std::weak_ptr<Lattice>> holders;   // not copied: a copy is stored nowhere yet

private:
  // Set while run_steps works on the element's storage (the forces above, a subclass's
  // integrator state): an element shared by two beam lines may be reached by a second run
  // from another thread, which is refused.  Not copied.
  std::atomic<bool> in_run{false};

  TransportTable run_steps(Beam &beam, bool backward, LossReport *report);
};

// What every concrete element class declares: its clone (a copy owned by a new shared
// pointer, its effects bound to it) and its answer to visitors (the visit overload of its
// own kind, or the nearest base kind's).
#define HLV_ELEMENT_CLONE(CLASS)                                                              \
  std::shared_ptr<Element> clone() const override                                            \
  {                                                                                          \
    auto copy = std::make_shared<CLASS>(*this);                                              \
    copy->bind_collective_effects();                                                         \
    return copy;                                                                             \
  }
#define HLV_ACCEPTS_VISITORS                                                                  \
  void accept_(Visitor &visitor) override { visitor.visit(this); }                           \
  void accept_(ConstVisitor &visitor) const override { visitor.visit(this); }
#define HLV_CONCRETE_ELEMENT(CLASS)                                                           \
  HLV_ELEMENT_CLONE(CLASS)                                                                   \
  HLV_ACCEPTS_VISITORS

// A kind tracked by Element's stepwise run over its own track0, declared in its class
// body: the particle loop calls this class's track0 directly, so that it inlines, and a
// run's loss count is trusted while PASSES_LOSE_NONE (an expression of the object: its
// track0_initialize / finalize lose no particle) holds.  Both only for an object of
// exactly this class: a subclass may override track0 or track_beam.  The loop itself is
// HLV_TRACK0_BULK_DEFINITION(CLASS), written in the file that defines CLASS::track0.
#ifdef SWIG
#define HLV_TRACKS_IN_BULK(CLASS, PASSES_LOSE_NONE)
#else
#define HLV_TRACKS_IN_BULK(CLASS, PASSES_LOSE_NONE)                                            \
  size_t track0_bulk(const Particle *from, Particle *p, size_t n, int i0, int i1, int N,          \
                     size_t thread, Particle *to) const override;                            \
  bool chunk_run_of_kind(ChunkRun &run) const override;                                      \
  void prefetch_chunk_run() const override { prefetch_object(this, sizeof(CLASS)); }         \
                                                                                             \
protected:                                                                                   \
  bool reports_losses() const override                                                       \
  {                                                                                          \
    static_assert(std::is_same_v<decltype(&CLASS::track_beam), TransportTable (Element::*)(Beam &, bool)>, \
                  #CLASS " tracks its beam its own way: its loss count is not the run's");   \
    return typeid(*this) == typeid(CLASS) && (PASSES_LOSE_NONE);                             \
  }                                                                                          \
                                                                                             \
public:
#endif
// The pass alone, for a class that tracks its particles in bulk but joins no chunk run.
#define HLV_TRACK0_PASS_DEFINITION(CLASS)                                                      \
  size_t CLASS::track0_bulk(const Particle *from, Particle *p, size_t n, int i0, int i1, int N,   \
                             size_t thread, Particle *to) const                              \
  {                                                                                          \
    if (typeid(*this) != typeid(CLASS))                                                      \
      return Element::track0_bulk(from, p, n, i0, i1, N, thread, to);                        \
    return track0_pass(*this, from, p, n, i0, i1, N, thread, to);                            \
  }
#define HLV_TRACK0_BULK_DEFINITION(CLASS)                                                      \
  HLV_TRACK0_PASS_DEFINITION(CLASS)                                                          \
  bool CLASS::chunk_run_of_kind(ChunkRun &run) const                                         \
  {                                                                                          \
    if (typeid(*this) != typeid(CLASS))                                                      \
      return false;                                                                          \
    chunk_run_of(*this, run);                                                                \
    return true;                                                                             \
  }
