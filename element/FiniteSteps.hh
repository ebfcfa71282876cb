#pragma once
// A step that leaves a particle with a coordinate that is not finite (a NaN or infinite
// field or strength, an overflow) does not happen: the particle is lost where the step
// began, with the coordinates it had there.  Aperture losses follow the same rule, so a
// lost particle always carries a finite S_lost and the last finite state it reached.
#include "beam/Particle.hh"

// x - x is 0 for a finite x and NaN for an infinite or NaN one: the sum is 0 exactly when
// all six are finite, without a branch per coordinate.
inline bool has_finite_coordinates(double x, double xp, double y, double yp, double t, double Pc)
{
  return ((x - x) + (xp - xp) + (y - y) + (yp - yp) + (t - t) + (Pc - Pc)) == 0.0;
}

inline bool has_finite_coordinates(const Particle &p)
{
  return has_finite_coordinates(p.x, p.xp, p.y, p.yp, p.t, p.Pc);
}

// The position [m] of step boundary i of N over a length L [m], exact at both ends.
inline double step_position(int i, int N, double L)
{
  return i == 0 ? 0.0 : i == N ? L : double(i) * L / double(N);
}

// step(p) moves p from step boundary i0 of N over length() [m] on; a particle it leaves
// with a coordinate that is not finite (alive, or lost with such coordinates) gets its
// state from before the step back and is lost at i0.  The length is asked for only then.
template <class Step, class Length>
inline void step_keeping_finite(Particle &p, int i0, int N, Step step, Length length)
{
  const Particle before = p;
  step(p);
  if (has_finite_coordinates(p)) [[likely]]
    return;
  p = before;
  p.lost_at(step_position(i0, N, length()));
}
