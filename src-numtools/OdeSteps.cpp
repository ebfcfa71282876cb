#include "src-numtools/OdeSteps.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_permutation.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

constexpr size_t TRACKING_DIM = 10;

// Stateless steps still owe the driver a non-null state pointer.
char stateless_marker;
void *alloc_stateless(size_t) { return &stateless_marker; }
int set_driver_nothing(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }
int reset_nothing(void *, size_t) { return GSL_SUCCESS; }
void free_nothing(void *) {}

inline int eval(const gsl_odeiv2_system *sys, double t, const double *y, double *f)
{
  return sys->function(t, y, f, sys->params);
}

// ---------------------------------------------------------------------------------------
// rk2

int rk2_apply(void *, size_t, double t, double h, double y[], double yerr[], const double dydt_in[],
              double dydt_out[], const gsl_odeiv2_system *sys)
{
  constexpr size_t n = TRACKING_DIM;
  double y0[n], k1[n], k2[n], k3[n], ytmp[n], ynew[n], s[n];
  std::copy(y, y + n, y0);
  int status;
  if (dydt_in)
    std::copy(dydt_in, dydt_in + n, k1);
  else if ((status = eval(sys, t, y0, k1)))
    return status;
  for (size_t i = 0; i < n; ++i)
    ytmp[i] = y0[i] + 0.5 * h * k1[i];
  if ((status = eval(sys, t + 0.5 * h, ytmp, k2)))
    return status;
  for (size_t i = 0; i < n; ++i)
    ytmp[i] = y0[i] + h * (2.0 * k2[i] - k1[i]);
  if ((status = eval(sys, t + h, ytmp, k3)))
    return status;
  for (size_t i = 0; i < n; ++i) {
    s[i] = (k1[i] + 4.0 * k2[i] + k3[i]) / 6.0;
    ynew[i] = y0[i] + h * s[i];
  }
  if (dydt_out && (status = eval(sys, t + h, ynew, dydt_out)))
    return status;
  for (size_t i = 0; i < n; ++i) {
    y[i] = ynew[i];
    yerr[i] = h * (k2[i] - s[i]);
  }
  return GSL_SUCCESS;
}

unsigned int rk2_order(void *) { return 2; }

const gsl_odeiv2_step_type rk2_type = {"rk2", 1, 1, alloc_stateless, rk2_apply, set_driver_nothing,
                                       reset_nothing, rk2_order, free_nothing};

// ---------------------------------------------------------------------------------------
// implicit midpoint

struct MidpointWorkspace {
  size_t n;
  std::vector<double> y0, ym, k, fp, r, delta, J, dfdy, dfdt;
  std::vector<char> active;
  gsl_permutation *perm;

  explicit MidpointWorkspace(size_t dim)
    : n(dim), y0(dim), ym(dim), k(dim), fp(dim), r(dim), delta(dim), J(dim * dim), dfdy(dim * dim),
      dfdt(dim), active(dim), perm(gsl_permutation_calloc(dim == 0 ? 1 : dim))
  {
  }
  ~MidpointWorkspace() { gsl_permutation_free(perm); }
};

void *midpoint_alloc(size_t dim)
{
  try {
    auto *w = new MidpointWorkspace(dim);
    if (!w->perm) {
      delete w;
      return nullptr;
    }
    return w;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void midpoint_free(void *state) { delete static_cast<MidpointWorkspace *>(state); }

// The Newton matrix I - (h/2) df/dy at the midpoint; frozen rows and columns are unit.
int midpoint_newton_matrix(MidpointWorkspace &w, const gsl_odeiv2_system *sys, double tm, double h)
{
  const size_t n = w.n;
  if (sys->jacobian) {
    if (int status = sys->jacobian(tm, w.ym.data(), w.dfdy.data(), w.dfdt.data(), sys->params))
      return status;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        w.J[i * n + j] = (i == j ? 1.0 : 0.0) - (w.active[i] && w.active[j] ? 0.5 * h * w.dfdy[i * n + j] : 0.0);
    return GSL_SUCCESS;
  }
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i)
      w.J[i * n + j] = (i == j ? 1.0 : 0.0);
    if (!w.active[j])
      continue;
    const double eps = std::max(std::fabs(w.ym[j]), 1.0) * 0x1p-26;
    const double keep = w.ym[j];
    w.ym[j] = keep + eps;
    const int status = eval(sys, tm, w.ym.data(), w.fp.data());
    w.ym[j] = keep;
    if (status)
      return status;
    for (size_t i = 0; i < n; ++i)
      if (w.active[i])
        w.J[i * n + j] -= 0.5 * h * (w.fp[i] - w.k[i]) / eps;
  }
  return GSL_SUCCESS;
}

