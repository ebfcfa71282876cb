#pragma once
// Phase-space output: the %-token vocabularies of Bunch6d and Bunch6dT and the matrix of
// one row per output particle that a compiled format makes.  Written over the particle
// types as template parameters so that the bunch classes only hand in their particles and
// reference particle.
#include "beam/Particle.hh"
#include "beam/ParticleStorage.hh"
#include "beam/TokenScanner.hh"
#include "core/Constants.hh"
#include "core/HugePages.hh"
#include "core/MatrixNd.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace phase_space {

// Overflow-free hypotenuse of four values; 0 when all four are 0.
inline double hypot4(double a, double b, double c, double d)
{
  const double s = std::max({std::abs(a), std::abs(b), std::abs(c), std::abs(d)});
  if (s == 0.0)
    return 0.0;
  a /= s, b /= s, c /= s, d /= s;
  return s * std::sqrt(a * a + b * b + c * c + d * d);
}

// ---- Bunch6d ------------------------------------------------------------------------------

namespace bunch6d {

// In the order of trial: every name before the shorter names it begins with.
enum class Token : size_t {
  lifetime, lost, deg, Vx, Vy, Vz, Px, Py, Pz, px, py, pz, Sx, Sy, Sz, Kx, Ky, Kz, Pc, pt, tp,
  dt, xp, yp, zp, id, E, K, N, P, Q, S, V, X, Y, Z, a, d, m, t, x, y, z, count
};
extern const std::string_view names[size_t(Token::count)];
extern const char *const deg_message;
extern const char *const reference_warning;

struct Reference {
  double P_ref, E_ref, Pz_ref, t_ref, S_mm;
};

template <typename Particle>
Reference reference(const Particle &r, double S)
{
  return {r.Pc, std::hypot(r.mass, r.Pc), (r.Pc / slope_norm(r.xp, r.yp)) * 1000.0, r.t,
          1000.0 * S};
}

// The token values of one particle; the kinematic quantities are computed only when
// asked for (see needs_kinematics).
template <typename Particle>
class Row {
public:
  // Tokens that read the particle's energy, momentum components, velocity or time offset.
  static bool needs_kinematics(size_t token)
  {
    using enum Token;
    switch (Token(token)) {
    case Vx: case Vy: case Vz: case Px: case Py: case Pz: case px: case py: case pz:
    case Kx: case Ky: case Kz: case pt: case tp: case dt: case E: case V: case X: case Y: case Z:
      return true;
    default:
      return false;
    }
  }

  // The member that a token copies unchanged, or nullptr.
  static double Particle::*field(size_t token)
  {
    using enum Token;
    switch (Token(token)) {
    case lifetime: return &Particle::lifetime;
    case lost: return &Particle::S_lost;
    case Sx: return &Particle::Sx;
    case Sy: return &Particle::Sy;
    case Sz: return &Particle::Sz;
    case Pc: case P: return &Particle::Pc;
    case xp: return &Particle::xp;
    case yp: return &Particle::yp;
    case N: return &Particle::N;
    case Q: return &Particle::Q;
    case a: return &Particle::anomalous_magnetic_moment;
    case m: return &Particle::mass;
    case t: return &Particle::t;
    case x: return &Particle::x;
    case y: return &Particle::y;
    default: return nullptr;
    }
  }

  Row(const Particle &p, const Reference &r, bool kinematics) : p(p), r(r)
  {
    mass = p.mass, mom = p.Pc;
    if (!kinematics)
      return;
    energy = std::hypot(mass, mom);
    const double k = mom / slope_norm(p.xp, p.yp);
    mom_x = p.xp * k, mom_y = p.yp * k, mom_z = 1000.0 * k;
    vel_x = mom_x / energy, vel_y = mom_y / energy, vel_z = mom_z / energy;
    delta_t = p.t - r.t_ref;
  }

