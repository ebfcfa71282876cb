"""Electron cooling of a proton bunch with Halvetra.

A bunch of 200 protons of 4.7 MeV (beta = 0.1) circulates in a small ring: a FODO cell of
thick quadrupoles whose one drift is a 3 m electron cooler.  The cooler's electrons move
with the protons' nominal velocity (a 2.6 keV electron beam of 10 mm radius, dense enough
to cool within a few hundred passes, transverse and longitudinal temperatures of 0.04 eV
and 1.7e-4 eV, no guiding field).  The ring is the same lattice tracked once per pass:
betatron motion turns positions into angles, which the electrons damp, and the momentum
spread shrinks, slowly while the protons' relative velocities exceed the electrons'
longitudinal spread and fast once they are below it (no heating is modelled).  The job
plots the rms momentum spread and the transverse emittances against the pass number into
electron_cooling.png.  It takes a few seconds, most of them for the cooling-force tables.

    PYTHONPATH=build/python /usr/bin/python3 examples/electron_cooling.py [passes]
"""
import math
import os
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Halvetra as hlv

PROTON = hlv.cvar.protonmass
BETA = 0.1
P = PROTON * BETA / math.sqrt(1 - BETA ** 2)   # MeV/c
PASSES = int(sys.argv[1]) if len(sys.argv) > 1 else 300
N = 200
hlv.rng_set_seed(53)

# The ring: QF, the cooler, QD, a drift.  The cooler's electrons (5e16 per m^3) move along
# the axis with the protons' velocity; one cooler step per 0.3 m.
cooler = hlv.ElectronCooler(3.0, 0.01, 0.01, 5e16, BETA)
cooler.set_nsteps(10)
ring = hlv.Lattice()
ring.append(hlv.Quadrupole(0.3, P, 1.0))
ring.append(cooler)
ring.append(hlv.Quadrupole(0.3, P, -1.0))
ring.append(hlv.Drift(3.0))

# The bunch: 2 mm and 0.5 mrad rms in both planes, 1e-3 rms momentum spread.
rng = np.random.default_rng(53)
M = np.zeros((N, 6))
M[:, 0], M[:, 2] = rng.normal(0, 2.0, N), rng.normal(0, 2.0, N)
M[:, 1], M[:, 3] = rng.normal(0, 0.5, N), rng.normal(0, 0.5, N)
M[:, 5] = P * (1 + 1e-3 * rng.standard_normal(N))
bunch = hlv.Bunch6d(PROTON, 1e8, 1.0, M)

spread, emittance_x, emittance_y = [], [], []
for turn in range(PASSES + 1):
    if turn:
        bunch = ring.track(bunch)
    info = bunch.get_info()
    Pc = bunch.get_phase_space("%Pc")[:, 0]
    spread.append(Pc.std() / P)
    emittance_x.append(info.emitt_x)
    emittance_y.append(info.emitt_y)
print(f"after {PASSES} passes: momentum spread {spread[0]:.2e} -> {spread[-1]:.2e}, "
      f"emittance x {emittance_x[0]:.3g} -> {emittance_x[-1]:.3g} mm mrad (normalised), "
      f"{bunch.get_nlost()} particles lost")

fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
turns = np.arange(PASSES + 1)
a.plot(turns, spread)
a.set_xlabel("pass")
a.set_ylabel("rms momentum spread dP/P")
a.set_yscale("log")
b.plot(turns, emittance_x, label="x")
b.plot(turns, emittance_y, label="y")
b.set_xlabel("pass")
b.set_ylabel("normalised rms emittance [mm mrad]")
b.legend()
fig.suptitle("Electron cooling of 4.7 MeV protons, 3 m cooler, 5e16 electrons/m^3")
fig.tight_layout()
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "electron_cooling.png")
fig.savefig(out, dpi=100)
print("wrote", out)
