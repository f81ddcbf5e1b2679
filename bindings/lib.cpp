// The Python layer: the _tarvex extension module, its nine classes, the conversion of Python
// and NumPy arguments into the core's records, and the translation of every failure into a
// Python exception. No C++ exception crosses into the interpreter.
//
// The module, as it would read in Python (every argument is required; * marks keyword-only):
//
//     class SourceParameters:    # -> corvane::SourceParameters
//         def __new__(cls, *, corner_frequency_constant, corner_frequency_alpha,
//                     rupture_velocity_fraction, rupture_velocity_shallow,
//                     rupture_velocity_deep, rupture_velocity_sigma): ...  # floats, kept as float32
//     class PathParameters:      # -> corvane::PathParameters
//         def __new__(cls, *, rayset, path_duration_model): ...  # ray codes 0 .. 1000; 0, 1, 2, 11 or 12
//     class SiteParameters:      # -> corvane::SiteParameters
//         def __new__(cls, *, fmax_hz): ...
//     class RecordParameters:    # -> corvane::RecordParameters
//         def __new__(cls, *, duration_s, dt): ...
//     class HfConfig:            # -> corvane::HfConfig, a copy of the four records
//         def __new__(cls, *, source, path, site, record): ...
//     class FaultSegment:        # -> corvane::Segment
//         def __new__(cls, *, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg,
//                     top_depth_km, subfault_length_km, subfault_width_km,
//                     hypocentre_along_strike_km, hypocentre_down_dip_km,
//                     slip, rise_time_s, rupture_time_s, stress_drop_bars): ...
//                     # ten floats, then four 2-D float32 grids (down_dip, along_strike)
//     class SlipModel:           # -> corvane::StochModel, a copy of the segments
//         def __new__(cls, segments): ...  # a non-empty sequence of FaultSegment
//         subfault_count: int              # read-only
//     class VelocityModel1D:     # -> the checked layers, std::vector<corvane::InputLayer>
//         def __new__(cls, *, thickness_km, vp_km_s, vsh_km_s, density_g_cm3,
//                     quality_factor_p, quality_factor_s, vs_moho_km_s): ...
//                     # 1-D arrays: float32, float64, float64, float64, float32, float32; a
//                     # positive float, finite in float32
//         layer_count: int                 # read-only, layers left above the Moho
//     class Simulator:           # -> corvane::sim::Simulator
//         def __new__(cls, config, slip_model, velocity_model): ...
//         def run_stations(self, *, latitude_deg, longitude_deg, station_seed, kappa_s,
//                          q_frequency_exponent) -> numpy.ndarray: ...
//                          # 1-D float32 arrays (uint64 seeds) of one length n; returns
//                          # float32 (3, n, ndata) in cm/s^2, components 090, 000, vertical
//     __panic_exception__: type[BaseException]  # PanicException: a broken invariant of the core
//
// Every class is immutable and final, compares and hashes by identity and cannot be pickled;
// an instance owns one C++ value, built in __new__ and destroyed in tp_dealloc. The classes
// live in the module state (multi-phase initialisation), listed once in kClasses.
//
// Sections: module state, owned references and errors (bindings/common.hpp), argument matching, scalar and array
// conversions, instances, the parameter, model and simulator classes, types, module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common.hpp"
#include "config.hpp"
#include "fatal.hpp"
#include "format.hpp"
#include "input.hpp"
#include "state.hpp"
#include "sim/checks.hpp"
#include "sim/simulator.hpp"

namespace {

// ---- Module state ----------------------------------------------------------------------

struct ModuleState {
    PyObject* panic_exception;
    PyTypeObject* fault_segment;
    PyTypeObject* slip_model;
    PyTypeObject* velocity_model;
    PyTypeObject* source_parameters;
    PyTypeObject* path_parameters;
    PyTypeObject* site_parameters;
    PyTypeObject* record_parameters;
    PyTypeObject* hf_config;
    PyTypeObject* simulator;
};

ModuleState* state_of_module(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Every class is created from the module, and none can be subclassed, so the class of an
// instance (or the type handed to __new__) always leads back to its module's state.
ModuleState* state_of(PyTypeObject* type) { return static_cast<ModuleState*>(PyType_GetModuleState(type)); }

// ---- Owned references and errors ----------------------------------------------------------

using tarvex_bindings::guarded;
using tarvex_bindings::Owned;
using tarvex_bindings::raise_panic;

// Re-raises a pending TypeError from a conversion as a TypeError that names the argument and
// keeps the conversion's own message; other exceptions (OverflowError, ...) pass unchanged.
void name_type_error(const char* label) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    Owned type, value, traceback;
    PyErr_Fetch(type.slot(), value.slot(), traceback.slot());
    PyErr_NormalizeException(type.slot(), value.slot(), traceback.slot());
    const Owned text(value ? PyObject_Str(value.get()) : nullptr);
    if (!text) return;  // str() of the error failed; that error is now pending
    PyErr_Format(PyExc_TypeError, "%s: %U", label, text.get());
}

// The name a type's tp_name holds, read through the stable API: "int" and "numpy.ndarray" for
// static types, "builtins.FaultSegment" for this module's classes (the names of their PyType_Spec),
// the bare name for a class defined in Python.
std::string type_name(PyTypeObject* type) {
    const Owned module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    const Owned qualname(PyType_GetQualName(type));
    const Owned name(PyType_GetName(type));
    const char* module_text =
        module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    const char* qualname_text = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
    const char* name_text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (qualname_text == nullptr || name_text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    if (module_text == nullptr) PyErr_Clear();
    const bool builtin = module_text != nullptr && std::strcmp(module_text, "builtins") == 0;
    if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0)
        return builtin ? std::string("builtins.") + qualname_text : std::string(name_text);
    if (builtin || module_text == nullptr) return qualname_text;
    return std::string(module_text) + "." + qualname_text;
}

std::string argument_label(const char* name) { return std::string("argument '") + name + "'"; }

// ---- Argument matching -----------------------------------------------------------------

// 'a', 'b' and 'c'
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += (k + 1 == names.size()) ? " and " : ", ";
        out += std::string("'") + names[k] + "'";
    }
    return out;
}

