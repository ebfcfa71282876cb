#pragma once
// A region of the laboratory holding elements placed anywhere in 3-D, each with its own
// position and rotation, whose fields are summed and through which bunches are tracked in
// time between an entrance plane s0 and an exit plane s1.  A volume is itself an element
// (it can stand in a lattice or, flattened, in another volume) and a TrackingOptions (its
// own tracking settings are its fields).
//
// Positions inside a volume are in mm in the volume's own (laboratory) frame; the user
// gives them in m.  An element's local +z is its beam direction; it occupies local z from
// 0 (entrance) to its length.  A plane given by a frame is that frame's local z = 0; a
// point is behind it at negative local z.
//
// Ownership: the volume shares its placed elements; `add` stores clones, `add_ref` the
// caller's objects.  Each element placed names this volume as its parent through a weak
// reference set from the volume's own shared pointer, so an element that outlives its
// volume (or was removed from it) answers its placement calls with their error lines.
// A volume never holds itself, directly or through nested lattices and volumes.
//
// Files: Volume.cpp (structure, copies, planes, visitors), Volume_field.cpp (the summed
// field), Volume_placement.cpp (add, add_ref), Volume_queries.cpp (queries, counts, run
// results, reference times), Volume_misalignment.cpp, Volume_field_cuts.cpp (the planes
// that cut a placed element's field); the time-domain engine in the Volume_track*.cpp
// files.
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/ParticleT.hh"
#include "core/Frame.hh"
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"
#include "element/Element.hh"
#include "element/ElementHolder.hh"
#include "element/ElementKinds.hh"
#include "element/Offset.hh"
#include "element/TransportTable.hh"
#include "volume/TrackingOptions.hh"
#include "volume/VolumeRunTimings.hh"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <valarray>
#include <vector>

class TimeDependent_Field;

