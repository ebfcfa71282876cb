"""help() from Python: every method shows its C++ signatures with the parameters' names and
types, followed by what the header's comments say of it, units included."""
import importlib.util
import inspect
import os
import pydoc
import re

import pytest

import Halvetra as hlv

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "python", "docstrings.py")


@pytest.mark.parametrize("method, parts", [
    (hlv.Lattice.append, ["append(Lattice self, std::shared_ptr< Element const > e, double x, double y, double z, "
                          "double roll, double pitch, double yaw, std::string const & reference=\"entrance\")",
                          "displacements in m, angles in rad"]),
    (hlv.Bunch6d.__init__, ["__init__(Bunch6d self, double mass, double population, double Q, MatrixNd const & M)",
                            "mass [MeV/c^2]"]),
    (hlv.Quadrupole.__init__, ["__init__(Quadrupole self, double L, double P_over_Q, double K1)",
                               "strength    MeV/m"]),
    (hlv.Lattice.autophase, ["autophase(Lattice self, Bunch6d bunch) -> double", "Pc [MeV/c]"]),
    (hlv.Element.get_field, ["get_field(Element self, double x, double y, double z, double t)", "t [mm/c]"]),
    (hlv.Element.set_aperture, ["set_aperture(Element self, double rx, double ry=-1.0", "sizes in m"]),
    (hlv.Particle.mass, ["mass : double", "MeV/c^2"]),
])
def test_a_method_names_its_parameters_and_their_units(method, parts):
    doc = inspect.getdoc(method)
    for part in parts:
        assert part in doc


def test_help_of_a_class_lists_every_overload_with_its_parameters():
    text = pydoc.render_doc(hlv.Lattice, renderer=pydoc.plaintext)
    assert "append_ref(Lattice self, std::shared_ptr< Element > e, double x, double y, double z" in text
    assert "track(Lattice self, Bunch6d bunch) -> Bunch6d" in text
    assert "The focusing magnet" in pydoc.render_doc(hlv.Quadrupole, renderer=pydoc.plaintext)


def test_every_method_and_function_of_the_module_shows_its_signature():
    unsigned = []
    for name, value in vars(hlv).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(value):
            for method_name, method in vars(value).items():
                if inspect.isfunction(method) and (method_name == "__init__" or not method_name.startswith("_")):
                    # An abstract class's constructor only says that it has none.
                    if "No constructor defined" not in inspect.getsource(method) and \
                            method_name + "(" not in (method.__doc__ or ""):
                        unsigned.append(name + "." + method_name)
        elif inspect.isfunction(value) or inspect.isbuiltin(value):
            if name + "(" not in (value.__doc__ or ""):
                unsigned.append(name)
    assert unsigned == []


HEADER = """\
#pragma once
// A widget: the first paragraph is its class text.  Lengths in m.
//
// How it is built inside: not for users.
#include <string>

class Widget;

class Widget {
public:
  double L = 0.0, W = 0.0;   // m
  // Made from a length [m] (Widget_build.cpp).
  Widget(double L);
  Widget(double L, int n);
  ~Widget();   // not documented

  // --- sizes: in m ---------------------------------------------------------------------
  void set_width(double w);
  double get_width() const { return w; }   // full width
  // --- placement: lengths in m, angles
  // in rad
  void place(double x,
             double angle);   // about z
  // For first only.
  void first();
  void second();
#ifndef SWIG   // the engine's side
  void hidden();
#endif
  HLV_SOME_MACRO(Widget)
  void after_macro();

private:
  void secret();   // never shown
};
"""


def test_the_header_comments_each_describe_what_they_stand_above_or_beside(tmp_path):
    spec = importlib.util.spec_from_file_location("docstrings", SOURCE)
    docstrings = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(docstrings)
    path = tmp_path / "Widget.hh"
    path.write_text(HEADER)
    docs = {key: "\n\n".join(texts) for key, texts in docstrings.Header(str(path)).docs.items()}
    assert docs == {
        "Widget": "A widget: the first paragraph is its class text.  Lengths in m.",
        "Widget::L": "m",
        "Widget::W": "m",
        "Widget::Widget": "Made from a length [m].",
        "Widget::set_width": "sizes: in m",
        "Widget::get_width": "sizes: in m\n\nfull width",
        "Widget::place": "placement: lengths in m, angles\nin rad\n\nabout z",
        "Widget::first": "placement: lengths in m, angles\nin rad\n\nFor first only.",
        "Widget::second": "placement: lengths in m, angles\nin rad",
        "Widget::after_macro": "placement: lengths in m, angles\nin rad",
    }


