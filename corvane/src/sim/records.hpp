#pragma once
// Station-independent per-subfault and run-wide values that the simulator computes once.
#include <cstdint>

namespace corvane::sim {

// A subfault radiates only when its moment weight exceeds this: the simulator counts the
// active subfaults by it (on the raw weights) and the station run skips the others (on the
// normalised weights).
inline constexpr float kActiveMomentWeight = 0.001f;

struct MomentWeight {
    float value;  // share of the moment; the active subfaults average 1
};

struct SourceStrength {
    float subevent_moment;  // dyn-cm, one subevent of the average subfault size
    float moment_scale;     // total moment / (sqrt(active count) * subevent_moment)
};

struct SegmentAngles {
    float strike_rad;
    float dip_rad;
    float rake_rad;
    float corner_coeff;  // corner-frequency constant of this segment
};

struct SourceScale {
    float avg_subfault_km;
    float total_moment_dyn_cm;
    std::uint64_t subfault_count;  // active subfaults: raw weight above kActiveMomentWeight
};

struct RunScalars {
    float dt;
    float fmax_hz;
    float window_peak_fraction;
    float window_end_fraction;
    float corner_const;
    float calpha;
    float rupture_velocity_sigma;
    float avg_subfault_km;
    std::uint64_t conical_sample_count;
    std::uint64_t site_table_len;
    std::uint64_t ndata;
    float max_shear_velocity_km_s;
};

}  // namespace corvane::sim
