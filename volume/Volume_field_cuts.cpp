// The planes of a volume bound what its runs integrate: a placed element whose field goes
// on beyond a plane (a solenoid's or a coil's fringe, one placed across a plane) is cut
// there, and the beam leaves with the kick of the cut.  A run says so before it starts.
#include "volume/Volume.hh"

#include "core/Messages.hh"
#include "element/FieldCut.hh"
#include "spacecharge/SpaceCharge_Field.hh"

#include <algorithm>
#include <cmath>

namespace {

// Samples of an element's field along its length for the peak.
constexpr int peak_samples = 200;

// How far beyond a plane [mm] the field counts as cut off: on the plane itself a hard edge
// may or may not count.
constexpr double beyond = 1e-6;

StaticVector<2> magnitudes_on_axis(const Element &e, double z, double t)
{
  const auto [E, B] = e.get_field(0.0, 0.0, z, t);
  return StaticVector<2>(std::sqrt(dot(E, E)), std::sqrt(dot(B, B)));
}

// The field of the entry on its own axis just beyond the plane (side -1: behind it, as
// beyond the entrance; +1: ahead of it, as beyond the exit), where the axis crosses the
// plane, against its peak on the axis within the element's length.  No cut where the axis
// does not cross the plane or the volume asks the element for no field there.
FieldCut cut_by_plane(const Volume::Element_3d &entry, const Frame &plane, double side, double t)
{
  FieldCut cut;
  Frame in_plane = entry.frame;
  in_plane /= plane;
  // The plane's own z along the element's axis: a + b z.
  const double a = in_plane.origin[2], b = in_plane.get_nz()[2];
  const double z = (side * beyond - a) / b;
  if (!std::isfinite(z) || !(std::fabs(b) > 1e-9) || (!entry.boundless && !(z >= 0.0 && z < entry.length)))
    return cut;
  const Element &e = *entry.element;
  const StaticVector<2> at_cut = magnitudes_on_axis(e, z, t);
  cut.E = at_cut[0];
  cut.B = at_cut[1];
  if (!(cut.E > 0.0) && !(cut.B > 0.0))
    return cut;
  cut.see(cut.E, cut.B);
  for (int i = 0; i <= peak_samples; ++i) {
    const StaticVector<2> m = magnitudes_on_axis(e, entry.length * i / peak_samples, t);
    cut.see(m[0], m[1]);
  }
  return cut;
}

} // namespace

void Volume::warn_of_cut_fields(double t) const
{
  for (size_t i = 0; i < elements.size(); ++i) {
    const Element_3d &entry = elements[i];
    const Element &e = *entry.element;
    // A script's field is asked only by the run; a space-charge field is the beam's own.
    if (e.runs_script_code() || dynamic_cast<const SpaceCharge_Field_Base *>(&e))
      continue;
    const FieldCut at_s0 = cut_by_plane(entry, s0, -1.0, t), at_s1 = cut_by_plane(entry, s1, 1.0, t);
    const bool entrance = at_s0.warns(), exit = at_s1.warns();
    if (!entrance && !exit)
      continue;
    const double fraction = std::max(entrance ? at_s0.fraction() : 0.0, exit ? at_s1.fraction() : 0.0);
    HLV::warning() << "Volume::track(): the "
                   << (entrance && exit ? "entrance and exit planes cut" : entrance ? "entrance plane cuts" : "exit plane cuts")
                   << " the field of element " << i << " (" << element_label(e) << ") where it is still "
                   << as_percentage(fraction)
                   << " of its peak on the element's axis: the beam sees none of the field beyond the plane; place a "
                      "drift, or move the plane (set_s0, set_s1), to where the field has died out.\n";
  }
}
