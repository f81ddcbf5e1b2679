// The ordinary draw source: a PCG XSH RR 64/32 generator.
#include "rng/draws.hpp"

#ifndef CORVANE_RNG_PCG_HPP
#define CORVANE_RNG_PCG_HPP

#include <cstdint>
#include <span>

#include "rng/ziggurat.hpp"

namespace corvane::rng {

class Pcg final : public Draws {
  public:
    static constexpr std::uint64_t multiplier = 6364136223846793005ULL;
    // Increment of the small generator that expands a 64-bit seed into 128 bits.
    static constexpr std::uint64_t seed_increment = 11634580027462260723ULL;

    // Expands the seed into a state and an (odd) increment with four outputs of an
    // auxiliary PCG stream, then takes one step so the first output is well mixed.
    static Pcg seed(std::uint64_t seed) {
        std::uint32_t w[4];
        std::uint64_t s = seed;
        for (std::uint32_t& word : w) {
            s = s * multiplier + seed_increment;
            word = output(s);
        }
        const std::uint64_t lo = static_cast<std::uint64_t>(w[0]) | (static_cast<std::uint64_t>(w[1]) << 32);
        const std::uint64_t hi = static_cast<std::uint64_t>(w[2]) | (static_cast<std::uint64_t>(w[3]) << 32);
        const std::uint64_t increment = hi | 1U;
        return Pcg((lo + increment) * multiplier + increment, increment);
    }

    DrawSource respawn(std::uint64_t seed) const override;  // defined in draws.hpp

    float uniform() override { return unit_interval_from(next_u32()); }
    float normal() override { return standard_normal(*this); }
    // The same deviates, words and final state as normal() and uniform() called in turn, from
    // words made many at a time (pcg.cpp).
    void fill_normal(std::span<float> out) override;
    void fill_uniform(std::span<float> out) override;

    // Raw words: the output is taken from the state before the step.
    std::uint32_t next_u32() {
        const std::uint64_t s = state_;
        state_ = s * multiplier + increment_;
        return output(s);
    }
    // Two outputs, the first as the low half.
    std::uint64_t next_u64() {
        const std::uint64_t low = next_u32();
        const std::uint64_t high = next_u32();
        return low | (high << 32);
    }

    std::uint64_t state() const { return state_; }
    std::uint64_t increment() const { return increment_; }

    // The next out.size() raw words, as next_u32() would give them one by one. The step is a
    // serial chain of multiply and add; this runs many states of the stream side by side,
    // each jumping ahead by their number, so that the chain no longer sets the pace.
    void fill_words(std::span<std::uint32_t> out);

  private:
    Pcg(std::uint64_t state, std::uint64_t increment) : state_(state), increment_(increment) {}

    static std::uint32_t output(std::uint64_t s) {
        const auto xorshifted = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
        const auto rot = static_cast<int>(s >> 59);
        return std::rotr(xorshifted, rot);
    }

    std::uint64_t state_;
    std::uint64_t increment_;
};

}  // namespace corvane::rng

#endif  // CORVANE_RNG_PCG_HPP