// Matches a call against a signature whose first `positional` parameters may be given by
// position or keyword and whose others are keyword-only; every parameter is required. On
// success `out` holds borrowed references, valid for the call. Nothing is converted here.
template <std::size_t N>
bool match_arguments(const char* callee, PyObject* args, PyObject* kwargs, const char* const (&names)[N],
                     std::size_t positional, PyObject* (&out)[N]) {
    for (auto& slot : out) slot = nullptr;
    const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
    if (static_cast<std::size_t>(given) > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", callee, positional,
                     positional == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t k = 0; k < given; ++k) out[k] = PyTuple_GetItem(args, k);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", callee);
                return false;
            }
            std::size_t index = N;
            for (std::size_t k = 0; k < N; ++k) {
                if (PyUnicode_CompareWithASCIIString(key, names[k]) == 0) {
                    index = k;
                    break;
                }
            }
            if (index == N) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", callee, key);
                return false;
            }
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", callee, names[index]);
                return false;
            }
            out[index] = value;
        }
    }
    std::vector<const char*> missing;
    for (std::size_t k = 0; k < positional; ++k)
        if (out[k] == nullptr) missing.push_back(names[k]);
    const char* kind = "positional";
    if (missing.empty()) {
        kind = "keyword-only";
        for (std::size_t k = positional; k < N; ++k)
            if (out[k] == nullptr) missing.push_back(names[k]);
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", callee, missing.size(), kind,
                     missing.size() == 1 ? "" : "s", quoted_names(missing).c_str());
        return false;
    }
    return true;
}

// ---- Scalar conversions ------------------------------------------------------------------

// Whatever float() accepts, rounded to the nearest single-precision value; no range check,
// so values beyond the single-precision range become infinities.
bool to_f32(PyObject* obj, const char* name, float& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        name_type_error(argument_label(name).c_str());
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

bool to_f64(PyObject* obj, const char* name, double& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        name_type_error(argument_label(name).c_str());
        return false;
    }
    out = value;
    return true;
}

// A Python integer or anything usable as an index (NumPy integers, not floats), as i32.
bool to_i32(PyObject* obj, const std::string& label, std::int32_t& out) {
    const Owned index(PyNumber_Index(obj));
    if (!index) {
        name_type_error(label.c_str());
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Format(PyExc_OverflowError, "%s: %S does not fit in a signed 32-bit integer", label.c_str(), index.get());
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

// The items of a sequence argument as a tuple (the same object for a tuple); `message` is the
// TypeError of an object that cannot be iterated.
PyObject* sequence_items(PyObject* sequence, const char* message) {
    const Owned fast(PySequence_Fast(sequence, message));
    return fast ? PySequence_Tuple(fast.get()) : nullptr;
}

// A string is a sequence of characters, never a list of values here. Bytes are a sequence
// of integers and are taken as one.
bool is_string_like(PyObject* obj) { return PyUnicode_Check(obj); }

// ---- Array checks ------------------------------------------------------------------------

// A NumPy array of exactly this dimensionality and dtype, in native byte order; the array
// is read in place and never converted.
PyArrayObject* array_argument(PyObject* obj, const char* name, int ndim, int typenum, const char* dtype_name) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a %d-D %s NumPy array, got %s", name, ndim, dtype_name,
                     type_name(Py_TYPE(obj)).c_str());
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != ndim || !PyArray_EquivTypenums(PyArray_TYPE(array), typenum) ||
        !PyArray_ISNOTSWAPPED(array)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a %d-D %s NumPy array, got a %d-D %S array", name, ndim,
                     dtype_name, PyArray_NDIM(array), reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        return nullptr;
    }
    return array;
}

// Arrays read as plain memory must be contiguous and aligned; an empty array always is.
bool require_contiguous(PyArrayObject* array, const char* name) {
    if (PyArray_SIZE(array) == 0) return true;
    if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) return true;
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': the array must be contiguous and aligned (a strided view such as a[::2] is "
                 "not); pass numpy.ascontiguousarray(...) instead",
                 name);
    return false;
}

template <typename T>
const T* data_of(PyArrayObject* array) {
    return static_cast<const T*>(PyArray_DATA(array));
}

// Element [r, c] of a 2-D float32 array with any strides (negative, transposed, unaligned).
float element_2d(PyArrayObject* array, npy_intp r, npy_intp c) {
    const char* at = PyArray_BYTES(array) + r * PyArray_STRIDE(array, 0) + c * PyArray_STRIDE(array, 1);
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::string shape_text(PyArrayObject* grid) {
    return "(" + std::to_string(PyArray_DIM(grid, 0)) + ", " + std::to_string(PyArray_DIM(grid, 1)) + ")";
}

// ---- Instances ---------------------------------------------------------------------------

struct PyFaultSegment {
    PyObject_HEAD corvane::Segment inner;
};
struct PySlipModel {
    PyObject_HEAD corvane::StochModel inner;
};
struct PyVelocityModel {
    PyObject_HEAD std::vector<corvane::InputLayer> input;
};
struct PySourceParameters {
    PyObject_HEAD corvane::SourceParameters inner;
};
struct PyPathParameters {
    PyObject_HEAD corvane::PathParameters inner;
};
struct PySiteParameters {
    PyObject_HEAD corvane::SiteParameters inner;
};
struct PyRecordParameters {
    PyObject_HEAD corvane::RecordParameters inner;
};
struct PyHfConfig {
    PyObject_HEAD corvane::HfConfig inner;
};
struct PySimulator {
    PyObject_HEAD corvane::sim::Simulator inner;
};

// A new instance of `type` that owns `value`. The object memory comes zeroed from
// tp_alloc; the C++ value is moved into place.
template <typename Wrapper, typename Value>
PyObject* adopt(PyTypeObject* type, Value Wrapper::*field, Value&& value) {
    const auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (object == nullptr) return nullptr;
    new (&(reinterpret_cast<Wrapper*>(object)->*field)) Value(std::move(value));
    return object;
}

template <typename>
struct MemberOf;
template <typename Wrapper, typename Value>
struct MemberOf<Value Wrapper::*> {
    using Owner = Wrapper;
    using Type = Value;
};

// tp_dealloc: destroys the owned C++ value, then frees the object.
template <auto field>
void release(PyObject* object) {
    using Member = MemberOf<decltype(field)>;
    using Value = typename Member::Type;
    PyTypeObject* type = Py_TYPE(object);
    (reinterpret_cast<typename Member::Owner*>(object)->*field).~Value();
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(object);
    Py_DECREF(type);  // instances of heap types hold a reference to their class
}

template <typename Wrapper>
auto& inner_of(PyObject* object) {
    return reinterpret_cast<Wrapper*>(object)->inner;
}

// An argument that must be an instance of exactly one of this module's classes.
bool require_instance(PyObject* obj, PyTypeObject* type, const char* name) {
    if (Py_TYPE(obj) == type) return true;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, type_name(type).c_str(),
                 type_name(Py_TYPE(obj)).c_str());
    return false;
}

