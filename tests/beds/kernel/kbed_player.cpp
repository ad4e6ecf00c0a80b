// The kernel bed's player-recorder: plays the bed signal on one PCM and records
// another, both started by one trigger (snd_pcm_link), so that a recorded
// index minus a played index is a delay on the card's own clock.
//
//   kbed_player <play_dev|-> <capture_dev|-> <channels> <rate> <period> <buffer>
//               <s24|s16> <max_seconds> <recording.raw|-> <stop_file|->
//
// Playback channel c (from 0) carries signal sequence c, frame i at played index
// i; with s16 it plays silence (a clock for another card, or a load on one).
// Capture is written raw, interleaved, in the stream's format. The run ends
// after max_seconds of frames, or once stop_file exists. The last line printed
// tells what the card granted and whether this side kept up: any over- or
// under-run here is the bed's fault, not the program's under test.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bed_signal.h"

namespace {

struct stream_setup {
    unsigned int channels = 0;
    unsigned int rate = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_S24_3LE;
};

struct run_report {
    int64_t played = 0;
    int64_t recorded = 0;
    int playback_xruns = 0;
    int capture_xruns = 0;
    std::string first_error;
};

[[noreturn]] void fail(const char* what, const char* device, int code) {
    std::printf("player: error %s %s: %s\n", what, device, snd_strerror(code));
    std::exit(2);
}

// Opens one direction with the bed's geometry; the granted values are written back.
snd_pcm_t* open_stream(const char* device, snd_pcm_stream_t direction, stream_setup& setup) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device, direction, 0);
    if (err < 0) fail("opening", device, err);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, setup.format)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, setup.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, setup.rate, 0)) < 0)
        fail("setting access, format, channels or rate on", device, err);
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &setup.period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &setup.buffer);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) fail("installing parameters on", device, err);
    snd_pcm_hw_params_get_period_size(hw, &setup.period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &setup.buffer);

    // Only our own snd_pcm_start starts the streams: the prefill must not.
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);
    snd_pcm_sw_params_set_avail_min(pcm, sw, setup.period);
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) fail("installing software parameters on", device, err);
    return pcm;
}

// Fills `frames` frames of the signal from played index `first` (s24) or zeros (s16).
void fill_signal(std::vector<unsigned char>& block, const stream_setup& setup, int64_t first,
                 snd_pcm_uframes_t frames) {
    const size_t frame_bytes = static_cast<size_t>(snd_pcm_format_physical_width(setup.format) / 8) *
                               setup.channels;
    block.resize(frames * frame_bytes);
    if (setup.format != SND_PCM_FORMAT_S24_3LE) {
        std::memset(block.data(), 0, block.size());
        return;
    }
    for (snd_pcm_uframes_t f = 0; f < frames; ++f)
        for (unsigned int c = 0; c < setup.channels; ++c)
            bed_pack_s24(bed_sample(c, static_cast<uint64_t>(first) + f),
                         &block[(f * setup.channels + c) * 3]);
}

void note_error(run_report& report, const char* what, long code) {
    if (report.first_error.empty())
        report.first_error = std::string(what) + ":" + snd_strerror(static_cast<int>(code));
}

// Writes what playback has room for; false after an error that ends the run.
bool feed_playback(snd_pcm_t* pcm, const stream_setup& setup, std::vector<unsigned char>& block,
                   run_report& report) {
    const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
    if (room < 0) {
        if (room == -EPIPE) ++report.playback_xruns;
        note_error(report, "playback", room);
        return false;
    }
    if (room == 0) return true;
    fill_signal(block, setup, report.played, static_cast<snd_pcm_uframes_t>(room));
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm, block.data(), static_cast<snd_pcm_uframes_t>(room));
    if (written < 0) {
        if (written == -EPIPE) ++report.playback_xruns;
        note_error(report, "playback", written);
        return false;
    }
    report.played += written;
    return true;
}

