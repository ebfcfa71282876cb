/*
 * Stores an element's transverse aperture and reports its shape name and area. Sizes come in as
 * metres and are kept as half-sizes in millimetres, so the area is divided by 1e6 to give square
 * metres.
 */
#include "element/Aperture.hh"

#include "core/Messages.hh"

#include <numbers>

// The name is checked before anything is stored, so that a refused call changes nothing.
void Aperture::set_aperture(double rx_m, double ry_m, const std::string &shape_name)
{
  if (!set_aperture_shape(shape_name))
    return;
  rx = rx_m * 1000.0;
  // The marker -1 is compared before scaling: rx_m = 0.02 with ry_m = -1 gives 20 mm for both.
  ry = ry_m == -1.0 ? rx_m * 1000.0 : ry_m * 1000.0;
}

bool Aperture::set_aperture_shape(const std::string &shape_name)
{
  if (shape_name == "circular")
    shape = CIRCULAR;
  else if (shape_name == "rectangular")
    shape = RECTANGULAR;
  else if (shape_name == "none")
    shape = NONE;
  else {
    HLV::error() << "unknown aperture shape '" << shape_name
                 << "'. Valid options are: 'none', 'rectangular', and 'circular'.\n";
    return false;
  }
  return true;
}

std::string Aperture::get_aperture_shape() const
{
  if (shape == CIRCULAR)
    return "circular";
  if (shape == RECTANGULAR)
    return "rectangular";
  return "none";
}

double Aperture::get_aperture_area() const
{
  if (shape == NONE)
    return std::numeric_limits<double>::infinity();
  // The factor 4 comes from the half-sizes: 20 mm by 10 mm gives 8e-4 m^2.
  if (shape == RECTANGULAR)
    return 4.0 * rx * ry / 1e6;
  return std::numbers::pi * rx * ry / 1e6;
}
