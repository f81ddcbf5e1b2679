/*
 * Checks how configuration values are decoded: deck codes become path-duration models, or no value
 * when a code is not listed. Ray codes become ray kinds by their sign and parity. The
 * rupture-velocity taper becomes a depth factor that is flat at its shallow and deep ends and
 * ramps linearly between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config.hpp"

using namespace corvane;

// Code 0 and the negative code tried both select the same model. Unlisted codes give an empty
// optional, not a default.
TEST(PathDurationModel, FromDeckDecodesCallerCodes) {
    EXPECT_EQ(PathDurationModel::from_deck(-7)->value, PathDurationModel::Reference2010);
    EXPECT_EQ(PathDurationModel::from_deck(0)->value, PathDurationModel::Reference2010);
    EXPECT_EQ(PathDurationModel::from_deck(1)->value, PathDurationModel::Wus);
    EXPECT_EQ(PathDurationModel::from_deck(2)->value, PathDurationModel::Ena);
    EXPECT_EQ(PathDurationModel::from_deck(11)->value, PathDurationModel::Bt2014Wus);
    EXPECT_EQ(PathDurationModel::from_deck(12)->value, PathDurationModel::Bt2015Ena);
    for (int code : {3, 5, 10, 13, 1000}) EXPECT_FALSE(PathDurationModel::from_deck(code).has_value()) << code;
}

// Only 0 is straight and positive odd codes go up; positive even codes and every negative code
// tried, odd or even, go down.
TEST(RayType, KindFollowsCodeParity) {
    EXPECT_EQ(RayType{0}.kind(), RayKind::StraightRay);
    EXPECT_EQ(RayType{1}.kind(), RayKind::Upgoing);
    EXPECT_EQ(RayType{7}.kind(), RayKind::Upgoing);
    EXPECT_EQ(RayType{2}.kind(), RayKind::Downgoing);
    EXPECT_EQ(RayType{-1}.kind(), RayKind::Downgoing);
    EXPECT_EQ(RayType{-2}.kind(), RayKind::Downgoing);
}

// Base 0.8, shallow 0.6, deep 1.2: depth 6.5 is halfway up the 5–8 km ramp, so 0.8 × (0.6 + 0.5 ×
// 0.4) = 0.64. NaN falls to the shallow value.
TEST(RuptureVelocityTaper, RampsAndPlateaus) {
    const RuptureVelocityTaper taper{0.8f, 0.6f, 1.2f, 5.0f, 8.0f, 15.0f, 20.0f};
    const struct {
        float depth, expected;
    } cases[] = {{2, 0.48f}, {5, 0.48f},     {6.5f, 0.64f}, {8, 0.8f},
                 {10, 0.8f}, {17.5f, 0.88f}, {20, 0.96f},   {30, 0.96f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(taper.factor(c.depth), c.expected) << "depth " << c.depth;
    EXPECT_FLOAT_EQ(taper.factor(std::numeric_limits<float>::quiet_NaN()), 0.8f * 0.6f);
}

// Ramps of zero width must still give finite factors: the full base value at depth 5 and the deep
// value at 15.
TEST(RuptureVelocityTaper, ZeroWidthRampsNeverDivide) {
    const RuptureVelocityTaper taper{1.0f, 0.5f, 2.0f, 5.0f, 5.0f, 15.0f, 15.0f};
    EXPECT_FLOAT_EQ(taper.factor(5.0f), 1.0f);
    EXPECT_FLOAT_EQ(taper.factor(15.0f), 2.0f);
    EXPECT_TRUE(std::isfinite(taper.factor(4.9f)));
}