// Reads what capture holds into the recording; false after an error that ends the run.
bool drain_capture(snd_pcm_t* pcm, const stream_setup& setup, std::vector<unsigned char>& block,
                   FILE* recording, run_report& report) {
    const snd_pcm_sframes_t ready = snd_pcm_avail_update(pcm);
    if (ready < 0) {
        if (ready == -EPIPE) ++report.capture_xruns;
        note_error(report, "capture", ready);
        return false;
    }
    if (ready == 0) return true;
    const size_t frame_bytes =
        static_cast<size_t>(snd_pcm_format_physical_width(setup.format) / 8) * setup.channels;
    block.resize(static_cast<size_t>(ready) * frame_bytes);
    const snd_pcm_sframes_t got =
        snd_pcm_readi(pcm, block.data(), static_cast<snd_pcm_uframes_t>(ready));
    if (got < 0) {
        if (got == -EPIPE) ++report.capture_xruns;
        note_error(report, "capture", got);
        return false;
    }
    if (recording) std::fwrite(block.data(), frame_bytes, static_cast<size_t>(got), recording);
    report.recorded += got;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::fputs("usage: kbed_player <play_dev|-> <capture_dev|-> <channels> <rate> <period> "
                   "<buffer> <s24|s16> <max_seconds> <recording.raw|-> <stop_file|->\n",
                   stderr);
        return 2;
    }
    const std::string play_device = argv[1];
    const std::string capture_device = argv[2];
    stream_setup requested;
    requested.channels = static_cast<unsigned int>(std::atoi(argv[3]));
    requested.rate = static_cast<unsigned int>(std::atoi(argv[4]));
    requested.period = static_cast<snd_pcm_uframes_t>(std::atol(argv[5]));
    requested.buffer = static_cast<snd_pcm_uframes_t>(std::atol(argv[6]));
    requested.format = std::strcmp(argv[7], "s16") == 0 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S24_3LE;
    const double max_seconds = std::atof(argv[8]);
    const std::string recording_path = argv[9];
    const std::string stop_path = argv[10];

    stream_setup play_setup = requested;
    stream_setup capture_setup = requested;
    snd_pcm_t* playback = play_device == "-" ? nullptr
                                             : open_stream(play_device.c_str(), SND_PCM_STREAM_PLAYBACK, play_setup);
    snd_pcm_t* capture = capture_device == "-" ? nullptr
                                               : open_stream(capture_device.c_str(), SND_PCM_STREAM_CAPTURE, capture_setup);
    if (!playback && !capture) return 2;
    FILE* recording = nullptr;
    if (capture && recording_path != "-") {
        recording = std::fopen(recording_path.c_str(), "wb");
        if (!recording) {
            std::printf("player: error cannot write %s\n", recording_path.c_str());
            return 2;
        }
    }

    run_report report;
    std::vector<unsigned char> play_block;
    std::vector<unsigned char> capture_block;
    int err = 0;
    if (playback && capture && (err = snd_pcm_link(playback, capture)) < 0)
        fail("linking", capture_device.c_str(), err);
    if (playback && (err = snd_pcm_prepare(playback)) < 0) fail("preparing", play_device.c_str(), err);
    if (capture && (err = snd_pcm_prepare(capture)) < 0) fail("preparing", capture_device.c_str(), err);
    if (playback && !feed_playback(playback, play_setup, play_block, report))
        fail("prefilling", play_device.c_str(), -EIO);
    // Linked: one start starts both, on the same tick of the card.
    err = snd_pcm_start(playback ? playback : capture);
    if (err < 0) fail("starting", playback ? play_device.c_str() : capture_device.c_str(), err);
    std::puts("player: started");
    std::fflush(stdout);

    const int64_t limit = static_cast<int64_t>(max_seconds * requested.rate);
    bool running = true;
    while (running) {
        if (stop_path != "-" && access(stop_path.c_str(), F_OK) == 0) break;
        snd_pcm_wait(capture ? capture : playback, 500);
        if (capture)
            running = drain_capture(capture, capture_setup, capture_block, recording, report);
        if (running && playback) running = feed_playback(playback, play_setup, play_block, report);
        if ((capture ? report.recorded : report.played) >= limit) break;
    }
    if (playback) snd_pcm_drop(playback);
    if (capture) snd_pcm_drop(capture);
    if (recording) std::fclose(recording);
    const stream_setup& shown = capture ? capture_setup : play_setup;
    std::printf("player: played=%lld recorded=%lld playback_xruns=%d capture_xruns=%d rate=%u "
                "channels=%u period=%lu buffer=%lu play_period=%lu play_buffer=%lu error=%s\n",
                static_cast<long long>(report.played), static_cast<long long>(report.recorded),
                report.playback_xruns, report.capture_xruns, shown.rate, shown.channels,
                static_cast<unsigned long>(shown.period), static_cast<unsigned long>(shown.buffer),
                static_cast<unsigned long>(play_setup.period),
                static_cast<unsigned long>(play_setup.buffer),
                report.first_error.empty() ? "none" : report.first_error.c_str());
    if (playback) snd_pcm_close(playback);
    if (capture) snd_pcm_close(capture);
    return report.first_error.empty() ? 0 : 1;
}
