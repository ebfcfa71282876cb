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
#include "element/Aperture.hh"
#include "element/Visitor.hh"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <valarray>
#include <vector>

class CollectiveEffect;
class SpaceCharge;
class TransportTable;
class Lattice;
class Volume;

class Element : public std::enable_shared_from_this<Element> {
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
  // The stepwise tracking of the beam in place, in the element's frame; returns the
  // transport-table samples taken inside the element.  Throws HLV::EXCEPTION on failure,
  // leaving the beam as far as it got.
  virtual TransportTable track_beam(Beam &beam, bool backward = false);
  virtual const ParticleSelector &particle_selector_for_collective_effects() const { return particle_selector; }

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
  // Samples the scalar form over arrays (each of size 1 or N) in parallel: (E, B), N x 3.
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
  void clear_collective_effects() { collective_effects.clear(); }
  const std::vector<std::shared_ptr<CollectiveEffect>> &get_collective_effects() const { return collective_effects; }
  void bind_collective_effects();

  // --- aperture (sizes in m; point tests in mm) --------------------------------------------
  void set_aperture(double rx, double ry = -1.0, const char *shape = "circular") { aperture.set_aperture(rx, ry, shape); }
  void set_aperture_shape(const char *shape) { aperture.set_aperture_shape(shape); }
  std::string get_aperture_shape() const { return aperture.get_aperture_shape(); }
  double get_aperture_area() const { return aperture.get_aperture_area(); }
  double get_aperture_x() const { return aperture.rx / 1000.0; }
  double get_aperture_y() const { return aperture.ry / 1000.0; }
  void set_aperture_x(double rx) { aperture.rx = rx * 1000.0; }
  void set_aperture_y(double ry) { aperture.ry = ry * 1000.0; }
  bool is_point_inside_aperture(double x, double y) const { return aperture.contains(x, y); }
  bool is_particle_inside_aperture(const Particle &p) const { return aperture.contains(p.x, p.y); }
  bool is_particle_inside_aperture(const ParticleT &p) const { return aperture.contains(p.X, p.Y); }
  const Aperture &get_aperture() const { return aperture; }

  // --- the beam lines holding the element (weak: an element may outlive them) -------------
  std::shared_ptr<Lattice> get_lattice() const { return lattice.lock(); }
  std::shared_ptr<Volume> get_volume() const { return volume.lock(); }
  void set_lattice(const std::weak_ptr<Lattice> &l) { lattice = l; }
  void set_volume(const std::weak_ptr<Volume> &v) { volume = v; }

  // --- the element in its beam line (element/Element_placement.cpp): lengths in m, angles
  // in rad, reference "entrance", "center" or "exit".  Without a live parent each writes
  // its error line and changes nothing; get_S then answers NaN.
  void set_offsets(double x, double y, double z, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                   const std::string &reference = "entrance");
  void set_offsets(const Frame &offsets);
  void set_offsets(const MatrixNd &offsets);   // the first seven values, as a Frame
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
  Aperture aperture;
  double half_width;    // mm
  double half_height;   // mm
  std::string name;
  int nsteps;
  int cfx_nsteps = 0;
  int sc_nsteps = 0;
  int tt_nsteps = 0;
  ParticleSelector particle_selector;
  std::shared_ptr<SpaceCharge> sc_engine;
  std::valarray<MatrixNd> sc_forces;    // per bunch; working storage of track_beam
  std::valarray<MatrixNd> cfx_forces;   // per bunch; sum of the attached effects' forces
  std::weak_ptr<Lattice> lattice;
  std::weak_ptr<Volume> volume;
  std::vector<std::shared_ptr<CollectiveEffect>> collective_effects;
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
