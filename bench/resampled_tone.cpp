// What the correction for a second clock does to the sound: a 1 kHz sine at
// 48 kHz, half of full scale, in 24-bit samples, goes through the loop's own
// resampling step (resample_playback, on the playback staging area, in the
// loop's chunks) at the ratio that follows capture running 100 ppm fast.
// Prints the spectrum of the tone before and after (dB relative to the tone's
// peak, one line per frequency bin: "hz before after") to standard output,
// and the strongest component outside the tone on each side to standard error.
//
// Usage: resampled_tone [ppm] > spectrum.dat   (default 100 ppm)
// docs/resampled-tone.png is plotted from it by bench/plot-resampled-tone.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "delay_buffers.h"
#include "drift_control.h"
#include "settings.h"
#include "resampler.h"

namespace {

constexpr uint32_t RATE = 48000;
constexpr double TONE_HZ = 1000.0;
constexpr double AMPLITUDE = 0.5;
constexpr int FFT_SIZE = 1 << 16;
// Frames a chunk carries: the most a resampled cycle of the loop reads.
constexpr int32_t CHUNK_FRAMES = 4064;
constexpr double PI = 3.14159265358979323846;

void put_s24(int32_t value, unsigned char* sample) {
    const auto bits = static_cast<uint32_t>(value);
    sample[0] = static_cast<unsigned char>(bits);
    sample[1] = static_cast<unsigned char>(bits >> 8);
    sample[2] = static_cast<unsigned char>(bits >> 16);
}

// The tone, frame by frame, as 24-bit samples are: rounded to the nearest step.
int32_t tone_sample(int64_t frame) {
    const double value = AMPLITUDE * std::sin(2 * PI * TONE_HZ * static_cast<double>(frame) / RATE);
    return static_cast<int32_t>(std::lround(value * 8388608.0));
}

// In-place radix-2 FFT of a power-of-two length.
void fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * PI / static_cast<double>(length));
        for (size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1.0;
            for (size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> a = x[start + k];
                const std::complex<double> b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
                w *= step;
            }
        }
    }
}

// Power spectrum in dB relative to its highest bin, through a 4-term
// Blackman-Harris window (side lobes under -92 dB).
std::vector<double> spectrum_db(const std::vector<float>& samples) {
    std::vector<std::complex<double>> x(FFT_SIZE);
    for (int i = 0; i < FFT_SIZE; ++i) {
        const double p = 2 * PI * i / (FFT_SIZE - 1);
        const double window =
            0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        x[static_cast<size_t>(i)] = samples[static_cast<size_t>(i)] * window;
    }
    fft(x);
    std::vector<double> db(FFT_SIZE / 2 + 1);
    double peak = 0.0;
    for (size_t k = 0; k < db.size(); ++k) peak = std::max(peak, std::norm(x[k]));
    for (size_t k = 0; k < db.size(); ++k)
        db[k] = 10 * std::log10(std::max(std::norm(x[k]) / peak, 1e-30));
    return db;
}

// The strongest bin more than 200 Hz away from the tone (the window's skirt is below -140 dB there).
double strongest_other(const std::vector<double>& db) {
    double most = -300.0;
    for (size_t k = 1; k < db.size(); ++k) {
        const double hz = static_cast<double>(k) * RATE / FFT_SIZE;
        if (std::fabs(hz - TONE_HZ) > 200.0) most = std::max(most, db[k]);
    }
    return most;
}

}  // namespace

int main(int argc, char** argv) {
    const double ppm = argc > 1 ? std::strtod(argv[1], nullptr) : 100.0;
    run_settings settings;
    settings.sample_rate = RATE;
    settings.delay_seconds = 0.1f;
    settings.span_seconds = 1.1f;
    delay_buffers buffers = allocate_delay_buffers(settings);
    const double ratio = correction_ratio(ppm, 0.0, RATE);

    // Enough chunks for a second of settling and then the FFT's frames.
    const int64_t wanted = RATE + FFT_SIZE + CHUNK_FRAMES;
    std::vector<float> before, after;
    unsigned char* area = buffers.playback_block + settings.output_channel * STAGING_AREA_BYTES;
    for (int64_t frame = 0; static_cast<int64_t>(after.size()) < wanted; frame += CHUNK_FRAMES) {
        for (int32_t i = 0; i < CHUNK_FRAMES; ++i) {
            const int32_t value = tone_sample(frame + i);
            put_s24(value, area + BYTES_PER_SAMPLE * i);
            before.push_back(static_cast<float>(value) / 8388608.0f);
        }
        const int32_t made = resample_playback(settings, buffers, ratio, CHUNK_FRAMES).frames_out;
        for (int32_t i = 0; i < made; ++i) after.push_back(s24_to_float(area + BYTES_PER_SAMPLE * i));
    }
    release_delay_buffers(buffers);

    // From the second second on: the resampler's start is behind it.
    const std::vector<float> before_part(before.begin() + RATE, before.begin() + RATE + FFT_SIZE);
    const std::vector<float> after_part(after.begin() + RATE, after.begin() + RATE + FFT_SIZE);
    const std::vector<double> in = spectrum_db(before_part);
    const std::vector<double> out = spectrum_db(after_part);
    std::printf("# hz before_db after_db (1 kHz tone, 48 kHz, ratio %.9f for %.0f ppm)\n",
                ratio, ppm);
    for (size_t k = 0; k < in.size(); ++k)
        std::printf("%.3f %.2f %.2f\n", static_cast<double>(k) * RATE / FFT_SIZE, in[k], out[k]);
    std::fprintf(stderr,
                 "ratio %.9f (%.0f ppm): strongest component 200 Hz or more from the tone: before %.1f dB, "
                 "after %.1f dB\n",
                 ratio, ppm, strongest_other(in), strongest_other(out));
    return 0;
}
