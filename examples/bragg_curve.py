"""A 150 MeV proton beam stopping in water: the Bragg curve and the lateral spread.

5 000 protons of 150 MeV enter a water phantom made of 1 mm absorber slabs, each with its
multiple scattering, energy straggling and stopping power.  After each slab the energy the
beam left in it is the kinetic energy that entered minus the kinetic energy that came out:
the surviving particles' loss and the whole remaining energy of those that stopped there.
Plotted into bragg_curve.png: the energy deposited per mm against depth (the Bragg peak
lies just before the published CSDA range of 15.8 cm), and the rms transverse size of the
surviving beam, which grows by multiple scattering to a few mm at the end of the range.

Run it with `bash scripts/run_example.sh`, which builds and installs the module first, or
with PYTHONPATH pointing at the built module.
"""
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Halvetra as hlv

hlv.rng_set_seed(2026)

PROTON = 938.27208816     # MeV/c^2
KINETIC = 150.0           # MeV
N = 5000                  # protons
SLAB = 0.001              # m of water per slab
DEPTH = 0.18              # m of water in all


def kinetic(bunch):
    """Kinetic energies [MeV] and transverse positions [mm] of the alive beam particles."""
    M = bunch.get_phase_space("%K %x %y %id").reshape(-1, 4)
    M = M[M[:, 3] > 0]
    return M[:, 0], M[:, 1], M[:, 2]


# A pencil beam (ids 1 ... N): 1 mm rms, 1 mrad rms, a momentum spread of 1e-3.  The bunch's
# reference particle (id 0, which the phase-space read-outs measure from) is a proton of
# 2 GeV/c that crosses the whole phantom; it takes no part in the statistics.
rng = np.random.default_rng(1)
P = np.sqrt(KINETIC * (KINETIC + 2.0 * PROTON))
rows = np.column_stack([rng.normal(0, 1.0, N), rng.normal(0, 1.0, N), rng.normal(0, 1.0, N),
                        rng.normal(0, 1.0, N), np.zeros(N), P * (1 + 1e-3 * rng.normal(0, 1, N)),
                        np.arange(1, N + 1)])
rows = np.vstack([[0, 0, 0, 0, 0, 2000.0, 0], rows])
bunch = hlv.Bunch6d(PROTON, 1.0, 1.0, rows)

slab = hlv.Absorber(SLAB, "water")
slab.set_cfx_nsteps(2)
phantom = hlv.Lattice()
phantom.append(slab)

depths, deposited, sizes = [], [], []
K, x, y = kinetic(bunch)
for k in range(int(round(DEPTH / SLAB))):
    if K.size == 0:
        break
    bunch = phantom.track(bunch)
    K_out, x, y = kinetic(bunch)
    depths.append((k + 0.5) * SLAB * 1000.0)             # mm
    deposited.append((K.sum() - K_out.sum()) / N)        # MeV per proton in this mm
    sizes.append(np.hypot(x.std(), y.std()) / np.sqrt(2.0) if x.size >= N // 100 else np.nan)
    K = K_out

depths, deposited, sizes = map(np.array, (depths, deposited, sizes))
peak = depths[np.argmax(deposited)]
print(f"Bragg peak at {peak / 10:.2f} cm of water; {deposited.sum():.1f} MeV of {KINETIC:.0f} MeV per proton "
      f"deposited in {depths[-1] / 10:.1f} cm; rms size before the peak {sizes[np.argmax(deposited) - 5]:.2f} mm")

fig, (ax1, ax2) = plt.subplots(2, 1, sharex=True, figsize=(7, 7))
ax1.plot(depths, deposited)
ax1.axvline(157.6, ls="--", c="gray", label="published CSDA range, 15.76 cm")
ax1.set_ylabel("deposited energy [MeV/mm per proton]")
ax1.legend()
ax2.plot(depths, sizes)
ax2.set_xlabel("depth in water [mm]")
ax2.set_ylabel("rms transverse size [mm]")
fig.suptitle(f"{KINETIC:.0f} MeV protons in water")
fig.savefig("bragg_curve.png", dpi=100)
