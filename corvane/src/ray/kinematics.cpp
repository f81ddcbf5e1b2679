/*
 * Computes the Cagniard travel time of a laid-out ray chain and its derivative over the ray
 * parameter, finds the real ray parameter where that derivative vanishes, and measures the length
 * and Q-weighted time of the resulting ray. Every sum runs over traversed_layers, which needs
 * build_ray_path to have filled the traversal counts and deepest layer first. green_function keeps
 * that order: place the source, lay out the chain, build the counts, then search and measure.
 */
#include "ray/kinematics.hpp"

#include <cmath>

#include "constants.hpp"
#include "fatal.hpp"

namespace corvane::ray {

namespace {

// Just below grazing: keeps the segment length of a critical ray finite.
constexpr double kMaxSine = static_cast<double>(0.999999f);
// Length given to a ray of no length, so that 1/R stays finite downstream.
constexpr double kMinPath = static_cast<double>(0.001f);

// Clamping p v at or above 1 to kMaxSine caps 1 / cos i near 707, since 1 - 0.999999^2 is about
// 2e-6; values below 1 pass unchanged.
double limited_sine(double ray_parameter, double velocity) {
    double sini = ray_parameter * velocity;
    if (sini >= 1.0) sini = kMaxSine;
    return sini;
}

}  // namespace

Complex vertical_slowness(Complex ray_parameter, double v) {
    const double pr = ray_parameter.real();
    const double pi = ray_parameter.imag();
    // With p = pr + i pi, 1/v^2 - p^2 has real part a and imaginary part b; d is the square root
    // of its modulus and phi half its argument.
    const double a = (1.0 / (v * v) - pr * pr) + pi * pi;
    const double b = (-2.0 * pi) * pr;
    const double d = std::sqrt(std::sqrt(a * a + b * b));
    double phi;
    if (std::fabs(pi) < 1e-8) {
        // For a real ray parameter the square is real: negative beyond critical gives a right
        // angle, otherwise zero.
        phi = a < 0.0 ? kHalfPiDouble : 0.0;
    } else {
        phi = 0.5 * std::atan2(b, a);
    }
    double c = std::cos(phi);
    double s = std::sin(phi);
    // Fix the branch: real part positive, imaginary part not positive.
    if (c <= 0.0 || s > 1e-8) {
        c = -c;
        s = -s;
    }
    return Complex(c * d, s * d);
}

Complex cagniard_time(const RayState& state, std::span<const Layer> vmod, Complex p, double r) {
    double a_re = 0.0;
    double a_im = 0.0;
    for (const TraversedLayer t : traversed_layers(state, vmod)) {
        const double h = t.layer.thickness_km;
        const double np = static_cast<double>(t.p);
        const double ns = static_cast<double>(t.s);
        if (np > 0.0) {
            const Complex eta = vertical_slowness(p, t.layer.vp_km_s);
            // Counts can be fractional after trimming; S segments use the SH speed.
            a_re = a_re + (eta.real() * np) * h;
            a_im = a_im + (eta.imag() * np) * h;
        }
        if (ns > 0.0) {
            const Complex eta = vertical_slowness(p, t.layer.vsh_km_s);
            a_re = a_re + (eta.real() * ns) * h;
            a_im = a_im + (eta.imag() * ns) * h;
        }
    }
    return Complex(p.real() * r + a_re, p.imag() * r + a_im);
}

Complex cagniard_time_derivative(const RayState& state, std::span<const Layer> vmod, Complex p, double r) {
    // (n h) / eta for a real weight and a complex slowness.
    const auto weighted_inverse = [&p](double w, double velocity) {
        const Complex eta = vertical_slowness(p, velocity);
        const double c = eta.real();
        const double d = eta.imag();
        const double den = c * c + d * d;
        return Complex((w * c) / den, (-w * d) / den);
    };
    double a_re = 0.0;
    double a_im = 0.0;
    for (const TraversedLayer t : traversed_layers(state, vmod)) {
        const double h = t.layer.thickness_km;
        const double np = static_cast<double>(t.p);
        const double ns = static_cast<double>(t.s);
        // Layers with no crossings of a mode contribute zero without evaluating its slowness.
        const Complex b = np != 0.0 ? weighted_inverse(np * h, t.layer.vp_km_s) : Complex(0.0, 0.0);
        const Complex c = ns != 0.0 ? weighted_inverse(ns * h, t.layer.vsh_km_s) : Complex(0.0, 0.0);
        a_re = (a_re + b.real()) + c.real();
        a_im = (a_im + b.imag()) + c.imag();
    }
    const double pa_re = p.real() * a_re - p.imag() * a_im;
    const double pa_im = p.real() * a_im + p.imag() * a_re;
    // dt/dp = r - p * sum n h / eta, because d eta/dp = -p / eta; the product with p is written
    // out in real and imaginary parts.
    return Complex(r - pa_re, 0.0 - pa_im);
}

StationaryRay stationary_ray_parameter(const RayState& state, std::span<const Layer> vmod, double r) {
    // The fastest speed on the path sets the critical ray parameter.
    double v = 0.0;
    for (const TraversedLayer t : traversed_layers(state, vmod)) {
        if (t.p > 0.0f && t.layer.vp_km_s > v) v = t.layer.vp_km_s;
        if (t.s > 0.0f && t.layer.vsh_km_s > v) v = t.layer.vsh_km_s;
    }
    // Keeps p just below the critical value of the fastest counted speed; for v = 8 km/s the bound
    // is just under 0.125 s/km.
    const double p_hi = 1.0 / v - 1e-9;
    const double p0 = bisect_stationary(
        p_hi, [&](double p) { return cagniard_time_derivative(state, vmod, Complex(p, 0.0), r).real(); });
    const double t0 = cagniard_time(state, vmod, Complex(p0, 0.0), r).real();
    return StationaryRay{p0, t0};
}

Spreading geometric_spreading(const RayState& state, std::span<const Layer> vmod, double hs, double p,
                              Takeoff takeoff) {
    const std::vector<std::size_t>& layers = state.rays.layer_indices;
    // checked_at on the first element requires a non-empty chain; its first entry is the source
    // layer.
    const std::size_t nh1 = checked_at(layers, 0);
    const Layer& first = checked_at(vmod, nh1);
    if (nh1 == 0) fatal("index out of range: the layer range starts at 1 but ends at 0");

    // Depth of the top of the source layer, counted from the top of layer 1.
    double dep = 0.0;
    // Layer 0 is excluded, so dep is the source layer's top measured from the base of layer 0.
    for (std::size_t i = 1; i < nh1; ++i) dep = dep + vmod[i].thickness_km;
    // Down takes the distance from the source to its layer's base, Up the distance to its top.
    const double th1 = takeoff == Takeoff::Down ? dep + first.thickness_km - hs : hs - dep;

    double sini = limited_sine(p, first.vsh_km_s);
    // Segment length is vertical thickness over cos i, with cos i = sqrt(1 - sin^2 i).
    double ri = th1 * (1.0 / std::sqrt(1.0 - sini * sini));
    double rsum = ri;
    // Segment time over Q, kept in float and rounded back to float after each addition.
    float qb = static_cast<float>((ri / first.vsh_km_s) / static_cast<double>(first.attenuation_s));

    for (std::size_t j = 1; j < layers.size(); ++j) {
        const Layer& layer = checked_at(vmod, layers[j]);
        sini = limited_sine(p, layer.vsh_km_s);
        ri = (1.0 / std::sqrt(1.0 - sini * sini)) * layer.thickness_km;
        rsum = rsum + ri;
        qb = static_cast<float>(static_cast<double>(qb) +
                                (ri / layer.vsh_km_s) / static_cast<double>(layer.attenuation_s));
    }
    if (rsum == 0.0) rsum = kMinPath;
    return Spreading{rsum, qb};
}

GreenFunction green_function(RayState& state, std::span<const Layer> vmod, float src_depth, float range,
                             std::int32_t ray_type, WaveMode wave_mode) {
    if (vmod.empty()) fatal("index out of range: the velocity model has no layers");
    const std::size_t bottom_layer = vmod.size() - 1;
    // Set before build_ray_path, which reads a negative degeneracy to force an upward take-off.
    state.rays.degeneracy = 1;

    // The receiver sits at the base of the thin top layer.
    const double hr = vmod[0].thickness_km;
    const double rr = static_cast<double>(range);
    // The receiver layer is index 1, whose top is at depth hr.
    const std::size_t krec = 1;
    const SourcePosition source = place_source(vmod, static_cast<double>(src_depth));
    const double hs = source.depth_km;

    RayPath path(state.rays, wave_mode);
    path.lay_out(RayShape::from_ray_type(ray_type), vmod, source.layer, krec, bottom_layer);
    build_ray_path(state, vmod, hs, hr);

    // Must follow build_ray_path: the search sums over the traversal counts and deepest layer it
    // sets.
    const StationaryRay ray = stationary_ray_parameter(state, vmod, rr);
    const Spreading spreading = geometric_spreading(state, vmod, hs, ray.p0, Takeoff::from_ray_type(ray_type));
    return GreenFunction{static_cast<float>(ray.p0), static_cast<float>(ray.t0), static_cast<float>(spreading.path_km),
                         spreading.qbar_s};
}

}  // namespace corvane::ray
