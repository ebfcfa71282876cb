#pragma once
// A beam line of elements placed one after another along S, each with its own placement
// offset.  A lattice is itself an element, so lattices nest; it owns its placements and
// shares its elements (the plain adders store clones, the _ref adders the caller's object).
// An element placed here names this lattice as its parent through a weak reference, set
// from the lattice's own shared pointer: a lattice not owned by one gives its elements no
// parent.
//
// Runs and edits exclude each other: a lattice tracked by one thread (with the Python lock
// released) refuses edits from other threads with an error line, and a second run with an
// exception; a run also holds every element it may reach (lattice/Lattice_claim.hh).
//
// Files: Lattice.cpp (structure and editing), Lattice_track.cpp (tracking),
// Lattice_nsteps.cpp (step counts), Lattice_queries.cpp (queries), Lattice_misalignment.cpp,
// Lattice_steering.cpp, Lattice_from_twiss.cpp (built from a Twiss table).
#include "element/Element.hh"
#include "element/ElementHolder.hh"
#include "element/ElementKinds.hh"
#include "element/Offset.hh"
#include "element/TransportTable.hh"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct LatticeRunStorage;
class LinePlan;
class TimeDependent_Field;

class Lattice : public Element, public ElementHolder {
public:
  struct Element_3d {
    Offset offset;
    std::shared_ptr<Element> element;
  };

  int verbosity = 0;   // > 0: a progress bar while tracking
  // The longest chain of lattices nested in one another that placements may build.
  static constexpr size_t max_nesting_depth = 100;

  Lattice();
  // Clones of the other lattice's elements with their placements; the copy becomes their
  // parent once it is owned by a shared pointer (clone() and adopt_elements()).
  Lattice(const Lattice &other);
  // One element per data row of a Twiss table of the Quorvel optics program, rolled by the
  // row's TILT (lattice/Lattice_from_twiss.cpp).  A table that cannot be read gives an
  // error line and an empty lattice; a row that cannot be read or placed (too few cells,
  // binary bytes, no column line before it, a length or TILT that is NaN or infinite) an
  // error line naming the file and the line, and the lattice of the rows before it.
  // Without a reference momentum in the header (PC, or ENERGY and MASS) the magnets wait
  // for the first beam's (autophase).  The elements' parent is set by adopt_elements().
  explicit Lattice(const std::string &filename);
  Lattice &operator=(const Lattice &other);
  ~Lattice() override;
  std::shared_ptr<Element> clone() const override;
  // Makes this lattice the parent of every element it holds (needed after a copy made
  // outside clone()).
  void adopt_elements();

