// The tarvex._measures extension module: the core's intensity-measure kernel for NumPy arrays,
// with the interpreter lock released while it runs, and the core's bounds of the simulation's
// input values (the second module keeps _tarvex to its nine classes). The tarvex package wraps it as
// tarvex.intensity_measures, which documents the measures; this layer converts and checks the
// arguments and turns every failure into a Python exception: a broken invariant of the core
// into _tarvex's PanicException, which this module imports when it loads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common.hpp"
#include "config.hpp"
#include "format.hpp"
#include "measures/measures.hpp"
#include "sim/checks.hpp"

namespace {

using tarvex_bindings::float_repr;
using tarvex_bindings::guarded;
using tarvex_bindings::Owned;

namespace m = corvane::measures;

// The module's one reference: _tarvex's PanicException, so that a broken invariant of the
// core raises the same class whichever module meets it.
struct ModuleState {
    PyObject* panic_exception;
};

// Per-module state from PyModule_GetState. module_def's m_size makes room for one ModuleState, so
// every method reads the PanicException reference through its own module object.
ModuleState* state_of_module(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Valid only for an object NumPy made as an array, such as the results of PyArray_FROMANY and
// PyArray_ZEROS below; the cast itself checks nothing.
PyArrayObject* as_array(const Owned& object) { return reinterpret_cast<PyArrayObject*>(object.get()); }

// Views the array's buffer as doubles, PyArray_SIZE elements long over all axes. Callers pass only
// C-contiguous float64 arrays, so the flat view follows row-major order. A null Owned, as for the
// RotD arrays when horizontal_pairs is false, gives an empty span.
std::span<double> doubles_of(const Owned& array) {
    if (!array) return {};
    return {static_cast<double*>(PyArray_DATA(as_array(array))),
            static_cast<std::size_t>(PyArray_SIZE(as_array(array)))};
}

// A C-ordered float64 array of zeros; the final 0 selects C order. Returns a new reference, or
// null with a Python error set.
PyObject* new_zeros(int ndim, npy_intp* dims) { return PyArray_ZEROS(ndim, dims, NPY_DOUBLE, 0); }

// Sets a ValueError and returns null, so a caller can return its result directly to report the
// failure.
PyObject* value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// The reference, or None for an array that was not made.
PyObject* or_none(Owned& array) {
    if (array) return array.release();
    // Py_RETURN_NONE returns a new reference to None, so both branches hand Py_BuildValue's N a
    // reference it can take over.
    Py_RETURN_NONE;
}

// The first line and the -- marker give Python the signature that help and inspect show; the text
// after the blank line is the docstring body.
constexpr const char* kComputeDoc =
    "compute(acc, dt, periods_s, damping, horizontal_pairs)\n--\n\n"
    "Intensity measures of the rows of a 2-D float64 array `acc` (n_trace, n_time), sample\n"
    "interval `dt` (s). Returns (pga, pgv, arias, d5_95, psa, rotd50, rotd100, pga_rotd50,\n"
    "pga_rotd100). With `horizontal_pairs`, the rows are three blocks of n_station traces\n"
    "(east, north, vertical) and the RotD arrays are computed from each station's east and\n"
    "north rows; otherwise the four RotD entries are None. Use tarvex.intensity_measures.";

// Converts and checks the arguments, makes the result arrays and runs the core's
// measure_traces on them with the interpreter lock released.
PyObject* compute(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    // guarded gets this module's PanicException; the lambda returns a new reference, or null with
    // a Python error set.
    return guarded(state_of_module(module)->panic_exception, [&]() -> PyObject* {
        static const char* names[] = {"acc", "dt", "periods_s", "damping", "horizontal_pairs", nullptr};
        PyObject* acc_object = nullptr;
        PyObject* periods_object = nullptr;
        double dt = 0.0, damping = 0.0;
        int pairs = 0;
        // All five arguments are required, by position or keyword. O takes acc and periods_s as
        // any object, d converts dt and damping to double, and p takes horizontal_pairs by its
        // truth value.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdOdp:compute", const_cast<char**>(names), &acc_object, &dt,
                                         &periods_object, &damping, &pairs)) {
            return nullptr;
        }
        // Rejects NaN, infinities, zero and negatives before any array is converted.
        if (!std::isfinite(dt) || dt <= 0.0)
            return value_error("dt must be positive and finite; got " + float_repr(dt));
        // Half-open range: damping 0 is accepted, while 1 and above are refused.
        if (!std::isfinite(damping) || damping < 0.0 || damping >= 1.0)
            return value_error("damping must lie in [0, 1); got " + float_repr(damping));
        // Requires exactly two dimensions, converted to C-contiguous aligned float64. NumPy
        // returns the input itself when it already fits, otherwise a new array, and raises for
        // what it cannot convert. A 1-D acc is refused here rather than treated as one trace.
        const Owned acc(PyArray_FROMANY(acc_object, NPY_DOUBLE, 2, 2, NPY_ARRAY_IN_ARRAY));
        if (!acc) return nullptr;
        // periods_s must be exactly 1-D. An empty array passes and gives psa and RotD arrays with
        // zero columns.
        const Owned periods(PyArray_FROMANY(periods_object, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY));
        if (!periods) return nullptr;

        const std::size_t n_trace = static_cast<std::size_t>(PyArray_DIM(as_array(acc), 0));
        const std::size_t n_time = static_cast<std::size_t>(PyArray_DIM(as_array(acc), 1));
        m::Settings settings;
        settings.dt_s = dt;
        settings.damping = damping;
        const std::span<double> period_values = doubles_of(periods);
        // The periods are copied into the settings, so the core reads them from its own vector
        // rather than from the NumPy buffer.
        settings.periods_s.assign(period_values.begin(), period_values.end());
        const std::size_t n_period = settings.periods_s.size();
        // Checked entry by entry so the message names the first bad one: for periods_s [0.1, -1],
        // entry 1 is reported.
        for (std::size_t p = 0; p < n_period; ++p) {
            const double period = settings.periods_s[p];
            if (!std::isfinite(period) || period <= 0.0)
                return value_error("periods_s must be positive and finite; entry " + std::to_string(p) + " is " +
                                   float_repr(period));
        }
        // For example, 6 traces give 2 stations: rows 0-1 east, 2-3 north and 4-5 vertical. 7
        // traces are refused.
        if (pairs && n_trace % 3 != 0)
            return value_error("horizontal_pairs needs three blocks of traces (east, north, vertical)");
        // Zero stations without pairs; station_dims and rotd_dims are then built but not used.
        const std::size_t n_station = pairs ? n_trace / 3 : 0;

        npy_intp trace_dims[1] = {static_cast<npy_intp>(n_trace)};
        npy_intp psa_dims[2] = {static_cast<npy_intp>(n_trace), static_cast<npy_intp>(n_period)};
        npy_intp station_dims[1] = {static_cast<npy_intp>(n_station)};
        npy_intp rotd_dims[2] = {static_cast<npy_intp>(n_station), static_cast<npy_intp>(n_period)};
        // Zero-filled, so an entry the core leaves unwritten reads as 0. psa has one row per trace
        // and one column per period.
        Owned pga(new_zeros(1, trace_dims)), pgv(new_zeros(1, trace_dims)), arias(new_zeros(1, trace_dims)),
            d5_95(new_zeros(1, trace_dims)), psa(new_zeros(2, psa_dims));
        // On any null, the arrays already made are released by their Owned when the lambda
        // returns.
        if (!pga || !pgv || !arias || !d5_95 || !psa) return nullptr;
        Owned rotd50, rotd100, pga_rotd50, pga_rotd100;
        if (pairs) {
            // Each tuple names the Owned to fill, its rank and its shape. The new reference is
            // written into that Owned through slot().
            for (auto [array, ndim, dims] :
                 {std::tuple{&rotd50, 2, rotd_dims}, std::tuple{&rotd100, 2, rotd_dims},
                  std::tuple{&pga_rotd50, 1, station_dims}, std::tuple{&pga_rotd100, 1, station_dims}}) {
                *array->slot() = new_zeros(ndim, dims);
                if (!*array) return nullptr;
            }
        }
        // Nine spans in the order of the result tuple; the four RotD spans are empty when no pairs
        // were asked for.
        const m::TraceMeasures out{doubles_of(pga),     doubles_of(pgv),        doubles_of(arias),
                                   doubles_of(d5_95),   doubles_of(psa),        doubles_of(rotd50),
                                   doubles_of(rotd100), doubles_of(pga_rotd50), doubles_of(pga_rotd100)};
        // A flat row-major view: sample t of trace r sits at r * n_time + t.
        const std::span<const double> samples = doubles_of(acc);

        // The core runs without the lock; what it throws is rethrown once the lock is back.
        std::size_t bad = samples.size();
        std::exception_ptr failure;
        // No exception may leave the block between the two macros, because the second one restores
        // the thread state. The catch keeps the exception in failure so it can be rethrown
        // afterwards.
        Py_BEGIN_ALLOW_THREADS
            try {
                bad = m::measure_traces(samples, n_trace, n_time, settings, pairs != 0, out);
            } catch (...) {
                failure = std::current_exception();
            }
        Py_END_ALLOW_THREADS
        if (failure) std::rethrow_exception(failure);

        // The flat index is split into trace and sample: with n_time 1000, bad 2503 is trace 2,
        // sample 503.
        if (bad < samples.size()) {
            const double value = samples[bad];
            PyErr_Format(PyExc_ValueError,
                         "acc must be finite; trace %zu (traces counted over the leading axes), sample %zu is %s",
                         bad / n_time, bad % n_time, std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"));
            return nullptr;
        }
        // "N" hands each reference over, also on failure.
        return Py_BuildValue("(NNNNNNNNN)", pga.release(), pgv.release(), arias.release(), d5_95.release(),
                             psa.release(), or_none(rotd50), or_none(rotd100), or_none(pga_rotd50),
                             or_none(pga_rotd100));
    });
}

// ---- Input bounds ------------------------------------------------------------------------

namespace checks = corvane::sim;

// The core's bounds of the input values (corvane/src/sim/checks.hpp), by name. A number is the
// shortest decimal that reads back as the core's value (110.57 for the float 110.57f).
struct BoundEntry {
    // The dict key used by input_bounds and physics_rules.
    const char* name;
    double value;
    // True for counts, which input_bounds turns into int; false for numbers, which become float.
    bool integral;
};

// The value goes to text through corvane::format_number and back through Python's own
// string-to-double. The dict therefore holds the float that Python reads from that text, whatever
// T is.
template <typename T>
BoundEntry number(const char* name, T value) {
    return BoundEntry{name, PyOS_string_to_double(corvane::format_number(value).c_str(), nullptr, nullptr), false};
}

// Stored as given. PyLong_FromDouble in input_bounds truncates it toward zero when it builds the
// int.
BoundEntry count(const char* name, double value) { return BoundEntry{name, value, true}; }

// Built anew at each call. The vector's order becomes the insertion order of the dict that
// input_bounds returns.
std::vector<BoundEntry> bound_entries() {
    return {
        number("max_latitude_deg", checks::kMaxLatitudeDeg),
        number("max_longitude_deg", checks::kMaxLongitudeDeg),
        number("max_angle_deg", checks::kMaxAngleDeg),
        number("max_dip_deg", checks::kMaxDipDeg),
        number("earth_radius_km", checks::kEarthRadiusKm),
        number("max_segment_latitude_deg", checks::kMaxSegmentLatitudeDeg),
        number("km_per_degree_latitude", checks::kKmPerDegreeLatitude),
        number("max_subfault_size_km", checks::kMaxSubfaultSizeKm),
        number("max_slip_cm", checks::kMaxSlipCm),
        number("max_rupture_time_s", checks::kMaxRuptureTimeS),
        count("max_rupture_samples", checks::kMaxRuptureSamples),
        number("max_stress_drop_bars", checks::kMaxStressDropBars),
        number("min_vp_km_s", checks::kMinPVelocityKmS),
        number("min_vs_km_s", checks::kMinShearVelocityKmS),
        number("max_velocity_km_s", checks::kMaxVelocityKmS),
        number("min_density_g_cm3", checks::kMinDensityGCm3),
        number("max_density_g_cm3", checks::kMaxDensityGCm3),
        number("min_quality_factor", checks::kMinQualityFactor),
        number("max_kappa_s", checks::kMaxKappaS),
        number("min_q_exponent", checks::kMinQExponent),
        number("max_q_exponent", checks::kMaxQExponent),
        number("max_corner_frequency_constant", checks::kMaxCornerFrequencyConstant),
        number("max_corner_frequency_alpha", checks::kMaxCornerFrequencyAlpha),
        number("max_rupture_velocity_factor", checks::kMaxRuptureVelocityFactor),
        count("max_ray_code", checks::kMaxRayCode),
        count("max_record_samples", static_cast<double>(checks::kMaxRecordSamples)),
        number("max_source_duration_s", checks::kMaxSourceDurationS),
        count("max_window_samples", checks::kMaxWindowSamples),
    };
}

constexpr const char* kInputBoundsDoc =
    "input_bounds()\n--\n\n"
    "The bounds the simulation core holds every input value to, by name: a new dict at each\n"
    "call, so the core's values cannot be changed from here. Numbers are floats, counts (samples,\n"
    "the largest ray code) ints; `path_duration_model_codes` is the tuple of the path-duration\n"
    "model codes. tarvex.bounds takes its constants from here.";

// METH_NOARGS: the second parameter is always null and is not used.
PyObject* input_bounds(PyObject* module, PyObject*) noexcept {
    return guarded(state_of_module(module)->panic_exception, [&]() -> PyObject* {
        // PyDict_SetItemString keeps its own reference to each value, so the Owned value drops the
        // local one at the end of each pass.
        Owned table(PyDict_New());
        if (!table) return nullptr;
        for (const BoundEntry& entry : bound_entries()) {
            const Owned value(entry.integral ? PyLong_FromDouble(entry.value) : PyFloat_FromDouble(entry.value));
            // On failure, the partly filled dict is released by its Owned and the Python error
            // stays set.
            if (!value || PyDict_SetItemString(table.get(), entry.name, value.get()) < 0) return nullptr;
        }
        // std::size needs kPathDurationModelCodes to be an array rather than a pointer, so the
        // tuple length follows its declared length.
        const std::size_t code_count = std::size(checks::kPathDurationModelCodes);
        Owned codes(PyTuple_New(static_cast<Py_ssize_t>(code_count)));
        if (!codes) return nullptr;
        for (std::size_t k = 0; k < code_count; ++k) {
            // PyTuple_SetItem takes over the reference to code even when it fails, so neither path
            // needs a decref. A partly filled tuple is released by codes.
            PyObject* code = PyLong_FromLong(checks::kPathDurationModelCodes[k]);
            if (code == nullptr || PyTuple_SetItem(codes.get(), static_cast<Py_ssize_t>(k), code) < 0) return nullptr;
        }
        // The dict takes its own reference to the tuple, and codes drops the local one.
        if (PyDict_SetItemString(table.get(), "path_duration_model_codes", codes.get()) < 0) return nullptr;
        // release hands the dict's reference to the caller.
        return table.release();
    });
}

// ---- Physics rules -----------------------------------------------------------------------

constexpr const char* kPhysicsRulesDoc =
    "physics_rules()\n--\n\n"
    "The constants of the core's physical rules that the Python side applies too, by name, as\n"
    "input_bounds gives the bounds: the depths (km) of the rupture-speed taper and the factor of\n"
    "a subfault's time window over its path and source durations.";

PyObject* physics_rules(PyObject* module, PyObject*) noexcept {
    return guarded(state_of_module(module)->panic_exception, [&]() -> PyObject* {
        Owned table(PyDict_New());
        if (!table) return nullptr;
        // All five entries come from number(), so each becomes a float and entry.integral is not
        // read.
        for (const BoundEntry& entry : {
                 number("rupture_taper_shallow_top_km", corvane::kShallowTaperTopKm),
                 number("rupture_taper_shallow_base_km", corvane::kShallowTaperBaseKm),
                 number("rupture_taper_deep_min_top_km", corvane::kDeepTaperMinTopKm),
                 number("rupture_taper_deep_thickness_km", corvane::kDeepTaperThicknessKm),
                 number("window_duration_factor", corvane::kWindowDurationFactor),
             }) {
            const Owned value(PyFloat_FromDouble(entry.value));
            if (!value || PyDict_SetItemString(table.get(), entry.name, value.get()) < 0) return nullptr;
        }
        return table.release();
    });
}

constexpr const char* kRuptureSpeedFactorDoc =
    "rupture_speed_factor(depth_km, fraction, shallow, deep, deepest_hypocentre_km)\n--\n\n"
    "The fraction of the local shear velocity the rupture runs at, at each depth (km) of the 1-D\n"
    "array `depth_km`, as the simulator tapers it (float32), for the [source] rupture-velocity\n"
    "fraction and its shallow and deep factors and the slip model's deepest hypocentre.";

PyObject* rupture_speed_factor(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    return guarded(state_of_module(module)->panic_exception, [&]() -> PyObject* {
        static const char* names[] = {"depth_km", "fraction", "shallow", "deep", "deepest_hypocentre_km", nullptr};
        PyObject* depth_object = nullptr;
        float fraction = 0.0f, shallow = 0.0f, deep = 0.0f, deepest = 0.0f;
        // depth_km is taken as any object. The four scalars are converted to C float, so a Python
        // float is rounded to single precision before the taper sees it.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Offff:rupture_speed_factor", const_cast<char**>(names),
                                         &depth_object, &fraction, &shallow, &deep, &deepest)) {
            return nullptr;
        }
        // FORCECAST lets NumPy cast any numeric dtype to float32, float64 included, which a safe
        // cast alone would refuse. The input must be exactly 1-D.
        const Owned depth(PyArray_FROMANY(depth_object, NPY_FLOAT32, 1, 1, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
        if (!depth) return nullptr;
        npy_intp dims[1] = {PyArray_DIM(as_array(depth), 0)};
        // Same length as depth_km. An empty input gives an empty result, and the loop below does
        // not run.
        Owned factor(PyArray_ZEROS(1, dims, NPY_FLOAT32, 0));
        if (!factor) return nullptr;
        // The taper is built once per call from the four scalars and then applied depth by depth.
        const auto taper = corvane::RuptureVelocityTaper::for_hypocentre(fraction, shallow, deep, deepest);
        const auto* in = static_cast<const float*>(PyArray_DATA(as_array(depth)));
        auto* out = static_cast<float*>(PyArray_DATA(as_array(factor)));
        // Runs with the interpreter lock held; output i is the factor at depth i.
        for (npy_intp i = 0; i < dims[0]; ++i) out[i] = taper.factor(in[i]);
        return factor.release();
    });
}

// ---- Module ------------------------------------------------------------------------------

PyMethodDef methods[] = {
    {"compute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compute)), METH_VARARGS | METH_KEYWORDS,
     kComputeDoc},
    {"input_bounds", input_bounds, METH_NOARGS, kInputBoundsDoc},
    {"physics_rules", physics_rules, METH_NOARGS, kPhysicsRulesDoc},
    {"rupture_speed_factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(rupture_speed_factor)),
     METH_VARARGS | METH_KEYWORDS, kRuptureSpeedFactorDoc},
    {nullptr, nullptr, 0, nullptr}};

// Runs at import, after the module object exists. _import_array loads NumPy's C API table, which
// every PyArray call here needs; on failure -1 is returned with the Python error set.
int module_exec(PyObject* module) {
    if (_import_array() < 0) return -1;
    // If _tarvex cannot be imported, loading this module fails too.
    const Owned native(PyImport_ImportModule("_tarvex"));
    if (!native) return -1;
    // PyObject_GetAttrString returns a new reference, which the state keeps until module_clear.
    state_of_module(module)->panic_exception = PyObject_GetAttrString(native.get(), "__panic_exception__");
    return state_of_module(module)->panic_exception != nullptr ? 0 : -1;
}

// Lets the cyclic garbage collector see the state's reference. Py_VISIT skips a null pointer, as
// before module_exec has set it.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of_module(module);
    if (state != nullptr) Py_VISIT(state->panic_exception);
    return 0;
}

