#pragma once
// Fixtures of the laser tests: four-vectors of particles and photons, electron bunches
// with quasi-random Gaussian coordinates (so that a yield is not blurred by the sampling
// of the electrons), lasers set up for the closed-form overlap, and the split of a
// tracked bunch into its massive particles and its photons.
#include "beam/Bunch6d.hh"
#include "beam/QuasiRandom.hh"
#include "core/Constants.hh"
#include "laser/Compton.hh"
#include "laser/LaserBeam.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace laser_test {

const double me = HLV::electronmass;
const double r_e = 2.8179403262;                        // fm, classical electron radius
const double sigma_T = 8.0 * M_PI / 3.0 * r_e * r_e;    // fm^2
const double E_L = 1239.8419843320025 / 1030.0 / 1e6;   // MeV, a 1030 nm photon

inline StaticVector<3> unit(double x, double y, double z)
{
  const double n = std::sqrt(x * x + y * y + z * z);
  return StaticVector<3>(x / n, y / n, z / n);
}

inline ComptonRecord particle_with(double m, const StaticVector<3> &p)
{
  return ComptonRecord{FourVector(std::sqrt(m * m + dot(p, p)), p[0], p[1], p[2]), m * m};
}

inline FourVector photon(double E, const StaticVector<3> &n) { return FourVector(E, E * n[0], E * n[1], E * n[2]); }

// Electrons of total momentum Pc [MeV/c] along z, each standing for N real electrons,
// Gaussian in x, y (rms sx [mm]) and in t (rms st [mm/c]), the slopes 0, numbered from 0.
inline Bunch6d electron_bunch(size_t n, double sx, double st, double Pc, double N = 1.0)
{
  const MatrixNd g = qrandn(n, 3);
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = me;
    p.Q = -1.0;
    p.N = N;
    p.x = sx * g(i, 0);
    p.y = sx * g(i, 1);
    p.t = st * g(i, 2);
    p.Pc = Pc;
    p.set_id(int(i));
  }
  return b;
}

// A 1 m laser element whose pulses meet the bunch in its middle: round spot R [mm],
// Gaussian pulse of rms length Lp_ps [ps], pulse energy E [mJ], a Rayleigh length far
// beyond the crossing (M2 = 0.01), travelling along `d`.
inline LaserBeam laser_for_overlap(double R, double Lp_ps, double E, const StaticVector<3> &d)
{
  LaserBeam laser(1.0);
  laser.set_position(0.5);
  laser.set_direction(d[0], d[1], d[2]);
  laser.R = R;
  laser.M2 = 0.01;
  laser.pulse_length = Lp_ps;
  laser.pulse_energy = E;
  return laser;
}

inline double photons_per_pulse(double E_mJ) { return E_mJ * 6241509074460763.0 / (E_L * 1e6); }

struct Split {
  std::vector<Particle> massive, photons;
};

inline Split split(const Bunch6d &b)
{
  Split s;
  for (const Particle &p : b.get_particles())
    (p.mass == 0.0 ? s.photons : s.massive).push_back(p);
  return s;
}

inline double photon_weight(const Split &s)
{
  double W = 0.0;
  for (const Particle &p : s.photons)
    W += p.N;
  return W;
}

} // namespace laser_test
