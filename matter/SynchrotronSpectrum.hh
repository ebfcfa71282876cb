#pragma once
// The spectrum of incoherent synchrotron radiation in x = photon energy / critical energy
// eps_c, with eps_c = (3/2) hbar c gamma^3 / rho.  A radiating particle emits photons at
// the mean rate (5 / (2 sqrt 3)) alpha gamma per radian of bending, their x distributed as
// K(x) / (5 pi / 3), whose mean is 8 / (15 sqrt 3) and second moment 11 / 27.  What a
// particle radiates over a step is therefore a compound Poisson sum: its mean is the
// classical loss and its variance (the quantum excitation) does not depend on how the
// path is cut into steps.
#include "core/EffectRng.hh"

namespace synchrotron {

inline constexpr double mean_x = 0.3079201435678004;       // 8 / (15 sqrt 3)
inline constexpr double mean_x2 = 0.40740740740740740;     // 11 / 27
// Above this many expected photons a step's sum is drawn whole (gamma_sum below).
inline constexpr double photons_drawn_one_by_one = 10.0;

} // namespace synchrotron

// K(x) = integral from x to infinity of K_5/3(t) dt, for x > 0 (relative error below
// 1e-10; 0 from x = 800 on, where it underflows).  The photon-number spectrum's shape.
double synchrotron_function(double x);

// One x drawn with density K(x) / (5 pi / 3) on (0, inf), by rejection under the envelope
// A x^(-2/3) (x < 1) and B exp(-x) (x >= 1); each attempt takes three uniform deviates.
double sample_photon_energy(EffectRng::Stream &g);

// The summed x of the photons emitted where `mean_photons` are expected: a Poisson number
// of photons, each drawn from the spectrum.  Beyond photons_drawn_one_by_one expected
// photons the sum is drawn at once from the gamma distribution of the same mean
// (mean_photons mean_x) and variance (mean_photons mean_x2), which the sum of so many
// photons follows closely; the cost per step then stays bounded.  0 for no photon.
double sample_emitted_energy(EffectRng::Stream &g, double mean_photons);