class Volume : public Element, public TrackingOptions, public ElementHolder {
public:
  // A rotation as a 3x3 matrix, row-major: what the summed field applies per entry and
  // per call, built once from the entry's quaternion.
  // Most elements are placed unturned: their frame changes are then copies.
  struct RotationMatrix {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool identity = true;
    RotationMatrix() = default;
    explicit RotationMatrix(const Rotation &q);
    StaticVector<3> operator*(const StaticVector<3> &v) const   // R v
    {
      if (identity)
        return v;
      return StaticVector<3>(m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
                             m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
                             m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]);
    }
    double local_z(const StaticVector<3> &v) const
    {
      return identity ? v[2] : m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2];
    }
    StaticVector<3> transposed_times(const StaticVector<3> &v) const   // R^-1 v
    {
      if (identity)
        return v;
      return StaticVector<3>(m[0][0] * v[0] + m[1][0] * v[1] + m[2][0] * v[2],
                             m[0][1] * v[0] + m[1][1] * v[1] + m[2][1] * v[2],
                             m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2]);
    }
  };

  // One placed element.  `frame` is always placement * offset: every field query and
  // frame change of tracking uses it.  `boundless`, `length` and `R` are cached when the
  // entry is made (and refreshed by every change of frame or element), so the field
  // query needs no type test, length call or quaternion product.
  struct Element_3d {
    Frame placement;                  // the element's entrance as placed (mm)
    Offset offset;                    // misalignment relative to placement
    Frame frame;                      // placement * offset
    std::shared_ptr<Element> element;
    bool boundless = false;           // its field reaches beyond its length
    double length = 0.0;              // mm
    RotationMatrix R;                 // frame.rotation as a matrix

    Element_3d() = default;
    Element_3d(const Frame &placement, const Offset &offset, std::shared_ptr<Element> element);
    void set_offset(const Offset &o);   // frame and R follow
    void refresh();                     // frame, R, boundless and length from the rest
  };

  // A recording plane: its local z = 0.  The screen is not owned (null: a plane of the
  // transport table).
  struct SCREEN {
    Frame frame;
    Screen *screen = nullptr;
  };

  Volume();
  // Clones of the other volume's elements and monitors, with their placements; the copy
  // becomes their parent once it is owned by a shared pointer (clone(), adopt_elements()).
  Volume(const Volume &other);
  Volume &operator=(const Volume &other);
  ~Volume() override;
  std::shared_ptr<Element> clone() const override;
  // Makes this volume the parent of every element it holds (after a copy made outside
  // clone()).
  void adopt_elements();

  // --- placing (Volume_placement.cpp): x, y, z [m], roll, pitch, yaw [rad] turning as
  // Rz(roll) Ry(yaw) Rx(pitch), the reference naming the element's point put at (x, y, z)
  // and turned about: "entrance", "center" or "exit".  Another word is reported and the
  // entrance used.  The planes move outwards to enclose what is placed.  A null object,
  // or one that holds this volume, is refused with an error line.
  void add_ref(std::shared_ptr<Element> e, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(e), x, y, z, 0, 0, 0, reference);
  }
  void add_ref(std::shared_ptr<Volume> v, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(v), x, y, z, 0, 0, 0, reference);
  }
  void add_ref(std::shared_ptr<Lattice> l, double x, double y, double z, const std::string &reference = "entrance")
  {
    add_ref(std::move(l), x, y, z, 0, 0, 0, reference);
  }
  void add_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // The other volume's entries re-placed (aligned) after the given placement.
  void add_ref(std::shared_ptr<Volume> v, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  // The lattice's elements one after another along its reference orbit (straight by each
  // length, turned by each bend's exit frame), each keeping its lattice misalignment.
  void add_ref(std::shared_ptr<Lattice> l, double x, double y, double z, double roll, double pitch, double yaw,
               const std::string &reference = "entrance");
  void add(std::shared_ptr<const Element> e, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(e), x, y, z, 0, 0, 0, reference);
  }
  void add(std::shared_ptr<const Lattice> l, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(l), x, y, z, 0, 0, 0, reference);
  }
  void add(std::shared_ptr<const Volume> v, double x, double y, double z, const std::string &reference = "entrance")
  {
    add(std::move(v), x, y, z, 0, 0, 0, reference);
  }
  void add(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  void add(std::shared_ptr<const Lattice> l, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  void add(std::shared_ptr<const Volume> v, double x, double y, double z, double roll, double pitch, double yaw,
           const std::string &reference = "entrance");
  // Empties the entries, monitors, screen planes and run results; s0 and s1 back at the
  // origin.  The length, static fields, options and element settings stay.
  void clear();

  // --- access -------------------------------------------------------------------------
  size_t size() const { return elements.size(); }   // monitors not counted
  // Throws std::out_of_range("error: index out of range").
  std::shared_ptr<Element> operator[](int i) const;
  const std::vector<Element_3d> &get_elements_3d() const { return elements; }
  const std::vector<Element_3d> &get_bpms_3d() const { return bpms; }
  // Whether `e` is this volume or is held by it at any depth (through nested lattices and
  // volumes).  A lattice counts as held when an entry is one of its own elements (laid
  // here by reference): it is how a cycle through a laid lattice shows.
  bool contains(const Element *e) const;

  // --- planes and length (m, rad; matrices as below) ------------------------------------
  Frame get_s0() const { return s0; }
  Frame get_s1() const { return s1; }
  void set_s0(double S) { s0 = plane_at(0.0, 0.0, S, 0, 0, 0); }
  void set_s0(double x, double y, double z) { s0 = plane_at(x, y, z, 0, 0, 0); }
  void set_s0(double x, double y, double z, double roll, double pitch, double yaw) { s0 = plane_at(x, y, z, roll, pitch, yaw); }
  // One row or one column: its first value is S [m].  Otherwise the first seven values in
  // row order are the frame itself (x, y, z [mm], w, qx, qy, qz), unnormalised; fewer
  // than seven (or none) throw ShapeError, the plane unchanged.
  void set_s0(const MatrixNd &M) { set_plane(s0, M, "Volume::set_s0()"); }
  void set_s1(double S) { s1 = plane_at(0.0, 0.0, S, 0, 0, 0); }
  void set_s1(double x, double y, double z) { s1 = plane_at(x, y, z, 0, 0, 0); }
  void set_s1(double x, double y, double z, double roll, double pitch, double yaw) { s1 = plane_at(x, y, z, roll, pitch, yaw); }
  void set_s1(const MatrixNd &M) { set_plane(s1, M, "Volume::set_s1()"); }
  // m: the explicit length when set (not NaN), else |origin(s1) - origin(s0)| / 1000.
  double get_length() const override;
  // NaN: the derived length again.  A negative or infinite length is refused with an
  // error line, the length unchanged.
  void set_length(double L);

  // --- fields: x, y, z [mm], t [mm/c] in the volume's frame (Volume_field.cpp) ----------
  // The static fields plus every placed element's field turned into the volume's frame.
  // Six NaN: a particle there is lost (outside an element's aperture, or a NaN component
  // from an element).  Safe to call from many threads; allocates nothing.
  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_fields(FieldBlock &block, double t) const override;
#endif
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  const StaticVector<3> &get_static_Efield() const { return static_Efield; }   // V/m
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }   // T

  // --- visitors: accept_ visits the volume alone; accept walks its placed elements too
  // (not the monitors), asking should_stop() before each.
  void accept_(Visitor &visitor) override;
  void accept_(ConstVisitor &visitor) const override;
  void accept(Visitor &visitor);
  void accept(ConstVisitor &visitor) const;
  // Whether some placed element (monitors not asked) needs autophase.
  bool needs_autophase() const override;

  // --- queries (Volume_queries.cpp).  Lists share the volume's own elements; one level
  // only (nothing inside a placed element is searched).
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern) const;   // elements, then monitors
  std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern)
  {
    return std::as_const(*this).get_elements_by_name(pattern);
  }
  // The elements of kind T: the monitors for T = Bpm, the placed elements otherwise.
  template <typename T>
  std::vector<std::shared_ptr<T>> get_elements() const;
  template <typename T>
  size_t element_count() const;
  // The typed queries of element/ElementKinds.hh (get_quadrupoles(), ...).
