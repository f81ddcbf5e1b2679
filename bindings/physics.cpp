// The tarvex._physics extension module: runs stations of a _tarvex.Simulator with physics beyond
// the stochastic ray method (corvane/src/sim/physics.hpp). _tarvex keeps its nine classes and
// their signatures; this module reaches the same simulator through its own entry point. The
// tarvex package wraps it (tarvex.Physics, tarvex.core.physics), which documents the options.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "common.hpp"
#include "format.hpp"
#include "sim/checks.hpp"
#include "sim/physics.hpp"
#include "sim/simulator.hpp"

namespace {

using tarvex_bindings::guarded;
using tarvex_bindings::Owned;

// Holds three references taken in module_exec and kept until module_clear; every method reads them
// through its own module object.
struct ModuleState {
    PyObject* panic_exception;
    PyObject* simulator_type;  // _tarvex.Simulator
    PyObject* noop;            // a function written in Python: calling it delivers pending exceptions
};

ModuleState* state_of_module(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// The layout of a _tarvex.Simulator instance (bindings/lib.cpp): the object header, then the
// core's simulator, built from the same headers by the same compiler.
struct SimulatorObject {
    // run_stations and source_moment cast to this struct only after an exact type check, and read
    // inner at the offset this layout gives.
    PyObject_HEAD corvane::sim::Simulator inner;
};

// Valid only for objects NumPy made as arrays; the cast checks nothing.
PyArrayObject* as_array(const Owned& object) { return reinterpret_cast<PyArrayObject*>(object.get()); }

// Sets a ValueError and returns null, so a caller can return its result directly, or discard it
// and return false.
PyObject* value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// FORCECAST accepts any numeric dtype for the 1-D conversion. The values are copied into out, and
// any NaN or infinity fails with a ValueError that names the argument. On false, a Python error is
// set and out may already hold the copied values.
bool doubles_of(PyObject* object, const char* name, std::vector<double>& out) {
    const Owned array(PyArray_FROMANY(object, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!array) return false;
    const auto* data = static_cast<const double*>(PyArray_DATA(as_array(array)));
    out.assign(data, data + PyArray_SIZE(as_array(array)));
    for (double value : out) {
        if (!std::isfinite(value)) {
            value_error(std::string(name) + " must hold finite numbers; got " + tarvex_bindings::float_repr(value));
            return false;
        }
    }
    return true;
}

// The options, checked: hinges positive and increasing, one more exponent than hinges.
bool spreading_law(PyObject* hinges, PyObject* exponents, corvane::sim::SpreadingLaw& law) {
    if (!doubles_of(hinges, "spreading_hinges_km", law.hinge_km) ||
        !doubles_of(exponents, "spreading_exponents", law.exponent))
        return false;
    // Both empty means the default 1/R law of the docstring, and the checks below are skipped.
    if (law.exponent.empty() && law.hinge_km.empty()) return true;
    // For example, hinges [10, 50] need three exponents. A single exponent with no hinges passes,
    // while hinges with no exponents fail here.
    if (law.exponent.size() != law.hinge_km.size() + 1) {
        value_error("spreading_exponents needs one entry more than spreading_hinges_km; got " +
                    std::to_string(law.exponent.size()) + " and " + std::to_string(law.hinge_km.size()));
        return false;
    }
    // Starting from 0 forces the first hinge to be positive, and each next one must exceed the
    // last, so [10, 10] fails at its second entry. NaN never reaches this test, since doubles_of
    // has already refused it.
    double previous = 0.0;
    for (double hinge : law.hinge_km) {
        if (!(hinge > previous)) {
            value_error("spreading_hinges_km must be positive and increasing; got " +
                        tarvex_bindings::float_repr(hinge) + " after " + tarvex_bindings::float_repr(previous));
            return false;
        }
        previous = hinge;
    }
    return true;
}

PyArrayObject* station_array(PyObject* object, const char* name, int typenum) {
    // Without FORCECAST, NumPy casts only safely, so a float64 array passed for a float32 argument
    // is refused. Returns a new reference, or null.
    PyObject* array = PyArray_FROMANY(object, typenum, 1, 1, NPY_ARRAY_IN_ARRAY);
    // Only a TypeError from the conversion is replaced, by one naming the argument and dtype;
    // other errors pass through unchanged.
    if (array == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a 1-D array of %s", name,
                     typenum == NPY_UINT64 ? "uint64" : "float32");
    }
    return reinterpret_cast<PyArrayObject*>(array);
}

constexpr const char* kRunStationsDoc =
    "run_stations(simulator, *, spreading_hinges_km, spreading_exponents, reflection, latitude_deg, "
    "longitude_deg, station_seed, kappa_s, q_frequency_exponent, p_waves=False, p_corner_ratio=1.5, "
    "subfault_duration=False, path_duration_scale=1.0)\n--\n\n"
    "Simulator.run_stations of the _tarvex.Simulator `simulator` with physics beyond the method:\n"
    "geometric spreading G(R) = R^-b0 to the first hinge, continuous with exponent b1 to the next,\n"
    "... (`spreading_exponents` has one entry more than `spreading_hinges_km`, km; both empty for\n"
    "1/R), with `reflection` the reflection coefficients at the Moho and the free surface, with\n"
    "`p_waves` a P arrival for every traced ray (corner frequency `p_corner_ratio` times S's), with\n"
    "`subfault_duration` each subfault's own source duration in its window, and the path duration\n"
    "times `path_duration_scale`.\n"
    "With no option the traces equal Simulator.run_stations's bit for bit. Use tarvex.Physics.";

PyObject* run_stations(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    ModuleState* state = state_of_module(module);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        static const char* names[] = {"simulator",
                                      "spreading_hinges_km",
                                      "spreading_exponents",
                                      "reflection",
                                      "latitude_deg",
                                      "longitude_deg",
                                      "station_seed",
                                      "kappa_s",
                                      "q_frequency_exponent",
                                      "p_waves",
                                      "p_corner_ratio",
                                      "subfault_duration",
                                      "path_duration_scale",
                                      nullptr};
        PyObject *simulator_object = nullptr, *hinges = nullptr, *exponents = nullptr;
        int reflection = 0, p_waves = 0, subfault_duration = 0;
        double p_corner_ratio = 1.5, path_duration_scale = 1.0;
        PyObject* given[5] = {};
        // simulator is the only positional argument. After | every argument is optional to the
        // parser, and after $ every one is keyword-only; p fields take truth values and d fields
        // doubles. Array arguments that are not passed stay null, and the loop below reports them
        // as missing. reflection defaults to false.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOpOOOOOpdpd:run_stations", const_cast<char**>(names),
                                         &simulator_object, &hinges, &exponents, &reflection, &given[0], &given[1],
                                         &given[2], &given[3], &given[4], &p_waves, &p_corner_ratio, &subfault_duration,
                                         &path_duration_scale)) {
            return nullptr;
        }
        // Kept in the same order as values, so entry k names the same argument in both.
        static const char* const required[] = {"spreading_hinges_km", "spreading_exponents", "latitude_deg",
                                               "longitude_deg",       "station_seed",        "kappa_s",
                                               "q_frequency_exponent"};
        PyObject* const values[] = {hinges, exponents, given[0], given[1], given[2], given[3], given[4]};
        for (std::size_t k = 0; k < std::size(values); ++k) {
            // PyErr_Format returns null, so this line raises the TypeError and returns in one
            // step.
            if (values[k] == nullptr)
                return PyErr_Format(PyExc_TypeError, "run_stations() missing required argument '%s'", required[k]);
        }
        // An exact type match: a subclass instance is refused too, which keeps the layout cast
        // below limited to _tarvex.Simulator itself.
        if (reinterpret_cast<PyObject*>(Py_TYPE(simulator_object)) != state->simulator_type) {
            PyErr_SetString(PyExc_TypeError, "argument 'simulator': expected a _tarvex.Simulator");
            return nullptr;
        }
        corvane::sim::PhysicsOptions options;
        if (!spreading_law(hinges, exponents, options.spreading)) return nullptr;
        options.reflection = reflection != 0;
        options.p_waves = p_waves != 0;
        // Checked on the double before narrowing to float; NaN fails the isfinite test.
        if (!std::isfinite(p_corner_ratio) || p_corner_ratio <= 0.0 || p_corner_ratio > 10.0)
            return value_error("p_corner_ratio must lie in (0, 10]; got " +
                               tarvex_bindings::float_repr(p_corner_ratio));
        options.p_corner_ratio = static_cast<float>(p_corner_ratio);
        options.subfault_duration = subfault_duration != 0;
        // Unlike p_corner_ratio, zero is allowed here.
        if (!std::isfinite(path_duration_scale) || path_duration_scale < 0.0 || path_duration_scale > 10.0)
            return value_error("path_duration_scale must lie in [0, 10]; got " +
                               tarvex_bindings::float_repr(path_duration_scale));
        options.path_duration_scale = static_cast<float>(path_duration_scale);

