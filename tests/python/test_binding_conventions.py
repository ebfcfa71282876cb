"""Calling conventions of the flat functions: argument counts, overload dispatch, scalar and
text conversions, and the exact texts of the errors, on the classes the module has."""
import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat

FRAME_OVERLOADS = (
    "Wrong number or type of arguments for overloaded function 'new_Frame'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    Frame::Frame(double,double,double,double,double,double)\n"
    "    Frame::Frame(double,double,double,Rotation const &)\n"
    "    Frame::Frame(Vector3d const &,double,double,double)\n"
    "    Frame::Frame(Vector3d const &,Rotation const &)\n"
    "    Frame::Frame()\n"
    "    Frame::Frame(Vector3d const &)\n"
    "    Frame::Frame(Rotation const &)\n")


def with_overloads(text):
    return text + "\nAdditional information:\n" + FRAME_OVERLOADS


def arg(function, position, type_text):
    return "in method '%s', argument %d of type '%s'" % (function, position, type_text)


def null(function, position, type_text):
    return "invalid null reference " + arg(function, position, type_text)


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % function
            + "".join("    %s\n" % p for p in prototypes))


def completed(text, overload_text):
    return text + "\nAdditional information:\n" + overload_text


PARTICLE_OVERLOADS = overloads("new_Particle", "Particle::Particle()",
                               "Particle::Particle(double,double,double,double,double,double)")
BUNCH6D_OVERLOADS = overloads(
    "new_Bunch6d", "Bunch6d::Bunch6d(size_t)", "Bunch6d::Bunch6d()",
    "Bunch6d::Bunch6d(double,double,double,MatrixNd const &)",
    "Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t,double)",
    "Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t)",
    "Bunch6d::Bunch6d(MatrixNd const &,double)", "Bunch6d::Bunch6d(MatrixNd const &)",
    "Bunch6d::Bunch6d(Bunch6dT_Generator const &,size_t)", "Bunch6d::Bunch6d(std::string const &)")
BUNCH6DT_OVERLOADS = overloads(
    "new_Bunch6dT", "Bunch6dT::Bunch6dT(size_t)", "Bunch6dT::Bunch6dT()",
    "Bunch6dT::Bunch6dT(double,double,double,MatrixNd const &)",
    "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t,double)",
    "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t)",
    "Bunch6dT::Bunch6dT(MatrixNd const &)", "Bunch6dT::Bunch6dT(Bunch6dT_Generator const &,size_t)",
    "Bunch6dT::Bunch6dT(Bunch6d const &,double,bool)", "Bunch6dT::Bunch6dT(Bunch6d const &,double)",
    "Bunch6dT::Bunch6dT(Bunch6d const &)", "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &,bool)",
    "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &)", "Bunch6dT::Bunch6dT(std::string const &)")
BEAM_OVERLOADS = overloads("new_Beam", "Beam::Beam(Bunch6d const &)",
                           "Beam::Beam(size_t,Bunch6d const &,double)", "Beam::Beam()")
BEAMT_OVERLOADS = overloads(
    "new_BeamT", "BeamT::BeamT(Beam const &)", "BeamT::BeamT(Bunch6dT const &)",
    "BeamT::BeamT(Beam const &,Frame const &,bool)", "BeamT::BeamT(Beam const &,Frame const &)",
    "BeamT::BeamT(size_t,Bunch6dT const &,double)", "BeamT::BeamT()")
PHASE_SPACE_OVERLOADS = overloads(
    "Bunch6d_get_phase_space", "Bunch6d::get_phase_space(char const *,char const *) const",
    "Bunch6d::get_phase_space(char const *) const", "Bunch6d::get_phase_space() const")

FRAME = hlv.Frame()
OTHER = hlv.Particle()      # an object of an unrelated class
PARTICLE = hlv.Particle()
BUNCH = hlv.Bunch6d(2)
BUNCH_T = hlv.Bunch6dT(2)
BEAM = hlv.Beam(BUNCH)
GENERATOR = hlv.Bunch6dT_Generator()
TWISS = hlv.Bunch6d_twiss()

