#pragma once
// Path duration: how much the time window of a subfault grows with the distance its waves
// travel, as a table of straight-line pieces built once per simulator.
#include <array>
#include <cstddef>
#include <vector>

#include "config.hpp"

namespace corvane::sim {

struct DurationSegment {
    float start_km;        // distance at which the piece begins
    float duration_s;      // path duration at start_km
    float slope_s_per_km;  // increase of the duration per km beyond start_km
};

using DurationTable = std::vector<DurationSegment>;

DurationTable constant_slope(float slope_s_per_km);

template <std::size_t N>
DurationTable from_breakpoints(const std::array<float, N>& start_km, const std::array<float, N>& duration_s);

DurationTable path_duration_table(PathDurationModel model);

// The piece that serves distance r: the last one whose start lies strictly below r, or the
// zero piece when none does (so a breakpoint itself is served by the piece before it).
DurationSegment duration_piece(const DurationTable& table, float distance_km);

// duration_s + (r - start_km) * slope, in that order.
float path_duration_s(const DurationTable& table, float distance_km);

}  // namespace corvane::sim
