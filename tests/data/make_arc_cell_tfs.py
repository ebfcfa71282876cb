"""Writes arc_cell.tfs: a hand-made beam line of quadrupoles, sector and rectangular bends
with edges and fringe fields, sextupoles, correctors, a monitor and markers, in the Twiss
table format, with the linear optics (BETX, ALFX, MUX, BETY, ALFY, MUY, DX, DPX) at the exit
of every row computed here from the textbook transfer matrices, independently of the
library.  Electrons of 2 GeV/c: the dispersion per unit PT is the one per unit dP/P.

Run it with /usr/bin/python3 from this folder to regenerate the table.
"""
import math

import numpy as np

# NAME, KEYWORD, L, ANGLE, K1L, K2L, E1, E2, HGAP, FINT
ROWS = [
    ("START", "MARKER", 0.0, 0, 0, 0, 0, 0, 0, 0),
    ("D0", "DRIFT", 0.4, 0, 0, 0, 0, 0, 0, 0),
    ("QF1", "QUADRUPOLE", 0.5, 0, 0.45, 0, 0, 0, 0, 0),
    ("D1", "DRIFT", 0.25, 0, 0, 0, 0, 0, 0, 0),
    ("SF1", "SEXTUPOLE", 0.2, 0, 0, 0.3, 0, 0, 0, 0),
    ("HC1", "HKICKER", 0.1, 0, 0, 0, 0, 0, 0, 0),
    ("D2", "DRIFT", 0.3, 0, 0, 0, 0, 0, 0, 0),
    ("MB1", "SBEND", 2.0, 0.06, 0, 0, 0.01, 0.025, 0.025, 0.5),
    ("D3", "DRIFT", 0.3, 0, 0, 0, 0, 0, 0, 0),
    ("BPM1", "MONITOR", 0.05, 0, 0, 0, 0, 0, 0, 0),
    ("QD1", "QUADRUPOLE", 0.5, 0, -0.42, 0, 0, 0, 0, 0),
    ("D4", "DRIFT", 0.25, 0, 0, 0, 0, 0, 0, 0),
    ("SD1", "SEXTUPOLE", 0.2, 0, 0, -0.5, 0, 0, 0, 0),
    ("VC1", "VKICKER", 0.1, 0, 0, 0, 0, 0, 0, 0),
    ("D5", "DRIFT", 0.3, 0, 0, 0, 0, 0, 0, 0),
    ("MR1", "RBEND", 2.0, 0.06, 0, 0, 0.03, 0.03, 0.025, 0.5),
    ("D6", "DRIFT", 0.4, 0, 0, 0, 0, 0, 0, 0),
    ("QF2", "QUADRUPOLE", 0.5, 0, 0.45, 0, 0, 0, 0, 0),
    ("MID", "MARKER", 0.0, 0, 0, 0, 0, 0, 0, 0),
    ("D7", "DRIFT", 0.5, 0, 0, 0, 0, 0, 0, 0),
    ("END", "MARKER", 0.0, 0, 0, 0, 0, 0, 0, 0),
]
START = dict(BETX=6.0, ALFX=-1.2, BETY=4.0, ALFY=0.8, DX=0.1, DPX=0.01)


def drift(L):
    return np.array([[1, L, 0], [0, 1, 0], [0, 0, 1.0]]), np.array([[1, L], [0, 1.0]])


def quadrupole(L, K1L):
    k = K1L / L
    def plane(k):
        if k > 0:
            w = math.sqrt(k)
            return np.array([[math.cos(w * L), math.sin(w * L) / w], [-w * math.sin(w * L), math.cos(w * L)]])
        w = math.sqrt(-k)
        return np.array([[math.cosh(w * L), math.sinh(w * L) / w], [w * math.sinh(w * L), math.cosh(w * L)]])
    mx = np.eye(3)
    mx[:2, :2] = plane(k)
    return mx, plane(-k)


