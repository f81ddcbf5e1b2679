#pragma once
// A broken internal precondition (an index outside a grid, an odd transform length, a
// negative ray code meeting the ray tracer) stops the call in progress. The error carries
// the exact message; the Python layer turns it into PanicException at the call boundary.
#include <stdexcept>
#include <string>

namespace corvane {

struct Fatal : std::runtime_error {
    explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fatal(const std::string& message) { throw Fatal(message); }

// Bounds-checked element access for the few places where an index comes from outside
// the function and a violation must stop the run rather than read past an array.
template <typename Container>
decltype(auto) checked_at(Container& c, std::size_t index) {
    if (index >= c.size()) {
        fatal("index out of range: the index is " + std::to_string(index) + " but the length is " +
              std::to_string(c.size()));
    }
    return c[index];
}

}  // namespace corvane
