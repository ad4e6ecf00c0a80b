// Micro-benchmarks of one cycle's copies at the default geometry (44100 Hz,
// 3 s delay: ring_size 1048576, delay_bytes 396900, of which the rings hold
// all but the silence queued on playback at the start; chunk 4096 frames =
// 12288 bytes per channel), each beside memcpy of the same number of bytes.
//
//   into_ring/*     staging -> capture ring        (copy_into_ring)
//   ring_to_ring/*  capture ring -> delay ring     (copy_ring_to_ring)
//   out_of_ring/*   delay ring -> playback staging (copy_out_of_ring)
//   cycle/mode_N/*  all of one cycle's copies      (pass_through_rings)
//   walk/mode_N/*   cycles one after another, write_pos moving through the
//                   rings as in a run (caches see the whole ring footprint)
//
// no_split: no copy crosses a ring's end; split: the chunk is cut 6144 bytes
// before the end; memcpy: plain memcpy of the same byte count, at the
// no_split addresses (for walk: the same addresses, in rings with room for a
// chunk past the end, so nothing is ever cut).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delay_buffers.h"
#include "settings.h"
#include "rings.h"

namespace {

constexpr int32_t CHUNK_BYTES = STAGING_FRAMES * BYTES_PER_SAMPLE;  // 12288
constexpr int32_t SPLIT_BEFORE_END = 6144;

run_settings default_settings(int32_t mode) {
    run_settings settings;
    settings.device_name = "null";
    settings.route_mode = mode;
    settings.input_channel = 0;
    settings.output_channel = 0;
    settings.channel_count = 2;
    settings.delay_seconds = DEFAULT_DELAY_SECONDS;
    settings.span_seconds = DEFAULT_DELAY_SECONDS + 1.0f;
    settings.sample_rate = DEFAULT_SAMPLE_RATE;
    return settings;
}

// The product's own buffers at the default geometry, every page touched.
struct bench_buffers {
    run_settings settings;
    delay_buffers buffers;
    int32_t ring_delay_bytes = 0;
};

bench_buffers make_buffers(int32_t mode) {
    bench_buffers f;
    f.settings = default_settings(mode);
    f.buffers = allocate_delay_buffers(f.settings);
    // The rings delay by the delay less the usual card's cushion, as the loop sets them.
    f.ring_delay_bytes = f.buffers.delay_bytes - BYTES_PER_SAMPLE * 2 * STAGING_FRAMES;
    if (f.buffers.ring_size != 1048576 || f.buffers.delay_bytes != 396900) {
        std::fprintf(stderr, "unexpected geometry: ring_size %d, delay_bytes %d\n",
                     f.buffers.ring_size, f.buffers.delay_bytes);
        std::exit(1);
    }
    const auto ring = static_cast<size_t>(f.buffers.ring_size);
    std::memset(f.buffers.capture_block, 0x5a, 2 * static_cast<size_t>(STAGING_AREA_BYTES));
    std::memset(f.buffers.playback_block, 0xa5, 2 * static_cast<size_t>(STAGING_AREA_BYTES));
    std::memset(f.buffers.capture_ring_a, 1, ring);
    std::memset(f.buffers.delay_ring_a, 2, ring);
    std::memset(f.buffers.capture_ring_b, 3, ring);
    std::memset(f.buffers.delay_ring_b, 4, ring);
    return f;
}

// How far ahead of write_pos the delayed copy lands: the delay less the
// cushion of silence that playback holds.
int32_t ring_delay(const bench_buffers& f) {
    return f.ring_delay_bytes;
}

// A write position SPLIT_BEFORE_END bytes before the ring's end: the chunk is cut in two.
int32_t split_pos(const bench_buffers& f) { return f.buffers.ring_size - SPLIT_BEFORE_END; }

void finish(benchmark::State& state, bench_buffers& f, int64_t bytes_per_iteration) {
    state.SetBytesProcessed(state.iterations() * bytes_per_iteration);
    release_delay_buffers(f.buffers);
}

// --- into the capture ring ---------------------------------------------------

void into_ring(benchmark::State& state, bool split) {
    bench_buffers f = make_buffers(ROUTE_MONO_TO_ONE);
    const int32_t pos = split ? split_pos(f) : 0;
    for (auto _ : state) {
        copy_into_ring(f.buffers.capture_ring_a, f.buffers.ring_size, pos, f.buffers.capture_block,
                       CHUNK_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state, f, CHUNK_BYTES);
}

void into_ring_memcpy(benchmark::State& state) {
    bench_buffers f = make_buffers(ROUTE_MONO_TO_ONE);
    for (auto _ : state) {
        std::memcpy(f.buffers.capture_ring_a, f.buffers.capture_block, CHUNK_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state, f, CHUNK_BYTES);
}

// --- the delayed copy --------------------------------------------------------

enum class delayed_split { none, source, destination };

void ring_to_ring(benchmark::State& state, delayed_split split) {
    bench_buffers f = make_buffers(ROUTE_MONO_TO_ONE);
    const int32_t ring = f.buffers.ring_size;
    const int32_t delay = ring_delay(f);
    int32_t write_pos = 0;
    if (split == delayed_split::source) write_pos = split_pos(f);
    if (split == delayed_split::destination) write_pos = ring - delay - SPLIT_BEFORE_END;
    const int32_t delayed_pos = (write_pos + delay) % ring;
    for (auto _ : state) {
        copy_ring_to_ring(f.buffers.delay_ring_a, delayed_pos, f.buffers.capture_ring_a, write_pos,
                          CHUNK_BYTES, ring);
        benchmark::ClobberMemory();
    }
    finish(state, f, CHUNK_BYTES);
}

void ring_to_ring_memcpy(benchmark::State& state) {
    bench_buffers f = make_buffers(ROUTE_MONO_TO_ONE);
    const int32_t delay = ring_delay(f);
    for (auto _ : state) {
        std::memcpy(f.buffers.delay_ring_a + delay, f.buffers.capture_ring_a, CHUNK_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state, f, CHUNK_BYTES);
}

// --- out to playback staging -------------------------------------------------

void out_of_ring(benchmark::State& state, bool split) {
    bench_buffers f = make_buffers(ROUTE_MONO_TO_ONE);
    const int32_t pos = split ? split_pos(f) : 0;
    for (auto _ : state) {
        copy_out_of_ring(f.buffers.playback_block, f.buffers.delay_ring_a, f.buffers.ring_size, pos,
                         CHUNK_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state, f, CHUNK_BYTES);
}

void out_of_ring_memcpy(benchmark::State& state) {
    bench_buffers f = make_buffers(ROUTE_MONO_TO_ONE);
    for (auto _ : state) {
        std::memcpy(f.buffers.playback_block, f.buffers.delay_ring_a, CHUNK_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state, f, CHUNK_BYTES);
}

// --- one whole cycle ---------------------------------------------------------

int copies_for(int32_t mode) {
    return mode == ROUTE_STEREO_TO_STEREO ? 6 : mode == ROUTE_MONO_TO_BOTH ? 4 : 3;
}

void cycle(benchmark::State& state, int32_t mode, bool split) {
    bench_buffers f = make_buffers(mode);
    const int32_t pos = split ? split_pos(f) : 0;
    for (auto _ : state) {
        pass_through_rings(f.settings, f.buffers, pos, f.ring_delay_bytes, 0, 0, CHUNK_BYTES);
        benchmark::ClobberMemory();
    }
    finish(state, f, static_cast<int64_t>(copies_for(mode)) * CHUNK_BYTES);
}

// The same copies as pass_through_rings, as plain memcpy: staging -> capture
// ring at now -> delay ring at later, delay ring at now -> staging.
void cycle_copies_memcpy(const delay_buffers& b, int32_t mode, int32_t now, int32_t later) {
    const bool stereo = mode == ROUTE_STEREO_TO_STEREO;
    std::memcpy(b.capture_ring_a + now, b.capture_block, CHUNK_BYTES);
    if (stereo) std::memcpy(b.capture_ring_b + now, b.capture_block + STAGING_AREA_BYTES, CHUNK_BYTES);
    std::memcpy(b.delay_ring_a + later, b.capture_ring_a + now, CHUNK_BYTES);
    if (stereo) std::memcpy(b.delay_ring_b + later, b.capture_ring_b + now, CHUNK_BYTES);
    std::memcpy(b.playback_block, b.delay_ring_a + now, CHUNK_BYTES);
    if (stereo)
        std::memcpy(b.playback_block + STAGING_AREA_BYTES, b.delay_ring_b + now, CHUNK_BYTES);
    else if (mode == ROUTE_MONO_TO_BOTH)
        std::memcpy(b.playback_block + STAGING_AREA_BYTES, b.delay_ring_a + now, CHUNK_BYTES);
}

void cycle_memcpy(benchmark::State& state, int32_t mode) {
    bench_buffers f = make_buffers(mode);
    for (auto _ : state) {
        cycle_copies_memcpy(f.buffers, mode, 0, ring_delay(f));
        benchmark::ClobberMemory();
    }
    finish(state, f, static_cast<int64_t>(copies_for(mode)) * CHUNK_BYTES);
}

// --- cycles in sequence, as a run makes them ---------------------------------

void walk(benchmark::State& state, int32_t mode) {
    bench_buffers f = make_buffers(mode);
    const int32_t ring = f.buffers.ring_size;
    int32_t pos = 0;
    for (auto _ : state) {
        pass_through_rings(f.settings, f.buffers, pos, f.ring_delay_bytes, 0, 0, CHUNK_BYTES);
        benchmark::ClobberMemory();
        pos += CHUNK_BYTES;
        if (pos >= ring) pos -= ring;
    }
    finish(state, f, static_cast<int64_t>(copies_for(mode)) * CHUNK_BYTES);
}

// Rings of the same size with a chunk of room past the end: the same
// addresses as walk, but every copy is one memcpy.
void walk_memcpy(benchmark::State& state, int32_t mode) {
    bench_buffers f = make_buffers(mode);  // for its staging blocks and geometry
    delay_buffers padded = f.buffers;
    const int32_t ring = padded.ring_size;
    const int32_t delay = ring_delay(f);
    std::vector<unsigned char> rings[4];
    for (auto& r : rings) r.assign(static_cast<size_t>(ring + CHUNK_BYTES), 7);
    padded.capture_ring_a = rings[0].data();
    padded.delay_ring_a = rings[1].data();
    padded.capture_ring_b = rings[2].data();
    padded.delay_ring_b = rings[3].data();
    int32_t pos = 0;
    for (auto _ : state) {
        int32_t later = pos + delay;
        if (later >= ring) later -= ring;
        cycle_copies_memcpy(padded, mode, pos, later);
        benchmark::ClobberMemory();
        pos += CHUNK_BYTES;
        if (pos >= ring) pos -= ring;
    }
    finish(state, f, static_cast<int64_t>(copies_for(mode)) * CHUNK_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("into_ring/no_split", into_ring, false);
    benchmark::RegisterBenchmark("into_ring/split", into_ring, true);
    benchmark::RegisterBenchmark("into_ring/memcpy", into_ring_memcpy);
    benchmark::RegisterBenchmark("ring_to_ring/no_split", ring_to_ring, delayed_split::none);
    benchmark::RegisterBenchmark("ring_to_ring/split_source", ring_to_ring, delayed_split::source);
    benchmark::RegisterBenchmark("ring_to_ring/split_destination", ring_to_ring,
                                 delayed_split::destination);
    benchmark::RegisterBenchmark("ring_to_ring/memcpy", ring_to_ring_memcpy);
    benchmark::RegisterBenchmark("out_of_ring/no_split", out_of_ring, false);
    benchmark::RegisterBenchmark("out_of_ring/split", out_of_ring, true);
    benchmark::RegisterBenchmark("out_of_ring/memcpy", out_of_ring_memcpy);
    for (int32_t mode : {ROUTE_MONO_TO_ONE, ROUTE_STEREO_TO_STEREO, ROUTE_MONO_TO_BOTH}) {
        const std::string prefix = "cycle/mode_" + std::to_string(mode);
        benchmark::RegisterBenchmark((prefix + "/no_split").c_str(), cycle, mode, false);
        benchmark::RegisterBenchmark((prefix + "/split").c_str(), cycle, mode, true);
        benchmark::RegisterBenchmark((prefix + "/memcpy").c_str(), cycle_memcpy, mode);
    }
    for (int32_t mode : {ROUTE_MONO_TO_ONE, ROUTE_STEREO_TO_STEREO, ROUTE_MONO_TO_BOTH}) {
        const std::string prefix = "walk/mode_" + std::to_string(mode);
        benchmark::RegisterBenchmark((prefix + "/rings").c_str(), walk, mode);
        benchmark::RegisterBenchmark((prefix + "/memcpy").c_str(), walk_memcpy, mode);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
