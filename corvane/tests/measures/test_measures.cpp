#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "fatal.hpp"
#include "fft.hpp"
#include "measures/measures.hpp"

namespace m = corvane::measures;
namespace fft = corvane::fft;

namespace {

constexpr double kPi = std::numbers::pi;

// A band-limited test signal: a few sines below the Nyquist frequency, periodic over n samples.
double tone(double k, std::size_t n) {
    return std::cos(2 * kPi * 3 * k / n) + 0.5 * std::sin(2 * kPi * 17 * k / n + 0.3) +
           0.25 * std::cos(2 * kPi * (n / 2 - 5) * k / n);
}

}  // namespace

TEST(BandLimitedUpsample, InterpolatesBetweenSamplesAndKeepsThem) {
    const std::size_t n = 64, factor = 5;
    std::vector<double> samples(n);
    for (std::size_t k = 0; k < n; ++k) samples[k] = tone(static_cast<double>(k), n);
    std::vector<float> out(n * factor);
    fft::band_limited_upsample(samples, n, factor, out);
    for (std::size_t j = 0; j < out.size(); ++j) {
        EXPECT_NEAR(out[j], tone(static_cast<double>(j) / factor, n), 2e-5) << j;
    }
}

TEST(Scalars, EmptyZeroAndAConstantRecord) {
    const m::Scalars empty = m::scalars({}, 0.01);
    EXPECT_EQ(empty.pga, 0.0);
    EXPECT_EQ(empty.d5_95_s, 0.0);
    const std::vector<double> zeros(100, 0.0);
    const m::Scalars zero = m::scalars(zeros, 0.01);
    EXPECT_EQ(zero.pga + zero.pgv + zero.arias_m_s + zero.d5_95_s, 0.0);
    // 2 cm/s^2 for 10 s: PGV 20 cm/s, Arias pi / (2 g) * 0.02^2 * 10, D5-95 9 s.
    const std::vector<double> level(1001, -2.0);
    const m::Scalars s = m::scalars(level, 0.01);
    EXPECT_DOUBLE_EQ(s.pga, 2.0);
    EXPECT_NEAR(s.pgv, 20.0, 1e-9);
    EXPECT_NEAR(s.arias_m_s, kPi / (2 * m::kGravity) * 4e-4 * 10.0, 1e-12);
    EXPECT_NEAR(s.d5_95_s, 9.0, 1e-9);
}

TEST(RotatedPeaks, ALineAndAnEllipse) {
    // Motion along a line at 30 degrees: the peak at angle theta is |cos(theta - 30)| times the
    // amplitude; RotD100 is the amplitude.
    std::vector<double> x, y;
    for (int k = 0; k < 400; ++k) {
        const double a = std::sin(2 * kPi * k / 37.0) * std::exp(-std::pow((k - 200) / 80.0, 2));
        x.push_back(a * std::cos(kPi / 6));
        y.push_back(a * std::sin(kPi / 6));
    }
    const double amplitude = *std::max_element(x.begin(), x.end()) / std::cos(kPi / 6);
    std::vector<double> cosines;
    for (int d = 0; d < 180; ++d) cosines.push_back(std::abs(std::cos((d - 30) * kPi / 180)));
    std::sort(cosines.begin(), cosines.end());
    const m::Rotated line = m::rotated_peaks(x, y, false);
    EXPECT_NEAR(line.rotd100, amplitude, 1e-12);
    EXPECT_NEAR(line.rotd50, amplitude * 0.5 * (cosines[89] + cosines[90]), 1e-3 * amplitude);
    // An ellipse with axes 3 and 1 along x and y, sampled finely: the peak at theta is
    // sqrt(9 cos^2 + sin^2); RotD100 is 3, the median over the degrees is known.
    x.clear();
    y.clear();
    for (int k = 0; k < 3600; ++k) {
        x.push_back(3 * std::cos(2 * kPi * k / 3600.0));
        y.push_back(std::sin(2 * kPi * k / 3600.0));
    }
    std::vector<double> peaks;
    for (int d = 0; d < 180; ++d) peaks.push_back(std::hypot(3 * std::cos(d * kPi / 180), std::sin(d * kPi / 180)));
    std::sort(peaks.begin(), peaks.end());
    const m::Rotated ellipse = m::rotated_peaks(x, y, true);
    EXPECT_NEAR(ellipse.rotd100, 3.0, 1e-6);
    EXPECT_NEAR(ellipse.rotd50, 0.5 * (peaks[89] + peaks[90]), 1e-5);
}

