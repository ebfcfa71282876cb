"""A bunch train through a travelling-wave structure, with beam loading on and off.

A 3 GHz constant-impedance structure of 30 cells (Q = 10^4, R/Q = 5 kOhm/m, group
velocity 0.05 c), fed with 20 MW, accelerates a train of 60 electron bunches of 0.5 nC
spaced by ten RF periods (300 MHz, 150 mA).  With beam loading each bunch feels its own
wake and those of the bunches ahead: the energy falls along the train over one fill time
and then stays at the steady loaded value, I r L (1 - (1 - e^-tau) / tau) below the
unloaded one.  Writes beam_loading_train.png beside this file.

    PYTHONPATH=build/python /usr/bin/python3 examples/beam_loading_train.py
"""
import math
import os

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import Halvetra as hlv  # noqa: E402

ELECTRON = 0.51099895          # MeV/c^2
F_RF, PHASE_ADVANCE, NCELLS = 3e9, 2 * math.pi / 3, 30
Q, R_OVER_Q, VG = 1e4, 5000.0, 0.05
P_IN = 20e6                     # W
CHARGES = 0.5e-9 / 1.602176634e-19
SPACING = 10                    # RF periods between bunches
NBUNCHES = 60


def profile(v):
    return np.array([float(v)])


def structure(loading):
    tw = hlv.TW_Field(P_IN, profile(Q), profile(R_OVER_Q), profile(VG), F_RF, PHASE_ADVANCE, NCELLS)
    tw.set_cfx_nsteps(20)
    if loading:
        tw.add_collective_effect(hlv.BeamLoading(NCELLS, F_RF, PHASE_ADVANCE, profile(Q), profile(R_OVER_Q),
                                                 profile(VG), 16))
    lattice = hlv.Lattice()
    lattice.append(tw)
    return lattice


def bunch():
    M = np.zeros((200, 6))
    rng = np.random.default_rng(1)
    M[:, 4] = rng.normal(0.0, 0.3, len(M))   # mm/c: 1 ps long
    M[:, 5] = 50.0                            # MeV/c
    return hlv.Bunch6d(ELECTRON, CHARGES, -1.0, M)


def bunch_energies(lattice):
    head = bunch()
    lattice.autophase(head)
    spacing = 299792458e3 / F_RF * SPACING   # mm/c
    out = lattice.track(hlv.Beam(NBUNCHES, head, spacing))
    return np.array([np.mean(out[b].get_phase_space("%K")) for b in range(NBUNCHES)])   # MeV


def main():
    off, on = bunch_energies(structure(False)), bunch_energies(structure(True))
    L = NCELLS * PHASE_ADVANCE * 299792458.0 / (2 * math.pi * F_RF)
    tau = 2 * math.pi * F_RF / 299792458.0 / (2 * Q * VG) * L
    I = CHARGES * 1.602176634e-19 * F_RF / SPACING
    steady = I * Q * R_OVER_Q * L * (1 - (1 - math.exp(-tau)) / tau) / 1e6
    fig, ax = plt.subplots(figsize=(7, 4.2))
    ax.plot(off, "o-", ms=3, label="beam loading off")
    ax.plot(on, "s-", ms=3, label="beam loading on")
    ax.axhline(off.mean() - steady, color="gray", ls="--", lw=1, label="steady loaded energy (closed form)")
    ax.set_xlabel("bunch in the train")
    ax.set_ylabel("mean kinetic energy [MeV]")
    ax.set_title(f"{NBUNCHES} bunches of 0.5 nC at {F_RF / SPACING / 1e6:.0f} MHz, {I * 1e3:.0f} mA")
    ax.legend()
    fig.tight_layout()
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "beam_loading_train.png")
    fig.savefig(path, dpi=110)
    print(f"energy without loading {off.mean():.3f} MeV; last bunch with loading {on[-1]:.3f} MeV; "
          f"steady loss {steady:.3f} MeV (closed form) vs {off[-1] - on[-1]:.3f} MeV tracked")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
