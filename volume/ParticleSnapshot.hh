#pragma once
// Snapshot files of a time-domain run: the particles that exist at the current time, one
// text line each, numbered files "<base>.<counter, 8 digits at least>.txt", gzip
// compressed (level 9, in the library) with ".gz" added.  The name is used exactly as
// given: no character of the base name is interpreted.  A file is written beside its
// target and put in place when complete, so a failed write leaves an older file as it was.
#include "beam/BeamT.hh"

#include <cstdint>
#include <string>

std::string snapshot_file_name(const std::string &basename, uint64_t counter, bool gzip);

// The text of one snapshot: "# t = <t> mm/c", then per bunch the lines of its particles
// that exist at the bunch time (X Px Y Py Z Pz mass Q N id, 17 digits), an empty line
// after each bunch when there are several.
std::string snapshot_text(const BeamT &beam);

// Writes the file of `counter`; false, after the error line naming the file, when it
// cannot be written.
bool write_particle_snapshot(const std::string &basename, bool gzip, uint64_t counter, const BeamT &beam);
