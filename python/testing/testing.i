// Internal helpers for the tests of the binding itself, built into the module only with
// HALVETRA_BUILD_TESTS (the default).  Each exercises a conversion or a policy that no
// class of the module reaches yet: matrix shapes that no bunch accepts, lists of
// matrices, vectors, meshes, non-UTF-8 texts, the kinds of C++ exceptions, a class
// hierarchy held by shared pointer, and a call that gives the interpreter lock up.  Not part of the library's interface.
%{
#include "core/Settings.hh"

#include <stdexcept>
#include <vector>
%}

HLV_SHARED_CLASS(_TestingShared)
HLV_SHARED_CLASS(_TestingSharedDerived)

// Whether the call runs with the interpreter lock: the same function, once as every
// wrapper is made and once as a tracking call is.
HLV_RELEASES_GIL(_testing_holds_gil_when_released)
%inline %{
bool _testing_holds_gil() { return PyGILState_Check() == 1; }
bool _testing_holds_gil_when_released() { return PyGILState_Check() == 1; }
%}

%inline %{
MatrixNd _testing_matrix(const MatrixNd &m) { return m; }
std::vector<MatrixNd> _testing_matrices(const MatrixNd &m, size_t k)
{
  return std::vector<MatrixNd>(k, m);
}
VectorNd _testing_vectornd(const VectorNd &v) { return v; }
std::vector<double> _testing_vector(const std::vector<double> &v) { return v; }
std::vector<std::complex<double>> _testing_complex_vector(const std::vector<std::complex<double>> &v)
{
  return v;
}
Mesh1d _testing_mesh1d(const Mesh1d &m) { return m; }
ComplexMesh1d _testing_complex_mesh1d(const ComplexMesh1d &m) { return m; }
Mesh2d _testing_mesh2d(const Mesh2d &m) { return m; }
Mesh3d _testing_mesh3d(const Mesh3d &m) { return m; }
ComplexMesh3d _testing_complex_mesh3d(const ComplexMesh3d &m) { return m; }
// Overloads told apart by the trial conversion of complex meshes: the dimensions decide.
int _testing_complex_mesh_rank(const ComplexMesh2d &) { return 2; }
int _testing_complex_mesh_rank(const ComplexMesh3d &) { return 3; }
std::string _testing_invalid_utf8() { return "\xff" "A"; }
// Throws what the name says, to exercise the exception policy.
void _testing_throw(const std::string &what)
{
  if (what == "numerical") throw HLV::EXCEPTION_NUMERICAL;
  if (what == "invalid") throw HLV::EXCEPTION_INVALID;
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "out_of_range") throw std::out_of_range("error: index out of range");
  if (what == "text") throw "a thrown text";
  if (what == "string") throw std::string("a thrown string");
  throw 42;
}

struct _TestingShared {
  virtual ~_TestingShared() = default;
  double get_value() const { return 1.0; }
  // How many owners share this object.
  static long use_count(const std::shared_ptr<_TestingShared> &p) { return p.use_count(); }
};
struct _TestingSharedDerived : _TestingShared {};
%}