#define HLV_VOLUME_QUERY(name, T, METHOD, misalignment)                                       \
  std::vector<std::shared_ptr<T>> METHOD() { return get_elements<T>(); }                     \
  std::vector<std::shared_ptr<T>> METHOD() const { return get_elements<T>(); }
  HLV_ELEMENT_KINDS(HLV_VOLUME_QUERY)
#undef HLV_VOLUME_QUERY
  size_t get_nbpms() const;
  size_t get_ncorrectors() const;
  // The reference time t0 [mm/c] of the time-dependent fields placed here (monitors and
  // nothing nested): given and marked set, or returned to the unset state.
  void set_t0(double t0);
  void unset_t0();

  // --- results of the last run ------------------------------------------------------------
  // N x 11: X [mm], Px [MeV/c], Y, Py, Z, Pz, t_lost [mm/c], mass, Q, N, id.
  MatrixNd get_lost_particles() const;
  const std::list<ParticleT> &get_lost_particles_list() const { return lost_particles; }
  void clear_lost_particles() { lost_particles.clear(); }
  std::vector<MatrixNd> get_transport_table(const char *format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const;
  // One sample per Screen element's recorded beam, in order.
  std::vector<MatrixNd> get_transport_table_from_screens(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
  const Beam &get_beam_at_s0() const { return beam_at_s0; }
  const Beam &get_beam_at_s1() const { return beam_at_s1; }
  Bunch6d get_bunch_at_s0() const { return first_bunch(beam_at_s0); }
  Bunch6d get_bunch_at_s1() const { return first_bunch(beam_at_s1); }
  const std::vector<Beam> &get_beam_at_screens() const { return beam_at_screens; }
  const std::vector<Beam> &get_beam_at_tt_screens() const { return beam_at_tt_screens; }
  // The first bunch of each record that holds one (records without bunches skipped).
  std::vector<Bunch6d> get_bunch_at_screens() const { return first_bunches(beam_at_screens); }
  std::vector<Bunch6d> get_bunch_at_tt_screens() const { return first_bunches(beam_at_tt_screens); }
  VolumeRunTimings get_run_timings() const { return run_timings; }

  // --- misalignment (Volume_misalignment.cpp): spreads in mm and mrad, each draw
  // replacing the entry's offset; the elements, then the monitors.  A type name
  // ("quadrupole", "sbend", "bpm", ...) selects the entries of that kind; a name that
  // selects nothing gives a warning.
  void scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                        const std::string &reference = "entrance");
  void scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll, double spitch,
                        double syaw, const std::string &reference = "entrance");
  template <typename T>
  size_t scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                          const std::string &reference = "entrance");
  void align_elements();
  void align_elements(const std::string &type);
  template <typename T>
  size_t align_elements();

  // --- the entries of one element, for Element's own placement operations --------------
  bool set_offsets_of(const Element *e, double L, double x, double y, double z, double roll, double pitch,
                      double yaw, const std::string &reference) override;
  bool set_offsets_of(const Element *e, const Frame &offsets) override;
  Frame get_offsets_of(const Element *e) const override;   // the last entry's frame; neutral if none
  bool remove_element(const Element *e) override;          // the first entry of `elements` (monitors not searched)
  // The first entry of `elements` holding `old_element` gets `e` (which takes the old
  // one's name); the entry's cached length and flag follow the new element.
  bool replace_element(const Element *old_element, std::shared_ptr<Element> e) override;
  // A volume places by position alone: nothing is inserted next to an element.
  bool places_in_sequence() const override { return false; }
  // S [m] of the entrance of e's entry along this volume (measured from s0 along its z
  // axis, plus the volume's own S); NaN when no entry holds e.
  double get_S_of(const Element *e) const override;

  // --- time-domain tracking (the Volume_track*.cpp files) --------------------------------
  // Trains and bunches in time, or along S (converted at s0, returned as recorded at s1).
  // The forms with options run one call with those options, the volume's own restored
  // afterwards (also by an exception).  btrack tracks backwards in time and leaves dt_mm
  // positive.  The caller's beam is never changed.
  BeamT track(const BeamT &beam);
  BeamT track(const BeamT &beam, const TrackingOptions &options);
  BeamT btrack(const BeamT &beam);
  BeamT btrack(const BeamT &beam, const TrackingOptions &options);
  Bunch6dT track(const Bunch6dT &bunch);
  Bunch6dT track(const Bunch6dT &bunch, const TrackingOptions &options);
  Bunch6dT btrack(const Bunch6dT &bunch);
  Bunch6dT btrack(const Bunch6dT &bunch, const TrackingOptions &options);
  Beam track(const Beam &beam);
  Beam track(const Beam &beam, const TrackingOptions &options);
  Bunch6d track(const Bunch6d &bunch);
  Bunch6d track(const Bunch6d &bunch, const TrackingOptions &options);
  // The volume as an element of a lattice: the beam, in the volume's frame, replaced by
  // the bunches recorded at s1 (at s0 backwards); returns the samples at the
  // transport-table screens.
  TransportTable track_beam(Beam &beam, bool backward = false) override;
  // What every form above comes to: the train is the run's own (a copy, or moved in by
  // a caller that has no more use for it), the options (when given) hold for this call
  // only, backward tracks back in time.
  BeamT track_train(BeamT train, const TrackingOptions *options, bool backward);
  Bunch6dT track_bunch(Bunch6dT bunch, const TrackingOptions *options, bool backward);
  // The time-domain loop itself.
  BeamT track_beamt(BeamT beam, bool screen_t0_pass = false);
  // A run holds the volume now: edits are refused meanwhile.
  bool is_being_tracked() const { return tracking.load(); }

  // --- autophase and the reference trajectory (Volume_autophase.cpp, Volume_reference.cpp) --
  // These operations track a reference particle, the mean of the bunch's alive particles
  // carrying their total charge, for their own purposes: the volume's options and
  // HLV::quiet are as before afterwards, also by an exception; the records of the last
  // run stay.
  // Autophase: every RF element placed between the planes whose t0 is unset gets the t0
  // at which the reference particle, tracked through the elements placed before it
  // (those after it left out), leaves with the largest momentum at phase 0; the phases
  // set stay.  Returns Pc [MeV/c] of the reference particle at s1 afterwards, NaN when it
  // does not arrive.  A Bunch6d enters at s0.  A bunch without alive particles phases
  // nothing: NaN.
  void autophase(const Particle &particle) override;
  double autophase(const Bunch6d &bunch);
  double autophase(const Bunch6d &bunch, const TrackingOptions &options);
  double autophase(const Bunch6dT &bunch);
  double autophase(const Bunch6dT &bunch, const TrackingOptions &options);
  // m: the length of the reference particle's path from s0 (from s1 backwards in time,
  // when dt_mm < 0) until it leaves, sampled about 1000 times.
  double get_path_length(const Bunch6d &bunch);
  // The frame of the reference particle (origin at its position, z axis along its
  // momentum) after tracking it for dt [mm/c] (backwards for dt < 0); dt = 0: the frame
  // of the bunch's mean particle.
  Frame get_frame_from_tracking(const Bunch6dT &bunch, double dt);
  // The frame of the reference particle launched from the plane `start` after a path of
  // |distance| m, forwards in time for distance > 0, backwards for distance < 0; the start
  // itself for 0.  A distance that is not finite is refused with an error line (start).
  Frame get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double distance);
  // count - 1 planes at steps of |distance| / count m along the reference trajectory, from
  // s0 forwards (distance > 0) or from s1 backwards (distance < 0).  None for a count
  // below 2, a distance of 0, or a bunch without alive particles; a distance that is not
  // finite, or a count above MAX_SCREEN_FRAMES, is refused with an error line.  Each plane
  // takes a run of its own: the search asks for an interruption before each.
  static constexpr size_t MAX_SCREEN_FRAMES = 100000;
  std::vector<Frame> put_screen_frames(const Bunch6d &bunch, double distance, size_t count);
  // The planes from tracking: s0 (s1) at the frame of get_frame_from_tracking of the
  // bunch and dt [mm/c]; s0 at the path length L [m] before s1 (s1 after s0).
  void set_s0(const Bunch6dT &bunch, double dt = 0.0) { s0 = get_frame_from_tracking(bunch, dt); }
  void set_s1(const Bunch6dT &bunch, double dt = 0.0) { s1 = get_frame_from_tracking(bunch, dt); }
  void set_s0_from_s1(const Bunch6d &bunch, double L) { s0 = get_frame_from_tracking(s1, bunch, -L); }
  void set_s1_from_s0(const Bunch6d &bunch, double L) { s1 = get_frame_from_tracking(s0, bunch, L); }
  // A one-particle bunch of the mean of the alive particles, at the bunch's time, with N
  // such that it carries their total charge (0 for a neutral mean).
  static Bunch6dT make_reference_bunch(const Bunch6dT &bunch);
