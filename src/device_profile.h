// What kind of device the run has, found once after both streams are open and
// before the loop starts, by what it can do; the loop and its units are handed
// this profile and never guess again.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

#include "pacing.h"
#include "pcm_streams.h"

// Whose clock moves the audio, and who moves it.
enum class device_clock {
    // No clock (ALSA's null, the file plugin): capture is there at once and
    // playback takes anything at once.
    NONE,
    // A clock that moves audio in the caller's own calls: a card's devices,
    // and plugins in front of one.
    CARD,
    // A sound server's plugin, which moves the audio between the server and
    // the streams' buffers in a thread of its own. The graph runs both
    // streams on one clock in cycles of its own; the plugin's threads run as
    // ordinary ones, so the loop must never run ahead of them.
    SERVER,
};

// How the start's samples count the frames between capture and playback
// beside the rings: every one of them is heard, the rings make up the rest.
enum class held_count {
    // Frames queued on playback + frames captured and not yet read: a card's
    // streams, and a server's plugin whose reports hold no more than that.
    FILL_LEVELS,
    // Playback's snd_pcm_delay + frames captured and not yet read + capture's
    // snd_pcm_delay: ALSA's pulse plugin. Its reports are the server's
    // latencies of each stream, through the sink to its output and from the
    // source's input, which a listener hears; capture's leaves out what ALSA
    // has read ahead into the stream's buffer.
    PULSE_REPORTS,
    // Playback's snd_pcm_delay + frames captured and not yet read: PipeWire's
    // plugin. Its playback report counts the graph's latency to the sink's
    // output, run down since the graph's last cycle; its capture report
    // counts the frames unread, what the source took since that cycle, and a
    // graph cycle that is not heard: added whole, they would count a cycle
    // twice. The sum is short by what the source took since the cycle, so
    // the largest of a start's samples is the one taken.
    PIPEWIRE_REPORTS,
    // Frames queued on playback + frames captured and not yet read + two
    // graph cycles: ALSA's pulse plugin in front of PipeWire's PulseAudio
    // server, at the graph's own rate. This server's reports move through the
    // start and jump by a fragment after it; the card's sink and source
    // behind it each hold a graph cycle (pulse_graph_cycle) that the fill
    // levels leave out.
    FILL_LEVELS_AND_GRAPH_CYCLES,
    // As PULSE_REPORTS: the pulse plugin in front of PipeWire's PulseAudio
    // server at a rate other than its graph's. The server resamples, and the
    // fill levels seen through the plugin move in lumps of the resamplers'
    // cadence: neither they nor the reports tell the delay heard closer than
    // about 25 ms, and the run says so.
    RESAMPLED_PULSE_REPORTS,
};

// Whether the streams go through ALSA's pulse plugin, to either server.
bool through_pulse_plugin(held_count held);

// PipeWire's PulseAudio server runs each stream's node at the latency its
// buffer asks for: capture's fragment (the period), playback's target length
// less two requests (the buffer less two periods, a period at least). Its
// graph cycles at the shortest of them, within the server's default bounds:
// 256 frames at 48 kHz for a stream (pulse.min.quantum) to the graph's 2048
// (default.clock.max-quantum), on the graph's 48 kHz clock.
constexpr int64_t PULSE_MIN_QUANTUM_FRAMES = 256;
constexpr int64_t PIPEWIRE_MAX_QUANTUM_FRAMES = 2048;
constexpr uint32_t PIPEWIRE_GRAPH_RATE = 48000;

// That graph's cycle in the stream's frames at `rate`.
int64_t pulse_graph_cycle(const granted_geometry& geometry, uint32_t rate);

struct device_profile {
    uint32_t rate = 0;            // the rate the device runs at (Hz)
    granted_geometry geometry;    // what both streams were granted, and whether on a clock
    bool plugin_thread = false;   // a plugin moves the audio in a thread of its own
    held_count held = held_count::FILL_LEVELS;
};

// Reads the profile off the two open streams: the granted rate and
// geometry, whether capture runs on a clock (started once and dropped: a
// clocked device has next to nothing the moment it starts), whether the
// process now runs a plugin's threads, and, for a server's plugin, which
// plugin is behind capture (named in the stream's dump, which ALSA's plug
// layer passes on to the plugin it converts for) and, behind the pulse
// plugin, which server answers its socket (PipeWire's runs as a process of
// PipeWire's name).
device_profile detect_device_profile(const stream_pair& streams, uint32_t requested_rate);

// Which PulseAudio server a process is, by its name and its command line
// (arguments apart by spaces): PulseAudio's own ("pulseaudio"), PipeWire's
// ("pipewire-pulse", or "pipewire" started on that server's configuration),
// or none.
enum class pulse_server { NONE, PULSEAUDIO, PIPEWIRE };
pulse_server pulse_server_of(const char* name, const char* command_line);

// The pulse plugin's server: the process answering one of this process's
// local sockets, or where systemd handed the socket over (it then shows as
// the peer), the server among this user's processes, PulseAudio's first.
// NONE where none is found (a server over the network).
pulse_server pulse_server_in_use();

// How the start's samples count through the pulse plugin to `server`, for
// streams at `rate`: PipeWire's at its graph's rate by the fill levels and
// two graph cycles, resampled by its reports, any other by PulseAudio's.
held_count held_through_pulse_plugin(pulse_server server, uint32_t rate);

// The kind of clock, from the profile.
device_clock clock_of(const device_profile& profile);