// ---- Parameter classes -------------------------------------------------------------------

PyObject* source_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"corner_frequency_constant", "corner_frequency_alpha",
                                            "rupture_velocity_fraction", "rupture_velocity_shallow",
                                            "rupture_velocity_deep",     "rupture_velocity_sigma"};
        PyObject* given[6];
        if (!match_arguments("SourceParameters", args, kwargs, names, 0, given)) return nullptr;
        float values[6];
        for (std::size_t k = 0; k < 6; ++k)
            if (!to_f32(given[k], names[k], values[k])) return nullptr;
        corvane::SourceParameters record{values[0], values[1], {values[2], values[3], values[4], values[5]}};
        return adopt(type, &PySourceParameters::inner, std::move(record));
    });
}

PyObject* path_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"rayset", "path_duration_model"};
        PyObject* given[2];
        if (!match_arguments("PathParameters", args, kwargs, names, 0, given)) return nullptr;

        PyObject* rays = given[0];
        if (is_string_like(rays) || !PySequence_Check(rays)) {
            PyErr_Format(PyExc_TypeError, "argument 'rayset': expected a sequence of integers, got %s",
                         type_name(Py_TYPE(rays)).c_str());
            return nullptr;
        }
        const Owned items(sequence_items(rays, "argument 'rayset': expected a sequence of integers"));
        if (!items) return nullptr;
        const Py_ssize_t count = PyTuple_Size(items.get());
        std::vector<corvane::RayType> rayset;
        rayset.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t k = 0; k < count; ++k) {
            std::int32_t code;
            if (!to_i32(PyTuple_GetItem(items.get(), k), "argument 'rayset', element " + std::to_string(k), code))
                return nullptr;
            rayset.push_back(corvane::RayType{code});
        }

        std::int32_t code;
        if (!to_i32(given[1], argument_label(names[1]), code)) return nullptr;
        // Every value is converted before any is checked.
        for (std::size_t k = 0; k < rayset.size(); ++k) {
            if (const auto error = corvane::sim::check_ray_code(rayset[k].code, k)) {
                PyErr_SetString(PyExc_ValueError, error->text().c_str());
                return nullptr;
            }
        }
        const auto model = corvane::PathDurationModel::from_deck(code);
        if (!model) {
            PyErr_Format(PyExc_ValueError, "path_duration_model %d is not one of 0, 1, 2, 11, 12",
                         static_cast<int>(code));
            return nullptr;
        }
        corvane::PathParameters record{std::move(rayset), *model};
        return adopt(type, &PyPathParameters::inner, std::move(record));
    });
}

PyObject* site_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"fmax_hz"};
        PyObject* given[1];
        if (!match_arguments("SiteParameters", args, kwargs, names, 0, given)) return nullptr;
        corvane::SiteParameters record{};
        if (!to_f32(given[0], names[0], record.f_max_hz)) return nullptr;
        return adopt(type, &PySiteParameters::inner, std::move(record));
    });
}

PyObject* record_parameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"duration_s", "dt"};
        PyObject* given[2];
        if (!match_arguments("RecordParameters", args, kwargs, names, 0, given)) return nullptr;
        corvane::RecordParameters record{};
        if (!to_f32(given[0], names[0], record.duration_s) || !to_f32(given[1], names[1], record.dt_s)) return nullptr;
        return adopt(type, &PyRecordParameters::inner, std::move(record));
    });
}

PyObject* hf_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"source", "path", "site", "record"};
        PyObject* given[4];
        if (!match_arguments("HfConfig", args, kwargs, names, 0, given)) return nullptr;
        if (!require_instance(given[0], state->source_parameters, names[0]) ||
            !require_instance(given[1], state->path_parameters, names[1]) ||
            !require_instance(given[2], state->site_parameters, names[2]) ||
            !require_instance(given[3], state->record_parameters, names[3]))
            return nullptr;
        corvane::HfConfig record{inner_of<PySourceParameters>(given[0]), inner_of<PyPathParameters>(given[1]),
                                 inner_of<PySiteParameters>(given[2]), inner_of<PyRecordParameters>(given[3])};
        return adopt(type, &PyHfConfig::inner, std::move(record));
    });
}

// ---- Model classes -----------------------------------------------------------------------

PyObject* fault_segment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"longitude_deg",
                                            "latitude_deg",
                                            "strike_deg",
                                            "dip_deg",
                                            "rake_deg",
                                            "top_depth_km",
                                            "subfault_length_km",
                                            "subfault_width_km",
                                            "hypocentre_along_strike_km",
                                            "hypocentre_down_dip_km",
                                            "slip",
                                            "rise_time_s",
                                            "rupture_time_s",
                                            "stress_drop_bars"};
        constexpr std::size_t scalar_count = 10;
        PyObject* given[14];
        if (!match_arguments("FaultSegment", args, kwargs, names, 0, given)) return nullptr;
        float scalars[scalar_count];
        for (std::size_t k = 0; k < scalar_count; ++k)
            if (!to_f32(given[k], names[k], scalars[k])) return nullptr;
        PyArrayObject* grids[4];
        for (std::size_t k = 0; k < 4; ++k) {
            grids[k] = array_argument(given[scalar_count + k], names[scalar_count + k], 2, NPY_FLOAT32, "float32");
            if (grids[k] == nullptr) return nullptr;
        }
        PyArrayObject* const slip = grids[0];
        PyArrayObject* const rise = grids[1];
        PyArrayObject* const trup = grids[2];
        PyArrayObject* const stress = grids[3];

        const npy_intp rows = PyArray_DIM(slip, 0);
        const npy_intp cols = PyArray_DIM(slip, 1);
        for (PyArrayObject* grid : grids) {
            if (PyArray_DIM(grid, 0) != rows || PyArray_DIM(grid, 1) != cols) {
                const std::string message = "slip " + shape_text(slip) + ", rise_time_s " + shape_text(rise) +
                                            ", rupture_time_s " + shape_text(trup) + " and stress_drop_bars " +
                                            shape_text(stress) +
                                            " must have the same shape -- they describe the same subfaults";
                PyErr_SetString(PyExc_ValueError, message.c_str());
                return nullptr;
            }
        }
        // Row by row whatever the memory layout, so the first bad value reported is the
        // first in the grid's own order.
        for (npy_intp r = 0; r < rows; ++r) {
            for (npy_intp c = 0; c < cols; ++c) {
                const float value = element_2d(stress, r, c);
                if (!(std::isfinite(value) && value > 0.0f)) {
                    const std::string message =
                        "stress_drop_bars must be positive and finite everywhere; got " + corvane::format_number(value);
                    PyErr_SetString(PyExc_ValueError, message.c_str());
                    return nullptr;
                }
            }
        }
        if (rows == 0 || cols == 0) {
            PyErr_SetString(PyExc_ValueError, "a segment needs at least one subfault; got an empty grid");
            return nullptr;
        }

        std::vector<corvane::Subfault> subfaults;
        subfaults.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        for (npy_intp r = 0; r < rows; ++r) {
            for (npy_intp c = 0; c < cols; ++c) {
                subfaults.push_back(corvane::Subfault{corvane::Slip{element_2d(slip, r, c)}, element_2d(rise, r, c),
                                                      element_2d(trup, r, c), element_2d(stress, r, c)});
            }
        }
        corvane::Segment segment = corvane::SegmentBuilder()
                                       .fault_lon_deg(scalars[0])
                                       .fault_lat_deg(scalars[1])
                                       .along_strike_count(static_cast<std::size_t>(cols))
                                       .down_dip_count(static_cast<std::size_t>(rows))
                                       .subfault_length_km(scalars[6])
                                       .subfault_width_km(scalars[7])
                                       .strike_deg(scalars[2])
                                       .dip_deg(scalars[3])
                                       .rake_deg(scalars[4])
                                       .top_depth_km(scalars[5])
                                       .hypocentre_along_strike_km(scalars[8])
                                       .hypocentre_down_dip_km(scalars[9])
                                       .subfaults(std::move(subfaults))
                                       .build();
        return adopt(type, &PyFaultSegment::inner, std::move(segment));
    });
}