CASES = [
    # constructors: counts, dispatch by count then by type, the untested last candidate
    ("new_Frame", (1, 2, 3, 4, 5, 6, 7), TypeError,
     with_overloads("new_Frame expected at most 6 arguments, got 7")),
    ("new_Frame", (1, 2, 3), TypeError, FRAME_OVERLOADS),
    ("new_Frame", (1, 2), TypeError, with_overloads(arg("new_Frame", 1, "Vector3d const &"))),
    # a Vector3d is a pointer object; anything else, an array too, is tried as a Rotation
    ("new_Frame", ("x",), TypeError, with_overloads(arg("new_Frame", 1, "Rotation const &"))),
    ("new_Frame", (np.zeros(3),), TypeError, with_overloads(arg("new_Frame", 1, "Rotation const &"))),
    ("new_Frame", (None,), TypeError, with_overloads(null("new_Frame", 1, "Rotation const &"))),
    ("new_Frame", (1, 2, 3, "r"), TypeError, with_overloads(arg("new_Frame", 4, "Rotation const &"))),
    ("new_Frame", (1, 2, 3, None), TypeError, with_overloads(null("new_Frame", 4, "Rotation const &"))),
    ("new_Particle", (1, 2, 3, 4, 5, 6, 7), TypeError,
     completed("new_Particle expected at most 6 arguments, got 7", PARTICLE_OVERLOADS)),
    ("new_Particle", (1, 2, 3), TypeError, PARTICLE_OVERLOADS),
    ("new_Particle", ("x", 2, 3, 4, 5, 6), TypeError,
     completed(arg("new_Particle", 1, "double"), PARTICLE_OVERLOADS)),
    # a tested candidate returns its error as it is: None passes the trial of a text
    ("new_Bunch6d", (None,), TypeError, null("new_Bunch6d", 1, "std::string const &")),
    ("new_Bunch6d", ([[1.0] * 6],), TypeError,
     completed("must be real number, not list", BUNCH6D_OVERLOADS)),
    ("new_Bunch6d", (1.0, 2, 3, 4, "twiss", 6), TypeError,
     completed(arg("new_Bunch6d", 5, "Bunch6d_twiss"), BUNCH6D_OVERLOADS)),
    ("new_Bunch6d", (1.0, 2, 3, 4, None, 6), TypeError,
     completed(null("new_Bunch6d", 5, "Bunch6d_twiss"), BUNCH6D_OVERLOADS)),
    ("new_Bunch6d", (1.0, 2, 3, 4, TWISS, -1), OverflowError, arg("new_Bunch6d", 6, "size_t")),
    ("new_Bunch6d", (1, 2, 3, 4, 5, 6, 7, 8), TypeError,
     completed("new_Bunch6d expected at most 7 arguments, got 8", BUNCH6D_OVERLOADS)),
    ("new_Bunch6d", (1, 2, 3), TypeError, BUNCH6D_OVERLOADS),
    ("new_Bunch6dT", (None,), TypeError, null("new_Bunch6dT", 1, "std::string const &")),
    ("new_Bunch6dT", (BUNCH, None), TypeError,
     completed(arg("new_Bunch6dT", 2, "double"), BUNCH6DT_OVERLOADS)),
    ("new_Beam", (None,), TypeError, completed(null("new_Beam", 1, "Bunch6d const &"), BEAM_OVERLOADS)),
    ("new_Beam", (1, 2), TypeError, BEAM_OVERLOADS),
    ("new_Beam", (3.0, BUNCH, 1.0), TypeError, completed(arg("new_Beam", 1, "size_t"), BEAM_OVERLOADS)),
    ("new_Beam", (-1, BUNCH, 1.0), OverflowError, arg("new_Beam", 1, "size_t")),
    ("new_BeamT", (None,), TypeError, completed(null("new_BeamT", 1, "Beam const &"), BEAMT_OVERLOADS)),
    ("new_BeamT", (3,), TypeError, completed(arg("new_BeamT", 1, "Beam const &"), BEAMT_OVERLOADS)),
    # 1 is not a bool: the size_t form is taken
    ("new_BeamT", (BEAM, FRAME, 1), TypeError, completed(arg("new_BeamT", 1, "size_t"), BEAMT_OVERLOADS)),
    # doubles: floats, float subclasses and ints; not numpy's other scalars, texts or huge ints
    ("new_Frame", (1, 2, 3, 4, 5, "6"), TypeError, with_overloads(arg("new_Frame", 6, "double"))),
    ("new_Frame", (np.int64(1), 2, 3, 4, 5, 6), TypeError, with_overloads(arg("new_Frame", 1, "double"))),
    ("new_Frame", (1, np.float32(2), 3, 4, 5, 6), TypeError, with_overloads(arg("new_Frame", 2, "double"))),
    ("new_Frame", (1, 2, 2**1100, 4, 5, 6), TypeError, with_overloads(arg("new_Frame", 3, "double"))),
    ("Particle_x_set", (PARTICLE, "2"), TypeError, arg("Particle_x_set", 2, "double")),
    ("Particle_x_set", (PARTICLE, 2**1100), TypeError, arg("Particle_x_set", 2, "double")),
    # size_t
    ("Bunch6d_resize", (BUNCH, -1), OverflowError, arg("Bunch6d_resize", 2, "size_t")),
    ("Bunch6d_resize", (BUNCH, 2**64), OverflowError, arg("Bunch6d_resize", 2, "size_t")),
    ("Bunch6d_resize", (BUNCH, 2.0), TypeError, arg("Bunch6d_resize", 2, "size_t")),
    ("Bunch6d_resize", (BUNCH, np.int64(2)), TypeError, arg("Bunch6d_resize", 2, "size_t")),
    ("Bunch6d_get_particle", (BUNCH, -1), OverflowError, arg("Bunch6d_get_particle", 2, "size_t")),
    # int and bool
    ("Particle_set_id", (PARTICLE, 2**31), OverflowError, arg("Particle_set_id", 2, "int")),
    ("Particle_set_id", (PARTICLE, 2**70), OverflowError, arg("Particle_set_id", 2, "int")),
    ("Particle_set_id", (PARTICLE, 3.0), TypeError, arg("Particle_set_id", 2, "int")),
    ("Beam___getitem__", (BEAM, 2**31), OverflowError, arg("Beam___getitem__", 2, "int")),
    ("Bunch6dT_Generator_noise_reduc_set", (GENERATOR, 1), TypeError,
     arg("Bunch6dT_Generator_noise_reduc_set", 2, "bool")),
    ("Bunch6dT_Generator_noise_reduc_set", (GENERATOR, 0), TypeError,
     arg("Bunch6dT_Generator_noise_reduc_set", 2, "bool")),
    ("Bunch6dT_Generator_noise_reduc_set", (GENERATOR, None), TypeError,
     arg("Bunch6dT_Generator_noise_reduc_set", 2, "bool")),
    # argument counts of the tuple form; the one-object form leaves them to the interpreter
    ("Particle_set_id", (PARTICLE,), TypeError, "Particle_set_id expected 2 arguments, got 1"),
    ("Particle_x_set", (PARTICLE, 1, 2), TypeError, "Particle_x_set expected 2 arguments, got 3"),
    ("Bunch6d_set_phase_space", (BUNCH,), TypeError, "Bunch6d_set_phase_space expected 2 arguments, got 1"),
    ("Bunch6d_get_phase_space", (BUNCH, "%x", "all", 4), TypeError,
     completed("Bunch6d_get_phase_space expected at most 3 arguments, got 4", PHASE_SPACE_OVERLOADS)),
    # texts
    ("rng_set", None, TypeError, arg("rng_set", 1, "char const *")),
    ("rng_set", b"bytes", TypeError, arg("rng_set", 1, "char const *")),
    # A text that the library would cut short, or that UTF-8 cannot hold, says so.
    ("rng_set", "mt19937\0x", ValueError, "embedded null character"),
    ("rng_set", "\udc80", UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
    ("Bunch6d_get_phase_space", (BUNCH, 1), TypeError,
     completed(arg("Bunch6d_get_phase_space", 2, "char const *"), PHASE_SPACE_OVERLOADS)),
    ("Bunch6dT_Generator_species_set", (GENERATOR, None), TypeError,
     null("Bunch6dT_Generator_species_set", 2, "std::string const &")),
    ("Bunch6dT_Generator_species_set", (GENERATOR, 3), TypeError,
     arg("Bunch6dT_Generator_species_set", 2, "std::string const &")),
    ("Bunch6dT_Generator_species_set", (GENERATOR, "\udc80"), TypeError,
     arg("Bunch6dT_Generator_species_set", 2, "std::string const &")),
    ("_testing_throw", None, TypeError, null("_testing_throw", 1, "std::string const &")),
    # self first, its type text const where the method is; attribute forms take 'X *'
    ("Frame_get_nx", None, TypeError, arg("Frame_get_nx", 1, "Frame const *")),
    ("Frame_get_nx", OTHER, TypeError, arg("Frame_get_nx", 1, "Frame const *")),
    ("Frame_get_origin", 3.0, TypeError, arg("Frame_get_origin", 1, "Frame const *")),
    ("Particle_get_beta", FRAME, TypeError, arg("Particle_get_beta", 1, "Particle const *")),
    ("Particle_x_get", FRAME, TypeError, arg("Particle_x_get", 1, "Particle *")),
    ("Particle_x_get", None, TypeError, arg("Particle_x_get", 1, "Particle *")),
    ("Bunch6d_info_mean_x_get", None, TypeError, arg("Bunch6d_info_mean_x_get", 1, "Bunch6d_info *")),
    ("Bunch6dT_info_mean_Px_set", (FRAME, 1.0), TypeError,
     arg("Bunch6dT_info_mean_Px_set", 1, "Bunch6dT_info *")),
    ("Bunch6d_twiss_beta_x_set", (TWISS, "1"), TypeError, arg("Bunch6d_twiss_beta_x_set", 2, "double")),
    ("Bunch6dT_twiss_beta_x_get", TWISS, TypeError, arg("Bunch6dT_twiss_beta_x_get", 1, "Bunch6dT_twiss *")),
    ("Bunch6dT_Generator_noise_reduc_set", (None, True), TypeError,
     arg("Bunch6dT_Generator_noise_reduc_set", 1, "Bunch6dT_Generator *")),
    ("Bunch6d_size", None, TypeError, arg("Bunch6d_size", 1, "Bunch6d const *")),
    ("Bunch6dT_size", BUNCH, TypeError, arg("Bunch6dT_size", 1, "Bunch6dT const *")),
    ("ParticleT_get_beta", PARTICLE, TypeError, arg("ParticleT_get_beta", 1, "ParticleT const *")),
    # self fails in the untested last candidate: the overload text is added
    ("Bunch6d_get_phase_space", None, TypeError,
     completed(arg("Bunch6d_get_phase_space", 1, "Bunch6d const *"), PHASE_SPACE_OVERLOADS)),
    ("Frame___imul__", (OTHER, FRAME), TypeError, arg("Frame___imul__", 1, "Frame *")),
    ("Frame___imul__", (None, FRAME), TypeError, arg("Frame___imul__", 1, "Frame *")),
    ("Frame___imul__", (FRAME, OTHER), TypeError, arg("Frame___imul__", 2, "Frame const &")),
    ("Frame___itruediv__", (FRAME, None), TypeError, null("Frame___itruediv__", 2, "Frame const &")),
    ("Frame___imul__", (FRAME,), TypeError, "Frame___imul__ expected 2 arguments, got 1"),
    ("Frame___itruediv__", (FRAME, FRAME, FRAME), TypeError,
     "Frame___itruediv__ expected 2 arguments, got 3"),
    ("Beam___assign__", (BEAM, None), TypeError, null("Beam___assign__", 2, "Bunch6d const &")),
    ("Beam___assign__", (BEAM, BUNCH_T), TypeError, arg("Beam___assign__", 2, "Bunch6d const &")),
    ("_TestingShared_get_value", FRAME, TypeError,
     arg("_TestingShared_get_value", 1, "_TestingShared const *")),
    ("_TestingShared_get_value", None, TypeError,
     arg("_TestingShared_get_value", 1, "_TestingShared const *")),
    # destructors
    ("delete_Frame", OTHER, TypeError, arg("delete_Frame", 1, "Frame *")),
    ("delete_Bunch6d", BEAM, TypeError, arg("delete_Bunch6d", 1, "Bunch6d *")),
    ("delete__TestingShared", FRAME, TypeError, arg("delete__TestingShared", 1, "_TestingShared *")),
    # registration and initialisation
    ("Frame_swigregister", ((hlv.Frame, hlv.Frame),), TypeError, "swigregister expected 1 arguments, got 2"),
    ("Frame_swiginit", (hlv.Frame(),), TypeError, "swiginit expected 2 arguments, got 1"),
    ("Frame_swiginit", (hlv.Frame(), 3), TypeError, "Attempt to append a non SwigPyObject"),
    # numpy arguments
    ("Bunch6d_set_phase_space", (BUNCH, [[1.0, 2.0]]), TypeError, "must be real number, not list"),
    ("Bunch6d_set_phase_space", (BUNCH, None), TypeError, "must be real number, not NoneType"),
    ("Bunch6d_set_phase_space", (BUNCH, np.ones(6, complex)), TypeError,
     "Cannot cast array data from dtype('complex128') to dtype('float64') according to the rule 'safe'"),
    ("Bunch6d_set_phase_space", (BUNCH, np.ones((2, 2, 6))), ValueError, "object too deep for desired array"),
    ("Bunch6d_set_phase_space", (BUNCH, np.array(2.0)), ValueError,
     "object of too small depth for desired array"),
    ("_testing_vectornd", np.ones((2, 3)), ValueError, "expected a vector array"),
    ("_testing_vectornd", [1.0], TypeError, "expected a vector array or a real scalar"),
    ("_testing_vector", "abc", TypeError, "expected a vector array or a real scalar"),
    ("_testing_complex_vector", "abc", TypeError, "expected a vector array or a real scalar"),
    ("lorentz_boost_matrix", [1, 2, 3], TypeError, "expected a vector array or a real scalar"),
    ("lorentz_boost_matrix", np.zeros(2), ValueError, "expected a vector with 3 elements"),
    ("lorentz_boost_matrix", np.zeros((3, 3)), ValueError, "expected a vector with 3 elements"),
    ("lorentz_boost", (np.zeros(3), np.zeros(3)), ValueError, "expected a vector with 4 elements"),
]


@pytest.mark.parametrize("function, arguments, error, text", CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CASES)])
def test_refused_arguments_raise_the_binding_texts(function, arguments, error, text):
    call = getattr(flat, function)
    with pytest.raises(error) as raised:
        call(*arguments) if isinstance(arguments, tuple) else call(arguments)
    assert type(raised.value) is error
    assert str(raised.value) == text