  // --- adding: displacements in m, angles in rad (roll, pitch, yaw), reference word ----
  void append_ref(std::shared_ptr<Element> e) { append_ref(std::move(e), 0, 0, 0, 0, 0, 0); }
  void append_ref(std::shared_ptr<Element> e, double x, double y, double z, const std::string &reference = "entrance")
  {
    append_ref(std::move(e), x, y, z, 0, 0, 0, reference);
  }
  void append_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch, double yaw,
                  const std::string &reference = "entrance");
  void append(std::shared_ptr<const Element> e) { append(std::move(e), 0, 0, 0, 0, 0, 0); }
  void append(std::shared_ptr<const Element> e, double x, double y, double z, const std::string &reference = "entrance")
  {
    append(std::move(e), x, y, z, 0, 0, 0, reference);
  }
  void append(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch, double yaw,
              const std::string &reference = "entrance");
  // The other lattice's placements appended: its elements shared, or clones of them.
  void insert_ref(std::shared_ptr<Lattice> other);
  void insert(std::shared_ptr<const Lattice> other);
  // The new element itself placed before / after the first placement of the anchor.
  bool insert_element(const Element *anchor, std::shared_ptr<Element> e, double x, double y, double z, double roll,
                      double pitch, double yaw, const std::string &reference = "entrance") override;
  bool insert_element_after(const Element *anchor, std::shared_ptr<Element> e, double x, double y, double z,
                            double roll, double pitch, double yaw, const std::string &reference = "entrance") override;
  // The first placement of the element: removed, or given the new element (which takes
  // the old one's name and keeps the placement).
  bool remove_element(const Element *e) override;
  bool replace_element(const Element *old_element, std::shared_ptr<Element> e) override;
  std::vector<Element_3d>::const_iterator find_element(const Element *e) const;

  // --- access ---------------------------------------------------------------------------
  size_t size() const { return elements.size(); }
  // Throws std::out_of_range("error: index out of range").
  std::shared_ptr<Element> operator[](int i) const;
  const std::vector<Element_3d> &get_elements_3d() const { return elements; }
  double get_length() const override;
  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  void set_width(double w) override;
  void set_height(double h) override;
  double get_width() const override;
  double get_height() const override;
  void accept_(Visitor &visitor) override;
  void accept_(ConstVisitor &visitor) const override;
  // The walk of a visitor: this lattice, then its elements in order.
  void accept(Visitor &visitor) { accept_(visitor); }
  void accept(ConstVisitor &visitor) const { accept_(visitor); }
  // Whether `e` is this lattice or is held by it at any depth (volumes included).
  bool contains(const Element *e) const;

  // --- the placements of one element, for Element's own placement operations ----------
  bool set_offsets_of(const Element *e, double L, double x, double y, double z, double roll, double pitch,
                      double yaw, const std::string &reference) override;
  bool set_offsets_of(const Element *e, const Frame &offsets) override;
  Frame get_offsets_of(const Element *e) const override;   // the last placement's; neutral if none
  // S [m] of the entrance of the element's first placement along the outermost lattice
  // above this one: the sum of the lengths met before it (all of them when it is not
  // there).
  double get_S_of(const Element *e) const override;
  bool places_in_sequence() const override { return true; }   // elements are inserted next to others
  // The offsets of every placement, each nested lattice's placements listed after its own
  // (depth first): one row x, y, z [mm], w, qx, qy, qz per placement.
  MatrixNd get_elements_offsets() const;
  // The same rows written back; a matrix of another shape throws ShapeError, nothing
  // changed.
  void set_elements_offsets(const MatrixNd &offsets);

  // --- tracking (Lattice_track.cpp) -----------------------------------------------------
  // Beams and bunches are taken and given by value: what a caller hands over (a
  // temporary, the binding's own copy) moves into the run and out again, never copied.
  // A run that cannot start (another call holds the lattice, another thread's run one of
  // its elements) throws std::runtime_error; an interruption (element/Interruption.hh)
  // passes as TrackingInterrupted, memory running out as std::bad_alloc; any other
  // failure ends the run with its error line and the beam tracked so far.
  Beam track(Beam beam) { return run(std::move(beam), false); }
  Bunch6d track(Bunch6d bunch) { return first_bunch(track(Beam(std::move(bunch)))); }
  Beam btrack(Beam beam) { return run(std::move(beam), true); }
  Bunch6d btrack(Bunch6d bunch) { return first_bunch(btrack(Beam(std::move(bunch)))); }
  // track or btrack of a bunch the caller keeps, without a copy of it made first: when the
  // first element runs in chunks, its pass reads `bunch` and writes the run's own
  // particles.  read_done is called once `bunch` is read no more (right away when it is
  // copied), before any element that may run the user's code; `bunch` must not change
  // until then.
  Bunch6d track_reading(const Bunch6d &bunch, bool backward, const std::function<void()> &read_done);
  TransportTable track_beam(Beam &beam, bool backward = false) override;
#ifndef SWIG
  const Lattice *as_beam_line() const override { return this; }
#endif
  using Element::autophase;
  // Tracks a copy so that every element that asks for it is autophased; Pc [MeV/c] of the
  // first particle left, NaN when none is.
  double autophase(const Bunch6d &bunch) { return autophase_range(bunch, nullptr, nullptr); }
  // The runs of a Lattice_view: only the placements from `start` to `end`.
  Beam track_range(Beam beam, const std::shared_ptr<Element> &start, const std::shared_ptr<Element> &end)
  {
    return run(std::move(beam), false, start, end);
  }
  double autophase_range(const Bunch6d &bunch, const std::shared_ptr<Element> &start,
                         const std::shared_ptr<Element> &end);

  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
  // N x 11: x, xp, y, yp, t, Pc, S_lost, mass, Q, N, id.
  MatrixNd get_lost_particles() const;
  // A run (track, btrack, a nested run) holds the lattice now.
  bool is_being_tracked() const { return state.load() == 1; }

  // --- queries (Lattice_queries.cpp).  Walks in beam order, depth first, a nested
  // lattice listed before its contents.  The typed lists and counts also take in what
  // the volumes placed here hold (one level: a volume's own answer); the name lookup and
  // the placements do not enter volumes.  Element lists share the lattice's own elements.
  // Placement pointers stay valid until one of the lattices walked is edited.  The
  // placements may be changed through the mutable ones: taking them counts as an edit
  // (Element::count_plan_edit).
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern) const;   // fnmatch
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern)
  {
    return std::as_const(*this).get_elements_by_name(pattern);
  }
  template <typename T>
  std::vector<std::shared_ptr<T>> recursive_get_elements() const;
  template <typename T>
  size_t recursive_element_count() const;
  std::vector<const Element_3d *> recursive_get_elements_3d() const;
  std::vector<Element_3d *> recursive_get_elements_3d();
  template <typename T>
  std::vector<const Element_3d *> recursive_get_elements_3d() const;
  template <typename T>
  std::vector<Element_3d *> recursive_get_elements_3d();
  // The typed queries of element/ElementKinds.hh (get_quadrupoles(), get_lattices(), ...).
