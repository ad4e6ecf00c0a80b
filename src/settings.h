// Command-line settings of one run: reading, echo and checks.
#pragma once

#include <cstdint>
#include <string>

// Units: a sample is 3 bytes (S24_3LE); a frame is one sample on every channel.
constexpr int32_t STAGING_FRAMES = 4096;  // frames in one channel's staging area
constexpr int32_t BYTES_PER_SAMPLE = 3;
constexpr int32_t MIN_SAMPLE_RATE = 32000;  // Hz
constexpr uint32_t DEFAULT_SAMPLE_RATE = 44100;
constexpr float DEFAULT_DELAY_SECONDS = 3.0f;
constexpr float MAX_DELAY_SECONDS = 600.0f;
constexpr int32_t DEFAULT_TIMEOUT_SECONDS = 300;
constexpr uint32_t REQUEST_PERIOD_FRAMES = 4096;
constexpr uint32_t REQUEST_BUFFER_FRAMES = 16384;
constexpr int WAIT_TIMEOUT_MS = 100;
constexpr int32_t MIN_RING_BYTES = 4096;

// Bounds of our own, well above any real interface; beyond them the channel
// arithmetic and the ring sizes would leave their integer ranges.
constexpr int32_t MAX_CHANNEL_NUMBER = 1024;  // counted from 1
constexpr int32_t MAX_SAMPLE_RATE = 768000;   // Hz

enum route_mode_value : int32_t {
    ROUTE_MONO_TO_ONE = 1,
    ROUTE_STEREO_TO_STEREO = 2,
    ROUTE_MONO_TO_BOTH = 3,
};

struct run_settings {
    std::string device_name;
    int32_t route_mode = ROUTE_MONO_TO_ONE;
    int32_t input_channel = 0;   // zero-based
    int32_t output_channel = 0;  // zero-based
    int32_t channel_count = 2;   // even, at least 2
    float delay_seconds = DEFAULT_DELAY_SECONDS;
    float span_seconds = DEFAULT_DELAY_SECONDS + 1.0f;  // seconds the rings hold
    uint32_t sample_rate = DEFAULT_SAMPLE_RATE;         // Hz, as requested
    int32_t timeout_frames = 13230000;                  // run length in frames
};

// What reading the arguments gives: the settings, or a refusal, and in both
// cases the exact text to echo on standard output.
struct settings_reading {
    bool accepted = false;
    run_settings settings;
    std::string echo;
    // Lines for standard error: why a value was refused (one line, the last),
    // or a note on a value that was replaced and does not stop the run.
    std::string notes;
};

// Pure reader of the positional arguments (argv[1] is the device name).
// Needs argc >= 2.
settings_reading read_settings(int argc, const char* const* argv);

// Echoes the settings on standard output, then the notes on standard error
// (standard output flushed first, so that a log of both reads in order); ends
// the process with status 1 on a refused value, otherwise returns the settings.
run_settings parse_settings(int argc, const char* const* argv);

// Integer and real arguments read the way strtol (base 10) and strtod read
// them, then narrowed: integers clamped to 32 bits, reals rounded to float.
int32_t read_integer_argument(const char* text);
float read_real_argument(const char* text);