#ifndef SWIG
  // Holds the volume for the length of a run, or of an evaluation that gives up the
  // Python lock: edits are refused meanwhile, and the holder's thread counts as inside a
  // run (the Python calls the run itself makes reach the volume's elements).  False when
  // another call holds the volume already.
  // An operation made of several runs (autophase, the reference trajectory) holds the
  // volume with `operation` true for its whole length: its own runs, on its thread, take
  // the volume in turn, one at a time, and operations inside it pass.
  class Hold {
  public:
    explicit Hold(const Volume &volume, bool operation = false);
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    explicit operator bool() const { return held != nullptr || inner != nullptr || nested_operation; }
    // The same, with an error line naming the refused call `what`.
    bool granted(const char *what) const;

  private:
    const Volume *held = nullptr;
    const Volume *inner = nullptr;   // a run inside an operation
    bool nested_operation = false;
  };
#endif

#ifndef SWIG
protected:
  // The engine's state.  The time-domain engine (member functions in Volume_track*.cpp,
  // or the helper class VolumeEngine) reads the entries and options and writes the run's
  // records; every run clears the records first.
  friend class VolumeEngine;

  std::vector<Element_3d> elements;   // placed elements other than monitors, in order
  std::vector<Element_3d> bpms;       // placed Bpm monitors, in order
  Frame s0;                           // entrance plane
  Frame s1;                           // exit plane
  std::vector<SCREEN> tt_screens;     // transport-table planes along the reference trajectory
  double length;                      // m; NaN: derived from the planes
  TransportTable transport_table;     // samples of the last run
  Beam beam_at_s0;                    // bunches recorded at the planes in the last run
  Beam beam_at_s1;
  std::vector<Beam> beam_at_screens;      // one per Screen element
  std::vector<Beam> beam_at_tt_screens;   // one per entry of tt_screens
  struct CfxScratch {                 // working buffers of the space-charge and effect kicks
    CollectiveKickBuffers<BeamT> kicks;
    BeamT element_frame_beam;         // the particles inside an element, in its frame
    std::vector<std::vector<double>> share;   // per bunch: each particle's share of the kick
    std::vector<bool> any;            // per bunch: whether any particle has a share
  } cfx_scratch;
  StaticVector<3> static_Efield;      // V/m, added everywhere
  StaticVector<3> static_Bfield;      // T
  std::list<ParticleT> lost_particles;   // lost in the last run
  VolumeRunTimings run_timings;          // of the last run
  mutable std::atomic<bool> tracking{false};  // set by a Hold for its length; not copied
  // The thread of the operation that holds the volume (none otherwise), and whether one of
  // its runs holds it now.
  mutable std::atomic<std::thread::id> operation_thread{};
  mutable bool operation_run = false;

  // Refuses (with an error line naming `what`) an edit while a run holds the volume.
  bool editable(const char *what) const;
  std::weak_ptr<Volume> weak_self() const;

