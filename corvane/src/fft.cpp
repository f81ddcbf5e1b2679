#include "fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "fatal.hpp"

namespace corvane::fft {

static_assert(sizeof(Complex) == sizeof(fftwf_complex), "Complex must be layout-compatible with fftwf_complex");

namespace {

// FFTW's planner (and plan destruction) share global state and may run on one thread at a
// time; executing a finished plan is thread-safe and takes no lock.
std::mutex planner_mutex;

// Planning and the copies of buffers FFTW cannot run on directly use memory aligned to a
// cache line, so that every SIMD codelet FFTW has is allowed.
constexpr std::size_t buffer_alignment = 64;

struct AlignedFree {
    void operator()(Complex* p) const { ::operator delete(p, std::align_val_t{buffer_alignment}); }
};

// A growable, uninitialised, cache-line-aligned array of complex samples.
class AlignedBuffer {
public:
    Complex* reserve(std::size_t n) {
        if (n > capacity_) {
            if (n > std::numeric_limits<std::size_t>::max() / sizeof(Complex)) throw std::bad_alloc();
            void* raw = ::operator new(n * sizeof(Complex), std::align_val_t{buffer_alignment});
            data_.reset(static_cast<Complex*>(raw));
            capacity_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<Complex, AlignedFree> data_;
    std::size_t capacity_ = 0;
};

fftwf_complex* as_fftw(Complex* p) { return reinterpret_cast<fftwf_complex*>(p); }

int alignment_of(Complex* p) { return fftwf_alignment_of(reinterpret_cast<float*>(p)); }

// One in-place FFTW plan for a length and direction. FFTW_ESTIMATE picks the algorithm from
// the length alone, without timing trial runs, so every thread and every process gets the
// same algorithm and therefore the same rounding.
class Plan {
public:
    Plan(std::uint64_t n, bool forward, Complex* planning_buffer) : alignment_(alignment_of(planning_buffer)) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
            fatal("the FFT library cannot transform " + std::to_string(n) + " samples");
        }
        fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
        fftwf_complex* buffer = as_fftw(planning_buffer);
        {
            std::lock_guard<std::mutex> lock(planner_mutex);
            handle_ = fftwf_plan_guru64_dft(1, &dim, 0, nullptr, buffer, buffer, forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                            FFTW_ESTIMATE);
        }
        if (handle_ == nullptr) {
            fatal("the FFT library could not plan a transform of " + std::to_string(n) + " samples");
        }
    }
    ~Plan() {
        std::lock_guard<std::mutex> lock(planner_mutex);
        fftwf_destroy_plan(handle_);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // FFTW may run a plan on another array only if that array has the alignment the plan
    // was made with (as fftwf_alignment_of reports it).
    bool runs_on(Complex* data) const { return alignment_of(data) == alignment_; }
    void execute(Complex* data) const { fftwf_execute_dft(handle_, as_fftw(data), as_fftw(data)); }

private:
    int alignment_;
    fftwf_plan handle_ = nullptr;
};

struct PlanKey {
    std::uint64_t length;
    bool forward;
    bool operator==(const PlanKey&) const = default;
};

struct PlanKeyHash {
    std::size_t operator()(const PlanKey& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.length * 2 + (key.forward ? 1 : 0));
    }
};

// Each thread keeps its own plans, so transforms never wait on one another. The scratch
// buffer serves planning and the transforms of buffers whose alignment the plans cannot use.
struct ThreadTransforms {
    std::unordered_map<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans;
    AlignedBuffer scratch;
};

ThreadTransforms& this_thread() {
    thread_local ThreadTransforms state;
    return state;
}

std::shared_ptr<const Plan> plan_for(ThreadTransforms& state, std::uint64_t n, bool forward) {
    const PlanKey key{n, forward};
    auto found = state.plans.find(key);
    if (found != state.plans.end()) return found->second;
    auto plan = std::make_shared<const Plan>(n, forward, state.scratch.reserve(n));
    state.plans.emplace(key, plan);
    return plan;
}

}  // namespace

std::uint64_t good_length(std::uint64_t at_least) {
    constexpr std::uint64_t multipliers[] = {1, 3, 5, 7};
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t m : multipliers) {
        std::uint64_t candidate = 2 * m;
        while (candidate < at_least) {
            if (candidate > std::numeric_limits<std::uint64_t>::max() / 2) {
                fatal("a transform length that overflows usize is not a real request");
            }
            candidate *= 2;
        }
        best = std::min(best, candidate);
    }
    return best;
}

void transform(std::span<Complex> data, bool forward) {
    const std::size_t n = data.size();
    if (n % 2 != 0) fatal("the transform requires an even length, got " + std::to_string(n));
    if (n == 0) return;

    ThreadTransforms& state = this_thread();
    const std::shared_ptr<const Plan> plan = plan_for(state, n, forward);
    if (plan->runs_on(data.data())) {
        plan->execute(data.data());
        return;
    }
    // A buffer the plan cannot run on goes through aligned scratch; the same plan then gives
    // the same bits as for an aligned buffer.
    Complex* scratch = state.scratch.reserve(n);
    std::memcpy(static_cast<void*>(scratch), data.data(), n * sizeof(Complex));
    plan->execute(scratch);
    std::memcpy(static_cast<void*>(data.data()), scratch, n * sizeof(Complex));
}

void forward(std::span<Complex> data) { transform(data, true); }

void inverse(std::span<Complex> data) { transform(data, false); }

void remove_quadratic_trend(float dt, std::span<float> acceleration) {
    const std::size_t n = acceleration.size();
    if (n < 2) return;
    float* y = acceleration.data();

    const float half = dt * 0.5f;
    const float sixth = (dt * half) / 3.0f;

    // Final displacement and velocity of the series integrated as piecewise linear from rest.
    float de = 0.0f;
    float ve = 0.0f;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        de = (de + dt * ve) + ((y[k] + y[k]) + y[k + 1]) * sixth;
        ve = ve + (y[k] + y[k + 1]) * half;
    }

    // Constant and slope of the correction that cancels both over the duration T.
    const float t = static_cast<float>(n - 1) * dt;
    const float c1 = ((-3.0f / t) * de + ve) * (2.0f / t);
    const float c2 = (((2.0f / t) * de - ve) * (6.0f / t)) / t;

    for (std::size_t k = 2; k < n; ++k) {
        y[k] = (y[k] + c1) + (static_cast<float>(k) * c2) * dt;
    }
}

std::size_t plans_on_this_thread() { return this_thread().plans.size(); }

}  // namespace corvane::fft
