#include "delay_measure.h"

#include <cmath>
#include <complex>
#include <cstdio>

namespace {

using complex = std::complex<double>;

// In-place radix-2 FFT; data.size() is a power of two. inverse: the unscaled
// inverse transform.
void fft(std::vector<complex>& data, bool inverse) {
    const size_t n = data.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    const double pi = std::acos(-1.0);
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = (inverse ? 2.0 : -2.0) * pi / static_cast<double>(length);
        const size_t half = length / 2;
        // Twiddles computed directly rather than by repeated multiplication, so
        // the rounding error does not grow along a long transform.
        std::vector<complex> twiddle(half);
        for (size_t k = 0; k < half; ++k)
            twiddle[k] = std::polar(1.0, angle * static_cast<double>(k));
        for (size_t start = 0; start < n; start += length) {
            for (size_t k = 0; k < half; ++k) {
                const complex even = data[start + k];
                const complex odd = data[start + k + half] * twiddle[k];
                data[start + k] = even + odd;
                data[start + k + half] = even - odd;
            }
        }
    }
}

// sum over n in [lag, played.size()) of played[n] * recorded[n - lag], exactly
// enough for 24-bit samples over any length we handle.
long double correlation_at(const std::vector<int32_t>& recorded, const std::vector<int32_t>& played,
                           size_t lag) {
    long double sum = 0;
    for (size_t n = lag; n < played.size() && n - lag < recorded.size(); ++n)
        sum += static_cast<long double>(played[n]) * static_cast<long double>(recorded[n - lag]);
    return sum;
}

}  // namespace

std::vector<int32_t> extract_s24_3le_channel(const std::vector<uint8_t>& raw, int channel_count,
                                             int channel) {
    std::vector<int32_t> samples;
    if (channel_count < 1 || channel < 0 || channel >= channel_count) return samples;
    const size_t frame_bytes = 3 * static_cast<size_t>(channel_count);
    const size_t frames = raw.size() / frame_bytes;
    samples.reserve(frames);
    for (size_t f = 0; f < frames; ++f) {
        const size_t at = f * frame_bytes + 3 * static_cast<size_t>(channel);
        uint32_t value = static_cast<uint32_t>(raw[at]) | (static_cast<uint32_t>(raw[at + 1]) << 8) |
                         (static_cast<uint32_t>(raw[at + 2]) << 16);
        if (value & 0x800000u) value |= 0xFF000000u;  // sign of the 24-bit sample
        samples.push_back(static_cast<int32_t>(value));
    }
    return samples;
}

bool is_silent(const std::vector<int32_t>& samples) {
    for (const int32_t sample : samples)
        if (sample != 0) return false;
    return true;
}

delay_estimate measure_delay(const std::vector<int32_t>& recorded,
                             const std::vector<int32_t>& played) {
    delay_estimate estimate;
    const size_t length = played.size();
    // Lags of 0 and more only pair played[n] with recorded[n - lag], n < length.
    const size_t used = std::min(recorded.size(), length);
    const std::vector<int32_t> head(recorded.begin(), recorded.begin() + static_cast<long>(used));
    if (length == 0 || is_silent(head) || is_silent(played)) return estimate;

    // Zero padding to at least twice the length: the circular correlation then
    // holds every linear lag from -(length - 1) to length - 1 without overlap.
    size_t size = 1;
    while (size < 2 * length) size <<= 1;

    // Both real signals in one complex transform: recorded as the real part,
    // played as the imaginary part.
    constexpr double scale = 1.0 / 8388608.0;  // 2^23: samples to [-1, 1)
    std::vector<complex> z(size, complex(0.0, 0.0));
    for (size_t n = 0; n < used; ++n) z[n].real(static_cast<double>(head[n]) * scale);
    for (size_t n = 0; n < length; ++n) z[n].imag(static_cast<double>(played[n]) * scale);
    fft(z, false);

    // R[k] = P[k] conj(X[k]), whose inverse is the correlation at every lag.
    std::vector<complex> spectrum(size);
    for (size_t k = 0; k < size; ++k) {
        const complex mirror = std::conj(z[(size - k) & (size - 1)]);
        const complex recorded_k = (z[k] + mirror) * 0.5;
        const complex played_k = (z[k] - mirror) * complex(0.0, -0.5);
        spectrum[k] = played_k * std::conj(recorded_k);
    }
    fft(spectrum, true);

    size_t best = 0;
    for (size_t lag = 1; lag < length; ++lag)
        if (spectrum[lag].real() > spectrum[best].real()) best = lag;

    // The transform's rounding could favour a neighbour of the true peak:
    // settle among the nearest lags with exact sums.
    const size_t first = best >= 2 ? best - 2 : 0;
    const size_t last = std::min(best + 2, length - 1);
    long double best_sum = correlation_at(head, played, first);
    best = first;
    for (size_t lag = first + 1; lag <= last; ++lag) {
        const long double sum = correlation_at(head, played, lag);
        if (sum > best_sum) {
            best_sum = sum;
            best = lag;
        }
    }

    long double played_energy = 0;
    long double recorded_energy = 0;
    int64_t identical = 0;
    for (size_t n = best; n < length; ++n) {
        const int32_t source = n - best < used ? head[n - best] : 0;
        played_energy += static_cast<long double>(played[n]) * played[n];
        recorded_energy += static_cast<long double>(source) * source;
        if (played[n] == source) ++identical;
    }
    estimate.found = true;
    estimate.lag_frames = static_cast<int64_t>(best);
    const long double norm = std::sqrt(played_energy * recorded_energy);
    estimate.similarity = norm > 0 ? static_cast<double>(best_sum / norm) : 0.0;
    estimate.identical_frames = identical;
    estimate.compared_frames = static_cast<int64_t>(length - best);
    return estimate;
}

std::string describe_delay(double requested_seconds, int64_t lag_frames, uint32_t sample_rate) {
    char text[128];
    std::snprintf(text, sizeof text, "requested %.3f s, measured %.3f s (%lld frames)",
                  requested_seconds, static_cast<double>(lag_frames) / sample_rate,
                  static_cast<long long>(lag_frames));
    return text;
}
