/*
 * Tracks the beam as a drift, takes the first bunch's centre from the middle sample along the way,
 * and stores it as the reading. Noise and scale factors are applied only when a reading is asked
 * for, so the stored values stay raw and repeated calls draw new noise.
 */
#include "magnets/Bpm.hh"

#include "core/Random.hh"
#include "element/TransportTable.hh"

#include <cmath>
#include <limits>

namespace {

// Puts the monitor's own count of samples back when the run ends, also by an interruption.
class RestoreSamples {
public:
  explicit RestoreSamples(Element &e) : saved(e.get_tt_nsteps()), element(e) {}
  ~RestoreSamples() { element.set_tt_nsteps(saved); }
  RestoreSamples(const RestoreSamples &) = delete;
  RestoreSamples &operator=(const RestoreSamples &) = delete;
  const int saved;

private:
  Element &element;
};

} // namespace

Bpm::Bpm(double L, double r, double r_t) : ConstantField(L), resolution(r), resolution_t(r_t) {}

TransportTable Bpm::track_beam(Beam &beam, bool backward)
{
  RestoreSamples restore(*this);
  if (restore.saved < 2)
    set_tt_nsteps(2);
  TransportTable table = ConstantField::track_beam(beam, backward);
  // The middle of the first bunch's samples.
  std::vector<const Bunch6d_info *> samples;
  // A row's front entry belongs to the first bunch; empty rows are skipped and do not shift the
  // middle.
  for (const auto &row : table.bunch6d_rows)
    if (!row.empty())
      samples.push_back(&row.front());
  // Without a sample, the NaN centre and zero count replace the previous reading instead of
  // leaving it in place.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Reading r{nan, nan, nan, nan, 0};
  if (!samples.empty() && !beam.empty()) {
    // Five samples give index 2; an even number gives the earlier of the two central ones, so two
    // give index 0.
    const Bunch6d_info &middle = *samples[(samples.size() - 1) / 2];
    // Charge and count are taken from the beam after tracking, not at the middle sample.
    r = Reading{middle.mean_x, middle.mean_y, middle.mean_t, beam.front().get_total_charge(),
                beam.front().get_ngood()};
  }
  reading.set(r);
  // Tests the saved count, since the current one has been raised to 2.
  if (restore.saved == 0)
    table = TransportTable();
  return table;
}

StaticVector<3> Bpm::get_reading() const
{
  const Reading r = reading.get();
  const double g1 = HLV::rng_gaussian(resolution);
  const double g2 = HLV::rng_gaussian(resolution);
  const double g3 = HLV::rng_gaussian(resolution_t);
  return StaticVector<3>(scaling_factor_x * (r.mean_x + g1), scaling_factor_y * (r.mean_y + g2), r.mean_t + g3);
}

double Bpm::get_reading_t() const { return reading.get().mean_t + HLV::rng_gaussian(resolution_t); }

void Bpm::set_scaling_factor(double sx, double sy)
{
  scaling_factor_x = sx;
  // A NaN sy is kept as it is; without the isnan test it would be replaced by sx.
  scaling_factor_y = sy >= 0.0 || std::isnan(sy) ? sy : sx;
}

void Bpm::set_reading_centre(double x, double y, double t) { set_reading_centre(x, y, t, get_nparticles()); }

void Bpm::set_reading_centre(double x, double y, double t, size_t particles)
{
  Reading r = reading.get();
  r.mean_x = x;
  r.mean_y = y;
  r.mean_t = t;
  r.particles = particles;
  reading.set(r);
}
