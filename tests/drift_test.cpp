// Two clocks: capture on one fake card, playback on another whose crystal runs
// some ppm apart, joined into one device name by ALSA's "asym" plugin, as a
// USB microphone with a laptop's headphones are. The cards stamp what they
// capture with a phase code (the sine and cosine of the moment of capture, in
// real time) that a resampler passes through, and playback reads the delay
// heard back from it: the moment a frame is played on the playback clock minus
// the moment it was captured on the capture clock, both turned into real time
// and counted in frames at the nominal rate.
//
// Labels: "paced" for all; the runs on two clocks also "drift"; the two long
// ones (20 ppm for two minutes, 100 ppm for ten) also "slow", which
// scripts/run-paced-tests leaves out.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char* const kRate = "48000";
constexpr long kRateFrames = 48000;

std::string card_type() {
    return std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n";
}

// ---- the skewed card's clock, read through alsa-lib --------------------------

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct clock_case {
    const char* name;
    long skew_ppm;
};

void PrintTo(const clock_case& c, std::ostream* out) { *out << c.name; }

class SkewedClock : public ::testing::TestWithParam<clock_case> {};

// A capture stream on the card counts rate x (1 + ppm / 10^6) frames per second
// of CLOCK_MONOTONIC, whole periods at a time. The times taken just before and
// just after the start and the last query bound what it may have counted.
TEST_P(SkewedClock, CountsItsOwnRate) {
    const clock_case& c = GetParam();
    const std::string text = card_type() +
                             "pcm.card { type fakecard channels 2 pacing realtime skew_ppm " +
                             std::to_string(c.skew_ppm) + " }\n";
    snd_config_t* config = nullptr;
    snd_input_t* input = nullptr;
    ASSERT_EQ(snd_config_top(&config), 0);
    ASSERT_EQ(snd_input_buffer_open(&input, text.c_str(), static_cast<ssize_t>(text.size())), 0);
    ASSERT_EQ(snd_config_load(config, input), 0);
    snd_input_close(input);

    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open_lconf(&pcm, "card", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK, config), 0);
    constexpr snd_pcm_uframes_t period = 64;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, params), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S24_3LE), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, params, 2), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm, params, kRateFrames, 0), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_period_size(pcm, params, period, 0), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_buffer_size(pcm, params, period * 1024), 0);
    ASSERT_EQ(snd_pcm_hw_params(pcm, params), 0);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);

    std::vector<unsigned char> frames(period * 1024 * 6);
    const int64_t before_start = monotonic_ns();
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    const int64_t after_start = monotonic_ns();
    int64_t counted = 0;
    while (monotonic_ns() - before_start < 6000000000) {
        snd_pcm_wait(pcm, 100);
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm, frames.data(), period * 1024);
        if (got == -EAGAIN) continue;
        ASSERT_GE(got, 0) << snd_strerror(static_cast<int>(got));
        counted += got;
    }
    const int64_t before_query = monotonic_ns();
    const snd_pcm_sframes_t waiting = snd_pcm_avail(pcm);
    const int64_t after_query = monotonic_ns();
    ASSERT_GE(waiting, 0) << snd_strerror(static_cast<int>(waiting));
    counted += waiting;
    snd_pcm_close(pcm);
    snd_config_delete(config);

    const double per_ns = kRateFrames * (1 + c.skew_ppm * 1e-6) / 1e9;
    const double most = static_cast<double>(after_query - before_start) * per_ns + 1;
    const double least = static_cast<double>(before_query - after_start) * per_ns - period - 1;
    std::printf("[ figures  ] %s: counted %lld frames in %.6f s, %.1f to %.1f allowed\n", c.name,
                static_cast<long long>(counted), (after_query - before_start) * 1e-9, least, most);
    EXPECT_LE(static_cast<double>(counted), most);
    EXPECT_GE(static_cast<double>(counted), least);
}

// 1000 ppm is 288 frames in the 6 s, far outside one 64-frame period.
const clock_case kClocks[] = {{"nominal", 0}, {"fast_1000_ppm", 1000}, {"slow_1000_ppm", -1000}};