        static const char* const station_names[] = {"latitude_deg", "longitude_deg", "station_seed", "kappa_s",
                                                    "q_frequency_exponent"};
        // station_seed is uint64 and the other four are float32. Each Owned keeps its converted
        // array alive until the lambda returns, which the raw pointers below rely on.
        Owned arrays[5];
        for (std::size_t k = 0; k < 5; ++k) {
            *arrays[k].slot() = reinterpret_cast<PyObject*>(
                station_array(given[k], station_names[k], k == 2 ? NPY_UINT64 : NPY_FLOAT32));
            if (!arrays[k]) return nullptr;
        }
        // The station count comes from latitude_deg. An n of 0 passes and gives a result of shape
        // (3, 0, ndata).
        const npy_intp n = PyArray_DIM(as_array(arrays[0]), 0);
        for (const Owned& array : arrays)
            if (PyArray_DIM(as_array(array), 0) != n)
                return value_error("station arrays must all have the same length");
        const auto* lat = static_cast<const float*>(PyArray_DATA(as_array(arrays[0])));
        const auto* lon = static_cast<const float*>(PyArray_DATA(as_array(arrays[1])));
        const auto* seed = static_cast<const std::uint64_t*>(PyArray_DATA(as_array(arrays[2])));
        const auto* kappa = static_cast<const float*>(PyArray_DATA(as_array(arrays[3])));
        const auto* q_exponent = static_cast<const float*>(PyArray_DATA(as_array(arrays[4])));
        // Every station is checked before any is simulated, so a bad value stops the call before
        // any work is done. The check builds the station with an empty name and passes i for the
        // message.
        for (npy_intp i = 0; i < n; ++i) {
            const corvane::Station station{lon[i], lat[i], std::string(), kappa[i], q_exponent[i]};
            if (const auto message = corvane::sim::check_station(station, static_cast<std::size_t>(i)))
                return value_error(*message);
        }