private:
  static Frame plane_at(double x, double y, double z, double roll, double pitch, double yaw);
  static void set_plane(Frame &plane, const MatrixNd &M, const char *what);
  static Bunch6d first_bunch(const Beam &beam) { return beam.empty() ? Bunch6d() : beam.front(); }
  static std::vector<Bunch6d> first_bunches(const std::vector<Beam> &beams);
  bool placeable(const Element *e, const char *what) const;
  // Autophase on the bunch when some placed element needs it, with the information lines
  // at verbosity > 0; refused with an error line in a run backwards in time
  // (Volume_autophase.cpp).
  void autophase_if_needed(const Bunch6dT &bunch);
  // Autophase if needed, then the run of this train (the run's own copy), with the
  // volume held for both (Volume_track.cpp).
  BeamT run_train(BeamT beam);
  // At the start of a run at time t [mm/c]: one warning line for each placed element whose
  // field on its axis a plane cuts where it is still above 1 % of its peak
  // (Volume_field_cuts.cpp).
  void warn_of_cut_fields(double t) const;
  void append_entry(const Frame &placement, const Offset &offset, std::shared_ptr<Element> e);
  void extend_planes(const Frame &entrance, const Frame &exit);
  void lay_lattice(const Lattice &l, Frame F, bool clones);
  void lay_volume(const Volume &v, const Frame &P, bool clones);
  void copy_entries_from(const Volume &other);
#endif
};
