// Seeded random draws. Every random number of a station comes from a DrawSource: made from
// the station's seed, then replaced by a fresh source for every subfault and every ray, so
// that what a work item draws depends only on its own derived seed.
#ifndef CORVANE_RNG_DRAWS_HPP
#define CORVANE_RNG_DRAWS_HPP

#include <cstdint>
#include <span>
#include <variant>

namespace corvane::rng {

class DrawSource;

// The fill loops: out[0], out[1], ... in order, each one normal() or uniform() of the source.
// Called on a concrete (final) source, the per-element calls are direct and inline.
template <typename Source>
void fill_normals(Source& source, std::span<float> out) {
    for (float& v : out) v = source.normal();
}
template <typename Source>
void fill_uniforms(Source& source, std::span<float> out) {
    for (float& v : out) v = source.uniform();
}

// The interface of a draw source. The implementations are final, so calls through a
// concrete type (or through DrawSource) are direct and inline.
class Draws {
  public:
    virtual ~Draws() = default;

    // A new source of the same kind seeded from `seed`; the receiver is unchanged.
    virtual DrawSource respawn(std::uint64_t seed) const = 0;
    // A uniform deviate in [0, 1), a multiple of 2^-24.
    virtual float uniform() = 0;
    // A standard normal deviate.
    virtual float normal() = 0;
    // out[0], out[1], ... in order, each one normal() / uniform(); an empty span draws nothing.
    virtual void fill_normal(std::span<float> out) { fill_normals(*this, out); }
    virtual void fill_uniform(std::span<float> out) { fill_uniforms(*this, out); }

  protected:
    Draws() = default;
    Draws(const Draws&) = default;
    Draws& operator=(const Draws&) = default;
};

}  // namespace corvane::rng

#include "rng/fixture.hpp"
#include "rng/pcg.hpp"

namespace corvane::rng {

// The source a station run holds: PCG normally, the fixture generator while
// CORVANE_FIXTURE_RNG is set. The kind never changes after for_station.
class DrawSource final : public Draws {
  public:
    explicit DrawSource(Pcg source) : held_(source) {}
    explicit DrawSource(FixtureDraws source) : held_(source) {}

    // Reads the environment on every call: set to anything (even empty) selects the fixture,
    // seeded from the low 32 bits of `seed`.
    static DrawSource for_station(std::uint64_t seed);

    DrawSource respawn(std::uint64_t seed) const override {
        if (std::holds_alternative<Pcg>(held_)) {
            return DrawSource(Pcg::seed(seed));
        }
        return DrawSource(FixtureDraws::seed_low32(seed));
    }

    float uniform() override {
        if (Pcg* p = std::get_if<Pcg>(&held_)) {
            return p->uniform();
        }
        return std::get_if<FixtureDraws>(&held_)->uniform();
    }
    float normal() override {
        if (Pcg* p = std::get_if<Pcg>(&held_)) {
            return p->normal();
        }
        return std::get_if<FixtureDraws>(&held_)->normal();
    }
    // The variant is tested once per call, then the held source runs its own loop.
    void fill_normal(std::span<float> out) override {
        if (Pcg* p = std::get_if<Pcg>(&held_)) {
            p->fill_normal(out);
        } else {
            std::get_if<FixtureDraws>(&held_)->fill_normal(out);
        }
    }
    void fill_uniform(std::span<float> out) override {
        if (Pcg* p = std::get_if<Pcg>(&held_)) {
            p->fill_uniform(out);
        } else {
            std::get_if<FixtureDraws>(&held_)->fill_uniform(out);
        }
    }

    bool is_fixture() const { return std::holds_alternative<FixtureDraws>(held_); }

  private:
    std::variant<Pcg, FixtureDraws> held_;
};

inline DrawSource Pcg::respawn(std::uint64_t seed) const { return DrawSource(Pcg::seed(seed)); }

inline DrawSource FixtureDraws::respawn(std::uint64_t seed) const { return DrawSource(FixtureDraws::seed_low32(seed)); }

}  // namespace corvane::rng

#endif  // CORVANE_RNG_DRAWS_HPP
