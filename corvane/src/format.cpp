#include "format.hpp"

#include <charconv>
#include <cmath>

namespace corvane {

namespace {

template <typename T>
std::string shortest_positional(T value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation of the largest double has 309 digits and of the smallest
    // subnormal 324 decimals; 400 characters hold either.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string format_number(float value) { return shortest_positional(value); }
std::string format_number(double value) { return shortest_positional(value); }

}  // namespace corvane
