#pragma once
// One fault segment of one station: every subfault and ray is reseeded, traced, placed in
// the record, synthesised for three components and added into the record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config.hpp"
#include "geom.hpp"
#include "input.hpp"
#include "stoc/radiation.hpp"
#include "rng/draws.hpp"
#include "sim/physics.hpp"
#include "sim/records.hpp"
#include "state.hpp"
#include "stoc/plan.hpp"

namespace corvane::sim {

// Arrival peaks beyond the end of the record.
struct Clipping {
    std::size_t peaks_lost = 0;
    float worst_overrun_s = 0.0f;

    Clipping& operator+=(const Clipping& other);
    static Clipping for_arrival(std::int32_t start_sample, float window_s, const RunScalars& run);
};

// What a station run did.
struct Census {
    std::size_t pairs_attempted = 0;
    std::size_t pairs_outside_record = 0;
    std::size_t samples_computed = 0;
    std::size_t samples_accumulated = 0;
    std::size_t transform_lengths = 0;

    Census& operator+=(const Census& other);  // the first four counters
};

enum class Component { E090 = 0, N000 = 1, Vertical = 2 };
inline constexpr Component kComponents[] = {Component::E090, Component::N000, Component::Vertical};

struct RadiationMode {
    bool horizontal;
    float azimuth_offset_deg;  // meaningful for the horizontal components only

    static RadiationMode of(Component c);
};

float capped_fmax(Component c, float fmax_hz);

struct Deviates {
    std::vector<float> radv_uniform_a;
    std::vector<float> radv_uniform_b;
};

struct WindowPass {
    std::vector<float> window_s;  // per subfault, by grid index
    float tmax = 0.0f;
};

struct SegmentPass {
    std::size_t index;
    const Segment& seg;
    const geom::SubfaultGeometry& geom;
    const WindowPass& windows;
    const SegmentAngles& angles;
    std::span<const MomentWeight> weights;
    std::span<const SourceStrength> strengths;
};

struct RunContext {
    std::span<const Layer> vmod;
    const RuptureVelocityTaper& rupture;
    const RunScalars& run;
    std::span<const RayType> rayset;
    const Deviates& deviates;
    std::span<const float> siteamp_log_freq;
    float kappa_s;
    std::uint64_t station_seed;
    const rng::DrawSource& station_draws;     // every subfault and ray stream is a respawn of it
    const PhysicsOptions* physics = nullptr;  // options beyond the method, none when null
};

struct TracedRay {
    float path_length_km;
    float qbar;
    float window_start_s;
    float takeoff_rad;
};

struct Placement {
    std::size_t skip;    // leading seismogram samples before record sample 1
    std::size_t offset;  // record index of the first sample added
    std::size_t count;   // samples added

    static std::optional<Placement> clip(std::int32_t start, std::size_t np2, std::uint64_t ndata);
};

struct Arrival {
    std::int32_t start_sample;  // record sample number (from 1) on which the window begins
    radiation::RadiationAngles angles;

    std::optional<Placement> placement(std::size_t np2, std::uint64_t ndata) const {
        return Placement::clip(start_sample, np2, ndata);
    }
};

// The source quantities of one subfault as seen from the station.
struct SubfaultSource {
    geom::SubfaultRay geometry;
    MomentWeight weight;
    SourceStrength strength;
    float rupture_time_s;
    float window_s;
    std::size_t layer;
    float shear_velocity_km_s;
    float density_g_cm3;
    float corner_frequency_hz;  // with the random rupture-velocity perturbation

    // Nothing for a negligible subfault (weight below kActiveMomentWeight).
    static std::optional<SubfaultSource> gather(const SegmentPass& segment, const RunContext& ctx, rng::DrawSource& rng,
                                                std::size_t along_strike, std::size_t down_dip);
    // A lower bound of the start sample of every ray of the subfault, without tracing.
    std::int32_t earliest_start_sample(std::span<const RayType> rayset, const RunScalars& run) const;
};

TracedRay trace_ray(RayState& state, const SubfaultSource& source, RayType ray_type, const RunContext& ctx);
Arrival arrival_time_and_angles(const TracedRay& ray, const SubfaultSource& source, const SegmentAngles& angles,
                                const RunScalars& run);

// The seeds of the subfault and ray streams, mixed by SplitMix64's output function (rng::mix64).
std::uint64_t substream_seed(std::uint64_t station_seed, std::uint64_t segment, std::uint64_t subfault);
// The two halves of substream_seed: the first depends only on the station and the segment,
// so a segment pass computes it once.
std::uint64_t segment_seed(std::uint64_t station_seed, std::uint64_t segment);
std::uint64_t subfault_seed(std::uint64_t segment_part, std::uint64_t subfault);
std::uint64_t ray_stream_seed(std::uint64_t subfault_seed, std::uint64_t ray);

// truncate(time / dt) as a signed 32-bit sample count: saturating, NaN giving 0.
std::int32_t samples_in(float time_s, float dt);
// The sum of two sample numbers; a sum beyond 32 bits stops the run.
std::int32_t add_samples(std::int32_t a, std::int32_t b);

// The three rows of unscaled samples (np2 each, row_stride apart) scaled, tapered, weighted
// and added into the record where the placement puts them.
void accumulate_subfault(std::span<float> acc, std::size_t ndata, std::span<const float> subfault_acc,
                         std::size_t row_stride, const stoc::SpectrumPlan& plan, MomentWeight weight,
                         const Placement& at);

std::pair<Clipping, Census> subfault_pass(stoc::PlanCache& plans, const SegmentPass& segment, const RunContext& ctx,
                                          std::span<float> acc);

}  // namespace corvane::sim
