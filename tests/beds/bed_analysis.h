// What the test beds measure in a recording: where the bed signal sits in each
// channel (bit-exact paths), or the lag between two channels by
// cross-correlation (paths that resample or scale).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One channel of a recording as signed 24-bit samples.
using bed_channel = std::vector<int32_t>;

// Splits raw S24_3LE interleaved bytes into channels.
std::vector<bed_channel> bed_split_channels(const std::vector<unsigned char>& raw, int channels);

// An index of the signal: for sequences 0..sequences-1 and frames 0..frames-1,
// which (sequence, frame) a sample value may be.
struct bed_signal_index {
    uint32_t sequences = 0;
    uint32_t frames = 0;
    std::vector<uint32_t> heads;    // by the sample's 24 bits: first entry + 1, 0 for none
    std::vector<uint32_t> next;     // by entry: next entry + 1 with the same value, 0 for none
};

bed_signal_index bed_build_index(uint32_t sequences, uint32_t frames);

// Where the signal sits in one channel. Indices are recording frames; an offset
// is recording index minus signal frame.
struct bed_location {
    bool found = false;
    uint32_t sequence = 0;
    int64_t first = -1;         // first identified frame
    int64_t last = -1;          // last identified frame
    int64_t offset = 0;         // the most common offset
    int64_t exact = 0;          // frames identified at that offset in that sequence
    int64_t other_offsets = 0;  // frames identified elsewhere (another offset or sequence)
    int64_t silent = 0;         // zero frames between first and last (all zero frames when not found)
    int64_t unmatched = 0;      // non-zero frames not identified, between first and last (or all)
    int64_t jumps = 0;          // times the offset changed from one identified frame to the next
    int64_t gaps = 0;           // runs of silent or unmatched frames between first and last
    std::vector<std::string> events;  // the first few jumps and gaps, for a reader
};

bed_location bed_locate(const bed_channel& channel, const bed_signal_index& index);

// The summary line of a location, key=value pairs; channel counted from 1.
std::string bed_format_location(int channel, const bed_location& location);

// Lag (frames, test behind reference) and normalised peak correlation of one window.
struct bed_window_lag {
    int64_t start = 0;
    int64_t lag = 0;
    double corr = 0.0;
};

// Each whole window of `test` against `reference` at lags 0..max_lag.
std::vector<bed_window_lag> bed_cross_correlate(const bed_channel& reference, const bed_channel& test,
                                                int64_t max_lag, int64_t window);

struct bed_lag_summary {
    int64_t lag_median = 0;
    int64_t lag_min = 0;
    int64_t lag_max = 0;
    int64_t windows = 0;
    int64_t weak = 0;   // windows with a peak below 0.5: noise, silence or a gap
    int64_t jumps = 0;  // strong windows whose lag differs from the previous strong one by more than 1
    int64_t gaps = 0;   // runs of 16 or more near-zero samples between the first and last sound
};

// Median, range and jumps over the strong windows; gaps counted in `test`.
bed_lag_summary bed_summarise_lags(const std::vector<bed_window_lag>& lags, const bed_channel& test);

std::string bed_format_lag_summary(const bed_lag_summary& summary);
