#pragma once
// A bunch of macro-particles at one common position S along the beam line.  Lost
// particles stay in the particle vector, marked, until remove_lost_particles moves them
// out; forces handed to kick and apply_force have one row per particle of that vector.
#include "beam/Bunch6d_info.hh"
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleStorage.hh"
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"
#include "core/Storage.hh"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

struct Bunch6d_twiss;
struct Bunch6dT_Generator;

class Bunch6d {
  ParticleVector<Particle> particles;
  double coasting_length = 0.0;          // 0 for a bunched beam
  ParticleVector<Particle> lost_particles;  // those moved out by the last remove_lost_particles

public:
  double S = 0.0;  // position along the beam line [m]

  // mass [MeV/c^2] and Q [e] of one real particle; population: the real particles the
  // bunch stands for, shared out over its macro-particles; P_ref [MeV/c].
  explicit Bunch6d(size_t n = 0) { resize(n); }
  // From a phase-space matrix, one row per particle (Bunch6d_phase_space.cpp): 6 columns
  // x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c], P [MeV/c], or 7 with the particle id;
  // other widths throw ShapeError.
  Bunch6d(double mass, double population, double Q, const MatrixNd &M);
  // A matched bunch of N particles from Twiss parameters, Gaussian deviates cut at `cut`
  // sigma (0: no cut); population is the number of real particles (TwissBunch.cpp).
  Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N,
          double cut = 0.0);
  // Rows of 8 to 10 columns: the six above, mass, Q [, N [, id]]; later columns are ignored,
  // fewer throw ShapeError.
  explicit Bunch6d(const MatrixNd &rows, double S = 0.0) : Bunch6d(MatrixRows(rows), S) {}
  explicit Bunch6d(const MatrixRows &M, double S = 0.0);
  // N particles made by the bunch generator, for cathode records only, at S = ref_zpos
  // (Bunch6dT_Generator.cpp).
  Bunch6d(const Bunch6dT_Generator &generator, size_t N);
  // An empty bunch into which the named beam file is loaded.
  explicit Bunch6d(const std::string &filename);

  // Container
  size_t size() const { return particles.size(); }
  const Particle &get_particle(size_t i) const { return particles[i]; }
  Particle &get_particle(size_t i) { return particles[i]; }
  ParticleVector<Particle> &get_particles() { return particles; }
  const ParticleVector<Particle> &get_particles() const { return particles; }
  // A count that no memory could hold throws std::bad_alloc before anything changes.
  void resize(size_t n)
  {
    HLV::require_storage(n, sizeof(Particle));
    particles.resize_with(n, [](size_t) { return Particle(); });
  }
  void clear()
  {
    particles.clear();
    coasting_length = 0.0;
    S = 0.0;
  }
  double coasting() const { return coasting_length; }
  void set_coasting(double c) { coasting_length = c; }
  double get_S() const { return S; }
  void set_S(double s) { S = s; }

  // Copies of the other particles, alive or not, after these; `other` may be this very
  // bunch (or its particle vector).  S, coasting and the lost particles stay as they are.
  void append(std::span<const Particle> other);
  void append(std::initializer_list<Particle> other) { append(std::span<const Particle>(other.begin(), other.size())); }
  void append(const Bunch6d &other) { append(other.particles); }
  // Rows with the species columns (a narrower matrix with rows throws ShapeError).
  void append(const MatrixNd &M);

  // Phase space in (Bunch6d_phase_space.cpp): 6 columns x [mm], xp [mrad], y [mm],
  // yp [mrad], t [mm/c], P [MeV/c] (7 with the id; the other fields kept), or 8 to 11: the
  // six, mass [MeV/c^2], Q [e] [, N [, S_lost [m] [, id]]].  Fewer throw ShapeError.
  void set_phase_space(const MatrixNd &M);
  // Phase space out: one row per alive particle (per particle with selection "all", the
  // lost ones NaN), one column per %-token of the format.
  MatrixNd get_phase_space(const char *format = "%x %xp %y %yp %t %Pc",
                           const char *selection = "good") const;
  // Statistics of the alive particles, or of those the selector picks (Bunch6d_info.cpp):
  // means, spreads, normalised emittances, Twiss functions and extents at the bunch's S.
  Bunch6d_info get_info(const ParticleSelector &selector = ParticleSelector()) const;

  // Queries
  Particle get_average_particle(const ParticleSelector &selector = ParticleSelector()) const;
  bool get_reference_particle(Particle &out) const;
  // The mean arrival time [mm/c], weighted by N; 0 when no particle counts or their weight
  // is 0.  This mean, get_t_min and get_t_max count the same particles: the alive ones whose
  // state is finite (x, xp, y, yp, t, Pc, mass, Q and N all finite numbers).  One with a NaN
  // or an infinite value counts in none of the three.
  double get_t_mean() const { return get_t_mean(ParticleSelector()); }
  // The earliest arrival time [mm/c] of the particles get_t_mean counts; +inf without any.
  double get_t_min() const { return get_t_min(ParticleSelector()); }
  // The latest arrival time [mm/c] of the particles get_t_mean counts; -inf without any.
  double get_t_max() const { return get_t_max(ParticleSelector()); }
#ifndef SWIG
  // The same over the finite particles the selector picks.
  double get_t_mean(const ParticleSelector &selector) const;
  double get_t_min(const ParticleSelector &selector) const;
  double get_t_max(const ParticleSelector &selector) const;
#endif
  double get_population(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_ngood(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_nlost() const;
  double get_total_charge(const ParticleSelector &selector = ParticleSelector()) const;
  const ParticleVector<Particle> &remove_lost_particles(std::vector<size_t> *index = nullptr);

  // Transport: dS in m for drift and kick, in mm for apply_force.  A drift that is not
  // finite throws std::invalid_argument and changes nothing.
  void drift(double dS);
  // A kick marks the particles it cannot move lost at the bunch's S, or at S_lost [m]: a
  // kick inside an element's frame marks them at the element-local S of the kick.
  void kick(const MatrixNd &force, double dS);
#ifndef SWIG
  void kick(const MatrixNd &force, double dS, double S_lost);
#endif
  void apply_force(const MatrixNd &force, double dS);
  Bunch6d displaced(double dx, double dy, double dz) const { return displaced(dx, dy, dz, 0.0); }
  Bunch6d displaced(double dx, double dy, double dz, double dt) const
  {
    return displaced(dx, dy, dz, dt, 0.0, 0.0, 0.0);
  }
  Bunch6d displaced(double dx, double dy, double dz, double dt, double a1, double a2, double a3) const;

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
