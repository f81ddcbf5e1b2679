/*
 * Checks the path-duration tables built for each PathDurationModel and the lookup over them. A
 * table is a list of pieces, each with a start distance, the duration at that start and a slope;
 * path_duration_s finds the piece holding a distance and extends that piece's duration linearly
 * from its start. The constant models reduce to one slope, the breakpoint models to several, with
 * the final piece carrying on past the last breakpoint. Distances of zero or less, and an empty
 * table, give zero.
 */
#include <gtest/gtest.h>

#include "sim/duration.hpp"

using namespace corvane;
using namespace corvane::sim;

namespace {
// Builds the table for one enum value, so each test names only the model it needs.
DurationTable table_of(PathDurationModel::Value value) { return path_duration_table(PathDurationModel{value}); }
}  // namespace

TEST(PathDuration, BreakpointTablesHaveTheirSlopes) {
    const struct {
        PathDurationModel::Value model;
        std::vector<float> slopes;
    } cases[] = {
        {PathDurationModel::Bt2014Wus, {0.34285715f, 0.15789473f, 0.03125f, 0.13f, 0.17684212f, 0.17684212f}},
        {PathDurationModel::Bt2015Ena,
         {0.17333333f, 0.745f, 0.50666672f, 0.0f, 0.04533333f, 0.091145836f, 0.11105768f, 0.11105768f}},
    };
    for (const auto& c : cases) {
        const DurationTable table = table_of(c.model);
        ASSERT_EQ(table.size(), c.slopes.size());
        EXPECT_EQ(table.front().start_km, 0.0f);
        EXPECT_EQ(table.front().duration_s, 0.0f);
        for (std::size_t k = 0; k < table.size(); ++k) EXPECT_FLOAT_EQ(table[k].slope_s_per_km, c.slopes[k]) << k;
    }
}

TEST(PathDuration, ConstantSlopeModels) {
    EXPECT_FLOAT_EQ(path_duration_s(table_of(PathDurationModel::Reference2010), 100.0f), 6.3f);
    EXPECT_FLOAT_EQ(path_duration_s(table_of(PathDurationModel::Wus), 100.0f), 7.0f);
    EXPECT_FLOAT_EQ(path_duration_s(table_of(PathDurationModel::Ena), 100.0f), 10.0f);
    for (auto model : {PathDurationModel::Reference2010, PathDurationModel::Wus, PathDurationModel::Ena,
                       PathDurationModel::Bt2014Wus, PathDurationModel::Bt2015Ena}) {
        EXPECT_EQ(path_duration_s(table_of(model), 0.0f), 0.0f);
        EXPECT_EQ(path_duration_s(table_of(model), -5.0f), 0.0f);
    }
    EXPECT_EQ(path_duration_s({}, 50.0f), 0.0f);
}

TEST(PathDuration, BreakpointIsServedByThePieceBeforeIt) {
    const DurationTable wus = table_of(PathDurationModel::Bt2014Wus);
    const DurationSegment piece = duration_piece(wus, 45.0f);
    EXPECT_EQ(piece.start_km, 7.0f);
    // 45 km ends the piece that starts at 7 km, so the result is that piece's 2.4 s plus 38 km at
    // 0.15789473 s/km: 2.4 + 6.0 = 8.4 s.
    EXPECT_EQ(path_duration_s(wus, 45.0f), 2.4f + (45.0f - 7.0f) * wus[1].slope_s_per_km);
    EXPECT_NEAR(path_duration_s(wus, 45.0f), 8.4f, 1e-5f);
}

TEST(PathDuration, PlateauAndExtrapolation) {
    const DurationTable ena = table_of(PathDurationModel::Bt2015Ena);
    // A piece of slope zero holds 25.1 s over this whole span.
    for (float r : {51.0f, 80.0f, 125.0f}) EXPECT_FLOAT_EQ(path_duration_s(ena, r), 25.1f) << r;
    // Past the last breakpoint the final slope continues: 69.1 s plus 100 km at that slope.
    EXPECT_FLOAT_EQ(path_duration_s(ena, 700.0f), 69.1f + 100.0f * 0.11105768f);
    const DurationTable wus = table_of(PathDurationModel::Bt2014Wus);
    EXPECT_FLOAT_EQ(path_duration_s(wus, 370.0f), 34.2f + 100.0f * 0.17684212f);
}