PyObject* slip_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"segments"};
        PyObject* given[1];
        if (!match_arguments("SlipModel", args, kwargs, names, 1, given)) return nullptr;
        PyObject* sequence = given[0];
        if (is_string_like(sequence) || !PySequence_Check(sequence)) {
            PyErr_Format(PyExc_TypeError, "argument 'segments': expected a sequence of FaultSegment, got %s",
                         type_name(Py_TYPE(sequence)).c_str());
            return nullptr;
        }
        const Owned items(sequence_items(sequence, "argument 'segments': expected a sequence of FaultSegment"));
        if (!items) return nullptr;
        const Py_ssize_t count = PyTuple_Size(items.get());
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* item = PyTuple_GetItem(items.get(), k);
            if (Py_TYPE(item) != state->fault_segment) {
                PyErr_Format(PyExc_TypeError, "argument 'segments': element %zd is %s, not FaultSegment", k,
                             type_name(Py_TYPE(item)).c_str());
                return nullptr;
            }
        }
        if (count == 0) {
            PyErr_SetString(PyExc_ValueError, "a slip model needs at least one segment");
            return nullptr;
        }
        std::vector<corvane::Segment> segments;
        segments.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t k = 0; k < count; ++k)
            segments.push_back(inner_of<PyFaultSegment>(PyTuple_GetItem(items.get(), k)));
        corvane::StochModel model(std::move(segments));
        return adopt(type, &PySlipModel::inner, std::move(model));
    });
}

PyObject* slip_model_subfault_count(PyObject* self, void*) {
    return PyLong_FromSize_t(inner_of<PySlipModel>(self).subfault_count);
}

PyObject* velocity_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"thickness_km",     "vp_km_s",          "vsh_km_s",    "density_g_cm3",
                                            "quality_factor_p", "quality_factor_s", "vs_moho_km_s"};
        PyObject* given[7];
        if (!match_arguments("VelocityModel1D", args, kwargs, names, 0, given)) return nullptr;
        struct Property {
            int typenum;
            const char* dtype_name;
        };
        static const Property properties[6] = {{NPY_FLOAT32, "float32"}, {NPY_FLOAT64, "float64"},
                                               {NPY_FLOAT64, "float64"}, {NPY_FLOAT64, "float64"},
                                               {NPY_FLOAT32, "float32"}, {NPY_FLOAT32, "float32"}};
        PyArrayObject* arrays[6];
        for (std::size_t k = 0; k < 6; ++k) {
            arrays[k] = array_argument(given[k], names[k], 1, properties[k].typenum, properties[k].dtype_name);
            if (arrays[k] == nullptr) return nullptr;
        }
        double vs_moho_km_s;
        if (!to_f64(given[6], names[6], vs_moho_km_s)) return nullptr;
        for (std::size_t k = 0; k < 6; ++k)
            if (!require_contiguous(arrays[k], names[k])) return nullptr;

        const npy_intp count = PyArray_DIM(arrays[0], 0);
        bool equal = true;
        for (PyArrayObject* array : arrays) equal = equal && PyArray_DIM(array, 0) == count;
        if (!equal) {
            std::string message = "every layer property must have one entry per layer. Got lengths [";
            for (std::size_t k = 0; k < 6; ++k) {
                if (k > 0) message += ", ";
                message += std::to_string(PyArray_DIM(arrays[k], 0));
            }
            message += "] for (thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s)";
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return nullptr;
        }

        std::vector<corvane::InputLayer> layers;
        layers.reserve(static_cast<std::size_t>(count));
        for (npy_intp i = 0; i < count; ++i) {
            layers.push_back(corvane::InputLayer{0.0f, data_of<float>(arrays[0])[i], data_of<double>(arrays[1])[i],
                                                 data_of<double>(arrays[2])[i], data_of<double>(arrays[3])[i],
                                                 data_of<float>(arrays[4])[i], data_of<float>(arrays[5])[i]});
        }
        if (const auto message = corvane::sim::check_vs_moho(vs_moho_km_s)) {
            PyErr_SetString(PyExc_ValueError, message->c_str());
            return nullptr;
        }
        auto built = corvane::build_velocity_model(layers, vs_moho_km_s);
        if (auto* error = std::get_if<corvane::ModelError>(&built)) {
            PyErr_SetString(PyExc_ValueError, error->text().c_str());
            return nullptr;
        }
        return adopt(type, &PyVelocityModel::input, std::move(std::get<std::vector<corvane::InputLayer>>(built)));
    });
}

