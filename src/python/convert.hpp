// Conversion of the Python values every argument is made of: integers, floats, bools,
// strs, sequences, tuples, dicts and exact rationals. The task's own values are
// converted in task_values.hpp, from these.
//
// Every converter takes the argument's name: a value that cannot be converted raises
// the Python exception of its kind (TypeError, OverflowError, ValueError) with its own
// text and a note naming the argument (argument_errors.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/support/number.hpp"
#include "python/argument_errors.hpp"

namespace quorvane::python {

namespace py = pybind11;

std::uint64_t to_u64(py::handle obj, const char* arg);
std::int32_t to_i32(py::handle obj, const char* arg);
double to_f64(py::handle obj, const char* arg);
// True or False, or a NumPy bool; an int is refused.
bool to_bool(py::handle obj, const char* arg);
std::string to_str(py::handle obj, const char* arg);

// Calls f(item) for each element of a sequence (not a str), in order.
template <class F>
void for_each_in_sequence(py::handle obj, const char* arg, const char* target, F&& f);
std::size_t sequence_length(py::handle obj, const char* arg, const char* target);
// The elements of a sequence (not a str), each converted by `convert(item)`, in order.
template <class T, class F>
std::vector<T> sequence_to_vector(py::handle obj, const char* arg, const char* target, F&& convert);
std::vector<std::string> to_str_list(py::handle obj, const char* arg);

// Checks that obj is a tuple (or a subclass) of exactly n elements.
void check_tuple(py::handle obj, std::size_t n, const char* arg);
// A dict (or subclass) check, and a snapshot of its items: converting the items may
// run Python code that changes the dict.
void check_dict(py::handle obj, const char* arg);
std::vector<std::pair<py::object, py::object>> dict_items(py::handle obj, const char* arg);

// Exact rationals. The engine's Rational has parts of any size ("big"), but what is
// read from Python is an int, or a fractions.Fraction whose numerator and denominator
// are ints, all in the signed 32-bit range; anything else is the engine's ValueError
// "Unable to parse Rational number". None gives nothing to get_option_big_rational.
Rational get_big_rational(py::handle obj);
std::optional<Rational> get_option_big_rational(py::handle obj);
py::object big_rational_to_py_fraction(const Rational& r);
// The same as arguments: the ValueError carries the note naming `arg`.
Rational to_rational(py::handle obj, const char* arg);
std::optional<Rational> to_optional_rational(py::handle obj, const char* arg);

// Elements of a sequence converted between two looks for a pending signal.
inline constexpr std::size_t kSignalCheckEvery = 4096;

template <class F>
void for_each_in_sequence(py::handle obj, const char* arg, const char* target, F&& f) {
    std::size_t n = sequence_length(obj, arg, target);
    for (std::size_t i = 0; i < n; ++i) {
        // A long conversion lets Ctrl-C through, as the engine's work after it does.
        if (i % kSignalCheckEvery == kSignalCheckEvery - 1 && PyErr_CheckSignals() < 0) throw py::error_already_set();
        PyObject* item = PySequence_GetItem(obj.ptr(), static_cast<Py_ssize_t>(i));
        if (!item) rethrow_with_note(arg);
        py::object holder = py::reinterpret_steal<py::object>(item);
        f(py::handle(holder));
    }
}

// Room reserved up front for a sequence's elements: its length is the caller's claim
// (any `__len__`), so longer sequences grow as their elements really arrive.
inline constexpr std::size_t kMaxSequenceReserve = 1024;

template <class T, class F>
std::vector<T> sequence_to_vector(py::handle obj, const char* arg, const char* target, F&& convert) {
    std::vector<T> out;
    out.reserve(std::min(sequence_length(obj, arg, target), kMaxSequenceReserve));
    for_each_in_sequence(obj, arg, target, [&](py::handle item) { out.push_back(convert(item)); });
    return out;
}

}  // namespace quorvane::python
