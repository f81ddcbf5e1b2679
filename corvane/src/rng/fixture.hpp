// The fixture draw source: a SplitMix64 sequence seeded from 32 bits, used instead of PCG
// while CORVANE_FIXTURE_RNG is set so that runs can be compared with reference traces
// made by generators of that kind.
#include "rng/draws.hpp"

#ifndef CORVANE_RNG_FIXTURE_HPP
#define CORVANE_RNG_FIXTURE_HPP

#include <cstdint>
#include <span>

#include "rng/splitmix.hpp"
#include "rng/ziggurat.hpp"

namespace corvane::rng {

class FixtureDraws final : public Draws {
  public:
    static constexpr std::uint64_t golden_gamma = kGoldenGamma;

    static FixtureDraws seed(std::int32_t seed) {
        return FixtureDraws(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)) ^ golden_gamma);
    }
    // Only the low 32 bits of a 64-bit seed count, read as a signed integer.
    static FixtureDraws seed_low32(std::uint64_t seed) {
        return FixtureDraws::seed(static_cast<std::int32_t>(static_cast<std::uint32_t>(seed)));
    }

    DrawSource respawn(std::uint64_t seed) const override;  // defined in draws.hpp

    float uniform() override { return unit_interval_from(next_u32()); }
    float normal() override { return standard_normal(*this); }
    void fill_normal(std::span<float> out) override { fill_normals(*this, out); }
    void fill_uniform(std::span<float> out) override { fill_uniforms(*this, out); }

    std::uint64_t next_word() {
        state_ += golden_gamma;
        return mix64(state_);
    }
    std::uint64_t next_u64() { return next_word(); }
    std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_word() >> 32); }

    std::uint64_t state() const { return state_; }

  private:
    explicit FixtureDraws(std::uint64_t state) : state_(state) {}

    std::uint64_t state_;
};

}  // namespace corvane::rng

#endif  // CORVANE_RNG_FIXTURE_HPP
