#pragma once
// The message of the fatal error a call stops with, or a marker when it returns normally.
#include <string>

#include "fatal.hpp"

namespace corvane::testing_support {

inline std::string fatal_message(auto&& call) {
    try {
        call();
    } catch (const Fatal& e) {
        return e.what();
    }
    return "<no fatal error>";
}

}  // namespace corvane::testing_support
