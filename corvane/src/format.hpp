#pragma once
// Numbers in messages: the shortest decimal that reads back as the same value, in
// positional notation, without a decimal point when the value is integral
// (4.0 -> "4", -0.0 -> "-0", NaN -> "NaN", infinity -> "inf").
#include <string>

namespace corvane {

std::string format_number(float value);
std::string format_number(double value);

}  // namespace corvane
