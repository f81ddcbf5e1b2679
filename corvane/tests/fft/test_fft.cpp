/*
 * Tests the transform module: the good-length table and its upper limit, and the unscaled forward
 * and inverse complex transforms, even lengths only, against a direct sum. It also covers the
 * real-input pair, the per-thread plan cache, bit-identical results across buffer alignments and
 * threads, and quadratic-trend removal with its windowed variant. The helpers build fixed
 * pseudo-random signals, a double-precision reference transform and 64-byte-aligned storage, so a
 * buffer can sit at a chosen offset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fatal_message.hpp"
#include "fatal.hpp"
#include "fft.hpp"
#include "simd/level.hpp"

using corvane::testing_support::fatal_message;

using corvane::Fatal;
using corvane::fft::Complex;
namespace fft = corvane::fft;

namespace {

// A deterministic, irregular test signal (no structure a transform could hide errors behind).
std::vector<Complex> test_signal(std::size_t n, std::uint32_t seed) {
    std::vector<Complex> x(n);
    std::uint32_t state = seed;
    auto next = [&state] {
        // A linear congruential step. Unsigned arithmetic wraps modulo 2^32, so a given seed
        // yields the same sequence on every platform.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1) and fit a float mantissa exactly.
        // Subtracting 0.5 centres the samples in [-0.5, 0.5).
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    };
    for (auto& v : x) {
        const float re = next();
        const float im = next();
        v = Complex(re, im);
    }
    return x;
}

// The transform as defined, summed in double precision.
std::vector<std::complex<double>> direct_dft(const std::vector<Complex>& x, bool forward) {
    const std::size_t n = x.size();
    // The exponent is negative for forward and positive for inverse, with no 1/n factor on either,
    // matching the unscaled convention the tests expect.
    const double sign = forward ? -1.0 : 1.0;
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double angle =
                sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            sum += std::complex<double>(x[j]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

bool same_bits(std::span<const Complex> a, std::span<const Complex> b) {
    // Compares raw bytes, so results must agree bit for bit; equal values with different bits,
    // such as 0 and -0, count as different.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// Storage aligned to 64 bytes, so that a test can place a buffer at any chosen offset.
struct AlignedStore {
    explicit AlignedStore(std::size_t n)
        : data(static_cast<Complex*>(::operator new (n * sizeof(Complex), std::align_val_t{64}))), size(n) {}
    // Storage from the aligned new must be released by the matching aligned delete. Copying is
    // deleted so it is released only once.
    ~AlignedStore() { ::operator delete (data, std::align_val_t{64}); }
    AlignedStore(const AlignedStore&) = delete;
    AlignedStore& operator=(const AlignedStore&) = delete;
    // No bounds check: callers keep offset + n within size. For example, transform_all allocates n
    // + 8 for offsets up to 7.
    std::span<Complex> at(std::size_t offset, std::size_t n) { return {data + offset, n}; }
    Complex* data;
    std::size_t size;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Good lengths

struct GoodLengthCase {
    std::uint64_t at_least;
    std::uint64_t expected;
};

class GoodLength : public ::testing::TestWithParam<GoodLengthCase> {};

TEST_P(GoodLength, SmallestGoodLengthNotBelowTheRequest) {
    EXPECT_EQ(fft::good_length(GetParam().at_least), GetParam().expected);
}

// 2^63 is the largest good length a 64-bit request can reach; the table shows it maps to itself
// and that 2^63 - 1 rounds up to it.
constexpr std::uint64_t two_63 = std::uint64_t{1} << 63;

// From 8 upward the table steps through 2^k times 1, 1.25, 1.5 and 1.75: 4097 gives 5120 = 4096 ×
// 1.25 and 12289 gives 14336 = 8192 × 1.75. Requests 0 and 1 round up to 2.
INSTANTIATE_TEST_SUITE_P(Table, GoodLength,
                         ::testing::Values(GoodLengthCase{0, 2}, GoodLengthCase{1, 2}, GoodLengthCase{2, 2},
                                           GoodLengthCase{3, 4}, GoodLengthCase{5, 6}, GoodLengthCase{7, 8},
                                           GoodLengthCase{9, 10}, GoodLengthCase{13, 14}, GoodLengthCase{17, 20},
                                           GoodLengthCase{21, 24}, GoodLengthCase{25, 28}, GoodLengthCase{29, 32},
                                           GoodLengthCase{1000, 1024}, GoodLengthCase{4097, 5120},
                                           GoodLengthCase{12289, 14336}, GoodLengthCase{two_63 - 1, two_63},
                                           GoodLengthCase{two_63, two_63}));

TEST(GoodLength, EveryGoodLengthIsItsOwnAnswerAndTheGapsAreSkipped) {
    // The good lengths up to 640: each maps to itself and every request just above a good
    // length maps to the next one.
    const std::vector<std::uint64_t> good = {2,  4,  6,  8,   10,  12,  14,  16,  20,  24,  28,  32,  40,  48, 56,
                                             64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 640};
    // Stops one short of the end so good[i + 1] exists; the last probe is 513, which must give
    // 640.
    for (std::size_t i = 0; i + 1 < good.size(); ++i) {
        EXPECT_EQ(fft::good_length(good[i]), good[i]);
        EXPECT_EQ(fft::good_length(good[i] + 1), good[i + 1]) << good[i] + 1;
    }
}

TEST(GoodLength, RequestsAboveTwoToThe63AreFatal) {
    // Above 2^63 no good length fits in 64 bits, so the call must stop with a fatal error rather
    // than wrap.
    for (std::uint64_t request : {two_63 + 1, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(fatal_message([&] { fft::good_length(request); }),
                  "a transform length that overflows usize is not a real request");
    }
}

// ---------------------------------------------------------------------------------------------
// Transforms

TEST(Transform, OddLengthIsFatal) {
    std::vector<Complex> data(7);
    EXPECT_EQ(fatal_message([&] { fft::forward(data); }), "the transform requires an even length, got 7");
    EXPECT_EQ(fatal_message([&] { fft::inverse(data); }), "the transform requires an even length, got 7");
    std::vector<Complex> one(1);
    // A length of 1 is odd too, and transform shares the length check with forward and inverse.
    EXPECT_EQ(fatal_message([&] { fft::transform(one, true); }), "the transform requires an even length, got 1");
}

TEST(Transform, EmptyBufferIsLeftAlone) {
    // Length 0 is even and there is nothing to transform, so it must not fail.
    std::vector<Complex> none;
    EXPECT_NO_THROW(fft::forward(none));
}

class TransformLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TransformLength, UnitImpulseIdentities) {
    const std::size_t n = GetParam();
    std::vector<Complex> data(n, Complex(0.0f, 0.0f));
    data[0] = Complex(1.0f, 0.0f);
    fft::forward(data);
    for (std::size_t k = 0; k < n; ++k) {
        // An impulse at sample 0 makes every forward bin exactly 1 + 0i, so the comparison is
        // exact.
        EXPECT_EQ(data[k].real(), 1.0f) << k;
        EXPECT_EQ(data[k].imag(), 0.0f) << k;
    }
    fft::inverse(data);
    // The inverse is unscaled, so the impulse returns as n at sample 0. Rounding grows with n,
    // hence a tolerance proportional to n.
    const float tol = 1e-6f * static_cast<float>(n);
    EXPECT_NEAR(data[0].real(), static_cast<float>(n), tol);
    EXPECT_NEAR(data[0].imag(), 0.0f, tol);
    for (std::size_t k = 1; k < n; ++k) {
        EXPECT_NEAR(data[k].real(), 0.0f, tol) << k;
        EXPECT_NEAR(data[k].imag(), 0.0f, tol) << k;
    }
}

TEST_P(TransformLength, ForwardThenInverseMultipliesByN) {
    const std::size_t n = GetParam();
    const std::vector<Complex> x = test_signal(n, 7);
    std::vector<Complex> data = x;
    fft::forward(data);
    fft::inverse(data);
    const float scale = static_cast<float>(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Dividing by n undoes the unscaled round trip. The tolerance is absolute because the
        // samples lie in [-0.5, 0.5).
        EXPECT_NEAR(data[k].real() / scale, x[k].real(), 2e-6f) << k;
        EXPECT_NEAR(data[k].imag() / scale, x[k].imag(), 2e-6f) << k;
    }
}

TEST_P(TransformLength, MatchesTheDirectTransformToSinglePrecision) {
    const std::size_t n = GetParam();
    const std::vector<Complex> x = test_signal(n, 11 + static_cast<std::uint32_t>(n));
    for (bool forward : {true, false}) {
        const auto expected = direct_dft(x, forward);
        std::vector<Complex> data = x;
        fft::transform(data, forward);
        // Relative to the root-mean-square size of the spectrum, the error of a float FFT
        // grows like eps * log(N).
        double energy = 0.0;
        for (const auto& v : expected) energy += std::norm(v);
        // Measuring the worst error against the spectrum's rms removes its overall size, so one
        // threshold serves every length from 2 to 5120.
        const double rms = std::sqrt(energy / static_cast<double>(n));
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            worst = std::max(worst, std::abs(std::complex<double>(data[k]) - expected[k]));
        }
        EXPECT_LT(worst / rms, 2e-6) << "n = " << n << (forward ? " forward" : " inverse");
    }
}

TEST_P(TransformLength, RealPairMatchesTheDirectTransformAndRoundTrips) {
    const std::size_t n = GetParam();
    const std::vector<Complex> signal = test_signal(n, 11);
    std::vector<float> x(n);
    std::vector<Complex> as_complex(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = signal[i].real();
        as_complex[i] = Complex(x[i], 0.0f);
    }
    const std::vector<std::complex<double>> expected = direct_dft(as_complex, true);
    // A real input of n samples has n/2 + 1 independent bins, 0 through the Nyquist bin.
    std::vector<Complex> bins(n / 2 + 1);
    const std::vector<float> kept = x;
    fft::forward_real(x, bins);
    EXPECT_EQ(x, kept);  // the samples are left as they were
    // The bin tolerance grows with sqrt(n). inverse_real is unscaled and returns n times each
    // sample, so the round-trip check multiplies both the value and the tolerance by n.
    const double tolerance = 1e-5 * std::sqrt(static_cast<double>(n));
    for (std::size_t k = 0; k <= n / 2; ++k) {
        EXPECT_NEAR(bins[k].real(), expected[k].real(), tolerance) << k;
        EXPECT_NEAR(bins[k].imag(), expected[k].imag(), tolerance) << k;
    }
    std::vector<float> back(n);
    fft::inverse_real(bins, back);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i] * static_cast<float>(n), tolerance * n) << i;
}

// The shipped wisdom plans the real transforms of every length it was measured for, with the
// FFT library it was measured with (the project's build, with AVX-512 code) on a processor
// with AVX-512; it would stop doing so, silently and at a cost in speed only, if the planned
// problems drifted from the measured ones.
TEST(RealTransform, ShippedWisdomPlansEveryMeasuredLength) {
    // Skipped unless both the processor and the linked library report AVX-512, the conditions the
    // wisdom was measured under.
    if (!corvane::simd::supported(corvane::simd::Level::avx512) ||
        fft::library_version().find("avx512") == std::string::npos) {
        GTEST_SKIP() << "the wisdom was measured with AVX-512 code; this is " << fft::library_version();
    }
    std::size_t lengths = 0;
    // Walks every good length from 2 up to the longest measured one, each time asking for the next
    // good length above the current.
    for (std::uint64_t n = fft::good_length(2); n <= fft::kLongestMeasuredLength; n = fft::good_length(n + 1)) {
        EXPECT_TRUE(fft::real_plan_from_wisdom(n, true)) << n;
        EXPECT_TRUE(fft::real_plan_from_wisdom(n, false)) << n;
        ++lengths;
    }
    // A lower bound on the count catches a walk that ends early.
    EXPECT_GT(lengths, 50U);
    // Twice the longest measured length was never measured, so wisdom must give no plan for it.
    EXPECT_FALSE(fft::real_plan_from_wisdom(2 * fft::kLongestMeasuredLength, true));
}

TEST(RealTransform, SameBitsAtEveryAlignmentAndLengthsChecked) {
    const std::size_t n = 224;
    const std::vector<Complex> signal = test_signal(n, 5);
    AlignedStore real_store(n), bin_store(n);
    // The complex store of n elements holds 2n floats, room for the n real samples at any float
    // offset up to 7.
    float* real_base = reinterpret_cast<float*>(real_store.data);
    std::vector<Complex> reference_bins;
    std::vector<float> reference_back;
    for (std::size_t offset : {0u, 1u, 2u, 3u, 4u, 7u}) {
        std::span<float> x(real_base + offset, n);
        for (std::size_t i = 0; i < n; ++i) x[i] = signal[i].real();
        // The bins get their own offset of 0, 1 or 2 complex elements, so the pairing of the two
        // alignments varies over the loop.
        std::span<Complex> bins = bin_store.at(offset % 3, n / 2 + 1);
        fft::forward_real(x, bins);
        const std::vector<Complex> got(bins.begin(), bins.end());
        fft::inverse_real(bins, x);
        const std::vector<float> back(x.begin(), x.end());
        // Offset 0 sets the reference; every later offset must reproduce its bins and samples bit
        // for bit.
        if (offset == 0) {
            reference_bins = got;
            reference_back = back;
        }
        EXPECT_TRUE(same_bits(got, reference_bins)) << offset;
        EXPECT_EQ(back, reference_back) << offset;
    }
    std::vector<float> odd(5), even(6);
    std::vector<Complex> three(3), four(4);
    // The real pair needs an even sample count and exactly n/2 + 1 bins. Five samples are odd and
    // six samples need four bins, so only the final pair of 6 and 4 runs without a fatal error.
    EXPECT_THROW(fft::forward_real(odd, three), Fatal);
    EXPECT_THROW(fft::forward_real(even, three), Fatal);
    EXPECT_THROW(fft::inverse_real(three, odd), Fatal);
    EXPECT_THROW(fft::inverse_real(three, even), Fatal);
    fft::forward_real(even, four);
}

// Even good lengths from the smallest, 2, up to 5120, covering all four factors: 2048 (1), 10 and
// 5120 (1.25), 6 (1.5), 28 and 224 (1.75).
INSTANTIATE_TEST_SUITE_P(Lengths, TransformLength, ::testing::Values(2, 4, 6, 10, 28, 224, 2048, 5120));

TEST(Transform, SignConvention) {
    // An impulse at n = 1 gives exp(-2*pi*i*k/4) forward and exp(+2*pi*i*k/4) inverse.
    const Complex forward_expected[] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    const Complex inverse_expected[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (bool forward : {true, false}) {
        std::vector<Complex> data = {{0, 0}, {1, 0}, {0, 0}, {0, 0}};
        fft::transform(data, forward);
        const Complex* expected = forward ? forward_expected : inverse_expected;
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(data[k].real(), expected[k].real(), 1e-7f) << k;
            EXPECT_NEAR(data[k].imag(), expected[k].imag(), 1e-7f) << k;
        }
    }
    // A complex exponential of frequency 3 lands in bin 3 of a 16-point forward transform.
    std::vector<Complex> wave(16);
    for (std::size_t j = 0; j < 16; ++j) {
        const double angle = 2.0 * std::numbers::pi * 3.0 * static_cast<double>(j) / 16.0;
        wave[j] = Complex(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    }
    fft::forward(wave);
    for (std::size_t k = 0; k < 16; ++k) {
        // The exponential has magnitude 1 at each of the 16 samples, so bin 3 sums to 16 and every
        // other bin cancels.
        EXPECT_NEAR(std::abs(wave[k]), k == 3 ? 16.0f : 0.0f, 1e-5f) << k;
    }
}

TEST(PlanCache, OnePlanPerLengthAndDirection) {
    // A fresh thread starts with an empty cache.
    std::thread worker([] {
        EXPECT_EQ(fft::plans_on_this_thread(), 0u);
        std::vector<Complex> a(12), b = test_signal(12, 3);
        fft::forward(a);
        EXPECT_EQ(fft::plans_on_this_thread(), 1u);
        fft::forward(b);  // same length and direction, another buffer
        EXPECT_EQ(fft::plans_on_this_thread(), 1u);
        std::vector<Complex> big(13);
        // Dropping the first of 13 elements leaves 12 samples at a different alignment, which must
        // still reuse the plan for 12.
        fft::forward(std::span<Complex>(big).subspan(1));  // same length at another alignment
        EXPECT_EQ(fft::plans_on_this_thread(), 1u);
        // Same length, other direction: a second plan.
        fft::inverse(b);
        EXPECT_EQ(fft::plans_on_this_thread(), 2u);
        std::vector<Complex> c(14);
        fft::forward(c);
        EXPECT_EQ(fft::plans_on_this_thread(), 3u);
        // Length 14 adds a forward and an inverse plan. The inverse for 12 already exists from b,
        // so the count stays at 4.
        fft::inverse(c);
        fft::inverse(a);
        EXPECT_EQ(fft::plans_on_this_thread(), 4u);
    });
    worker.join();
}

namespace {

// Lengths from 6 to 14336, each run both forward and inverse.
const std::vector<std::size_t> determinism_lengths = {6, 28, 224, 1024, 2048, 5120, 14336};

// The results of forward and of inverse transforms of a fixed signal for every length, each
// computed in a buffer placed `offset` complex samples past a 64-byte boundary.
std::vector<std::vector<Complex>> transform_all(std::size_t offset) {
    std::vector<std::vector<Complex>> results;
    for (std::size_t n : determinism_lengths) {
        for (bool forward : {true, false}) {
            // n + 8 elements leave room for offsets 0 to 7 past the 64-byte boundary.
            AlignedStore store(n + 8);
            std::span<Complex> buffer = store.at(offset, n);
            // Seeding by n makes the input depend only on the length, so calls at different
            // offsets transform identical data.
            const std::vector<Complex> x = test_signal(n, static_cast<std::uint32_t>(n));
            std::copy(x.begin(), x.end(), buffer.begin());
            fft::transform(buffer, forward);
            // Results follow determinism_lengths with forward before inverse: entry 2i is the
            // forward and 2i + 1 the inverse transform of length i.
            results.emplace_back(buffer.begin(), buffer.end());
        }
    }
    return results;
}

}  // namespace

TEST(Determinism, SameBitsWhateverTheBufferAlignment) {
    const auto reference = transform_all(0);
    for (std::size_t offset = 1; offset < 8; ++offset) {
        const auto results = transform_all(offset);
        for (std::size_t i = 0; i < reference.size(); ++i) {
            EXPECT_TRUE(same_bits(results[i], reference[i])) << "case " << i << " at offset " << offset;
        }
    }
    // A plain vector and a sub-span starting one sample into a larger vector.
    const std::size_t n = 224;
    const std::vector<Complex> x = test_signal(n, static_cast<std::uint32_t>(n));
    std::vector<Complex> plain = x;
    std::vector<Complex> larger(n + 1);
    std::copy(x.begin(), x.end(), larger.begin() + 1);
    fft::forward(plain);
    fft::forward(std::span<Complex>(larger).subspan(1));
    EXPECT_TRUE(same_bits(plain, std::span<const Complex>(larger).subspan(1)));
    // 224 is at index 2 of determinism_lengths, so its forward result is entry 2 × 2 = 4, computed
    // from the same seed 224.
    EXPECT_TRUE(same_bits(plain, reference[4]));
}

TEST(Determinism, TwoThreadsAtOnceGiveTheBitsOfOne) {
    // Reference on this thread; then two fresh threads, each planning for itself, transform
    // the same inputs concurrently at several alignments.
    const auto reference = transform_all(0);
    std::vector<std::vector<std::vector<Complex>>> seen(2);
    auto work = [&](std::size_t who) {
        for (int round = 0; round < 4; ++round) {
            // Thread 0 starts at offset 0 and thread 1 at offset 1, then both use 3 and 0, so the
            // threads run the same lengths concurrently at both differing and matching alignments.
            for (std::size_t offset : {who, std::size_t{3}, std::size_t{0}}) {
                auto results = transform_all(offset);
                for (std::size_t i = 0; i < reference.size(); ++i) {
                    if (!same_bits(results[i], reference[i])) {
                        // ADD_FAILURE records the failure from a worker thread without returning,
                        // so the remaining rounds still run.
                        ADD_FAILURE() << "thread " << who << " case " << i << " offset " << offset;
                    }
                }
            }
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
}

// ---------------------------------------------------------------------------------------------
// Quadratic-trend removal

namespace {

struct Motion {
    double velocity;
    double displacement;
};

// The series integrated as piecewise linear from rest (in double, as an independent check).
Motion integrate(const std::vector<float>& y, double dt) {
    double v = 0.0, d = 0.0;
    for (std::size_t k = 0; k + 1 < y.size(); ++k) {
        // Displacement uses the velocity from the start of the step, so it must be updated before
        // the velocity. For an acceleration that varies linearly over one step, (2y_k + y_{k+1})
        // dt² / 6 is its exact contribution.
        d += dt * v + (2.0 * y[k] + y[k + 1]) * dt * dt / 6.0;
        v += (y[k] + y[k + 1]) * dt / 2.0;
    }
    return {v, d};
}

}  // namespace

// The first two samples are kept and an all-zero series stays zero; series of one or two samples
// pass through unchanged.
TEST(RemoveQuadraticTrend, KeepsTheFirstTwoSamplesAndZeros) {
    std::vector<float> y = {3.0f, -2.0f, 5.0f, 1.0f, 0.5f, -4.0f, 2.0f};
    fft::remove_quadratic_trend(0.01f, y);
    EXPECT_EQ(y[0], 3.0f);
    EXPECT_EQ(y[1], -2.0f);
    EXPECT_NE(y[2], 5.0f);

    std::vector<float> zeros(100, 0.0f);
    fft::remove_quadratic_trend(0.02f, zeros);
    for (float v : zeros) EXPECT_EQ(v, 0.0f);

    std::vector<float> pair = {1.5f, -7.0f};
    fft::remove_quadratic_trend(0.005f, pair);
    EXPECT_EQ(pair[0], 1.5f);
    EXPECT_EQ(pair[1], -7.0f);

    std::vector<float> single = {2.0f};
    fft::remove_quadratic_trend(0.01f, single);
    EXPECT_EQ(single[0], 2.0f);
}

TEST(RemoveQuadraticTrend, EndStateInDoubleThenTheCorrectionInSinglePrecision) {
    // Four samples at dt = 0.5: the integration is exact in double, the rest is worked
    // through in f32 in the defining order.
    std::vector<float> y = {1.0f, 2.0f, 3.0f, 4.0f};
    const float dt = 0.5f;
    const Motion end = integrate(y, dt);
    const float de = static_cast<float>(end.displacement);
    const float ve = static_cast<float>(end.velocity);
    const float t = 3.0f * dt;
    // Here the integration gives de = 2.25 and ve = 3.75 with t = 1.5, so c1 comes to about -1 and
    // c2 to about -2.
    const float c1 = ((-3.0f / t) * de + ve) * (2.0f / t);
    const float c2 = (((2.0f / t) * de - ve) * (6.0f / t)) / t;
    // Sample k gets c1 + k × c2 × dt: 3 - 1 - 2 for sample 2 and 4 - 1 - 3 for sample 3, so both
    // land near 0.
    const float expected2 = (3.0f + c1) + (2.0f * c2) * dt;
    const float expected3 = (4.0f + c1) + (3.0f * c2) * dt;
    fft::remove_quadratic_trend(dt, y);
    EXPECT_EQ(y[2], expected2);
    EXPECT_EQ(y[3], expected3);
}

TEST(RemoveQuadraticTrend, WindowedIsTheDetrendThenTheProduct) {
    for (std::size_t n : {1u, 2u, 3u, 17u, 1000u}) {
        // The window is three samples longer than the series; only its first n values enter the
        // product.
        std::vector<float> y(n), window(n + 3);
        for (std::size_t k = 0; k < n; ++k) y[k] = std::sin(0.37f * static_cast<float>(k)) + 0.01f * k;
        for (std::size_t k = 0; k < window.size(); ++k) window[k] = 0.5f + 0.25f * std::cos(0.11f * k);
        std::vector<float> expected = y;
        fft::remove_quadratic_trend(0.01f, expected);
        for (std::size_t k = 0; k < n; ++k) expected[k] = expected[k] * window[k];
        fft::remove_quadratic_trend_and_window(0.01f, y, window);
        EXPECT_EQ(y, expected) << n;
    }
    std::vector<float> y(4, 1.0f), short_window(3, 1.0f);
    // A window shorter than the series is fatal.
    EXPECT_THROW(fft::remove_quadratic_trend_and_window(0.01f, y, short_window), Fatal);
}

struct TrendCase {
    const char* name;
    double (*signal)(double t);
};

class RemoveQuadraticTrendPhysics : public ::testing::TestWithParam<TrendCase> {};

TEST_P(RemoveQuadraticTrendPhysics, FinalVelocityAndDisplacementNearZero) {
    // 20 s at 100 samples per second. The correction cancels the drift of the untreated series
    // except for what it would have added to the two samples it leaves alone at the start:
    // for a constant offset 1.5 dt/T of the final velocity and 3 dt/T of the displacement.
    const float dt = 0.01f;
    // 2001 samples at 0.01 s span T = 20 s.
    const std::size_t n = 2001;
    std::vector<float> y(n);
    for (std::size_t k = 0; k < n; ++k) y[k] = static_cast<float>(GetParam().signal(static_cast<double>(k) * dt));
    const Motion before = integrate(y, dt);
    fft::remove_quadratic_trend(dt, y);
    const Motion after = integrate(y, dt);
    // 5 dt / T = 0.0025 of the untreated drift is allowed, above the 1.5 dt/T and 3 dt/T
    // remainders the comment gives for an offset.
    const double residue = 5.0 * dt / (static_cast<double>(n - 1) * dt);
    EXPECT_LT(std::abs(after.velocity), residue * std::abs(before.velocity))
        << before.velocity << " " << after.velocity;
    EXPECT_LT(std::abs(after.displacement), residue * std::abs(before.displacement))
        << before.displacement << " " << after.displacement;
}

// The last argument turns each case's name into the test-name suffix. The ramp and the wave with a
// trend add linear and mixed drift to the plain offset.
INSTANTIATE_TEST_SUITE_P(Signals, RemoveQuadraticTrendPhysics,
                         ::testing::Values(TrendCase{"offset", [](double) { return 2.5; }},
                                           TrendCase{"ramp", [](double t) { return 0.3 - 0.1 * t; }},
                                           TrendCase{"offset_plus_wave",
                                                     [](double t) { return 1.0 + std::sin(7.0 * t) + 0.2 * t; }}),
                         [](const auto& info) { return std::string(info.param.name); });
