#include "pcm_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "delay_buffers.h"
#include "pacing.h"

namespace {

// The failure's message, then the hint for it, if any.
[[noreturn]] void fail_on_stderr(const char* format, int error, open_step step,
                                 const char* device_name) {
    std::fflush(stdout);  // a log of both streams reads in the order things happened
    std::fprintf(stderr, format, snd_strerror(error));
    std::fputs(open_failure_hint(step, error, device_name).c_str(), stderr);
    std::exit(1);
}

void end_on_wrong_shape(const snd_pcm_hw_params_t* params, snd_pcm_stream_t direction,
                        int channel_count, const std::string& device_name) {
    const std::string problem = check_installed_shape(params, direction, channel_count);
    if (problem.empty()) return;
    std::fflush(stdout);
    std::fputs(problem.c_str(), stderr);
    std::fputs(open_failure_hint(OPEN_STEP_SHAPE, 0, device_name).c_str(), stderr);
    std::exit(1);
}

// How to reach the same device through ALSA's converting plug layer, as typed
// in a shell, or "" when there is no such spelling.
std::string converting_name(const std::string& device_name) {
    if (device_name.rfind("plug", 0) == 0) return "";  // converts already
    if (device_name.rfind("hw:", 0) == 0) return "plug" + device_name;
    if (device_name.empty() ||
        device_name.find_first_of("'\"\\ ") != std::string::npos)
        return "";
    // A name with arguments goes to plug: in double quotes, which the shell must keep.
    if (device_name.find_first_of(":,=") != std::string::npos)
        return "'plug:\"" + device_name + "\"'";
    return "plug:" + device_name;
}

// The access the transfers take a stream on as it is: one buffer per channel,
// or on playback the channels interleaved (see configure_stream).
bool taken_as_is(snd_pcm_access_t access, snd_pcm_stream_t direction) {
    return access == SND_PCM_ACCESS_RW_NONINTERLEAVED ||
           (direction == SND_PCM_STREAM_PLAYBACK && access == SND_PCM_ACCESS_RW_INTERLEAVED);
}

// The access installed where the transfers take it as it is; nothing where
// the stream goes through ALSA's plug layer.
std::optional<snd_pcm_access_t> read_write_access(const snd_pcm_hw_params_t* params,
                                                  snd_pcm_stream_t direction) {
    snd_pcm_access_t access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    if (snd_pcm_hw_params_get_access(params, &access) < 0 || !taken_as_is(access, direction))
        return std::nullopt;
    return access;
}

void note_plug_layer(const std::string& plug_name) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Opened as %s: the device does not offer non-interleaved read/write access; "
                 "ALSA's plug layer converts.\n",
                 plug_name.c_str());
}

}  // namespace

std::string plug_device_name(const std::string& device_name) {
    // Quoted, so that a name with its own arguments (hw:1,0) stays one argument.
    std::string name = "plug:\"";
    for (const char c : device_name) {
        if (c == '"' || c == '\\') name += '\\';
        name += c;
    }
    return name + "\"";
}

int configure_stream(snd_pcm_t* handle, snd_pcm_stream_t direction, snd_pcm_hw_params_t* params,
                     int channel_count, unsigned int* rate_request,
                     snd_pcm_uframes_t* period_request, snd_pcm_uframes_t* buffer_request) {
    std::memset(params, 0, snd_pcm_hw_params_sizeof());
    snd_pcm_hw_params_any(handle, params);
    // One buffer per channel where the device offers it. Otherwise playback
    // takes the channels interleaved, put together by the transfers: through
    // the plug layer a server's plugin gets the layer's start threshold, not
    // the stream's (the pulse plugin's prebuffer then wraps to 0, and the
    // server plays on before anything is queued). Capture goes through the
    // plug layer, which reads all the device holds ahead each time: the pulse
    // plugin counts a fragment in its capture report until all of it is read.
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_NONINTERLEAVED;
    if (snd_pcm_hw_params_test_access(handle, params, access) < 0 &&
        direction == SND_PCM_STREAM_PLAYBACK &&
        snd_pcm_hw_params_test_access(handle, params, SND_PCM_ACCESS_RW_INTERLEAVED) == 0)
        access = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_hw_params_set_access(handle, params, access);
    const int format_result = snd_pcm_hw_params_set_format(handle, params, SND_PCM_FORMAT_S24_3LE);
    if (format_result < 0) {
        fail_on_stderr(direction == SND_PCM_STREAM_PLAYBACK ? "Problem setting playback format: %s\n"
                                                            : "Problem setting recording format: %s\n",
                       format_result, OPEN_STEP_FORMAT, snd_pcm_name(handle));
    }
    snd_pcm_hw_params_set_channels(handle, params, static_cast<unsigned int>(channel_count));
    snd_pcm_hw_params_set_rate_near(handle, params, rate_request, nullptr);
    snd_pcm_hw_params_set_period_size_near(handle, params, period_request, nullptr);
    // Four periods of what the device gave, when it gave more than was asked.
    *buffer_request = std::max(*buffer_request, 4 * *period_request);
    snd_pcm_hw_params_set_buffer_size_near(handle, params, buffer_request);
    return snd_pcm_hw_params(handle, params);
}

