#pragma once
// A bunch of macro-particles at one common time t, each with a 3-D position and momentum
// and a window of existence [t0, t1].  Made from a Bunch6d at a plane (each particle
// comes into existence at its arrival time) for tracking in time.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT_info.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleStorage.hh"
#include "beam/ParticleT.hh"
#include "core/Frame.hh"
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

struct Bunch6dT_twiss;
struct Bunch6dT_Generator;

class Bunch6dT {
  ParticleVector<ParticleT> particles;
  double coasting_length = 0.0;           // 0 for a bunched beam
  ParticleVector<ParticleT> lost_particles;  // those moved out by the last remove_lost_particles

public:
  double t = 0.0;  // bunch time [mm/c]

  // mass [MeV/c^2] and Q [e] of one real particle; population: the real particles the
  // bunch stands for, shared out over its macro-particles; P_ref [MeV/c].
  explicit Bunch6dT(size_t n = 0) { resize(n); }
  // From a phase-space matrix, one row per particle (Bunch6dT_phase_space.cpp): 6 columns
  // X, Px, Y, Py, Z, Pz [mm, MeV/c], or 7 with the particle id; a matrix of another width
  // throws ShapeError.
  Bunch6dT(double mass, double population, double Q, const MatrixNd &M);
  // A matched bunch of N particles from Twiss parameters, Gaussian deviates cut at `cut`
  // sigma (0: no cut); population is the number of real particles (TwissBunch.cpp).
  Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t N,
           double cut = 0.0);
  explicit Bunch6dT(const MatrixNd &rows) : Bunch6dT(MatrixRows(rows)) {}
  explicit Bunch6dT(const MatrixRows &M);
  // N particles made by the bunch generator: a cathode bunch's particles come into being
  // at their emission times (Bunch6dT_Generator.cpp).
  Bunch6dT(const Bunch6dT_Generator &generator, size_t N);
  // The bunch b at the plane Z = 1000 S (S NaN: b's own S).  Forward, each particle
  // exists from its arrival time on and the bunch starts at the earliest alive arrival;
  // backward, each exists up to its arrival and the bunch starts at the latest.
  Bunch6dT(const Bunch6d &b, double S, bool backward = false);
  explicit Bunch6dT(const Bunch6d &b);
  // The same, placed by a frame instead of at a plane Z = const.
  Bunch6dT(const Bunch6d &b, const Frame &frame, bool backward = false);
  // An empty bunch into which the named beam file is loaded.
  explicit Bunch6dT(const std::string &filename);

  // Container
  size_t size() const { return particles.size(); }
  const ParticleT &get_particle(size_t i) const { return particles[i]; }
  ParticleT &get_particle(size_t i) { return particles[i]; }
  ParticleVector<ParticleT> &get_particles() { return particles; }
  const ParticleVector<ParticleT> &get_particles() const { return particles; }
  // A count that no memory could hold throws std::bad_alloc before anything changes.
  void resize(size_t n)
  {
    HLV::require_storage(n, sizeof(ParticleT));
    particles.resize_with(n, [](size_t) { return ParticleT(); });
  }
  void clear()
  {
    particles.clear();
    coasting_length = 0.0;
    t = 0.0;
  }
  double coasting() const { return coasting_length; }
  void set_coasting(double c) { coasting_length = c; }
  double get_t() const { return t; }

  // Copies of the other particles, alive or not, after these; `other` may be this very
  // bunch (or its particle vector).  S, coasting and the lost particles stay as they are.
  void append(std::span<const ParticleT> other);
  void append(std::initializer_list<ParticleT> other) { append(std::span<const ParticleT>(other.begin(), other.size())); }
  void append(const Bunch6dT &other) { append(other.particles); }
  // Rows with the species columns (a narrower matrix with rows throws ShapeError).
  void append(const MatrixNd &M);

  // Phase space in (Bunch6dT_phase_space.cpp): 6 columns X, Px, Y, Py, Z, Pz [mm, MeV/c]
  // (7 with the id); the other fields are kept.  Other widths throw ShapeError.
  void set_phase_space(const MatrixNd &M);
  // Phase space out: one row per alive particle (per particle with selection "all", the
  // lost ones NaN), one column per %-token of the format.
  MatrixNd get_phase_space(const char *format = "%X %Px %Y %Py %Z %Pz",
                           const char *selection = "good") const;
  // Statistics of the alive particles, or of those the selector picks (Bunch6dT_info.cpp):
  // means, spreads, normalised emittances, Twiss functions and extents at the bunch's time.
  Bunch6dT_info get_info(const ParticleSelector &selector = ParticleSelector()) const;

  // Queries
  ParticleT get_average_particle(const ParticleSelector &selector = ParticleSelector()) const;
  bool get_reference_particle(ParticleT &out, const ParticleSelector &selector = ParticleSelector()) const;
  double get_S_mean(const double x = 0.0) const;
  double get_S_min() const;
  double get_S_max() const;
  double get_population(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_ngood(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_nlost() const;
  double get_total_charge(const ParticleSelector &selector = ParticleSelector()) const;
  const ParticleVector<ParticleT> &remove_lost_particles(std::vector<size_t> *index = nullptr);

  // Transport over a time dt [mm/c]; a drift that is not finite throws
  // std::invalid_argument and changes nothing.
  void drift(double dt);
  void kick(const MatrixNd &force, double dt, const ParticleSelector &selector = ParticleSelector());
  void apply_force(const MatrixNd &force, double dt, const ParticleSelector &selector = ParticleSelector());
  Bunch6dT displaced(double dx, double dy, double dz) const { return displaced(dx, dy, dz, 0.0); }
  Bunch6dT displaced(double dx, double dy, double dz, double dt) const
  {
    return displaced(dx, dy, dz, dt, 0.0, 0.0, 0.0);
  }
  Bunch6dT displaced(double dx, double dy, double dz, double dt, double a1, double a2, double a3) const;

  // Preparation
  void set_lifetime(double tau);
  void set_polarization(double a, double p, double nx, double ny, double nz);
  void set_polarization(double a, double p) { set_polarization(a, p, 0.0, 1.0, 0.0); }
  void set_polarization(double a, const MatrixNd &spins);
  StaticVector<3> get_bunch_temperature();

  // The beam file (BeamFile.cpp): every field of every particle, read back exactly by
  // load.  True on success; a failed save leaves the file that was there, a failed load
  // the bunch as it was.  The SDDS and dst exchange files follow (SDDS.cpp, Dst.cpp).
  bool save(const char *filename) const;
  bool load(const char *filename);
  // A null description writes the built-in one.
  bool save_as_sdds_file(const char *filename, const char *description) const;
  bool save_as_sdds_file(const char *filename) const { return save_as_sdds_file(filename, nullptr); }
  bool save_as_dst_file(const char *filename, double frequency_MHz) const;
};
