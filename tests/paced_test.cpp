// Real-time runs on the fake sound card: its positions move with the clock a
// period at a time, so a late cycle under-runs as on a real card. Each run
// counts the over- and under-run markers and takes the delay from capture to
// playback that the card measured on its own clock (time code in, decoded out).
// Slow (up to a minute each): CTest label "paced", scripts/run-paced-tests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct paced_case {
    const char* name;
    const char* card;  // extra fake card options
    std::vector<std::string> args;  // after the device name
    int32_t rate;
    int64_t delay_frames;  // what the card must measure
    size_t markers;        // "\nPX" and "\nRX" together
    // SIGSTOP for 300 ms, 10 s into the run: the rings (7.9 s at 44100 Hz for a
    // 3 s delay) have gone round once, so audio skipped without silencing it
    // would play what they held a lap ago, 7.9 s too late.
    bool stopped;
    std::string err;  // what standard error must hold
    // Both cores loaded by stress-ng (cpu, vm, io and hdd stressors) for the
    // whole run: a loop that yields to them would under-run.
    bool loaded = false;
};

void PrintTo(const paced_case& c, std::ostream* out) { *out << c.name; }

class PacedRun : public ::testing::TestWithParam<paced_case> {};

TEST_P(PacedRun, MarkersAndDelayOnTheCardsClock) {
    const paced_case& c = GetParam();
    const std::string dir = make_test_dir(std::string("paced_") + c.name);
    const std::string log_path = dir + "/card.log";
    std::remove(log_path.c_str());
    const std::string config = dir + "/asound.conf";
    // Windows of one second: a delay that comes back late shows in the window after.
    write_file(config, std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n" +
                           "pcm.card { type fakecard channels 2 pacing realtime time_code true " +
                           "delay_window " + std::to_string(c.rate) + " log \"" + log_path +
                           "\" " + c.card + " }\n");

    std::string command = "exec " + delayline_binary() + " card";
    for (const std::string& arg : c.args) command += " " + arg;
    if (c.stopped)
        command = command.substr(5) + " & pid=$!; sleep 10; kill -STOP $pid; sleep 0.3; "
                                      "kill -CONT $pid; wait $pid";
    if (c.loaded) {
        ASSERT_EQ(std::system("command -v stress-ng >/dev/null"), 0)
            << "stress-ng is missing: scripts/run-paced-tests installs it";
        command = "stress-ng --quiet --temp-path " + dir +
                  " --cpu 2 --vm 1 --vm-bytes 256M --io 1 --hdd 1 --hdd-bytes 64M --timeout 300s & "
                  "load=$!; sleep 2; " + command.substr(5) +
                  "; status=$?; kill $load; wait $load; exit $status";
    }
    const process_result r = run_command({"/bin/sh", "-c", command}, config, 180);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("\nFinished\n"), std::string::npos);

    const std::string log = read_file(log_path);
    const size_t markers = count_occurrences(r.out, "\nPX\n") + count_occurrences(r.out, "\nRX\n");
    EXPECT_EQ(markers, c.markers) << r.out;
    if (c.stopped)  // the stop really made the card run dry
        EXPECT_NE(log.find("playback xrun"), std::string::npos);

    // Within 1 ms, on the card's clock.
    const long tolerance = c.rate / 1000;
    const std::vector<delay_stats> stats = delay_lines(log);
    ASSERT_FALSE(stats.empty()) << log;
    const delay_stats& run = stats.back();
    ASSERT_EQ(run.window, -1);
    ASSERT_GT(run.count, 0);
    std::printf("[ figures  ] %s: %zu markers, delay median %ld (min %ld, max %ld) for %lld\n",
                c.name, markers, run.median, run.min, run.max,
                static_cast<long long>(c.delay_frames));
    EXPECT_NEAR(run.median, c.delay_frames, tolerance);
    EXPECT_NEAR(run.min, c.delay_frames, tolerance);
    EXPECT_NEAR(run.max, c.delay_frames, tolerance);

    // Delayed audio plays in every second after the first delay has passed, each
    // second on the delay asked for: after the stop, it is back within a second.
    const long seconds = std::strtol(c.args.back().c_str(), nullptr, 10);
    const long full_windows = seconds - static_cast<long>(c.delay_frames / c.rate) - 1;
    ASSERT_GE(static_cast<long>(stats.size()) - 1, full_windows);
    for (size_t k = 0; k + 1 < stats.size(); ++k) {
        SCOPED_TRACE("second " + std::to_string(stats[k].window));
        EXPECT_EQ(stats[k].window, static_cast<long>(k));
        if (static_cast<long>(k) >= full_windows) break;  // the run may end inside it
        EXPECT_GT(stats[k].count, 0);
        EXPECT_NEAR(stats[k].median, c.delay_frames, tolerance);
        EXPECT_NEAR(stats[k].min, c.delay_frames, tolerance);
        EXPECT_NEAR(stats[k].max, c.delay_frames, tolerance);
    }
}

