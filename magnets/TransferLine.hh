#pragma once
// A stretch of beam line known only by its optics: the linear map between two positions
// built from the Twiss functions there, with a chromatic phase shift and the momentum
// compaction in the arrival time.  The map turns the offset from the dispersive orbit
// (D delta, D' delta at the start) and puts the particle back on the dispersive orbit of
// the end: x1 = M (x0 - D0 delta) + D1 delta.  The functions are tables over S,
// interpolated linearly for two rows and by natural cubic splines for more.  A line of
// one row interpolates from the Twiss parameters of the incoming beam to the row's.
//
// Tables (one entry per row): S [m], BETX, BETY [m], ALFX, ALFY, MUX, MUY [turns],
// DX, DY [m], DPX, DPY.  P_ref [MeV/c]; DQ1, DQ2 (chromaticities), ALFA (momentum compaction).
//
// A line that cannot be built (bad matrix, unreadable or malformed file, S not increasing)
// has no rows and leaves particles unchanged; so does a line of length 0.  A line with rows
// but no usable reference momentum refuses to track.
#include "beam/Bunch6d_info.hh"
#include "element/Element.hh"

#include <gsl/gsl_interp.h>
#include <gsl/gsl_spline.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

class TransferLine : public Element {
public:
  TransferLine();
  // Columns S, BETX, ALFX, MUX, BETY, ALFY, MUY, then optionally DX, DPX, DY, DPY (7 to 11).
  TransferLine(const MatrixNd &twiss, double P_ref, double DQ1 = 0.0, double DQ2 = 0.0, double ALFA = 0.0);
  // A Twiss table file; P_ref -1 takes the reference momentum from the file's PC.
  explicit TransferLine(const std::string &filename, double P_ref = -1.0);
  TransferLine(const TransferLine &other);
  TransferLine &operator=(const TransferLine &other);
  ~TransferLine() override = default;

  HLV_CONCRETE_ELEMENT(TransferLine)

  double get_length() const override;
  void track0_initialize(Beam &beam, bool backward) override;
  void track0(Particle &p, int start, int end, int nsteps, size_t thread) const override;

private:
  // The Twiss functions at one position, in the order of the splines.
  enum Function { beta_x, alpha_x, mu_x, beta_y, alpha_y, mu_y, disp_x, disp_px, disp_y, disp_py, n_functions };
  using TwissPoint = std::array<double, n_functions>;
  using Row = std::array<double, 1 + n_functions>;   // S, then the functions

  // Measures S from the first row (two rows or more), drops each row at the S of the row
  // kept before it, refuses a table whose S does not increase, then builds the splines.
  void build(std::vector<Row> rows);
  void init_splines();
  void check_reference_momentum();
  bool tracks() const { return !S.empty() && std::isfinite(P_ref) && P_ref != 0.0; }

  struct PlaneMap {
    PlaneMap() = default;
    PlaneMap(double beta0, double alpha0, double mu0, double D0, double Dp0, double beta1, double alpha1, double mu1,
             double D1, double Dp1, double DQ, double ds, double L);
    void apply(double &x, double &xp, double delta) const;
    double alpha0 = 0, alpha1 = 0, g = 0, r = 0, sn = 0, cs = 0, chroma = 0;
    double D0 = 0, Dp0 = 0, D1 = 0, Dp1 = 0;   // the dispersion at both ends [m]
  };
  // One step of the line: the line's length, the step's and the map of each plane.  The
  // same for every particle of a call: each thread slot keeps the last one.
  struct Step {
    int start = 0, end = 0, nsteps = 0;   // nsteps 0: nothing kept
    double L = 0.0, ds = 0.0;
    PlaneMap horizontal, vertical;
  };
  Step step(int start, int end, int nsteps, size_t thread) const;
  TwissPoint twiss_at(double s, double fraction, gsl_interp_accel *accelerator) const;
  // The ten function tables in the order of Function (const or not, as the line is).
  template <typename Self>
  static auto functions(Self &line)
  {
    return std::array{&line.BETX, &line.ALFX, &line.MUX, &line.BETY, &line.ALFY,
                      &line.MUY,  &line.DX,   &line.DPX, &line.DY,   &line.DPY};
  }

  std::vector<double> S, BETX, ALFX, MUX, BETY, ALFY, MUY, DX, DPX, DY, DPY;
  double P_ref = -1.0;   // NaN: the line has no reference momentum
  double DQ1 = 0.0, DQ2 = 0.0, ALFA = 0.0;
  Bunch6d_info entrance_info;   // of the incoming beam, for a one-row line

  struct GslFree {
    void operator()(gsl_spline *s) const { gsl_spline_free(s); }
    void operator()(gsl_interp_accel *a) const { gsl_interp_accel_free(a); }
  };
  // The splines only read.  GSL writes the last interval found into the accelerator, so
  // each thread slot (HLV::max_number_of_threads of them) has its own, with its last step.
  struct Slot {
    std::unique_ptr<gsl_interp_accel, GslFree> accelerator;
    Step last;
  };
  std::vector<std::unique_ptr<gsl_spline, GslFree>> splines;
  mutable std::vector<Slot> slots;
};
