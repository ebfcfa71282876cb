/*
 * Supplies the bulk tracking definition that the drift's class declaration relies on.
 */
#include "magnets/Drift.hh"

HLV_TRACK0_BULK_DEFINITION(Drift)