// Devices are "card"; arguments: mode, input, output, delay, rate, run time.
const paced_case kCases[] = {
    {"defaults", "", {"1", "1", "2", "3", "44100", "60"}, 44100, 132300, 0, false, ""},
    {"period_1024", "period_frames [ 1024 ]", {"1", "1", "2", "3", "44100", "60"}, 44100, 132300,
     0, false, ""},
    {"stereo_to_stereo", "", {"2", "1", "1", "3", "44100", "20"}, 44100, 132300, 0, false, ""},
    {"mono_to_both", "", {"3", "1", "1", "2", "48000", "20"}, 48000, 96000, 0, false, ""},
    // Exactly the cushion: the rings delay by nothing.
    {"two_chunks_exactly", "", {"1", "1", "2", "0.256", "32000", "12"}, 32000, 8192, 0, false, ""},
    // Periods longer than a chunk, and a buffer of two odd-sized periods.
    {"period_8192", "period_frames [ 8192 ] buffer_frames [ 16384 ]",
     {"1", "1", "2", "3", "48000", "20"}, 48000, 144000, 0, false, ""},
    {"period_2047_buffer_4094", "period_frames [ 2047 ] buffer_frames [ 4094 ]",
     {"1", "1", "2", "3", "48000", "20"}, 48000, 144000, 0, false, ""},
    // Shorter than the two-chunk cushion: the cushion is the delay itself and
    // chunks shrink to the card's period.
    {"short_delay_period_1024", "period_frames [ 1024 ]", {"1", "1", "2", "0.1", "44100", "20"},
     44100, 4410, 0, false, ""},
    // Delayed auditory feedback: short delays ask for short periods, and a card
    // that offers them plays the delay exactly.
    {"delay_50_ms", "", {"1", "1", "2", "0.05", "48000", "12"}, 48000, 2400, 0, false, ""},
    {"delay_20_ms", "", {"1", "1", "2", "0.02", "48000", "12"}, 48000, 960, 0, false, ""},
    // A card with 4096-frame periods only cannot play 0.05 s: it plays the
    // shortest delay it can, two periods, and says so at the start.
    {"delay_below_the_period", "period_frames [ 4096 ]", {"1", "1", "2", "0.05", "44100", "12"},
     44100, 8192, 0, false,
     "This device cannot play a delay this short: the delay is 0.186 sec (8192 frames).\n"},
    // A card that moves 2048 frames at a time whatever period it granted, as a
    // sound server runs its graph: 0.02 s is less than one such step. What
    // capture brings for the first read shows it; the run plays the shortest
    // delay it can and says so, without a marker. Playback takes a step in
    // eight pieces of its wake-up threshold at most, as PipeWire's plugin
    // does: the threshold must become the step (eight 128-frame periods are
    // half a step). 0.05 s holds a step and plays as asked.
    {"delay_20_ms_in_2048_frame_steps", "step_frames 2048 step_wakes 8",
     {"1", "1", "2", "0.02", "48000", "12"},
     48000, 2112, 0, false,
     "This device cannot play a delay this short: the delay is 0.044 sec (2112 frames).\n"},
    {"delay_50_ms_in_2048_frame_steps", "step_frames 2048 step_wakes 8", {"1", "1", "2", "0.05", "48000", "12"},
     48000, 2400, 0, false, ""},
    // Playback held back at the start while capture runs on, as a sound server
    // may do with a new stream: 6144 frames (three periods) pile up in capture,
    // more than the 0.2 s delay leaves beside the cushion. Kept, they would make
    // the delay 0.128 s too long for the whole run. (A hold of a whole number of
    // periods: one that ends inside a period leaves the frames captured since
    // the last period end unseen, and the delay that much long.)
    {"playback_starts_late", "playback { start_late_ms 128 }",
     {"1", "1", "2", "0.2", "48000", "12"}, 48000, 9600, 0, false, ""},
    // Capture that starts two periods after playback at every start, as
    // PulseAudio brings a new record stream's first audio with nothing else
    // holding its latency down: its first period (9000 frames in) comes after
    // the 8192-frame cushion has run out. Playback runs dry once; the start
    // after it queues a period more of cushion (here up to the buffer less half
    // a period, 10500 frames), the rings delay by that much less, and the run
    // plays on. Before: an under-run after every start, nothing heard. (The
    // late start is a whole number of periods: the frames a capture that starts
    // off the period grid holds before its first period end show to no read.)
    {"capture_starts_late", "period_frames [ 3000 ] buffer_frames [ 12000 ] capture { start_late_ms 125 }",
     {"1", "1", "2", "3", "48000", "20"}, 48000, 144000, 1, false, ""},
    // Capture that starts a period late, with periods longer than what the
    // rings delay by beside the cushion (2048 for 1408 frames): the start's
    // first sample must still find nothing of the audio read queued on
    // playback, and set the rings before any of it is heard. Before: the
    // first read had queued audio at the rings' first setting, the samples
    // were applied only with the ninth, and the delay heard began a period
    // short for half a second, then jumped.
    {"capture_starts_a_period_late_on_a_short_ring",
     "period_frames [ 2048 ] capture { start_late_ms 64 }", {"1", "1", "2", "0.3", "32000", "12"},
     32000, 9600, 0, false, ""},
    {"stopped_300_ms", "", {"1", "1", "2", "3", "44100", "20"}, 44100, 132300, 1, true, ""},
    // Delayed auditory feedback on 256-frame periods for a minute while both
    // cores are busy with other work.
    {"delay_50_ms_under_load", "period_frames [ 256 ]", {"1", "1", "2", "0.05", "48000", "60"},
     48000, 2400, 0, false, "", true},
};

