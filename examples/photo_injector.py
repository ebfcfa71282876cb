#!/usr/bin/env python3
"""A photo-injector: a bunch emitted from a cathode, accelerated by a 1.6-cell
standing-wave RF gun, focused by a solenoid and drifting to a screen at 2 m, tracked in
time through one volume with space charge (the default PIC engine, cathode mirror) all
the way.  Writes photo_injector.png: rms size, normalised emittance and mean energy
along z, and the longitudinal and transverse phase space at the screen.

    python3 photo_injector.py            # 10^5 macro-particles, a 32^3 space-charge mesh
    python3 photo_injector.py --small    # 3,000 macro-particles, a quick look
    python3 photo_injector.py --mesh 64  # the same on a 64^3 mesh: mesh convergence

The space-charge mesh is a resolution like any other: run the job again with --mesh 64
(and, with few macro-particles, more of them: -N) and compare the summary lines; the
figures that move by more than you can accept need the finer mesh.

The functions building the gun, the solenoid, the bunch and the volume are imported by
the test suite, which checks a small version of this same set-up.
"""
import argparse
import math
import os
import sys
import time

import numpy as np

import Halvetra as hlv

C_LIGHT = 299792458.0          # m/s
FREQUENCY = 2.99792458e9       # Hz: lambda = 0.1 m
WAVELENGTH = C_LIGHT / FREQUENCY
CELL = WAVELENGTH / 2.0        # m, a pi-mode cell
GUN_LENGTH = 1.6 * CELL        # m: a 0.6 half cell at the cathode, then one full cell
GUN_E0 = 100e6                 # V/m, peak on-axis field
SOLENOID_Z = 0.25              # m, centre of the solenoid
SOLENOID_SIGMA = 0.04          # m, rms length of its on-axis Gaussian profile
SOLENOID_B0 = 0.24             # T, peak field
SCREEN_Z = 2.0                 # m


def gun_profile(z, E0=GUN_E0):
    """The on-axis field of the gun [V/m] at z [m] from the cathode: a pi-mode standing
    wave, Ez = E0 cos(k (z - 0.1 d)), zero at the iris (0.6 d) and at the exit (1.6 d)."""
    k = 2.0 * math.pi / WAVELENGTH
    z = np.asarray(z, dtype=float)
    return np.where((z >= 0.0) & (z <= GUN_LENGTH), E0 * np.cos(k * (z - 0.1 * CELL)), 0.0)


def gun_energy_gain(E0=GUN_E0):
    """The largest energy gain [MeV] of a charge e moving at c along the axis: the
    transit-time formula, |integral of Ez(z) e^(i k z) dz| over the gun, in closed form."""
    k = 2.0 * math.pi / WAVELENGTH
    zs, L = 0.1 * CELL, GUN_LENGTH
    integral = 0.5 * E0 * (np.exp(-1j * k * zs) * (np.exp(2j * k * L) - 1.0) / (2j * k) + np.exp(1j * k * zs) * L)
    return abs(integral) / 1e6


def make_gun(hz=0.0005, E0=GUN_E0):
    """The gun as a 1-D RF map of its analytic profile, nodes hz [m] apart."""
    n = int(round(GUN_LENGTH / hz)) + 1
    Ez = gun_profile(np.linspace(0.0, GUN_LENGTH, n), E0).astype(complex)
    return hlv.RF_FieldMap_1d_CINT(Ez, GUN_LENGTH / (n - 1), -1.0, FREQUENCY, +1.0)


def make_solenoid(B0=SOLENOID_B0, hz=0.001, half_span=0.15):
    """A solenoid as a 1-D static map of a Gaussian on-axis profile; its map starts at
    SOLENOID_Z - half_span (the volume places it there)."""
    n = int(round(2.0 * half_span / hz)) + 1
    z = np.linspace(-half_span, half_span, n)
    return hlv.Static_Magnetic_FieldMap_1d_CINT(B0 * np.exp(-0.5 * (z / SOLENOID_SIGMA) ** 2), 2.0 * half_span / (n - 1))


