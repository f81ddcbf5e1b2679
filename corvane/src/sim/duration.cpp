/*
 * Builds the piecewise-linear tables that turn a subfault's distance into its path duration, and
 * evaluates them. path_duration_table picks a table by model code: one constant-slope piece from 0
 * km, or pieces between consecutive breakpoints. duration_piece then finds the piece that serves a
 * distance, and path_duration_s extends that piece linearly.
 */
#include "sim/duration.hpp"

namespace corvane::sim {

// There is one piece from 0 km with duration 0, so a distance r > 0 gives slope × r. At 0.063 s/km
// and 100 km that is 6.3 s.
DurationTable constant_slope(float slope_s_per_km) { return {DurationSegment{0.0f, 0.0f, slope_s_per_km}}; }

template <std::size_t N>
DurationTable from_breakpoints(const std::array<float, N>& start_km, const std::array<float, N>& duration_s) {
    // A slope needs two breakpoints, and the closing push_back reads table.back().
    static_assert(N >= 2);
    DurationTable table;
    table.reserve(N);
    for (std::size_t k = 0; k + 1 < N; ++k) {
        const float slope = (duration_s[k + 1] - duration_s[k]) / (start_km[k + 1] - start_km[k]);
        table.push_back({start_km[k], duration_s[k], slope});
    }
    // Beyond the last breakpoint the duration keeps rising at the last interval's slope.
    table.push_back({start_km[N - 1], duration_s[N - 1], table.back().slope_s_per_km});
    return table;
}

// The template is defined only in this file, so these two sizes are the only ones other files can
// call.
template DurationTable from_breakpoints<6>(const std::array<float, 6>&, const std::array<float, 6>&);
template DurationTable from_breakpoints<8>(const std::array<float, 8>&, const std::array<float, 8>&);

DurationTable path_duration_table(PathDurationModel model) {
    switch (model.value) {
        case PathDurationModel::Reference2010:
            return constant_slope(0.063f);
        case PathDurationModel::Wus:
            return constant_slope(0.07f);
        case PathDurationModel::Ena:
            return constant_slope(0.1f);
        case PathDurationModel::Bt2014Wus:
            // At 30 km the serving piece starts at 7 km, giving 2.4 + 23 × 6/38 ≈ 6.03 s. Past 270
            // km the slope stays at 16.8/95 ≈ 0.177 s/km.
            return from_breakpoints<6>({0.0f, 7.0f, 45.0f, 125.0f, 175.0f, 270.0f},
                                       {0.0f, 2.4f, 8.4f, 10.9f, 17.4f, 34.2f});
        case PathDurationModel::Bt2015Ena:
            return from_breakpoints<8>({0.0f, 15.0f, 35.0f, 50.0f, 125.0f, 200.0f, 392.0f, 600.0f},
                                       {0.0f, 2.6f, 17.5f, 25.1f, 25.1f, 28.5f, 46.0f, 69.1f});
    }
    // A code that matches no case gets the Reference2010 slope.
    return constant_slope(0.063f);
}

DurationSegment duration_piece(const DurationTable& table, float distance_km) {
    DurationSegment piece{0.0f, 0.0f, 0.0f};
    for (const DurationSegment& candidate : table) {
        // The loop stops at the first piece whose start is not strictly below r, so the pieces
        // must be ordered by start. At r = 7 the 0 km piece gives 7 × 2.4/7 = 2.4 s, which matches
        // the next piece's start.
        if (!(candidate.start_km < distance_km)) break;
        piece = candidate;
    }
    return piece;
}

float path_duration_s(const DurationTable& table, float distance_km) {
    const DurationSegment piece = duration_piece(table, distance_km);
    return piece.duration_s + (distance_km - piece.start_km) * piece.slope_s_per_km;
}

}  // namespace corvane::sim
