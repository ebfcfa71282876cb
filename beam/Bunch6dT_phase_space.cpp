// Bunch6dT from and to phase-space matrices.
#include "beam/Bunch6dT.hh"
#include "beam/PhaseSpace.hh"
#include "beam/PhaseSpaceInput.hh"
#include "core/Messages.hh"
#include "core/ShapeError.hh"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

using phase_space::fill_rows;
using phase_space::id_from;
using phase_space::row_id;

namespace {

// Columns X, Px, Y, Py, Z, Pz.
void set_coordinates(ParticleT &p, const double *c)
{
  p.X = c[0], p.Px = c[1], p.Y = c[2], p.Py = c[3], p.Z = c[4], p.Pz = c[5];
}

} // namespace

Bunch6dT::Bunch6dT(const MatrixRows &M)
{
  const size_t cols = M.cols;
  if (M.rows == 0)
    return;
  if (cols < 8)
    throw ShapeError("Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input", M.rows, cols);
  // X, Px, Y, Py, Z, Pz, mass, Q [, N [, t0 [, id]]]; later columns are ignored.
  fill_rows(particles, M, [cols](ParticleT &p, const double *c, size_t i) {
    set_coordinates(p, c);
    p.mass = c[6], p.Q = c[7];
    p.N = cols >= 9 ? c[8] : 1.0;
    p.t0 = cols >= 10 ? c[9] : -std::numeric_limits<double>::infinity();
    p.set_id(cols >= 11 ? id_from(c[10], i) : row_id(i));
  });
  // The bunch starts at the earliest creation time; NaN never counts, and an unbounded
  // earliest time means no creation time at all.
  double T = std::numeric_limits<double>::infinity();
  for (const ParticleT &p : particles)
    if (T > p.t0)
      T = p.t0;
  t = std::isinf(T) ? 0.0 : T;
}

Bunch6dT::Bunch6dT(double mass, double population, double Q, const MatrixNd &M)
{
  if (!(M.cols() == 6 || M.cols() == 7))
    throw ShapeError("Bunch6dT() requires a 6- or 7-column matrix for its initialization", M.rows(), M.cols());
  set_phase_space(M);
  const double N = population / double(particles.size());
  for (ParticleT &p : particles)
    p.mass = mass, p.Q = Q, p.N = N;
}

void Bunch6dT::set_phase_space(const MatrixNd &M)
{
  const size_t cols = size_t(M.cols());
  if (!(cols == 6 || cols == 7))
    throw ShapeError("Bunch6dT::set_phase_space() requires a 6-column matrix as an input", M.rows(), M.cols());
  // X, Px, Y, Py, Z, Pz [, id]; every other field is kept.
  fill_rows(particles, M, [cols](ParticleT &p, const double *c, size_t i) {
    set_coordinates(p, c);
    p.set_id(cols == 7 ? id_from(c[6], i) : row_id(i));
  });
}

void Bunch6dT::append(const MatrixNd &M)
{
  phase_space::check_append_width(M, 8, "Bunch6dT::append()");
  append(Bunch6dT(M).particles);
}

MatrixNd Bunch6dT::get_phase_space(const char *format, const char *selection) const
{
  using namespace phase_space::bunch6dT;
  if (particles.empty())
    return MatrixNd();
  ParticleT ref;
  if (!get_reference_particle(ref))
    HLV::warning() << reference_warning;
  const bool all = selection && std::strcmp(selection, "all") == 0;
  return phase_space::matrix<Row>(particles, all, format, names, deg_message, reference(ref, t));
}
