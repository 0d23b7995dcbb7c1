// The instances of the bound classes: their values, their allocation, their construction.
#include "python/instances.hpp"

#include <string>

#include "engine/support/errors.hpp"
#include "python/argument_errors.hpp"

namespace quorvane::python {

void* bound_value(py::handle obj, const std::type_info& type, const char* arg, const char* class_name) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (!info) throw InternalError(std::string("the class ") + class_name + " is not registered");
    // The object's real type: isinstance() would also believe an object's `__class__` attribute.
    if (!PyType_IsSubtype(Py_TYPE(obj.ptr()), info->type))
        raise_arg_error(PyExc_TypeError,
                        "'" + type_name_of(obj) + "' object cannot be converted to '" + class_name + "'", arg);
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    py::detail::value_and_holder vh = inst->get_value_and_holder(info, /*throw_if_missing=*/false);
    // `__new__` alone leaves the holder unconstructed (and the value unset, or allocated
    // but never initialised); every object the module makes owns a constructed holder.
    const bool constructed = vh.inst && vh.value_ptr() && (vh.holder_constructed() || !inst->owned);
    if (!constructed)
        raise_arg_error(PyExc_TypeError,
                        "'" + type_name_of(obj) + "' object is not initialized: it was made by __new__ without " +
                            class_name + "'s constructor",
                        arg);
    return vh.value_ptr();
}

namespace instances_detail {
thread_local constinit int t_converting = 0;
}  // namespace instances_detail

namespace {

// The interpreter's own allocation. Only pybind11's making of an instance for a
// conversion comes here while t_converting is set, with nothing but C++ frames between
// the conversion and this function, so the error may be thrown to it.
PyObject* allocate_instance(PyTypeObject* type, Py_ssize_t items) {
    PyObject* obj = PyType_GenericAlloc(type, items);
    if (!obj && instances_detail::t_converting > 0) throw py::error_already_set();
    return obj;
}

}  // namespace

void guard_instance_allocation(py::handle cls) {
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_alloc = allocate_instance;
}

namespace {

// `__new__` of a class without a constructor: the same refusal as calling the class.
// Its `__self__` is the class, which names the refusal when no class is passed.
PyObject* refuse_new(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    PyObject* type = PyVectorcall_NARGS(nargs) > 0 && PyType_Check(args[0]) ? args[0] : cls;
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", reinterpret_cast<PyTypeObject*>(type)->tp_name);
    return nullptr;
}

PyMethodDef refuse_new_def = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_new)),
                              METH_FASTCALL | METH_KEYWORDS, "__new__(cls, /, *args, **kwargs)\n--\n\n"};

}  // namespace

void refuse_direct_construction(py::handle cls) {
    py::object module_name = cls.attr("__module__");
    PyObject* fn = PyCFunction_NewEx(&refuse_new_def, cls.ptr(), module_name.ptr());
    if (!fn) throw py::error_already_set();
    cls.attr("__new__") = py::staticmethod(py::reinterpret_steal<py::object>(fn));
}

}  // namespace quorvane::python
