/*
 * Reads a card's text log and uses it to put transferred frames back where they lay in time.
 * runs_from_log cuts one direction's transfers into runs, and lay_on_clock copies those runs out
 * of the raw bytes. Both rely on first_frame being a running total over that direction's
 * transfers. xruns_in_log scans the same text by itself, and nothing is kept between calls.
 */
#include "card_timeline.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

std::vector<stream_run> runs_from_log(const std::string& log_text, const std::string& direction) {
    std::vector<stream_run> runs;
    uint64_t frames_so_far = 0;
    std::istringstream lines(log_text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string who, event, detail;
        words >> who >> event >> detail;
        if (who != direction) continue;
        // A start or transfer ahead of the first prepare opens a run too, so runs.back() below has
        // an element to refer to.
        if (event == "prepare" || runs.empty()) {
            runs.push_back(stream_run{});
            runs.back().first_frame = frames_so_far;
        }
        if (event == "start" && detail.rfind("index=", 0) == 0) {
            runs.back().started = true;
            runs.back().start_index = std::strtoull(detail.c_str() + 6, nullptr, 10);
        } else if (event == "transfer") {
            const uint64_t frames = std::strtoull(detail.c_str(), nullptr, 10);
            runs.back().frame_count += frames;
            frames_so_far += frames;
        }
    }
    // A prepare with nothing after it (the one before the first cycle, or at the end).
    std::vector<stream_run> moved;
    for (const stream_run& run : runs)
        if (run.frame_count > 0) moved.push_back(run);
    return moved;
}

std::vector<uint8_t> lay_on_clock(const std::vector<uint8_t>& raw, size_t frame_bytes,
                                  const std::vector<stream_run>& runs, uint64_t origin_index) {
    std::vector<uint8_t> laid;
    if (frame_bytes == 0) return laid;
    const uint64_t frames_in_file = raw.size() / frame_bytes;
    for (const stream_run& run : runs) {
        if (!run.started) continue;
        // The log may count more frames than the file holds: first_frame 4 and frame_count 9 over
        // six frames copies two.
        for (uint64_t k = 0; k < run.frame_count && run.first_frame + k < frames_in_file; ++k) {
            const uint64_t index = run.start_index + k;
            // Must precede the subtraction, which is unsigned and would wrap to a huge offset.
            if (index < origin_index) continue;
            const size_t at = static_cast<size_t>(index - origin_index) * frame_bytes;
            // Growing with zeros is what turns a gap between runs into silence.
            if (laid.size() < at + frame_bytes) laid.resize(at + frame_bytes, 0);
            std::memcpy(laid.data() + at, raw.data() + (run.first_frame + k) * frame_bytes,
                        frame_bytes);
        }
    }
    return laid;
}

int xruns_in_log(const std::string& log_text, const std::string& direction) {
    // An xrun counts once a transfer of the same direction follows it: the
    // under-run after the last frame was played out ends the stream, it is
    // no gap in what was heard.
    int count = 0;
    int since_transfer = 0;
    std::istringstream lines(log_text);
    std::string line;
    const std::string transfer = direction + " transfer ";
    while (std::getline(lines, line)) {
        // The whole line must match, so a summary such as "playback xruns=2" adds nothing.
        if (line == direction + " xrun") {
            ++since_transfer;
        } else if (line.rfind(transfer, 0) == 0) {
            count += since_transfer;
            since_transfer = 0;
        }
    }
    return count;
}
