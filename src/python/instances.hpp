// The instances of the bound classes: the value inside one, read by every argument and
// every `self` of a bound class; the instance made for a converted result; and classes
// whose instances only the module makes.
//
// pybind11 makes the instance for a converted value without looking at what the
// interpreter's allocation gave it: when the interpreter is out of memory it writes
// through a null pointer. So every bound class allocates its instances through the
// module's allocator (guard_instance_allocation), which, while `to_instance` converts a
// value on this thread, throws the interpreter's MemoryError instead of returning null.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>
#include <utility>

namespace quorvane::python {

namespace py = pybind11;

// The C++ value inside obj, an instance of the bound class `type` (or of a Python
// subclass). TypeError naming `arg` when obj is of another class, or when it was made
// by `__new__` alone and so holds no constructed value. To tell the two apart it reads
// pybind11's own record of the instance, in its `detail` namespace.
void* bound_value(py::handle obj, const std::type_info& type, const char* arg, const char* class_name);

// The C++ value inside a Python object of the bound class T. Every argument and every
// `self` of a bound class goes through here (arg "self" for the latter).
template <class T>
T& instance_of(py::handle obj, const char* arg, const char* class_name) {
    return *static_cast<T*>(bound_value(obj, typeid(T), arg, class_name));
}

namespace instances_detail {
// How many conversions by `to_instance` are under way on this thread.
extern thread_local constinit int t_converting;
}  // namespace instances_detail

// py::cast(value): for a value of a bound class, the interpreter's MemoryError is thrown
// when its instance cannot be made.
template <class T>
py::object to_instance(T&& value) {
    int& converting = instances_detail::t_converting;
    struct Done {
        int& n;
        ~Done() { --n; }
    } done{++converting};
    return py::cast(std::forward<T>(value));
}

// Makes the bound class `cls` allocate its instances as described above. Elsewhere
// (the interpreter making an instance for `Cls(...)`) a failure is returned as before:
// nothing there could catch an exception.
void guard_instance_allocation(py::handle cls);

// Makes `Cls.__new__(Cls)` (and so `Cls()`) raise TypeError for a class whose
// instances only the module creates.
void refuse_direct_construction(py::handle cls);

}  // namespace quorvane::python
