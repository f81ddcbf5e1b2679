/*
 * Checks the SIMD level dispatch and the bitwise agreement of every level the processor supports.
 * The widest supported level must be active from the start. Forcing a supported level must take
 * effect and then be undone, and an unsupported one must raise Fatal. The radiation kernels
 * (sincos, exp and the two cones) are run at each level against the portable level's output. The
 * generator kernels (PCG lane words and the ziggurat rectangle test) are run against step-by-step
 * arithmetic. Outputs are compared with memcmp, so a different sign of zero or NaN pattern counts
 * as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fatal.hpp"
#include "forced_level.hpp"
#include "simd/generator.hpp"
#include "simd/radiation_kernels.hpp"

namespace {

using corvane::simd::Level;
namespace simd = corvane::simd;

// The levels a processor of this family must run, whatever its generation.
std::vector<Level> family_baseline() {
#if defined(__x86_64__)
    // x86-64 always has SSE2 and AArch64 always has NEON, so these two must be reported as
    // supported on any processor of the family.
    return {Level::portable, Level::sse2};
#elif defined(__aarch64__)
    return {Level::portable, Level::neon};
#else
    return {Level::portable};
#endif
}

TEST(Levels, TheWidestRunsFromTheStartAndForeignLevelsAreRefused) {
    // The last entry of supported_levels is taken as the widest, and the default level must equal
    // it.
    const std::vector<Level> here = simd::supported_levels();
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(simd::level(), here.back());
    for (Level l : family_baseline()) EXPECT_TRUE(simd::supported(l)) << simd::name(l);
    for (Level l : {Level::portable, Level::neon, Level::sse2, Level::avx2, Level::avx512}) {
        if (simd::supported(l)) {
            // The forced level holds only for this scope; the check after the loop confirms each
            // one is restored.
            corvane::tests::ForcedLevel forced(l);
            EXPECT_EQ(simd::level(), l);
            EXPECT_EQ(simd::radiation_kernels().width, simd::kernel_width(l));
        } else {
            // For an unsupported level, forcing it and fetching either kernel table must each
            // throw.
            EXPECT_THROW(simd::force_level(l), corvane::Fatal) << simd::name(l);
            EXPECT_THROW(simd::radiation_kernels(l), corvane::Fatal) << simd::name(l);
            EXPECT_THROW(simd::generator_kernels(l), corvane::Fatal) << simd::name(l);
        }
    }
    EXPECT_EQ(simd::level(), here.back());  // each forcing was undone
}

// Every float in [-16, 16] with a stride of 61 units in the last place (about 17 million
// values), in runs whose lengths leave every remainder of the widest vector, against the
// scalar kernels of the portable level.
TEST(Levels, SinesCosinesAndExponentialsOfMillionsOfValuesAreTheSameBitsAtEveryLevel) {
    const simd::RadiationKernels scalar = simd::radiation_kernels(Level::portable);
    // Non-negative floats order like their bit patterns, so stepping the bits up to those of 16.0
    // walks [0, 16]; adding the sign bit gives the negative half, -0 included.
    const std::uint32_t top = std::bit_cast<std::uint32_t>(16.0f);
    std::vector<float> x;
    for (std::uint32_t sign : {0u, 0x80000000u}) {
        for (std::uint32_t bits = 0; bits <= top; bits += 61) x.push_back(std::bit_cast<float>(bits | sign));
    }
    std::vector<float> s(x.size()), c(x.size()), ws(x.size()), wc(x.size()), e(x.size()), we(x.size());
    // The exponentials of the spectral shape: arguments down to -88, where exp underflows.
    std::vector<float> y(x.size());
    // 16 × 5.5 = 88, so the exponent arguments span [-88, 88].
    for (std::size_t k = 0; k < x.size(); ++k) y[k] = x[k] * 5.5f;
    scalar.sincos(x.data(), x.size(), s.data(), c.data());
    scalar.exp(y.data(), y.size(), e.data());
    for (Level l : simd::supported_levels()) {
        const simd::RadiationKernels k = simd::radiation_kernels(l);
        // Run lengths cycle 1, 2, …, 37, then back to 1, so the calls end on every tail length a
        // vector of up to 37 lanes could leave.
        for (std::size_t start = 0, run = 1; start < x.size(); run = run % 37 + 1) {
            const std::size_t n = std::min(run, x.size() - start);
            k.sincos(x.data() + start, n, ws.data() + start, wc.data() + start);
            k.exp(y.data() + start, n, we.data() + start);
            start += n;
        }
        EXPECT_EQ(0, std::memcmp(ws.data(), s.data(), s.size() * sizeof(float))) << simd::name(l);
        EXPECT_EQ(0, std::memcmp(wc.data(), c.data(), c.size() * sizeof(float))) << simd::name(l);
        EXPECT_EQ(0, std::memcmp(we.data(), e.data(), e.size() * sizeof(float))) << simd::name(l);
    }
}

// The cone kernels, acos included, on angles all round the circle and every remainder of
// the widest vector.
TEST(Levels, ConeKernelsAreTheSameBitsAtEveryLevel) {
    std::vector<float> uniforms(5 * simd::kBlock), a(simd::kBlock), b(simd::kBlock);
    std::uint64_t state = 12345;
    // A fixed-seed linear congruential step; its top 24 bits times 2^-24 give floats in [0, 1)
    // that are all exactly representable, and every run gets the same inputs.
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(state >> 40) * 0x1p-24f;
    };
    for (float& u : uniforms) u = next();
    for (float& u : a) u = next();
    for (float& u : b) u = next();
    const simd::HorizontalCone horizontal{5.1f, 1.2f, -2.9f, 0.4f, 2.2f, -1.5707964f};
    const simd::VerticalCone vertical{-0.2f, -0.97f, 5.1f, -0.24f, -0.97f, 0.93f, 0.36f};
    std::vector<float> reference_h(simd::kBlock), reference_v(simd::kBlock), h(simd::kBlock), v(simd::kBlock);
    const simd::RadiationKernels scalar = simd::radiation_kernels(Level::portable);
    // Each call writes only n outputs, so only the first n floats are compared.
    for (std::size_t n : {1u, 7u, 16u, 17u, 200u, 208u}) {
        scalar.horizontal(horizontal, uniforms.data(), n, reference_h.data());
        scalar.vertical(vertical, a.data(), b.data(), n, reference_v.data());
        for (Level l : simd::supported_levels()) {
            const simd::RadiationKernels k = simd::radiation_kernels(l);
            k.horizontal(horizontal, uniforms.data(), n, h.data());
            k.vertical(vertical, a.data(), b.data(), n, v.data());
            EXPECT_EQ(0, std::memcmp(h.data(), reference_h.data(), n * sizeof(float))) << simd::name(l) << " " << n;
            EXPECT_EQ(0, std::memcmp(v.data(), reference_v.data(), n * sizeof(float))) << simd::name(l) << " " << n;
        }
    }
}

// The generator's loops against plain one-step-at-a-time arithmetic, at every level: the
// words of a PCG stream, and the first ziggurat test on words whose layers and fractions
// cover the edges, with counts that leave every remainder of a vector.
TEST(Levels, GeneratorLoopsGiveTheWordsAndTestsOfPlainArithmeticAtEveryLevel) {
    constexpr std::uint64_t multiplier = 6364136223846793005ULL;
    // mult[k] is the multiplier to the power k and sum[k] is 1 + m + … + m^(k-1), both mod 2^64
    // and with sum[0] left 0. Advancing a state k steps is then s·mult[k] + increment·sum[k].
    simd::PcgJumps jumps{};
    jumps.mult[0] = 1;
    for (std::size_t k = 1; k <= simd::kPcgLanes; ++k) {
        jumps.mult[k] = jumps.mult[k - 1] * multiplier;
        jumps.sum[k] = jumps.sum[k - 1] * multiplier + 1;
    }
    const std::uint64_t start = 0x853c49e6748fea9bULL, increment = 0xda3e39cb94b95bdbULL;
    std::vector<std::uint32_t> expected(5 * simd::kPcgLanes);
    std::uint64_t s = start;
    // Each word is output from the state before it is advanced: the xorshifted high bits, cut to
    // 32 bits, rotated right by the top 5 bits. After the loop, s is the state 5 × kPcgLanes steps
    // on.
    for (std::uint32_t& w : expected) {
        const auto xorshifted = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
        w = std::rotr(xorshifted, static_cast<int>(s >> 59));
        s = s * multiplier + increment;
    }
    // Edges falling from 3.9 to 0 over 257 entries, as the ziggurat's do.
    std::vector<double> edges(257);
    // edges[0] = 3.9 and edges[256] = 0, so for i ≤ 255 each layer i has a following edge i + 1.
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = 3.9 * (1.0 - static_cast<double>(i) / 256.0);
    std::vector<std::uint64_t> words(simd::kRectangleWords);
    for (std::size_t k = 0; k < words.size(); ++k) {
        // XOR with k keeps the words distinct even where the mixed stream words repeat.
        words[k] = (static_cast<std::uint64_t>(expected[k % expected.size()]) << 32 | expected[(k + 7) % 160]) ^ k;
    }
    for (Level l : simd::supported_levels()) {
        const simd::GeneratorKernels g = simd::generator_kernels(l);
        std::vector<std::uint32_t> out(expected.size());
        // lane_words must return the state after all its steps, which has to match the s reached
        // by the reference loop.
        EXPECT_EQ(g.lane_words(jumps, start, increment, out.data(), 5), s) << simd::name(l);
        EXPECT_EQ(out, expected) << simd::name(l);
        for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 255u, 256u}) {
            std::vector<float> value(n);
            // Every bit starts at 1, so the test also sees the kernel clear the bits at and beyond
            // n.
            std::uint64_t inside[simd::kRectangleWords / 64] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
            g.rectangle_test(edges.data(), words.data(), n, value.data(), inside);
            for (std::size_t k = 0; k < simd::kRectangleWords; ++k) {
                const std::size_t i = words[k] & 0xFF;
                // The low byte picks layer i. Bits 12 and up become a 52-bit mantissa under the
                // exponent of 2.0, giving [2, 4); subtracting 3 gives [-1, 1), which is then
                // scaled by edges[i].
                const double x = (std::bit_cast<double>((words[k] >> 12) | 0x4000000000000000ULL) - 3.0) * edges[i];
                const bool is_inside = k < n && std::fabs(x) < edges[i + 1];
                ASSERT_EQ((inside[k / 64] >> (k % 64)) & 1U, is_inside ? 1U : 0U) << simd::name(l) << " " << k;
                if (k < n) {
                    // Values are checked only below n, since nothing is required of the slots past
                    // it.
                    ASSERT_EQ(value[k], static_cast<float>(x)) << simd::name(l) << " " << k;
                }
            }
        }
    }
}

}  // namespace
