#pragma once
// An electron cooler: a beam-line element of length L in which the tracked ion beam
// travels through a cold electron beam, the element's Plasma (its mesh of electron
// density and momentum inside the ellipse of semi-axes rx, ry, over z from 0 to L),
// optionally immersed in the uniform guiding field set_static_Bfield.  Tracking moves
// every particle through the element in nsteps equal steps (one per longitudinal plasma
// node); in each step a particle inside the electron beam feels the friction of the
// electrons around it, computed in the local electron rest frame from the three models of
// CoolingForce, each with its Coulomb logarithm, and applied in the laboratory as an
// equivalent electric field together with the guiding field.  Where such a push would
// miss the motion (the friction's e-folds per step, squared and times the step count,
// above (1/32)^2; or the particle's turn in the guiding field losing more than 1/32 of the
// damping, or missing 1/128 of the offset over the pass), the step is cut into up to 256
// parts of at most 1/32 e-fold, each sized from the force at its start, in which the
// offset decays exponentially at the rate of the friction, taken half-way through each
// part, half before and half after the turn in the field: a step never carries a particle
// past the electrons' velocity nor away from it.  A step is found soft or stiff by the
// force at its start.  A guiding field whose square underflows is none.
// Outside the electron beam a particle only moves through the field.  The electrons are
// not changed by the ions.
//
// Units: lengths in m (the constructor, get_length), positions in mm, forces in MeV/m,
// currents in A.  The cooler applies no space charge, collective effects or transport-table
// samples of its own inside; its aperture is tested at the middle of every step (and of
// every part of a step cut into parts).  A particle whose longitudinal motion stops or
// reverses within a step is lost at the middle of that step; one with a coordinate or a
// weight that is not finite is lost where it is met.  A NaN cooling force (from the
// electrons' state) stops the tracking with the error line "Nan in Electron Coooling
// computation (ions) @ S = <s> mm" (s from the entrance).  Ctrl-C stops a tracking
// between two steps (TrackingInterrupted), and a table build within milliseconds.
//
// Coolers with equal electron velocity spreads share one set of cooling-force tables in
// a process-wide cache, built at the first tracking (or compute_cooling_force) and kept
// until the process ends.  With HALVETRA_DEBUG set, tracking writes the force on every
// particle at every step to "cooling_force_beam.txt" (see plasma/DebugDump.hh).
#include "element/Element.hh"
#include "element/TransportTable.hh"
#include "plasma/CoolingForce.hh"
#include "plasma/Plasma.hh"

class ElectronCooler : public Element, public Plasma {
public:
  // length, rx, ry [m], density [1/m^3], Vz [c]: a uniform 4 x 4 x 4 electron beam moving
  // along z, one step, temperatures 0.04 eV (transverse) and 1.7e-4 eV (longitudinal).
  // Missing arguments are 0: a cooler whose electron beam set_length, set_radii and
  // set_electron_mesh give later.  A length or radius that is negative or not finite, or
  // any other argument the Plasma constructor refuses, raises RuntimeError with an error
  // line naming it.  A cooler of non-zero length tracked while it has no electron beam (a
  // radius or the density 0) says so in a warning line: its particles only move through
  // its guiding field.
  explicit ElectronCooler(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0,
                          double Vz = 0.0);
  ElectronCooler(const ElectronCooler &) = default;
  HLV_CONCRETE_ELEMENT(ElectronCooler)

  // T_r, T_l [eV]: the electron temperatures; the tables for them are found or built at
  // the next tracking.  One that is negative or not finite is refused with an error line
  // naming it, and the cooler is left unchanged.
  void set_temperature(double T_r, double T_l) override;
  // n steps and n longitudinal plasma nodes, each a copy of the entrance plane.
  void set_nsteps(int n) override;
  // The electron beam and, with it, the number of steps (one per longitudinal node): as
  // Plasma::set_plasma_mesh.  A refused mesh (a density that is negative or not finite, a
  // velocity at or above c or not a number, shapes that differ) changes nothing, the steps
  // included.
  void set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  void set_electron_mesh(size_t Nz, const MatrixNd &N, const MatrixNd &VX, const MatrixNd &VY, const MatrixNd &VZ);
  void set_electron_mesh(const Mesh3d &N, const Mesh3d &VX, const Mesh3d &VY, const Mesh3d &VZ);
  double get_length() const override { return Plasma::get_length(); }   // m

