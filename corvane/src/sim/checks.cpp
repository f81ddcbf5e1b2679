/*
 * Checks the inputs of a simulation run before any work starts: the configuration scalars and ray
 * codes, the fault segments and their subfaults, the layered model, the source strengths derived
 * from them, and the stations. Each check walks its items in order and returns at the first
 * violation, so a caller gets at most one error, as a SimError naming the argument, the location
 * and the broken rule, or as a plain message for the Moho velocity and the stations.
 * check_subfaults divides by record.dt_s, which only check_config confirms positive. check_source
 * reads the Simulator's strengths, weights, angles, rupture and vmod, so it can run only once
 * those are filled.
 */
#include "sim/checks.hpp"

#include <cmath>
#include <string>

#include "constants.hpp"
#include "format.hpp"
#include "sim/simulator.hpp"

namespace corvane::sim {

namespace {

// Every value-range error is built here. The value is kept only as text, so the template lets
// float and double fields share one builder without a cast at the call.
template <typename T>
SimError bad(const char* argument, const std::string& location, T value, const std::string& rule) {
    return SimError{.kind = SimError::BadValue,
                    .argument = argument,
                    .location = location,
                    .value_text = format_number(value),
                    .rule = rule};
}

// Both bounds are inclusive, so a dip of exactly 90 passes and 90.001 fails. NaN and both
// infinities fail unless a bound is itself infinite.
template <typename T>
bool finite_in(T value, T low, T high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// The unit is appended with no separator, so callers pass it with its leading space (" cm"), or ""
// for a quantity without a unit.
std::string range(float low, float high, const char* unit) {
    return format_number(low) + " .. " + format_number(high) + unit;
}

std::string range(double low, double high, const char* unit) {
    return format_number(low) + " .. " + format_number(high) + unit;
}

std::string segment_at(std::size_t k) { return "segment " + std::to_string(k); }

// Locations read as "segment 2, subfault (3,4)", with the segment index first and the grid
// position in the order (i,j).
std::string subfault_at(std::size_t k, std::size_t i, std::size_t j) {
    return segment_at(k) + ", subfault (" + std::to_string(i) + "," + std::to_string(j) + ")";
}

// The location is left empty because these are run-wide scalars. `what` only names the quantity
// inside the rule text.
std::optional<SimError> check_positive(const char* argument, float value, const char* what) {
    if (std::isfinite(value) && value > 0.0f) return std::nullopt;
    return bad(argument, "", value, std::string(what) + " must be a positive, finite number");
}

// The checks run in an order where later ones use fields that earlier ones have already bounded.
// The depth and latitude tests depend on dip_deg and the subfault sizes checked above them.
std::optional<SimError> check_segment(const Segment& seg, std::size_t k) {
    const std::string where = segment_at(k);
    if (!finite_in(seg.fault_lon_deg, -kMaxLongitudeDeg, kMaxLongitudeDeg))
        return bad("longitude_deg", where, seg.fault_lon_deg, "a longitude must lie in -360 .. 360 degrees");
    for (auto [name, value] : {std::pair{"strike_deg", seg.strike_deg}, std::pair{"rake_deg", seg.rake_deg}}) {
        if (!finite_in(value, -kMaxAngleDeg, kMaxAngleDeg))
            return bad(name, where, value, "an angle must be a finite number of degrees in -360 .. 360");
    }
    if (!finite_in(seg.dip_deg, 0.0f, kMaxDipDeg))
        return bad("dip_deg", where, seg.dip_deg,
                   "a dip must lie in 0 .. 90 degrees (the fault dips to the right of its strike)");
    for (auto [name, value] : {std::pair{"subfault_length_km", seg.subfault_length_km},
                               std::pair{"subfault_width_km", seg.subfault_width_km}}) {
        if (!(std::isfinite(value) && value > 0.0f && value <= kMaxSubfaultSizeKm))
            return bad(name, where, value,
                       "a subfault size must be positive and at most " + format_number(kMaxSubfaultSizeKm) + " km");
    }
    // The segment's full extent is the counts times the subfault sizes. Ten subfaults of 2 km down
    // dip at a 30 degree dip give width_km 20 and put the bottom edge 10 km below top_depth_km.
    const float width_km = static_cast<float>(seg.down_dip_count) * seg.subfault_width_km;
    const float length_km = static_cast<float>(seg.along_strike_count) * seg.subfault_length_km;
    const float sin_dip = std::sin(seg.dip_deg * kRadiansPerDegree);
    const float cos_dip = std::cos(seg.dip_deg * kRadiansPerDegree);
    // The second test is written as !(... < radius) so that a bottom depth that overflows to
    // infinity or turns NaN is refused as well.
    if (!finite_in(seg.top_depth_km, 0.0f, kEarthRadiusKm) || !(seg.top_depth_km + width_km * sin_dip < kEarthRadiusKm))
        return bad("top_depth_km", where, seg.top_depth_km,
                   "the segment must lie between the ground (depth 0) and the Earth's radius (" +
                       format_number(kEarthRadiusKm) + " km), its bottom edge included");
    // The subfault centres lie at most this far from the reference point, the middle of the top edge.
    const float reach_deg = std::hypot(0.5f * length_km, width_km * cos_dip) / kKmPerDegreeLatitude;
    // The reach adds half the length along strike and the horizontal part of the width, e.g.
    // hypot(50, 10) km for 100 km by 20 km at a 60 degree dip, converted to degrees of latitude.
    // The negated <= also refuses a NaN reach.
    if (!std::isfinite(seg.fault_lat_deg) || !(std::fabs(seg.fault_lat_deg) + reach_deg <= kMaxSegmentLatitudeDeg))
        return bad("latitude_deg", where, seg.fault_lat_deg,
                   "a segment, with the " + format_number(reach_deg) +
                       " degrees its subfaults reach from its reference point, must stay within " +
                       format_number(kMaxSegmentLatitudeDeg) +
                       " degrees of the equator: the subfaults are placed on a flat projection measured over one "
                       "degree of latitude, which fails near a pole");
    // The hypocentre is bounded only by the Earth's radius in either direction, not by the
    // segment's own extent.
    for (auto [name, value] : {std::pair{"hypocentre_along_strike_km", seg.hypocentre_along_strike_km},
                               std::pair{"hypocentre_down_dip_km", seg.hypocentre_down_dip_km}}) {
        if (!finite_in(value, -kEarthRadiusKm, kEarthRadiusKm))
            return bad(name, where, value, "a hypocentre must be a finite distance within the Earth's radius");
    }
    return std::nullopt;
}

// Subfaults are visited in depth-major order, so the error reported is the first in that order.
// `where` is a lambda, which builds the location text only when a check fails.
std::optional<SimError> check_subfaults(const Segment& seg, std::size_t k, const RecordParameters& record) {
    for (const GridPos& pos : seg.depth_major()) {
        const Subfault& s = seg.at(seg.grid_index(pos.i, pos.j));
        const auto where = [&] { return subfault_at(k, pos.i, pos.j); };
        if (!finite_in(s.slip.value, 0.0f, kMaxSlipCm))
            return bad("slip", where(), s.slip.value,
                       "slip must be a finite number of centimetres in " + range(0.0f, kMaxSlipCm, " cm") +
                           " (slip against the rake is given by the rake)");
        if (!(std::isfinite(s.rise_time_s) && s.rise_time_s >= 0.0f))
            return bad("rise_time_s", where(), s.rise_time_s, "a rise time must be finite and not negative");
        // The rupture time is also limited in samples: at dt 0.01 s, 100 s is 10000 samples.
        // samples is computed before finite_in runs, and a NaN result still fails the negated
        // compare.
        const float samples = std::fabs(s.rupture_time_s) / record.dt_s;
        if (!finite_in(s.rupture_time_s, -kMaxRuptureTimeS, kMaxRuptureTimeS) || !(samples <= kMaxRuptureSamples))
            return bad("rupture_time_s", where(), s.rupture_time_s,
                       "a rupture time must be finite, within " + format_number(kMaxRuptureTimeS) +
                           " s of the origin and within 2^30 samples of dt = " + format_number(record.dt_s) + " s");
        if (!(std::isfinite(s.stress_drop_bars) && s.stress_drop_bars > 0.0f &&
              s.stress_drop_bars <= kMaxStressDropBars))
            return bad("stress_drop_bars", where(), s.stress_drop_bars,
                       "a stress drop must be positive and at most " + format_number(kMaxStressDropBars) +
                           " bars (1 GPa, beyond the strength of crustal rock)");
    }
    return std::nullopt;
}

}  // namespace

// Codes from 0 to kMaxRayCode inclusive pass. On failure the argument carries the element's index
// and no location is set.
std::optional<SimError> check_ray_code(std::int32_t code, std::size_t index) {
    if (code >= 0 && code <= kMaxRayCode) return std::nullopt;
    return SimError{.kind = SimError::BadValue,
                    .argument = "rayset element " + std::to_string(index),
                    .value_text = std::to_string(code),
                    .rule = "a ray code must lie in 0 .. " + std::to_string(kMaxRayCode) +
                            " (0 the straight ray, 1 the direct ray, 2 the Moho reflection, every 2 more one more "
                            "Moho multiple)"};
}

// The value is narrowed to float before it is tested, so a double that is finite but beyond float
// range becomes infinite and is refused. The result is a message rather than a SimError.
std::optional<std::string> check_vs_moho(double vs_moho_km_s) {
    const float single = static_cast<float>(vs_moho_km_s);
    if (std::isfinite(single) && single > 0.0f) return std::nullopt;
    return "vs_moho_km_s is " + format_number(single) +
           ": the shear velocity that marks the Moho must be a positive number of km/s, finite in single precision";
}

// The checks run in this order: source constants, ray codes, fmax, duration, dt, and last the
// sample count. The dt test compares against duration_s, so it relies on the duration check
// passing first.
std::optional<SimError> check_config(const HfConfig& config) {
    const SourceParameters& source = config.source;
    if (!(std::isfinite(source.czero) && source.czero > 0.0f && source.czero <= kMaxCornerFrequencyConstant))
        return bad("corner_frequency_constant", "", source.czero,
                   "the corner-frequency constant must be positive and at most " +
                       format_number(kMaxCornerFrequencyConstant) + " (observed values lie near 2)");
    if (!finite_in(source.calpha, 0.0f, kMaxCornerFrequencyAlpha))
        return bad("corner_frequency_alpha", "", source.calpha,
                   "it must lie in " + range(0.0f, kMaxCornerFrequencyAlpha, "") + " (observed values lie near 0.5)");
    for (auto [name, value] : {std::pair{"rupture_velocity_fraction", source.rupture_velocity.frac},
                               std::pair{"rupture_velocity_shallow", source.rupture_velocity.shallow},
                               std::pair{"rupture_velocity_deep", source.rupture_velocity.deep}}) {
        if (!(std::isfinite(value) && value > 0.0f && value <= kMaxRuptureVelocityFactor))
            return bad(name, "", value,
                       "a rupture speed factor must be positive and at most " +
                           format_number(kMaxRuptureVelocityFactor) +
                           " (no rupture outruns the P waves, 1.7 shear velocities)");
    }
    // A huge sigma drives a subfault's corner frequency to its cap or to zero, which silences
    // it rather than spoiling the record; only a value that is not a number is refused.
    if (!std::isfinite(source.rupture_velocity.rv_sig1))
        return bad("rupture_velocity_sigma", "", source.rupture_velocity.rv_sig1,
                   "it must be a finite number (0 or below switches the perturbation off)");
    // Ray codes are checked in rayset order, and the first bad code is returned with its index.
    for (std::size_t k = 0; k < config.path.rayset.size(); ++k)
        if (auto e = check_ray_code(config.path.rayset[k].code, k)) return e;
    if (auto e = check_positive("fmax_hz", config.site.f_max_hz, "fmax")) return e;

    const RecordParameters& record = config.record;
    if (auto e = check_positive("duration_s", record.duration_s, "a record length")) return e;
    if (!(std::isfinite(record.dt_s) && record.dt_s > 0.0f && record.dt_s < record.duration_s))
        return bad("dt", "", record.dt_s,
                   "the sample interval must be positive and shorter than the record (duration_s = " +
                       format_number(record.duration_s) + " s)");
    // The record holds trunc(duration / dt) samples, e.g. 100 s at 0.01 s gives 10000. The limit
    // is cast to float to match, and the negated compare refuses an infinite quotient.
    const float samples = std::trunc(record.duration_s / record.dt_s);
    if (!(samples <= static_cast<float>(kMaxRecordSamples)))
        return bad("dt", "", record.dt_s,
                   "a record of duration_s = " + format_number(record.duration_s) + " s would hold " +
                       format_number(samples) + " samples, more than the " + std::to_string(kMaxRecordSamples) +
                       " that 32-bit sample numbers reach");
    return std::nullopt;
}

// For each segment its geometry is checked before its subfaults, so a subfault error is reported
// only within a segment whose geometry passed.
std::optional<SimError> check_slip(const StochModel& slip, const RecordParameters& record) {
    for (std::size_t k = 0; k < slip.segments.size(); ++k) {
        if (auto e = check_segment(slip.segments[k], k)) return e;
        if (auto e = check_subfaults(slip.segments[k], k, record)) return e;
    }
    return std::nullopt;
}

// The layer checks return at the first bad field of the first bad layer, going top down.
std::optional<SimError> check_layers(std::span<const InputLayer> layers) {
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const InputLayer& layer = layers[l];
        const std::string where = "layer " + std::to_string(l);
        // The last layer is the half-space: its thickness is not used.
        if (l + 1 < layers.size()) {
            if (!(std::isfinite(layer.thickness_km) && layer.thickness_km > 0.0f))
                return bad("thickness_km", where, layer.thickness_km,
                           "a layer above the half-space must have a positive, finite thickness");
            // The error is charged to thickness_km, though the test reads layer.depth_km. The
            // negated compare also refuses a NaN or infinite depth.
            if (!(layer.depth_km < kEarthRadiusKm))
                return bad("thickness_km", where, layer.thickness_km,
                           "the layers reach " + format_number(layer.depth_km) +
                               " km deep, below the Earth's radius (" + format_number(kEarthRadiusKm) + " km)");
        }
        if (!finite_in(layer.vp_km_s, kMinPVelocityKmS, kMaxVelocityKmS))
            return bad("vp_km_s", where, layer.vp_km_s,
                       "a P velocity of rock or soil lies in " + range(kMinPVelocityKmS, kMaxVelocityKmS, " km/s"));
        if (!finite_in(layer.vsh_km_s, kMinShearVelocityKmS, kMaxVelocityKmS))
            return bad(
                "vsh_km_s", where, layer.vsh_km_s,
                "a shear velocity of rock or soil lies in " + range(kMinShearVelocityKmS, kMaxVelocityKmS, " km/s"));
        if (!finite_in(layer.density_g_cm3, kMinDensityGCm3, kMaxDensityGCm3))
            return bad("density_g_cm3", where, layer.density_g_cm3,
                       "a density lies in " + range(kMinDensityGCm3, kMaxDensityGCm3, " g/cm^3"));
        // Only a lower bound applies to Q, so any finite value of at least kMinQualityFactor
        // passes.
        for (auto [name, q] :
             {std::pair{"quality_factor_p", layer.attenuation_p}, std::pair{"quality_factor_s", layer.attenuation_s}}) {
            if (!(std::isfinite(q) && q >= kMinQualityFactor))
                return bad(name, where, q,
                           "a quality factor must be finite and at least 1 (below 1 a wave loses its energy "
                           "within one cycle)");
        }
    }
    return std::nullopt;
}

// The subfault moments and source durations are recomputed here and refused when they overflow or
// when a subfault's time window would be too long. The denominator pi times the average subfault
// size is shared by every subfault.
std::optional<SimError> check_source(const Simulator& sim) {
    const float corner_denominator = kPi * sim.run_scalars.avg_subfault_km;
    for (std::size_t k = 0; k < sim.slip.segments.size(); ++k) {
        const Segment& seg = sim.slip.segments[k];
        const geom::FaultPlane plane = fault_plane_of(seg);
        const geom::SubfaultGeometry geometry = geom::subfault_geometry(plane, plane.origin);
        for (const GridPos& pos : seg.depth_major()) {
            const std::size_t grid = seg.grid_index(pos.i, pos.j);
            const SourceStrength strength = sim.strengths[k][grid];
            const float weight = sim.weights[k][grid].value;
            // The weight and the moment scale need only be finite, while the subevent moment must
            // be positive as well. Every failure here is reported against the subfault's slip
            // value.
            if (!std::isfinite(weight) || !std::isfinite(strength.moment_scale) ||
                !(strength.subevent_moment > 0.0f && std::isfinite(strength.subevent_moment)))
                return bad("slip", subfault_at(k, pos.i, pos.j), seg.at(grid).slip.value,
                           "the moment of the slip model (slip times rigidity times area) or of its subevents "
                           "overflows single precision; the slip, the subfault sizes or the stress drops are too "
                           "large");
            // The source duration as the station run computes it for the subfault's time window.
            const float depth_km = geometry.at(pos.i, pos.j).depth_km;
            // The shear velocity is the one of the model layer that source_layer_for picks at the
            // subfault centre's depth.
            const float vs = static_cast<float>(sim.vmod[source_layer_for(sim.vmod, depth_km)].vsh_km_s);
            // The corner frequency is the rupture factor at depth times the segment's corner_coeff
            // times vs, over pi times the average subfault size. The parentheses fix the order of
            // the float operations.
            const float corner_frequency_hz =
                ((sim.rupture.factor(depth_km) * sim.angles[k].corner_coeff) * vs) / corner_denominator;
            // A corner frequency of 0.5 Hz with a moment scale of 4 gives 2 x 2 = 4 s. A corner
            // frequency of zero makes the duration infinite.
            const float duration_s = (1.0f / corner_frequency_hz) * std::sqrt(strength.moment_scale);
            const float window_samples = (duration_s * kWindowDurationFactor) / sim.run_scalars.dt;
            // The negated form refuses an infinite or NaN duration or window, so the
            // zero-corner-frequency case fails here.
            if (!(duration_s <= kMaxSourceDurationS && window_samples <= kMaxWindowSamples)) {
                return SimError{
                    .kind = SimError::BadValue,
                    .argument = "source duration",
                    .location = subfault_at(k, pos.i, pos.j),
                    .value_text = format_number(duration_s) + " s",
                    .rule = "one subfault radiates for at most " + format_number(kMaxSourceDurationS) +
                            " s, in a time window of at most 2^24 samples (here " + format_number(window_samples) +
                            "); the duration, 1 / corner frequency x sqrt(moment scale), grows as "
                            "corner_frequency_constant, rupture_velocity_fraction (with rupture_velocity_shallow "
                            "and rupture_velocity_deep) or stress_drop_bars shrink"};
            }
        }
    }
    return std::nullopt;
}

// Stations are checked one at a time by the caller. Each message starts with the field name and "
// of station N is " and then the value, and latitude, longitude, kappa and the Q exponent are
// tested in that order.
std::optional<std::string> check_station(const Station& station, std::size_t index) {
    const std::string where = " of station " + std::to_string(index) + " is ";
    if (!finite_in(station.latitude, -kMaxLatitudeDeg, kMaxLatitudeDeg))
        return "latitude_deg" + where + format_number(station.latitude) + ": a latitude must lie in -90 .. 90 degrees";
    if (!finite_in(station.longitude, -kMaxLongitudeDeg, kMaxLongitudeDeg))
        return "longitude_deg" + where + format_number(station.longitude) +
               ": a longitude must lie in -360 .. 360 degrees";
    if (!finite_in(station.kappa_s, 0.0f, kMaxKappaS))
        return "kappa_s" + where + format_number(station.kappa_s) + ": kappa must lie in " +
               range(0.0f, kMaxKappaS, " s") + " (soft soils have about 0.1 s)";
    if (!finite_in(station.q_exponent, kMinQExponent, kMaxQExponent))
        return "q_frequency_exponent" + where + format_number(station.q_exponent) +
               ": the frequency exponent of Q must lie in " + range(kMinQExponent, kMaxQExponent, "") +
               " (observed values lie between 0 and 1)";
    return std::nullopt;
}

}  // namespace corvane::sim
