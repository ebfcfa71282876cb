// Collective effects in Python: the interface CollectiveEffect that every effect class
// derives from.  Effects are held by shared pointer; an element stores clones of the
// effects it is given (Element.add_collective_effect) and hands them out as proxies of
// their own classes (Element.get_collective_effects).  Each effect class registers itself
// with HLV_EFFECT_CLASS(T) (100_element.i).
//
// effect.compute_force(bunch, S_mm, dS_mm) and effect.compute_force(bunchT, dt_mm) return
// [forces, bunch]: the forces on the alive particles as an (N, 3) array [MeV/m] and the
// bunch of particles the effect adds (usually empty), owned by its proxy.
%{
#include "element/CollectiveEffect.hh"

// [forces, bunch] of a script's compute_force; `bunch` is a new owned proxy, or null.
static PyObject *hlv_force_and_bunch(const MatrixNd &forces, PyObject *bunch)
{
  PyObject *array = bunch ? matrix_to_pyarray(forces) : NULL;
  PyObject *list = array ? PyList_New(2) : NULL;
  if (!list) {
    Py_XDECREF(array);
    Py_XDECREF(bunch);
    return NULL;
  }
  PyList_SET_ITEM(list, 0, array);
  PyList_SET_ITEM(list, 1, bunch);
  return list;
}
%}

%define HLV_FORCE_AND_BUNCH(BUNCH)
%typemap(out, noblock=1) std::pair< MatrixNd, BUNCH > {
  {
    auto &result_pair = *&$1;
    $result = hlv_force_and_bunch(result_pair.first,
                                  SWIG_NewPointerObj(new BUNCH(std::move(result_pair.second)), $descriptor(BUNCH *),
                                                     SWIG_POINTER_OWN));
    if (!$result) SWIG_fail;
  }
}
%enddef
HLV_FORCE_AND_BUNCH(Bunch6d)
HLV_FORCE_AND_BUNCH(Bunch6dT)

// What Python sees of the interface: the two script forms.  The forms that fill force
// matrices given by the caller are the tracking code's (an effect class that offers its
// own to scripts declares them in its family file).
class CollectiveEffect {
public:
  virtual ~CollectiveEffect();
  virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
  virtual std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S_mm, double dS_mm);
  virtual std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm);
};
%ignore CollectiveEffect::clone;
