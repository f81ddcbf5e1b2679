#pragma once
// The single-precision constants of the method. Results are fixed to the bit, so every
// module uses these exact values rather than its own roundings of pi.
namespace corvane {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kRadiansPerDegree = 0.017453292f;  // pi / 180 rounded to single precision

// The ray tracer works in double precision.
inline constexpr double kHalfPiDouble = 1.5707963267948966;
static_assert(static_cast<float>(kHalfPiDouble) == kHalfPi);

}  // namespace corvane