PyObject* velocity_model_layer_count(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<PyVelocityModel*>(self)->input.size());
}

// ---- Simulator ---------------------------------------------------------------------------

PyObject* simulator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(type);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"config", "slip_model", "velocity_model"};
        PyObject* given[3];
        if (!match_arguments("Simulator", args, kwargs, names, 3, given)) return nullptr;
        if (!require_instance(given[0], state->hf_config, names[0]) ||
            !require_instance(given[1], state->slip_model, names[1]) ||
            !require_instance(given[2], state->velocity_model, names[2]))
            return nullptr;
        auto built = corvane::sim::Simulator::build(inner_of<PyHfConfig>(given[0]), inner_of<PySlipModel>(given[1]),
                                                    reinterpret_cast<PyVelocityModel*>(given[2])->input);
        if (auto* error = std::get_if<corvane::sim::SimError>(&built)) {
            PyErr_SetString(PyExc_ValueError, error->text().c_str());
            return nullptr;
        }
        return adopt(type, &PySimulator::inner, std::move(std::get<corvane::sim::Simulator>(built)));
    });
}

// The five station arrays of one batch, read in place while the interpreter lock is released.
struct Batch {
    const float* latitude_deg;
    const float* longitude_deg;
    const std::uint64_t* station_seed;
    const float* kappa_s;
    const float* q_frequency_exponent;
    std::size_t station_count;
};

// How the lock-free part of a call ended; the exception is raised once the lock is back.
struct BatchOutcome {
    enum Kind { Done, OutOfMemory, Fatal, NonFinite, Interrupted } kind = Done;
    std::string message;
    std::size_t station = 0;  // the station being simulated when the run stopped
    bool in_station = false;  // false when the result buffer could not be allocated
};

void keep_message(BatchOutcome& outcome, BatchOutcome::Kind kind, const char* text) noexcept {
    outcome.kind = kind;
    try {
        outcome.message = text;
    } catch (...) {
        outcome.message.clear();
    }
}

// The result buffer comes from the interpreter's allocator (so that tracemalloc sees it) and
// is allocated and freed with the lock held.
float* new_result_buffer(std::size_t bytes) noexcept {
    return static_cast<float*>(PyMem_Calloc(bytes == 0 ? 1 : bytes, 1));
}

void free_result_buffer(void* buffer) noexcept { PyMem_Free(buffer); }

// A pending Ctrl-C must stop a long batch within about a second, so between stations the
// lock is taken back briefly (at most every 50 ms, so that threads sharing the lock barely
// notice) and the interpreter is asked whether it has an exception to raise: a signal in the
// main thread, or an exception sent to this thread by another one (the thread pool's runner
// sends KeyboardInterrupt to its workers). Calling a function written in Python is what
// delivers the latter.
class InterruptCheck {
  public:
    explicit InterruptCheck(PyThreadState*& saved) : saved_(saved), last_(std::chrono::steady_clock::now()) {}

    // True when the batch must stop; the exception is then pending and is raised by the caller.
    bool due() noexcept {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(50)) return false;
        last_ = now;
        PyEval_RestoreThread(saved_);
        bool stop = PyErr_CheckSignals() != 0;
        if (!stop) {
            const Owned result(PyObject_CallNoArgs(python_noop()));  // released before the lock is let go
            stop = !result;
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        if (stop) PyErr_Fetch(&type, &value, &traceback);  // kept out of the interpreter while the lock is let go
        pending_type_ = type, pending_value_ = value, pending_traceback_ = traceback;
        saved_ = PyEval_SaveThread();
        return stop;
    }

    // With the lock held: raises the exception that stopped the batch.
    void restore() noexcept { PyErr_Restore(pending_type_, pending_value_, pending_traceback_); }

  private:
    static PyObject* python_noop() noexcept {
        // One per process, never released: a lambda compiled once, with the lock held.
        static PyObject* noop = [] {
            const Owned globals(PyDict_New());
            if (!globals) return static_cast<PyObject*>(nullptr);
            PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
            const Owned code(Py_CompileString("lambda: None", "<tarvex>", Py_eval_input));
            return code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr;
        }();
        return noop != nullptr ? noop : Py_None;  // calling None fails, which stops the batch loudly
    }

    PyThreadState*& saved_;
    std::chrono::steady_clock::time_point last_;
    PyObject *pending_type_ = nullptr, *pending_value_ = nullptr, *pending_traceback_ = nullptr;
};

// A size in GiB with three significant digits, for messages.
std::string gibibytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

// The first sample of a station's record that is not a finite number, as (component, sample).
std::optional<std::pair<std::size_t, std::size_t>> first_non_finite(const std::vector<float>& acc, std::size_t ndata) {
    for (std::size_t k = 0; k < acc.size(); ++k)
        if (!std::isfinite(acc[k])) return std::pair{k / ndata, k % ndata};
    return std::nullopt;
}

// Runs every station of the batch into the zero-filled (3, n_station, ndata) buffer, one
// station after another. Runs without the interpreter lock (but for the interrupt checks),
// so it touches no Python object otherwise; on failure the caller releases the buffer, with
// the lock, and no partial result leaves.
BatchOutcome run_batch(const corvane::sim::Simulator& simulator, const Batch& batch, std::size_t ndata, float* buffer,
                       InterruptCheck& interrupt) noexcept {
    BatchOutcome outcome;
    outcome.in_station = true;
    try {
        const std::size_t n = batch.station_count;
        for (std::size_t i = 0; i < n; ++i) {
            outcome.station = i;
            if (i > 0 && interrupt.due()) {
                outcome.kind = BatchOutcome::Interrupted;
                break;
            }
            corvane::Station station{batch.longitude_deg[i], batch.latitude_deg[i], "station-" + std::to_string(i),
                                     batch.kappa_s[i], batch.q_frequency_exponent[i]};
            const corvane::sim::Simulation simulation = simulator.run(std::move(station), batch.station_seed[i]);
            if (simulation.acc.size() != 3 * ndata) {
                corvane::fatal("a station run returned " + std::to_string(simulation.acc.size()) +
                               " samples, expected 3 x " + std::to_string(ndata));
            }
            // A sample that is not a number must never pass for a result.
            if (const auto at = first_non_finite(simulation.acc, ndata)) {
                static const char* const components[] = {"090", "000", "vertical"};
                outcome.kind = BatchOutcome::NonFinite;
                outcome.message = std::string("component ") + components[at->first] + ", sample " +
                                  std::to_string(at->second) + " is " +
                                  corvane::format_number(simulation.acc[at->first * ndata + at->second]);
                break;
            }
            for (std::size_t c = 0; c < 3; ++c) {
                std::memcpy(buffer + (c * n + i) * ndata, simulation.acc.data() + c * ndata, ndata * sizeof(float));
            }
        }
        if (outcome.kind == BatchOutcome::Done) return outcome;
    } catch (const corvane::Fatal& e) {
        keep_message(outcome, BatchOutcome::Fatal, e.what());
    } catch (const std::bad_alloc&) {
        outcome.kind = BatchOutcome::OutOfMemory;
    } catch (const std::exception& e) {
        keep_message(outcome, BatchOutcome::Fatal, e.what());
    } catch (...) {
        keep_message(outcome, BatchOutcome::Fatal, "unknown C++ exception");
    }
    return outcome;
}