namespace {

// Opens one stream on `name` and installs its parameters, the requests
// starting at the rate asked for and the given period and buffer; returns the
// installation's result, with the period granted. A failed open ends the run.
int open_and_configure(snd_pcm_t** handle, snd_pcm_stream_t direction, const std::string& name,
                       const run_settings& settings, snd_pcm_hw_params_t* params,
                       snd_pcm_uframes_t period_request, snd_pcm_uframes_t buffer_request,
                       snd_pcm_uframes_t* period_granted) {
    const int result = snd_pcm_open(handle, name.c_str(), direction, 0);
    if (result < 0)
        fail_on_stderr(direction == SND_PCM_STREAM_PLAYBACK
                           ? "Playback device could not be opened: %s\n"
                           : "unable to open pcm record device: %s\n",
                       result, OPEN_STEP_OPEN, settings.device_name.c_str());
    unsigned int rate = settings.sample_rate;
    *period_granted = period_request;
    return configure_stream(*handle, direction, params, settings.channel_count, &rate,
                            period_granted, &buffer_request);
}

}  // namespace

stream_pair open_streams(const run_settings& settings) {
    stream_pair streams;
    snd_pcm_hw_params_t* playback_params;
    snd_pcm_hw_params_t* capture_params;
    snd_pcm_hw_params_alloca(&playback_params);  // stack storage, zero-filled
    snd_pcm_hw_params_alloca(&capture_params);

    // 4096 / 16384 frames, or less for a delay too short to hold those.
    const pacing_request request = request_for_delay(
        compute_ring_geometry(settings.sample_rate, settings.span_seconds, settings.delay_seconds)
            .delay_frames);

    // A stream the transfers do not take as it is (see configure_stream) is
    // opened again through ALSA's plug layer, which converts; capture is then
    // too, where playback went through it, so that both run on the same device.
    std::string device_name = settings.device_name;
    snd_pcm_uframes_t playback_period = 0;
    int result = open_and_configure(&streams.playback, SND_PCM_STREAM_PLAYBACK, device_name,
                                    settings, playback_params, request.period_frames,
                                    request.buffer_frames, &playback_period);
    if (result >= 0 && !read_write_access(playback_params, SND_PCM_STREAM_PLAYBACK)) {
        device_name = plug_device_name(settings.device_name);
        note_plug_layer(device_name);
        snd_pcm_close(streams.playback);
        result = open_and_configure(&streams.playback, SND_PCM_STREAM_PLAYBACK, device_name,
                                    settings, playback_params, request.period_frames,
                                    request.buffer_frames, &playback_period);
    }
    if (result < 0)
        fail_on_stderr("Problem setting playback parameters: %s\n", result, OPEN_STEP_PARAMETERS,
                       settings.device_name.c_str());
    end_on_wrong_shape(playback_params, SND_PCM_STREAM_PLAYBACK, settings.channel_count,
                       settings.device_name);

    // Capture asks for the period that playback was granted, so both move alike.
    snd_pcm_uframes_t capture_period_request = 0;
    snd_pcm_hw_params_get_period_size(playback_params, &capture_period_request, nullptr);
    snd_pcm_uframes_t capture_period = 0;
    int capture_result = open_and_configure(&streams.capture, SND_PCM_STREAM_CAPTURE, device_name,
                                            settings, capture_params, capture_period_request,
                                            request.buffer_frames, &capture_period);
    if (capture_result >= 0 && !read_write_access(capture_params, SND_PCM_STREAM_CAPTURE) &&
        device_name == settings.device_name) {
        device_name = plug_device_name(settings.device_name);
        note_plug_layer(device_name);
        snd_pcm_close(streams.capture);
        capture_result = open_and_configure(&streams.capture, SND_PCM_STREAM_CAPTURE, device_name,
                                            settings, capture_params, capture_period_request,
                                            request.buffer_frames, &capture_period);
    }

    granted_parameters playback_granted;
    granted_parameters capture_granted;
    snd_pcm_hw_params_get_buffer_size(capture_params, &capture_granted.buffer_frames);
    snd_pcm_hw_params_get_buffer_size(playback_params, &playback_granted.buffer_frames);
    snd_pcm_hw_params_get_period_size(capture_params, &capture_granted.period_frames, nullptr);
    snd_pcm_hw_params_get_period_size(playback_params, &playback_granted.period_frames, nullptr);
    snd_pcm_hw_params_get_channels(playback_params, &playback_granted.channels);
    snd_pcm_hw_params_get_channels(capture_params, &capture_granted.channels);
    snd_pcm_hw_params_get_rate(playback_params, &playback_granted.rate_hz, nullptr);
    snd_pcm_hw_params_get_rate(capture_params, &capture_granted.rate_hz, nullptr);

    if (capture_result < 0) {
        std::printf("Could not set record hardware parameters: %s\n", snd_strerror(capture_result));
        print_parameter_report(playback_granted, capture_granted);
        std::fflush(stdout);
        std::fputs(open_failure_hint(OPEN_STEP_PARAMETERS, capture_result, settings.device_name)
                       .c_str(),
                   stderr);
        std::exit(1);
    }
    end_on_wrong_shape(capture_params, SND_PCM_STREAM_CAPTURE, settings.channel_count,
                       settings.device_name);
    streams.playback_access = *read_write_access(playback_params, SND_PCM_STREAM_PLAYBACK);
    return streams;
}