def make_volume(gun=None, solenoid=None, length=SCREEN_Z):
    """A volume from the cathode (z = 0, its entrance plane) to the screen (its exit plane),
    holding the gun and the solenoid themselves (phasing the gun acts on the volume)."""
    v = hlv.Volume()
    v.add(hlv.Drift(length), 0.0, 0.0, 0.0)     # sets the exit plane at the screen
    if gun is not None:
        v.add_ref(gun, 0.0, 0.0, 0.0)
    if solenoid is not None:
        v.add_ref(solenoid, 0.0, 0.0, SOLENOID_Z - 0.5 * solenoid.get_length())
    return v


def make_bunch(N, q_nC=1.0, sigma_x_mm=1.0, flat_ps=6.0, rise_ps=1.0):
    """Electrons emitted from the cathode plane over a flat-top pulse, from a uniform disc,
    with a Fermi-Dirac momentum spread (photon 4.73 eV, work function 4.45 eV)."""
    g = hlv.Bunch6dT_Generator()
    g.species, g.cathode, g.q_total = "electron", True, q_nC
    g.dist_z, g.lt, g.rt = "plateau", flat_ps * 1e-3, rise_ps * 1e-3        # ns
    g.dist_x, g.dist_y = "radial-uniform", "radial-uniform"
    g.sig_x, g.sig_y = sigma_x_mm, sigma_x_mm
    g.dist_pz, g.e_photon, g.phi_eff = "fd_300", 4.73, 4.45
    return hlv.Bunch6dT(g, N)


def reference_electron(t0=0.0):
    """One electron at rest on the cathode's axis, existing from t0 [mm/c]."""
    M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1e-6, hlv.cvar.electronmass, -1.0, 1.0, t0]])
    return hlv.Bunch6dT(M)


def exit_energy(volume, bunch, dt_mm):
    """Mean kinetic energy [MeV] of the particles that crossed the volume's exit plane."""
    volume.dt_mm = dt_mm
    volume.track(bunch)
    out = volume.get_bunch_at_s1()
    if out.size() == 0:
        return -math.inf
    return float(np.mean(out.get_phase_space("%K")))


def phase_on_crest(gun, probe=None, dt_mm=0.5):
    """Puts the gun on crest: Volume.autophase gives it the reference time at which the
    probe (an electron, emitted at rest at t = 0 unless given) leaves it with the largest
    momentum.  That time is then expressed as the gun's phase for t0 = 0, the probe's
    emission time.  Returns the phase [deg] and the probe's kinetic energy [MeV] after
    the gun."""
    gun.unset_t0()
    gun.set_phid(0.0)
    v = make_volume(gun, None, GUN_LENGTH + 0.01)
    v.dt_mm = dt_mm
    probe = reference_electron() if probe is None else probe
    Pc = v.autophase(probe)
    # The field's phase is omega (t - t0) + phi: a reference time T is the phase -omega T.
    omega = 2.0 * math.pi * FREQUENCY / (C_LIGHT * 1e3)      # 1/mm
    phid = math.degrees(math.remainder(-omega * gun.get_t0(), 2.0 * math.pi))
    gun.set_t0(0.0)
    gun.set_phid(phid)
    mass = hlv.cvar.electronmass
    return phid, math.hypot(Pc, mass) - mass


def space_charge_engine(mirror=True, mesh=32):
    """A PIC engine like the default one (free space, 32 nodes per axis unless `mesh` says
    otherwise), with the cathode plane z = 0 as mirror, or without a mirror."""
    engine = hlv.SpaceCharge_PIC_FreeSpace(mesh, mesh, mesh)
    if mirror:
        engine.set_mirror(0.0)
    else:
        engine.set_mirror(math.nan, 0.0, 0.0)   # a NaN x: no mirror
    return engine


TABLE_FORMAT = "%t %mean_Z %sigma_X %sigma_Y %emitt_x %emitt_y %mean_K %N"