// Py_CLEAR sets the field to null before dropping the reference, so a later call, such as the one
// from module_free, finds nothing left to drop.
int module_clear(PyObject* module) {
    ModuleState* state = state_of_module(module);
    if (state != nullptr) Py_CLEAR(state->panic_exception);
    return 0;
}

// Called when the module object is freed; module_clear drops any reference still held.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// The exec slot runs module_exec. Where the Python headers define them, the module also declares
// that it supports only the main interpreter and that it runs without the GIL on a free-threaded
// build.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
                                   {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
                                   {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
                                   {0, nullptr}};

// An m_size of sizeof(ModuleState) gives each module object its own state, reached through
// state_of_module. The traverse, clear and free hooks manage the reference that state holds.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "tarvex._measures",
                          "The intensity-measure kernel of tarvex (use tarvex.intensity_measures) and the "
                          "bounds of the simulation's inputs (input_bounds).",
                          static_cast<Py_ssize_t>(sizeof(ModuleState)),
                          methods,
                          module_slots,
                          module_traverse,
                          module_clear,
                          module_free};

}  // namespace

// Multi-phase initialisation: this returns the definition, and Python creates the module from it
// and then runs the exec slot.
PyMODINIT_FUNC PyInit__measures(void) { return PyModuleDef_Init(&module_def); }