// Concrete elements for the element contract test while no family exports one of its own:
// a straight element of a given length, a class derived from it, and a further subclass
// that the binding does not export (it comes back as its nearest exported base).
%{
#include "element/Element.hh"

class _TestingElement : public Element {
public:
  explicit _TestingElement(double length = 1.0, size_t nsteps = 1) : Element(nsteps), length(length) {}
  HLV_CONCRETE_ELEMENT(_TestingElement)
  double get_length() const override { return length; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override { p.drift(length * (i1 - i0) / N); }

private:
  double length;
};

class _TestingElementDerived : public _TestingElement {
public:
  using _TestingElement::_TestingElement;
  HLV_CONCRETE_ELEMENT(_TestingElementDerived)
};

class _TestingElementUnexported : public _TestingElementDerived {
public:
  HLV_CONCRETE_ELEMENT(_TestingElementUnexported)
};

// Fails inside a run the way a container that cannot grow does.
class _TestingFailingElement : public _TestingElementDerived {
public:
  HLV_CONCRETE_ELEMENT(_TestingFailingElement)
  void track0_initialize(Bunch6d &, bool) override { throw std::length_error("cannot create std::vector larger than max_size()"); }
};
%}

HLV_ELEMENT_CLASS(_TestingElement)
HLV_ELEMENT_CLASS(_TestingElementDerived)

class _TestingElement : public Element {
public:
  _TestingElement(double length = 1.0, size_t nsteps = 1);
  HLV_CONCRETE_ELEMENT(_TestingElement)
};
class _TestingElementDerived : public _TestingElement {
public:
  _TestingElementDerived(double length = 1.0, size_t nsteps = 1);
  HLV_CONCRETE_ELEMENT(_TestingElementDerived)
};

%inline %{
// The element as the library hands elements out: through a pointer to the base.
std::shared_ptr<Element> _testing_as_element(const std::shared_ptr<Element> &e) { return e; }
std::shared_ptr<Element> _testing_unexported_element() { return std::make_shared<_TestingElementUnexported>(); }
std::shared_ptr<Element> _testing_no_element() { return std::shared_ptr<Element>(); }
std::shared_ptr<Element> _testing_failing_element() { return std::make_shared<_TestingFailingElement>(); }
%}

// A collective effect for the tests of effect handling: a force of (1, 2, 3) MeV/m on
// every alive particle.
%{
#include "element/CollectiveEffect.hh"

class _TestingEffect : public CollectiveEffect {
public:
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<_TestingEffect>(*this); }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double, double, const ParticleSelector &selector) override
  {
    return fill(F, b, selector);
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &selector) override
  {
    return fill(F, b, selector);
  }
  using CollectiveEffect::compute_force;
  // Whether the effect is bound to an element, and to which.
  std::shared_ptr<Element> get_element() const { return element.lock(); }

private:
  template <typename Bunch>
  static Bunch fill(MatrixNd &F, const Bunch &b, const ParticleSelector &selector)
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    for (size_t i = 0; i < b.size(); ++i)
      if (selector(b.get_particle(i)))
        F.row(Eigen::Index(i)) << 1.0, 2.0, 3.0;
    return Bunch(0);
  }
};
%}

HLV_EFFECT_CLASS(_TestingEffect)

class _TestingEffect : public CollectiveEffect {
public:
  _TestingEffect();
  std::shared_ptr<CollectiveEffect> clone() const;
  std::shared_ptr<Element> get_element() const;
};

// A class template instance, exported under a Python name of its own (the pattern of the
// field maps on linear and cubic meshes).
%{
template <typename T>
class _TestingTemplateElement : public _TestingElement {
public:
  _TestingTemplateElement() : _TestingElement(T(1)) {}
  HLV_CONCRETE_ELEMENT(_TestingTemplateElement)
};
%}
template <typename T>
class _TestingTemplateElement : public _TestingElement {
public:
  _TestingTemplateElement();
  HLV_CONCRETE_ELEMENT(_TestingTemplateElement)
};
HLV_ELEMENT_CLASS(_TestingTemplateElement< double >)
%template(_TestingTemplateElement_d) _TestingTemplateElement<double>;

// Where the last force computation of a particle-in-cell engine spent its time [s]:
// [deposit, Green's function, FFTs, gather] (bench/bench_space_charge.py).
%{
#include "spacecharge/SpaceCharge_PIC.hh"
%}
%inline %{
std::vector<double> _testing_pic_kick_timings(const SpaceCharge_PIC< GreensFunction::IntegratedCoulomb > &engine)
{
  const SpaceCharge_PIC_Base::KickTimings t = engine.get_kick_timings();
  return {t.deposit, t.green, t.fft, t.gather};
}
%}

// One force computation of a binned wake on a bunch, into a matrix kept by the caller's
// side of the binding (no array conversion): [range, deposit, samples, transforms,
// interpolation, whole call] in s (bench/bench_wakefields.py).
%{
#include "wakefields/BinnedWake.hh"

#include <chrono>
%}
%inline %{
std::vector<double> _testing_wake_kick_timings(const std::shared_ptr<CollectiveEffect> &effect, const Bunch6d &bunch)
{
  auto *wake = dynamic_cast<BinnedWake *>(effect.get());
  if (!wake)
    throw std::invalid_argument("not a binned wake");
  static MatrixNd F;
  const auto t0 = std::chrono::steady_clock::now();
  wake->compute_force(F, bunch, 0.0, 1.0, ParticleSelector());
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const WakeKickTimings &t = wake->get_kick_timings();
  return {t.range, t.deposit, t.samples, t.transforms, t.interpolation, whole};
}
%}
