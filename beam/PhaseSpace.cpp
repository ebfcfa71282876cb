/*
 * Defines the token names and message texts that matrix() and its callers draw on, one set per
 * bunch type; a name's index in its table is the number by which Row picks the value.
 */
#include "beam/PhaseSpace.hh"

namespace phase_space {

namespace bunch6d {

// Must follow the order of Token exactly: a swapped pair would output the wrong quantity, and a
// forgotten name would compile, leaving an empty last entry. Pc stands before P so that %Pc is not
// taken as P.
const std::string_view names[size_t(Token::count)] = {
    "lifetime", "lost", "deg@", "Vx", "Vy", "Vz", "Px", "Py", "Pz", "px", "py",
    "pz",       "Sx",   "Sy",   "Sz", "Kx", "Ky", "Kz", "Pc", "pt", "tp", "dt",
    "xp",       "yp",   "zp",   "id", "E",  "K",  "N",  "P",  "Q",  "S",  "V",
    "X",        "Y",    "Z",    "a",  "d",  "m",  "t",  "x",  "y",  "z"};

const char *const deg_message =
    "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n";
const char *const reference_warning =
    "as the beam's first particle was lost, Bunch6d::get_phase_space() will use the beam "
    "centroid as reference particle.\n";

} // namespace bunch6d

namespace bunch6dT {

// Not interchangeable with the bunch6d table: tp comes after zp here, which shifts the indices
// between.
const std::string_view names[size_t(Token::count)] = {
    "lifetime", "lost", "deg@", "Vx", "Vy", "Vz", "Px", "Py", "Pz", "px", "py",
    "pz",       "Sx",   "Sy",   "Sz", "Kx", "Ky", "Kz", "Pc", "pt", "dt", "xp",
    "yp",       "zp",   "tp",   "t0", "t1", "id", "E",  "K",  "N",  "P",  "Q",
    "S",        "V",    "X",    "Y",  "Z",  "a",  "d",  "m",  "t"};

// The spelling is the message's own: scripts match on it.
const char *const deg_message =
    "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5\n";
const char *const reference_warning =
    "as the beam's first particle was lost, Bunch6dT::get_phase_space() will use the beam "
    "centroid as reference particle.\n";

} // namespace bunch6dT

} // namespace phase_space