  // Finds the tables of the current velocity spreads in the process-wide cache, building
  // them the first time (a few seconds, on all threads).
  void compute_cooling_force();
#ifndef SWIG
  // The same, tables that must be built being built from `samples` electron velocities
  // (fewer than the default give noisier tables, faster: for quick looks and tests).  The
  // cache keeps whichever tables were built first for a pair of spreads.
  void compute_cooling_force(size_t samples);
#endif
  // The electron current through the ellipse at (x, y, z) [mm]: the current density there
  // times the area [A].
  StaticVector<3> get_current(double x, double y, double z) const;

#ifndef SWIG
  TransportTable track_beam(Beam &beam, bool backward = false) override;

  // The force [MeV/m, laboratory frame] that the electrons of `cell` exert on particle p,
  // in its three parts.
  struct Force {
    StaticVector<3> unmagnetized, intermediate, large;
    // The velocities [c] it is for: the particle's, the electrons' (where the unmagnetized
    // part vanishes), and the electrons' along the guiding field (the magnetized parts).
    StaticVector<3> ion, electrons, drift;
    StaticVector<3> total() const { return unmagnetized + intermediate + large; }
  };
  // What every particle step of one tracking call shares.
  struct StepConstants {
    const CoolingForce *tables;
    double b_cap;                    // mm, the square root of the electron-beam area
    StaticVector<3> B;               // T, the guiding field; none when Bc2 underflows
    StaticVector<3> Bc, b_hat;       // B c [MeV/mm per e at unit velocity], its direction
    double Bc2;                      // |Bc|^2
    double sigma_r, sigma_l, sigma_tot2;   // c, c, c^2
    double T;                        // eV
    double L_mm, dS_mm;              // the element and one step, mm
  };
  StepConstants step_constants() const;
  Force cooling_force_on(const Particle &p, const Cell &cell, const StepConstants &k) const;
  // One step of an alive particle from s [mm]: the force at the middle of the step, then
  // the push.  MOVED: no electrons acted (outside the electron beam, none there, lost at
  // the aperture, or lost at s for a coordinate or weight that is not finite, before or
  // after the step); COOLED: `force` acted; NAN_FORCE: `force` holds a NaN and the
  // particle is left as it was.
  enum class StepOutcome { MOVED, COOLED, NAN_FORCE };
  StepOutcome step_particle(Particle &p, double s, const StepConstants &k, Force &force) const;
#endif

private:
  // A warning line when a cooler of non-zero length has no electron beam to track through.
  void warn_if_no_electron_beam() const;
  // Whether Nz longitudinal nodes make a step count; if not, says so.
  static bool steps_fit(size_t Nz);
#ifndef SWIG
  StepOutcome step_finite_particle(Particle &p, double s, const StepConstants &k, Force &force) const;
  // Whether electrons act on p over a step of h [mm] from s: fills `cell` with them at the
  // middle of the step.  If not, p has been moved through the step (outside the electron
  // beam, or where there are none) or lost at the aperture there.
  bool electrons_met(Particle &p, double s, double h, const StepConstants &k, Cell &cell) const;
  // A step whose friction is stiff, in sub-steps, `force` the one at the middle of the step
  // for the electrons of `cell`: false, with p as it was and `force` holding the NaN, when
  // a force comes out NaN.
  bool cool_in_substeps(Particle &p, double s, const StepConstants &k, const Cell &cell, Force &force) const;
#endif
  const CoolingForce *cooling_force = nullptr;   // an entry of the cache, never freed
};
