#pragma once
// Fixtures of the beam-line tests: a drift-like element, one-particle beams, comparisons
// of beams and matrices bit for bit, and a capture of the error stream.
#include "core/Messages.hh"
#include "element/Element.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lattice_test {

// A field-free stretch: track0 moves the particle straight over its share of the length.
class Straight : public Element {
public:
  explicit Straight(double L = 1.0) : length(L) {}
  HLV_CONCRETE_ELEMENT(Straight)
  double get_length() const override { return length; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override { p.drift(length * (i1 - i0) / N); }

private:
  double length;
};

inline std::shared_ptr<Straight> straight(double L) { return std::make_shared<Straight>(L); }

// A 1 GeV/c proton with the given transverse coordinates.
inline Bunch6d one_particle(double x = 0.0, double xp = 0.0, double y = 0.0, double yp = 0.0)
{
  return bunch_test::bunch_of({bunch_test::particle(x, xp, y, yp, 0.0, 1000.0)});
}

// The same particles in the same order, with the same bits, and each bunch's S.
inline bool same_particles(const Beam &a, const Beam &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].size() != b[k].size() || !bunch_test::same_bytes(a[k].S, b[k].S))
      return false;
    for (size_t i = 0; i < a[k].size(); ++i)
      if (!bunch_test::same_bytes(a[k].get_particle(i), b[k].get_particle(i)))
        return false;
  }
  return true;
}

inline bool same_matrix(const MatrixNd &a, const MatrixNd &b)
{
  if (a.rows() != b.rows() || a.cols() != b.cols())
    return false;
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index j = 0; j < a.cols(); ++j)
      if (!bunch_test::same_bytes(a(i, j), b(i, j)))
        return false;
  return true;
}

// The error lines written while it lives (the repeated-line filter reset first).
class ErrorLines {
public:
  ErrorLines()
  {
    HLV::error(0);
    testing::internal::CaptureStderr();
  }
  std::string text()
  {
    if (!done) {
      captured = testing::internal::GetCapturedStderr();
      done = true;
    }
    return captured;
  }
  ~ErrorLines() { text(); }

private:
  std::string captured;
  bool done = false;
};

} // namespace lattice_test
