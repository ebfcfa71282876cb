"""A bunch through a linac section with short-range wakes: the wake-induced energy spread
along the bunch and the head-tail offset that a transverse offset of the bunch grows.

Ten 2-m sections of a periodic structure (iris radius 4 mm, gap 8.3 mm, period 10.5 mm),
each a drift carrying the structure's short-range wakes, between focusing and defocusing
quadrupoles.  A 1 nC electron bunch at 1 GeV/c, 0.3 mm long, enters 0.5 mm off axis.
The plot (linac_wakes.png) shows the momentum along the bunch (head on the left) and the
horizontal offset along the bunch, at the entrance and at the exit.

    PYTHONPATH=build/python /usr/bin/python3 examples/linac_wakes.py"""
import os

import numpy as np

import Halvetra as hlv

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ELECTRON = 0.51099895
N = 20000
rng = np.random.default_rng(2)
M = np.zeros((N, 6))
M[:, 0] = 0.5 + rng.normal(0, 0.05, N)   # mm: the whole bunch off axis
M[:, 2] = rng.normal(0, 0.05, N)
M[:, 4] = rng.normal(0, 0.3, N)          # mm/c
M[:, 5] = 1000.0                         # MeV/c
bunch = hlv.Bunch6d(ELECTRON, 1e-9 * hlv.cvar.C, -1.0, M)

wake = hlv.ShortRangeWakefield(0.004, 0.0083, 0.0105)
wake.set_nbins(200)
line = hlv.Lattice()
for cell in range(10):
    section = hlv.Drift(2.0)
    section.set_cfx_nsteps(10)
    section.add_collective_effect(wake)
    line.append(hlv.Quadrupole(0.1, -1000.0, 0.8 if cell % 2 == 0 else -0.8))
    line.append(section)
out = line.track(bunch)

t_in, P_in, x_in = (bunch.get_phase_space(c)[:, 0] for c in ("%t", "%P", "%x"))
t_out, P_out, x_out = (out.get_phase_space(c)[:, 0] for c in ("%t", "%P", "%x"))
t_in, t_out = t_in - t_in.mean(), t_out - t_out.mean()   # arrival times along the bunch


def slice_means(t, v, edges):
    k = np.digitize(t, edges) - 1
    return np.array([v[k == i].mean() if np.any(k == i) else np.nan for i in range(len(edges) - 1)])


edges = np.linspace(-0.6, 0.6, 25)
centres = (edges[1:] + edges[:-1]) / 2
print(f"momentum spread: {P_in.std():.4f} MeV/c at the entrance, {P_out.std():.4f} MeV/c at the exit")
print(f"mean energy loss: {P_in.mean() - P_out.mean():.4f} MeV/c")
x_slices = slice_means(t_out, x_out, edges)
print(f"head-tail offset at the exit (x of the last slice minus the first): "
      f"{x_slices[-1] - x_slices[0]:.4f} mm")

fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 7), sharex=True)
top.plot(t_out, P_out - 1000.0, ",", alpha=0.3)
top.plot(centres, slice_means(t_out, P_out, edges) - 1000.0, "k-", label="exit, slice mean")
top.set_ylabel("P - 1000 [MeV/c]")
top.legend()
bottom.plot(centres, slice_means(t_in, x_in, edges), "b--", label="entrance")
bottom.plot(centres, x_slices, "r-", label="exit")
bottom.set_xlabel("t [mm/c] (head on the left)")
bottom.set_ylabel("slice mean x [mm]")
bottom.legend()
fig.suptitle("Short-range wakes over 20 m of structure")
fig.tight_layout()
png = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linac_wakes.png")
fig.savefig(png, dpi=100)
print(f"plot written to {png}")