INSTANTIATE_TEST_SUITE_P(drift_card_clock, SkewedClock, ::testing::ValuesIn(kClocks),
                         [](const ::testing::TestParamInfo<clock_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- delayline on two clocks ---------------------------------------------------

struct drift_case {
    const char* name;
    long capture_ppm;  // the capture card's skew; playback runs at 0 ppm
    long seconds;      // run time
    const char* delay;  // seconds, as given on the command line
};

void PrintTo(const drift_case& c, std::ostream* out) { *out << c.name; }

// The last "<direction> hw_params ..." line of the log.
std::string last_hw_params(const std::string& log, const std::string& direction) {
    const std::string key = direction + " hw_params ";
    const size_t at = log.rfind(key);
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
}

class DriftRun : public ::testing::TestWithParam<drift_case> {};

TEST_P(DriftRun, HeardDelayHolds) {
    const drift_case& c = GetParam();
    const std::string dir = make_test_dir(std::string("drift_") + c.name);
    const std::string log_path = dir + "/card.log";
    std::remove(log_path.c_str());
    const std::string config = dir + "/asound.conf";
    // Windows of one second of playback for the delay.
    write_file(config, card_type() +
                           "pcm.drift_capture { type fakecard channels 2 pacing realtime "
                           "time_code phase skew_ppm " + std::to_string(c.capture_ppm) +
                           " log \"" + log_path + "\" }\n"
                           "pcm.drift_playback { type fakecard channels 2 pacing realtime "
                           "time_code phase delay_window " + kRate + " log \"" + log_path +
                           "\" }\n"
                           "pcm.card { type asym playback.pcm \"drift_playback\" "
                           "capture.pcm \"drift_capture\" }\n");

    // Mode 2 carries the code's sine and cosine through as a pair.
    const process_result r =
        run_delayline({"card", "2", "1", "1", c.delay, kRate, std::to_string(c.seconds)}, config,
                      static_cast<double>(c.seconds) + 60);
    const std::string log = read_file(log_path);
    const size_t rx = count_occurrences(r.out, "\nRX\n"), px = count_occurrences(r.out, "\nPX\n");
    const long requested = std::lround(std::strtod(c.delay, nullptr) * kRateFrames);
    const long tolerance = kRateFrames / 1000;
    // The first second whose delay must hold: the 5th of the run, which window
    // (one second of played audio from the first delayed frame) it starts.
    const long first_held = std::max(0L, (5 * kRateFrames - requested + kRateFrames - 1) / kRateFrames);
    const std::vector<delay_stats> stats = delay_lines(log);

    // Today's figures, whatever the verdict.
    std::ostringstream per_second;
    for (size_t k = 0; k + 1 < stats.size(); ++k)
        per_second << (k ? " " : "") << stats[k].median - requested;
    std::printf("[ figures  ] %s: status %d, %zu RX, %zu PX, requested %ld frames\n", c.name,
                r.exit_status, rx, px, requested);
    if (stats.size() > 1) {
        const delay_stats& first = stats[std::min<size_t>(static_cast<size_t>(first_held), stats.size() - 2)];
        const delay_stats& last = stats[stats.size() - 2];
        std::printf("[ figures  ] %s: heard delay at %.0f s %.3f ms off (median), at the end %.3f ms "
                    "off; whole run %.3f to %.3f ms off\n",
                    c.name, (requested + first_held * kRateFrames) / double(kRateFrames),
                    (first.median - requested) * 1000.0 / kRateFrames,
                    (last.median - requested) * 1000.0 / kRateFrames,
                    (stats.back().min - requested) * 1000.0 / kRateFrames,
                    (stats.back().max - requested) * 1000.0 / kRateFrames);
        std::printf("[ figures  ] %s: frames off per second: %s\n", c.name, per_second.str().c_str());
    }

    ASSERT_FALSE(r.timed_out) << "the run did not end by itself\n" << r.out;
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nFinished\n"), std::string::npos) << r.out;
    EXPECT_EQ(rx + px, 0u) << r.out;

    // Each card is its own clock, and the program moves its own format on both.
    if (c.capture_ppm) {
        EXPECT_NE(log.find("capture clock skew_ppm=" + std::to_string(c.capture_ppm) + "\n"),
                  std::string::npos);
    }
    for (const char* direction : {"playback", "capture"})
        EXPECT_EQ(last_hw_params(log, direction).rfind(
                      std::string(direction) +
                          " hw_params access=RW_NONINTERLEAVED format=S24_3LE channels=2 rate=" +
                          kRate + " ",
                      0),
                  0u)
            << log;

    ASSERT_GE(stats.size(), 2u) << log;
    ASSERT_EQ(stats.back().window, -1);
    // Every second from the 5th on has delayed audio, within 1 ms of the request;
    // only the last, which the run may end inside, may be short.
    const long full_windows = c.seconds - requested / kRateFrames - 1;
    ASSERT_GE(static_cast<long>(stats.size()) - 1, full_windows);
    for (size_t k = static_cast<size_t>(first_held); k + 1 < stats.size(); ++k) {
        SCOPED_TRACE("second " + std::to_string(stats[k].window));
        if (static_cast<long>(k) < full_windows) {
            EXPECT_GT(stats[k].count, 0);
        }
        if (stats[k].count == 0) continue;
        EXPECT_NEAR(stats[k].median, requested, tolerance);
        EXPECT_NEAR(stats[k].min, requested, tolerance);
        EXPECT_NEAR(stats[k].max, requested, tolerance);
        if (::testing::Test::HasFailure()) break;  // one second tells; the figures above tell the rest
    }

    if (c.capture_ppm == 0) {
        // One clock: nothing may touch the audio. Every frame is the one captured
        // the same number of frames earlier, bit for bit, from the first on;
        // capture starts a call after playback, which on this card may be a
        // frame later.
        const size_t at = log.rfind("playback phase ");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string whole = log.substr(at, log.find('\n', at) - at);
        const long count = log_figure(whole, "count"), exact = log_figure(whole, "exact");
        std::printf("[ figures  ] %s: %ld of %ld frames bit for bit\n", c.name, exact, count);
        EXPECT_GT(count, 0);
        EXPECT_EQ(exact, count);
        EXPECT_EQ(stats.back().min, stats.back().max);
        EXPECT_NEAR(stats.back().median, requested, 1);
    }
}

const drift_case kSameClock[] = {{"same_clock", 0, 20, "3"}};

// Capture fast or slow against playback; 1000 ppm is ten times a typical
// mismatch, to see it in a minute.
const drift_case kTwoClocks[] = {
    {"capture_fast_1000_ppm", 1000, 60, "3"},
    // Heard 1.8 s in: the rings must be set right before the drift is sure.
    {"capture_fast_1000_ppm_2_s", 1000, 30, "2"},
    // Heard from 0.2 s on, long before the lines are trusted: the start's sum
    // must be right. (Capture's periods end just before playback's here, and
    // read at capture's, the sum was a period high: 28 ms short, then brought
    // back at 1 ms a second.)
    {"capture_fast_1000_ppm_0_2_s", 1000, 20, "0.2"},
    {"capture_slow_1000_ppm", -1000, 60, "3"},
    {"capture_fast_100_ppm", 100, 60, "3"},
    {"capture_slow_100_ppm", -100, 60, "3"},
};

// A small mismatch, which takes longer to tell, and a typical one for ten
// minutes.
const drift_case kLong[] = {
    {"capture_fast_20_ppm", 20, 120, "3"},
    {"capture_fast_100_ppm_10_min", 100, 600, "3"},
};

auto case_name = [](const ::testing::TestParamInfo<drift_case>& info) {
    return std::string(info.param.name);
};

INSTANTIATE_TEST_SUITE_P(drift_one_clock, DriftRun, ::testing::ValuesIn(kSameClock), case_name);
INSTANTIATE_TEST_SUITE_P(drift_two_clocks, DriftRun, ::testing::ValuesIn(kTwoClocks), case_name);
INSTANTIATE_TEST_SUITE_P(slow_two_clocks, DriftRun, ::testing::ValuesIn(kLong), case_name);

}  // namespace
