#pragma once
// Model inputs: the stations, the kinematic slip model with its one grid order, and the
// building of the layered velocity model (Moho truncation, air layer).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "state.hpp"

namespace corvane {

// One station of a run; the run consumes it and does not read the name.
struct Station {
    float longitude;  // degrees east
    float latitude;   // degrees north
    std::string name;
    float kappa_s;
    float q_exponent;  // frequency exponent of the path Q
};

struct Slip {
    float value;
};

struct Subfault {
    Slip slip;
    float rise_time_s;
    float rupture_time_s;
    float stress_drop_bars;
};

// A 1-based grid position: i along strike, j down dip.
struct GridPos {
    std::size_t i;
    std::size_t j;
    bool operator==(const GridPos&) const = default;
};

// One planar fault segment. Subfaults are stored row by row down dip, shallowest row first,
// along strike within a row: (i, j) sits at (j - 1) * along_strike_count + (i - 1).
struct Segment {
    float fault_lon_deg;
    float fault_lat_deg;
    std::size_t along_strike_count;
    std::size_t down_dip_count;
    float subfault_length_km;
    float subfault_width_km;
    float strike_deg;
    float dip_deg;
    float rake_deg;
    float top_depth_km;
    float hypocentre_along_strike_km;
    float hypocentre_down_dip_km;
    float along_strike_offset_km;  // half the segment's length: the reference point is mid top edge
    std::vector<Subfault> subfaults;

    std::size_t subfault_total() const;
    std::size_t grid_index(std::size_t i, std::size_t j) const;  // fatal outside the grid
    const Subfault& at(std::size_t index) const;                 // fatal outside the array
    // Rows of the grid from the shallowest; all subfaults of a row lie at one depth.
    std::vector<std::span<const Subfault>> depth_rows() const;
    std::vector<GridPos> depth_major() const;   // grid order: j outer, i inner
    std::vector<GridPos> strike_major() const;  // column by column: i outer, j inner
};

// Every input field must be set before build(); the offset is derived.
class SegmentBuilder {
  public:
    SegmentBuilder& fault_lon_deg(float v);
    SegmentBuilder& fault_lat_deg(float v);
    SegmentBuilder& along_strike_count(std::size_t v);
    SegmentBuilder& down_dip_count(std::size_t v);
    SegmentBuilder& subfault_length_km(float v);
    SegmentBuilder& subfault_width_km(float v);
    SegmentBuilder& strike_deg(float v);
    SegmentBuilder& dip_deg(float v);
    SegmentBuilder& rake_deg(float v);
    SegmentBuilder& top_depth_km(float v);
    SegmentBuilder& hypocentre_along_strike_km(float v);
    SegmentBuilder& hypocentre_down_dip_km(float v);
    SegmentBuilder& subfaults(std::vector<Subfault> v);

    Segment build() const;  // fatal on a missing field or a grid of the wrong size

  private:
    std::optional<float> fault_lon_deg_, fault_lat_deg_;
    std::optional<std::size_t> along_strike_count_, down_dip_count_;
    std::optional<float> subfault_length_km_, subfault_width_km_, strike_deg_, dip_deg_, rake_deg_, top_depth_km_,
        hypocentre_along_strike_km_, hypocentre_down_dip_km_;
    std::optional<std::vector<Subfault>> subfaults_;
};

// The whole slip model with its totals, computed once.
struct StochModel {
    std::vector<Segment> segments;
    std::size_t subfault_count;
    float fault_area_km2;
    float max_hypocentre_depth_km;  // never below 0

    explicit StochModel(std::vector<Segment> segments);
};

struct ModelError {
    enum Kind { NoLayers, MohoAtFirstLayer } kind;
    double vs_moho_km_s;  // meaningful for MohoAtFirstLayer
    std::string text() const;
};

// Accumulates base depths and cuts the model at the first layer as fast as the Moho,
// which becomes the half-space; without such a layer the last one is the half-space.
std::variant<std::vector<InputLayer>, ModelError> build_velocity_model(std::span<const InputLayer> layers,
                                                                       double vs_moho_km_s);

// Puts a very thin air layer on top unless the first layer is already air-like.
std::vector<InputLayer> insert_air_layer(std::vector<InputLayer> layers);

}  // namespace corvane
