#pragma once
// A train of laser pulses crossing the beam inside a region of given length: tracking a
// beam through it lets every particle of non-zero mass scatter laser photons (Thomson or
// Compton scattering), changes its momentum accordingly and appends the scattered photons
// to its bunch as new particles of mass 0, charge 0 and pdg_id 0, carried straight to the
// element's exit and keeping the id of the particle that scattered them.  Photons already
// in a bunch cross the element unscattered.
//
// Each pulse is a photon cloud moving at the speed of light along `direction` through the
// focus `position`, reached by the centre of pulse i at tLaser_IP + i / rep_frequency
// (one pulse when rep_frequency is 0); longitudinally Gaussian (pulse_length > 0, rms
// duration) or flat-top (pulse_length < 0, half-duration |pulse_length|; 0: no
// interaction), transversely
// Gaussian (rms spot sizes Rx, Ry > 0 of the intensity) or a flat-top ellipse (semi-axes
// |Rx|, |Ry|, either negative).  The spot is smallest at the focus and widens with the
// distance s from it along the axis as a focused beam of beam quality M2x, M2y: w = R
// sqrt(1 + (s / zR)^2), zR = 4 pi R^2 / (M2 lambda) for a Gaussian spot (the beam's waist
// radius at 1/e^2 of the intensity is 2 R), and pi R^2 / (M2 lambda) for a flat top (of
// rms |R| / 2); its wave fronts curve with radius s (1 + zR^2 / s^2).  Rx and M2x belong
// to u1, along y cross d, Ry and M2y to u2 = d cross u1 (d the unit direction: for d = z,
// u1 = x and u2 = y; for d = +-y, u1 = x).
//
// A pulse scatters where it meets the particles inside the element: the crossing region
// runs over the stretch of z where the particles meet the pulses within 5 pulse lengths
// of their centres, cut to the element.  It is cut into nsteps steps (default 21; an even
// count runs one step more; 0 picks the recommended count, up to most_automatic_steps,
// and says so; fewer than recommended warn): the odd count in which the pulses move,
// relative to the particles, by at most half their length along their axis and half their
// spot size across it per step, and the particles along the laser axis by at most a
// quarter of the smaller Rayleigh length, so that they see the spot change; and, with
// weighted events, in which a particle's chance of scattering in a step is at most 0.02
// where the photon density on its path is highest.  Fewer steps can give yields far off:
// a particle takes the photon density of its step's middle for the whole step, and a
// weighted step stores the chance of at least one scattering, 1 - exp(-x), for the x
// expected.  In each step every particle sees the local photon density and direction,
// and scatters either by a few weighted events (min_number_of_gammas_per_slice of them,
// each photon standing for its share of the step's scattering probability) when
// scattering within the step is unlikely, or event by event.  The collision rate counts
// the relative flux of particle and photons, (1 - beta . n) per unit time, so that any
// crossing angle and any particle speed give the right yield.  Several pulses within one
// bunch's passage act in the same steps of one passage, at most most_pulses_per_passage
// of them; pulses of a train must not overlap.  A particle with a coordinate or a weight
// that is not finite is lost at the entrance.  Results repeat bit for bit for a given
// random seed, on any number of threads; Ctrl-C stops a crossing within a few
// milliseconds of work.
//
// Units: lengths in m at the interface (length, position), spot sizes in mm, wavelength
// in nm, pulse energy in mJ, pulse length in ps, times in mm/c, rep_frequency in Hz.
#include "element/TimeDependent_Field.hh"

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

class LaserWorkspace;
struct LaserGeometry;

