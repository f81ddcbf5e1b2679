#include "rng/draws.hpp"

#include <cstdlib>

namespace corvane::rng {

DrawSource DrawSource::for_station(std::uint64_t seed) {
    // Only presence matters; the value is not examined.
    if (std::getenv("CORVANE_FIXTURE_RNG") != nullptr) {
        return DrawSource(FixtureDraws::seed_low32(seed));
    }
    return DrawSource(Pcg::seed(seed));
}

}  // namespace corvane::rng
