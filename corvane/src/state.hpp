#pragma once
// Layer records of the velocity model, and the ray records that the ray tracer fills.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

// One layer as the caller gives it and as a built velocity model stores it.
struct InputLayer {
    float depth_km;      // depth of the layer's base (of its top for a Moho half-space)
    float thickness_km;  // 0 marks the half-space
    double vp_km_s;
    double vsh_km_s;
    double density_g_cm3;
    float attenuation_p;  // Qp
    float attenuation_s;  // Qs
};

// One layer of the prepared model (air layer on top, half-space last).
struct Layer {
    double depth_km;
    double thickness_km;
    double vp_km_s;
    double vsh_km_s;
    double density_g_cm3;
    float attenuation_p;
    float attenuation_s;

    static Layer from(const InputLayer& in) {
        return Layer{in.depth_km,      in.thickness_km,  in.vp_km_s,      in.vsh_km_s,
                     in.density_g_cm3, in.attenuation_p, in.attenuation_s};
    }
};

// Wave type carried by a ray segment.
enum class WaveMode { Sv = 0, Sh = 1, P = 2 };

constexpr bool is_shear(WaveMode mode) { return mode == WaveMode::Sv || mode == WaveMode::Sh; }

// Vertical sense in which a segment is travelled.
struct Direction {
    enum Value { Up = 0, Down = 1 };
    Value value = Up;

    constexpr Direction() = default;
    constexpr Direction(Value v) : value(v) {}

    // A ray that meets its starting layer an odd number of times left it downward.
    static constexpr Direction from_parity(std::int32_t crossings) { return (crossings & 1) != 0 ? Down : Up; }
    constexpr Direction flipped() const { return value == Up ? Down : Up; }
    bool operator==(const Direction&) const = default;
};

// How a segment ends: into the next layer, turned back at an interface, or at the receiver
// of a one-segment ray.
enum class Interaction { Transmission = 0, Reflection = 1, Direct = 2 };

// The chain of straight segments, one per crossing of one layer, from source to receiver.
struct Rays {
    std::vector<std::size_t> layer_indices;
    std::vector<WaveMode> wave_modes;  // parallel to layer_indices
    std::int32_t degeneracy = 0;       // negative forces an upward takeoff

    std::size_t segment_count() const { return layer_indices.size(); }
};

// Per-layer crossing counts, fractional in the source and receiver layers.
struct Travel {
    std::vector<float> p_traversals;
    std::vector<float> s_traversals;
    std::size_t deepest_layer = 0;
    Direction takeoff = Direction::Up;

    // Refills with zeros; the storage is kept from ray to ray.
    void reset_for(std::size_t layer_count) {
        p_traversals.assign(layer_count, 0.0f);
        s_traversals.assign(layer_count, 0.0f);
    }
};

// Per-segment bookkeeping of the chain.
struct Coefficients {
    std::vector<Interaction> interactions;
    std::vector<Direction> directions;

    void reset_for(std::size_t segment_count) {
        interactions.assign(segment_count, Interaction::Transmission);
        directions.assign(segment_count, Direction::Up);
    }
};

// The ray record, reused for every ray of a subfault pass.
struct RayState {
    Rays rays;
    Travel travel;
    Coefficients coefficients;
    std::int32_t love = 0;  // 2 when the first segment is SH, else 1
};

}  // namespace corvane