TEST(Spectra, ResonanceAndIndependenceOfTheGroup) {
    m::Settings settings;
    settings.dt_s = 0.01;
    settings.periods_s = {0.05, 0.5};
    settings.damping = 0.05;
    std::vector<double> a(4000), b(4000), c(4000);
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double t = k * 0.01;
        const double ramp = std::min({1.0, t, 40.0 - t});
        a[k] = 100 * std::sin(2 * kPi * t / 0.5) * ramp;
        b[k] = std::sin(1.3 * k) * std::exp(-std::pow((t - 10) / 4, 2));
        c[k] = std::cos(0.7 * k + 0.2 * k * k / 4000.0) * std::exp(-std::pow((t - 20) / 4, 2));
    }
    m::SpectrumWorkspace workspace(settings);
    std::vector<double> psa3(6), rotd50(2), rotd100(2);
    const std::span<const double> three[3] = {a, b, c};
    workspace.spectra(three, psa3, true, rotd50, rotd100);
    // Resonance at 0.5 s: PSA = amplitude / (2 zeta).
    EXPECT_NEAR(psa3[1], 1000.0, 3.0);
    // Each trace's spectrum is the same whatever its group.
    for (std::size_t t = 0; t < 3; ++t) {
        std::vector<double> alone(2);
        const std::span<const double> one[1] = {three[t]};
        workspace.spectra(one, alone, false, {}, {});
        EXPECT_EQ(alone[0], psa3[2 * t]);
        EXPECT_EQ(alone[1], psa3[2 * t + 1]);
    }
    for (std::size_t p = 0; p < 2; ++p) {
        EXPECT_GE(rotd100[p], std::max(psa3[p], psa3[2 + p]));
        EXPECT_LE(rotd50[p], rotd100[p]);
    }
}

namespace {

// Where measure_traces writes, with storage for n_trace traces and n_station pairs.
struct Table {
    std::vector<double> pga, pgv, arias, d5_95, psa, rotd50, rotd100, pga_rotd50, pga_rotd100;
    Table(std::size_t n_trace, std::size_t n_station, std::size_t n_period)
        : pga(n_trace),
          pgv(n_trace),
          arias(n_trace),
          d5_95(n_trace),
          psa(n_trace * n_period),
          rotd50(n_station * n_period),
          rotd100(n_station * n_period),
          pga_rotd50(n_station),
          pga_rotd100(n_station) {}
    m::TraceMeasures spans() { return {pga, pgv, arias, d5_95, psa, rotd50, rotd100, pga_rotd50, pga_rotd100}; }
};

m::Settings two_periods() {
    m::Settings settings;
    settings.dt_s = 0.01;
    settings.periods_s = {0.1, 0.5};
    return settings;
}

// A pulse train of 6 s, scaled.
std::vector<double> pulses(double scale, double phase) {
    std::vector<double> a(600);
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double t = k * 0.01;
        a[k] = scale * std::sin(2 * kPi * t / 0.4 + phase) * std::exp(-std::pow((t - 3) / 1.2, 2));
    }
    return a;
}

}  // namespace

