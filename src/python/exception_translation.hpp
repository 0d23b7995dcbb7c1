// The engine's exceptions as Python's: an engine error raises the Python exception of
// its kind (support/errors.hpp), a broken invariant quorvane.InternalError, and a
// container asking for more than it can hold MemoryError.
#pragma once

#include <Python.h>

namespace quorvane::python {

// The exception type for broken internal invariants (derived from BaseException),
// made at its first use and kept for the process.
PyObject* internal_error_type();
// Translates the engine's exceptions into Python's; once per process, for every module.
void install_exception_translation();

}  // namespace quorvane::python