        // After the type check above, this is the core simulator inside a _tarvex.Simulator, and
        // it is only read, through a const reference.
        const corvane::sim::Simulator& simulator = reinterpret_cast<SimulatorObject*>(simulator_object)->inner;
        const auto ndata = static_cast<npy_intp>(simulator.ndata());
        // Axis 0 is the component, axis 1 the station and axis 2 the sample, in a zero-filled
        // float32 array.
        npy_intp dims[3] = {3, n, ndata};
        Owned result(PyArray_ZEROS(3, dims, NPY_FLOAT32, 0));
        if (!result) return nullptr;
        auto* out = static_cast<float*>(PyArray_DATA(as_array(result)));

        // One station at a time without the lock; between stations the lock is taken back to
        // let Ctrl-C, or an exception sent to this thread, stop the batch.
        for (npy_intp i = 0; i < n; ++i) {
            // Skipped before the first station. PyErr_CheckSignals runs pending signal handlers,
            // and calling the Python noop passes through the interpreter's evaluation loop, where
            // an exception queued for this thread is raised. Either step returns null with the
            // error set, and the stations already done are discarded with result.
            if (i > 0) {
                if (PyErr_CheckSignals() < 0) return nullptr;
                const Owned noop(PyObject_CallNoArgs(state->noop));
                if (!noop) return nullptr;
            }
            // Declared outside the block so the result outlives it. An exception from run is
            // stored instead, since none may leave the block, and rethrown once the lock is back.
            corvane::sim::Simulation simulation;
            std::exception_ptr failure;
            Py_BEGIN_ALLOW_THREADS
                try {
                    // Built again inside the block, now named after its index, for example
                    // station-3 for index 3.
                    const corvane::Station station{lon[i], lat[i], "station-" + std::to_string(i), kappa[i],
                                                   q_exponent[i]};
                    simulation = simulator.run(station, seed[i], options);
                } catch (...) {
                    failure = std::current_exception();
                }
            Py_END_ALLOW_THREADS
            if (failure) std::rethrow_exception(failure);
            // Any non-finite sample fails the whole call with a ValueError naming the station
            // index, and earlier stations' traces are dropped with result.
            for (std::size_t k = 0; k < simulation.acc.size(); ++k) {
                if (!std::isfinite(simulation.acc[k])) {
                    return PyErr_Format(PyExc_ValueError,
                                        "station %zd gave a sample that is not a finite number (%s): its inputs "
                                        "lie beyond what the simulation can represent",
                                        i, corvane::format_number(simulation.acc[k]).c_str());
                }
            }
            for (npy_intp c = 0; c < 3; ++c) {
                // simulation.acc holds the three components one after another, ndata samples each.
                // Component c of station i goes to offset (c * n + i) * ndata: with n 4 and ndata
                // 1000, component 1 of station 2 starts at 6000.
                std::memcpy(out + (c * n + i) * ndata, simulation.acc.data() + c * ndata,
                            static_cast<std::size_t>(ndata) * sizeof(float));
            }
        }
        return result.release();
    });
}