constexpr const char* kResultCapsule = "_tarvex.result_buffer";

void release_result_capsule(PyObject* capsule) { free_result_buffer(PyCapsule_GetPointer(capsule, kResultCapsule)); }

// Hands the buffer to NumPy without a copy: a capsule owns it and becomes the array's base,
// so the buffer lives exactly as long as the array (and any view of it).
PyObject* result_array(float* buffer, std::size_t n, std::size_t ndata) {
    Owned owner(PyCapsule_New(buffer, kResultCapsule, release_result_capsule));
    if (!owner) {
        free_result_buffer(buffer);
        return nullptr;
    }
    const auto row = static_cast<npy_intp>(ndata * sizeof(float));
    npy_intp dims[3] = {3, static_cast<npy_intp>(n), static_cast<npy_intp>(ndata)};
    npy_intp strides[3] = {static_cast<npy_intp>(n) * row, row, static_cast<npy_intp>(sizeof(float))};
    Owned array(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT32), 3, dims, strides, buffer,
                                     NPY_ARRAY_CARRAY, nullptr));
    if (!array) return nullptr;  // the capsule, released, frees the buffer
    // Takes the capsule even on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return nullptr;
    return array.release();
}

PyObject* simulator_run_stations(PyObject* self, PyObject* args, PyObject* kwargs) {
    ModuleState* state = state_of(Py_TYPE(self));
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* const names[] = {"latitude_deg", "longitude_deg", "station_seed", "kappa_s",
                                            "q_frequency_exponent"};
        static const int typenums[] = {NPY_FLOAT32, NPY_FLOAT32, NPY_UINT64, NPY_FLOAT32, NPY_FLOAT32};
        static const char* const dtype_names[] = {"float32", "float32", "uint64", "float32", "float32"};
        PyObject* given[5];
        if (!match_arguments("run_stations", args, kwargs, names, 0, given)) return nullptr;
        PyArrayObject* arrays[5];
        for (std::size_t k = 0; k < 5; ++k) {
            arrays[k] = array_argument(given[k], names[k], 1, typenums[k], dtype_names[k]);
            if (arrays[k] == nullptr) return nullptr;
        }
        for (std::size_t k = 0; k < 5; ++k)
            if (!require_contiguous(arrays[k], names[k])) return nullptr;
        const npy_intp n = PyArray_DIM(arrays[0], 0);
        bool equal = true;
        for (PyArrayObject* array : arrays) equal = equal && PyArray_DIM(array, 0) == n;
        if (!equal) {
            std::string message = "station arrays must all have the same length; got lengths [";
            for (std::size_t k = 0; k < 5; ++k) {
                if (k > 0) message += ", ";
                message += std::to_string(PyArray_DIM(arrays[k], 0));
            }
            message += "] for (latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)";
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return nullptr;
        }

        // Station values that cannot give a record are refused before any station runs.
        for (npy_intp i = 0; i < n; ++i) {
            const corvane::Station station{data_of<float>(arrays[1])[i], data_of<float>(arrays[0])[i], std::string(),
                                           data_of<float>(arrays[3])[i], data_of<float>(arrays[4])[i]};
            if (const auto message = corvane::sim::check_station(station, static_cast<std::size_t>(i))) {
                PyErr_SetString(PyExc_ValueError, message->c_str());
                return nullptr;
            }
        }

        const corvane::sim::Simulator& simulator = inner_of<PySimulator>(self);
        const std::uint64_t ndata64 = simulator.ndata();
        // 3 * n * ndata floats must be addressable and describable by NumPy's signed sizes
        // (a record of infinite duration asks for the largest count of samples). NumPy sizes
        // every non-zero axis even of an empty array, so one station's three traces must fit
        // on their own as well.
        std::size_t ndata = 0, station_bytes = 0, bytes = 0;
        if (ndata64 > static_cast<std::uint64_t>(NPY_MAX_INTP) ||
            __builtin_mul_overflow(static_cast<std::size_t>(ndata64), 3 * sizeof(float), &station_bytes) ||
            station_bytes > static_cast<std::size_t>(NPY_MAX_INTP) ||
            __builtin_mul_overflow(station_bytes, static_cast<std::size_t>(n), &bytes) ||
            bytes > static_cast<std::size_t>(NPY_MAX_INTP)) {
            return PyErr_Format(PyExc_MemoryError,
                                "the traces of %zd stations x 3 components x %llu samples would take more bytes "
                                "than an array can address",
                                n, static_cast<unsigned long long>(ndata64));
        }
        ndata = static_cast<std::size_t>(ndata64);
        const Batch batch{data_of<float>(arrays[0]), data_of<float>(arrays[1]), data_of<std::uint64_t>(arrays[2]),
                          data_of<float>(arrays[3]), data_of<float>(arrays[4]), static_cast<std::size_t>(n)};

        float* buffer = new_result_buffer(bytes);
        BatchOutcome outcome;
        PyThreadState* saved = nullptr;
        InterruptCheck interrupt(saved);
        if (buffer == nullptr) {
            outcome.kind = BatchOutcome::OutOfMemory;
            outcome.in_station = false;
        } else {
            saved = PyEval_SaveThread();
            outcome = run_batch(simulator, batch, ndata, buffer, interrupt);
            PyEval_RestoreThread(saved);
            if (outcome.kind != BatchOutcome::Done) free_result_buffer(buffer);
        }

        switch (outcome.kind) {
            case BatchOutcome::Done:
                return result_array(buffer, batch.station_count, ndata);
            case BatchOutcome::OutOfMemory:
                if (!outcome.in_station) {
                    return PyErr_Format(PyExc_MemoryError,
                                        "not enough memory for the traces of %zu stations x 3 components x %zu "
                                        "samples: %s GiB of float32; run fewer stations per call or a shorter "
                                        "record",
                                        batch.station_count, ndata, gibibytes(bytes).c_str());
                }
                return PyErr_Format(PyExc_MemoryError,
                                    "not enough memory for the work arrays of station %zu: its record of %zu "
                                    "samples and the transforms of its subfaults' time windows",
                                    outcome.station, ndata);
            case BatchOutcome::Fatal:
                raise_panic(state->panic_exception, outcome.message.c_str());
                return nullptr;
            case BatchOutcome::NonFinite:
                PyErr_Format(PyExc_ValueError,
                             "station %zu (latitude_deg %s, longitude_deg %s, kappa_s %s, q_frequency_exponent %s) "
                             "gave a sample that is not a finite number (%s): its inputs lie beyond what the "
                             "simulation can represent",
                             outcome.station, corvane::format_number(batch.latitude_deg[outcome.station]).c_str(),
                             corvane::format_number(batch.longitude_deg[outcome.station]).c_str(),
                             corvane::format_number(batch.kappa_s[outcome.station]).c_str(),
                             corvane::format_number(batch.q_frequency_exponent[outcome.station]).c_str(),
                             outcome.message.c_str());
                return nullptr;
            case BatchOutcome::Interrupted:
                interrupt.restore();
                return nullptr;
        }
        return nullptr;
    });
}

