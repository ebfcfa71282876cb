/*
 * Builds a medium and its matter effects, and keeps the element's effect list in step with the
 * switches and scattering settings. The members mcs, energy_straggling and stopping_power are
 * templates: the list holds clones of them, so a changed setting takes hold only once
 * init_effects() has replaced the clones. Weak pointers in own_effects tell these clones from
 * effects added by others.
 */
#include "matter/Absorber.hh"

#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <typeinfo>

namespace {

// Matter over a negative length would give energy back: an absorber is at least 0 m long.
bool is_thickness(double L) { return std::isfinite(L) && L >= 0.0; }

// Called inside the base-class initialiser, so a bad length stops construction before the material
// or any effect is built.
double thickness(double L)
{
  if (!is_thickness(L)) {
    std::ostringstream text;
    text << "Absorber(): the length must be a finite number of metres, at least 0; got " << L;
    HLV::fail_construction(text.str());
  }
  return L;
}

} // namespace

// The three effects are built from the material member, which must therefore stay declared before
// them.
Absorber::Absorber(double L, double X0, double Z, double A, double density, double I)
  : ConstantField(thickness(L)), material(X0, Z, A, density, I), mcs(material), energy_straggling(material),
    stopping_power(material)
{
  init_effects();
  cfx_nsteps = 10;
}

Absorber::Absorber(double L, const std::string &name)
  : ConstantField(thickness(L)), material(name), mcs(material), energy_straggling(material), stopping_power(material)
{
  init_effects();
  cfx_nsteps = 10;
}

// The Element part cloned the list entry by entry: the own entries are those at the places
// of the other's own entries.
Absorber::Absorber(const Absorber &other)
  : ConstantField(other), material(other.material), shape_selector(other.shape_selector), mcs(other.mcs),
    energy_straggling(other.energy_straggling), stopping_power(other.stopping_power),
    mcs_enabled(other.mcs_enabled), energy_straggling_enabled(other.energy_straggling_enabled),
    stopping_power_enabled(other.stopping_power_enabled)
{
  const auto &theirs = other.collective_effects;
  // Pointers cannot be compared across the two lists, so the position carries over: an own effect
  // at index 1 of the other list makes index 1 of this list an own effect. Entries no longer in
  // the other list are skipped.
  for (const auto &own : other.own_effects) {
    const auto found = std::find(theirs.begin(), theirs.end(), own.lock());
    if (found != theirs.end())
      own_effects.push_back(collective_effects[size_t(found - theirs.begin())]);
  }
}

void Absorber::init_effects()
{
  auto is_own = [this](const std::shared_ptr<CollectiveEffect> &e) {
    // An expired weak pointer locks to null and so matches no live effect.
    return std::any_of(own_effects.begin(), own_effects.end(),
                       [&e](const std::weak_ptr<CollectiveEffect> &own) { return own.lock() == e; });
  };
  // Must run before own_effects is cleared, since the predicate reads it.
  std::erase_if(collective_effects, is_own);
  std::vector<std::shared_ptr<CollectiveEffect>> fresh;
  if (mcs_enabled)
    fresh.push_back(mcs.clone());
  if (energy_straggling_enabled)
    fresh.push_back(energy_straggling.clone());
  if (stopping_power_enabled)
    fresh.push_back(stopping_power.clone());
  // Empty while a constructor runs, as no shared pointer owns the absorber yet; track0_initialize
  // binds the effects later.
  const std::weak_ptr<Element> self = weak_from_this();
  own_effects.clear();
  for (const auto &e : fresh) {
    e->element = self;
    own_effects.push_back(e);
  }
  // With all three on and one foreign effect U in the list, the result is scattering, straggling,
  // stopping power, U.
  collective_effects.insert(collective_effects.begin(), fresh.begin(), fresh.end());
}

// Changing mcs alone would leave the clone already in the list on its old model, hence the
// rebuild.
#define HLV_SCATTERING_SWITCH(NAME)                                                           \
  void Absorber::NAME()                                                                      \
  {                                                                                          \
    mcs.NAME();                                                                              \
    init_effects();                                                                          \
  }
HLV_SCATTERING_SWITCH(enable_log_term)
HLV_SCATTERING_SWITCH(disable_log_term)
HLV_SCATTERING_SWITCH(enable_fruehwirth_model)
HLV_SCATTERING_SWITCH(disable_fruehwirth_model)
HLV_SCATTERING_SWITCH(enable_wentzel_model)
HLV_SCATTERING_SWITCH(disable_wentzel_model)
#undef HLV_SCATTERING_SWITCH

void Absorber::set_length(double L)
{
  if (is_thickness(L))
    return ConstantField::set_length(L);
  HLV::error() << "Absorber::set_length() requires a finite length of at least 0 m, got " << L << ".\n";
}

// The shape sits in the selector, which is handed out by reference, so no effect needs rebuilding
// here.
void Absorber::set_shape(const char *shape, double a, double b)
{
  shape_selector.aperture.set_aperture(a, b, shape ? shape : "");
}

void Absorber::track0_initialize(Beam &beam, bool backward)
{
  // Comes before the base initialisation so that the effects already know their element there.
  bind_collective_effects();
  ConstantField::track0_initialize(beam, backward);
}

HLV_TRACK0_PASS_DEFINITION(Absorber)
