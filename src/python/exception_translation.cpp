// The engine's exceptions as Python's.
#include "python/exception_translation.hpp"

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>

#include "engine/support/errors.hpp"

namespace quorvane::python {

namespace py = pybind11;

namespace {

PyObject* g_internal_error = nullptr;

PyObject* exception_type_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Exception: return PyExc_Exception;
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::OverflowError: return PyExc_OverflowError;
        case ErrorKind::ZeroDivisionError: return PyExc_ZeroDivisionError;
        case ErrorKind::TimeoutError: return PyExc_TimeoutError;
        case ErrorKind::NotImplementedError: return PyExc_NotImplementedError;
    }
    return PyExc_Exception;
}

}  // namespace

PyObject* internal_error_type() {
    if (!g_internal_error) {
        g_internal_error = PyErr_NewExceptionWithDoc(
            "quorvane.InternalError",
            "A broken internal invariant of the quorvane engine. Derived from BaseException.",
            PyExc_BaseException, nullptr);
        if (!g_internal_error) throw py::error_already_set();
    }
    return g_internal_error;
}

void install_exception_translation() {
    internal_error_type();
    static bool installed = false;
    if (installed) return;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Error& e) {
            PyErr_SetString(exception_type_for(e.kind()), e.what());
        } catch (const InternalError& e) {
            PyErr_SetString(g_internal_error, e.what());
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;  // the binding layer raises MemoryError
        } catch (const std::length_error& e) {
            // A container asked for more than it can ever hold: out of memory, not a broken invariant.
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const std::exception& e) {
            // pybind11 gives up with a plain exception when the interpreter cannot make
            // an object (a list, a dict, an int): the interpreter's MemoryError is pending.
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
            // Anything else escaping the engine means an invariant broke.
            PyErr_SetString(g_internal_error, e.what());
        }
    });
    installed = true;
}

}  // namespace quorvane::python