constexpr const char* kSourceMomentDoc =
    "source_moment(simulator)\n--\n\n"
    "The seismic moment (dyne-cm) of the _tarvex.Simulator `simulator`'s slip model as the core\n"
    "computes it (float32): rigidity x area x slip summed over the subfaults, the rigidity that of\n"
    "the layer at each row's centre depth, in the model cut at the Moho.";

// METH_O: simulator_object is the single argument itself. After the same exact type check as
// run_stations, the moment is read from the simulator rather than computed here.
PyObject* source_moment(PyObject* module, PyObject* simulator_object) noexcept {
    ModuleState* state = state_of_module(module);
    return guarded(state->panic_exception, [&]() -> PyObject* {
        if (reinterpret_cast<PyObject*>(Py_TYPE(simulator_object)) != state->simulator_type) {
            PyErr_SetString(PyExc_TypeError, "argument 'simulator': expected a _tarvex.Simulator");
            return nullptr;
        }
        return PyFloat_FromDouble(reinterpret_cast<SimulatorObject*>(simulator_object)->inner.moment_dyn_cm);
    });
}

PyMethodDef methods[] = {{"source_moment", source_moment, METH_O, kSourceMomentDoc},
                         {"run_stations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_stations)),
                          METH_VARARGS | METH_KEYWORDS, kRunStationsDoc},
                         {nullptr, nullptr, 0, nullptr}};

// Runs at import: loads NumPy's C API, then takes three new references from _tarvex and from
// compiled code. A failing step returns -1 with the Python error set, and references already
// stored stay in the state until module_clear drops them.
int module_exec(PyObject* module) {
    if (_import_array() < 0) return -1;
    ModuleState* state = state_of_module(module);
    const Owned native(PyImport_ImportModule("_tarvex"));
    if (!native) return -1;
    state->panic_exception = PyObject_GetAttrString(native.get(), "__panic_exception__");
    if (state->panic_exception == nullptr) return -1;
    state->simulator_type = PyObject_GetAttrString(native.get(), "Simulator");
    if (state->simulator_type == nullptr) return -1;
    const Owned globals(PyDict_New());
    // The fresh globals need __builtins__ for the code to be evaluated. PyDict_SetItemString keeps
    // its own reference to the builtins dict.
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return -1;
    // Eval mode compiles an expression, so evaluating it yields the function object itself.
    // Because the function is defined in Python, calling it runs the evaluation loop.
    const Owned code(Py_CompileString("lambda: None", "<tarvex._physics>", Py_eval_input));
    if (!code) return -1;
    state->noop = PyEval_EvalCode(code.get(), globals.get(), globals.get());
    return state->noop != nullptr ? 0 : -1;
}

// Py_VISIT skips null fields, as when module_exec stopped part-way.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = state_of_module(module);
    if (state != nullptr) {
        Py_VISIT(state->panic_exception);
        Py_VISIT(state->simulator_type);
        Py_VISIT(state->noop);
    }
    return 0;
}

// Py_CLEAR sets each field to null before dropping it, so calling this again, as module_free does,
// drops nothing more.
int module_clear(PyObject* module) {
    ModuleState* state = state_of_module(module);
    if (state != nullptr) {
        Py_CLEAR(state->panic_exception);
        Py_CLEAR(state->simulator_type);
        Py_CLEAR(state->noop);
    }
    return 0;
}

// Called when the module object is freed.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// The exec slot runs module_exec. Where the headers define them, the module is limited to the main
// interpreter and declares that it runs without the GIL on a free-threaded build.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
                                   {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
                                   {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
                                   {0, nullptr}};

// Gives each module object room for ModuleState's three references.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "tarvex._physics",
                          "Station runs of a _tarvex.Simulator with physics beyond the stochastic ray method "
                          "(use tarvex.Physics).",
                          static_cast<Py_ssize_t>(sizeof(ModuleState)),
                          methods,
                          module_slots,
                          module_traverse,
                          module_clear,
                          module_free};

}  // namespace

// Multi-phase initialisation: Python builds the module from this definition and then runs
// module_exec.
PyMODINIT_FUNC PyInit__physics(void) { return PyModuleDef_Init(&module_def); }
