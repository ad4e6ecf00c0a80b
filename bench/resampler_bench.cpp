// What it costs to follow a second clock by resampling: one second of 48 kHz
// float audio, mono and stereo, through each candidate library, in the loop's
// 4096-frame chunks, with a ratio that moves a little every chunk around 1
// (within 200 ppm, as a drift follower's would), the state carried on from one
// second to the next as in a run.
//
//   samplerate/<converter>/<channels>  libsamplerate, src_process with a
//                                      variable ratio (SRC_SINC_FASTEST,
//                                      SRC_SINC_MEDIUM_QUALITY)
//   speexdsp/q<quality>/<channels>     speexdsp's resampler, a new rate pair
//                                      every chunk (set_rate_frac; quality 3
//                                      and 5)
//
// One iteration is one second of audio (48000 input frames, the items of
// items_per_second), so CPU seconds per hour of audio = 3600 x the CPU time
// of an iteration; bench/run prints that table. A library that is not
// installed is left out at build time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#ifdef HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace {

constexpr int RATE = 48000;
constexpr int CHUNK_FRAMES = 4096;
constexpr double PI = 3.14159265358979323846;

// One second of interleaved audio: two tones and a little noise, different on
// each channel, well inside full scale.
std::vector<float> one_second(int channels) {
    std::vector<float> audio(static_cast<size_t>(RATE) * static_cast<size_t>(channels));
    uint32_t noise = 12345;
    for (int f = 0; f < RATE; ++f) {
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(f) / RATE;
            audio[static_cast<size_t>(f * channels + c)] = static_cast<float>(
                0.4 * std::sin(2 * PI * (440.0 + 110.0 * c) * t) +
                0.2 * std::sin(2 * PI * 5000.0 * t) +
                0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
        }
    }
    return audio;
}

// Output frames over input frames for chunk k: within 200 ppm of 1, changing
// every chunk.
double ratio_for(int64_t k) { return 1.0 + 200e-6 * std::sin(0.37 * static_cast<double>(k)); }

// Output room for one chunk at any ratio used here, with a margin.
constexpr int OUT_FRAMES = CHUNK_FRAMES + CHUNK_FRAMES / 64 + 64;

#ifdef HAVE_SAMPLERATE
void samplerate_second(benchmark::State& state, int converter) {
    const int channels = static_cast<int>(state.range(0));
    const std::vector<float> in = one_second(channels);
    std::vector<float> out(static_cast<size_t>(OUT_FRAMES) * static_cast<size_t>(channels));
    int error = 0;
    SRC_STATE* src = src_new(converter, channels, &error);
    if (!src) {
        state.SkipWithError(src_strerror(error));
        return;
    }
    int64_t chunk = 0, produced = 0, consumed = 0;
    for (auto _ : state) {
        for (int at = 0; at < RATE;) {
            SRC_DATA data{};
            data.data_in = in.data() + static_cast<size_t>(at) * static_cast<size_t>(channels);
            data.input_frames = std::min(CHUNK_FRAMES, RATE - at);
            data.data_out = out.data();
            data.output_frames = OUT_FRAMES;
            data.src_ratio = ratio_for(chunk++);
            error = src_process(src, &data);
            if (error) {
                state.SkipWithError(src_strerror(error));
                src_delete(src);
                return;
            }
            at += static_cast<int>(data.input_frames_used);
            consumed += data.input_frames_used;
            produced += data.output_frames_gen;
            benchmark::DoNotOptimize(out.data());
        }
    }
    src_delete(src);
    // A converter that moved nothing would make the figure meaningless.
    if (produced < consumed * 99 / 100) state.SkipWithError("too few frames came out");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RATE);
}

void BM_samplerate_sinc_fastest(benchmark::State& state) { samplerate_second(state, SRC_SINC_FASTEST); }
void BM_samplerate_sinc_medium(benchmark::State& state) {
    samplerate_second(state, SRC_SINC_MEDIUM_QUALITY);
}
BENCHMARK(BM_samplerate_sinc_fastest)->Name("samplerate/sinc_fastest")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_samplerate_sinc_medium)->Name("samplerate/sinc_medium_quality")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_SPEEXDSP
void speexdsp_second(benchmark::State& state, int quality) {
    const int channels = static_cast<int>(state.range(0));
    const std::vector<float> in = one_second(channels);
    std::vector<float> out(static_cast<size_t>(OUT_FRAMES) * static_cast<size_t>(channels));
    // The ratio as the sound servers give it: input over output rate in whole
    // frames per second, so a step of 1/48000 (21 ppm). A finer fraction (a
    // denominator above 65535) overflows the library's 32-bit arithmetic when
    // the ratio changes: set_rate_frac fails with RESAMPLER_ERR_OVERFLOW and
    // the next process call crashes (speexdsp 1.2.1).
    int error = 0;
    SpeexResamplerState* speex = speex_resampler_init(static_cast<spx_uint32_t>(channels), RATE,
                                                      RATE, quality, &error);
    if (!speex) {
        state.SkipWithError(speex_resampler_strerror(error));
        return;
    }
    speex_resampler_skip_zeros(speex);
    int64_t chunk = 0, produced = 0, consumed = 0;
    for (auto _ : state) {
        for (int at = 0; at < RATE;) {
            const auto out_rate = static_cast<spx_uint32_t>(std::lround(RATE * ratio_for(chunk++)));
            error = speex_resampler_set_rate_frac(speex, RATE, out_rate, RATE, out_rate);
            if (error != RESAMPLER_ERR_SUCCESS) {
                state.SkipWithError(speex_resampler_strerror(error));
                speex_resampler_destroy(speex);
                return;
            }
            spx_uint32_t in_frames = static_cast<spx_uint32_t>(std::min(CHUNK_FRAMES, RATE - at));
            spx_uint32_t out_frames = OUT_FRAMES;
            const float* from = in.data() + static_cast<size_t>(at) * static_cast<size_t>(channels);
            error = channels == 1
                        ? speex_resampler_process_float(speex, 0, from, &in_frames, out.data(), &out_frames)
                        : speex_resampler_process_interleaved_float(speex, from, &in_frames, out.data(),
                                                                    &out_frames);
            if (error != RESAMPLER_ERR_SUCCESS) {
                state.SkipWithError(speex_resampler_strerror(error));
                speex_resampler_destroy(speex);
                return;
            }
            at += static_cast<int>(in_frames);
            consumed += in_frames;
            produced += out_frames;
            benchmark::DoNotOptimize(out.data());
        }
    }
    speex_resampler_destroy(speex);
    if (produced < consumed * 99 / 100) state.SkipWithError("too few frames came out");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RATE);
}

void BM_speexdsp_q3(benchmark::State& state) { speexdsp_second(state, 3); }
void BM_speexdsp_q5(benchmark::State& state) { speexdsp_second(state, 5); }
BENCHMARK(BM_speexdsp_q3)->Name("speexdsp/q3")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_speexdsp_q5)->Name("speexdsp/q5")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
