// The station run: pre-draws, record and plan cache, then per segment the subfault
// geometry, the time windows and the segment pass.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fatal.hpp"
#include "sim/simulator.hpp"

namespace corvane::sim {

std::pair<rng::DrawSource, Deviates> seed_and_predraw(std::uint64_t seed, std::size_t radv_sample_count) {
    rng::DrawSource source = rng::DrawSource::for_station(seed);
    Deviates deviates{std::vector<float>(radv_sample_count, 0.0f), std::vector<float>(radv_sample_count, 0.0f)};
    source.fill_uniform(deviates.radv_uniform_a);
    source.fill_uniform(deviates.radv_uniform_b);
    return {std::move(source), std::move(deviates)};
}

namespace {

enum class Fault { None, NegativeRay, NonFiniteSample };

Fault injected_fault() {
    const char* value = std::getenv("CORVANE_INJECT_FAULT");
    if (value == nullptr) return Fault::None;
    if (std::strcmp(value, "negative_ray") == 0) return Fault::NegativeRay;
    if (std::strcmp(value, "non_finite_sample") == 0) return Fault::NonFiniteSample;
    fatal(std::string("CORVANE_INJECT_FAULT is '") + value + "': the faults are negative_ray and non_finite_sample");
}

}  // namespace

std::size_t source_layer_for(std::span<const Layer> vmod, float depth_km) {
    const double depth = depth_km;
    for (std::size_t i = 0; i < vmod.size(); ++i)
        if (vmod[i].depth_km >= depth) return i;
    return vmod.size() - 1;
}

WindowPass Simulator::time_window_pass(const Segment& seg, const geom::SubfaultGeometry& geometry,
                                       const SegmentAngles& segment_angles,
                                       std::span<const SourceStrength> segment_strengths) const {
    return time_window_pass(seg, geometry, segment_angles, segment_strengths, PhysicsOptions{});
}

// Without options the source duration is the whole event's, (1/fc) sqrt(moment_scale), and the
// path duration is taken as it is: a scale of 1 multiplies exactly, so the method's windows come
// out to the bit.
WindowPass Simulator::time_window_pass(const Segment& seg, const geom::SubfaultGeometry& geometry,
                                       const SegmentAngles& segment_angles,
                                       std::span<const SourceStrength> segment_strengths,
                                       const PhysicsOptions& physics) const {
    WindowPass pass{std::vector<float>(seg.subfault_total(), 0.0f), 0.0f};
    // The corner frequency here divides once by pi * avg_subfault_km, formed once per segment;
    // SubfaultSource::gather divides by the two in turn. The roundings differ in the last bit
    // and each is pinned by the traces, so the two expressions stay apart on purpose.
    const float corner_denominator = kPi * run_scalars.avg_subfault_km;
    for (const GridPos& pos : seg.depth_major()) {
        const geom::SubfaultRay& ray = geometry.at(pos.i, pos.j);
        const std::size_t layer = source_layer_for(vmod, ray.depth_km);
        const float vs = static_cast<float>(vmod[layer].vsh_km_s);
        const float factor = rupture.factor(ray.depth_km);
        const std::size_t grid = seg.grid_index(pos.i, pos.j);
        const float corner_frequency_hz = ((factor * segment_angles.corner_coeff) * vs) / corner_denominator;
        const float moment_scale = checked_at(segment_strengths, grid).moment_scale;
        const float source_duration_s =
            (1.0f / corner_frequency_hz) * (physics.subfault_duration ? 1.0f : std::sqrt(moment_scale));
        const float path_s = path_duration_s(path_duration, ray.slant_km) * physics.path_duration_scale;
        const float window = (path_s + source_duration_s) * kWindowDurationFactor;
        pass.window_s[grid] = window;
        if (window > pass.tmax) pass.tmax = window;
    }
    return pass;
}

Simulation Simulator::run(Station station, std::uint64_t seed) const {
    return run_with(std::move(station), seed, nullptr);
}

Simulation Simulator::run(Station station, std::uint64_t seed, const PhysicsOptions& physics) const {
    return run_with(std::move(station), seed, physics.active() ? &physics : nullptr);
}

Simulation Simulator::run_with(Station station, std::uint64_t seed, const PhysicsOptions* physics) const {
    const RunScalars& run = run_scalars;
    const auto [draws, deviates] = seed_and_predraw(seed, run.conical_sample_count);

    Simulation result{run.ndata, run.dt, std::vector<float>(3 * run.ndata, 0.0f), Clipping{}, Census{}};
    stoc::PlanCache plans(run.dt, station.q_exponent, run.window_peak_fraction, run.window_end_fraction);

    const geom::GeoPoint site{station.latitude, station.longitude};
    // The checks keep the ray tracer's preconditions and the single-precision range out of
    // reach, so the callers' handling of a fatal error and of a sample that is not a number
    // is tested through a fault injected here: with CORVANE_INJECT_FAULT=negative_ray every ray
    // of the station is traced with code -1; with non_finite_sample its record gets a NaN.
    const Fault fault = injected_fault();
    std::vector<RayType> negative_rays;
    std::span<const RayType> rays = rayset;
    if (fault == Fault::NegativeRay) {
        negative_rays.assign(rayset.size(), RayType{-1});
        rays = negative_rays;
    }
    const RunContext ctx{vmod, rupture, run, rays, deviates, siteamp_log_freq, station.kappa_s, seed, draws, physics};
    const std::size_t segment_count = std::min({slip.segments.size(), angles.size(), weights.size(), strengths.size()});
    for (std::size_t index = 0; index < segment_count; ++index) {
        const Segment& seg = slip.segments[index];
        const geom::SubfaultGeometry geometry = geom::subfault_geometry(fault_plane_of(seg), site);
        const WindowPass windows = physics == nullptr
                                       ? time_window_pass(seg, geometry, angles[index], strengths[index])
                                       : time_window_pass(seg, geometry, angles[index], strengths[index], *physics);
        const SegmentPass pass{index, seg, geometry, windows, angles[index], weights[index], strengths[index]};
        const auto [clipping, census] = subfault_pass(plans, pass, ctx, result.acc);
        result.clipping += clipping;
        result.census += census;
    }
    result.census.transform_lengths = plans.size();
    if (fault == Fault::NonFiniteSample && !result.acc.empty()) result.acc[result.acc.size() / 2] = std::nanf("");
    return result;
}

}  // namespace corvane::sim
