#pragma once
// A bunch of macro-particles at one common position S along the beam line.  Lost
// particles stay in the particle vector, marked, until remove_lost_particles moves them
// out; forces handed to kick and apply_force have one row per particle of that vector.
#include "beam/Bunch6d_info.hh"
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"

#include <cstddef>
#include <vector>

class Bunch6d {
  std::vector<Particle> particles;
  double coasting_length = 0.0;          // 0 for a bunched beam
  std::vector<Particle> lost_particles;  // those moved out by the last remove_lost_particles

public:
  double S = 0.0;  // position along the beam line [m]

  explicit Bunch6d(size_t n = 0) : particles(n) {}
  // From a phase-space matrix, one row per particle (Bunch6d_phase_space.cpp)
  explicit Bunch6d(const MatrixNd &M, double S = 0.0);
  Bunch6d(double mass, double population, double Q, const MatrixNd &M);

  // Container
  size_t size() const { return particles.size(); }
  Particle &get_particle(size_t i) { return particles[i]; }
  const Particle &get_particle(size_t i) const { return particles[i]; }
  std::vector<Particle> &get_particles() { return particles; }
  const std::vector<Particle> &get_particles() const { return particles; }
  void resize(size_t n) { particles.resize(n); }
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

  void append(const std::vector<Particle> &other);
  void append(const Bunch6d &other) { append(other.particles); }
  void append(const MatrixNd &M);

  // Phase space in and out (Bunch6d_phase_space.cpp), statistics (Bunch6d_info.cpp)
  void set_phase_space(const MatrixNd &M);
  MatrixNd get_phase_space(const char *format = "%x %xp %y %yp %t %Pc",
                           const char *selection = "good") const;
  Bunch6d_info get_info(const ParticleSelector &selector = ParticleSelector()) const;

  // Queries
  Particle get_average_particle(const ParticleSelector &selector = ParticleSelector()) const;
  bool get_reference_particle(Particle &out) const;
  double get_t_mean() const;
  double get_t_min() const;
  double get_t_max() const;
  double get_population(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_ngood(const ParticleSelector &selector = ParticleSelector()) const;
  size_t get_nlost() const;
  double get_total_charge(const ParticleSelector &selector = ParticleSelector()) const;
  const std::vector<Particle> &remove_lost_particles(std::vector<size_t> *index = nullptr);

  // Transport: dS in m for drift and kick, in mm for apply_force
  void drift(double dS);
  void kick(const MatrixNd &force, double dS);
  void apply_force(const MatrixNd &force, double dS);
  Bunch6d displaced(double dx, double dy, double dz, double dt, double a1, double a2, double a3) const;
  Bunch6d displaced(double dx, double dy, double dz, double dt) const
  {
    return displaced(dx, dy, dz, dt, 0.0, 0.0, 0.0);
  }
  Bunch6d displaced(double dx, double dy, double dz) const { return displaced(dx, dy, dz, 0.0); }

  // Preparation
  void set_lifetime(double tau);
  void set_polarization(double a, double p, double nx, double ny, double nz);
  void set_polarization(double a, double p) { set_polarization(a, p, 0.0, 1.0, 0.0); }
  void set_polarization(double a, const MatrixNd &spins);
  StaticVector<3> get_bunch_temperature();
};
