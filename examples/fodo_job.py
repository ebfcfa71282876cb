"""A FODO job with Halvetra.

A proton beam of 1 GeV/c, matched to the periodic solution of a FODO cell, is tracked
through eight cells of thick quadrupoles and drifts.  The beta functions taken from the
lattice's transport table are plotted into fodo_beta.png beside the analytic periodic
solution, computed here from the cell's thick-lens transfer matrices.  The beta functions
of 20 000 macro-particles scatter about it by about 1 % (the statistics of the sample).

Run it with `bash scripts/run_example.sh`, which builds and installs the module first.
"""
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Halvetra as hlv

cvar = hlv.cvar
hlv.rng_set_seed(2026)

P = 1000.0                  # MeV/c, reference momentum of a proton (charge +1)
Lq, Ld = 0.4, 2.0           # m, quadrupole and drift lengths
K1 = 0.8                    # 1/m^2, normalised gradient
CELLS = 8
STEPS = 10                  # transport-table samples per element


# --- The analytic periodic solution ---------------------------------------------------
def quadrupole_matrix(k, s):
    """2 x 2 transfer matrix over s metres of normalised gradient k (focusing k > 0)."""
    if k == 0.0:
        return np.array([[1.0, s], [0.0, 1.0]])
    w = np.sqrt(complex(k))
    c, sn = np.cos(w * s), np.sin(w * s)
    return np.real(np.array([[c, sn / w], [-w * sn, c]]))


# The cell, starting in the middle of the focusing quadrupole: half QF, drift, QD, drift,
# half QF; (length, horizontal k) per piece, the vertical plane seeing -k.
CELL = [(Lq / 2, K1), (Ld, 0.0), (Lq, -K1), (Ld, 0.0), (Lq / 2, K1)]


def periodic_beta(sign):
    """(S, beta) along one cell of the periodic solution of the plane with k -> sign k."""
    pieces = [(L, sign * k) for L, k in CELL]
    M = np.eye(2)
    for L, k in pieces:
        M = quadrupole_matrix(k, L) @ M
    cos_mu = 0.5 * np.trace(M)
    sin_mu = np.sign(M[0, 1]) * np.sqrt(1.0 - cos_mu ** 2)
    beta0, alpha0 = M[0, 1] / sin_mu, (M[0, 0] - M[1, 1]) / (2.0 * sin_mu)
    sigma0 = np.array([[beta0, -alpha0], [-alpha0, (1 + alpha0 ** 2) / beta0]])
    S, beta, s0, M = [0.0], [beta0], 0.0, np.eye(2)
    for L, k in pieces:
        for s in np.linspace(L / STEPS, L, STEPS):
            m = quadrupole_matrix(k, s) @ M
            S.append(s0 + s)
            beta.append((m @ sigma0 @ m.T)[0, 0])
        M = quadrupole_matrix(k, L) @ M
        s0 += L
    return np.array(S), np.array(beta), beta0, alpha0, np.degrees(np.arccos(cos_mu))


S_cell, beta_x_cell, beta_x0, alpha_x0, mu_x = periodic_beta(+1.0)
_, beta_y_cell, beta_y0, alpha_y0, mu_y = periodic_beta(-1.0)
print(f"phase advance per cell: {mu_x:.2f} deg (x), {mu_y:.2f} deg (y)")
print(f"matched Twiss functions: beta_x {beta_x0:.4f} m, beta_y {beta_y0:.4f} m")

# --- The lattice: CELLS cells of thick quadrupoles and drifts ------------------------
lattice = hlv.Lattice()
for _ in range(CELLS):
    for L, k in CELL:
        element = hlv.Quadrupole(L, P, k) if k != 0.0 else hlv.Drift(L)
        element.set_tt_nsteps(STEPS)
        lattice.append(element)

# --- A matched beam --------------------------------------------------------------------
tw = hlv.Bunch6d_twiss()
tw.emitt_x, tw.beta_x, tw.alpha_x = 1.0, beta_x0, alpha_x0   # mm mrad (normalised), m
tw.emitt_y, tw.beta_y, tw.alpha_y = 1.0, beta_y0, alpha_y0
tw.sigma_t, tw.sigma_pt = 1.0, 0.0                            # mm/c, permille
bunch = hlv.Bunch6d(cvar.protonmass, 1e10, 1.0, P, tw, 20_000)
out = lattice.track(bunch)
table = lattice.get_transport_table("%S %beta_x %beta_y")
S, beta_x, beta_y = table[:, 0], table[:, 1], table[:, 2]

# The analytic solution repeated over the cells, and the largest deviation from it.
L_cell = sum(L for L, _ in CELL)
phase = np.mod(S, L_cell)
analytic_x = np.interp(phase, S_cell, beta_x_cell)
analytic_y = np.interp(phase, S_cell, beta_y_cell)
print(f"tracked {len(out)} particles through {lattice.get_length():.1f} m; "
      f"largest relative deviation of beta from the periodic solution: "
      f"{np.max(np.abs(beta_x / analytic_x - 1)):.2%} (x), {np.max(np.abs(beta_y / analytic_y - 1)):.2%} (y)")

# --- The plot --------------------------------------------------------------------------
S_all = np.concatenate([S_cell + i * L_cell for i in range(CELLS)])
fig, ax = plt.subplots(figsize=(9, 4.5))
ax.plot(S_all, np.tile(beta_x_cell, CELLS), color="tab:blue", lw=1, label=r"$\beta_x$ periodic solution")
ax.plot(S_all, np.tile(beta_y_cell, CELLS), color="tab:red", lw=1, label=r"$\beta_y$ periodic solution")
ax.plot(S, beta_x, ".", color="tab:blue", ms=3, label=r"$\beta_x$ transport table")
ax.plot(S, beta_y, ".", color="tab:red", ms=3, label=r"$\beta_y$ transport table")
ax.set_xlabel("S [m]")
ax.set_ylabel(r"$\beta$ [m]")
ax.set_title(f"FODO: {CELLS} cells, {mu_x:.1f}$^\\circ$ per cell")
ax.legend(loc="upper right", fontsize=8)
fig.tight_layout()
fig.savefig("fodo_beta.png", dpi=120)
print("beta functions plotted into fodo_beta.png")