int midpoint_solve(MidpointWorkspace &w)
{
  const size_t n = w.n;
  gsl_matrix_view J = gsl_matrix_view_array(w.J.data(), n, n);
  gsl_vector_view r = gsl_vector_view_array(w.r.data(), n);
  gsl_vector_view d = gsl_vector_view_array(w.delta.data(), n);
  int signum;
  if (int status = gsl_linalg_LU_decomp(&J.matrix, w.perm, &signum))
    return status;
  return gsl_linalg_LU_solve(&J.matrix, w.perm, &r.vector, &d.vector);
}

int midpoint_apply(void *state, size_t dim, double t, double h, double y[], double yerr[],
                   const double dydt_in[], double dydt_out[], const gsl_odeiv2_system *sys)
{
  auto &w = *static_cast<MidpointWorkspace *>(state);
  if (dim != w.n || dim != sys->dimension) {
    GSL_ERROR("implicit midpoint dimension mismatch", GSL_EBADLEN);
  }
  const size_t n = w.n;
  if (n == 0)
    return GSL_SUCCESS;
  for (size_t i = 0; i < n; ++i) {
    w.y0[i] = y[i];
    w.active[i] = std::fabs(y[i]) <= DBL_MAX;
  }
  int status;
  if (dydt_in)
    std::copy(dydt_in, dydt_in + n, w.k.begin());
  else if ((status = eval(sys, t, w.y0.data(), w.k.data())))
    return status;
  const double tm = t + 0.5 * h;
  for (size_t i = 0; i < n; ++i)
    w.ym[i] = w.active[i] ? w.y0[i] + 0.5 * h * w.k[i] : w.y0[i];
  for (int iteration = 0;; ++iteration) {
    if ((status = eval(sys, tm, w.ym.data(), w.k.data())))
      return status;
    double rmax = 0.0, ymax = 1.0;
    for (size_t i = 0; i < n; ++i) {
      w.r[i] = w.active[i] ? w.ym[i] - w.y0[i] - 0.5 * h * w.k[i] : 0.0;
      if (w.active[i]) {
        rmax = std::max(rmax, std::fabs(w.r[i]));
        ymax = std::max(ymax, std::fabs(w.ym[i]));
      }
    }
    // A NaN residual never converges: it runs out of corrections instead.
    if (rmax <= ymax * 0x1p-47)
      break;
    if (iteration == 20)
      return GSL_ENOPROG;
    if ((status = midpoint_newton_matrix(w, sys, tm, h)) || (status = midpoint_solve(w)))
      return status;
    for (size_t i = 0; i < n; ++i)
      w.ym[i] -= w.delta[i];
  }
  for (size_t i = 0; i < n; ++i) {
    y[i] = w.active[i] ? 2.0 * w.ym[i] - w.y0[i] : w.y0[i];
    yerr[i] = 0.0;
  }
  if (dydt_out && (status = eval(sys, t + h, y, dydt_out))) {
    std::copy(w.y0.begin(), w.y0.end(), y);
    return status;
  }
  return GSL_SUCCESS;
}

unsigned int midpoint_order(void *) { return 2; }

const gsl_odeiv2_step_type midpoint_type = {"implicit_midpoint", 1, 1, midpoint_alloc, midpoint_apply,
                                            set_driver_nothing, reset_nothing, midpoint_order, midpoint_free};

// ---------------------------------------------------------------------------------------
// yoshida4: Yoshida's composition, kick first: kick (momentum and spin, positions held)
// then drift (positions, time, proper time and the independent variable) with the
// velocity of the kicked momentum.  The composition is of fourth order when each part is
// followed to fourth order: the drift is exact (its derivatives depend on the momentum
// only), and the kick, whose magnetic and 1/beta_z terms depend on the momentum, is one
// classical Runge-Kutta step of the kicked components.  An Euler kick, or a drift with
// the velocity from before the kick, would make the whole step first order.

constexpr double YOSHIDA_W[4] = {0.6756035959798288, -0.17560359597982883, -0.17560359597982883, 0.6756035959798288};
constexpr double YOSHIDA_D[4] = {1.3512071919596575, -1.7024143839193153, 1.3512071919596575, 0.0};
constexpr size_t KICKED[6] = {3, 4, 5, 7, 8, 9};
constexpr size_t DRIFTED[4] = {0, 1, 2, 6};

// y[KICKED] over a kick of length a, with g = f(tau, y) on entry.
int yoshida4_kick(double tau, double a, double y[], const double g[], const gsl_odeiv2_system *sys)
{
  double k[4][TRACKING_DIM], ys[TRACKING_DIM];
  std::copy(g, g + TRACKING_DIM, k[0]);
  constexpr double stage[3] = {0.5, 0.5, 1.0};
  for (int j = 0; j < 3; ++j) {
    std::copy(y, y + TRACKING_DIM, ys);
    for (size_t i : KICKED)
      ys[i] += stage[j] * a * k[j][i];
    if (int status = eval(sys, tau, ys, k[j + 1]))
      return status;
  }
  for (size_t i : KICKED)
    y[i] += a / 6.0 * (k[0][i] + 2.0 * k[1][i] + 2.0 * k[2][i] + k[3][i]);
  return GSL_SUCCESS;
}