// ---- Types -------------------------------------------------------------------------------

#define TARVEX_EM_DASH "\xe2\x80\x94"

constexpr const char* kFaultSegmentDoc =
    "FaultSegment(*, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km, "
    "subfault_length_km, subfault_width_km, hypocentre_along_strike_km, hypocentre_down_dip_km, slip, "
    "rise_time_s, rupture_time_s, stress_drop_bars)\n--\n\n"
    "One fault segment: geometry plus the four subfault grids.\n\n"
    "Grids are `(down_dip, along_strike)` for `slip`/`rise`/`trup`/`stress_drop_bars` and the\n"
    "row order the `.stoch` format itself uses.";

constexpr const char* kSlipModelDoc =
    "SlipModel(segments)\n--\n\n"
    "A whole slip model: one or more [`PyFaultSegment`].";

constexpr const char* kVelocityModelDoc =
    "VelocityModel1D(*, thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s, "
    "vs_moho_km_s)\n--\n\n"
    "The 1-D velocity model, already truncated at the Moho.";

constexpr const char* kSourceParametersDoc =
    "SourceParameters(*, corner_frequency_constant, corner_frequency_alpha, rupture_velocity_fraction, "
    "rupture_velocity_shallow, rupture_velocity_deep, rupture_velocity_sigma)\n--\n\n"
    "The earthquake source: how strong the high-frequency radiation is, and how fast the\n"
    "rupture travels.";

constexpr const char* kPathParametersDoc =
    "PathParameters(*, rayset, path_duration_model)\n--\n\n"
    "The path from source to site shared by every station: which rays, and how duration grows\n"
    "with distance.";

constexpr const char* kSiteParametersDoc =
    "SiteParameters(*, fmax_hz)\n--\n\n"
    "The near-surface parameters shared by every station.\n\n"
    "Quarter-wavelength site amplification is always applied and is not a field here.";

constexpr const char* kRecordParametersDoc =
    "RecordParameters(*, duration_s, dt)\n--\n\n"
    "The shape of the record to produce.";

constexpr const char* kHfConfigDoc =
    "HfConfig(*, source, path, site, record)\n--\n\n"
    "Everything needed to simulate, with nothing about where the inputs came from.";

constexpr const char* kSimulatorDoc =
    "Simulator(config, slip_model, velocity_model)\n--\n\n"
    "A configured simulation, ready to run stations against.\n\n"
    "Built once per source; the station-independent work " TARVEX_EM_DASH
    " the air layer, the slip-model\n"
    "normalisation, the moment scaling " TARVEX_EM_DASH
    " happens here rather than per station.\n\n"
    "# Threads, not processes\n\n"
    "`run_stations` releases the GIL and takes `&self`, so one of these can be shared across a\n"
    "**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\n"
    "send it between processes, and a silent re-normalisation on the far side is a worse\n"
    "failure than a loud one here.";

constexpr const char* kRunStationsDoc =
    "run_stations($self, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)\n--\n\n"
    "Simulate a batch of stations.\n\n"
    "Returns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with components\n"
    "ordered 090/000/vertical.";