std::string format_parameter_report(const granted_parameters& playback,
                                    const granted_parameters& capture) {
    char rows[256];
    std::snprintf(rows, sizeof rows, "Play\t%i\t%i\t%i\t%i\nRecord\t%i\t%i\t%i\t%i\n",
                  static_cast<int>(playback.period_frames), static_cast<int>(playback.buffer_frames),
                  static_cast<int>(playback.rate_hz), static_cast<int>(playback.channels),
                  static_cast<int>(capture.period_frames), static_cast<int>(capture.buffer_frames),
                  static_cast<int>(capture.rate_hz), static_cast<int>(capture.channels));
    return std::string("Returned Driver Parameters:\n\tBuf 1\tBuf 2\tRate\tChannels\n") + rows +
           "-------------------------\n\n";
}

void print_parameter_report(const granted_parameters& playback, const granted_parameters& capture) {
    const std::string report = format_parameter_report(playback, capture);
    std::fwrite(report.data(), 1, report.size(), stdout);
}

std::string check_installed_shape(const snd_pcm_hw_params_t* params, snd_pcm_stream_t direction,
                                  int channel_count) {
    const char* name = direction == SND_PCM_STREAM_PLAYBACK ? "Playback" : "Record";
    unsigned int channels = 0;
    snd_pcm_access_t access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    char text[160];
    if (snd_pcm_hw_params_get_channels(params, &channels) < 0 ||
        channels != static_cast<unsigned int>(channel_count)) {
        std::snprintf(text, sizeof text,
                      "%s device runs with %u channels, not the %i requested.\n", name, channels,
                      channel_count);
        return text;
    }
    if (snd_pcm_hw_params_get_access(params, &access) < 0 || !taken_as_is(access, direction)) {
        std::snprintf(text, sizeof text,
                      "%s device does not offer non-interleaved read/write access.\n", name);
        return text;
    }
    return {};
}

std::string open_failure_hint(open_step step, int error, const std::string& device_name) {
    if (error == -EBUSY)
        return "Hint: another program (often a sound server) holds the card; "
               "'fuser -v /dev/snd/*' shows which.\n";
    if (step == OPEN_STEP_OPEN) {
        switch (-error) {
            case ENOENT:
            case ENODEV:
            case ENXIO:
                return "Hint: 'delayline --list' lists the device names to use.\n";
            case ECONNREFUSED:  // PulseAudio's plugin without its server
            case EHOSTDOWN:     // PipeWire's
                // Each user reaches only a server of their own: under sudo, or as
                // root, a desktop user's server does not answer either.
                return "Hint: the sound server behind this device is not running for this "
                       "user (a desktop's server does not serve root or sudo); start it, or "
                       "name a card ('delayline --list' lists them).\n";
            case EACCES:
            case EPERM:
                return "Hint: no permission to use the card; 'ls -l /dev/snd' shows who may "
                       "(often the audio group).\n";
            default:
                return "";
        }
    }
    // A failed installation has many causes; a converting device cures none for sure.
    if (step == OPEN_STEP_PARAMETERS) return "";
    const std::string converting = converting_name(device_name);
    if (converting.empty()) return "";
    return "Hint: " + converting +
           " converts the sample format, the channel count and the access on the way; "
           "try it instead of " + device_name + ".\n";
}
