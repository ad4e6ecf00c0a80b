#include "device_profile.h"

#include <cstring>

#include <dirent.h>

namespace {

// Whether the process runs threads besides this one: a device plugin's own,
// started when the streams were opened.
bool plugin_threads_running() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count > 1;
}

// Which server's plugin is behind the capture stream, by the name in its dump.
held_count held_count_of(const stream_pair& streams) {
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return held_count::FILL_LEVELS;
    char* text = nullptr;
    held_count held = held_count::FILL_LEVELS;
    if (snd_pcm_dump(streams.capture, out) >= 0 && snd_output_buffer_string(out, &text) > 0) {
        if (std::strstr(text, "PulseAudio") != nullptr) held = held_count::PULSE_REPORTS;
        else if (std::strstr(text, "PipeWire") != nullptr) held = held_count::PIPEWIRE_REPORTS;
    }
    snd_output_close(out);
    return held;
}

}  // namespace

device_profile detect_device_profile(const stream_pair& streams, uint32_t requested_rate) {
    device_profile profile;
    profile.rate = requested_rate;
    granted_geometry& geometry = profile.geometry;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_current(streams.playback, params) >= 0) {
        unsigned int rate = 0;
        if (snd_pcm_hw_params_get_rate(params, &rate, nullptr) >= 0 && rate > 0) profile.rate = rate;
        snd_pcm_hw_params_get_period_size(params, &geometry.playback_period, nullptr);
        snd_pcm_hw_params_get_buffer_size(params, &geometry.playback_buffer);
    }
    snd_pcm_uframes_t capture_buffer = 0;
    if (snd_pcm_hw_params_current(streams.capture, params) >= 0) {
        snd_pcm_hw_params_get_period_size(params, &geometry.capture_period, nullptr);
        snd_pcm_hw_params_get_buffer_size(params, &capture_buffer);
    }
    // A device on a clock has captured next to nothing the moment capture
    // starts; one without (null, files) has a full buffer at once.
    if (snd_pcm_start(streams.capture) >= 0) {
        const snd_pcm_sframes_t ready = snd_pcm_avail_update(streams.capture);
        geometry.clocked =
            ready < 0 || capture_buffer == 0 || static_cast<snd_pcm_uframes_t>(ready) < capture_buffer;
        snd_pcm_drop(streams.capture);
        snd_pcm_prepare(streams.capture);
    }
    profile.plugin_thread = plugin_threads_running();
    if (profile.plugin_thread) profile.held = held_count_of(streams);
    return profile;
}

device_clock clock_of(const device_profile& profile) {
    if (!profile.geometry.clocked) return device_clock::NONE;
    return profile.plugin_thread ? device_clock::SERVER : device_clock::CARD;
}
