#pragma once
// The space-charge engine the library starts with, made here where the engines are known:
// the start-up (core/Startup.hh) only holds a factory, which whoever starts the library
// points at make_default_SC_engine before calling init_halvetra.
#include <memory>

class SpaceCharge;

namespace HLV {

// The free-space particle-in-cell engine on a 32 x 32 x 32 mesh.
std::shared_ptr<SpaceCharge> make_default_SC_engine();

// Makes make_default_SC_engine the start-up's factory.
void use_default_SC_engine();

} // namespace HLV
