#pragma once
// The particle-to-particle space-charge engine: the Coulomb force between every pair of
// selected macro-particles, with the first-order magnetic correction, summed in the frame
// of the bunch's average alive particle and turned into lab-frame forces.  Its cost grows
// with the square of the bunch size.  The pair loop splits the pair index evenly into a
// fixed number of blocks; each block sums into its own table, and the tables are merged
// in block order, so that the result does not depend on the number of threads.
#include "element/SpaceCharge.hh"
#include "spacecharge/ChangeCoordinates.hh"

#include <cstdint>
#include <mutex>
#include <vector>

// A compensated (Kahan) sum of 3-vectors.
struct KahanSum3 {
  double sum[3] = {0.0, 0.0, 0.0}, compensation[3] = {0.0, 0.0, 0.0};
  void add(const StaticVector<3> &v)
  {
    for (int a = 0; a < 3; ++a) {
      const double y = v[a] - compensation[a];
      const double t = sum[a] + y;
      compensation[a] = (t - sum[a]) - y;
      sum[a] = t;
    }
  }
  StaticVector<3> value() const { return StaticVector<3>(sum[0], sum[1], sum[2]); }
};

class SpaceCharge_P2P : public SpaceCharge {
public:
  SpaceCharge_P2P() = default;
  SpaceCharge_P2P(const SpaceCharge_P2P &other) : SpaceCharge(), Dmin(other.get_Dmin()) {}
  SpaceCharge_P2P &operator=(const SpaceCharge_P2P &other);

  using SpaceCharge::compute_force;
  void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override;
  void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override;

  // The minimum pair distance [mm]: closer pairs use Dmin^3 in place of the cubed
  // distance.  A value that is not positive and finite is refused with an error line.
  void set_Dmin(double d);
  double get_Dmin() const;

private:
  template <typename Bunch>
  void compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector);

  ChangeCoordinates frame;   // the selected particles in the frame of the average particle
  std::vector<uint8_t> placed;   // selected, with a finite position, velocity and charge
  std::vector<std::vector<KahanSum3>> thread_forces;   // one table per block of pairs
  double Dmin = 1e-9;
  mutable std::mutex busy;
};
