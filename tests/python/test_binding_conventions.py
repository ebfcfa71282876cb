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


FRAME = hlv.Frame()
OTHER = hlv._TestingFrames(1)

CASES = [
    # constructors: counts, dispatch by count then by type, the untested last candidate
    ("new_Frame", (1, 2, 3, 4, 5, 6, 7), TypeError,
     with_overloads("new_Frame expected at most 6 arguments, got 7")),
    ("new_Frame", (1, 2, 3), TypeError, FRAME_OVERLOADS),
    ("new_Frame", (1, 2), TypeError, with_overloads(arg("new_Frame", 1, "Vector3d const &"))),
    ("new_Frame", ("x",), TypeError, with_overloads(arg("new_Frame", 1, "Rotation const &"))),
    ("new_Frame", (np.zeros(3),), TypeError, with_overloads(arg("new_Frame", 1, "Rotation const &"))),
    ("new_Frame", (None,), TypeError, with_overloads(null("new_Frame", 1, "Rotation const &"))),
    ("new_Frame", (1, 2, 3, "r"), TypeError, with_overloads(arg("new_Frame", 4, "Rotation const &"))),
    ("new_Frame", (1, 2, 3, None), TypeError, with_overloads(null("new_Frame", 4, "Rotation const &"))),
    # doubles: floats, float subclasses and ints; not numpy's other scalars, texts or huge ints
    ("new_Frame", (1, 2, 3, 4, 5, "6"), TypeError, with_overloads(arg("new_Frame", 6, "double"))),
    ("new_Frame", (np.int64(1), 2, 3, 4, 5, 6), TypeError, with_overloads(arg("new_Frame", 1, "double"))),
    ("new_Frame", (1, np.float32(2), 3, 4, 5, 6), TypeError, with_overloads(arg("new_Frame", 2, "double"))),
    ("new_Frame", (1, 2, 2**1100, 4, 5, 6), TypeError, with_overloads(arg("new_Frame", 3, "double"))),
    # size_t
    ("new__TestingFrames", -1, OverflowError, arg("new__TestingFrames", 1, "size_t")),
    ("new__TestingFrames", 2**64, OverflowError, arg("new__TestingFrames", 1, "size_t")),
    ("new__TestingFrames", 2.0, TypeError, arg("new__TestingFrames", 1, "size_t")),
    ("new__TestingFrames", np.int64(2), TypeError, arg("new__TestingFrames", 1, "size_t")),
    # int and bool
    ("_testing_int_bool", (2**31, True), OverflowError, arg("_testing_int_bool", 1, "int")),
    ("_testing_int_bool", (2**70, True), OverflowError, arg("_testing_int_bool", 1, "int")),
    ("_testing_int_bool", (3.0, True), TypeError, arg("_testing_int_bool", 1, "int")),
    ("_testing_int_bool", (1, 1), TypeError, arg("_testing_int_bool", 2, "bool")),
    ("_testing_int_bool", (1, 0), TypeError, arg("_testing_int_bool", 2, "bool")),
    ("_testing_int_bool", (1, None), TypeError, arg("_testing_int_bool", 2, "bool")),
    ("_testing_int_bool", (1,), TypeError, "_testing_int_bool expected 2 arguments, got 1"),
    ("_testing_int_bool", (1, True, 3), TypeError, "_testing_int_bool expected 2 arguments, got 3"),
    # texts
    ("_testing_text", None, TypeError, arg("_testing_text", 1, "char const *")),
    ("_testing_text", b"bytes", TypeError, arg("_testing_text", 1, "char const *")),
    ("_testing_text", "\udc80", TypeError, arg("_testing_text", 1, "char const *")),
    ("_testing_throw", None, TypeError, null("_testing_throw", 1, "std::string const &")),
    ("_testing_throw", 3, TypeError, arg("_testing_throw", 1, "std::string const &")),
    # methods: self first, its type text const where the method is
    ("Frame_get_nx", None, TypeError, arg("Frame_get_nx", 1, "Frame const *")),
    ("Frame_get_nx", OTHER, TypeError, arg("Frame_get_nx", 1, "Frame const *")),
    ("Frame_get_origin", 3.0, TypeError, arg("Frame_get_origin", 1, "Frame const *")),
    ("Frame___imul__", (OTHER, FRAME), TypeError, arg("Frame___imul__", 1, "Frame *")),
    ("Frame___imul__", (None, FRAME), TypeError, arg("Frame___imul__", 1, "Frame *")),
    ("Frame___imul__", (FRAME, OTHER), TypeError, arg("Frame___imul__", 2, "Frame const &")),
    ("Frame___itruediv__", (FRAME, None), TypeError, null("Frame___itruediv__", 2, "Frame const &")),
    ("Frame___imul__", (FRAME,), TypeError, "Frame___imul__ expected 2 arguments, got 1"),
    ("Frame___itruediv__", (FRAME, FRAME, FRAME), TypeError,
     "Frame___itruediv__ expected 2 arguments, got 3"),
    ("_TestingFrames_at", (OTHER, -1), OverflowError, arg("_TestingFrames_at", 2, "size_t")),
    ("_TestingShared_get_value", FRAME, TypeError,
     arg("_TestingShared_get_value", 1, "_TestingShared const *")),
    ("_TestingShared_get_value", None, TypeError,
     arg("_TestingShared_get_value", 1, "_TestingShared const *")),
    # destructors
    ("delete_Frame", OTHER, TypeError, arg("delete_Frame", 1, "Frame *")),
    ("delete__TestingShared", FRAME, TypeError, arg("delete__TestingShared", 1, "_TestingShared *")),
    # registration and initialisation
    ("Frame_swigregister", ((hlv.Frame, hlv.Frame),), TypeError, "swigregister expected 1 arguments, got 2"),
    ("Frame_swiginit", (hlv.Frame(),), TypeError, "swiginit expected 2 arguments, got 1"),
    ("Frame_swiginit", (hlv.Frame(), 3), TypeError, "Attempt to append a non SwigPyObject"),
    # numpy arguments
    ("_testing_matrix", [[1.0, 2.0]], TypeError, "must be real number, not list"),
    ("_testing_matrix", None, TypeError, "must be real number, not NoneType"),
    ("_testing_matrix", np.ones(3, complex), TypeError,
     "Cannot cast array data from dtype('complex128') to dtype('float64') according to the rule 'safe'"),
    ("_testing_matrix", np.ones((2, 2, 2)), ValueError, "object too deep for desired array"),
    ("_testing_matrix", np.array(2.0), ValueError, "object of too small depth for desired array"),
    ("_testing_vectornd", np.ones((2, 3)), ValueError, "expected a vector array"),
    ("_testing_vectornd", [1.0], TypeError, "expected a vector array or a real scalar"),
    ("_testing_vector", "abc", TypeError, "expected a vector array or a real scalar"),
    ("_testing_complex_vector", "abc", TypeError, "expected a vector array or a complex scalar"),
    ("_testing_vector3", [1, 2, 3], TypeError, "expected a vector array or a real scalar"),
    ("_testing_vector3", np.zeros(2), ValueError, "expected a vector with 3 elements"),
    ("_testing_vector3", np.zeros((3, 3)), ValueError, "expected a vector with 3 elements"),
    ("_testing_vector4", np.zeros(3), ValueError, "expected a vector with 4 elements"),
]


