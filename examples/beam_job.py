"""An example beam job with Halvetra.

Two bunches are made: a 100 MeV/c electron bunch from Twiss parameters, and a
photo-injector bunch from the bunch generator.  Each is drifted and kicked, saved to a
beam file and read back, and its statistics are printed.  The Twiss bunch's horizontal
phase space, before and after the transport, is plotted into phase_space.png.

Run it with `bash scripts/run_example.sh`, which builds and installs the module first.
"""
import os
import tempfile

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Halvetra as hlv

cvar = hlv.cvar
hlv.rng_set_seed(2026)


def report(title, info, fields):
    print(f"\n{title}")
    for name, unit in fields:
        print(f"  {name:<9} {getattr(info, name):>14.6g} {unit}")


# --- A Twiss bunch: 10^5 electrons at 100 MeV/c, 250 pC ------------------------------
tw = hlv.Bunch6d_twiss()
tw.emitt_x, tw.beta_x, tw.alpha_x = 1.0, 8.0, -1.2      # mm mrad (normalised), m, 1
tw.emitt_y, tw.beta_y, tw.alpha_y = 1.0, 5.0, 0.4
tw.sigma_t, tw.sigma_pt = 1.0, 2.0                        # mm/c, permille
N = 100_000
twiss_bunch = hlv.Bunch6d(cvar.electronmass, 250 * cvar.pC, -1.0, 100.0, tw, N)
before = twiss_bunch.get_phase_space("%x %xp")

# Drift 2 m, then a horizontal focusing kick of a thin lens: F_x = -k x over 0.1 m.
twiss_bunch.drift(2.0)
x = twiss_bunch.get_phase_space("%x")[:, 0]
force = np.zeros((len(twiss_bunch), 3))
force[:, 0] = -0.05 * x                                   # MeV/m
twiss_bunch.kick(force, 0.1)
twiss_bunch.drift(1.0)
after = twiss_bunch.get_phase_space("%x %xp")

# --- A photo-injector bunch: 0.5 nC from a cathode ------------------------------------
g = hlv.Bunch6dT_Generator()
g.q_total = 0.5                  # nC
g.ref_ekin = 0.005               # MeV
g.sig_x = g.sig_y = 0.5          # mm
g.sig_z = 1.0                    # mm
g.sig_px = g.sig_py = 1.0        # keV/c
g.sig_ekin = 0.5                 # keV
injector_bunch = hlv.Bunch6dT(g, 20_000)
injector_bunch.drift(10.0)                                # mm/c
injector_bunch.kick(np.tile([0.0, 0.0, 5.0], (len(injector_bunch), 1)), 10.0)

# --- Save, reload and compare ---------------------------------------------------------
with tempfile.TemporaryDirectory() as folder:
    twiss_file = os.path.join(folder, "twiss_bunch.dat")
    injector_file = os.path.join(folder, "injector_bunch.dat")
    assert twiss_bunch.save(twiss_file) and injector_bunch.save(injector_file)
    twiss_back, injector_back = hlv.Bunch6d(), hlv.Bunch6dT()
    assert twiss_back.load(twiss_file) and injector_back.load(injector_file)
    print(f"beam files: {os.path.getsize(twiss_file)} and {os.path.getsize(injector_file)} bytes")

same = np.array_equal(twiss_back.get_phase_space("%x %xp %y %yp %t %Pc"),
                      twiss_bunch.get_phase_space("%x %xp %y %yp %t %Pc"))
print(f"the reloaded Twiss bunch equals the saved one: {same}")

report("Twiss bunch after 3 m of drift and a thin lens", twiss_back.get_info(),
       [("S", "m"), ("mean_P", "MeV/c"), ("sigma_x", "mm"), ("sigma_px", "mrad"),
        ("emitt_x", "mm mrad"), ("beta_x", "m"), ("alpha_x", ""), ("emitt_y", "mm mrad")])
report("Photo-injector bunch", injector_back.get_info(),
       [("t", "mm/c"), ("mean_K", "MeV"), ("sigma_X", "mm"), ("sigma_Y", "mm"),
        ("sigma_Z", "mm"), ("emitt_x", "mm mrad"), ("emitt_z", "mm mrad")])
print(f"  count      {len(injector_back)} macro-particles, "
      f"{sum(p.N * p.Q for p in injector_back) / cvar.nC:.4f} nC")

# --- Phase-space plot -----------------------------------------------------------------
fig, ax = plt.subplots(figsize=(6, 4.5))
ax.scatter(before[:, 0], before[:, 1], s=0.2, alpha=0.3, label="at S = 0 m")
ax.scatter(after[:, 0], after[:, 1], s=0.2, alpha=0.3, label="at S = 3 m")
ax.set_xlabel("x [mm]")
ax.set_ylabel("x' [mrad]")
ax.set_title("Horizontal phase space of the Twiss bunch")
ax.legend(markerscale=20)
fig.tight_layout()
fig.savefig("phase_space.png", dpi=120)
print("\nphase-space plot written to phase_space.png")