// Playback whose position stops for good while capture runs on, as a sound
// server's that stops taking a stream's audio (PulseAudio's, now and then, at
// the start): started again with both streams, it plays on at the delay asked
// for. Stopped 1 ms after every start, it never plays again: after the one
// restart the stall limit ends the run. A capture clock that stops (a frozen
// sound server) ends the run at the stall limit too, with a word, not hung in
// a read that waits for ever.
TEST(PacedStall, PlaybackThatStandsStillIsStartedAgain) {
    struct stall_case {
        const char* name;
        const char* stream;
        int stop_after_ms;
        int status;
        size_t min_markers, max_markers;
        const char* err;
    };
    const stall_case cases[] = {
        {"stops 2 s after each start", "playback", 2000, 0, 1, 3, ""},
        {"stops at each start", "playback", 1, 1, 1, 1,
         "\nPlayback device failed during the run: no audio moved for 10 seconds\n"},
        {"capture stops 2 s in", "capture", 2000, 1, 0, 0,
         "\nCapture device failed during the run: no audio moved for 10 seconds\n"},
    };
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir =
            make_test_dir(std::string("paced_stall_") + c.stream + std::to_string(c.stop_after_ms));
        const std::string log_path = dir + "/card.log";
        std::remove(log_path.c_str());
        const std::string config = dir + "/asound.conf";
        write_file(config,
                   std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n" +
                       "pcm.card { type fakecard channels 2 pacing realtime time_code true " +
                       "log \"" + log_path + "\" " + c.stream + " { stop_after_ms " +
                       std::to_string(c.stop_after_ms) + " } }\n");
        const process_result r = run_command(
            {delayline_binary(), "card", "1", "1", "2", "0.2", "48000", "6"}, config, 60);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        const size_t markers =
            count_occurrences(r.out, "\nPX\n") + count_occurrences(r.out, "\nRX\n");
        EXPECT_GE(markers, c.min_markers) << r.out;
        EXPECT_LE(markers, c.max_markers) << r.out;
        if (c.status != 0) continue;
        EXPECT_NE(r.out.find("\nFinished\n"), std::string::npos);
        const std::vector<delay_stats> stats = delay_lines(read_file(log_path));
        ASSERT_FALSE(stats.empty());
        const delay_stats& run = stats.back();
        std::printf("[ figures  ] %s: %zu markers, delay median %ld (min %ld, max %ld) for 9600\n",
                    c.name, markers, run.median, run.min, run.max);
        EXPECT_NEAR(run.median, 9600, 48);
        EXPECT_NEAR(run.min, 9600, 48);
        EXPECT_NEAR(run.max, 9600, 48);
    }
}

// The loop runs ahead of ordinary processes (SCHED_FIFO) where it may, but
// not ahead of a device plugin's own thread: through PipeWire, whose plugin
// moves the audio in an ordinary thread of ours, that starved the plugin and
// the server took our playback one graph cycle in three. The policy is read
// from /proc a second into the run.
TEST(PacedScheduling, AheadOfOthersOnlyWhereNoPluginThreadMovesTheAudio) {
    rlimit limit{};
    if (geteuid() != 0 && (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0))
        GTEST_SKIP() << "SCHED_FIFO is not permitted here: both runs would be ordinary";
    struct scheduling_case {
        const char* name;
        const char* card;
        const char* policy;  // /proc/<pid>/stat's policy: 0 ordinary, 1 SCHED_FIFO
    };
    const scheduling_case cases[] = {
        {"a card without threads of its own", "", "1"},
        {"a card whose plugin runs a thread", "thread true", "0"},
    };
    for (const scheduling_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_test_dir(std::string("paced_scheduling_") + c.policy);
        const std::string config = dir + "/asound.conf";
        write_file(config, std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n" +
                               "pcm.card { type fakecard channels 2 pacing realtime " + c.card +
                               " }\n");
        // Field 41 of the stat line; the name in parentheses may hold spaces.
        const process_result r = run_command(
            {"/bin/sh", "-c",
             delayline_binary() + " card 1 1 2 0.2 48000 3 >/dev/null & pid=$!; sleep 1; "
                                  "sed 's/.*) //' /proc/$pid/stat | cut -d' ' -f39 >&2; wait $pid"},
            config, 60);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, std::string(c.policy) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(FakeCard, PacedRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<paced_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
