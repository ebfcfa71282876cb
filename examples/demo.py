"""A first look at Halvetra: constants and the module's settings."""
import Halvetra as hlv

print("speed of light [m/s]:", hlv.cvar.clight)
print("1 nC in e:", hlv.cvar.nC)
