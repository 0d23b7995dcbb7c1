// Errors that name the argument they concern.
#include "python/argument_errors.hpp"

namespace quorvane::python {

namespace {

void add_note_to_pending(const char* arg) {
    PyObject *type, *value, *tb;
    // Fetch takes the error off the pending slot so the Python call below can run.
    PyErr_Fetch(&type, &value, &tb);
    // Normalising turns a pending type-and-string pair into a real exception instance, which
    // `value` must be before add_note can be called on it.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        std::string note = std::string("argument '") + arg + "'";
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (r) Py_DECREF(r);
        else PyErr_Clear();  // a note is a courtesy; keep the original error
        // The traceback is set on the instance too, so it stays attached even when the restored
        // error is later read as an object.
        if (tb) PyException_SetTraceback(value, tb);
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

[[noreturn]] void rethrow_with_note(const char* arg) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "conversion failed");
    add_note_to_pending(arg);
    throw py::error_already_set();
}

[[noreturn]] void raise_arg_error(PyObject* exc_type, const std::string& message, const char* arg) {
    PyErr_SetString(exc_type, message.c_str());
    rethrow_with_note(arg);
}

// tp_name is the type's C-level name: a bare class name for classes defined in Python, possibly a
// dotted name for built-in or extension types.
std::string type_name_of(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace quorvane::python
