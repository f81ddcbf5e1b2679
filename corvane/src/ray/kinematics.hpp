#pragma once
// Ray kinematics in the layered model: the Cagniard travel time t(p) = p r + sum n h eta(p),
// its stationary point over the ray parameter (the ray that reaches the receiver), and the
// length and attenuation time of that ray.
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>

#include "ray/path.hpp"
#include "state.hpp"

namespace corvane::ray {

// Ray parameters, vertical slownesses and Cagniard times; arithmetic on them is written out
// part by part.
using Complex = std::complex<double>;

struct GreenFunction {
    float rp0;    // stationary ray parameter, s/km
    float stime;  // travel time, s
    float rpath;  // ray length, km
    float qbar;   // attenuation time, sum of segment time / Qs, s
};

// Lays out the ray of the given type from the source to the receiver at the base of layer 0,
// and returns its ray parameter, travel time, length and attenuation time.
GreenFunction green_function(RayState& state, std::span<const Layer> vmod, float src_depth, float range,
                             std::int32_t ray_type, WaveMode wave_mode);

// sqrt(1/v^2 - p^2) on the branch that is positive real below the critical ray parameter
// and negative imaginary beyond it.
Complex vertical_slowness(Complex ray_parameter, double velocity_km_s);

Complex cagniard_time(const RayState& state, std::span<const Layer> vmod, Complex ray_parameter, double range_km);
// dt/dp: the range less the horizontal reach of the ray with this parameter.
Complex cagniard_time_derivative(const RayState& state, std::span<const Layer> vmod, Complex ray_parameter,
                                 double range_km);

struct StationaryRay {
    double p0;  // ray parameter, s/km
    double t0;  // travel time, s
};

StationaryRay stationary_ray_parameter(const RayState& state, std::span<const Layer> vmod, double range_km);

// The search of stationary_ray_parameter for a given upper bound: the bound itself when the
// range is beyond the reach of every sub-critical ray, else bisection on dt/dp until the
// reach is within 0.01 km of the range or 40 midpoints have been tried (then the last one).
// real_derivative(p) returns the real part of dt/dp at p + 0i.
template <typename RealDerivative>
double bisect_stationary(double p_hi, RealDerivative&& real_derivative) {
    const double at_bound = real_derivative(p_hi);
    if (!(at_bound < 0.0)) return p_hi;
    double pn = 0.0;
    double pp = p_hi;
    double p = 0.0;
    for (int midpoint = 0; midpoint < 40; ++midpoint) {
        p = 0.5 * (pp + pn);
        const double a = real_derivative(p);
        if (std::fabs(a) <= 0.01) break;
        if (a > 0.0) {
            pn = p;
        } else {
            pp = p;
        }
    }
    return p;
}

struct Spreading {
    double path_km;  // length of the ray from source to receiver
    float qbar_s;    // sum over segments of travel time / Qs
};

// Length and attenuation time along the chain, with the shear speed and Q of every layer.
Spreading geometric_spreading(const RayState& state, std::span<const Layer> vmod, double source_depth_km,
                              double ray_parameter, Takeoff takeoff);

}  // namespace corvane::ray
