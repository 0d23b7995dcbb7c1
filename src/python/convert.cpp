// Python's numbers, strs, sequences, tuples, dicts and exact rationals as engine values.
#include "python/convert.hpp"

#include <limits>
#include <string_view>

#include "engine/support/errors.hpp"

namespace quorvane::python {

namespace {

// The value of obj through its integer-index protocol, as a new int object.
py::object index_of(py::handle obj, const char* arg) {
    // The index protocol accepts ints, bools and any object with `__index__`, and refuses floats
    // and strs with a TypeError.
    PyObject* r = PyNumber_Index(obj.ptr());
    if (!r) rethrow_with_note(arg);
    return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void out_of_range(const char* arg) {
    raise_arg_error(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
}

bool is_numpy_bool(py::handle obj) {
    std::string_view name = Py_TYPE(obj.ptr())->tp_name;
    return name == "numpy.bool" || name == "numpy.bool_";
}

}  // namespace

std::uint64_t to_u64(py::handle obj, const char* arg) {
    py::object v = index_of(obj, arg);
    // A negative value or one of 2**64 or more sets OverflowError, which is replaced by the
    // module's own text; -1 also means 2**64-1, so only a pending error marks failure.
    unsigned long long r = PyLong_AsUnsignedLongLong(v.ptr());
    if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        out_of_range(arg);
    }
    return r;
}

std::int32_t to_i32(py::handle obj, const char* arg) {
    py::object v = index_of(obj, arg);
    int overflow = 0;
    // Values beyond long long set `overflow` instead of raising; with the range check, 2**31 is
    // refused and -2**31 is accepted.
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) rethrow_with_note(arg);
    if (overflow || r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max())
        out_of_range(arg);
    return static_cast<std::int32_t>(r);
}

double to_f64(py::handle obj, const char* arg) {
    // -1.0 is a legitimate result, so the sentinel counts as failure only when an error is
    // pending.
    double r = PyFloat_AsDouble(obj.ptr());
    if (r == -1.0 && PyErr_Occurred()) rethrow_with_note(arg);
    return r;
}

bool to_bool(py::handle obj, const char* arg) {
    // Identity with the two singletons: 1, 0 and other ints fall through to the TypeError below.
    if (obj.ptr() == Py_True) return true;
    if (obj.ptr() == Py_False) return false;
    // NumPy bools are recognised by type name without importing NumPy, and their truth is read
    // through the usual protocol.
    if (is_numpy_bool(obj)) {
        int r = PyObject_IsTrue(obj.ptr());
        if (r < 0) rethrow_with_note(arg);
        return r == 1;
    }
    raise_arg_error(PyExc_TypeError, "'" + type_name_of(obj) + "' object cannot be converted to 'bool'", arg);
}

std::string to_str(py::handle obj, const char* arg) {
    if (!PyUnicode_Check(obj.ptr()))
        raise_arg_error(PyExc_TypeError, "'" + type_name_of(obj) + "' object cannot be converted to 'str'", arg);
    Py_ssize_t len = 0;
    // The explicit length keeps embedded NUL characters; a str holding lone surrogates cannot be
    // encoded and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
    if (!data) rethrow_with_note(arg);
    return std::string(data, static_cast<std::size_t>(len));
}

std::size_t sequence_length(py::handle obj, const char* arg, const char* target) {
    // A str is itself a sequence; without this check "abc" would be read as three one-letter
    // elements.
    if (PyUnicode_Check(obj.ptr()))
        raise_arg_error(PyExc_TypeError, std::string("a 'str' is not accepted as a sequence of ") + target, arg);
    if (!PySequence_Check(obj.ptr()))
        raise_arg_error(PyExc_TypeError, "'" + type_name_of(obj) + "' object cannot be converted to 'Sequence'",
                        arg);
    // A `__len__` that raises leaves a negative size and a pending error.
    Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n < 0) rethrow_with_note(arg);
    return static_cast<std::size_t>(n);
}

std::vector<std::string> to_str_list(py::handle obj, const char* arg) {
    return sequence_to_vector<std::string>(obj, arg, "str", [arg](py::handle item) { return to_str(item, arg); });
}

void check_tuple(py::handle obj, std::size_t n, const char* arg) {
    if (!PyTuple_Check(obj.ptr()))
        raise_arg_error(PyExc_TypeError, "'" + type_name_of(obj) + "' object cannot be converted to 'tuple'", arg);
    // The unchecked size macro is safe only because the tuple check above passed.
    std::size_t len = static_cast<std::size_t>(PyTuple_GET_SIZE(obj.ptr()));
    if (len != n)
        raise_arg_error(PyExc_ValueError,
                        "expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                            std::to_string(len),
                        arg);
}