def docstrings_of_the_module():
    """(name, docstring) of the module, its classes and their methods and properties."""
    yield "Halvetra", hlv.__doc__
    for name, value in vars(hlv).items():
        if name.startswith("_") or not inspect.isclass(value):
            continue
        yield name, value.__doc__
        for member_name, member in vars(value).items():
            if inspect.isfunction(member) or isinstance(member, property):
                yield name + "." + member_name, member.__doc__


# What Python users cannot act on: the library's source files and C++ exceptions.
CXX_ONLY = re.compile(r"[\w*]+\.(?:cpp|hh)\b|\bthrows?\b|\bstd::(?:\w+_error|invalid_argument|bad_\w+|out_of_range)"
                      r"|\bTrackingInterrupted\b|\bConstructionFailure\b|\bShapeError\b")


def test_help_names_python_exceptions_and_no_source_files():
    found = [(name, m.group(0)) for name, doc in docstrings_of_the_module()
             for m in CXX_ONLY.finditer(doc or "")]
    assert found == []


@pytest.mark.parametrize("documented, parts", [
    (hlv, ["tracking of charged-particle beams", "positions in\nmm"]),
    (hlv.TransferLine, ["Twiss functions"]),
    (hlv.TransferLine.__init__, ["Columns S, BETX, ALFX, MUX", "P_ref -1 takes the reference momentum"]),
    (hlv.Bunch6d.get_info, ["Statistics of the alive particles"]),
    (hlv.Bunch6dT.get_info, ["Statistics of the alive particles"]),
    (hlv.Bunch6d.get_t_mean, ["[mm/c]", "weighted by N", "state is finite", "counts in none of the three"]),
    (hlv.Bunch6d.get_t_min, ["[mm/c]", "the particles get_t_mean counts"]),
    (hlv.Bunch6d.get_t_max, ["[mm/c]", "the particles get_t_mean counts"]),
    (hlv.Bunch6d.save, ["read back exactly by", "True on success"]),
    (hlv.Beam.save, ["True on success"]),
    (hlv.Lattice.distribute_sc_nsteps, ["in proportion to their lengths", "not with the lattice's"]),
    (hlv.Solenoid.__init__, ["L [m]", "B [T]", "R_in, R_out [m]"]),
    (hlv.RF_FieldMap_1d_CINT.__init__, ["Ez [V/m]", "frequency [Hz]", "hz [m]"]),
    (hlv.Lattice.track, ["raises RuntimeError", "KeyboardInterrupt"]),
    (hlv.Bunch6d.append, ["raises ValueError"]),
    (hlv.Wakefield_1d.w_long, ["[V/pC/m]", "s [m]", "At s = 0 it is half of node 0"]),
    (hlv.Wakefield_1d_CINT.w_transv, ["[V/pC/m per mm of source offset]", "At s = 0 it is half"]),
    (hlv.BeamLoadingSW.get_TT1, ["shape (21, 41, 21)", "beta = i / 20, 0 .. 1", "-T/2 .. T/2", "[mm/c]",
                                 "load 0.8 l / 20"]),
    (hlv.BeamLoadingSW.get_TT2, ["axes and units as get_TT1"]),
    (hlv.BeamLoading, ["read linearly between nodes", "Node 0 holds half", "at s = 0 only"]),
    (hlv.BeamLoading.disable_short_range, ["Turns off the short-range wake", "in a train without a steady state"]),
    (hlv.BeamLoading.enable_short_range, ["Turns on the short-range wake"]),
])
def test_what_a_new_user_looks_up_is_documented(documented, parts):
    doc = documented.__doc__
    for part in parts:
        assert part in doc


@pytest.mark.parametrize("method", [hlv.Bunch6d.get_t_mean, hlv.Bunch6d.get_t_min, hlv.Bunch6d.get_t_max])
def test_the_arrival_times_offer_python_no_selector_it_cannot_build(method):
    assert "ParticleSelector" not in method.__doc__
    with pytest.raises(TypeError):
        method(hlv.Bunch6d(), None)


def test_comments_are_written_for_python_users(tmp_path):
    spec = importlib.util.spec_from_file_location("docstrings", SOURCE)
    docstrings = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(docstrings)
    path = tmp_path / "Gadget.hh"
    path.write_text("#pragma once\n"
                    "class Gadget {\n"
                    "public:\n"
                    "  // A bad size throws std::invalid_argument (see core/Sizes.hh); a run that\n"
                    "  // cannot start throws std::runtime_error, Ctrl-C TrackingInterrupted.\n"
                    "  void run();\n"
                    "};\n")
    assert docstrings.Header(str(path)).docs["Gadget::run"] == [
        "A bad size raises ValueError; a run that\n"
        "cannot start raises RuntimeError, Ctrl-C KeyboardInterrupt."]
