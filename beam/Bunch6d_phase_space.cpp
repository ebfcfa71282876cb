// Bunch6d from and to phase-space matrices.
#include "beam/Bunch6d.hh"
#include "beam/PhaseSpace.hh"
#include "beam/PhaseSpaceInput.hh"
#include "core/Messages.hh"
#include "core/ShapeError.hh"

#include <cstring>
#include <limits>
#include <stdexcept>

using phase_space::fill_rows;
using phase_space::id_from;
using phase_space::row_id;

namespace {

// Columns x, xp, y, yp, t, P.
void set_coordinates(Particle &p, const double *c)
{
  p.x = c[0], p.xp = c[1], p.y = c[2], p.yp = c[3], p.t = c[4], p.Pc = c[5];
}

} // namespace

Bunch6d::Bunch6d(const MatrixRows &M, double S_) : S(S_)
{
  const size_t cols = M.cols;
  if (M.rows == 0)
    return;
  if (cols < 8)
    throw ShapeError("Bunch6d() requires an 8-. 9- or 10-column matrix as an input", M.rows, cols);
  // x, xp, y, yp, t, P, mass, Q [, N [, id]]; later columns are ignored.
  fill_rows(particles, M, [cols](Particle &p, const double *c, size_t i) {
    set_coordinates(p, c);
    p.mass = c[6], p.Q = c[7];
    p.N = cols >= 9 ? c[8] : 1.0;
    p.set_id(cols >= 10 ? id_from(c[9], i) : row_id(i));
  });
}

Bunch6d::Bunch6d(double mass, double population, double Q, const MatrixNd &M)
{
  if (!(M.cols() == 6 || M.cols() == 7))
    throw ShapeError("Bunch6d() requires a 6- or 7-column matrix for its initialization", M.rows(), M.cols());
  set_phase_space(M);
  const double N = population / double(particles.size());
  for (Particle &p : particles)
    p.mass = mass, p.Q = Q, p.N = N;
}

void Bunch6d::set_phase_space(const MatrixNd &M)
{
  const size_t cols = size_t(M.cols());
  if (cols < 6)
    throw ShapeError("Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input", M.rows(),
                     M.cols());
  if (cols < 8) {
    // x, xp, y, yp, t, P [, id]; every other field is kept.
    fill_rows(particles, M, [cols](Particle &p, const double *c, size_t i) {
      set_coordinates(p, c);
      p.set_id(cols == 7 ? id_from(c[6], i) : row_id(i));
    });
    return;
  }
  // x, xp, y, yp, t, P, mass, Q [, N [, S_lost [, id]]]: the lost marker is rewritten too.
  fill_rows(particles, M, [cols](Particle &p, const double *c, size_t i) {
    set_coordinates(p, c);
    p.mass = c[6], p.Q = c[7];
    p.N = cols >= 9 ? c[8] : 1.0;
    p.S_lost = cols >= 10 ? c[9] : std::numeric_limits<double>::quiet_NaN();
    p.set_id(cols >= 11 ? id_from(c[10], i) : row_id(i));
  });
}

void Bunch6d::append(const MatrixNd &M)
{
  phase_space::check_append_width(M, 8, "Bunch6d::append()");
  append(Bunch6d(M).particles);
}

MatrixNd Bunch6d::get_phase_space(const char *format, const char *selection) const
{
  using namespace phase_space::bunch6d;
  if (particles.empty())
    return MatrixNd();
  Particle ref;
  if (!get_reference_particle(ref))
    HLV::warning() << reference_warning;
  const bool all = selection && std::strcmp(selection, "all") == 0;
  return phase_space::matrix<Row>(particles, all, format, names, deg_message, reference(ref, S));
}
