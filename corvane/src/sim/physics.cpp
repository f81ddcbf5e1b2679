/*
 * Computes the factors that optional physics puts on each ray of the stochastic method. Spreading
 * is a continuous piecewise power law expressed relative to 1/R. The reflection magnitudes come
 * from plane-wave coefficients that share one vertical-slowness helper, and the P-SV terms are
 * gathered once in PsvInterface for both SV and P-P. ray_gains multiplies the spreading factor by
 * the reflections for_each_reflection finds in the tracer's state. For P arrivals, trace_p_ray
 * re-measures the traced chain with P speeds and Qp, PCone averages the P pattern over a cone of
 * pre-drawn uniforms, and p_wave_stream_seed derives a separate random stream.
 */
#include "sim/physics.hpp"

#include <algorithm>
#include <cmath>

#include "constants.hpp"
#include "ray/kinematics.hpp"
#include "rng/splitmix.hpp"

namespace corvane::sim {

namespace {

using Complex = std::complex<double>;

// sqrt(1/v^2 - p^2) on the branch with a non-negative imaginary part: a wave that cannot
// propagate decays away from the interface. Only magnitudes leave this file, which the other
// branch (every coefficient conjugated) would give alike.
Complex vertical_slowness(double velocity_km_s, double p_s_km) {
    // The argument is complex with a zero imaginary part, so a negative radicand lands on +i. For
    // v = 2 km/s and p = 0.6 s/km, 0.25 − 0.36 = −0.11, which gives 0.332i.
    return std::sqrt(Complex(1.0 / (velocity_km_s * velocity_km_s) - p_s_km * p_s_km, 0.0));
}

}  // namespace

double SpreadingLaw::relative_to_inverse(double distance_km) const {
    // An empty law returns 1, which leaves 1/R unchanged.
    if (exponent.empty()) return 1.0;
    // log G accumulated piece by piece, so that G is continuous at every hinge.
    double log_g = 0.0;
    double from_km = 1.0;
    std::size_t piece = 0;
    // The comparison is strict, so a distance equal to a hinge stays in the earlier piece. With
    // hinge {70} and exponents {1, 0.5}, R = 100 gives log G ≈ −4.248 − 0.178 = −4.427, so G ≈
    // 0.01195 and the factor ≈ 1.195.
    while (piece < hinge_km.size() && distance_km > hinge_km[piece]) {
        log_g -= exponent[piece] * std::log(hinge_km[piece] / from_km);
        from_km = hinge_km[piece];
        ++piece;
    }
    // piece can reach hinge_km.size(), so exponent needs one more entry than hinge_km. The
    // distance must be positive for the logarithm.
    log_g -= exponent[piece] * std::log(distance_km / from_km);
    return std::exp(log_g) * distance_km;
}

Complex sh_reflection(const Medium& upper, const Medium& lower, double p_s_km) {
    // mu eta: the shear traction of a unit displacement, rho beta cos j in each medium.
    const Complex a = upper.density_g_cm3 * upper.vs_km_s * upper.vs_km_s * vertical_slowness(upper.vs_km_s, p_s_km);
    const Complex b = lower.density_g_cm3 * lower.vs_km_s * lower.vs_km_s * vertical_slowness(lower.vs_km_s, p_s_km);
    // Beyond the critical angle a is real and b is purely imaginary, so |a − b| = |a + b| and the
    // magnitude is 1. At p = 0 the coefficient is (ρ1β1 − ρ2β2)/(ρ1β1 + ρ2β2).
    return (a - b) / (a + b);
}

namespace {

// The terms that the P-SV coefficients of a welded interface share (Aki and Richards' a to h and
// their determinant D), for a wave meeting it from above with horizontal slowness p.
struct PsvInterface {
    double p2, a, b, c, d;
    Complex ci1, ci2, cj1, cj2, e, f, g, h, denominator;
};

PsvInterface psv_interface(const Medium& upper, const Medium& lower, double p_s_km) {
    PsvInterface s{};
    s.p2 = p_s_km * p_s_km;
    const double rho1 = upper.density_g_cm3, rho2 = lower.density_g_cm3;
    const double beta1 = upper.vs_km_s, beta2 = lower.vs_km_s;
    // cos i / alpha and cos j / beta on each side.
    s.ci1 = vertical_slowness(upper.vp_km_s, p_s_km);
    s.ci2 = vertical_slowness(lower.vp_km_s, p_s_km);
    s.cj1 = vertical_slowness(beta1, p_s_km);
    s.cj2 = vertical_slowness(beta2, p_s_km);
    s.a = rho2 * (1.0 - 2.0 * beta2 * beta2 * s.p2) - rho1 * (1.0 - 2.0 * beta1 * beta1 * s.p2);
    s.b = rho2 * (1.0 - 2.0 * beta2 * beta2 * s.p2) + 2.0 * rho1 * beta1 * beta1 * s.p2;
    s.c = rho1 * (1.0 - 2.0 * beta1 * beta1 * s.p2) + 2.0 * rho2 * beta2 * beta2 * s.p2;
    s.d = 2.0 * (rho2 * beta2 * beta2 - rho1 * beta1 * beta1);
    s.e = s.b * s.ci1 + s.c * s.ci2;
    s.f = s.b * s.cj1 + s.c * s.cj2;
    s.g = s.a - s.d * s.ci1 * s.cj2;
    s.h = s.a - s.d * s.ci2 * s.cj1;
    // Both the SV and the P-P coefficients divide by this shared determinant.
    s.denominator = s.e * s.f + s.g * s.h * s.p2;
    return s;
}

}  // namespace

Complex sv_reflection(const Medium& upper, const Medium& lower, double p_s_km) {
    const PsvInterface s = psv_interface(upper, lower, p_s_km);
    // At p = 0 the p² terms vanish, and this reduces to the same (ρ1β1 − ρ2β2)/(ρ1β1 + ρ2β2) as
    // sh_reflection.
    return -((s.b * s.cj1 - s.c * s.cj2) * s.e - (s.a + s.d * s.ci2 * s.cj1) * s.g * s.p2) / s.denominator;
}

Complex pp_reflection(const Medium& upper, const Medium& lower, double p_s_km) {
    const PsvInterface s = psv_interface(upper, lower, p_s_km);
    // At p = 0 this is (ρ2α2 − ρ1α1)/(ρ2α2 + ρ1α1). For 2.7 g/cm³ at 6 km/s over 3.3 g/cm³ at 8
    // km/s, that is 10.2/42.6 ≈ 0.24.
    return ((s.b * s.ci1 - s.c * s.ci2) * s.f - (s.a + s.d * s.ci1 * s.cj2) * s.h * s.p2) / s.denominator;
}

double p_radiation(double strike, double dip, double rake, double azimuth, double takeoff) {
    // Take dip 90°, rake 0, takeoff 90° and 45° from strike. Only the first term survives, and it
    // equals sin 90° = 1.
    const double phi = azimuth - strike;
    const double si = std::sin(takeoff), ci = std::cos(takeoff);
    const double sp = std::sin(phi);
    return std::cos(rake) * std::sin(dip) * si * si * std::sin(2.0 * phi) -
           std::cos(rake) * std::cos(dip) * std::sin(2.0 * takeoff) * std::cos(phi) +
           std::sin(rake) * std::sin(2.0 * dip) * (ci * ci - si * si * sp * sp) +
           std::sin(rake) * std::cos(2.0 * dip) * std::sin(2.0 * takeoff) * sp;
}

PCone PCone::of(double strike, double dip, double rake, std::span<const float> uniform_a,
                std::span<const float> uniform_b, std::size_t sample_count) {
    // n caps every loop at the shorter uniform span. The cone keeps a span over the caller's
    // uniform_a floats, so those floats must outlive it.
    const std::size_t n = std::min({sample_count, uniform_a.size(), uniform_b.size()});
    PCone cone{std::cos(rake) * std::sin(dip),
               std::cos(rake) * std::cos(dip),
               std::sin(rake) * std::sin(2.0 * dip),
               std::sin(rake) * std::cos(2.0 * dip),
               std::vector<double>(n),
               std::vector<double>(n),
               std::vector<double>(n),
               uniform_a.first(n)};
    for (std::size_t k = 0; k < n; ++k) {
        // The azimuth is 2π times the second uniform, taken relative to strike as in p_radiation.
        const double phi = static_cast<double>(uniform_b[k]) * 6.283185307179586 - strike;
        cone.sin_2phi[k] = std::sin(2.0 * phi);
        cone.cos_phi[k] = std::cos(phi);
        cone.sin_phi[k] = std::sin(phi);
    }
    return cone;
}

double PCone::rms(double takeoff) const {
    constexpr double kForty = 0.6981317007977318;
    // kForty is 40° in radians. For a 120° takeoff the cone runs from 90° (raised from 80°) to
    // 160°, so cos i runs from 0 to about −0.94.
    const double low = std::max(takeoff - kForty, kHalfPiDouble);
    const double high = std::min(takeoff + kForty, 3.141592653589793);
    const double cos_low = std::cos(low), cos_high = std::cos(high);
    const std::size_t n = uniform_a.size();
    // An empty sample set returns 0 instead of dividing by zero.
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double ua = uniform_a[k];
        // Taking cos i linear in the uniform samples the cone evenly over solid angle. Between 90°
        // and 180°, sin i ≥ 0 while sin 2i ≤ 0.
        const double ci = ua * cos_high + (1.0 - ua) * cos_low;
        const double si2 = 1.0 - ci * ci;
        const double sin_2i = 2.0 * std::sqrt(si2) * ci;
        const double sp = sin_phi[k];
        const double r =
            a * si2 * sin_2phi[k] - b * sin_2i * cos_phi[k] + c * (ci * ci - si2 * sp * sp) + d * sin_2i * sp;
        sum += r * r;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

double p_conical_gain(double strike, double dip, double rake, double takeoff, std::span<const float> uniform_a,
                      std::span<const float> uniform_b, std::size_t sample_count) {
    return PCone::of(strike, dip, rake, uniform_a, uniform_b, sample_count).rms(takeoff);
}

PRay trace_p_ray(RayState& state, std::span<const Layer> vmod, float depth_km, float horiz_km, std::int32_t ray_code) {
    const ray::GreenFunction green = ray::green_function(state, vmod, depth_km, horiz_km, ray_code, WaveMode::P);
    const double p = green.rp0;
    // Length and attenuation time along the chain the tracer laid out, with P speeds and Qp: the
    // first segment from the source to its layer's exit, every later one across its whole layer.
    const std::vector<std::size_t>& layers = state.rays.layer_indices;
    const double hs = ray::place_source(vmod, depth_km).depth_km;
    const std::size_t first = layers.front();
    double top = 0.0;
    // top sums the thicknesses of layers 1 up to the source layer. The first segment measures from
    // there when it goes up, and to top plus its layer's thickness when it goes down.
    for (std::size_t i = 1; i < first; ++i) top += vmod[i].thickness_km;
    const bool down = ray::Takeoff::from_ray_type(ray_code) == ray::Takeoff::Down;
    double length = 0.0, qbar = 0.0;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const Layer& layer = vmod[layers[k]];
        const double extent = k == 0 ? (down ? top + layer.thickness_km - hs : hs - top) : layer.thickness_km;
        // Capping the sine keeps cos above zero for grazing rays. For p = 0.1 s/km and vp = 6
        // km/s, the sine is 0.6 and a 10 km layer gives 12.5 km. That is 12.5/6 ≈ 2.08 s of travel
        // and, with Qp = 300, about 0.0069 s of qbar.
        const double sine = std::min(p * layer.vp_km_s, 0.999999);
        const double segment = extent / std::sqrt(1.0 - sine * sine);
        length += segment;
        qbar += segment / layer.vp_km_s / static_cast<double>(layer.attenuation_p);
    }
    const double at_receiver = std::min(p * vmod[layers.back()].vp_km_s, 1.0);
    // The path length is floored at 0.001 km so it is never zero, and the receiver sine is capped
    // at 1.
    return PRay{green.stime, std::max(length, 0.001), qbar, p, at_receiver};
}

std::uint64_t p_wave_stream_seed(std::uint64_t ray_seed) {
    constexpr std::uint64_t kPWaveTag = 0x50776176652d5031ULL;  // "Pwave-P1"
    // XOR with the tag before mixing gives a seed that differs from ray_seed, so the P noise never
    // replays the ray's own stream.
    return rng::mix64(ray_seed ^ kPWaveTag);
}

Complex sv_free_surface_reflection(const Medium& medium, double p_s_km) {
    const double p2 = p_s_km * p_s_km;
    const double q = 1.0 / (medium.vs_km_s * medium.vs_km_s) - 2.0 * p2;
    const Complex cross =
        4.0 * p2 * vertical_slowness(medium.vp_km_s, p_s_km) * vertical_slowness(medium.vs_km_s, p_s_km);
    // At p = 0 the cross term vanishes and the coefficient is 1. Past the P critical angle the P
    // vertical slowness is imaginary, so cross becomes complex.
    return (q * q - cross) / (q * q + cross);
}

ComponentGains ray_gains(const PhysicsOptions& options, const RayState& state, std::span<const Layer> vmod,
                         bool straight_ray, double p_s_km, double path_length_km) {
    const double spreading = options.spreading.relative_to_inverse(path_length_km);
    double horizontal = spreading;
    double vertical = spreading;
    // Spreading scales all three components alike. Reflections are applied only when the option is
    // on, and straight rays skip the walk.
    if (options.reflection && !straight_ray) {
        for_each_reflection(
            state, vmod,
            [&](const Medium& upper, const Medium& lower) {
                horizontal *= std::abs(sh_reflection(upper, lower, p_s_km));
                vertical *= std::abs(sv_reflection(upper, lower, p_s_km));
            },
            // SH is reflected whole at the free surface.
            [&](const Medium& upper) { vertical *= std::abs(sv_free_surface_reflection(upper, p_s_km)); });
    }
    // Both horizontals carry the same SH product. Only the vertical carries the free-surface SV
    // factor.
    return {static_cast<float>(horizontal), static_cast<float>(horizontal), static_cast<float>(vertical)};
}

}  // namespace corvane::sim
