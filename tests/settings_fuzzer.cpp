// libFuzzer target over the argument reader: any argument vector must end in
// accepted settings or a refusal, without a crash, undefined behaviour or a hang.
// The input is split at zero bytes into the positional arguments.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "delay_buffers.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= 9; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<const char*> argv{"delayline"};
    for (const std::string& word : words) argv.push_back(word.c_str());

    const settings_reading r = read_settings(static_cast<int>(argv.size()), argv.data());
    if (r.echo.rfind("Device = ", 0) != 0) std::abort();
    if (!r.accepted) return 0;

    // What later phases rely on from accepted settings.
    const run_settings& s = r.settings;
    if (s.route_mode < 1 || s.route_mode > 3) std::abort();
    if (s.input_channel < 0 || s.output_channel < 0) std::abort();
    if (s.channel_count < 2 || s.channel_count % 2 != 0) std::abort();
    if (s.channel_count > MAX_CHANNEL_NUMBER + 2) std::abort();
    if (!(s.delay_seconds >= 0.0f && s.delay_seconds <= 600.0f)) std::abort();
    if (s.sample_rate < 32000 || s.sample_rate > 768000) std::abort();
    if (s.timeout_frames < 0) std::abort();
    const ring_geometry g = compute_ring_geometry(s.sample_rate, s.span_seconds, s.delay_seconds);
    if (g.fits && (g.delay_bytes < 0 || g.delay_bytes + STAGING_AREA_BYTES > g.ring_size ||
                   g.delay_bytes % 3 != 0 || (g.ring_size & (g.ring_size - 1)) != 0))
        std::abort();
    return 0;
}
