"""A laser Compton source: a 1 GeV electron bunch collides head-on with a 1030 nm laser
pulse and scatters its photons up to the Compton edge.

The bunch (50 pC, 20 um rms round, 1 ps long) and the pulse (28 mJ, 1 ps, focused to a
spot of R = 20 um rms of its intensity with M2 = 1, so a waist radius of 2 R = 40 um at
1/e^2 and a Rayleigh length zR = 4 pi R^2 / (M2 lambda) = 4.88 mm) meet at the focus, in
the middle of a 1 m laser element; the step count is the automatic one (37).  The
scattered photons join the bunch as particles of mass 0; their energy spectrum (photons
per MeV and per bunch, each photon counted with its weight) is plotted with the Compton
edge 4 gamma^2 E_L / (1 + 4 gamma E_L / m c^2), and with the photons within 1 / (10 gamma)
of the axis, the narrow band a collimator would pass (compton_source.png).

The photon count, 5.861e5 per bunch, is printed beside the overlap of two round Gaussian
beams at the focus, sigma N_e N_L / (2 pi (sigma_e^2 + R^2)) = 5.888e5, and beside the
overlap of the 20000 electrons drawn with the pulse whose spot widens where they meet it
(within about 0.2 mm of the focus: by 0.1 %), 5.864e5.

    PYTHONPATH=build/python /usr/bin/python3 examples/compton_source.py"""
import math
import os

import numpy as np

import Halvetra as hlv

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ELECTRON = 0.51099895
P0 = 1000.0          # MeV/c
N = 20000
rng = np.random.default_rng(4)
M = np.zeros((N, 6))
M[:, 0], M[:, 2] = rng.normal(0, 0.02, N), rng.normal(0, 0.02, N)     # mm
M[:, 1], M[:, 3] = rng.normal(0, 0.001, N), rng.normal(0, 0.001, N)   # mrad
M[:, 4] = rng.normal(0, 0.3, N)                                       # mm/c
M[:, 5] = P0 * (1 + rng.normal(0, 1e-4, N))                           # MeV/c
bunch = hlv.Bunch6d(ELECTRON, 50 * hlv.cvar.pC, -1.0, M)

laser = hlv.LaserBeam(1.0)        # m
laser.set_position(0.5)           # the pulses' focus, 0.5 m into the element
laser.set_direction(0, 0, -1)     # head-on
laser.wavelength = 1030.0         # nm
laser.pulse_energy = 28.0         # mJ
laser.pulse_length = 1.0          # ps, rms
laser.R = 0.02                    # mm, rms of the intensity at the focus
laser.M2 = 1.0                    # an ideal Gaussian beam
laser.set_nsteps(0)               # the recommended count
line = hlv.Lattice()
line.append(laser)
hlv.rng_set_seed(1)
out = line.track(bunch)

ps = out.get_phase_space("%mass %N %Pc %xp %yp")
photons = ps[ps[:, 0] == 0]
E, w = photons[:, 2], photons[:, 1]
angle = np.hypot(photons[:, 3], photons[:, 4]) / 1000.0      # rad
gamma = math.hypot(ELECTRON, P0) / ELECTRON
E_L = 1239.8419843320025 / laser.wavelength / 1e6             # MeV
edge = 4 * gamma**2 * E_L / (1 + 4 * gamma * E_L / ELECTRON)

# The overlap, with the total Klein-Nishina cross-section at the bunch's energy (x = 4 gamma
# E_L / m in the electron's rest frame).
x = 4 * gamma * E_L / ELECTRON
k = x / 2
sigma_kn = 2 * math.pi * 2.8179403262e-12**2 * ((1 + k) / k**2 * (2 * (1 + k) / (1 + 2 * k) - math.log1p(2 * k) / k)
                                                  + math.log1p(2 * k) / (2 * k) - (1 + 3 * k) / (1 + 2 * k)**2)   # mm^2
N_e = 50 * hlv.cvar.pC
N_L = laser.pulse_energy * 6241509074460763.0 / (E_L * 1e6)
expected = sigma_kn * N_e * N_L / (2 * math.pi * (0.02**2 + 0.02**2))
# The electrons drawn, each meeting the photons of the pulse spread over sigma_c =
# sqrt(sigma_t^2 + sigma_L^2) / 2 about the focus (head-on, beta ~ 1), where the spot has
# grown to w = R sqrt(1 + (z / zR)^2).
zR, sigma_c = laser.get_zR(), math.hypot(0.3, 0.299792458) / 2
z = np.linspace(-5, 5, 201) * sigma_c
g = np.exp(-z**2 / (2 * sigma_c**2))
w2 = 0.02**2 * (1 + (z / zR)**2)
r2 = (M[:, 0]**2 + M[:, 2]**2)[:, None]
drawn = sigma_kn * N_e * N_L * (np.exp(-r2 / (2 * w2)) / (2 * math.pi * w2) * g).sum(1).mean() / g.sum()
print(f"scattered photons per bunch: {w.sum():.4g} (overlap of the two beams at the focus: {expected:.4g}; "
      f"of the electrons drawn with the spot widening over a Rayleigh length of {zR:.2f} mm: {drawn:.4g})")
print(f"highest photon energy: {E.max():.4f} MeV; Compton edge of a {P0:.0f} MeV/c electron: {edge:.4f} MeV "
      f"(the bunch's energy spread moves each electron's edge)")
narrow = angle < 0.1 / gamma
print(f"photons within 1/(10 gamma) of the axis: {w[narrow].sum():.4g}, "
      f"mean energy {np.average(E[narrow], weights=w[narrow]):.3f} MeV")

bins = np.linspace(0, 1.1 * edge, 111)
width = bins[1] - bins[0]
fig, ax = plt.subplots(figsize=(7, 4.5))
ax.hist(E, bins=bins, weights=w / width, histtype="step", color="k", label="all scattered photons")
ax.hist(E[narrow], bins=bins, weights=w[narrow] / width, histtype="stepfilled", alpha=0.4,
        label=r"within $1/(10\gamma)$ of the axis")
ax.axvline(edge, color="r", ls="--", label=f"Compton edge {edge:.2f} MeV")
ax.set_xlabel("photon energy [MeV]")
ax.set_ylabel("photons per MeV per bunch")
ax.set_title("1 GeV electrons on a 1030 nm laser pulse, head-on")
ax.legend(loc="lower center")
fig.tight_layout()
png = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compton_source.png")
fig.savefig(png, dpi=100)
print(f"plot written to {png}")
