#pragma once
// A magnet tracked while a setting its map needs is still NaN (a normalised strength that
// no reference momentum has made absolute, by autophase or by hand) moves no particle: each
// is lost where it enters, as every step that would leave coordinates that are not finite
// is.  The run says why once, naming the magnet's kind and the setting.
#include "core/Messages.hh"

inline void report_unknown_strength(bool unknown, const char *kind, const char *setting)
{
  if (unknown)
    HLV::error() << kind << "::track_beam(): " << setting << " is NaN (none given, or a normalised one that no"
                 << " reference momentum has made absolute); the particles are lost where they enter it.\n";
}
