#include "stoc/site.hpp"

#include <cmath>
#include <string>

#include "fatal.hpp"

namespace corvane::site {

namespace {

// Upper end of the interval beyond the last table frequency: any log frequency lies below.
constexpr float kBeyondTable = 1e15f;

}  // namespace

void site_amplification_factors(std::span<const Layer> vmod, std::size_t source_layer,
                                std::span<const float> table_log_frequency, std::span<float> factors) {
    if (table_log_frequency.size() != factors.size()) {
        fatal("the site table has " + std::to_string(table_log_frequency.size()) + " frequencies but " +
              std::to_string(factors.size()) + " factors");
    }
    const Layer& source = checked_at(vmod, source_layer);
    const Layer& first = checked_at(vmod, 1);
    const float vdsrc = static_cast<float>(source.vsh_km_s * source.density_g_cm3);

    for (std::size_t i = 0; i < factors.size(); ++i) {
        const float freq = std::exp(table_log_frequency[i]);
        const float stt = 0.25f / freq;  // quarter period

        // Walk down from the top of layer 1 until the quarter period is spent, never below
        // the source layer: k is the layer where it ends, tt the time to its top, zdep its
        // depth and pz the time-weighted density above it.
        std::size_t k = 1;
        float tt = 0.0f;
        float zdep = 0.0f;
        float pz = 0.0f;
        float ttp = static_cast<float>(first.thickness_km / first.vsh_km_s);
        if (!(ttp >= stt) && source_layer != 1) {
            for (k = 2;; ++k) {
                const Layer& above = checked_at(vmod, k - 1);
                const Layer& layer = checked_at(vmod, k);
                tt = ttp;
                pz = static_cast<float>(static_cast<double>(pz) +
                                        above.density_g_cm3 * above.thickness_km / above.vsh_km_s);
                zdep = static_cast<float>(static_cast<double>(zdep) + above.thickness_km);
                ttp = static_cast<float>(static_cast<double>(tt) + layer.thickness_km / layer.vsh_km_s);
                if (ttp >= stt || k >= source_layer) {
                    break;
                }
            }
        }

        // The rest of the quarter period is spent in layer k, even past its base when k is
        // the source layer.
        const Layer& last = vmod[k];
        const double remaining = static_cast<double>(stt - tt);
        const float vbar =
            static_cast<float>((static_cast<double>(zdep) + remaining * last.vsh_km_s) / static_cast<double>(stt));
        const float rhobar =
            static_cast<float>((static_cast<double>(pz) + remaining * last.density_g_cm3) / static_cast<double>(stt));
        factors[i] = std::log(vdsrc / (rhobar * vbar)) * 0.5f;
    }
}

void site_gain_curve(std::span<const float> log_frequency_hz, std::span<const float> table_log_frequency,
                     std::span<const float> factors, std::span<float> gain) {
    if (gain.empty() || factors.empty() || table_log_frequency.size() != factors.size()) {
        fatal("a site gain curve needs a non-empty table with one factor per frequency, got " +
              std::to_string(table_log_frequency.size()) + " frequencies, " + std::to_string(factors.size()) +
              " factors and " + std::to_string(gain.size()) + " bins");
    }
    const std::size_t np = gain.size() - 1;
    const std::size_t table_count = factors.size();
    if (np > 1 && log_frequency_hz.size() < np) {
        fatal("the log-frequency axis holds " + std::to_string(log_frequency_hz.size()) + " bins but " +
              std::to_string(np) + " are needed");
    }

    // DC takes the lowest table value and Nyquist the highest, whatever their frequencies.
    gain[0] = std::exp(factors[0]);
    gain[np] = std::exp(factors[table_count - 1]);

    // The bins increase, so the interval search moves forward only. Below the table the
    // interval is flat at the first factor, above it flat at the last.
    float fm = 0.0f, am = factors[0];
    float fp = table_log_frequency[0], ap = factors[0];
    std::size_t cursor = 0;
    for (std::size_t i = 1; i < np; ++i) {
        const float x = log_frequency_hz[i];
        while (x > fp && cursor < table_count) {
            fm = fp;
            am = ap;
            if (cursor + 1 == table_count) {
                fp = kBeyondTable;
                ap = factors[table_count - 1];
                cursor = table_count;
            } else {
                ++cursor;
                fp = table_log_frequency[cursor];
                ap = factors[cursor];
            }
        }
        gain[i] = std::exp(am + ((x - fm) * (ap - am)) / (fp - fm));
    }
}

void apply_site_amplification(std::span<fft::Complex> spectrum, std::span<const float> gain) {
    const std::size_t np2 = spectrum.size();
    const std::size_t np = np2 / 2;
    if (gain.size() != np + 1) {
        fatal("a gain curve covers the positive half plus Nyquist, " + std::to_string(np + 1) + " bins for a " +
              std::to_string(np2) + "-point transform");
    }
    for (std::size_t k = 0; k <= np; ++k) {
        const float g = gain[k];
        spectrum[k] = fft::Complex(spectrum[k].real() * g, spectrum[k].imag() * g);
    }
    for (std::size_t k = 1; k < np; ++k) {
        spectrum[np2 - k] = fft::Complex(spectrum[k].real(), -spectrum[k].imag());
    }
}

}  // namespace corvane::site