#define HLV_LATTICE_QUERY(name, T, METHOD, misalignment)                                      \
  std::vector<std::shared_ptr<T>> METHOD() { return recursive_get_elements<T>(); }           \
  std::vector<std::shared_ptr<T>> METHOD() const { return recursive_get_elements<T>(); }
  HLV_ELEMENT_KINDS(HLV_LATTICE_QUERY)
  HLV_LINE_KINDS(HLV_LATTICE_QUERY)
#undef HLV_LATTICE_QUERY
  size_t get_ncorrectors() const;
  size_t get_nbpms() const;
  VectorNd get_bpm_resolution() const;   // mm, one per monitor in beam order
  // The screens' records sorted by S (records without bunches first); a screen that
  // recorded nothing gives an empty bunch.
  std::vector<Beam> get_beam_at_screens() const;
  std::vector<Bunch6d> get_bunch_at_screens() const;
  // The reference time t0 [mm/c] of every time-dependent field at any depth: given (and
  // marked as set), or returned to the unset state.
  void set_t0(double t0);
  void unset_t0();

  // --- misalignment (Lattice_misalignment.cpp): spreads in mm and mrad, each draw
  // replacing the placement's offset; a type name ("quadrupole", "sbend", ...) selects
  // the placements of that kind in this lattice and its nested ones.
  void scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                        const std::string &reference = "entrance");
  void scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll, double spitch,
                        double syaw, const std::string &reference = "entrance");
  template <typename T>
  size_t scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                          const std::string &reference);
  void align_elements();
  void align_elements(const std::string &type);

  // --- orbit steering (Lattice_steering.cpp): correctors in get_correctors() order,
  // one row (h, v) [T mm] each.  A matrix of another shape than ncorr x 2 throws
  // ShapeError, nothing changed.
  MatrixNd get_correctors_strengths() const;
  void set_correctors_strengths(const MatrixNd &strengths);
  void vary_correctors_strengths(const MatrixNd &changes);
  void reset_correctors();
  // Monitors in get_bpms() order: readings (x, y) [mm] one row each, with fresh noise of
  // r.m.s. resolution [mm].  A vector of resolutions of another length throws ShapeError.
  MatrixNd get_bpm_readings() const;
  void set_bpm_resolution(double resolution);
  void set_bpm_resolution(const VectorNd &resolutions);
  // The orbit response R [mm per T mm], 2 nbpm x 2 ncorr: rows x then y of each monitor,
  // columns h then v of each corrector, by central differences of +-excitation [T mm],
  // each a tracking of the bunch.  The correctors keep their strengths, also when a
  // tracking throws (the measurement then ends with an error line, the columns not
  // measured left 0).  An excitation of 0 or not finite is refused: R of zeros.  The rows
  // of a monitor that no particle reached in one of the runs are 0, with an error line.
  MatrixNd get_response_matrix(const Bunch6d &bunch, double excitation = 0.001);
  // One least-squares step of the readings towards `target` (nbpm x 2; zeros when not
  // given) through the pseudo-inverse of R, dropping the singular values not above
  // cut * the largest (a negative cut counts as 0; zeros are always dropped).  Returns the
  // bunch tracked through the corrected lattice.  R or a target of the wrong shape throws
  // ShapeError: nothing tracked or changed.
  Bunch6d orbit_correction(const MatrixNd &R, const MatrixNd &target, const Bunch6d &bunch, double cut = 0.001);
  Bunch6d orbit_correction(const MatrixNd &R, const Bunch6d &bunch, double cut = 0.001);
  // R measured first on a one-particle bunch of the bunch's average particle, with every
  // monitor noiseless for the measurement.  The average and the charge are those of the
  // alive particles whose state is finite: one with a NaN or an infinite value takes no
  // part in the reference (tracked, it is lost, and the others are steered as without it).
  Bunch6d orbit_correction(const Bunch6d &bunch, double cut = 0.001);

  // --- step counts (Lattice_nsteps.cpp) -------------------------------------------------
  void set_tt_nsteps(int n) override;
  // N <= size(): space-charge (collective-effect) kicks of the lattice itself, one at the
  // entrance and one after each element that passes another N-th of the length, with the
  // lattice's engine (else the process-wide one); the elements' own counts are set to 0.
  // Without a count anywhere a run has no space charge (it warns when an engine is set).
  void set_sc_nsteps(int n) override;
  void set_cfx_nsteps(int n) override;
  // N > size(): the N kicks handed to the elements in proportion to their lengths (each
  // gets the integer part of N L_i / L), the lattice's own count set to 0.  Each element
  // then kicks with its own engine, else the process-wide one: not with the lattice's
  // engine (a run warns when the lattice has one).
  void distribute_sc_nsteps(int n);
  void distribute_cfx_nsteps(int n);

