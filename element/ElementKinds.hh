#pragma once
// The kinds of element that beam lines are asked about by kind: one line per kind, read by
// the misalignment tables of lattices and volumes (the type names of scatter_elements and
// align_elements), by the typed queries of both (get_quadrupoles(), ...) and by the Python
// binding's lists of those queries.  Adding a kind is one line in HLV_ELEMENT_KINDS (and
// its class's header in lattice/ElementKindClasses.hh): its class is only declared here,
// and the users (lattice/, volume/, the binding), which include the classes' headers
// through that file, expand the list.
//
// Each line is X(name, Class, query, misalignment):
//   name          the type name that scatter_elements and align_elements take (stringised)
//   Class         the element class; its subclasses are of the kind too
//   query         the typed query of lattices and volumes, a list of shared Class pointers
//   misalignment  aligned: scattered and aligned by name; scattered: scattered only (align
//                 finds nothing); unnamed: no type name selects the kind
#define HLV_ELEMENT_KINDS(X)                                                                  \
  X(bpm, Bpm, get_bpms, aligned)                                                             \
  X(sbend, SBend, get_sbends, aligned)                                                       \
  X(drift, Drift, get_drifts, scattered)                                                     \
  X(absorber, Absorber, get_absorbers, aligned)                                              \
  X(solenoid, Solenoid, get_solenoids, aligned)                                              \
  X(sextupole, Sextupole, get_sextupoles, aligned)                                           \
  X(multipole, Multipole, get_multipoles, aligned)                                           \
  X(corrector, Corrector, get_correctors, aligned)                                           \
  X(quadrupole, Quadrupole, get_quadrupoles, aligned)                                        \
  X(rf_element, RF_Field, get_rf_elements, aligned)                                          \
  X(coil, Coil, get_coils, unnamed)                                                          \
  X(screen, Screen, get_screens, unnamed)

// The beam lines themselves, with the same columns: both misalignment tables take their
// names, and a lattice lists the lines nested in it (a volume holds none by query).
#define HLV_LINE_KINDS(X)                                                                     \
  X(lattice, Lattice, get_lattices, aligned)                                                 \
  X(volume, Volume, get_volumes, aligned)

#define HLV_DECLARE_KIND_CLASS(name, Class, query, misalignment) class Class;
HLV_ELEMENT_KINDS(HLV_DECLARE_KIND_CLASS)
HLV_LINE_KINDS(HLV_DECLARE_KIND_CLASS)
#undef HLV_DECLARE_KIND_CLASS

#ifndef SWIG
// The misalignment column.
enum class KindMisalignment { aligned, scattered, unnamed };
#endif
