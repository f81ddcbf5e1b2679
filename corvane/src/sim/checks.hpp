#pragma once
// The values a simulation can be given, checked where they meet the physics: a value that
// cannot give a meaningful record (NaN, an infinity, a velocity of zero, a pole, a source
// so slow that its transform would not fit in memory) is refused with a message naming the
// argument, where it sits and the value, before any station is run. The bounds are wide: they
// keep out values no earthquake, crust or station has, not values that are merely unusual.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config.hpp"
#include "input.hpp"
#include "state.hpp"

namespace corvane::sim {

struct SimError;
class Simulator;

// Coordinates and fault angles, in degrees: a latitude within 90 of the equator, a longitude,
// strike or rake within a turn either way of 0, a dip from horizontal to vertical.
inline constexpr float kMaxLatitudeDeg = 90.0f;
inline constexpr float kMaxLongitudeDeg = 360.0f;
inline constexpr float kMaxAngleDeg = 360.0f;
inline constexpr float kMaxDipDeg = 90.0f;
// Mean radius of the Earth: no fault and no layer reaches deeper.
inline constexpr float kEarthRadiusKm = 6371.0f;
// Subfaults are placed on a flat projection measured over one degree of latitude north of a
// segment's reference point, so a segment must stay this far from the poles.
inline constexpr float kMaxSegmentLatitudeDeg = 89.0f;
// Kilometres per degree of latitude, at its smallest (on the equator): a generous reach in
// degrees for a segment's extent.
inline constexpr float kKmPerDegreeLatitude = 110.57f;
// A subfault larger than this is not a subfault: the longest ruptures are about 1500 km long.
inline constexpr float kMaxSubfaultSizeKm = 1000.0f;
// Slip beyond 1 km (1e5 cm) is far above the largest ever observed (about 60 m).
inline constexpr float kMaxSlipCm = 1e5f;
// Rupture times: ruptures last minutes; a few hours bound any that can be simulated. In
// samples, half the 32-bit sample numbers: the other half is left for the travel time that is
// added to it.
inline constexpr float kMaxRuptureTimeS = 1e4f;
inline constexpr float kMaxRuptureSamples = 1073741824.0f;
// Stress drops of earthquakes lie between about 0.1 and 1000 bars; 10 kbar (1 GPa) exceeds
// the strength of any crustal rock.
inline constexpr float kMaxStressDropBars = 1e4f;
// Velocities of rocks and soils: the softest soils carry shear waves at about 50 m/s, the
// fastest waves in the Earth travel at under 14 km/s. The P velocity also decides whether the
// top layer counts as air (0.01 km/s and below), which a crust must never do.
inline constexpr double kMinShearVelocityKmS = 0.05;
inline constexpr double kMinPVelocityKmS = 0.1;
inline constexpr double kMaxVelocityKmS = 20.0;
// Densities from water-laden soils to the Earth's core.
inline constexpr double kMinDensityGCm3 = 0.5;
inline constexpr double kMaxDensityGCm3 = 20.0;
// A quality factor below 1 loses a wave's energy within one cycle: nothing propagates.
inline constexpr float kMinQualityFactor = 1.0f;
// Record samples are numbered in signed 32 bits.
inline constexpr std::uint64_t kMaxRecordSamples = 2147483647u;
// The longest radiation of one subfault: the longest earthquakes rupture for about 500 s, a
// subfault for a small part of that. And its time window in samples, which sets the
// transform length and the memory of a station run (2^24 samples take a few hundred MB).
inline constexpr float kMaxSourceDurationS = 1000.0f;
inline constexpr float kMaxWindowSamples = 16777216.0f;
// Site kappa: rock sites have about 0.02 s, soft soils about 0.1 s; 1 s already removes
// everything above 0.3 Hz.
inline constexpr float kMaxKappaS = 1.0f;
// The frequency exponent of Q: observed values lie between 0 and 1.
inline constexpr float kMinQExponent = -1.0f;
inline constexpr float kMaxQExponent = 2.0f;

// Ray codes: 0 the straight ray, 1 the direct ray, 2 the ray reflected at the Moho, and every
// 2 more one more Moho multiple. A ray's chain has one entry per layer it crosses, about the
// code times the layers above the Moho, built for every subfault of every station (and its
// crossing counts are single precision, exact up to 2^24); beyond a few multiples an arrival
// carries nothing. 1000 (about 500 multiples) keeps the chain a few tens of kB.
inline constexpr std::int32_t kMaxRayCode = 1000;
// The source constants. The corner frequency of a subfault is
//     rupture fraction x czero x (1 + dip factor x rake factor x alpha) x vs / (pi x subfault size)
// with the dip and rake factors at most 1 and the rupture fraction at most the velocity
// fraction times the larger of 1 and its shallow and deep factors. Observed values lie near
// czero = 2, alpha = 0.5 and rupture speeds of 0.6 to 1 shear velocity; no rupture runs faster
// than the P waves (1.7 shear velocities). At the bounds the corner frequency stays below
// 2 x 100 x 101 x 2 x 20 km/s / (pi x size), 2.6e5 Hz for a subfault of 1 km, whose square
// (with the moment scale of the omega-squared subevents) single precision holds.
inline constexpr float kMaxCornerFrequencyConstant = 100.0f;
inline constexpr float kMaxCornerFrequencyAlpha = 100.0f;
inline constexpr float kMaxRuptureVelocityFactor = 2.0f;
// The path-duration model codes the core knows (0 and below all choose the first).
inline constexpr std::int32_t kPathDurationModelCodes[] = {0, 1, 2, 11, 12};

// Element `index` of a ray set: its error, or nothing when the ray tracer can follow it.
std::optional<SimError> check_ray_code(std::int32_t code, std::size_t index);
// The shear velocity that marks the Moho: its message, or nothing when it is a positive number
// finite in single precision.
std::optional<std::string> check_vs_moho(double vs_moho_km_s);

// Source constants, ray set, site and record of a configuration.
std::optional<SimError> check_config(const HfConfig& config);
// Geometry and subfault values of every segment.
std::optional<SimError> check_slip(const StochModel& slip, const RecordParameters& record);
// The caller's layers (the half-space last, with a thickness of 0).
std::optional<SimError> check_layers(std::span<const InputLayer> layers);
// After the moment normalisation: finite weights and strengths, and source durations whose
// time windows fit the transform bound.
std::optional<SimError> check_source(const Simulator& sim);

// One station of a batch: its message, or nothing when the station can be simulated.
std::optional<std::string> check_station(const Station& station, std::size_t index);

}  // namespace corvane::sim
