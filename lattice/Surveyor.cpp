/*
 * Adds up element lengths until the target is met; the target's own length is left out.
 */
#include "lattice/Surveyor.hh"

#include "lattice/Lattice.hh"

void Surveyor::visit(const Element *e)
{
  found = found || e == target;
  if (!found)
    S += e->get_length();
}

void Surveyor::visit(const Lattice *l) { found = found || static_cast<const Element *>(l) == target; }