// Refused settings: before a run moves a particle, tracking looks at every setting and
// names each one with which the pulses cannot scatter on an error line of its own; the run
// then ends with the error line "tracking is interrupted", the beam as it was.  They are a
// direction that is zero or not finite, a position that is not finite, a pulse_energy that
// is not positive and finite or that holds more photons than a double counts (above
// 3.467e292 mJ at 1030 nm, inversely proportional to the wavelength), a pulse_length that
// is not finite, a wavelength that is not positive and finite, a given Rx or Ry (or R
// standing for both) that is 0 or not finite, a given M2x or M2y (or M2 standing for both)
// that is not positive and finite, a spot size or beam quality that check_R / check_M2
// cannot complete, a train (rep_frequency not 0) of no pulse or of a period that is not
// finite, a tLaser_IP that is infinite, an Nmin that is NaN, and pulses of a train closer
// than their reach (10 rms lengths of a Gaussian pulse, the whole of a flat top).  A train
// of which more than most_pulses_per_passage (10000) pulses would meet one bunch
// interrupts the run in the same way when that bunch comes, as does a pulse_energy that
// puts so many photons in the pulse's reach that the bunch's crossing would take a step
// count (the recommended nsteps) or store photons beyond what a count holds (for a 1 GeV
// electron head-on in a 1 ps pulse of R = 5 mm, from 0.9 of the largest count of photons
// on; of R = 5 um, from 1e-6 of it): such a crossing would not end.  A pulse of no length (pulse_length 0) does not interact: the
// beam drifts.
//
// Memory: the photons a crossing stores stay in memory until it ends, some 280 bytes each.
// With weighted events a particle stores min_number_of_gammas_per_slice photons in every
// step within a pulse's reach, hundreds of them at yields of a photon per particle and
// more; a crossing expected to take more than 1 GB says so on a warning line before it
// starts, with the photons it would store event by event (min_number_of_gammas_per_slice
// 0), which are the photons scattered.  The estimate counts the photons alone: the
// bunch's own memory comes on top, some 340 bytes per particle while a lattice tracks it
// from Python (the bunch and the copies of it that the call holds).
class LaserBeam : public TimeDependent_Field {
public:
  // The time [mm/c] at which the centre of pulse 0 passes through `position`; NaN: unset,
  // taken by the first tracking from the weighted mean arrival time of the first bunch
  // that has weight, and kept.  A value given by the user is never overwritten.
  double tLaser_IP = std::numeric_limits<double>::quiet_NaN();
  double pulse_energy = 28.0;   // mJ, of one pulse
  // ps: > 0 rms duration of a Gaussian pulse; < 0 half-duration of a flat-top pulse;
  // 0: no interaction.
  double pulse_length = 5.0;
  double wavelength = 1030.0;   // nm
  // m: the focus, the point on the laser axis where the spot is smallest and which the
  // pulse centre passes at tLaser_IP, in the element frame (z from the entrance).
  StaticVector<3> position = StaticVector<3>(0.0, 0.0, 0.0);
  // The direction of propagation, any length but 0 (normalised where used).
  StaticVector<3> direction = StaticVector<3>(-30.0, 0.0, -1000.0);
  // Spot sizes at the focus [mm] (NaN: unset): the rms of a Gaussian intensity (half the
  // waist radius at 1/e^2), or, negative, the semi-axis of a flat-top ellipse.  R is the
  // round size, used when both Rx and Ry are unset.  Rx lies across the laser along u1,
  // the unit vector along y cross d (d the unit direction; u1 = x when d is along +-y),
  // Ry along u2 = d cross u1: for d = +z, u1 = x and u2 = y; for d = -z, u1 = -x and
  // u2 = y.
  double Rx = std::numeric_limits<double>::quiet_NaN();
  // mm, across the laser along u2 = d cross u1, as Rx along u1 = y cross d (normalised;
  // x when d is along +-y), d the unit direction: y for a laser along +-z.
  double Ry = std::numeric_limits<double>::quiet_NaN();
  double R = std::numeric_limits<double>::quiet_NaN();    // mm, round: a Gaussian's rms, or -(a flat top's radius)
  // Beam-quality factors M^2 (NaN: unset), 1 for an ideal Gaussian beam: how much faster
  // than it the spot widens away from the focus, the Rayleigh length being 1/M2 of the
  // ideal one.  M2 is the round one, used when both M2x and M2y are unset.
  double M2x = std::numeric_limits<double>::quiet_NaN();
  double M2y = std::numeric_limits<double>::quiet_NaN();   // across u2, as M2x across u1 (see Rx)
  double M2 = 1.0;                                         // round: for both planes when neither is set
  // Polarisation (NaN: unpolarised): P of the laser, linear (cos of the polarisation
  // angle) in the Thomson regime and circular (-1 to 1) in the Compton regime; lambda_e
  // the mean helicity of the particles (-1/2 to 1/2).  A P outside [-1, 1] is refused
  // with a warning at tracking, which then takes the laser as unpolarised.
  double P = std::numeric_limits<double>::quiet_NaN();
  double lambda_e = std::numeric_limits<double>::quiet_NaN();
  double rep_frequency = 0.0;                    // Hz; 0: a single pulse
  size_t number_of_pulses = 1;                   // pulses of the train when rep_frequency != 0
  size_t min_number_of_gammas_per_slice = 1;     // weighted events per particle and step; 0: event by event only
  double Nmin = 0.0;                             // real photons: lighter scattered photons are not stored

  // The most steps that nsteps 0 picks: a crossing that would need more takes these, with
  // the warning of too few steps.
  static constexpr size_t most_automatic_steps = 1000001;
  // The most pulses of a train that may meet one bunch in one passage: every particle step
  // looks at each of them.
  static constexpr size_t most_pulses_per_passage = 10000;

  // L: the length [m] of the crossing region; the pulses scatter only inside it.  Every
  // setting takes its default: wavelength 1030 nm, pulse_energy 28 mJ, pulse_length 5 ps
  // (rms, Gaussian), direction (-30, 0, -1000) (towards -z, crossing a beam along +z at
  // 30 mrad from head-on), position (0, 0, 0) m, M2 1, no spot size (R, Rx, Ry NaN: one
  // must be given before tracking), a single pulse (rep_frequency 0, number_of_pulses 1),
  // tLaser_IP unset, unpolarised (P and lambda_e NaN), min_number_of_gammas_per_slice 1,
  // Nmin 0, and nsteps 21.
  explicit LaserBeam(double L = 0.0);
  LaserBeam(const LaserBeam &other);
  LaserBeam &operator=(const LaserBeam &other);
  ~LaserBeam() override;
  HLV_CONCRETE_ELEMENT(LaserBeam)