@pytest.mark.parametrize("function, arguments, error, text", CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CASES)])
def test_refused_arguments_raise_the_binding_texts(function, arguments, error, text):
    call = getattr(flat, function)
    with pytest.raises(error) as raised:
        call(*arguments) if isinstance(arguments, tuple) else call(arguments)
    assert type(raised.value) is error
    assert str(raised.value) == text


def test_self_only_functions_take_one_object_and_leave_counts_to_the_interpreter():
    with pytest.raises(TypeError) as raised:
        flat.Frame_get_nx(FRAME, FRAME)
    assert "takes exactly one argument (2 given)" in str(raised.value)
    with pytest.raises(TypeError) as raised:
        flat.new__TestingShared(1)
    assert "takes no arguments (1 given)" in str(raised.value)


@pytest.mark.parametrize("value", [1.5, np.float64(1.5), 2, True, float("nan"), float("inf")])
def test_doubles_accept_floats_float_subclasses_and_ints(value):
    frame = hlv.Frame(value, 0, 0, 0, 0, 0)
    assert np.array_equal(frame.get_origin()[0], [float(value)], equal_nan=True)


def test_integer_and_flag_conversions_at_their_bounds():
    assert flat._testing_int_bool(-2**31, True) == -2**31
    assert flat._testing_int_bool(2**31 - 1, False) == -(2**31 - 1)
    assert flat.new__TestingFrames(0) is not None


def test_texts_cross_as_utf8_and_come_back_with_surrogate_escapes():
    assert flat._testing_text("héllo") == "héllo"
    assert flat._testing_invalid_utf8() == "\udcffA"


@pytest.mark.parametrize("kind, error, text", [
    ("numerical", RuntimeError, "the computation stopped on a numerical or parameter failure"),
    ("invalid", RuntimeError, "the computation stopped on invalid input"),
    ("bad_alloc", MemoryError, "out of memory"),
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
        hlv._TestingFrames(2).at(2)


def test_registration_accepts_a_one_element_tuple_and_results_take_the_class():
    assert flat.Frame_swigregister((hlv.Frame,)) is None
    view = hlv._TestingFrames(1).at(0)
    assert type(view) is hlv.Frame


def test_initialisation_appends_a_second_pointer_object_to_the_chain():
    frame = hlv.Frame()
    first = frame.this
    flat.Frame_swiginit(frame, flat.new_Frame(1, 2, 3, 0, 0, 0))
    assert frame.this is first
    assert frame.this.next() is not None
    assert np.array_equal(frame.get_origin().ravel(), [0, 0, 0])