def run(N, dt_mm=1.0, sc_dt_mm=5.0, tt_dt_mm=20.0, space_charge=True, solenoid_B0=SOLENOID_B0, verbosity=0,
        mesh=32):
    """The whole job: returns (table, bunch at the screen, crest phase [deg], seconds of
    tracking, the volume).  The table's columns are TABLE_FORMAT's."""
    gun = make_gun()
    phid, _ = phase_on_crest(gun)
    volume = make_volume(gun, make_solenoid(solenoid_B0))
    if space_charge:
        volume.set_sc_engine(space_charge_engine(mesh=mesh))
    # The Boris leapfrog at the run's step: with space charge kicked every few steps, the
    # adaptive default would spend its accuracy on the smooth external fields alone.
    volume.odeint_algorithm = "leapfrog"
    volume.dt_mm, volume.tt_dt_mm = dt_mm, tt_dt_mm
    volume.sc_dt_mm = sc_dt_mm if space_charge else 0.0
    volume.verbosity = verbosity
    bunch = make_bunch(N)
    start = time.perf_counter()
    volume.track(bunch)
    seconds = time.perf_counter() - start
    table = volume.get_transport_table(TABLE_FORMAT)   # one bunch: one matrix
    return table, volume.get_bunch_at_s1(), phid, seconds, volume


def plot(table, screen, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    z = table[:, 1] / 1000.0                      # m
    fig, ax = plt.subplots(2, 3, figsize=(14, 8))
    ax[0, 0].plot(z, table[:, 2], label="x")
    ax[0, 0].plot(z, table[:, 3], "--", label="y")
    ax[0, 0].set(xlabel="mean z [m]", ylabel="rms size [mm]")
    ax[0, 0].legend()
    # Inside the solenoid the x-px emittance holds the beam's rotation: a log scale.
    ax[0, 1].semilogy(z, table[:, 4], label="x")
    ax[0, 1].semilogy(z, table[:, 5], "--", label="y")
    ax[0, 1].set(xlabel="mean z [m]", ylabel="normalised emittance [mm mrad]")
    ax[0, 1].legend()
    ax[0, 2].plot(z, table[:, 6])
    ax[0, 2].set(xlabel="mean z [m]", ylabel="mean kinetic energy [MeV]")
    M = screen.get_phase_space("%t %K %x %xp %y %yp")
    ax[1, 0].plot((M[:, 0] - M[:, 0].mean()) / 0.299792458, M[:, 1], ",")
    ax[1, 0].set(xlabel="t - <t> at the screen [ps]", ylabel="kinetic energy [MeV]")
    ax[1, 1].plot(M[:, 2], M[:, 3], ",")
    ax[1, 1].set(xlabel="x [mm]", ylabel="x' [mrad]")
    ax[1, 2].plot(M[:, 2], M[:, 4], ",")
    ax[1, 2].set(xlabel="x [mm]", ylabel="y [mm]")
    fig.suptitle("photo-injector: cathode, 1.6-cell gun, solenoid, screen at %.1f m" % SCREEN_Z)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="3,000 macro-particles instead of 10^5")
    parser.add_argument("-N", type=int, default=None, help="macro-particles")
    parser.add_argument("--mesh", type=int, default=32, help="space-charge mesh nodes per axis (default 32)")
    parser.add_argument("-v", "--verbosity", type=int, default=1, help="0: no progress line")
    args = parser.parse_args()
    N = args.N if args.N is not None else (3000 if args.small else 100000)
    table, screen, phid, seconds, _ = run(N, verbosity=args.verbosity, mesh=args.mesh)
    print("gun on crest at %.2f deg; %d of %d macro-particles at the screen; tracking took %.1f s on %d threads"
          % (phid, screen.size(), N, seconds, hlv.cvar.number_of_threads))
    print("space charge: PIC on a %d^3 mesh with the cathode mirror" % args.mesh)
    last = table[-1]
    print("at the screen: sigma_x %.3f mm, emittance %.3f mm mrad, kinetic energy %.3f MeV"
          % (last[2], last[4], last[6]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "photo_injector.png")
    plot(table, screen, path)
    print("wrote", path)


if __name__ == "__main__":
    main()
