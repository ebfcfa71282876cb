#pragma once
// Physical constants and unit factors in the library's units: lengths in mm (positions)
// and m (S, element lengths), times in mm/c, momenta in MeV/c, energies in MeV, masses in
// MeV/c^2 and charges in units of e.  Multiplying a quantity by a unit factor converts it
// into the library's unit (10 * HLV::pC is a charge of 10 pC in e).

namespace HLV {

inline constexpr double clight = 299792458.0;             // m/s
inline constexpr double electronmass = 0.51099895;        // MeV/c^2
inline constexpr double protonmass = 938.2720813;         // MeV/c^2
inline constexpr double muonmass = 105.6583745;           // MeV/c^2

inline constexpr double fs = 0.000299792458;              // mm/c
inline constexpr double ps = 0.299792458;                 // mm/c
inline constexpr double ns = 299.792458;                  // mm/c
inline constexpr double us = 299792.458;                  // mm/c
inline constexpr double ms = 299792458.0;                 // mm/c
inline constexpr double s = 299792458000.0;               // mm/c

// The momentum per charge [MeV/c per e] of a rigidity of 1 T m, and of 1 T mm: the
// factors between magnet strengths given as fields and as momenta.
inline constexpr double Tm_in_MeV = 299.792458;
inline constexpr double Tmm_in_MeV = 0.299792458;

// 1/mu0 [A per T m], mu0 the vacuum permeability (1.2566370621e-6 T m/A): the current per
// metre of a long winding that makes a field of 1 T inside it.
inline constexpr double one_over_mu0 = 795774.715023846;

inline constexpr double muonlifetime = 2.1969811 * us;    // mm/c, at rest

// The coulomb-based factors are divisions of C, not products with powers of ten:
// C * 1e-9 is one unit in the last place away from C / 1e9.
inline constexpr double C = 1.0 / 1.602176634e-19;        // e
inline constexpr double mC = C / 1e3;
inline constexpr double uC = C / 1e6;
inline constexpr double nC = C / 1e9;
inline constexpr double pC = C / 1e12;

inline constexpr double electron_anomalous_magnetic_moment = 0.00115965218062;
inline constexpr double muon_anomalous_magnetic_moment = 0.00116592059;
inline constexpr double proton_anomalous_magnetic_moment = 1.792854734463;

} // namespace HLV