  // F is the number written after a '@' name.
  double operator()(size_t token, double F) const
  {
    using enum Token;
    switch (Token(token)) {
    case lifetime: return p.lifetime;
    case lost: return p.S_lost;
    case deg: return std::fmod(F * p.t * 1000.0 * 360.0 / HLV::clight, 360.0);
    case Vx: return vel_x;
    case Vy: return vel_y;
    case Vz: return vel_z;
    case Px: return mom_x;
    case Py: return mom_y;
    case Pz: return mom_z;
    case px: return 1000.0 * mom_x / r.P_ref;
    case py: return 1000.0 * mom_y / r.P_ref;
    case pz: return 1000.0 * mom_z / r.P_ref;
    case Sx: return p.Sx;
    case Sy: return p.Sy;
    case Sz: return p.Sz;
    case Kx: return std::hypot(mom_x, mass) - mass;
    case Ky: return std::hypot(mom_y, mass) - mass;
    case Kz: return std::hypot(mom_z, mass) - mass;
    case Pc: return mom;
    case pt: return 1000.0 * (energy - std::hypot(mass, r.P_ref)) / r.P_ref;
    case tp: return 1000.0 * (energy * r.Pz_ref - r.E_ref * mom_z) / (mom_z * r.Pz_ref);
    case dt: return delta_t;
    case xp: return p.xp;
    case yp: return p.yp;
    case zp: return 1000.0;
    case id: return double(p.get_id());
    case E: return energy;
    case K: return std::hypot(mass, mom) - mass;
    case N: return p.N;
    case P: return mom;
    case Q: return p.Q;
    case S: return r.S_mm;
    case V: return std::hypot(vel_x, vel_y, vel_z);
    case X: return p.x - vel_x * delta_t;
    case Y: return p.y - vel_y * delta_t;
    case Z: return -vel_z * delta_t;
    case a: return p.anomalous_magnetic_moment;
    case d: return 1000.0 * (mom - r.P_ref) / r.P_ref;
    case m: return mass;
    case t: return p.t;
    case x: return p.x;
    case y: return p.y;
    case z: return 0.0;
    case count: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
  }

private:
  const Particle &p;
  const Reference &r;
  double mass, mom, energy = 0, mom_x = 0, mom_y = 0, mom_z = 0, vel_x = 0, vel_y = 0, vel_z = 0,
    delta_t = 0;
};

} // namespace bunch6d

// ---- Bunch6dT -----------------------------------------------------------------------------

namespace bunch6dT {

// In the order of trial: every name before the shorter names it begins with.
enum class Token : size_t {
  lifetime, lost, deg, Vx, Vy, Vz, Px, Py, Pz, px, py, pz, Sx, Sy, Sz, Kx, Ky, Kz, Pc, pt, dt,
  xp, yp, zp, tp, t0, t1, id, E, K, N, P, Q, S, V, X, Y, Z, a, d, m, t, count
};
extern const std::string_view names[size_t(Token::count)];
extern const char *const deg_message;
extern const char *const reference_warning;

struct Reference {
  double P_ref, Z_ref, t_bunch;
};

template <typename ParticleT>
Reference reference(const ParticleT &r, double t)
{
  return {std::hypot(r.Px, r.Py, r.Pz), r.Z, t};
}

// The token values of one particle; the kinematic quantities are computed only when
// asked for (see needs_kinematics).
template <typename ParticleT>
class Row {
public:
  // Tokens that read the particle's energy, total momentum, velocity or time offset.
  static bool needs_kinematics(size_t token)
  {
    using enum Token;
    switch (Token(token)) {
    case deg: case Vx: case Vy: case Vz: case Pc: case pt: case dt: case tp: case E: case K:
    case P: case V: case d:
      return true;
    default:
      return false;
    }
  }

  // The member that a token copies unchanged, or nullptr.
  static double ParticleT::*field(size_t token)
  {
    using enum Token;
    switch (Token(token)) {
    case lifetime: return &ParticleT::lifetime;
    case lost: return &ParticleT::t_lost;
    case Px: return &ParticleT::Px;
    case Py: return &ParticleT::Py;
    case Pz: return &ParticleT::Pz;
    case Sx: return &ParticleT::Sx;
    case Sy: return &ParticleT::Sy;
    case Sz: return &ParticleT::Sz;
    case t0: return &ParticleT::t0;
    case t1: return &ParticleT::t1;
    case N: return &ParticleT::N;
    case Q: return &ParticleT::Q;
    case S: case Z: return &ParticleT::Z;
    case X: return &ParticleT::X;
    case Y: return &ParticleT::Y;
    case a: return &ParticleT::anomalous_magnetic_moment;
    case m: return &ParticleT::mass;
    default: return nullptr;
    }
  }

  Row(const ParticleT &p, const Reference &r, bool kinematics) : p(p), r(r)
  {
    if (!kinematics)
      return;
    energy = hypot4(p.mass, p.Px, p.Py, p.Pz);
    mom = std::hypot(p.Px, p.Py, p.Pz);
    vel_x = p.Px / energy, vel_y = p.Py / energy, vel_z = p.Pz / energy;
    delta_t = -(p.Z - r.Z_ref) / vel_z;
  }

