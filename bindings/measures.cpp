// The tarvex._measures extension module: the core's intensity-measure kernel for NumPy arrays,
// with the interpreter lock released while it runs. The tarvex package wraps it as
// tarvex.intensity_measures, which documents the measures; this layer converts and checks the
// arguments and turns every failure into a Python exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "fatal.hpp"
#include "measures/measures.hpp"

namespace {

namespace m = corvane::measures;

// An owned reference, released on scope exit.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
    PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(p); }
    double* data() const { return static_cast<double*>(PyArray_DATA(array())); }
};

PyObject* new_zeros(int ndim, npy_intp* dims) { return PyArray_ZEROS(ndim, dims, NPY_DOUBLE, 0); }

// A float as Python writes it (repr).
std::string repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return std::to_string(value);
    }
    std::string out(text);
    PyMem_Free(text);
    return out;
}

constexpr const char* kComputeDoc =
    "compute(acc, dt, periods_s, damping, horizontal_pairs)\n--\n\n"
    "Intensity measures of the rows of a 2-D float64 array `acc` (n_trace, n_time), sample\n"
    "interval `dt` (s). Returns (pga, pgv, arias, d5_95, psa, rotd50, rotd100, pga_rotd50,\n"
    "pga_rotd100). With `horizontal_pairs`, the rows are three blocks of n_station traces\n"
    "(east, north, vertical) and the RotD arrays are computed from each station's east and\n"
    "north rows; otherwise the four RotD entries are None. Use tarvex.intensity_measures.";

