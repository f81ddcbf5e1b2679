/*
 * Checks that format_number writes the shortest decimal that reads back to the same value, always
 * positional with no exponent. A float is formatted at float precision, negative zero keeps its
 * sign, and NaN and the infinities are spelled out.
 */
#include <gtest/gtest.h>

#include <limits>

#include "format.hpp"

using corvane::format_number;

TEST(FormatNumber, ShortestPositional) {
    EXPECT_EQ(format_number(4.0f), "4");
    EXPECT_EQ(format_number(-0.0f), "-0");
    EXPECT_EQ(format_number(-2.5f), "-2.5");
    EXPECT_EQ(format_number(0.1f), "0.1");  // shortest for f32, not the widened double's digits
    EXPECT_EQ(format_number(0.1), "0.1");
    EXPECT_EQ(format_number(3.75), "3.75");
    EXPECT_EQ(format_number(1e20f), "100000000000000000000");
    EXPECT_EQ(format_number(1.5e-7), "0.00000015");
    EXPECT_EQ(format_number(0.0), "0");
    EXPECT_EQ(format_number(123.25f), "123.25");
    EXPECT_EQ(format_number(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_number(-std::numeric_limits<float>::infinity()), "-inf");
}