  // F is the number written after a '@' name.
  double operator()(size_t token, double F) const
  {
    using enum Token;
    const double mass = p.mass;
    switch (Token(token)) {
    case lifetime: return p.lifetime;
    case lost: return p.t_lost;
    case deg: return std::fmod(delta_t / 1000.0 / HLV::clight * F * 1000000.0 * 360.0, 360.0);
    case Vx: return vel_x;
    case Vy: return vel_y;
    case Vz: return vel_z;
    case Px: return p.Px;
    case Py: return p.Py;
    case Pz: return p.Pz;
    case px: return 1000.0 * p.Px / r.P_ref;
    case py: return 1000.0 * p.Py / r.P_ref;
    case pz: return 1000.0 * p.Pz / r.P_ref;
    case Sx: return p.Sx;
    case Sy: return p.Sy;
    case Sz: return p.Sz;
    case Kx: return std::hypot(p.Px, mass) - mass;
    case Ky: return std::hypot(p.Py, mass) - mass;
    case Kz: return std::hypot(p.Pz, mass) - mass;
    case Pc: return mom;
    case pt: return 1000.0 * (energy - std::hypot(mass, r.P_ref)) / r.P_ref;
    case dt: return delta_t;
    case xp: return 1000.0 * p.Px / p.Pz;
    case yp: return 1000.0 * p.Py / p.Pz;
    case zp: return 1000.0;
    case tp: return 1000.0 / vel_z;
    case t0: return p.t0;
    case t1: return p.t1;
    case id: return double(p.get_id());
    case E: return energy;
    case K: return energy - mass;
    case N: return p.N;
    case P: return mom;
    case Q: return p.Q;
    case S: return p.Z;
    case V: return std::hypot(vel_x, vel_y, vel_z);
    case X: return p.X;
    case Y: return p.Y;
    case Z: return p.Z;
    case a: return p.anomalous_magnetic_moment;
    case d: return 1000.0 * (mom - r.P_ref) / r.P_ref;
    case m: return mass;
    case t: return r.t_bunch;
    case count: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
  }

private:
  const ParticleT &p;
  const Reference &r;
  double energy = 0, mom = 0, vel_x = 0, vel_y = 0, vel_z = 0, delta_t = 0;
};

} // namespace bunch6dT

// ---- The matrix ---------------------------------------------------------------------------

// One row per output particle: with `all`, every particle (those not alive as rows of NaN
// in the token columns), otherwise the alive ones in particle order.  The format is
// compiled once, into columns that copy a member, write a number or evaluate a token; the
// kinematics of a particle are computed only when a column needs them.  A first parallel
// pass counts the alive particles of each chunk, a second one writes the rows of each of
// those chunks from its offset.  (The second pass is not split as the first was: a loop
// may have to run inline, as one chunk, while the other does not.)  An empty matrix when
// there is no row, and then nothing is reported.
template <template <typename> class Row, typename Particle, typename Reference>
MatrixNd matrix(const ParticleVector<Particle> &particles, bool all, const char *format,
                std::span<const std::string_view> names, const char *deg_message,
                const Reference &ref)
{
  const size_t n = particles.size();
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  // On one thread the rows are counted while they are written, into room for every
  // particle that is trimmed afterwards: one pass over the particles instead of two.
  const bool one_pass = nthreads == 1 && !all;
  struct Chunk {
    size_t begin = 0, end = 0;  // the particles
    size_t first_row = 0;       // their row count until summed below
  };
  std::vector<Chunk> chunks(nthreads);
  if (one_pass) {
    if (std::none_of(particles.begin(), particles.end(),
                     [](const Particle &p) { return p.is_valid(); }))
      return MatrixNd();
    chunks[0] = {0, n, n};  // room for every particle
  } else {
    parallel_for(nthreads, size_t(0), n, [&](size_t t, size_t i0, size_t i1) {
      chunks[t] = {i0, i1,
                   all ? i1 - i0
                       : size_t(std::count_if(particles.begin() + i0, particles.begin() + i1,
                                              [](const Particle &p) { return p.is_valid(); }))};
    });
  }
  size_t rows = 0;
  for (Chunk &chunk : chunks)
    rows += std::exchange(chunk.first_row, rows);
  if (rows == 0)
    return MatrixNd();

  struct Column {
    double Particle::*field;  // copied unchanged when set
    bool number;              // else: the value itself
    size_t token;
    double value;
  };
  std::vector<Column> columns;
  bool evaluates = false, kinematics = false;
  for (const FormatItem &item : scan_format(format, names, deg_message)) {
    const bool number = item.kind == FormatItem::Number;
    double Particle::*field = number ? nullptr : Row<Particle>::field(item.token);
    columns.push_back({field, number, item.token, item.value});
    evaluates = evaluates || (!number && !field);
    kinematics = kinematics || (!number && Row<Particle>::needs_kinematics(item.token));
  }
  const size_t cols = columns.size();
  MatrixNd M(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  HLV::advise_huge_pages(M.data(), rows * cols * sizeof(double));
  // The chunks that hold particles come first.
  const size_t used = size_t(
      std::count_if(chunks.begin(), chunks.end(), [](const Chunk &c) { return c.begin < c.end; }));
  size_t written = 0;  // rows, on one pass
  parallel_for(nthreads, size_t(0), used, [&](size_t, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k) {
      double *out = M.data() + chunks[k].first_row * cols;
      for (size_t i = chunks[k].begin; i < chunks[k].end; ++i) {
        const Particle &p = particles[i];
        if (!p.is_valid()) {
          if (all)
            for (const Column &c : columns)
              *out++ = c.number ? c.value : std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        if (!evaluates) {
          for (const Column &c : columns)
            *out++ = c.field ? p.*(c.field) : c.value;
          continue;
        }
        const Row<Particle> row(p, ref, kinematics);
        for (const Column &c : columns)
          *out++ = c.field ? p.*(c.field) : c.number ? c.value : row(c.token, c.value);
      }
      if (one_pass)
        written = cols != 0 ? size_t(out - M.data()) / cols
                            : size_t(std::count_if(particles.begin(), particles.end(),
                                                   [](const Particle &p) { return p.is_valid(); }));
    }
  });
  if (one_pass && written < rows)
    M.conservativeResize(static_cast<Eigen::Index>(written), static_cast<Eigen::Index>(cols));
  return M;
}

} // namespace phase_space
