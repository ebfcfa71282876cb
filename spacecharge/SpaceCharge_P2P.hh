#pragma once
// The particle-to-particle space-charge engine: the Coulomb force between every pair of
// selected macro-particles, with the first-order magnetic correction, summed in the frame
// of the bunch's average alive particle and turned into lab-frame forces.  Its cost grows
// with the square of the bunch size.  Each particle's force is summed over the others by
// one thread in a fixed order (spacecharge/PairForces.hh), so that the result does not
// depend on the number of threads; a long sum stops on Ctrl-C.
#include "element/SpaceCharge.hh"
#include "spacecharge/ChangeCoordinates.hh"
#include "spacecharge/PairForces.hh"

#include <cstdint>
#include <mutex>
#include <vector>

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

  template <typename Particles>
  std::vector<StaticVector<3>> pair_sums(const Particles &particles);

  ChangeCoordinates frame;   // the selected particles in the frame of the average particle
  std::vector<uint8_t> placed;   // selected, with a finite position, velocity and charge
  PairParticles targets, sources;   // the placed particles, and those of them with a charge
  std::vector<double> target_sums;   // per target, its three sums
  double Dmin = 1e-9;
  mutable std::mutex busy;
};