private:
  friend class LatticeClaim;
  friend class LatticeRunner;
  friend class RunHolds;

  std::vector<Element_3d> elements;
  TransportTable transport_table;
  std::list<Particle> lost_particles;
  std::shared_ptr<Element> start_element;
  std::shared_ptr<Element> end_element;
  // 0 idle, else the kind of the call in force (lattice/Lattice_claim.hh).
  mutable std::atomic<int> state{0};
  // A run's working storage, kept for the next run (lattice/Lattice_track.cpp); not copied.
  mutable std::shared_ptr<LatticeRunStorage> run_storage;
  // The outermost run that holds every placement of this lattice, as a line it runs
  // through (lattice/Lattice_claim.hh), by its number; 0 for none.  Guarded by the holds'
  // lock.  Not copied.
  mutable uint64_t line_hold = 0;

  // The plan of the lattice's runs kept in run_storage (lattice/LinePlan.hh), for the
  // caller that holds the lattice's RUN claim.
  LinePlan &kept_plan() const;

  std::weak_ptr<Lattice> weak_self() const;
  bool place(std::vector<Element_3d>::const_iterator where, std::shared_ptr<Element> e, double x, double y,
             double z, double roll, double pitch, double yaw, const std::string &reference);
  void copy_placements_from(const Lattice &other);
  void list_offsets(std::vector<Offset *> &offsets) const;
  bool insert_next_to(const Element *anchor, ptrdiff_t after, std::shared_ptr<Element> e, double x, double y,
                      double z, double roll, double pitch, double yaw, const std::string &reference);
  void set_lattice_kicks(int n, int Element::*count, void (Element::*set)(int), const char *kind);
  void distribute_kicks(int n, int Element::*count, void (Element::*set)(int), const char *kind);
  // One warning for a run in which a space-charge engine set on this line, on a line
  // nested in it or on one of their elements has no step count that would use it.
  void warn_of_idle_sc_engines() const;
  // One warning for a run in which collective effects of this line, of a line nested in it
  // or of one of their elements have no step count, so that they never act.
  void warn_of_idle_effects() const;
  // The caller's bunch of track_reading: the run's beam holds one bunch with its S and
  // coasting length but no particle yet.
  struct CallerBunch {
    const Bunch6d &bunch;
    const std::function<void()> &read_done;
  };
  Beam run(Beam beam, bool backward, const std::shared_ptr<Element> &start = nullptr,
           const std::shared_ptr<Element> &end = nullptr);
  // run, for a caller that holds the lattice's RUN claim itself (a measurement of many runs).
  Beam run_held(Beam beam, bool backward, const std::shared_ptr<Element> &start = nullptr,
                const std::shared_ptr<Element> &end = nullptr, const CallerBunch *caller = nullptr);
  void run_elements(Beam &beam, bool backward, TransportTable &result, const CallerBunch *caller = nullptr);
  static Bunch6d first_bunch(Beam &&beam) { return beam.empty() ? Bunch6d() : std::move(beam.front()); }
};