void check_dict(py::handle obj, const char* arg) {
    if (!PyDict_Check(obj.ptr()))
        raise_arg_error(PyExc_TypeError, "'" + type_name_of(obj) + "' object cannot be converted to 'dict'", arg);
}

std::vector<std::pair<py::object, py::object>> dict_items(py::handle obj, const char* arg) {
    // PyDict_Items returns a new list of key-value tuples, so later changes to the dict do not
    // reach the snapshot.
    PyObject* items = PyDict_Items(obj.ptr());
    if (!items) rethrow_with_note(arg);
    py::list list = py::reinterpret_steal<py::list>(items);
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve(list.size());
    for (py::handle item : list) {
        PyObject* t = item.ptr();
        // Each pair is a 2-tuple made by PyDict_Items; the borrowed parts become owned objects, so
        // they outlive `list`.
        out.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t, 0)),
                         py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t, 1)));
    }
    return out;
}

// --- exact rationals -------------------------------------------------------------------

namespace {

py::object fraction_class() {
    // The import runs on every call, and after the first it is a lookup in Python's module cache.
    py::module_ fractions = py::module_::import("fractions");
    return fractions.attr("Fraction");
}

// The value of obj through its integer-index protocol when it has one and it lies in the
// signed 32-bit range; otherwise nothing, and no Python error pending.
std::optional<std::int32_t> as_i32(py::handle obj) {
    // Every failure here is cleared, so the caller can try another reading with no error pending.
    PyObject* v = PyNumber_Index(obj.ptr());
    if (!v) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (overflow || r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(r);
}

// The attribute `name` (numerator or denominator) of a Fraction, as as_i32 reads it.
std::optional<std::int32_t> fraction_part(py::handle fraction, const char* name) {
    PyObject* part = PyObject_GetAttrString(fraction.ptr(), name);
    if (!part) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object holder = py::reinterpret_steal<py::object>(part);
    return as_i32(holder);
}

}  // namespace

Rational get_big_rational(py::handle obj) {
    // Ints come first: True reads as 1, and a NumPy integer reads through its `__index__`.
    if (std::optional<std::int32_t> v = as_i32(obj)) return Rational(Integer(*v));
    // Every failure on the way, the import of fractions included, is the one ValueError.
    std::optional<std::int32_t> numerator, denominator;
    try {
        py::object fraction = fraction_class();
        // A failing isinstance check returns -1; it is cleared and treated as not a Fraction.
        const int is_fraction = PyObject_IsInstance(obj.ptr(), fraction.ptr());
        if (is_fraction < 0) PyErr_Clear();
        // The denominator is read only when the numerator fitted; Fraction(2**40, 3) stops at the
        // numerator.
        if (is_fraction == 1 && (numerator = fraction_part(obj, "numerator")))
            denominator = fraction_part(obj, "denominator");
    } catch (const py::error_already_set&) {
        PyErr_Clear();
    }
    // A float such as 0.5 ends here as well, because the index protocol refuses it and it is no
    // Fraction.
    if (!numerator || !denominator) raise(ErrorKind::ValueError, "Unable to parse Rational number");
    return mk_rational(*numerator, *denominator);
}

std::optional<Rational> get_option_big_rational(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return get_big_rational(obj);
}

py::object big_rational_to_py_fraction(const Rational& r) {
    py::object fraction = fraction_class();
    // The Fraction is built from the rational's text rather than from two C integers, so parts
    // beyond 32 bits come back exactly.
    return fraction(py::str(r.to_string()));
}

namespace {
// What `read` returns, a reader of rationals above: its ValueError gets the note naming `arg`.
template <class F>
auto as_argument(const char* arg, F&& read) {
    try {
        // Only the engine's Error is caught: a ValueError raised while reading becomes a Python
        // ValueError with the same text and the note naming `arg`.
        return read();
    } catch (const Error& e) {
        raise_arg_error(PyExc_ValueError, e.what(), arg);
    }
}
}  // namespace

Rational to_rational(py::handle obj, const char* arg) {
    // The lambda copies the handle, which is only a pointer to the object and adds no reference.
    return as_argument(arg, [obj] { return get_big_rational(obj); });
}

std::optional<Rational> to_optional_rational(py::handle obj, const char* arg) {
    // None returns nothing without raising; any other value is read exactly as to_rational reads
    // it.
    return as_argument(arg, [obj] { return get_option_big_rational(obj); });
}

}  // namespace quorvane::python
