// Opening the playback and capture streams on one device and installing their
// hardware parameters.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

#include "settings.h"

struct stream_pair {
    snd_pcm_t* playback = nullptr;
    snd_pcm_t* capture = nullptr;
    // Playback's read/write access: one buffer per channel, or the channels
    // interleaved where the device offers nothing else (see interleaving.h).
    // Capture is always read one buffer per channel.
    snd_pcm_access_t playback_access = SND_PCM_ACCESS_RW_NONINTERLEAVED;
};

// What one stream's installed configuration holds, for the parameter report.
struct granted_parameters {
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_uframes_t buffer_frames = 0;
    unsigned int rate_hz = 0;
    unsigned int channels = 0;
};

// Opens and configures playback, then capture, on settings.device_name.
// Returns only on success; any failure writes its message and ends the process
// with status 1.
stream_pair open_streams(const run_settings& settings);

// Installs the hardware parameters on one open stream and returns the result of
// snd_pcm_hw_params. The rate, period and buffer requests come in set and go
// out as the device moved them. A refused sample format ends the process with
// status 1.
int configure_stream(snd_pcm_t* handle, snd_pcm_stream_t direction, snd_pcm_hw_params_t* params,
                     int channel_count, unsigned int* rate_request,
                     snd_pcm_uframes_t* period_request, snd_pcm_uframes_t* buffer_request);

// The device name that reaches device_name through ALSA's plug layer, which
// converts access, format and rate: plug:"hw:1,0".
std::string plug_device_name(const std::string& device_name);

// The report written after a failed capture installation.
std::string format_parameter_report(const granted_parameters& playback,
                                    const granted_parameters& capture);
void print_parameter_report(const granted_parameters& playback, const granted_parameters& capture);

// The step of opening a stream that failed, for the hint after its message.
enum open_step : int {
    OPEN_STEP_OPEN,        // snd_pcm_open
    OPEN_STEP_FORMAT,      // the sample format was refused
    OPEN_STEP_PARAMETERS,  // snd_pcm_hw_params
    OPEN_STEP_SHAPE,       // installed with another channel count or access
};

// One line of advice after a failure's message ("Hint: ...\n"), or "" where
// there is none worth giving. error is the library's negative code (0 for a
// wrong shape); device_name the name the stream was opened with.
std::string open_failure_hint(open_step step, int error, const std::string& device_name);

// Empty when the installed configuration has the shape the transfers need
// (channel_count channels, non-interleaved read/write access, or interleaved
// on playback); otherwise the message that ends the run.
std::string check_installed_shape(const snd_pcm_hw_params_t* params, snd_pcm_stream_t direction,
                                  int channel_count);
