/*
 * Builds the wording of the field-cut warnings: an element's label from its run-time class and its
 * own name, and a fraction as a percentage.
 */
#include "element/FieldCut.hh"

#include "element/Element.hh"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace {

// The class name; a template instance by the name scripts know it by, its cubic meshes
// with "_CINT" ("Static_Magnetic_FieldMap_1d<TMesh1d_CINT<double> >" ->
// "Static_Magnetic_FieldMap_1d_CINT").
std::string kind_name(const Element &e)
{
  int status = 0;
  // The demangled text is allocated with malloc, hence std::free as the deleter.
  const std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                          std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  const auto angle = name.find('<');
  if (angle != std::string::npos) {
    // Searched before the erase below, which drops the template arguments.
    const bool cubic = name.find("CINT", angle) != std::string::npos;
    name.erase(angle);
    if (cubic)
      name += "_CINT";
  }
  return name;
}

} // namespace

std::string element_label(const Element &e)
{
  const std::string &name = e.get_name();
  return name.empty() ? kind_name(e) : kind_name(e) + " '" + name + "'";
}

std::string as_percentage(double fraction)
{
  char text[32];
  // One decimal: 0.0376 gives "3.8 %"; snprintf truncates anything longer than the buffer.
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * fraction);
  return text;
}
