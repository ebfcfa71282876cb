#pragma once
// Elements, effects and engines that record what tracking asks of them.
#include "core/Settings.hh"
#include "element/CollectiveEffect.hh"
#include "element/Element.hh"
#include "element/SpaceCharge.hh"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace element_test {

// A drift-like element: track0 moves the particle straight over its share of the length
// and records the step pairs it is asked for.
class StraightElement : public Element {
public:
  explicit StraightElement(double L = 1.0, size_t n = 1) : Element(n), length(L) {}
  StraightElement(const StraightElement &other) : Element(other), length(other.length) {}
  HLV_CONCRETE_ELEMENT(StraightElement)
  double get_length() const override { return length; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      steps.emplace_back(i0, i1);
    }
    if (throw_at == std::make_pair(i0, i1))
      throw 42;
    p.drift(length * (i1 - i0) / N);
  }

  mutable std::vector<std::pair<int, int>> steps;
  std::pair<int, int> throw_at{-1, -1};

private:
  double length;
  mutable std::mutex mutex;
};

// Records the position and step of each call; a force of 0 on every particle, and the
// particles of `emitted` returned for bunch 0.
class RecordingEffect : public CollectiveEffect {
public:
  struct Call {
    double S_mm, dS_mm;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  Beam emitted;

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<RecordingEffect>(*this); }
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector) override
  {
    calls->push_back(Call{S_mm, dS_mm});
    CollectiveEffect::compute_force(F, beam, S_mm, dS_mm, selector);
    return emitted;
  }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double, double, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    return Bunch6dT();
  }
};

// Records the S of the bunch at each call; no force.
class RecordingEngine : public SpaceCharge {
public:
  std::vector<double> S;
  void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override
  {
    S.push_back(b.S);
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
  }
  void compute_force(MatrixNd &F, const Bunch6dT &b, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
  }
};

// Replaces HLV::SC_engine for the lifetime of the guard.
class EngineGuard {
public:
  explicit EngineGuard(std::shared_ptr<SpaceCharge> engine) : saved(HLV::SC_engine) { HLV::SC_engine = std::move(engine); }
  ~EngineGuard() { HLV::SC_engine = saved; }

private:
  std::shared_ptr<SpaceCharge> saved;
};

// An electron moving along the axis with the given slopes [mrad].
inline Particle electron(double xp = 0.0, double yp = 0.0)
{
  Particle p;
  p.mass = 0.51099895;
  p.Q = -1;
  p.N = 1;
  p.Pc = 100.0;
  p.xp = xp;
  p.yp = yp;
  return p;
}

inline Beam beam_of(std::vector<Particle> particles, double S = 0.0)
{
  Bunch6d b;
  b.append(particles);
  b.S = S;
  return Beam(b);
}

} // namespace element_test
