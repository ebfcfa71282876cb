"""A first look at Halvetra's runtime, without bunches or beam lines: the physical
constants and unit factors, the module's settings, and the random-number engine.

Run it with the module built and on the path (scripts/run_example.sh runs beam_job.py, not
this file):

    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py"""
import Halvetra as hlv

cvar = hlv.cvar

print(f"Halvetra {cvar.version} (Python package {hlv.HALVETRA_VERSION})")

print("\nPhysical constants and unit factors (library units: mm, mm/c, MeV, e):")
print(f"  speed of light          {cvar.clight:.0f} m/s")
print(f"  electron mass           {cvar.electronmass} MeV/c^2")
print(f"  proton mass             {cvar.protonmass} MeV/c^2")
print(f"  1 ns                    {cvar.ns} mm/c")
print(f"  muon lifetime at rest   {cvar.muonlifetime / cvar.us:.7f} us = {cvar.muonlifetime:.1f} mm/c")
print(f"  a 250 pC bunch          {250 * cvar.pC:.6e} electrons")

print("\nThreads of the parallel loops:")
print(f"  hardware threads        {cvar.max_number_of_threads}")
print(f"  in use                  {cvar.number_of_threads}"
      "   (HALVETRA_NUMBER_OF_THREADS lowers it at import)")
saved = cvar.number_of_threads
cvar.number_of_threads = 1
print(f"  after setting 1         {cvar.number_of_threads}")
cvar.number_of_threads = saved

print("\nRandom numbers:")
for engine in ("mt19937", "ranlux48", "knuth_b"):
    hlv.rng_set(engine)
    hlv.rng_set_seed(2024)
    line = f"  engine {hlv.rng_get():<14} seeded with 2024"
    if hasattr(hlv, "randu"):   # the uniform matrices of the bunch generators
        line += ": " + " ".join(f"{u:.6f}" for u in hlv.randu(1, 4).ravel())
    print(line)
hlv.rng_set("mt19937")
if not hasattr(hlv, "randu"):
    print("  (draws reach Python with randu, the uniform matrices of the bunch generators)")
else:
    hlv.rng_set_seed(7)
    a = hlv.randu(2, 3)
    hlv.rng_set_seed(7)
    b = hlv.randu(2, 3)
    print(f"  the same seed gives the same draws: {bool((a == b).all())}")
