"""Electrons settling to their equilibrium energy spread in a small storage ring.

A ring of 20 FODO cells (bends of 2 m radius) stores 300 electrons of 7 GeV, which lose
1.5 % of their energy per turn to synchrotron radiation, drawn photon by photon from the
synchrotron spectrum (IncoherentSynchrotronRadiation(True) on every bend), and regain it
in a cavity, here a script element that adds V sin(phi_s - omega (t - <t>)) to each
electron's energy.  Starting without any spread, the relative energy spread grows by
quantum excitation until radiation damping holds it, after some 150 turns, at the value
of the formula sigma = sqrt(C_q gamma^2 / (J_e rho)), C_q = 3.832e-13 m and J_e = 2
(the loss of a particle along S does not depend on its orbit's offset in the bends).
The spread turn by turn, its approach to the equilibrium and the formula are plotted
into radiation_ring.png.  Runs in some ten seconds.

Run it with `bash scripts/run_example.sh`, or after a build with
PYTHONPATH=build/python /usr/bin/python3 examples/radiation_ring.py.
"""
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Halvetra as hlv

hlv.rng_set_seed(2026)

ME = 0.51099895                 # MeV
E0, RHO = 7000.0, 2.0           # MeV, m
P0 = np.sqrt(E0 ** 2 - ME ** 2)
CELLS, LQ, K1 = 20, 0.1, 40.0   # cells, quadrupole length [m], normalised gradient [1/m^2]
TURNS, PARTICLES = 400, 300
CQ = 3.832e-13                  # m
U0 = 8.8463e-5 * (E0 / 1000) ** 4 / RHO * 1000   # MeV lost per turn


class Cavity(hlv.UserElement):
    """A thin cavity locked to the bunch's mean arrival time; the energy is gained along z."""

    def __init__(self, voltage, phase, omega):
        super().__init__(0.0)
        self.voltage, self.phase, self.omega = voltage, phase, omega

    def track(self, bunch):
        X = bunch.get_phase_space("%x %xp %y %yp %t %Pc")
        xp, yp = X[:, 1] / 1000, X[:, 3] / 1000
        Pz = X[:, 5] / np.sqrt(1 + xp ** 2 + yp ** 2)
        E = np.hypot(X[:, 5], ME) + self.voltage * np.sin(self.phase - self.omega * (X[:, 4] - X[:, 4].mean()))
        P = np.sqrt(E ** 2 - ME ** 2)
        Pz_new = np.sqrt(P ** 2 - (Pz * xp) ** 2 - (Pz * yp) ** 2)
        X[:, 1], X[:, 3], X[:, 5] = 1000 * Pz * xp / Pz_new, 1000 * Pz * yp / Pz_new, P
        bunch.set_phase_space(X)


# --- The ring: FODO cells of radiating bends, and the cavity -------------------------------
ring = hlv.Lattice()
angle = np.pi / CELLS
for _ in range(CELLS):
    bend = hlv.SBend(RHO * angle, angle, -P0)   # electrons: momentum per charge -P0
    bend.set_cfx_nsteps(1)
    bend.add_collective_effect(hlv.IncoherentSynchrotronRadiation(True))
    for element in (hlv.Quadrupole(LQ / 2, -P0, K1), bend, hlv.Quadrupole(LQ, -P0, -K1), bend,
                    hlv.Quadrupole(LQ / 2, -P0, K1)):
        ring.append(element)
C = 1000.0 * ring.get_length()                      # mm
V, ALPHA, QS = 2 * U0, 0.0386, 0.03                  # MeV, momentum compaction, synchrotron tune
phi_s = np.arcsin(U0 / V)
omega = (2 * np.pi * QS) ** 2 * E0 / (V * np.cos(phi_s) * ALPHA * C)   # 1/mm
ring.append(Cavity(V, phi_s, omega))

# --- Tracking, turn by turn --------------------------------------------------------------
M = np.zeros((PARTICLES, 10))
M[:, 5], M[:, 6], M[:, 7], M[:, 8] = P0, ME, -1.0, 1.0
M[:, 9] = np.arange(PARTICLES)    # the reference particle (id 0) loses the mean
bunch = hlv.Bunch6d(M)
spread, energy = [], []
for turn in range(TURNS):
    bunch = ring.track(bunch)
    E = np.hypot(bunch.get_phase_space("%Pc")[:, 0], ME)
    spread.append(E.std() / E.mean())
    energy.append(E.mean())
spread, energy = np.array(spread), np.array(energy)

settled = slice(150, None)
gamma = energy[settled].mean() / ME
formula = np.sqrt(CQ * gamma ** 2 / (2.0 * RHO))
tau = 2 * E0 / (2 * U0)           # energy damping time [turns]
model = formula * np.sqrt(1 - np.exp(-2 * np.arange(1, TURNS + 1) / tau))
measured = np.sqrt(np.mean(spread[settled] ** 2))
print(f"energy loss per turn {U0:.1f} MeV, damping time {tau:.0f} turns")
print(f"equilibrium relative energy spread: tracked {measured:.3e}, formula {formula:.3e} "
      f"(ratio {measured / formula:.3f})")

plt.figure(figsize=(7, 4.5))
plt.plot(np.arange(1, TURNS + 1), 1e3 * spread, lw=0.8, label="tracked (300 electrons)")
plt.plot(np.arange(1, TURNS + 1), 1e3 * model, "k--", lw=1,
         label=r"$\sigma_\infty \sqrt{1 - e^{-2n/\tau}}$")
plt.axhline(1e3 * formula, color="r", lw=1, label=r"$\sqrt{C_q \gamma^2 / (J_\epsilon \rho)}$")
plt.xlabel("turn")
plt.ylabel(r"relative energy spread [$10^{-3}$]")
plt.title("Radiation and RF: the energy spread settles")
plt.legend(loc="lower right")
plt.tight_layout()
plt.savefig("radiation_ring.png", dpi=120)
print("wrote radiation_ring.png")