PyObject* compute(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    try {
        static const char* names[] = {"acc", "dt", "periods_s", "damping", "horizontal_pairs", nullptr};
        PyObject* acc_object = nullptr;
        PyObject* periods_object = nullptr;
        double dt = 0.0, damping = 0.0;
        int pairs = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdOdp:compute", const_cast<char**>(names), &acc_object, &dt,
                                         &periods_object, &damping, &pairs)) {
            return nullptr;
        }
        if (!std::isfinite(dt) || dt <= 0.0) {
            PyErr_SetString(PyExc_ValueError, ("dt must be positive and finite; got " + repr(dt)).c_str());
            return nullptr;
        }
        if (!std::isfinite(damping) || damping < 0.0 || damping >= 1.0) {
            PyErr_SetString(PyExc_ValueError, ("damping must lie in [0, 1); got " + repr(damping)).c_str());
            return nullptr;
        }
        Ref acc(PyArray_FROMANY(acc_object, NPY_DOUBLE, 2, 2, NPY_ARRAY_IN_ARRAY));
        if (acc.p == nullptr) return nullptr;
        Ref periods(PyArray_FROMANY(periods_object, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY));
        if (periods.p == nullptr) return nullptr;

        const std::size_t n_trace = static_cast<std::size_t>(PyArray_DIM(acc.array(), 0));
        const std::size_t n_time = static_cast<std::size_t>(PyArray_DIM(acc.array(), 1));
        const std::size_t n_period = static_cast<std::size_t>(PyArray_DIM(periods.array(), 0));
        m::Settings settings;
        settings.dt_s = dt;
        settings.damping = damping;
        settings.periods_s.assign(periods.data(), periods.data() + n_period);
        for (std::size_t p = 0; p < n_period; ++p) {
            const double period = settings.periods_s[p];
            if (!std::isfinite(period) || period <= 0.0) {
                PyErr_SetString(PyExc_ValueError, ("periods_s must be positive and finite; entry " + std::to_string(p) +
                                                   " is " + repr(period))
                                                      .c_str());
                return nullptr;
            }
        }
        if (pairs && n_trace % 3 != 0) {
            PyErr_SetString(PyExc_ValueError, "horizontal_pairs needs three blocks of traces (east, north, vertical)");
            return nullptr;
        }
        const std::size_t n_station = pairs ? n_trace / 3 : 0;

        npy_intp trace_dims[1] = {static_cast<npy_intp>(n_trace)};
        npy_intp psa_dims[2] = {static_cast<npy_intp>(n_trace), static_cast<npy_intp>(n_period)};
        npy_intp station_dims[1] = {static_cast<npy_intp>(n_station)};
        npy_intp rotd_dims[2] = {static_cast<npy_intp>(n_station), static_cast<npy_intp>(n_period)};
        Ref pga(new_zeros(1, trace_dims)), pgv(new_zeros(1, trace_dims)), arias(new_zeros(1, trace_dims)),
            d5_95(new_zeros(1, trace_dims)), psa(new_zeros(2, psa_dims));
        if (!pga.p || !pgv.p || !arias.p || !d5_95.p || !psa.p) return nullptr;
        Ref rotd50, rotd100, pga_rotd50, pga_rotd100;
        if (pairs) {
            rotd50.p = new_zeros(2, rotd_dims);
            rotd100.p = new_zeros(2, rotd_dims);
            pga_rotd50.p = new_zeros(1, station_dims);
            pga_rotd100.p = new_zeros(1, station_dims);
            if (!rotd50.p || !rotd100.p || !pga_rotd50.p || !pga_rotd100.p) return nullptr;
        }

        const double* data = acc.data();
        auto trace = [&](std::size_t t) { return std::span<const double>(data + t * n_time, n_time); };
        std::size_t bad = n_trace * n_time;
        std::string failure;
        bool out_of_memory = false;

        Py_BEGIN_ALLOW_THREADS
            try {
                bad = m::first_non_finite(std::span<const double>(data, n_trace * n_time));
                if (bad == n_trace * n_time) {
                    for (std::size_t t = 0; t < n_trace; ++t) {
                        const m::Scalars s = m::scalars(trace(t), dt);
                        pga.data()[t] = s.pga;
                        pgv.data()[t] = s.pgv;
                        arias.data()[t] = s.arias_m_s;
                        d5_95.data()[t] = s.d5_95_s;
                    }
                    m::SpectrumWorkspace workspace(settings);
                    double* psa_out = psa.data();
                    // The oscillators run two traces at a time (a trace's result does not depend on
                    // its partner): each station's horizontals together, for their RotD; every other
                    // trace with the next one.
                    std::size_t first_single = 0;
                    if (pairs) {
                        // A station's two horizontal spectra; every entry is written again for each station.
                        std::vector<double> local(2 * n_period);
                        for (std::size_t i = 0; i < n_station; ++i) {
                            const std::span<const double> group[2] = {trace(i), trace(n_station + i)};
                            workspace.spectra(group, local, true,
                                              std::span<double>(rotd50.data() + i * n_period, n_period),
                                              std::span<double>(rotd100.data() + i * n_period, n_period));
                            for (std::size_t c = 0; c < 2; ++c) {
                                std::copy(local.begin() + c * n_period, local.begin() + (c + 1) * n_period,
                                          psa_out + (c * n_station + i) * n_period);
                            }
                            const m::Rotated r = m::rotated_peaks(trace(i), trace(n_station + i), false);
                            pga_rotd50.data()[i] = r.rotd50;
                            pga_rotd100.data()[i] = r.rotd100;
                        }
                        first_single = 2 * n_station;
                    }
                    for (std::size_t t = first_single; t < n_trace; t += 2) {
                        const std::size_t g = std::min<std::size_t>(2, n_trace - t);
                        std::span<const double> group[2];
                        for (std::size_t k = 0; k < g; ++k) group[k] = trace(t + k);
                        workspace.spectra(std::span<const std::span<const double>>(group, g),
                                          std::span<double>(psa_out + t * n_period, g * n_period), false, {}, {});
                    }
                }
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            } catch (const std::exception& e) {
                failure = e.what();
            }
        Py_END_ALLOW_THREADS

        if (out_of_memory) return PyErr_NoMemory();
        if (!failure.empty()) {
            PyErr_SetString(PyExc_RuntimeError, failure.c_str());
            return nullptr;
        }
        if (bad < n_trace * n_time) {
            const double value = data[bad];
            PyErr_Format(PyExc_ValueError,
                         "acc must be finite; trace %zu (traces counted over the leading axes), sample %zu is %s",
                         bad / n_time, bad % n_time, std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"));
            return nullptr;
        }
        auto or_none = [](Ref& r) -> PyObject* {
            if (r.p != nullptr) return r.release();
            Py_RETURN_NONE;
        };
        PyObject* out = PyTuple_New(9);
        if (out == nullptr) return nullptr;
        PyTuple_SET_ITEM(out, 0, pga.release());
        PyTuple_SET_ITEM(out, 1, pgv.release());
        PyTuple_SET_ITEM(out, 2, arias.release());
        PyTuple_SET_ITEM(out, 3, d5_95.release());
        PyTuple_SET_ITEM(out, 4, psa.release());
        PyTuple_SET_ITEM(out, 5, or_none(rotd50));
        PyTuple_SET_ITEM(out, 6, or_none(rotd100));
        PyTuple_SET_ITEM(out, 7, or_none(pga_rotd50));
        PyTuple_SET_ITEM(out, 8, or_none(pga_rotd100));
        return out;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {{"compute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(compute)),
                          METH_VARARGS | METH_KEYWORDS, kComputeDoc},
                         {nullptr, nullptr, 0, nullptr}};

int module_exec(PyObject*) { return _import_array(); }

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
                                   {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
                                   {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
                                   {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "tarvex._measures",
                          "The intensity-measure kernel of tarvex; use tarvex.intensity_measures.",
                          0,
                          methods,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__measures(void) { return PyModuleDef_Init(&module_def); }
