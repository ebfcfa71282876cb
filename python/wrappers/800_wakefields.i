// Wakes: the tabulated wake (Wakefield_1d on linear, Wakefield_1d_CINT on cubic tables),
// the short-range wake of periodic structures, the resistive-wall wake and the long-range
// dipole modes.  Each is a collective effect: attach it to an element
// (element.add_collective_effect(w)), or ask it for the forces on a bunch with
// CollectiveEffect.compute_force(w, bunch, S_mm, dS_mm) -> [F (N, 3) MeV/m, empty bunch].
//
// w_long(s) [V/pC/m] and w_transv(s) [V/pC/m per mm of source offset] give the wake at
// the distance s [m] from the source, s < 0 behind it.  set_nbins(n) sets the number of
// longitudinal bins (default 63); a count whose storage no memory holds raises
// MemoryError.  A constructor given values it cannot use (a NaN table, a table spacing hz
// that is not a positive finite number, a non-positive iris, pipe or conductivity,
// matrices of different shapes) raises RuntimeError with the library's message and makes
// no object; set_hz refuses such a spacing the same way.
//
// ShortRangeWakefield.compute_force and LongRangeWakefield.compute_force are the forms
// that fill a force matrix given by the caller (tracking's own); from scripts, use
// CollectiveEffect.compute_force as above.
%{
#include "wakefields/LongRangeWakefield.hh"
#include "wakefields/ResistiveWallWake.hh"
#include "wakefields/ShortRangeWakefield.hh"
#include "wakefields/Wakefield_1d.hh"
%}

// The interface's pure clone is defined by every class here.
%feature("notabstract") Wakefield_1d;
%feature("notabstract") ShortRangeWakefield;
%feature("notabstract") ResistiveWallWake;
%feature("notabstract") LongRangeWakefield;

HLV_EFFECT_CLASS(Wakefield_1d< Mesh1d_LINT >)
HLV_EFFECT_CLASS(Wakefield_1d< Mesh1d_CINT >)
template <typename MESH>
class Wakefield_1d : public CollectiveEffect {
public:
  Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz, size_t nbins);
  Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz);
  Wakefield_1d(const Mesh1d &Wt, double hz, size_t nbins);
  Wakefield_1d(const Mesh1d &Wt, double hz);
  Wakefield_1d(size_t nbins);
  Wakefield_1d();
  double w_long(double s) const;
  double w_transv(double s) const;
  void set_hz(double hz);
  double get_hz() const;
  void set_nbins(size_t nbins);
};
%template(Wakefield_1d) Wakefield_1d< Mesh1d_LINT >;
%template(Wakefield_1d_CINT) Wakefield_1d< Mesh1d_CINT >;

HLV_EFFECT_CLASS(ShortRangeWakefield)
class ShortRangeWakefield : public CollectiveEffect {
public:
  ShortRangeWakefield(double a = 1.0, double g = 1.0, double L = 1.0);
  ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t Ncells);
  double w_long(double s) const;
  double w_transv(double s) const;
  void set_nbins(size_t nbins);
  void scatter_cells(double dx, double dy);
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm);
};

HLV_EFFECT_CLASS(ResistiveWallWake)
class ResistiveWallWake : public CollectiveEffect {
public:
  ResistiveWallWake(std::string material);
  ResistiveWallWake(double sigma);
  ResistiveWallWake(double radius, double sigma);
  ResistiveWallWake(double radius, std::string material);
  ResistiveWallWake();
  double w_long(double s) const;
  double w_transv(double s) const;
  void set_nbins(size_t nbins);
};

HLV_EFFECT_CLASS(LongRangeWakefield)
class LongRangeWakefield : public CollectiveEffect {
public:
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization,
                     double S_begin, double S_end);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, double S_begin, double S_end);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q);
  double w_transv(double s) const;
  void set_nbins(size_t nbins);
  Beam compute_force(std::valarray< MatrixNd > &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector());
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector());
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm);
};
