#pragma once
// Everything of a synthesis that depends only on the transform length and on station-wide
// constants: the frequency axis, its logarithm, the power law of frequency-dependent Q and
// the time powers of the envelope. A station keeps one plan per length it meets.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace corvane::stoc {

// Exponent b of the Saragoni-Hart window t^b e^(-c t), chosen so that the window peaks at
// the fraction window_eps of its length and has fallen to window_eta of its peak at the end.
float envelope_exponent(float window_eps, float window_eta);

// (cos((j + 1) pi / count) + 1) / 2 for j = 0 .. count - 1: from near 1 down to 0.
void cosine_taper(std::size_t count, float* factors);

struct SpectrumPlan {
    std::vector<float> frequency_hz;      // fold_count bins, k / (np2 dt)
    std::vector<float> log_frequency_hz;  // natural logarithm of frequency_hz (bin 0: -inf)
    std::vector<float> path_exponent;     // frequency_hz^(1 - q_exponent)
    std::vector<float> envelope_power;    // np2 samples, (i dt)^b
    std::vector<float> taper;             // np2/10 samples: the cosine taper of the last tenth
    std::size_t np2;
    std::size_t fold_count;  // np2/2 + 1: DC up to and including Nyquist

    SpectrumPlan(std::size_t np2, float dt, float q_exponent, float window_eps, float window_eta);

    // Transform length for a time window: room for twice the window.
    static std::size_t length_for(float window_s, float dt);
    // The same, shortened when the arrival lands so late that less than half of it would
    // still fall inside the record.
    static std::size_t length_for_arrival(float window_s, float dt, std::int32_t start_sample, std::size_t ndata);
};

// One station's plans, keyed by length. The map is node-based, so a reference handed out
// stays valid while later lengths are added.
class PlanCache {
  public:
    PlanCache(float dt, float q_exponent, float window_eps, float window_eta);
    const SpectrumPlan& for_length(std::size_t np2);
    std::size_t size() const { return plans_.size(); }

  private:
    std::unordered_map<std::size_t, SpectrumPlan> plans_;
    float dt_;
    float q_exponent_;
    float window_eps_;
    float window_eta_;
};

}  // namespace corvane::stoc