PyGetSetDef slip_model_getset[] = {
    {"subfault_count", slip_model_subfault_count, nullptr, "Total subfaults across all segments", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef velocity_model_getset[] = {
    {"layer_count", velocity_model_layer_count, nullptr, "Layers remaining after Moho truncation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef simulator_methods[] = {
    {"run_stations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(simulator_run_stations)),
     METH_VARARGS | METH_KEYWORDS, kRunStationsDoc},
    {nullptr, nullptr, 0, nullptr}};

// Immutable, final, no instance dictionary, no weak references; identity comparison and
// hashing only. Without __reduce__ and with a __new__ of its own, pickling an instance
// fails with the interpreter's own TypeError.
#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

template <typename Wrapper>
PyType_Spec type_spec(const char* name, PyType_Slot* slots) {
    return PyType_Spec{name, static_cast<int>(sizeof(Wrapper)), 0, kTypeFlags, slots};
}

PyType_Slot fault_segment_slots[] = {{Py_tp_new, reinterpret_cast<void*>(fault_segment_new)},
                                     {Py_tp_dealloc, reinterpret_cast<void*>(release<&PyFaultSegment::inner>)},
                                     {Py_tp_doc, const_cast<char*>(kFaultSegmentDoc)},
                                     {0, nullptr}};
PyType_Slot slip_model_slots[] = {{Py_tp_new, reinterpret_cast<void*>(slip_model_new)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(release<&PySlipModel::inner>)},
                                  {Py_tp_doc, const_cast<char*>(kSlipModelDoc)},
                                  {Py_tp_getset, slip_model_getset},
                                  {0, nullptr}};
PyType_Slot velocity_model_slots[] = {{Py_tp_new, reinterpret_cast<void*>(velocity_model_new)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(release<&PyVelocityModel::input>)},
                                      {Py_tp_doc, const_cast<char*>(kVelocityModelDoc)},
                                      {Py_tp_getset, velocity_model_getset},
                                      {0, nullptr}};
PyType_Slot source_parameters_slots[] = {{Py_tp_new, reinterpret_cast<void*>(source_parameters_new)},
                                         {Py_tp_dealloc, reinterpret_cast<void*>(release<&PySourceParameters::inner>)},
                                         {Py_tp_doc, const_cast<char*>(kSourceParametersDoc)},
                                         {0, nullptr}};
PyType_Slot path_parameters_slots[] = {{Py_tp_new, reinterpret_cast<void*>(path_parameters_new)},
                                       {Py_tp_dealloc, reinterpret_cast<void*>(release<&PyPathParameters::inner>)},
                                       {Py_tp_doc, const_cast<char*>(kPathParametersDoc)},
                                       {0, nullptr}};
PyType_Slot site_parameters_slots[] = {{Py_tp_new, reinterpret_cast<void*>(site_parameters_new)},
                                       {Py_tp_dealloc, reinterpret_cast<void*>(release<&PySiteParameters::inner>)},
                                       {Py_tp_doc, const_cast<char*>(kSiteParametersDoc)},
                                       {0, nullptr}};
PyType_Slot record_parameters_slots[] = {{Py_tp_new, reinterpret_cast<void*>(record_parameters_new)},
                                         {Py_tp_dealloc, reinterpret_cast<void*>(release<&PyRecordParameters::inner>)},
                                         {Py_tp_doc, const_cast<char*>(kRecordParametersDoc)},
                                         {0, nullptr}};
PyType_Slot hf_config_slots[] = {{Py_tp_new, reinterpret_cast<void*>(hf_config_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(release<&PyHfConfig::inner>)},
                                 {Py_tp_doc, const_cast<char*>(kHfConfigDoc)},
                                 {0, nullptr}};
PyType_Slot simulator_slots[] = {{Py_tp_new, reinterpret_cast<void*>(simulator_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(release<&PySimulator::inner>)},
                                 {Py_tp_doc, const_cast<char*>(kSimulatorDoc)},
                                 {Py_tp_methods, simulator_methods},
                                 {0, nullptr}};

PyType_Spec fault_segment_spec = type_spec<PyFaultSegment>("builtins.FaultSegment", fault_segment_slots);
PyType_Spec slip_model_spec = type_spec<PySlipModel>("builtins.SlipModel", slip_model_slots);
PyType_Spec velocity_model_spec = type_spec<PyVelocityModel>("builtins.VelocityModel1D", velocity_model_slots);
PyType_Spec source_parameters_spec =
    type_spec<PySourceParameters>("builtins.SourceParameters", source_parameters_slots);
PyType_Spec path_parameters_spec = type_spec<PyPathParameters>("builtins.PathParameters", path_parameters_slots);
PyType_Spec site_parameters_spec = type_spec<PySiteParameters>("builtins.SiteParameters", site_parameters_slots);
PyType_Spec record_parameters_spec =
    type_spec<PyRecordParameters>("builtins.RecordParameters", record_parameters_slots);
PyType_Spec hf_config_spec = type_spec<PyHfConfig>("builtins.HfConfig", hf_config_slots);
PyType_Spec simulator_spec = type_spec<PySimulator>("builtins.Simulator", simulator_slots);

// ---- Module ------------------------------------------------------------------------------

constexpr const char* kPanicDoc =
    "A fatal error inside the simulation core: an internal invariant was broken. Derives from\n"
    "BaseException, so it is not caught by `except Exception`; the interpreter keeps running.";

// The nine classes: module exec creates and adds them in this order, and traverse and clear
// walk the same table, so a new class is one row here (plus its field in ModuleState).
struct ClassEntry {
    PyType_Spec* type_spec;
    const char* name;  // in the module namespace
    PyTypeObject* ModuleState::*slot;
};

const ClassEntry kClasses[] = {
    {&fault_segment_spec, "FaultSegment", &ModuleState::fault_segment},
    {&slip_model_spec, "SlipModel", &ModuleState::slip_model},
    {&velocity_model_spec, "VelocityModel1D", &ModuleState::velocity_model},
    {&source_parameters_spec, "SourceParameters", &ModuleState::source_parameters},
    {&path_parameters_spec, "PathParameters", &ModuleState::path_parameters},
    {&site_parameters_spec, "SiteParameters", &ModuleState::site_parameters},
    {&record_parameters_spec, "RecordParameters", &ModuleState::record_parameters},
    {&hf_config_spec, "HfConfig", &ModuleState::hf_config},
    {&simulator_spec, "Simulator", &ModuleState::simulator},
};

// Every reference of the state but the exception is a class of the table, so none escapes
// traverse and clear.
static_assert(sizeof(ModuleState) == sizeof(PyObject*) * (1 + std::size(kClasses)),
              "every class held in ModuleState needs its row in kClasses");

// Creates one class from its type description and adds it to the module under its bare name.
int add_class(PyObject* module, ModuleState* state, const ClassEntry& entry) {
    PyObject* type = PyType_FromModuleAndSpec(module, entry.type_spec, nullptr);
    if (type == nullptr) return -1;
    state->*entry.slot = reinterpret_cast<PyTypeObject*>(type);  // the state keeps this reference
    return PyModule_AddObjectRef(module, entry.name, type);
}

int module_exec(PyObject* module) {
    if (_import_array() < 0) return -1;
    ModuleState* state = state_of_module(module);

    state->panic_exception =
        PyErr_NewExceptionWithDoc("tarvex.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
    if (state->panic_exception == nullptr) return -1;

    for (const ClassEntry& entry : kClasses)
        if (add_class(module, state, entry) < 0) return -1;
    // The namespace holds the nine classes only; the exception class is reachable through
    // this dunder attribute, and the tarvex package re-exports it as tarvex.PanicException.
    return PyObject_SetAttrString(module, "__panic_exception__", state->panic_exception);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of_module(module);
    if (state == nullptr) return 0;
    Py_VISIT(state->panic_exception);
    for (const ClassEntry& entry : kClasses) Py_VISIT(state->*entry.slot);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* state = state_of_module(module);
    if (state == nullptr) return 0;
    Py_CLEAR(state->panic_exception);
    for (const ClassEntry& entry : kClasses) Py_CLEAR(state->*entry.slot);
    return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // NumPy, whose C API every array argument goes through, runs in the main interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarvex",
    "",
    static_cast<Py_ssize_t>(sizeof(ModuleState)),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__tarvex(void) { return PyModuleDef_Init(&module_def); }
