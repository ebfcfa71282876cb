"""Electron cooling of a proton bunch with Halvetra.

A bunch of 200 protons of 4.7 MeV (beta = 0.1) circulates in a small ring: a FODO cell of
thick quadrupoles whose one drift is a 2.5 m electron cooler.  The cooler's electron beam
is that of a low-energy cooler of an ion ring: 0.5 A at 2.6 keV (the energy at which the
electrons move with the protons), 14 mm in radius (1.7e14 electrons per m^3), guided by a
0.075 T solenoid field, with transverse and longitudinal temperatures of 0.04 eV and
1.7e-4 eV.  The ring is the same lattice tracked once per pass: betatron motion turns
positions into angles, which the electrons damp, and the momentum spread shrinks, slowly
for the protons whose velocities relative to the electrons exceed the electrons'
longitudinal spread and fast once they are below it.  The cooler has friction and no
heating: nothing stops the spread at the floor where the protons' longitudinal
temperature would meet the electrons', which the job prints and draws.  It plots the rms
momentum spread, the spread of the bunch's core (the interquartile range / 1.349, which
the few protons still far out do not dominate) and the transverse emittance against the
pass number into electron_cooling.png.  The guiding field couples the two transverse
planes, so each plane's emittance swings from pass to pass: the emittance drawn is the
four-dimensional one, det(covariance of x, x', y, y')^(1/4), normalised.  It takes about
half a minute, a few seconds of it for the cooling-force tables.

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
ELECTRON = hlv.cvar.electronmass
BETA = 0.1
GAMMA = 1 / math.sqrt(1 - BETA ** 2)
P = PROTON * BETA * GAMMA   # MeV/c
PASSES = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
N = 200
hlv.rng_set_seed(53)

# The electron beam: current I = n e beta c pi a^2.
CURRENT, RADIUS, LENGTH = 0.5, 0.014, 2.5   # A, m, m
n_e = CURRENT / (1.602176634e-19 * BETA * 299792458.0 * math.pi * RADIUS ** 2)
cooler = hlv.ElectronCooler(LENGTH, RADIUS, RADIUS, n_e, BETA)
cooler.set_static_Bfield(0.0, 0.0, 0.075)
cooler.set_nsteps(10)
ring = hlv.Lattice()
ring.append(hlv.Quadrupole(0.3, P, 1.0))
ring.append(cooler)
ring.append(hlv.Quadrupole(0.3, P, -1.0))
ring.append(hlv.Drift(3.0))

# The floor: protons as hot along the beam as the electrons, m_p v_p^2 = m_e sigma_par^2,
# is a relative momentum spread gamma^2/beta sigma_par sqrt(m_e/m_p).
floor = GAMMA ** 2 / BETA * cooler.get_D_ele_l() * math.sqrt(ELECTRON / PROTON)
print(f"electrons: {CURRENT} A at {(GAMMA - 1) * ELECTRON * 1e3:.2f} keV, {n_e:.3g} per m^3; "
      f"floor of the momentum spread {floor:.2g}")

# The bunch: 2 mm and 0.5 mrad rms in both planes, 3e-4 rms momentum spread.
rng = np.random.default_rng(53)
M = np.zeros((N, 6))
M[:, 0], M[:, 2] = rng.normal(0, 2.0, N), rng.normal(0, 2.0, N)
M[:, 1], M[:, 3] = rng.normal(0, 0.5, N), rng.normal(0, 0.5, N)
M[:, 5] = P * (1 + 3e-4 * rng.standard_normal(N))
bunch = hlv.Bunch6d(PROTON, 1e8, 1.0, M)

def emittance_4d(b):
    """det(covariance of x, x', y, y')^(1/4) times beta gamma [mm mrad]: the transverse
    emittance whatever the coupling of the planes."""
    return np.linalg.det(np.cov(b.get_phase_space("%x %xp %y %yp").T)) ** 0.25 * BETA * GAMMA


spread, core, emittance = [], [], []
for turn in range(PASSES + 1):
    if turn:
        bunch = ring.track(bunch)
    delta = bunch.get_phase_space("%Pc")[:, 0] / P - 1
    q1, q3 = np.percentile(delta, [25, 75])
    spread.append(delta.std())
    core.append((q3 - q1) / 1.349)
    emittance.append(emittance_4d(bunch))
below = next((k for k, c in enumerate(core) if c < floor), None)
percentiles = np.percentile(delta, [5, 25, 50, 75, 95])
print(f"after {PASSES} passes: rms momentum spread {spread[0]:.2e} -> {spread[-1]:.2e}, core {core[0]:.2e} -> "
      f"{core[-1]:.2e} (below the floor from pass {below}), transverse emittance {emittance[0]:.3g} -> "
      f"{emittance[-1]:.3g} mm mrad (normalised), {bunch.get_nlost()} particles lost")
print("momentum offsets at the end, 5/25/50/75/95 %:", " ".join(f"{p:.2e}" for p in percentiles))

fig, (a, b) = plt.subplots(1, 2, figsize=(10, 4))
turns = np.arange(PASSES + 1)
a.plot(turns, spread, label="rms")
a.plot(turns, core, label="core (interquartile / 1.349)")
a.axhline(floor, color="k", linestyle="--", label="electron temperature floor")
a.set_xlabel("pass")
a.set_ylabel("momentum spread dP/P")
a.set_yscale("log")
a.legend()
b.plot(turns, emittance)
b.set_xlabel("pass")
b.set_ylabel("normalised 4-D emittance [mm mrad]")
fig.suptitle(f"Electron cooling of 4.7 MeV protons: {LENGTH} m cooler, {CURRENT} A, 0.075 T")
fig.tight_layout()
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "electron_cooling.png")
fig.savefig(out, dpi=100)
print("wrote", out)
