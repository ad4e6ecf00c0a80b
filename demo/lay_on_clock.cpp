// lay_on_clock: the fake card's capture and playback files laid on the card's clock.
//
//   lay_on_clock <card.log> <channels> <captured.raw> <played.raw> <captured-out.raw>
//                <played-out.raw>
//
// The raw files are interleaved S24_3LE with <channels> channels, as the card
// in real-time mode reads and writes them; the log is the card's. Frame 0 of
// both outputs is the moment capture first started, so a sound at frame n of
// captured-out.raw that is played d frames later sits at frame n + d of
// played-out.raw; gaps left by under-runs and over-runs are silence.
// Exit status: 0 when written, 2 on a bad argument, unreadable log or file,
// or a log in which capture never started.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card_timeline.h"

namespace {

bool read_file(const char* path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: lay_on_clock <card.log> <channels> <captured.raw> <played.raw> "
                     "<captured-out.raw> <played-out.raw>\n");
        return 2;
    }
    const long channels = std::strtol(argv[2], nullptr, 10);
    std::string log_text, captured_text, played_text;
    if (channels < 1 || channels > 1024 || !read_file(argv[1], log_text) ||
        !read_file(argv[3], captured_text) || !read_file(argv[4], played_text)) {
        std::fprintf(stderr, "lay_on_clock: bad channel count, or cannot read the log or a file\n");
        return 2;
    }
    const std::vector<stream_run> capture = runs_from_log(log_text, "capture");
    const std::vector<stream_run> playback = runs_from_log(log_text, "playback");
    if (capture.empty() || !capture.front().started) {
        std::fprintf(stderr, "lay_on_clock: the log shows no capture that started\n");
        return 2;
    }
    const uint64_t origin = capture.front().start_index;
    const size_t frame_bytes = 3 * static_cast<size_t>(channels);
    const std::vector<uint8_t> captured(captured_text.begin(), captured_text.end());
    const std::vector<uint8_t> played(played_text.begin(), played_text.end());
    if (!write_file(argv[5], lay_on_clock(captured, frame_bytes, capture, origin)) ||
        !write_file(argv[6], lay_on_clock(played, frame_bytes, playback, origin))) {
        std::fprintf(stderr, "lay_on_clock: cannot write %s or %s\n", argv[5], argv[6]);
        return 2;
    }
    if (!playback.empty() && playback.front().started) {
        const long long lead = static_cast<long long>(playback.front().start_index) -
                               static_cast<long long>(origin);
        const long long frames = lead < 0 ? -lead : lead;
        std::printf("playback started %lld frame%s %s capture; ", frames, frames == 1 ? "" : "s",
                    lead < 0 ? "before" : "after");
    }
    std::printf("the card saw %d capture over-runs and %d playback under-runs\n",
                xruns_in_log(log_text, "capture"), xruns_in_log(log_text, "playback"));
    return 0;
}