@pytest.mark.parametrize("function, arguments", [
    ("Frame_get_nx", (FRAME, FRAME)), ("Bunch6d_size", (BUNCH, BUNCH)), ("Particle_x_get", ()),
    ("rng_set_seed", (1, 2)), ("lorentz_boost_matrix", (0, 0)), ("rng_set", ()),
    ("delete_Frame", (FRAME, FRAME)),
])
def test_one_argument_functions_take_one_object_and_leave_counts_to_the_interpreter(function, arguments):
    with pytest.raises(TypeError) as raised:
        getattr(flat, function)(*arguments)
    assert str(raised.value) == "_Halvetra.%s() takes exactly one argument (%d given)" % (
        function, len(arguments))


@pytest.mark.parametrize("function", ["rng_get", "new_Bunch6d_info", "new_Bunch6dT_info",
                                      "new_Bunch6d_twiss", "new_Bunch6dT_twiss",
                                      "new_Bunch6dT_Generator", "new__TestingShared"])
def test_functions_without_arguments_refuse_any(function):
    with pytest.raises(TypeError) as raised:
        getattr(flat, function)(1)
    assert str(raised.value) == "_Halvetra.%s() takes no arguments (1 given)" % function


@pytest.mark.parametrize("value", [1.5, np.float64(1.5), 2, True, float("nan"), float("inf")])
def test_doubles_accept_floats_float_subclasses_and_ints(value):
    frame = hlv.Frame(value, 0, 0, 0, 0, 0)
    assert np.array_equal(frame.get_origin()[0], [float(value)], equal_nan=True)


