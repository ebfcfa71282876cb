#pragma once
// No C++ exception ever reaches the interpreter: every wrapper catches what the library
// throws and turns it into a Python exception with a readable message.
//
//   HLV::EXCEPTION                RuntimeError naming the kind of failure
//   std::bad_alloc, std::length_error   MemoryError "out of memory", or "out of memory in
//                                 method 'Bunch6d_resize'" when the call is named
//   ShapeError (an array of the wrong shape)   ValueError with what()
//   std::exception (and subtypes) RuntimeError with what() (an index out of range keeps
//                                 its message, "error: index out of range")
//   a thrown text (char const*, std::string)   RuntimeError with the text
//   anything else                 RuntimeError "unknown C++ exception"
//
// A Python error that is already pending (raised by a Python override or a conversion
// that the library called back into) is the cause of the exception and is kept as it is.
#include "numpy_api.hh"

// Call only inside a catch block, with the interpreter lock held; `call` names the
// wrapper (its Python-level name) or is null.
void set_python_error_from_current_exception(const char *call = nullptr);

// When the pending error is a MemoryError (a conversion ran out of memory), names the
// call in it: "out of memory in method 'Bunch6d_set_phase_space'", followed by numpy's own
// text when it has one.
void name_the_call_in_memory_error(const char *call);
