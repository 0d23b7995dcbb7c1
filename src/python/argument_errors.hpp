// Errors that name the argument they concern: the Python exception of the fault's kind
// (TypeError, OverflowError, ValueError, ...) with its own text and a note
// "argument 'name'" (`e.__notes__`), as every converter of the module raises them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quorvane::python {

namespace py = pybind11;

// Adds a note naming `arg` to the pending Python exception (a TypeError "conversion
// failed" when none is pending) and throws it on.
[[noreturn]] void rethrow_with_note(const char* arg);
// Raises `exc_type(message)` with a note naming `arg`.
[[noreturn]] void raise_arg_error(PyObject* exc_type, const std::string& message, const char* arg);

// The name of obj's type, as the error texts give it.
std::string type_name_of(py::handle obj);

}  // namespace quorvane::python
