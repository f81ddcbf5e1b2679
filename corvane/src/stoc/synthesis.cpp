#include "stoc/synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"
#include "simd/radiation_kernels.hpp"
#include "simd/versions.hpp"

namespace corvane::stoc {

namespace {

constexpr float kFourPi = 12.566371f;
constexpr float kCmPerKm = 100000.0f;
// Free-surface amplification 2, partition onto one component 0.71 and average radiation
// 0.63, whose product 0.8946 enters the source constant.
constexpr float kSourceConstant = 0.8946f;
// The inverse transform is unscaled; the seismogram is divided by np2 times half of the
// source constant.
constexpr float kInverseScale = 0.4473f;

void require_length(std::size_t have, std::size_t need, const char* what) {
    if (have < need) {
        fatal(std::string(what) + " holds " + std::to_string(have) + " entries but " + std::to_string(need) +
              " are needed");
    }
}

// aa * power[i] * d1^i for i below np2. The exponential is built by repeated multiplication in
// double: one exp per ray. Four interleaved chains, each stepping four samples, so that the
// products do not wait on one another; in double, their rounding stays far below single precision.
CORVANE_VERSIONED_BODY void fill_envelope(double d1, float aa, const float* power, std::size_t np2, float* out) {
    using v4d = double __attribute__((vector_size(32)));
    using v4f = float __attribute__((vector_size(16)));
    const double d2 = d1 * d1;
    v4d decay = {1.0, d1, d2, d2 * d1};
    const v4d step = {d2 * d2, d2 * d2, d2 * d2, d2 * d2};
    const v4f scale = {aa, aa, aa, aa};
    std::size_t i = 0;
    for (; i + 4 <= np2; i += 4) {
        v4f p;
        std::memcpy(&p, power + i, sizeof p);
        const v4f e = __builtin_convertvector(decay, v4f) * (p * scale);
        std::memcpy(out + i, &e, sizeof e);
        decay = decay * step;
    }
    for (std::size_t lane = 0; i < np2; ++i, ++lane) out[i] = static_cast<float>(decay[lane]) * (power[i] * aa);
}

// Divide the noise spectrum by dt times its rms over the positive bins (DC and Nyquist
// included), so that only its phase and relative scatter remain, then impose the target. The
// power is summed in double over sixteen independent lanes, in that order at every width.
// Then each bin times its gain and its radiation factor where they are given.
template <bool WithGain, bool WithRadiation>
CORVANE_VERSIONED_BODY void impose_target(std::span<fft::Complex> bins, const double* target, float dt,
                                          const float* gain, const float* radiation) {
    const std::size_t fold = bins.size();
    // The bins read and written as interleaved floats (std::complex guarantees that layout):
    // inlined into a versioned function, gcc vectorises no loop that reads std::complex's
    // real() and imag(), and the power sum would run one bin at a time.
    float* out = reinterpret_cast<float*>(bins.data());
    constexpr std::size_t lanes = 16;
    double partial[lanes] = {};
    std::size_t k = 0;
    for (; k + lanes <= fold; k += lanes) {
        for (std::size_t l = 0; l < lanes; ++l) {
            const double re = out[2 * (k + l)];
            const double im = out[2 * (k + l) + 1];
            partial[l] += re * re + im * im;
        }
    }
    double power = 0.0;
    for (; k < fold; ++k) {
        const double re = out[2 * k];
        const double im = out[2 * k + 1];
        power += re * re + im * im;
    }
    for (double p : partial) power += p;
    const float fsa = static_cast<float>(power);
    const float amp = 1.0f / (dt * std::sqrt(fsa / static_cast<float>(fold)));
    const double amp_wide = amp;
    for (std::size_t k2 = 0; k2 < fold; ++k2) {
        const double t = target[k2];
        float re = static_cast<float>((t * static_cast<double>(out[2 * k2])) * amp_wide);
        float im = static_cast<float>((t * static_cast<double>(out[2 * k2 + 1])) * amp_wide);
        if constexpr (WithGain) {
            re = re * gain[k2];
            im = im * gain[k2];
        }
        if constexpr (WithRadiation) {
            re = re * radiation[k2];
            im = im * radiation[k2];
        }
        out[2 * k2] = re;
        out[2 * k2 + 1] = im;
    }
}

}  // namespace

SpectrumShape SpectrumShape::with_capacity(std::size_t np2_max) {
    return SpectrumShape{std::vector<float>(np2_max, 0.0f), std::vector<double>(np2_max, 0.0), 0.0f};
}

void SpectrumShape::refresh(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path) {
    const std::size_t np2 = plan.np2;
    const std::size_t fold = plan.fold_count;
    require_length(envelope.size(), np2, "the envelope buffer");
    require_length(amplitude.size(), fold, "the amplitude buffer");
    require_length(plan.envelope_power.size(), np2, "the plan's envelope powers");
    require_length(plan.frequency_hz.size(), fold, "the plan's frequency axis");
    require_length(plan.path_exponent.size(), fold, "the plan's Q power law");

    // Saragoni-Hart window aa t^b e^(-c t), peaking at window_eps of the window and down to
    // window_eta of the peak at its end, scaled to unit energy: the integral of
    // (t^b e^(-c t))^2 is Gamma(2b + 1) / (2c)^(2b + 1).
    const float b = envelope_exponent(model.window_eps, model.window_eta);
    const float c = (b / model.window_eps) / path.window_s;
    const float two_b_plus_1 = b + b + 1.0f;
    const double gsa = std::tgamma(static_cast<double>(two_b_plus_1));
    const float gm = std::pow(c + c, two_b_plus_1);
    const float aa = static_cast<float>(std::sqrt(static_cast<double>(gm) / gsa));

    simd::EveryLevel<&fill_envelope>::call(std::exp(static_cast<double>(model.dt) * -static_cast<double>(c)), aa,
                                           plan.envelope_power.data(), np2, envelope.data());

    refresh_amplitude(plan, model, path);
}

namespace {

// The target amplitude of bins 1 .. fold_count - 1 into amplitude.
CORVANE_VERSIONED_BODY void fill_amplitude(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path,
                                           double* amplitude) {
    const std::size_t fold = plan.fold_count;

    // Omega-squared source of the subevent, 1/(4 pi rho beta^3) radiation into the far field,
    // anelastic attenuation along the ray (with kappa at the site, or an fmax filter) and 1/R.
    const float fc = path.corner_frequency_hz;
    const float fc2 = fc * fc;
    const float distance_cm = path.distance_km * kCmPerKm;
    const float beta = path.shear_velocity_km_s * kCmPerKm;
    const float cc = kSourceConstant / ((path.density_g_cm3 * kFourPi) * ((beta * beta) * beta));
    const float omgc = fc * kTwoPi;
    const float omgm = path.fmax_hz * kTwoPi;
    const float moment_term = cc * path.subevent_moment;
    const bool fmax_filter = model.kappa_s <= 0.0f;
    // In blocks: the exponents, their exponentials at the level's vector width, the rest.
    const simd::RadiationKernels kernels = simd::radiation_kernels();
    constexpr std::size_t block = 512;
    float exponent[block], attenuation[block];
    for (std::size_t first = 1; first < fold; first += block) {
        const std::size_t n = std::min(block, fold - first);
        const float* f = plan.frequency_hz.data() + first;
        const float* q = plan.path_exponent.data() + first;
        if (fmax_filter) {
            for (std::size_t j = 0; j < n; ++j) exponent[j] = (q[j] * path.qbar) * -kPi;
        } else {
            for (std::size_t j = 0; j < n; ++j) exponent[j] = ((q[j] * path.qbar) + model.kappa_s * f[j]) * -kPi;
        }
        kernels.exp(exponent, n, attenuation);
        double* out = amplitude + first;
        for (std::size_t j = 0; j < n; ++j) {
            const float w = f[j] * kTwoPi;
            double path_site;
            if (fmax_filter) {
                const float filter = 1.0f / (w / omgm + 1.0f);
                path_site = static_cast<double>(filter) * static_cast<double>(attenuation[j] / distance_cm);
            } else {
                path_site = static_cast<double>(attenuation[j] / distance_cm);
            }
            const float source = (w * w / ((w / omgc) * (w / omgc) + 1.0f)) * moment_term;
            // Subevent scaling: the moment scale below the corner, tending to 1 above it.
            const float ff = f[j] * f[j];
            const float scaling = ((ff + fc2) * path.moment_scale) / (ff * path.moment_scale + fc2);
            out[j] = static_cast<double>(scaling) * (static_cast<double>(source) * path_site);
        }
    }
}

}  // namespace

void SpectrumShape::refresh_amplitude(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path) {
    const std::size_t fold = plan.fold_count;
    require_length(amplitude.size(), fold, "the amplitude buffer");
    require_length(plan.frequency_hz.size(), fold, "the plan's frequency axis");
    require_length(plan.path_exponent.size(), fold, "the plan's Q power law");
    simd::EveryLevel<&fill_amplitude>::call(plan, model, path, amplitude.data());
    dt = model.dt;
}

void shaped_spectrum(std::span<float> deviates, const SpectrumPlan& plan, const SpectrumShape& shape,
                     std::span<fft::Complex> bins, std::span<const float> site_gain, std::span<const float> radiation) {
    const std::size_t np2 = plan.np2;
    const std::size_t fold = plan.fold_count;
    const float dt = shape.dt;
    if (deviates.size() != np2 || bins.size() != fold) {
        fatal("a spectrum of " + std::to_string(np2) + " samples needs as many deviates and " + std::to_string(fold) +
              " bins, got " + std::to_string(deviates.size()) + " and " + std::to_string(bins.size()));
    }
    require_length(shape.envelope.size(), np2, "the envelope buffer");
    require_length(shape.amplitude.size(), fold, "the amplitude buffer");
    if ((!site_gain.empty() && site_gain.size() != fold) || (!radiation.empty() && radiation.size() != fold)) {
        fatal("a spectrum of " + std::to_string(fold) + " bins needs as many gains and radiation factors, got " +
              std::to_string(site_gain.size()) + " and " + std::to_string(radiation.size()));
    }

    fft::remove_quadratic_trend_and_window(dt, deviates, std::span<const float>(shape.envelope).first(np2));
    fft::forward_real(deviates, bins);

    const double* target = shape.amplitude.data();
    const float* gain = site_gain.data();
    const float* factor = radiation.data();
    if (site_gain.empty()) {
        if (radiation.empty()) {
            simd::EveryLevel<&impose_target<false, false>>::call(bins, target, dt, gain, factor);
        } else {
            simd::EveryLevel<&impose_target<false, true>>::call(bins, target, dt, gain, factor);
        }
    } else if (radiation.empty()) {
        simd::EveryLevel<&impose_target<true, false>>::call(bins, target, dt, gain, factor);
    } else {
        simd::EveryLevel<&impose_target<true, true>>::call(bins, target, dt, gain, factor);
    }
}

namespace {

float inverse_scale(std::size_t np2) { return 1.0f / (static_cast<float>(np2) * kInverseScale); }

// record[m] += y[m] * scale * weight (times taper[m - body] from sample body on).
CORVANE_VERSIONED_BODY void add_scaled_samples(float* record, std::size_t count, const float* y, std::size_t body,
                                               float scale, const float* taper, float weight) {
    const std::size_t plain = std::min(count, body);
    for (std::size_t m = 0; m < plain; ++m) record[m] = record[m] + (y[m] * scale) * weight;
    for (std::size_t m = plain; m < count; ++m) record[m] = record[m] + ((y[m] * scale) * taper[m - body]) * weight;
}

}  // namespace

void invert_bins(std::span<fft::Complex> bins, const SpectrumPlan& plan, std::span<float> unscaled) {
    if (bins.size() != plan.fold_count || unscaled.size() != plan.np2) {
        fatal("a spectrum of " + std::to_string(plan.np2) + " samples needs " + std::to_string(plan.fold_count) +
              " bins, got " + std::to_string(bins.size()) + " for " + std::to_string(unscaled.size()) + " samples");
    }
    fft::inverse_real(bins, unscaled);
}

void add_scaled(std::span<float> record, std::span<const float> unscaled, const SpectrumPlan& plan, std::size_t skip,
                float weight) {
    const std::size_t np2 = plan.np2;
    if (unscaled.size() != np2 || skip > np2 || record.size() > np2 - skip) {
        fatal("adding " + std::to_string(record.size()) + " samples from sample " + std::to_string(skip) +
              " needs a series of " + std::to_string(np2) + " samples, got " + std::to_string(unscaled.size()));
    }
    const std::size_t body = np2 - plan.taper.size();
    const std::size_t body_left = skip < body ? body - skip : 0;
    const float* taper = plan.taper.data() + (skip > body ? skip - body : 0);
    simd::EveryLevel<&add_scaled_samples>::call(record.data(), record.size(), unscaled.data() + skip, body_left,
                                                inverse_scale(np2), taper, weight);
}

}  // namespace corvane::stoc
