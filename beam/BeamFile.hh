#pragma once
// Beam files: the binary records of Bunch6d, Bunch6dT, Beam and BeamT.
//
// A bunch record is the version text (its length as u64, then its bytes), the bunch's S (or
// t) and coasting value as f64, the particle count as u64 and 88 bytes per particle: ten f64
// fields and the int32 pair (id, pdg_id) as it lies in memory.  A train record is the
// version text, the bunch count as u64 and one bunch record per bunch, head first.  Values
// are raw host-order bytes, with no padding, checksum or end marker.
//
// Reading validates before it trusts: counts and text lengths are checked against the bytes
// the stream still holds, every transfer's count is checked, and a record is read into a
// fresh object that replaces the target only once the whole record has been read.
#include "beam/BinaryStream.hh"

#include <string>

class Bunch6d;
class Bunch6dT;
class Beam;
class BeamT;

namespace BeamFile {

// Write one record; false when the stream took less than the whole record.
bool write(OStream &out, Bunch6d const &bunch);
bool write(OStream &out, Bunch6dT const &bunch);
bool write(OStream &out, Beam const &beam);
bool write(OStream &out, BeamT const &beam);

// Read one record into `target`.  On failure `target` is left exactly as it was and `why`
// tells what was wrong with the data.
bool read(IStream &in, Bunch6d &target, std::string &why);
bool read(IStream &in, Bunch6dT &target, std::string &why);
bool read(IStream &in, Beam &target, std::string &why);
bool read(IStream &in, BeamT &target, std::string &why);

} // namespace BeamFile

// The record operators.  A failed read leaves the object as it was and writes an error line.
OStream &operator<<(OStream &out, Bunch6d const &bunch);
OStream &operator<<(OStream &out, Bunch6dT const &bunch);
OStream &operator<<(OStream &out, Beam const &beam);
OStream &operator<<(OStream &out, BeamT const &beam);
IStream &operator>>(IStream &in, Bunch6d &bunch);
IStream &operator>>(IStream &in, Bunch6dT &bunch);
IStream &operator>>(IStream &in, Beam &beam);
IStream &operator>>(IStream &in, BeamT &beam);
