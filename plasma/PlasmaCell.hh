#pragma once
// The record of one node of the plasma mesh, Plasma::Cell, and the
// class-wide cell Plasma::null_cell that the module variable cvar.Plasma_null_cell
// exposes to Python.
//
// Only the record exists so far.  The rest of the class Plasma (its mesh, queries and
// time evolution) joins this class when the plasma subsystem is built; this header then
// becomes the home of (or is included by) that class.

class Plasma {
public:
  // One mesh node: electron density [1/m^3] and the momentum of one electron [MeV/c].
  // A Cell adds to another and scales by a number component by component, which is all
  // the cubic mesh evaluation needs.
  struct Cell {
    double n = 0.0;
    double Px = 0.0;
    double Py = 0.0;
    double Pz = 0.0;

    Cell &operator+=(const Cell &o)
    {
      n += o.n;
      Px += o.Px;
      Py += o.Py;
      Pz += o.Pz;
      return *this;
    }
    Cell &operator*=(double a)
    {
      n *= a;
      Px *= a;
      Py *= a;
      Pz *= a;
      return *this;
    }
    friend Cell operator+(Cell a, const Cell &b) { return a += b; }
    friend Cell operator*(Cell a, double s) { return a *= s; }
    friend Cell operator*(double s, Cell a) { return a *= s; }
    friend bool operator==(const Cell &, const Cell &) = default;
  };

  // The state reported outside the plasma's region; all zero at load.
  static Cell null_cell;
};
