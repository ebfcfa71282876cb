/*
 * Holds the single definition of the shared cell, constant-initialised and so ready before any
 * dynamic initialiser runs.
 */
#include "plasma/PlasmaCell.hh"

Plasma::Cell Plasma::null_cell;