def edge(h, E, hgap, fint):
    psi = 2 * h * hgap * fint * (1 + math.sin(E) ** 2) / math.cos(E)
    mx = np.eye(3)
    mx[1, 0] = h * math.tan(E)
    return mx, np.array([[1, 0], [-h * math.tan(E - psi), 1.0]])


def bend(L, angle, E1, E2, hgap, fint):
    h = angle / L
    c, s = math.cos(angle), math.sin(angle)
    body = np.array([[c, s / h, (1 - c) / h], [-h * s, c, s], [0, 0, 1.0]]), drift(L)[1]
    e1, e2 = edge(h, E1, hgap, fint), edge(h, E2, hgap, fint)
    return e2[0] @ body[0] @ e1[0], e2[1] @ body[1] @ e1[1]


def transfer(row):
    name, keyword, L, angle, K1L, K2L, E1, E2, hgap, fint = row
    if keyword == "QUADRUPOLE":
        return quadrupole(L, K1L)
    if keyword in ("SBEND", "RBEND"):   # the table gives the arc length and effective edges
        return bend(L, angle, E1, E2, hgap, fint)
    return drift(L)


def propagate(m, beta, alpha):
    """Twiss functions and phase advance [turns] of one plane through the 2x2 matrix m."""
    gamma = (1 + alpha ** 2) / beta
    beta1 = m[0, 0] ** 2 * beta - 2 * m[0, 0] * m[0, 1] * alpha + m[0, 1] ** 2 * gamma
    alpha1 = (-m[0, 0] * m[1, 0] * beta + (m[0, 0] * m[1, 1] + m[0, 1] * m[1, 0]) * alpha
              - m[0, 1] * m[1, 1] * gamma)
    dmu = math.atan2(m[0, 1], m[0, 0] * beta - m[0, 1] * alpha) / (2 * math.pi)
    return beta1, alpha1, dmu % 1.0


def main():
    header = [("NAME", "%05s", '"TWISS"'), ("TYPE", "%05s", '"TWISS"'), ("PARTICLE", "%08s", '"ELECTRON"'),
              ("MASS", "%le", "0.00051099895"), ("CHARGE", "%le", "-1"), ("PC", "%le", "2"),
              ("ENERGY", "%le", repr(math.hypot(2, 0.00051099895))), ("LENGTH", "%le", "")]
    columns = ["NAME", "KEYWORD", "S", "L", "ANGLE", "K1L", "K2L", "E1", "E2", "HGAP", "FINT", "HKICK", "VKICK",
               "TILT", "BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX"]
    bx, ax, by, ay = START["BETX"], START["ALFX"], START["BETY"], START["ALFY"]
    d = np.array([START["DX"], START["DPX"], 1.0])
    mux = muy = s = 0.0
    lines = []
    for row in ROWS:
        mx, my = transfer(row)
        bx, ax, dx_mu = propagate(mx[:2, :2], bx, ax)
        by, ay, dy_mu = propagate(my, by, ay)
        mux, muy, s, d = mux + dx_mu, muy + dy_mu, s + row[2], mx @ d
        name, keyword, L, angle, K1L, K2L, E1, E2, hgap, fint = row
        cells = [f'"{name}"', f'"{keyword}"'] + [repr(float(v)) for v in
                 (s, L, angle, K1L, K2L, E1, E2, hgap, fint, 0, 0, 0, bx, ax, mux, by, ay, muy, d[0], d[1])]
        lines.append(" ".join(f"{c:>22}" for c in cells))
    header[-1] = ("LENGTH", "%le", repr(s))
    with open("arc_cell.tfs", "w") as f:
        for name, kind, value in header:
            f.write(f"@ {name:<16} {kind} {value}\n")
        f.write("* " + " ".join(f"{c:>22}" for c in columns) + "\n")
        f.write("$ " + " ".join(f"{'%s' if c in ('NAME', 'KEYWORD') else '%le':>22}" for c in columns) + "\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
