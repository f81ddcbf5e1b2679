/*
 * Checks SpectrumPlan, which holds a transform length np2 with its frequency axis, log-frequency
 * axis, path exponents and time-envelope powers. It also checks PlanCache, which builds one plan
 * per length from its own constants. The axes are compared with values computed here in double,
 * the length helpers with worked sample counts, and bad lengths with the exact fatal text. The
 * cache test checks that each length is built once and that references and buffers handed out
 * earlier stay put as later lengths are added.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "fatal_message.hpp"
#include "fatal.hpp"
#include "stoc/plan.hpp"

namespace {

using corvane::stoc::PlanCache;
using corvane::stoc::SpectrumPlan;

// Builds the plan inside the capturing helper, so a rejected length yields its fatal message as a
// string for exact comparison.
std::string fatal_message_of_plan(std::size_t np2) {
    return corvane::testing_support::fatal_message([&] { SpectrumPlan plan(np2, 0.01f, 0.5f, 0.2f, 0.05f); });
}

TEST(SpectrumPlan, ShortestPlanHasDcAndNyquist) {
    // With dt 0.01 s the two bins are DC and Nyquist, 1 / (2 * 0.01) = 50 Hz.
    const SpectrumPlan plan(2, 0.01f, 0.5f, 0.2f, 0.05f);
    const float b = corvane::stoc::envelope_exponent(0.2f, 0.05f);
    EXPECT_EQ(plan.np2, 2u);
    EXPECT_EQ(plan.fold_count, 2u);
    ASSERT_EQ(plan.frequency_hz.size(), 2u);
    EXPECT_EQ(plan.frequency_hz[0], 0.0f);
    EXPECT_FLOAT_EQ(plan.frequency_hz[1], 50.0f);
    // log(0) is minus infinity, and the first envelope power, 0^b with b positive, is zero.
    EXPECT_EQ(plan.log_frequency_hz[0], -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(plan.log_frequency_hz[1], std::log(50.0f));
    ASSERT_EQ(plan.envelope_power.size(), 2u);
    EXPECT_EQ(plan.envelope_power[0], 0.0f);
    EXPECT_FLOAT_EQ(plan.envelope_power[1], std::pow(0.01f, b));
}

TEST(SpectrumPlan, AxesOfALongerPlan) {
    const float dt = 0.005f;
    // dt 0.005 and np2 640 give bins of 1 / 3.2 Hz, so bin 320 is 100 Hz; the frequency axes have
    // 640 / 2 + 1 = 321 entries while the envelope has one per time sample.
    const SpectrumPlan plan(640, dt, 0.6f, 0.2f, 0.05f);
    const float b = corvane::stoc::envelope_exponent(0.2f, 0.05f);
    ASSERT_EQ(plan.fold_count, 321u);
    ASSERT_EQ(plan.frequency_hz.size(), 321u);
    ASSERT_EQ(plan.log_frequency_hz.size(), 321u);
    ASSERT_EQ(plan.path_exponent.size(), 321u);
    ASSERT_EQ(plan.envelope_power.size(), 640u);
    EXPECT_FLOAT_EQ(plan.frequency_hz[320], 100.0f);  // Nyquist
    // Strides of 29 and 37 sample the axes along their whole length without visiting every entry.
    for (std::size_t k = 1; k < plan.fold_count; k += 29) {
        const double f = k / (640.0 * dt);
        EXPECT_NEAR(plan.frequency_hz[k], f, 1e-6 * f) << k;
        EXPECT_NEAR(plan.log_frequency_hz[k], std::log(f), 1e-6) << k;
        // With 0.6 as the third constant the path exponent is f^(1 - 0.6) = f^0.4, so at DC it is
        // 0^0.4 = 0.
        EXPECT_NEAR(plan.path_exponent[k], std::pow(f, 0.4), 2e-6 * std::pow(f, 0.4)) << k;
    }
    EXPECT_EQ(plan.path_exponent[0], 0.0f);
    for (std::size_t i = 1; i < plan.np2; i += 37) {
        const double t = i * static_cast<double>(dt);
        EXPECT_NEAR(plan.envelope_power[i], std::pow(t, b), 2e-6 * std::pow(t, b)) << i;
    }
}

TEST(SpectrumPlan, OddOrTooShortLengthIsFatal) {
    // Odd lengths and lengths below 2 are rejected, and the message repeats the length asked.
    EXPECT_EQ(fatal_message_of_plan(3), "a spectrum plan needs an even length of at least 2, got 3");
    EXPECT_EQ(fatal_message_of_plan(0), "a spectrum plan needs an even length of at least 2, got 0");
    EXPECT_EQ(fatal_message_of_plan(1), "a spectrum plan needs an even length of at least 2, got 1");
}

TEST(SpectrumPlan, FrequencyIndependentQ) {
    // 0^0 = 1: with q_exponent 1 the attenuation is exp(-pi qbar) at every frequency.
    const SpectrumPlan plan(224, 0.01f, 1.0f, 0.2f, 0.05f);
    for (float p : plan.path_exponent) {
        EXPECT_EQ(p, 1.0f);
    }
}

TEST(SpectrumPlan, EnvelopeExponent) { EXPECT_NEAR(corvane::stoc::envelope_exponent(0.2f, 0.05f), 1.25315f, 5e-6f); }

TEST(SpectrumPlan, LengthForWindow) {
    // The expected lengths imply that twice window / dt samples are asked and then rounded up: 10
    // s at 0.01 s asks 2000 and gets 2048, while zero, negative and NaN windows fall to the
    // minimum of 2.
    EXPECT_EQ(SpectrumPlan::length_for(10.0f, 0.01f), 2048u);  // 2000 samples asked
    EXPECT_EQ(SpectrumPlan::length_for(0.0f, 0.01f), 2u);
    EXPECT_EQ(SpectrumPlan::length_for(-3.0f, 0.01f), 2u);
    EXPECT_EQ(SpectrumPlan::length_for(std::nanf(""), 0.01f), 2u);
    // 0.045 s in float asks slightly more than 9 samples, which truncates to 9 and then becomes
    // the even length 10.
    EXPECT_EQ(SpectrumPlan::length_for(0.045f, 0.01f), 10u);  // trunc(9.0000002) = 9
}

TEST(SpectrumPlan, LengthForArrival) {
    struct Case {
        std::int32_t start;
        std::size_t ndata;
        std::size_t np2;
    };
    // The window alone asks 2000 samples; a late start asks twice the samples left from start
    // through ndata, with starts below 1 counted from sample 1 and at least one sample kept.
    const Case cases[] = {
        {901, 1000, 224},    // 100 samples left: good_length(200)
        {1, 1000, 2048},     // the whole record left: the window decides
        {-500, 1000, 2048},  // before the record: counted from sample 1
        {1000, 1000, 2},     // only the last sample left
        {1200, 1000, 2},     // beyond the record: at least one sample
        {0, 3, 6},           // landing 3 counted from sample 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpectrumPlan::length_for_arrival(10.0f, 0.01f, c.start, c.ndata), c.np2)
            << "start " << c.start << " ndata " << c.ndata;
    }
}

TEST(PlanCache, BuildsEachLengthOnceAndKeepsReferences) {
    PlanCache cache(0.01f, 0.5f, 0.2f, 0.05f);
    EXPECT_EQ(cache.size(), 0u);
    // for_length builds the plan on first request and returns a reference into the cache.
    const SpectrumPlan& first = cache.for_length(224);
    EXPECT_EQ(first.np2, 224u);
    EXPECT_EQ(cache.size(), 1u);
    const float* axis = first.frequency_hz.data();
    // Every even length from 2 to 400 is 200 lengths, one of them the 224 already held, so the
    // count reaches 200, not 201.
    for (std::size_t n = 2; n <= 400; n += 2) {
        cache.for_length(n);
    }
    EXPECT_EQ(cache.size(), 200u);
    const SpectrumPlan& again = cache.for_length(224);
    // The same object and axis buffer come back after 199 insertions, so references held by
    // callers stay valid as the cache grows.
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.frequency_hz.data(), axis);

    // The cache's own constants build the plan.
    const SpectrumPlan direct(224, 0.01f, 0.5f, 0.2f, 0.05f);
    EXPECT_EQ(again.frequency_hz, direct.frequency_hz);
    EXPECT_EQ(again.path_exponent, direct.path_exponent);
    EXPECT_EQ(again.envelope_power, direct.envelope_power);

    // An odd length fails in the plan constructor and leaves no entry behind.
    EXPECT_THROW(cache.for_length(7), corvane::Fatal);
    EXPECT_EQ(cache.size(), 200u);
}

}  // namespace