  // The spot sizes: true when Rx and Ry are set; when only one of them is set, the other
  // takes its value (true); when neither is, both take R, true if R is set, else the
  // error line "LaserBeam(), uninitialized laser spot radius. You need to provide either
  // R, or a pair Rx, Ry" and false.
  bool check_R();
  // The same for M2x, M2y and M2, with the error line "LaserBeam(), uninitialized M2
  // parameter.".
  bool check_M2();

  // Tracks the beam through the region, scattering as described above.  Backwards: the
  // error line "backtracking is not implemented in LaserBeam" and nothing else.  The
  // refused settings above the class interrupt tracking (HLV::EXCEPTION) before it moves a
  // particle; a crossing expected to store more than 1 GB of photons warns first.  Returns
  // one transport-table sample of the beam at the exit.
  TransportTable track_beam(Beam &beam, bool backward = false) override;

  // The reference time of the base and tLaser_IP unset: the next tracking takes the
  // pulse timing from the beam again.
  void unset_t0() override;

  // The steps of the crossing region, 21 for a new laser; an even count runs one step
  // more.  0: each crossing takes the recommended count (at most most_automatic_steps,
  // 1000001) and says so on the info stream.  The recommended count resolves the motion
  // of pulses and particles through each other and the spot's change along the laser
  // axis, and keeps a particle's chance of scattering in one step at most 0.02 with
  // weighted events.  A count below it warns ("insufficient number of steps", with the
  // recommended count), and the yield can then be far off: 57 times the true one for
  // electrons crossing a 5 ps pulse of 5 um at 90 degrees in 21 steps, nothing at all for
  // a bunch that slips between the steps, and too little where a step's chance of
  // scattering is large (21 steps leave 13 % out of a yield of 1.8 photons per electron).
  // A negative count is refused with an error line.
  void set_nsteps(int n) override;

  double get_M2() const { return M2; }
  double get_M2x() const { return M2x; }
  double get_M2y() const { return M2y; }
  void set_M2(double m2) { M2 = m2; }
  void set_M2x(double m2) { M2x = m2; }
  void set_M2y(double m2) { M2y = m2; }
  // Rayleigh lengths [mm], the distance from the focus at which the spot's rms has grown
  // by sqrt(2): 4 pi R^2 / (M2 lambda) for a Gaussian spot of rms R (pi R^2 / (M2 lambda)
  // for a flat top of semi-axis |R|), after check_R and check_M2 (NaN, with the check's
  // error line, when no spot size is given): of the round beam (R, M2), of the first plane
  // (Rx, M2x) and of the second (Ry, M2y).
  double get_zR();
  double get_zRx();
  double get_zRy();
  // Store the beam quality that gives the Rayleigh length zR [mm] with the spot size
  // after check_R (the inverse of get_zR): M2 from R, M2x from Rx, M2y from Ry.
  void set_zR(double zR);
  void set_zRx(double zR);
  void set_zRy(double zR);
  double get_position() const { return position[2]; }              // m, the z of `position`
  void set_position(double S) { position = StaticVector<3>(0.0, 0.0, S); }   // m, on the axis
  StaticVector<3> get_direction() const { return direction; }
  void set_direction(double x, double y, double z) { direction = StaticVector<3>(x, y, z); }   // not normalised

private:
  // The root finders, generators and photon lists of tracking, kept from run to run; a
  // copy of the element starts with none of its own.
  class Workspace {
  public:
    Workspace();
    Workspace(const Workspace &);
    Workspace &operator=(const Workspace &);
    ~Workspace();
    LaserWorkspace &get();

  private:
    std::unique_ptr<LaserWorkspace> work;
  };
  Workspace workspace;

  bool check_pair(double &x, double &y, double round, const char *message);
  // False, after an error line for each, when a setting leaves the pulses nothing to
  // scatter with.
  bool settings_can_scatter() const;
  // False, after an error line, when the pulses of the train overlap.
  bool pulses_apart(const LaserGeometry &laser) const;
  // What the pulses meet of a bunch's alive particles; particles with a coordinate or a
  // weight that is not finite are lost at the entrance, where the laser meets them.
  // False when no alive particle has weight.
  struct Window;
  bool arrival_window(Bunch6d &bunch, const LaserGeometry &laser, Window &w) const;
  // Where along z [mm, from the entrance] the bunch meets the pulses, within the element,
  // and the step count that resolves their relative motion there; false when no pulse
  // meets it inside the element.
  struct Meeting;
  bool meeting(const Window &w, const LaserGeometry &laser, std::vector<double> &pulses, Meeting &m) const;
  // The times of the pulses whose centres pass the focus in (t_from, t_to); more than
  // most_pulses_per_passage: an error line and HLV::EXCEPTION.
  void pulses_meeting(double t_from, double t_to, std::vector<double> &pulses) const;
  void track_bunch(Bunch6d &bunch, const LaserGeometry &laser, LaserWorkspace &work, size_t nthreads);
};
