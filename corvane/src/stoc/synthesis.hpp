#pragma once
// The stochastic spectrum of one subfault, ray and component: windowed Gaussian noise
// given the target amplitude of an omega-squared source seen through the path, and its
// return to the time domain once the radiation pattern and the site are applied.
#include <cstddef>
#include <span>
#include <vector>

#include "fft.hpp"
#include "rng/draws.hpp"
#include "stoc/plan.hpp"

namespace corvane::stoc {

// Constants of one subfault pass.
struct SourceModel {
    float dt;          // record step, s
    float window_eps;  // fraction of the window at which the envelope peaks
    float window_eta;  // envelope at the end of the window, relative to its peak
    float kappa_s;     // station kappa; 0 or negative selects the fmax filter
};

// What the spectrum of one ray needs to know about the ray and its subfault.
struct RayPath {
    float distance_km;  // length of the ray
    float window_s;     // the subfault's time-window length
    float shear_velocity_km_s;
    float density_g_cm3;
    float corner_frequency_hz;
    float subevent_moment;
    float moment_scale;
    float fmax_hz;  // the component's fmax
    float qbar;     // attenuation time of the ray
};

// Work buffers of one subfault pass, sized once for its longest transform.
struct SpectrumShape {
    std::vector<float> envelope;    // time window of the current ray, np2 samples used
    std::vector<double> amplitude;  // target amplitude, bins 1 .. fold_count - 1 used; bin 0 stays 0
    float dt;

    static SpectrumShape with_capacity(std::size_t np2_max);
    void refresh(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path);
    // The target amplitude alone, for a ray whose envelope is already in place.
    void refresh_amplitude(const SpectrumPlan& plan, const SourceModel& model, const RayPath& path);
    // Whether two paths that differ only in fmax give different amplitudes: only through the
    // fmax filter, which a positive kappa replaces.
    static bool depends_on_fmax(const SourceModel& model) { return !(model.kappa_s > 0.0f); }
};

// The noise of one component, np2 deviates already drawn, to bins 0 .. np2/2 of its spectrum:
// de-trended, windowed (the deviates are overwritten with the windowed series), transformed,
// divided by dt times its rms over those bins and given the target amplitude. Then each bin
// times its site gain and then its radiation factor (either may be empty for a factor of 1),
// in the same pass; both are real and even in frequency, so the spectrum stays Hermitian.
void shaped_spectrum(std::span<float> deviates, const SpectrumPlan& plan, const SpectrumShape& shape,
                     std::span<fft::Complex> bins, std::span<const float> site_gain = {},
                     std::span<const float> radiation = {});

// The return to the time domain, which adds only the samples that land in the record: the
// inverse transform alone (bins to np2 unscaled samples; the bins are overwritten), then
// record[m] += s[skip + m] * weight for every m below record.size(), where s is the series
// scaled by 1 / (np2 x 0.4473) and tapered by a cosine over its last tenth.
void invert_bins(std::span<fft::Complex> bins, const SpectrumPlan& plan, std::span<float> unscaled);
void add_scaled(std::span<float> record, std::span<const float> unscaled, const SpectrumPlan& plan, std::size_t skip,
                float weight);

}  // namespace corvane::stoc