int yoshida4_apply(void *, size_t, double t, double h, double y[], double yerr[], const double[],
                   double dydt_out[], const gsl_odeiv2_system *sys)
{
  double g[TRACKING_DIM];
  double tau = t;
  for (int k = 0; k < 4; ++k) {
    if (int status = eval(sys, tau, y, g))
      return status;
    if (int status = yoshida4_kick(tau, h * YOSHIDA_W[k], y, g, sys))
      return status;
    if (YOSHIDA_D[k] == 0.0)
      continue;
    if (int status = eval(sys, tau, y, g))
      return status;
    for (size_t i : DRIFTED)
      y[i] += h * YOSHIDA_D[k] * g[i];
    tau += h * YOSHIDA_D[k];
  }
  std::fill(yerr, yerr + TRACKING_DIM, 0.0);
  if (dydt_out)
    return eval(sys, t + h, y, dydt_out);
  return GSL_SUCCESS;
}

unsigned int yoshida4_order(void *) { return 4; }

const gsl_odeiv2_step_type yoshida4_type = {"yoshida4", 1, 1, alloc_stateless, yoshida4_apply,
                                            set_driver_nothing, reset_nothing, yoshida4_order, free_nothing};

// ---------------------------------------------------------------------------------------
// The step control of the tracking state: the error of each three-vector (position,
// momentum, spin) and of the proper time against its own length and its change over the
// step.

struct ControlState {
  double eps = 0.0;
};

constexpr size_t GROUPS[][2] = {{0, 3}, {3, 3}, {6, 1}, {7, 3}};   // first component, size

double length(const double *v, size_t n)
{
  return n == 1 ? std::fabs(v[0]) : std::hypot(v[0], v[1], v[2]);
}

// The error of the group of `size` components from `first` over its allowed error; 0
// without error, infinite for an error where none is allowed or one that is not a number.
double error_ratio(size_t first, size_t size, double eps, double h, const double y[], const double yerr[],
                   const double yp[])
{
  const double error = length(yerr + first, size);
  if (error == 0.0)
    return 0.0;
  const double r = error / (eps * (length(y + first, size) + std::fabs(h) * length(yp + first, size)));
  return std::isnan(r) ? HUGE_VAL : r;
}

void *control_alloc()
{
  return new (std::nothrow) ControlState;
}

int control_init(void *state, double, double eps_rel, double, double)
{
  if (!(eps_rel > 0.0))
    GSL_ERROR("the relative accuracy must be above 0", GSL_EINVAL);
  static_cast<ControlState *>(state)->eps = eps_rel;
  return GSL_SUCCESS;
}

// As GSL's standard control: shrink by at most 5 (to 0.9 of what the order asks) above
// 1.1 of the allowed error, grow by at most 5 below half of it.
int control_hadjust(void *state, size_t dim, unsigned int ord, const double y[], const double yerr[],
                    const double yp[], double *h)
{
  if (dim != TRACKING_DIM)
    GSL_ERROR("the tracking-state control needs ten components", GSL_EBADLEN);
  const double eps = static_cast<ControlState *>(state)->eps;
  double rmax = DBL_MIN;
  for (const auto &[first, size] : GROUPS)
    rmax = std::max(rmax, error_ratio(first, size, eps, *h, y, yerr, yp));
  constexpr double S = 0.9;
  if (rmax > 1.1) {
    *h *= std::max(0.2, S / std::pow(rmax, 1.0 / ord));
    return GSL_ODEIV_HADJ_DEC;
  }
  if (rmax < 0.5) {
    *h *= std::clamp(S / std::pow(rmax, 1.0 / (ord + 1.0)), 1.0, 5.0);
    return GSL_ODEIV_HADJ_INC;
  }
  return GSL_ODEIV_HADJ_NIL;
}

int control_errlevel(void *state, double y, double dydt, double h, size_t, double *errlev)
{
  const double eps = static_cast<ControlState *>(state)->eps;
  *errlev = std::max(eps * (std::fabs(y) + std::fabs(h * dydt)), DBL_MIN);
  return GSL_SUCCESS;
}

int control_set_driver(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }
void control_free(void *state) { delete static_cast<ControlState *>(state); }

const gsl_odeiv2_control_type tracking_control_type = {"tracking_state", control_alloc,   control_init,
                                                       control_hadjust,  control_errlevel, control_set_driver,
                                                       control_free};

} // namespace

const gsl_odeiv2_control_type *tracking_state_control = &tracking_control_type;
const gsl_odeiv2_step_type *my_odeiv2_step_rk2 = &rk2_type;
const gsl_odeiv2_step_type *gsl_odeiv2_step_implicit_midpoint = &midpoint_type;
const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4 = &yoshida4_type;
