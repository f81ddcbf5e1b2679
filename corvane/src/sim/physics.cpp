#include "sim/physics.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::sim {

namespace {

using Complex = std::complex<double>;

// sqrt(1/v^2 - p^2) on the branch with a non-negative imaginary part: a wave that cannot
// propagate decays away from the interface. Only magnitudes leave this file, which the other
// branch (every coefficient conjugated) would give alike.
Complex vertical_slowness(double velocity_km_s, double p_s_km) {
    return std::sqrt(Complex(1.0 / (velocity_km_s * velocity_km_s) - p_s_km * p_s_km, 0.0));
}

}  // namespace

double SpreadingLaw::relative_to_inverse(double distance_km) const {
    if (exponent.empty()) return 1.0;
    // log G accumulated piece by piece, so that G is continuous at every hinge.
    double log_g = 0.0;
    double from_km = 1.0;
    std::size_t piece = 0;
    while (piece < hinge_km.size() && distance_km > hinge_km[piece]) {
        log_g -= exponent[piece] * std::log(hinge_km[piece] / from_km);
        from_km = hinge_km[piece];
        ++piece;
    }
    log_g -= exponent[piece] * std::log(distance_km / from_km);
    return std::exp(log_g) * distance_km;
}

Complex sh_reflection(const Medium& upper, const Medium& lower, double p_s_km) {
    // mu eta: the shear traction of a unit displacement, rho beta cos j in each medium.
    const Complex a = upper.density_g_cm3 * upper.vs_km_s * upper.vs_km_s * vertical_slowness(upper.vs_km_s, p_s_km);
    const Complex b = lower.density_g_cm3 * lower.vs_km_s * lower.vs_km_s * vertical_slowness(lower.vs_km_s, p_s_km);
    return (a - b) / (a + b);
}

Complex sv_reflection(const Medium& upper, const Medium& lower, double p_s_km) {
    const double p2 = p_s_km * p_s_km;
    const double rho1 = upper.density_g_cm3, rho2 = lower.density_g_cm3;
    const double beta1 = upper.vs_km_s, beta2 = lower.vs_km_s;
    // cos i / alpha and cos j / beta on each side.
    const Complex ci1 = vertical_slowness(upper.vp_km_s, p_s_km), ci2 = vertical_slowness(lower.vp_km_s, p_s_km);
    const Complex cj1 = vertical_slowness(beta1, p_s_km), cj2 = vertical_slowness(beta2, p_s_km);
    const double a = rho2 * (1.0 - 2.0 * beta2 * beta2 * p2) - rho1 * (1.0 - 2.0 * beta1 * beta1 * p2);
    const double b = rho2 * (1.0 - 2.0 * beta2 * beta2 * p2) + 2.0 * rho1 * beta1 * beta1 * p2;
    const double c = rho1 * (1.0 - 2.0 * beta1 * beta1 * p2) + 2.0 * rho2 * beta2 * beta2 * p2;
    const double d = 2.0 * (rho2 * beta2 * beta2 - rho1 * beta1 * beta1);
    const Complex e = b * ci1 + c * ci2;
    const Complex f = b * cj1 + c * cj2;
    const Complex g = a - d * ci1 * cj2;
    const Complex h = a - d * ci2 * cj1;
    const Complex denominator = e * f + g * h * p2;
    return -((b * cj1 - c * cj2) * e - (a + d * ci2 * cj1) * g * p2) / denominator;
}

Complex sv_free_surface_reflection(const Medium& medium, double p_s_km) {
    const double p2 = p_s_km * p_s_km;
    const double q = 1.0 / (medium.vs_km_s * medium.vs_km_s) - 2.0 * p2;
    const Complex cross =
        4.0 * p2 * vertical_slowness(medium.vp_km_s, p_s_km) * vertical_slowness(medium.vs_km_s, p_s_km);
    return (q * q - cross) / (q * q + cross);
}

ComponentGains ray_gains(const PhysicsOptions& options, const RayState& state, std::span<const Layer> vmod,
                         bool straight_ray, double p_s_km, double path_length_km) {
    const double spreading = options.spreading.relative_to_inverse(path_length_km);
    double horizontal = spreading;
    double vertical = spreading;
    if (options.reflection && !straight_ray) {
        const std::vector<std::size_t>& layers = state.rays.layer_indices;
        const Coefficients& turns = state.coefficients;
        const std::size_t n = std::min(layers.size(), turns.interactions.size());
        for (std::size_t k = 0; k < n; ++k) {
            if (turns.interactions[k] != Interaction::Reflection) continue;
            const Layer& in = vmod[layers[k]];
            const Medium upper{in.vp_km_s, in.vsh_km_s, in.density_g_cm3};
            if (turns.directions[k] == Direction::Down) {
                // Turned back at the base of its layer: the Moho, the half-space below it.
                if (layers[k] + 1 >= vmod.size()) continue;
                const Layer& below = vmod[layers[k] + 1];
                const Medium lower{below.vp_km_s, below.vsh_km_s, below.density_g_cm3};
                horizontal *= std::abs(sh_reflection(upper, lower, p_s_km));
                vertical *= std::abs(sv_reflection(upper, lower, p_s_km));
            } else {
                // Turned back at the top of the receiver layer: the free surface, where SH is
                // reflected whole.
                vertical *= std::abs(sv_free_surface_reflection(upper, p_s_km));
            }
        }
    }
    return {static_cast<float>(horizontal), static_cast<float>(horizontal), static_cast<float>(vertical)};
}

}  // namespace corvane::sim
