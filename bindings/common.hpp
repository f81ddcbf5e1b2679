#pragma once
// What the two extension modules (_tarvex and tarvex._measures) share: the owned reference,
// the translation of a C++ failure into a Python exception, and numbers written as Python
// writes them. Include after Python.h.
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "fatal.hpp"

namespace tarvex_bindings {

// A strong reference released when it goes out of scope, on every return and when a C++
// exception passes through (a failed allocation inside a loop over a Python sequence).
// Holds nullptr after a failed call; release() hands the reference on.
class Owned {
  public:
    explicit Owned(PyObject* object = nullptr) noexcept : object_(object) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // For calls that fill the slot or replace its reference in place (PyErr_Fetch,
    // PyErr_NormalizeException): whatever they leave there is owned.
    PyObject** slot() noexcept { return &object_; }

  private:
    PyObject* object_;
};

// A broken internal invariant: a one-line diagnostic on standard error, then `panic`, the
// module's PanicException (a BaseException, so a plain `except Exception` does not swallow
// it). Both modules raise the one class _tarvex creates.
inline void raise_panic(PyObject* panic, const char* message) {
    PySys_FormatStderr("tarvex: fatal error: %s\n", message);
    PyErr_SetString(panic, message);
}

// Runs the C++ part of a call and turns whatever it throws into a Python exception: a
// failed allocation into MemoryError, anything else (corvane::Fatal above all) into a panic.
template <typename Body>
PyObject* guarded(PyObject* panic, Body&& body) noexcept {
    try {
        return body();
    } catch (const corvane::Fatal& e) {
        raise_panic(panic, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory to convert the arguments or build the object");
    } catch (const std::exception& e) {
        raise_panic(panic, e.what());
    } catch (...) {
        raise_panic(panic, "unknown C++ exception");
    }
    return nullptr;
}

// A float as Python's repr writes it (0.05, 1e-30, inf, nan).
inline std::string float_repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return std::to_string(value);
    }
    std::string out(text);
    PyMem_Free(text);
    return out;
}

}  // namespace tarvex_bindings
