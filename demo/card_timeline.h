// Laying what the fake card moved onto its own clock. The card's files hold
// frames in the order they were transferred; its log says when each stream
// was (re)started. An under-run or over-run leaves a gap in time that the
// file does not show, so the delay heard at the card is measured on the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The frames a stream moved between one prepare and the next, with the frame
// index (on the card's clock) at which the first of them was played or captured.
struct stream_run {
    bool started = false;     // never started: the frames were queued but not played
    uint64_t start_index = 0;
    uint64_t first_frame = 0; // where the run's frames begin in the stream's file
    uint64_t frame_count = 0;
};

// The runs of one direction ("playback" or "capture") from the card's log text.
std::vector<stream_run> runs_from_log(const std::string& log_text, const std::string& direction);

// The file's frames placed at their frame index minus origin_index, silence
// where nothing was moved; frames before the origin are dropped.
std::vector<uint8_t> lay_on_clock(const std::vector<uint8_t>& raw, size_t frame_bytes,
                                  const std::vector<stream_run>& runs, uint64_t origin_index);

// Under-runs or over-runs the log reports for a direction, each one that a
// later transfer of that direction follows: gaps in the audio, not the
// under-run that ends playback once its last frame has been played.
int xruns_in_log(const std::string& log_text, const std::string& direction);
