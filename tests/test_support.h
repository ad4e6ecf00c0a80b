// Helpers shared by the end-to-end tests: running the built binary against a
// test ALSA configuration, and raw S24_3LE audio files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct process_result {
    int exit_status = -1;  // -1 when the process did not exit normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs the delayline binary with the given arguments (not counting argv[0]).
// With a non-empty alsa_config, ALSA_CONFIG_PATH is set to the stock
// configuration followed by that file. The process is killed after
// timeout_seconds.
process_result run_delayline(const std::vector<std::string>& args,
                             const std::string& alsa_config = "", double timeout_seconds = 120,
                             const std::vector<std::string>& extra_env = {});

// Runs any command (argv[0] is the program path) the same way.
process_result run_command(const std::vector<std::string>& argv, const std::string& alsa_config,
                           double timeout_seconds, const std::vector<std::string>& extra_env = {});

// A fresh directory for one test, removed by nothing (under the build's temp area).
std::string make_test_dir(const std::string& name);
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

// Interleaved S24_3LE audio: frames x channels samples of 3 bytes each.
std::vector<uint8_t> interleave(const std::vector<std::vector<int32_t>>& channels);
std::vector<std::vector<int32_t>> deinterleave(const std::vector<uint8_t>& raw, int channel_count);

// A 24-bit value that differs for every (channel, frame) pair in practice, so
// that a misrouted or misplaced sample shows. Never 0.
int32_t marker_sample(int channel, int64_t frame);

// The output a channel should carry: `input` delayed by delay_frames (silence
// before), over `length` frames.
std::vector<int32_t> delayed(const std::vector<int32_t>& input, int64_t delay_frames,
                             size_t length);

std::string delayline_binary();

// Delay statistics from one "playback delay ..." line of the fake card's log.
struct delay_stats {
    long window = -1;  // -1: the whole run
    long count = 0, median = 0, min = 0, max = 0;
};

// The figure after " key=" in a log line; -1 when the line has none.
long log_figure(const std::string& line, const std::string& key);

// Every "playback delay ..." line of a fake card's log, in order: the windows,
// then the whole run.
std::vector<delay_stats> delay_lines(const std::string& log);

// How many times `part` occurs in `text` (overlaps counted).
size_t count_occurrences(const std::string& text, const std::string& part);
