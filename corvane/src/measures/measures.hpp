#pragma once
// Intensity measures of accelerograms: peak ground acceleration and velocity, pseudo-spectral
// acceleration of a damped oscillator, the orientation-independent RotD50 / RotD100 of a pair
// of horizontals, Arias intensity and the 5-95% significant duration.
//
// Records are taken as band-limited: between two samples the ground moves as the
// Whittaker-Shannon interpolation of the samples, not along a straight line. The record is
// resampled once by FFT (zero-padded spectrum) to at least `kSamplesPerPeriod` samples per
// period of the shortest period; each period takes every k-th of these samples for the largest
// k that still gives it `kSamplesPerPeriod`, and the oscillator follows the exact solution for
// input linear between them (Nigam and Jennings, 1969, BSSA 59(2), 909-922). Linear
// interpolation attenuates a frequency f by sinc^2(f h) (0.8% at 20 samples per period); a
// three-point sharpening of the samples cancels that to fourth order in f h.
#include <cstddef>
#include <span>
#include <vector>

namespace corvane::measures {

// Oscillator response samples per period, at least.
inline constexpr double kSamplesPerPeriod = 20.0;

// The record is never resampled more finely than this many times; periods below
// dt * kSamplesPerPeriod / kMaxUpsampling (a third of dt at 20 and 64) then get fewer than
// kSamplesPerPeriod samples per period. Such an oscillator is stiff against every frequency the
// record carries, and its response follows the (finely resampled) ground motion.
inline constexpr std::size_t kMaxUpsampling = 64;

// Standard gravity (m/s^2), for Arias intensity.
inline constexpr double kGravity = 9.80665;

// What to compute, shared by every trace of a call. Periods and damping are checked by the
// caller: dt > 0, periods > 0, all finite, damping in [0, 1).
struct Settings {
    double dt_s = 0.0;
    std::vector<double> periods_s;
    double damping = 0.05;
};

// The scalar measures of one trace, in the trace's units: PGA (peak |a| over the samples),
// PGV (peak |v| of the trapezoid-rule integral from rest), Arias intensity in m/s for an input
// in cm/s^2, D5-95 in seconds.
struct Scalars {
    double pga = 0.0;
    double pgv = 0.0;
    double arias_m_s = 0.0;
    double d5_95_s = 0.0;
};

Scalars scalars(std::span<const double> acc, double dt_s);

// The index of the first sample that is NaN or infinite, or acc.size() if there is none.
std::size_t first_non_finite(std::span<const double> acc);

// The 50th percentile (mean of the middle two of 180) and the largest of the peaks of
// x cos(theta) + y sin(theta), theta = 0, 1, ..., 179 degrees. With `refine`, the series are
// taken as samples of a smooth response and each peak is refined by a parabola through the
// largest sample and its two neighbours.
struct Rotated {
    double rotd50 = 0.0;
    double rotd100 = 0.0;
};
Rotated rotated_peaks(std::span<const double> x, std::span<const double> y, bool refine);

// The same, given the samples where |x| and |y| are largest.
Rotated rotated_peaks(std::span<const double> x, std::span<const double> y, bool refine, std::size_t x_extreme,
                      std::size_t y_extreme);

// The peak |u| of a sampled smooth response, refined between samples by a parabola at every
// local maximum near the largest sample.
double refined_peak(std::span<const double> u);

// The largest |value| of a series and the first sample where it is reached.
struct Extreme {
    double value = 0.0;
    std::size_t index = 0;
};

// Spectra of a group of traces sharing a time axis. Keeps its buffers between calls; one per
// thread. Results do not depend on how traces are grouped: each trace goes through the same
// operations whatever its neighbours.
class SpectrumWorkspace {
  public:
    explicit SpectrumWorkspace(const Settings& settings);

    // PSA (units of the input) of each trace at each period: psa[t][p] is written to
    // psa_out[t * n_period + p]. When `horizontal_pair` is true the first two traces of the
    // group are two perpendicular horizontals (east, north), and their RotD50 / RotD100 at each
    // period are written to rotd50_out and rotd100_out (n_period values each).
    void spectra(std::span<const std::span<const double>> traces, std::span<double> psa_out, bool horizontal_pair,
                 std::span<double> rotd50_out, std::span<double> rotd100_out);

  private:
    // The responses at period p of the g traces resampled in fine_ (padded * max_factor_ each).
    void period_spectra(std::size_t p, std::size_t g, std::size_t padded, std::span<double> psa_out,
                        bool horizontal_pair, std::span<double> rotd50_out, std::span<double> rotd100_out);

    Settings settings_;
    std::vector<double> omega_;        // circular frequency of each period
    std::vector<std::size_t> factor_;  // resampling factor of each period (a divisor of the largest)
    std::size_t max_factor_ = 1;
    std::size_t padding_ = 0;        // zeros appended so that the oscillators ring out after the record
    std::vector<float> fine_;        // the resampled traces, one after another
    std::vector<double> response_;   // the displacement response of each trace, one after another
    std::vector<Extreme> extremes_;  // the largest |response| of each trace and where
};

// Where the measures of a block of traces go, every span owned by the caller. The block is
// n_trace rows of n_time samples; with station pairs it is three blocks of n_station rows
// (east, north, vertical), and each station's east and north rows also give its RotD.
struct TraceMeasures {
    std::span<double> pga, pgv, arias_m_s, d5_95_s;  // n_trace each
    std::span<double> psa;                           // n_trace x n_period
    std::span<double> rotd50, rotd100;               // n_station x n_period; empty without pairs
    std::span<double> pga_rotd50, pga_rotd100;       // n_station; empty without pairs
};

// Every measure of every row of `acc` (n_trace x n_time, row after row). Returns the index
// of the first sample that is not a finite number, and then writes nothing; acc.size() when
// all are finite. A trace's results do not depend on the other rows of the block. Spans of
// the wrong size, or pairs asked of a block that is not three blocks of rows, are fatal.
std::size_t measure_traces(std::span<const double> acc, std::size_t n_trace, std::size_t n_time,
                           const Settings& settings, bool station_pairs, const TraceMeasures& out);

}  // namespace corvane::measures
