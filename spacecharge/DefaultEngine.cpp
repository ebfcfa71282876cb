/*
 * Makes a 32 x 32 x 32 particle-in-cell engine the default.
 */
#include "spacecharge/DefaultEngine.hh"

#include "core/Startup.hh"
#include "spacecharge/SpaceCharge_PIC.hh"

namespace HLV {

std::shared_ptr<SpaceCharge> make_default_SC_engine()
{
  return std::make_shared<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>>(32, 32, 32);
}

// Stores the factory itself; no engine is built here.
void use_default_SC_engine() { startup::default_SC_engine_factory = make_default_SC_engine; }

} // namespace HLV
