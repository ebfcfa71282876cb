#pragma once
// A beam-position monitor: a drift of its own length that, each time a lattice tracks a
// beam through it, records the centre (x, y [mm], t [mm/c]) of the first bunch at its
// middle and the charge [e] of that bunch's alive particles, and hands out readings with
// Gaussian noise of r.m.s. `resolution` [mm] (positions) and `resolution_t` [mm/c] (time).
// Position readings are scaled by the monitor's factors after the noise is added.
#include "element/ConstantField.hh"
#include "magnets/Recorded.hh"

class Bpm : public ConstantField {
public:
  explicit Bpm(double L = 0.0, double resolution = 0.0, double resolution_t = 0.0);
  HLV_CONCRETE_ELEMENT(Bpm)

  // Tracks as every element does, sampling the beam at least twice (the middle sample is
  // the reading); a monitor asked for no samples of its own returns none.
  TransportTable track_beam(Beam &beam, bool backward = false) override;

  StaticVector<3> get_reading() const;   // x [mm], y [mm], t [mm/c], with noise
  double get_reading_t() const;          // t [mm/c], with noise
  double get_total_charge() const { return reading.get().total_charge; }

  void set_resolution(double r) { resolution = r; }
  double get_resolution() const { return resolution; }
  void set_resolution_t(double r) { resolution_t = r; }
  double get_resolution_t() const { return resolution_t; }
  // The centre a volume recorded on the monitor's entrance plane; the charge stays.
  void set_reading_centre(double x, double y, double t);
#ifndef SWIG
  // The same from a volume's run, with the number of particles that crossed the plane.
  void set_reading_centre(double x, double y, double t, size_t particles);
  // The number of alive particles of the first bunch the last reading was taken from: 0
  // when none reached the monitor (its reading then says nothing of the beam).
  size_t get_nparticles() const { return reading.get().particles; }
#endif
  // One factor (sy < 0) scales both readings.
  void set_scaling_factor(double sx, double sy = -1.0);

private:
  struct Reading {
    double mean_x = 0.0, mean_y = 0.0, mean_t = 0.0;   // mm, mm, mm/c
    double total_charge = 0.0;                         // e
    size_t particles = 0;
  };
  Recorded<Reading> reading;
  double scaling_factor_x = 1.0;
  double scaling_factor_y = 1.0;
  double resolution;     // mm
  double resolution_t;   // mm/c
};
