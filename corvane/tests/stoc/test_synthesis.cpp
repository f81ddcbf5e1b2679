/*
 * Checks the stochastic synthesis of a subfault's signal. SpectrumShape::refresh turns a plan, a
 * source model and a ray path into a time envelope and a target Fourier amplitude. shaped_spectrum
 * windows normal deviates with that envelope and scales their transform to the target, optionally
 * with site gain and radiation factors; invert_bins and add_scaled return to time and add a
 * weighted span of the series. Envelope and amplitude are checked in closed form, the shaped
 * spectrum against a plain DFT and an average over many seeds, and the fused passes against the
 * bits of the reference route.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "fatal.hpp"
#include "fft.hpp"
#include "reference/reference.hpp"
#include "rng/draws.hpp"
#include "stoc/plan.hpp"
#include "stoc/synthesis.hpp"

namespace {

using corvane::fft::Complex;
using corvane::rng::DrawSource;
using corvane::stoc::RayPath;
using corvane::stoc::SourceModel;
using corvane::stoc::SpectrumPlan;
using corvane::stoc::SpectrumShape;

constexpr double kPi = std::numbers::pi;

// A subfault 20 km away in a crust of 3.5 km/s and 2.8 g/cm^3, corner at 1 Hz.
RayPath typical_path(float window_s, float fmax_hz) {
    return RayPath{20.0f, window_s, 3.5f, 2.8f, 1.0f, 1.0e22f, 3.0f, fmax_hz, 0.02f};
}

// The 0.2 and 0.05 match the plans' envelope constants: the envelope peaks at 0.2 of the window
// and ends at 0.05 of its peak.
SourceModel typical_model(float dt, float kappa_s) { return SourceModel{dt, 0.2f, 0.05f, kappa_s}; }

TEST(SpectrumShape, EnvelopeHasUnitEnergyAndPeaksWhereAsked) {
    const float dt = 0.01f;
    const float window_s = 10.0f;
    // 10 s at 0.01 s gives 2048 samples, so the envelope runs on past the 1000-sample window.
    const std::size_t np2 = SpectrumPlan::length_for(window_s, dt);
    const SpectrumPlan plan(np2, dt, 0.5f, 0.2f, 0.05f);
    SpectrumShape shape = SpectrumShape::with_capacity(np2);
    shape.refresh(plan, typical_model(dt, 0.04f), typical_path(window_s, 10.0f));
    EXPECT_EQ(shape.dt, dt);

    double energy = 0.0;
    std::size_t peak = 0;
    for (std::size_t i = 0; i < np2; ++i) {
        // A Riemann sum of the squared envelope; unit energy holds to 2e-3 against the continuous
        // integral.
        energy += static_cast<double>(shape.envelope[i]) * shape.envelope[i] * dt;
        if (shape.envelope[i] > shape.envelope[peak]) {
            peak = i;
        }
    }
    EXPECT_NEAR(energy, 1.0, 2e-3);
    EXPECT_EQ(peak, 200u);  // 0.2 of the 10 s window
    EXPECT_EQ(shape.envelope[0], 0.0f);
    EXPECT_NEAR(shape.envelope[1000] / shape.envelope[200], 0.05, 1e-5);  // down to 5% at the end

    // Closed form aa t^b e^(-c t) at a few samples.
    const double b = corvane::stoc::envelope_exponent(0.2f, 0.05f);
    // t^b e^(-c t) peaks at t = b / c, so this c puts the peak at 2 s; aa makes the integral of
    // the square, aa^2 Gamma(2b + 1) / (2c)^(2b + 1), equal 1.
    const double c = b / (0.2 * window_s);
    const double aa = std::sqrt(std::pow(2 * c, 2 * b + 1) / std::tgamma(2 * b + 1));
    for (std::size_t i : {1u, 57u, 200u, 999u, 2047u}) {
        const double t = i * static_cast<double>(dt);
        const double expected = aa * std::pow(t, b) * std::exp(-c * t);
        EXPECT_NEAR(shape.envelope[i], expected, 1e-5 * expected + 1e-30) << i;
    }
}

TEST(SpectrumShape, AmplitudeIsOmegaSquaredSourceThroughThePath) {
    const float dt = 0.01f;
    // A q constant of 0.4 gives the path exponent f^0.6 used in the attenuation below.
    const SpectrumPlan plan(512, dt, 0.4f, 0.2f, 0.05f);
    const RayPath path = typical_path(2.0f, 10.0f);
    const double kappa = 0.035;
    SpectrumShape shape = SpectrumShape::with_capacity(600);
    shape.refresh(plan, typical_model(dt, static_cast<float>(kappa)), path);
    // DC has zero angular frequency, so its amplitude is exactly zero.
    EXPECT_EQ(shape.amplitude[0], 0.0);

    // Kilometres become centimetres through the factor 1e5.
    const double beta = path.shear_velocity_km_s * 1e5;
    const double radiation = 0.8946 / (4 * kPi * path.density_g_cm3 * beta * beta * beta);
    const double fc = path.corner_frequency_hz;
    for (std::size_t k = 1; k < plan.fold_count; k += 17) {
        const double f = k / (512.0 * dt);
        const double w = 2 * kPi * f;
        // Omega-squared source: w^2 / (1 + (f / fc)^2) times the radiation constant and the
        // subevent moment.
        const double source = w * w / (1 + (f / fc) * (f / fc)) * radiation * path.subevent_moment;
        // Runs from moment_scale at low frequency to 1 at high frequency; at f = fc it is 2C / (C
        // + 1) for C = moment_scale.
        const double scaling = (f * f + fc * fc) * path.moment_scale / (f * f * path.moment_scale + fc * fc);
        // Path attenuation exp(-pi f^0.6 qbar) and kappa decay exp(-pi kappa f) share one
        // exponent.
        const double attenuation = std::exp(-kPi * (std::pow(f, 0.6) * path.qbar + kappa * f));
        const double expected = scaling * source * attenuation / (path.distance_km * 1e5);
        EXPECT_NEAR(shape.amplitude[k], expected, 2e-5 * expected) << k;
    }
}

TEST(SpectrumShape, FmaxFilterHalvesAtFmaxAndKappaOverridesIt) {
    const float dt = 0.01f;
    // A q constant of 1 makes the path exponent 1; bin k lies at 0.5 k Hz.
    const SpectrumPlan plan(200, dt, 1.0f, 0.2f, 0.05f);  // df = 0.5 Hz; bin 20 is 10 Hz
    SpectrumShape with_fmax = SpectrumShape::with_capacity(200);
    SpectrumShape unfiltered = SpectrumShape::with_capacity(200);
    // Kappa 0 leaves fmax to filter; kappa 1e-30 is positive, which drops fmax while its own decay
    // stays negligible.
    with_fmax.refresh(plan, typical_model(dt, 0.0f), typical_path(2.0f, 10.0f));
    unfiltered.refresh(plan, typical_model(dt, 1e-30f), typical_path(2.0f, 10.0f));
    // The three ratios fit 1 / (1 + f / fmax): 10 Hz gives 1/2, 20 Hz 1/3 and 0.5 Hz 1/1.05.
    EXPECT_NEAR(with_fmax.amplitude[20] / unfiltered.amplitude[20], 0.5, 1e-6);
    EXPECT_NEAR(with_fmax.amplitude[40] / unfiltered.amplitude[40], 1.0 / 3.0, 1e-6);
    EXPECT_NEAR(with_fmax.amplitude[1] / unfiltered.amplitude[1], 1.0 / 1.05, 1e-6);

    // With a positive kappa the fmax of the component plays no part.
    SpectrumShape fmax_10 = SpectrumShape::with_capacity(200);
    SpectrumShape fmax_20 = SpectrumShape::with_capacity(200);
    fmax_10.refresh(plan, typical_model(dt, 0.04f), typical_path(2.0f, 10.0f));
    fmax_20.refresh(plan, typical_model(dt, 0.04f), typical_path(2.0f, 20.0f));
    EXPECT_EQ(fmax_10.amplitude, fmax_20.amplitude);
}

TEST(SpectrumShape, ShorterRayLeavesTheTailAlone) {
    const float dt = 0.01f;
    const SpectrumPlan long_plan(400, dt, 0.5f, 0.2f, 0.05f);
    const SpectrumPlan short_plan(100, dt, 0.5f, 0.2f, 0.05f);
    SpectrumShape shape = SpectrumShape::with_capacity(400);
    // A 400-sample refresh fills the buffers first; the copies record what a shorter refresh must
    // not touch.
    shape.refresh(long_plan, typical_model(dt, 0.04f), typical_path(2.0f, 10.0f));
    const std::vector<float> envelope = shape.envelope;
    const std::vector<double> amplitude = shape.amplitude;
    // A 100-sample plan rewrites envelope samples 0 to 99 and bins 0 to 50 alone.
    shape.refresh(short_plan, typical_model(dt, 0.04f), typical_path(0.5f, 10.0f));
    EXPECT_EQ(shape.amplitude[0], 0.0);
    // Sample 50 changes because the window shrank from 2 s to 0.5 s.
    EXPECT_NE(shape.envelope[50], envelope[50]);
    for (std::size_t i = 100; i < 400; ++i) {
        EXPECT_EQ(shape.envelope[i], envelope[i]);
    }
    for (std::size_t k = 51; k < 400; ++k) {
        EXPECT_EQ(shape.amplitude[k], amplitude[k]);
    }
}

TEST(SpectrumShape, BufferTooShortIsFatal) {
    const SpectrumPlan plan(128, 0.01f, 0.5f, 0.2f, 0.05f);
    // Capacity 64 is less than the 128 samples the plan needs.
    SpectrumShape shape = SpectrumShape::with_capacity(64);
    EXPECT_THROW(shape.refresh(plan, typical_model(0.01f, 0.04f), typical_path(1.0f, 10.0f)), corvane::Fatal);
}

struct Synthesis {
    SpectrumPlan plan;
    SpectrumShape shape;
    Synthesis(std::size_t np2, float dt, float window_s)
        : plan(np2, dt, 0.5f, 0.2f, 0.05f), shape(SpectrumShape::with_capacity(np2)) {
        // The shape is refreshed once, with kappa 0.04 and fmax 10 Hz, and shared by every call of
        // shape_noise.
        shape.refresh(plan, typical_model(dt, 0.04f), typical_path(window_s, 10.0f));
    }
    // np2 normals drawn from the stream, shaped into bins 0 .. np2/2.
    void shape_noise(DrawSource& rng, std::span<Complex> bins) {
        // Each call takes exactly np2 normals from the stream.
        std::vector<float> deviates(plan.np2);
        rng.fill_normal(deviates);
        corvane::stoc::shaped_spectrum(deviates, plan, shape, bins);
    }
};

TEST(StochasticSpectrum, MatchesWindowedNoiseThroughTheDft) {
    const std::size_t np2 = 64;
    const float dt = 0.02f;
    Synthesis s(np2, dt, 0.6f);
    std::vector<Complex> spectrum(s.plan.fold_count);
    // respawn(7) selects the substream that the hand computation replays below.
    DrawSource rng = DrawSource::for_station(0).respawn(7);
    s.shape_noise(rng, spectrum);

    // The same noise by hand: de-trended, windowed, a plain DFT, normalised by dt times the
    // rms of the positive bins, given the target amplitude.
    DrawSource again = DrawSource::for_station(0).respawn(7);
    std::vector<float> noise(np2);
    for (float& v : noise) {
        v = again.normal();
    }
    // The trend is removed from the raw normals before the envelope window is applied.
    corvane::fft::remove_quadratic_trend(dt, noise);
    std::vector<std::complex<double>> dft(np2);
    for (std::size_t k = 0; k < np2; ++k) {
        for (std::size_t n = 0; n < np2; ++n) {
            const double x = static_cast<double>(noise[n]) * s.shape.envelope[n];
            // Reducing n * k modulo np2 keeps the phase argument small in double.
            dft[k] += x * std::polar(1.0, -2 * kPi * static_cast<double>(n * k % np2) / np2);
        }
    }
    double power = 0.0;
    for (std::size_t k = 0; k <= np2 / 2; ++k) {
        power += std::norm(dft[k]);
    }
    // amp makes dt times the rms of |dft| over bins 0 to np2 / 2 equal 1.
    const double amp = 1.0 / (dt * std::sqrt(power / (np2 / 2 + 1)));
    // The largest expected modulus gives one absolute tolerance for all bins.
    double scale = 0.0;
    for (std::size_t k = 1; k <= np2 / 2; ++k) {
        scale = std::max(scale, s.shape.amplitude[k] * std::abs(dft[k]) * amp);
    }
    for (std::size_t k = 0; k <= np2 / 2; ++k) {
        const std::complex<double> expected = s.shape.amplitude[k] * dft[k] * amp;
        EXPECT_NEAR(spectrum[k].real(), expected.real(), 1e-5 * scale) << k;
        EXPECT_NEAR(spectrum[k].imag(), expected.imag(), 1e-5 * scale) << k;
    }
    // The stream moved on by exactly np2 normals.
    EXPECT_EQ(rng.normal(), again.normal());
}

// The noise is real: DC carries no target amplitude, and the Nyquist bin, its own mirror,
// is real.
TEST(StochasticSpectrum, DcIsZeroAndNyquistIsReal) {
    for (std::size_t np2 : {2u, 10u, 224u, 1024u}) {
        // np2 = 2 puts the Nyquist bin right after DC; the window is half of np2 * dt.
        Synthesis s(np2, 0.01f, np2 * 0.01f / 2);
        // Prefilled with (5, 5) so a bin left unwritten would fail the checks.
        std::vector<Complex> spectrum(s.plan.fold_count, Complex(5.0f, 5.0f));
        DrawSource rng = DrawSource::for_station(np2);
        s.shape_noise(rng, spectrum);
        EXPECT_EQ(spectrum[0].real(), 0.0f) << np2;
        EXPECT_EQ(spectrum[0].imag(), 0.0f) << np2;
        EXPECT_EQ(spectrum[np2 / 2].imag(), 0.0f) << np2;
        EXPECT_NE(spectrum[np2 / 2].real(), 5.0f) << np2;
    }
}

TEST(StochasticSpectrum, LengthsMustMatchThePlan) {
    Synthesis s(64, 0.01f, 0.3f);
    std::vector<float> deviates(64), short_deviates(62);
    std::vector<Complex> bins(33), short_bins(32);
    EXPECT_THROW(corvane::stoc::shaped_spectrum(deviates, s.plan, s.shape, short_bins), corvane::Fatal);
    EXPECT_THROW(corvane::stoc::shaped_spectrum(short_deviates, s.plan, s.shape, bins), corvane::Fatal);
    // A site gain or radiation run that is given must cover every bin.
    const std::vector<float> every_bin(33, 1.0f), one_short(32, 1.0f);
    // Gain and radiation runs are optional and an empty run counts as absent, but a given run of
    // 32 for 33 bins is fatal in either place.
    EXPECT_THROW(corvane::stoc::shaped_spectrum(deviates, s.plan, s.shape, bins, one_short, every_bin), corvane::Fatal);
    EXPECT_THROW(corvane::stoc::shaped_spectrum(deviates, s.plan, s.shape, bins, every_bin, one_short), corvane::Fatal);
    EXPECT_THROW(corvane::stoc::shaped_spectrum(deviates, s.plan, s.shape, bins, {}, one_short), corvane::Fatal);
    EXPECT_NO_THROW(corvane::stoc::shaped_spectrum(deviates, s.plan, s.shape, bins, every_bin, every_bin));
}

// Over many seeds the synthesised Fourier amplitude follows the target shape in every band:
// the mean of |spectrum|^2 / amplitude^2 * dt^2 is 1.
TEST(StochasticSpectrum, AmplitudeFollowsTheTargetOnAverage) {
    const std::size_t np2 = 1024;
    const float dt = 0.01f;
    Synthesis s(np2, dt, 5.0f);
    // 1024 points fold to 513 bins.
    const std::size_t fold = s.plan.fold_count;
    std::vector<Complex> spectrum(fold);
    std::vector<double> ratio_sum(fold, 0.0);
    const int seeds = 200;
    for (int seed = 0; seed < seeds; ++seed) {
        DrawSource rng = DrawSource::for_station(1000 + seed);
        s.shape_noise(rng, spectrum);
        double realisation = 0.0;
        for (std::size_t k = 1; k < fold; ++k) {
            // r undoes the target and the 1 / dt of the normalisation, leaving |dft|^2 over the
            // mean power of bins 0 to np2 / 2.
            const double r = std::norm(std::complex<double>(spectrum[k].real(), spectrum[k].imag())) /
                             (s.shape.amplitude[k] * s.shape.amplitude[k]) * dt * dt;
            ratio_sum[k] += r;
            realisation += r;
        }
        // Per realisation the positive bins carry the whole normalisation but DC's share.
        EXPECT_NEAR(realisation / fold, 1.0, 0.02) << seed;
    }
    const std::size_t band = 32;
    // Bands of 32 from bin 1 cover bins 1 to 512 in 16 bands, Nyquist included.
    for (std::size_t first = 1; first + band <= fold; first += band) {
        double mean = 0.0;
        for (std::size_t k = first; k < first + band; ++k) {
            mean += ratio_sum[k];
        }
        mean /= static_cast<double>(band * seeds);
        EXPECT_NEAR(mean, 1.0, 0.05) << "bins " << first << " .. " << first + band - 1;
    }
}

TEST(RadiateAndInvert, DcOnlySpectrumGivesAConstant) {
    for (std::size_t np2 : {8u, 20u, 64u}) {
        const SpectrumPlan plan(np2, 0.01f, 0.5f, 0.2f, 0.05f);
        std::vector<Complex> bins(np2 / 2 + 1, Complex(0.0f, 0.0f));
        bins[0] = Complex(1.0f, 0.0f);
        const std::vector<float> radiation(np2 / 2 + 1, 1.0f);
        std::vector<float> series(np2, -1.0f);
        corvane::reference::radiate_and_invert_bins(bins, {}, radiation, plan, series);
        // The level 1 / (np2 * 0.4473) holds for every untapered sample; a radiation factor of 1
        // leaves it unchanged.
        const float level = 1.0f / (static_cast<float>(np2) * 0.4473f);
        // The last np2 / 10 samples are tapered once np2 reaches 10; 8 points get no taper.
        const std::size_t taper = np2 >= 10 ? np2 / 10 : 0;
        for (std::size_t k = 0; k < np2 - taper; ++k) {
            EXPECT_FLOAT_EQ(series[k], level) << np2 << " " << k;
        }
        if (np2 == 20) {
            // With np2 = 20 the taper is two samples: (cos(pi/2) + 1) / 2 = 0.5, then (cos(pi) +
            // 1) / 2 = 0.
            EXPECT_FLOAT_EQ(series[18], level * 0.5f);
            EXPECT_EQ(series[19], 0.0f);
        }
        if (np2 == 64) {  // six tapered samples, (cos(j pi / 6) + 1) / 2
            for (std::size_t j = 0; j < 6; ++j) {
                // j + 1, so the first tapered sample is already below 1 and the last reaches 0.
                const double factor = (std::cos((j + 1) * kPi / 6) + 1) / 2;
                EXPECT_NEAR(series[58 + j], level * factor, 1e-6 * level) << j;
            }
        }
    }
}

TEST(RadiateAndInvert, EachBinAndItsMirrorGetTheSameFactor) {
    const std::size_t np2 = 8;
    const SpectrumPlan plan(np2, 0.01f, 0.5f, 0.2f, 0.05f);
    std::vector<Complex> bins(np2 / 2 + 1, Complex(0.0f, 0.0f));
    // A cosine in bin 1 and a sine in bin 3; their conjugate mirrors are implied.
    bins[1] = Complex(1.0f, 0.0f);
    bins[3] = Complex(0.0f, -1.0f);
    // Bins 1 and 3 get 2 and -3; the factors 9, 7 and 5 fall on empty bins and leave no trace.
    const std::vector<float> radiation{9.0f, 2.0f, 7.0f, -3.0f, 5.0f};
    std::vector<float> series(np2);
    corvane::reference::radiate_and_invert_bins(bins, {}, radiation, plan, series);
    for (std::size_t n = 0; n < np2; ++n) {
        const double phase = 2 * kPi * n / np2;
        // A bin X with its implied mirror contributes 2 Re(X e^(i k phase)): 2 cos(phase) from bin
        // 1 and 2 sin(3 phase) from bin 3, each times its factor.
        const double expected = (2 * 2.0 * std::cos(phase) + 2 * -3.0 * std::sin(3 * phase)) / (np2 * 0.4473);
        EXPECT_NEAR(series[n], expected, 1e-5) << n;
    }
}

// The station run applies the factors while it shapes the spectrum and adds only the samples
// it keeps: the same bits as shaping, radiate_and_invert_bins and adding, for windows that
// start before the record, inside it, and in the taper.
TEST(RadiateAndInvert, FusedPassesGiveTheBitsOfTheSeparateOnes) {
    const std::size_t np2 = 640;
    const std::size_t fold = np2 / 2 + 1;
    // 640 points put the taper over the last 64 samples, from index 576.
    const SpectrumPlan plan(np2, 0.01f, 0.5f, 0.2f, 0.05f);
    SpectrumShape shape = SpectrumShape::with_capacity(np2);
    const corvane::stoc::SourceModel model{0.01f, 0.2f, 0.05f, 0.04f};
    shape.refresh(plan, model, corvane::stoc::RayPath{30.0f, 6.0f, 3.5f, 2.8f, 1.2f, 1e22f, 2.0f, 20.0f, 0.02f});
    std::vector<float> gain(fold), radiation(fold);
    for (std::size_t k = 0; k < fold; ++k) {
        // Gains cycle through seven values and radiation changes across the first bins, so a
        // misaligned factor would change the bits.
        gain[k] = 1.0f + 0.37f * static_cast<float>(k % 7);
        radiation[k] = k < 3 ? 0.2f * static_cast<float>(k) - 0.1f : -0.61f;
    }
    std::vector<float> separate_noise(np2), fused_noise(np2);
    // Both routes start from the same normals, each shaped_spectrum call on its own copy.
    corvane::rng::Pcg::seed(9).fill_normal(separate_noise);
    fused_noise = separate_noise;
    std::vector<Complex> separate_bins(fold), fused_bins(fold);
    corvane::stoc::shaped_spectrum(separate_noise, plan, shape, separate_bins);
    // The fused call folds gain and radiation into the shaping; the separate route applies them in
    // radiate_and_invert_bins.
    corvane::stoc::shaped_spectrum(fused_noise, plan, shape, fused_bins, gain, radiation);
    std::vector<float> series(np2), unscaled(np2);
    corvane::reference::radiate_and_invert_bins(separate_bins, gain, radiation, plan, series);
    // invert_bins applies no factor, so add_scaled must bring the unscaled series to the reference
    // series' bits.
    corvane::stoc::invert_bins(fused_bins, plan, unscaled);
    const float weight = 0.83f;
    // Skip 0 starts at the head and 100 inside the series; 590 and 630 start inside the taper, the
    // last with 10 samples left.
    for (std::size_t skip : {0u, 100u, 590u, 630u}) {
        const std::size_t count = std::min<std::size_t>(np2 - skip, 300);
        std::vector<float> separate(count, 0.25f), fused(count, 0.25f);
        // Weight times the series added onto a base of 0.25, the sum add_scaled must reproduce.
        for (std::size_t m = 0; m < count; ++m) separate[m] = separate[m] + series[skip + m] * weight;
        corvane::stoc::add_scaled(fused, unscaled, plan, skip, weight);
        // Ensures the added span is not all zeros.
        EXPECT_NE(separate, std::vector<float>(count, 0.25f)) << skip;
        EXPECT_EQ(std::memcmp(separate.data(), fused.data(), count * sizeof(float)), 0) << skip;
    }
    // 541 outputs from skip 100 would reach index 640, past the last sample, 639.
    std::vector<float> too_long(np2 - 99);
    EXPECT_THROW(corvane::stoc::add_scaled(too_long, unscaled, plan, 100, weight), corvane::Fatal);
}

TEST(RadiateAndInvert, LengthsAreChecked) {
    const SpectrumPlan plan(8, 0.01f, 0.5f, 0.2f, 0.05f);
    std::vector<Complex> bins(5), too_few_bins(4);
    std::vector<float> series(8);
    const std::vector<float> one_bin(1, 1.0f);
    const std::vector<float> too_many(6, 1.0f);
    const std::vector<float> five(5, 1.0f);
    std::vector<float> short_series(6);
    // Radiation must cover exactly the 5 bins: one and six both fail.
    EXPECT_THROW(corvane::reference::radiate_and_invert_bins(bins, {}, one_bin, plan, series), corvane::Fatal);
    EXPECT_THROW(corvane::reference::radiate_and_invert_bins(bins, {}, too_many, plan, series), corvane::Fatal);
    // A series of 6 for 8 points, 4 bins for 5 and a one-bin gain run each fail.
    EXPECT_THROW(corvane::reference::radiate_and_invert_bins(bins, {}, five, plan, short_series), corvane::Fatal);
    EXPECT_THROW(corvane::reference::radiate_and_invert_bins(too_few_bins, {}, five, plan, series), corvane::Fatal);
    EXPECT_THROW(corvane::reference::radiate_and_invert_bins(bins, one_bin, five, plan, series), corvane::Fatal);
}

}  // namespace
