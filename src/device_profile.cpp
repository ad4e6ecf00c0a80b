#include "device_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Which server's plugin is behind the capture stream, by the name in its
// dump, for streams at `rate`.
held_count held_count_of(const stream_pair& streams, uint32_t rate) {
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return held_count::FILL_LEVELS;
    char* text = nullptr;
    held_count held = held_count::FILL_LEVELS;
    if (snd_pcm_dump(streams.capture, out) >= 0 && snd_output_buffer_string(out, &text) > 0) {
        if (std::strstr(text, "PulseAudio") != nullptr)
            held = held_through_pulse_plugin(pulse_server_in_use(), rate);
        else if (std::strstr(text, "PipeWire") != nullptr) held = held_count::PIPEWIRE_REPORTS;
    }
    snd_output_close(out);
    return held;
}

}  // namespace

pulse_server pulse_server_of(const char* name, const char* command_line) {
    if (std::strcmp(name, "pulseaudio") == 0) return pulse_server::PULSEAUDIO;
    if (std::strncmp(name, "pipewire-pulse", 14) == 0) return pulse_server::PIPEWIRE;
    if (std::strcmp(name, "pipewire") == 0 && std::strstr(command_line, "pipewire-pulse") != nullptr)
        return pulse_server::PIPEWIRE;
    return pulse_server::NONE;
}

namespace {

// What process `pid` is to the pulse plugin, by its name and command line.
pulse_server pulse_server_of_process(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    char name[32] = {};
    if (FILE* file = std::fopen(path, "r")) {
        if (std::fgets(name, sizeof name, file) == nullptr) name[0] = '\0';
        std::fclose(file);
    }
    name[std::strcspn(name, "\n")] = '\0';
    std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    char command_line[512] = {};
    if (FILE* file = std::fopen(path, "r")) {
        const size_t length = std::fread(command_line, 1, sizeof command_line - 1, file);
        std::fclose(file);
        // Arguments are apart by NULs: one string to search.
        for (size_t i = 0; i < length; ++i)
            if (command_line[i] == '\0') command_line[i] = ' ';
    }
    return pulse_server_of(name, command_line);
}

// The server answering one of this process's local sockets: the process
// that listens on it. A socket handed over by systemd (socket activation)
// shows systemd there, which is no server.
pulse_server server_behind_sockets() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return pulse_server::NONE;
    pulse_server server = pulse_server::NONE;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0 ||
            peer.pid == getpid())
            continue;
        const pulse_server found = pulse_server_of_process(peer.pid);
        if (found != pulse_server::NONE) server = found;
    }
    closedir(fds);
    return server;
}

// A server among this user's processes; PulseAudio's own first.
pulse_server server_among_processes() {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return pulse_server::NONE;
    pulse_server server = pulse_server::NONE;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld", pid);
        struct stat st {};
        if (stat(path, &st) != 0 || st.st_uid != getuid()) continue;
        const pulse_server found = pulse_server_of_process(pid);
        if (found == pulse_server::PULSEAUDIO) {
            server = found;
            break;
        }
        if (found == pulse_server::PIPEWIRE) server = found;
    }
    closedir(processes);
    return server;
}

}  // namespace

pulse_server pulse_server_in_use() {
    const pulse_server behind = server_behind_sockets();
    return behind != pulse_server::NONE ? behind : server_among_processes();
}

held_count held_through_pulse_plugin(pulse_server server, uint32_t rate) {
    if (server != pulse_server::PIPEWIRE) return held_count::PULSE_REPORTS;
    return rate == PIPEWIRE_GRAPH_RATE ? held_count::FILL_LEVELS_AND_GRAPH_CYCLES
                                       : held_count::RESAMPLED_PULSE_REPORTS;
}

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
    if (profile.plugin_thread) profile.held = held_count_of(streams, profile.rate);
    return profile;
}

int64_t pulse_graph_cycle(const granted_geometry& geometry, uint32_t rate) {
    const auto period = static_cast<int64_t>(geometry.playback_period);
    const auto buffer = static_cast<int64_t>(geometry.playback_buffer);
    const int64_t playback = buffer > 2 * period ? buffer - 2 * period : period;
    const int64_t asked = std::min(static_cast<int64_t>(geometry.capture_period), playback);
    // The bounds are times on the graph's clock; the stream counts at its own rate.
    const int64_t shortest = (PULSE_MIN_QUANTUM_FRAMES * rate + PIPEWIRE_GRAPH_RATE / 2) /
                             PIPEWIRE_GRAPH_RATE;
    const int64_t longest = (PIPEWIRE_MAX_QUANTUM_FRAMES * rate + PIPEWIRE_GRAPH_RATE / 2) /
                            PIPEWIRE_GRAPH_RATE;
    return std::clamp(asked, shortest, longest);
}

device_clock clock_of(const device_profile& profile) {
    if (!profile.geometry.clocked) return device_clock::NONE;
    return profile.plugin_thread ? device_clock::SERVER : device_clock::CARD;
}

bool through_pulse_plugin(held_count held) {
    return held == held_count::PULSE_REPORTS || held == held_count::FILL_LEVELS_AND_GRAPH_CYCLES ||
           held == held_count::RESAMPLED_PULSE_REPORTS;
}