def test_integer_count_and_flag_conversions_at_their_bounds():
    particle = hlv.Particle()
    for value in (-2**31, 2**31 - 1, True):
        particle.set_id(value)
        assert particle.get_id() == value
    bunch = hlv.Bunch6d(3)
    bunch.resize(0)
    assert bunch.size() == 0
    generator = hlv.Bunch6dT_Generator()
    generator.noise_reduc = False
    assert generator.noise_reduc is False


def test_texts_cross_as_utf8_and_come_back_with_surrogate_escapes():
    generator = hlv.Bunch6dT_Generator()
    generator.species = "h\u00e9llo\0x"
    assert generator.species == "h\u00e9llo\0x"
    assert flat._testing_invalid_utf8() == "\udcffA"


@pytest.mark.parametrize("kind, error, text", [
    ("numerical", RuntimeError, "the computation stopped on a numerical or parameter failure"),
    ("invalid", RuntimeError, "the computation stopped on invalid input"),
    ("bad_alloc", MemoryError, "out of memory in method '_testing_throw'"),
    ("out_of_range", RuntimeError, "error: index out of range"),
    ("text", RuntimeError, "a thrown text"),
    ("string", RuntimeError, "a thrown string"),
    ("other", RuntimeError, "unknown C++ exception"),
])
def test_no_cxx_exception_reaches_the_interpreter(kind, error, text):
    with pytest.raises(error) as raised:
        flat._testing_throw(kind)
    assert type(raised.value) is error
    assert str(raised.value) == text


def test_an_index_out_of_range_from_a_method_carries_its_message():
    with pytest.raises(RuntimeError, match="^error: index out of range$"):
        hlv.Bunch6d(2)[2]
    with pytest.raises(RuntimeError, match="^error: index out of range$"):
        hlv.Bunch6d(2).get_particle(2)


def test_registration_accepts_a_one_element_tuple_and_results_take_the_class():
    assert flat.Particle_swigregister((hlv.Particle,)) is None
    view = hlv.Bunch6d(1)[0]
    assert type(view) is hlv.Particle


def test_initialisation_appends_a_second_pointer_object_to_the_chain():
    frame = hlv.Frame()
    first = frame.this
    flat.Frame_swiginit(frame, flat.new_Frame(1, 2, 3, 0, 0, 0))
    assert frame.this is first
    assert frame.this.next() is not None
    assert np.array_equal(frame.get_origin().ravel(), [0, 0, 0])
