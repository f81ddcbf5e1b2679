#include "stoc/synthesis.hpp"

#include <cmath>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"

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

}  // namespace

SpectrumShape SpectrumShape::with_capacity(std::size_t np2_max) {
    return SpectrumShape{std::vector<float>(np2_max, 0.0f), std::vector<double>(np2_max, 0.0),
                         std::vector<float>(np2_max, 0.0f), 0.0f};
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

    // The exponential is built by repeated multiplication in double: one exp per ray.
    const double decay_per_sample = std::exp(static_cast<double>(model.dt) * -static_cast<double>(c));
    double decay = 1.0;
    for (std::size_t i = 0; i < np2; ++i) {
        envelope[i] = static_cast<float>(decay) * (plan.envelope_power[i] * aa);
        decay = decay * decay_per_sample;
    }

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
    for (std::size_t k = 1; k < fold; ++k) {
        const float f = plan.frequency_hz[k];
        const float w = f * kTwoPi;
        const float a = plan.path_exponent[k] * path.qbar;
        double path_site;
        if (fmax_filter) {
            const float filter = 1.0f / (w / omgm + 1.0f);
            const float attenuation = std::exp(a * -kPi) / distance_cm;
            path_site = static_cast<double>(filter) * static_cast<double>(attenuation);
        } else {
            path_site = static_cast<double>(std::exp((a + model.kappa_s * f) * -kPi) / distance_cm);
        }
        const float source = (w * w / ((w / omgc) * (w / omgc) + 1.0f)) * moment_term;
        // Subevent scaling: the moment scale below the corner, tending to 1 above it.
        const float scaling = ((f * f + fc2) * path.moment_scale) / ((f * f) * path.moment_scale + fc2);
        amplitude[k] = static_cast<double>(scaling) * (static_cast<double>(source) * path_site);
    }
    dt = model.dt;
}

void stochastic_spectrum(rng::DrawSource& rng, const SpectrumPlan& plan, SpectrumShape& shape,
                         std::span<fft::Complex> spectrum) {
    const std::size_t np2 = plan.np2;
    const std::size_t fold = plan.fold_count;
    const float dt = shape.dt;
    if (spectrum.size() != np2) {
        fatal("the spectrum holds " + std::to_string(spectrum.size()) + " samples but the plan is for " +
              std::to_string(np2));
    }
    require_length(shape.deviates.size(), np2, "the deviate buffer");
    require_length(shape.envelope.size(), np2, "the envelope buffer");
    require_length(shape.amplitude.size(), fold, "the amplitude buffer");

    const std::span<float> deviates(shape.deviates.data(), np2);
    rng.fill_normal(deviates);
    fft::remove_quadratic_trend(dt, deviates);
    for (std::size_t i = 0; i < np2; ++i) {
        spectrum[i] = fft::Complex(deviates[i] * shape.envelope[i], 0.0f);
    }
    fft::forward(spectrum);

    // Divide the noise spectrum by dt times its rms over the positive bins (DC and Nyquist
    // included), so that only its phase and relative scatter remain, then impose the target.
    float fsa = -0.0f;
    for (std::size_t k = 0; k < fold; ++k) {
        const float re = spectrum[k].real();
        const float im = spectrum[k].imag();
        fsa = fsa + (re * re + im * im);
    }
    const float amp = 1.0f / (dt * std::sqrt(fsa / static_cast<float>(fold)));
    const double amp_wide = amp;
    for (std::size_t k = 0; k < fold; ++k) {
        const double target = shape.amplitude[k];
        const float re = static_cast<float>((target * static_cast<double>(spectrum[k].real())) * amp_wide);
        const float im = static_cast<float>((target * static_cast<double>(spectrum[k].imag())) * amp_wide);
        spectrum[k] = fft::Complex(re, im);
    }
    const std::size_t np = np2 / 2;
    for (std::size_t k = 1; k < np; ++k) {
        spectrum[np2 - k] = fft::Complex(spectrum[k].real(), -spectrum[k].imag());
    }
}

void radiate_and_invert(std::span<fft::Complex> spectrum, std::span<const float> radiation,
                        std::span<float> time_series) {
    const std::size_t fold = radiation.size();
    const std::size_t np2 = spectrum.size();
    if (fold < 2) {
        fatal("a radiation run covers at least DC and Nyquist, got " + std::to_string(fold) + " bins");
    }
    require_length(np2, 2 * fold - 2, "the spectrum");
    if (time_series.size() != np2) {
        fatal("the time series holds " + std::to_string(time_series.size()) + " samples but the spectrum " +
              std::to_string(np2));
    }

    // The pattern is real and even in frequency, so the spectrum stays Hermitian.
    for (std::size_t k = 0; k < fold; ++k) {
        const float r = radiation[k];
        spectrum[k] = fft::Complex(spectrum[k].real() * r, spectrum[k].imag() * r);
    }
    for (std::size_t j = 0; j + 2 < fold; ++j) {
        const float r = radiation[fold - 2 - j];
        fft::Complex& bin = spectrum[fold + j];
        bin = fft::Complex(bin.real() * r, bin.imag() * r);
    }
    fft::inverse(spectrum);

    const float scale = 1.0f / (static_cast<float>(np2) * kInverseScale);
    for (std::size_t k = 0; k < np2; ++k) {
        time_series[k] = spectrum[k].real() * scale;
    }

    // Cosine taper over the last tenth, down to 0 on the last sample, so that the window's
    // tail does not wrap or end on a step.
    if (np2 >= 10) {
        const std::size_t taper = np2 / 10;
        const float step = kPi / static_cast<float>(taper);
        float* tail = time_series.data() + (np2 - taper);
        for (std::size_t j = 0; j < taper; ++j) {
            tail[j] = tail[j] * ((std::cos(static_cast<float>(j + 1) * step) + 1.0f) * 0.5f);
        }
    }
}

}  // namespace corvane::stoc
