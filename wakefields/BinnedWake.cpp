/*
 * Builds the forces on a train in two steps, each bunch's own binned wake through compute_force
 * and then the other bunches' centroid wakes added on top, and supplies the default kernel fill
 * that a bunch's convolution asks for.
 */
#include "wakefields/BinnedWake.hh"

#include "element/Interruption.hh"

Beam BinnedWake::own_and_centroid_wakes(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                                        const ParticleSelector &selector)
{
  F.resize(beam.size());
  for (auto &f : F)
    f = MatrixNd();
  if (beam.size() == 0)
    return Beam();
  // A lone bunch has no other bunch's centroid to feel: its mean is not asked for.
  const std::vector<BunchCentroid> centroids =
    beam.size() > 1 ? bunch_centroids(beam, selector) : std::vector<BunchCentroid>();
  prepare_train();
  struct Restore {
    BinnedWake &wake;
    ~Restore() { wake.finish_train(); }
  } restore{*this};
  for (size_t b = 0; b < beam.size(); ++b) {
    HLV::check_for_interruption();
    compute_force(F[b], beam[b], S_mm, dS_mm, selector);
  }
  // Comes after the loop because add_centroid_wakes adds into rows that must already be sized and
  // filled.
  if (beam.size() > 1) {
    auto wt = [this](double s) { return w_transv(s); };
    add_centroid_wakes(F, beam, centroids, selector, true, wt, wt, [this](double s) { return w_long(s); });
  }
  return Beam();
}

void BinnedWake::sample(double delta)
{
  // The order here must match w[0] and w[1] below.
  std::vector<double> *const out[] = {&binning.wake_long, &binning.wake_x};
  kernel.average(delta, binning.nbins, wake_shape(), 2, [this](double s, double *w) {
    w[0] = w_long(s);
    w[1] = w_transv(s);
  }, out);
}
