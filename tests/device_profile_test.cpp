// What kind of device a run has, read off its open streams.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device_profile.h"

namespace {

// Checks how a run's device is classified: which program serves the PulseAudio socket, how the
// frames held at the start are counted, how long PipeWire's cycle is, and what ALSA's null device
// looks like. Most tests are tables over functions of plain values. One forks a child that poses
// as a server and connects to it, and that connection has to stay open until the check is done.
// The last opens real ALSA streams and closes them itself.
TEST(DeviceProfile, EachPulseServerIsKnownByItsProcess) {
    struct row {
        const char* why;
        const char* name;
        const char* command_line;
        pulse_server server;
    };
    // The process name alone does not settle it: two rows are both named "pipewire", and only the
    // one whose command line mentions pipewire-pulse.conf counts as a server. The pulseaudio-dlna
    // row requires the whole name to match, not a prefix.
    const row rows[] = {
        {"PulseAudio's daemon", "pulseaudio", "/usr/bin/pulseaudio --daemonize=no ",
         pulse_server::PULSEAUDIO},
        {"PipeWire's server, as a desktop starts it", "pipewire-pulse", "/usr/bin/pipewire-pulse ",
         pulse_server::PIPEWIRE},
        {"PipeWire started on that server's configuration", "pipewire",
         "pipewire -c pipewire-pulse.conf ", pulse_server::PIPEWIRE},
        {"PipeWire's own graph: no PulseAudio server", "pipewire", "/usr/bin/pipewire ",
         pulse_server::NONE},
        {"systemd, which hands a socket-activated server its socket", "systemd",
         "/lib/systemd/systemd --user ", pulse_server::NONE},
        {"a name that only begins like the daemon's", "pulseaudio-dlna", "pulseaudio-dlna ",
         pulse_server::NONE},
        {"nothing read", "", "", pulse_server::NONE},
    };
    for (const row& r : rows)
        EXPECT_EQ(pulse_server_of(r.name, r.command_line), r.server) << r.why;
}

// A process under a server's name listening on a local socket, and this
// process's connection to it.
struct named_server {
    // The -1 defaults mean "nothing to release", so hang_up accepts a server that failed to start
    // at any stage.
    pid_t pid = -1;
    int connection = -1;
};

named_server serve_as(const char* name) {
    // Zeroing the address leaves the first byte of sun_path at zero, which is what marks a Linux
    // socket name as abstract. The text is therefore written from the second byte on.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing on the file system to clean up.
    const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                     "delayline-test-%d", static_cast<int>(getpid()));
    // An abstract name is delimited by this length and not by a terminator, so trailing zeros
    // would become part of it. For process 1234 the text has 19 characters, giving 2 + 1 + 19 = 22
    // bytes. It is computed before the fork, so parent and child use the same name.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    int ready[2];
    if (pipe(ready) != 0) return {};
    named_server server;
    server.pid = fork();
    if (server.pid == 0) {
        // The peer a connection shows is the process that listened: the
        // child takes the name, listens, says so, and waits for the hang-up.
        prctl(PR_SET_NAME, name);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool listening =
            bind(listener, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
            listen(listener, 1) == 0;
        const char said = listening ? 'y' : 'n';
        // The child leaves through _exit so that it does not run the exit handlers or flush the
        // output buffers copied from the test process.
        if (write(ready[1], &said, 1) != 1 || !listening) _exit(1);
        const int answered = accept(listener, nullptr, nullptr);
        char byte;
        // Discards whatever arrives until read returns 0, which happens when the parent closes its
        // end.
        while (answered >= 0 && read(answered, &byte, 1) > 0) {
        }
        _exit(0);
    }
    // The parent must drop its copy of the write end. Otherwise, if the child died before writing,
    // the read below would wait forever instead of seeing end of file.
    close(ready[1]);
    char said = 'n';
    if (server.pid > 0 && read(ready[0], &said, 1) == 1 && said == 'y') {
        server.connection = socket(AF_UNIX, SOCK_STREAM, 0);
        // Connecting succeeds as soon as the child listens, even before it reaches accept, because
        // the connection waits in the backlog.
        if (connect(server.connection, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            close(server.connection);
            server.connection = -1;
        }
    }
    close(ready[0]);
    return server;
}

// The close has to come first: the child exits only when its connection ends, so waiting before
// closing would block forever.
void hang_up(const named_server& server) {
    if (server.connection >= 0) close(server.connection);
    if (server.pid > 0) waitpid(server.pid, nullptr, 0);
}

// The process answering the plugin's socket decides, whatever else runs on
// the machine.
TEST(DeviceProfile, ThePulseServerIsTheOneAnsweringTheSocket) {
    struct row {
        const char* name;
        pulse_server server;
    };
    // Both names fit the 15 characters Linux keeps for a process name; "pipewire-pulse" has 14.
    const row rows[] = {{"pipewire-pulse", pulse_server::PIPEWIRE},
                        {"pulseaudio", pulse_server::PULSEAUDIO}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const named_server server = serve_as(r.name);
        ASSERT_GE(server.connection, 0);
        EXPECT_EQ(pulse_server_in_use(), r.server);
        // The socket name depends only on this process's id, so both rows use the same one.
        // Waiting for the first child to exit frees it for the second.
        hang_up(server);
    }
}

TEST(DeviceProfile, ThePulsePluginsServerAndRateSayHowTheStartCounts) {
    struct row {
        const char* why;
        pulse_server server;
        uint32_t rate;
        held_count held;
    };
    // The rate matters only behind PipeWire, where 44100 differs from the graph's 48000 and forces
    // resampling. Behind PulseAudio both rates give the same answer.
    const row rows[] = {
        {"PulseAudio: its reports", pulse_server::PULSEAUDIO, 48000, held_count::PULSE_REPORTS},
        {"PulseAudio resampling: its reports", pulse_server::PULSEAUDIO, 44100,
         held_count::PULSE_REPORTS},
        {"no server found: PulseAudio's way", pulse_server::NONE, 48000, held_count::PULSE_REPORTS},
        {"PipeWire's at its graph's rate", pulse_server::PIPEWIRE, 48000,
         held_count::FILL_LEVELS_AND_GRAPH_CYCLES},
        {"PipeWire's resampling", pulse_server::PIPEWIRE, 44100,
         held_count::RESAMPLED_PULSE_REPORTS},
    };
    for (const row& r : rows)
        EXPECT_EQ(held_through_pulse_plugin(r.server, r.rate), r.held) << r.why;
}

// The desktop bed's PipeWire (0.3.65) behind its PulseAudio server heard the
// fill levels and two of these cycles in every 48 kHz row: 0.02 s +512,
// 0.05 s +1024, 0.2 to 3 s +4096.
TEST(DeviceProfile, PipeWiresPulseServerCyclesAtTheShortestNodeWithinItsBounds) {
    struct row {
        const char* why;
        snd_pcm_uframes_t capture_period, playback_period, playback_buffer;
        uint32_t rate;
        int64_t cycle;
    };
    // The bounds are 256 and 2048 frames at 48 kHz, scaled to the stream's rate and rounded to
    // nearest: 256 * 44100 / 48000 = 235.2 gives 235, and 2048 * 44100 / 48000 = 1881.6 gives
    // 1882. The last two rows differ only in the playback buffer, which shows that it can shorten
    // the cycle below capture's period.
    const row rows[] = {
        {"0.02 s: a 128-frame period is raised to the server's floor", 128, 128, 4096, 48000, 256},
        {"0.05 s: capture's fragment", 512, 512, 4096, 48000, 512},
        {"0.2 s: capture's fragment, the graph's longest", 2048, 2048, 16384, 48000, 2048},
        {"1.5 s: a 4096-frame period is cut to the graph's longest", 4096, 4096, 16384, 48000, 2048},
        {"44.1 kHz: the floor in the stream's frames", 128, 128, 4096, 44100, 235},
        {"44.1 kHz: the graph's longest in the stream's frames", 4096, 4096, 16384, 44100, 1882},
        {"playback's node shorter: a buffer of two periods and a half", 1024, 1024, 2560, 48000, 512},
        {"playback's node at a period: a buffer of two", 1024, 1024, 2048, 48000, 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        granted_geometry geometry;
        geometry.capture_period = r.capture_period;
        geometry.playback_period = r.playback_period;
        geometry.playback_buffer = r.playback_buffer;
        EXPECT_EQ(pulse_graph_cycle(geometry, r.rate), r.cycle);
    }
}

// ALSA's null device, opened as the run opens it: no clock, no plugin thread,
// the fill levels; the rate and geometry it granted.
TEST(DeviceProfile, NullHasNoClock) {
    run_settings settings;
    settings.device_name = "null";
    settings.channel_count = 2;
    settings.sample_rate = 48000;
    settings.delay_seconds = 0.2f;
    settings.span_seconds = 1.2f;
    stream_pair streams = open_streams(settings);
    const device_profile profile = detect_device_profile(streams, settings.sample_rate);
    EXPECT_EQ(clock_of(profile), device_clock::NONE);
    EXPECT_FALSE(profile.plugin_thread);
    EXPECT_EQ(profile.held, held_count::FILL_LEVELS);
    EXPECT_EQ(profile.rate, 48000u);
    // ALSA chooses these sizes, so the test asks only that they were filled in.
    EXPECT_GT(profile.geometry.playback_buffer, 0u);
    EXPECT_GT(profile.geometry.capture_period, 0u);
    snd_pcm_close(streams.playback);
    snd_pcm_close(streams.capture);
    // Frees the configuration ALSA caches globally when a device is opened, so leak checkers do
    // not report it. It comes after both streams are closed.
    snd_config_update_free_global();
}

}  // namespace
