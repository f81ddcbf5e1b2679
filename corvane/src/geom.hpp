#pragma once
// Fault geometry: places the centre of every subfault of a planar segment on the Earth and
// measures, from each centre to a station, the epicentral distance and azimuth (on the WGS84
// ellipsoid) and the straight-ray slant distance and take-off angle.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::geom {

struct GeoPoint {
    float lat_deg;  // degrees north
    float lon_deg;  // degrees east
};

// One planar segment: the reference point lies on the top edge, `along_strike_offset_km` from
// its first end; the fault dips to the right of the strike direction.
struct FaultPlane {
    GeoPoint origin;
    float strike_deg, dip_deg, top_depth_km, along_strike_offset_km, subfault_length_km, subfault_width_km;
    std::uint64_t along_strike_count, down_dip_count;
};

// One subfault centre as seen from the station.
struct SubfaultRay {
    float slant_km;     // straight-line distance to the station at the surface
    float azimuth_rad;  // of the station, clockwise from north, in [0, 2*pi)
    float takeoff_rad;  // of the straight ray, from the downward vertical (pi is straight up)
    float horiz_km;     // geodesic distance from the point above the centre to the station
    float depth_km;     // of the centre
};

// The rays of one segment toward one station, row by row down dip, along strike within a row.
struct SubfaultGeometry {
    std::vector<SubfaultRay> rays;
    std::uint64_t along_strike_count, down_dip_count;

    // i along strike, j down dip, both counted from 1; fatal outside the grid.
    const SubfaultRay& at(std::size_t i, std::size_t j) const;
};

struct DistanceAzimuth {
    float deltkm;  // geodesic distance, km
    float azes;    // azimuth of the station from the event, radians
    float azesdg;  // the same in degrees, in [0, 360)
};

DistanceAzimuth distance_azimuth(GeoPoint event, GeoPoint station);
SubfaultGeometry subfault_geometry(const FaultPlane& plane, GeoPoint station);

}  // namespace corvane::geom