// Three blocks of stations (east, north, vertical): station i pairs rows i and n + i. Each
// station here moves along a line at its own angle, with its own amplitude, so that its RotD100
// is the measure of the motion along that line, and a row taken from another station shows.
TEST(MeasureTraces, StationPairsTakeTheirOwnRowsOfTheThreeBlocks) {
    const m::Settings settings = two_periods();
    const std::size_t n_station = 3, n_time = 600, n_period = 2;
    const double angles[n_station] = {0.3, 1.1, 2.5};
    std::vector<std::vector<double>> along(n_station);
    std::vector<double> acc(3 * n_station * n_time);
    for (std::size_t i = 0; i < n_station; ++i) {
        along[i] = pulses(10.0 * (i + 1), 0.2 * i);
        for (std::size_t k = 0; k < n_time; ++k) {
            acc[i * n_time + k] = along[i][k] * std::cos(angles[i]);
            acc[(n_station + i) * n_time + k] = along[i][k] * std::sin(angles[i]);
            acc[(2 * n_station + i) * n_time + k] = 0.5 * along[i][k];
        }
    }
    Table table(3 * n_station, n_station, n_period);
    ASSERT_EQ(m::measure_traces(acc, 3 * n_station, n_time, settings, true, table.spans()), acc.size());

    for (std::size_t i = 0; i < n_station; ++i) {
        Table line(1, 0, n_period);
        ASSERT_EQ(m::measure_traces(along[i], 1, n_time, settings, false, line.spans()), n_time);
        // The rotations are whole degrees: the line lies within half a degree of one of them.
        EXPECT_NEAR(table.pga_rotd100[i], line.pga[0], 4e-5 * line.pga[0]) << i;
        EXPECT_LE(table.pga_rotd50[i], table.pga_rotd100[i]) << i;
        for (std::size_t p = 0; p < n_period; ++p) {
            EXPECT_NEAR(table.rotd100[i * n_period + p], line.psa[p], 2e-3 * line.psa[p]) << i << " " << p;
            EXPECT_LE(table.rotd50[i * n_period + p], table.rotd100[i * n_period + p]) << i << " " << p;
            // The vertical row, half the motion: half its PSA, to the rounding.
            EXPECT_NEAR(table.psa[(2 * n_station + i) * n_period + p], 0.5 * line.psa[p], 1e-9 * line.psa[p]);
        }
        // Each row's own measures are those of the row measured alone.
        for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t row = c * n_station + i;
            Table alone(1, 0, n_period);
            const std::span<const double> trace(acc.data() + row * n_time, n_time);
            m::measure_traces(trace, 1, n_time, settings, false, alone.spans());
            EXPECT_EQ(table.pga[row], alone.pga[0]) << row;
            EXPECT_EQ(table.arias[row], alone.arias[0]) << row;
            EXPECT_EQ(table.psa[row * n_period], alone.psa[0]) << row;
            EXPECT_EQ(table.psa[row * n_period + 1], alone.psa[1]) << row;
        }
    }
}

TEST(MeasureTraces, ASampleThatIsNotFiniteIsReportedAndNothingIsWritten) {
    const m::Settings settings = two_periods();
    std::vector<double> acc = pulses(1.0, 0.0);
    acc.insert(acc.end(), acc.begin(), acc.end());
    acc[600 + 17] = std::nan("");
    Table table(2, 0, 2);
    EXPECT_EQ(m::measure_traces(acc, 2, 600, settings, false, table.spans()), 617u);
    EXPECT_EQ(table.pga, std::vector<double>(2, 0.0));
    EXPECT_EQ(table.psa, std::vector<double>(4, 0.0));
}

TEST(MeasureTraces, AnEmptyBlockAndInconsistentSizes) {
    const m::Settings settings = two_periods();
    Table none(0, 0, 2);
    EXPECT_EQ(m::measure_traces({}, 0, 600, settings, true, none.spans()), 0u);
    const std::vector<double> acc(4 * 10, 1.0);
    Table four(4, 0, 2);
    EXPECT_THROW(m::measure_traces(acc, 4, 11, settings, false, four.spans()), corvane::Fatal);
    EXPECT_THROW(m::measure_traces(acc, 4, 10, settings, true, four.spans()), corvane::Fatal);  // not three blocks
    Table short_psa(4, 0, 1);
    EXPECT_THROW(m::measure_traces(acc, 4, 10, settings, false, short_psa.spans()), corvane::Fatal);
    EXPECT_EQ(m::measure_traces(acc, 4, 10, settings, false, four.spans()), acc.size());
}
