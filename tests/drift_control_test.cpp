// Following a second clock: the line fitted to a stream's positions, the drift
// and the frames in flight read from two such lines, when resampling turns on,
// the ratio that holds the level, and the 24-bit samples the resampler sees as
// floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "drift_control.h"

namespace {

constexpr double kRate = 48000.0;

// A card that moves its position a period at a time on a crystal `ppm` off,
// seen by a loop that wakes some microseconds after each period ends (a fixed
// latency and a pseudo-random jitter, the same on every run).
struct paced_stream {
    double ppm;
    int64_t period;
    double latency_us;
    double jitter_us;
    uint32_t seed = 12345;
};

double next_uniform(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0;
}

// Feeds the fit every period end seen within `seconds`, and returns it.
clock_fit watch_stream(paced_stream stream, double seconds, int64_t start_ns) {
    clock_fit fit = start_clock_fit(start_ns, kRate);
    const double frames_per_ns = kRate * (1.0 + stream.ppm * 1e-6) * 1e-9;
    for (int64_t position = stream.period;; position += stream.period) {
        const double edge_ns = static_cast<double>(position) / frames_per_ns;
        if (edge_ns > seconds * 1e9) break;
        const double seen_ns =
            edge_ns + 1e3 * (stream.latency_us + stream.jitter_us * next_uniform(stream.seed));
        fit = add_to_clock_fit(fit, start_ns + static_cast<int64_t>(seen_ns),
                               static_cast<double>(position), 20.0);
    }
    return fit;
}

TEST(ClockFit, TwoPacedStreamsGiveTheirDriftAndTheSumBetweenThem) {
    struct row {
        const char* name;
        double capture_ppm, playback_ppm;
        int64_t capture_period, playback_period;
        double jitter_us;
        double seconds;
        double tolerance_ppm;
    };
    const row rows[] = {
        {"one clock, 4096-frame periods", 0, 0, 4096, 4096, 0, 2, 0.01},
        {"capture 1000 ppm fast", 1000, 0, 4096, 4096, 50, 2, 20},
        {"capture 1000 ppm slow", -1000, 0, 4096, 4096, 50, 2, 20},
        {"capture 100 ppm fast, both off the system clock", 130, 30, 4096, 4096, 50, 10, 3},
        {"capture 20 ppm fast, short periods", 20, 0, 256, 256, 200, 10, 2},
        {"capture 20 ppm slow, periods apart", -20, 0, 1024, 4096, 100, 20, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int64_t start = 5'000'000'000;
        const clock_fit capture = watch_stream({r.capture_ppm, r.capture_period, 40, r.jitter_us},
                                               r.seconds, start);
        const clock_fit playback = watch_stream(
            {r.playback_ppm, r.playback_period, 40, r.jitter_us, 777}, r.seconds, start);
        const int64_t now = start + static_cast<int64_t>(r.seconds * 1e9);
        const fitted_line c = line_of(capture, now);
        const fitted_line p = line_of(playback, now);
        ASSERT_TRUE(c.valid);
        ASSERT_TRUE(p.valid);
        const double truth =
            ((1 + r.capture_ppm * 1e-6) / (1 + r.playback_ppm * 1e-6) - 1) * 1e6;
        EXPECT_NEAR(drift_ppm(c.rate, p.rate), truth, r.tolerance_ppm);
        // The error the fits claim covers the error they make.
        const double claimed = drift_error_ppm(c.rate, c.rate_error, p.rate, p.rate_error);
        EXPECT_LE(std::fabs(drift_ppm(c.rate, p.rate) - truth), 4 * claimed + 0.01);
        // The sum between them (capture's position less playback's) is where
        // the two crystals have taken them, within the wake-up jitter.
        const double gap = (r.capture_ppm - r.playback_ppm) * 1e-6 * kRate * r.seconds;
        EXPECT_NEAR(c.position - p.position, gap, 2 + r.jitter_us * 1e-6 * kRate);
    }
}

TEST(ClockFit, TellsNoRateFromTooFewPairsOrFromOneMoment) {
    clock_fit fit = start_clock_fit(0, kRate);
    EXPECT_FALSE(line_of(fit, 0).valid);
    fit = add_to_clock_fit(fit, 100'000'000, 4800, 20);
    fit = add_to_clock_fit(fit, 200'000'000, 9600, 20);
    EXPECT_FALSE(line_of(fit, 0).valid);  // two pairs
    fit = add_to_clock_fit(fit, 300'000'000, 14400, 20);
    const fitted_line line = line_of(fit, 400'000'000);
    ASSERT_TRUE(line.valid);
    EXPECT_NEAR(line.rate, kRate, 1e-6);
    EXPECT_NEAR(line.position, 19200, 1e-6);

    clock_fit same_moment = start_clock_fit(0, kRate);
    for (int k = 0; k < 5; ++k) same_moment = add_to_clock_fit(same_moment, 1'000'000, 48 + k, 20);
    EXPECT_FALSE(line_of(same_moment, 1'000'000).valid);
}

TEST(ClockFit, OldPairsFadeSoANewRateTakesOver) {
    // 30 s at 48000 Hz, then 60 s at 48048: the fit follows the new rate.
    clock_fit fit = start_clock_fit(0, kRate);
    double position = 0;
    for (int k = 1; k <= 900; ++k) {
        position += (k <= 300 ? kRate : kRate * 1.001) * 0.1;
        fit = add_to_clock_fit(fit, static_cast<int64_t>(k) * 100'000'000, position, 5.0);
    }
    const fitted_line line = line_of(fit, 90'000'000'000);
    ASSERT_TRUE(line.valid);
    EXPECT_NEAR(line.rate, kRate * 1.001, 0.05);
}

TEST(ClockFit, PairsSeenLateAreLeftOutUnlessTheLineWentWrong) {
    // A card's periods of 4096 frames, each seen 50 us after it ended, for a second.
    const auto edge_ns = [](int64_t position) { return position * 1'000'000'000 / 48000 + 50'000; };
    clock_fit fit = start_clock_fit(0, kRate);
    int64_t position = 0;
    for (int k = 0; k < 12; ++k) {
        position += 4096;
        fit = take_clock_pair(fit, edge_ns(position), static_cast<double>(position), 20);
    }
    ASSERT_EQ(fit.count, 12);
    struct row {
        const char* name;
        int64_t seen_after_ns;  // after the period's end
        bool taken;
    };
    const row rows[] = {
        {"on time", 50'000, true},
        {"a little late, within half a millisecond", 400'000, true},
        {"6 ms late", 6'000'000, false},
        {"early (not from a late look)", -2'000'000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const clock_fit next =
            take_clock_pair(fit, edge_ns(position + 4096) - 50'000 + r.seen_after_ns,
                            static_cast<double>(position + 4096), 20);
        EXPECT_EQ(next.count, fit.count + (r.taken ? 1 : 0));
        EXPECT_EQ(next.late_in_row, r.taken ? 0 : 1);
    }
    // A stream that really stands 10 ms behind its line from now on (a lost
    // stretch): its line takes the third such pair, and follows.
    for (int k = 1; k <= MOST_LATE_IN_ROW; ++k) {
        position += 4096;
        const clock_fit next = take_clock_pair(fit, edge_ns(position) + 10'000'000,
                                               static_cast<double>(position), 20);
        EXPECT_EQ(next.count, fit.count + (k == MOST_LATE_IN_ROW ? 1 : 0)) << "pair " << k;
        fit = next;
    }
    EXPECT_EQ(fit.late_in_row, 0);
}

TEST(Correction, TurnsOnOnlyForAMeasuredDifference) {
    struct row {
        double drift_ppm, drift_error_ppm, span_s, level_error_frames, level_spread_frames;
        bool needed;
    };
    const row rows[] = {
        {0.0, 0.5, 20, 0.0, 2.0, false},     // one clock
        {3.0, 0.5, 20, 2.0, 2.0, false},     // below the threshold
        {-3.0, 0.2, 20, -5.0, 2.0, false},
        {20.0, 2.0, 20, 0.0, 2.0, true},     // a real 20 ppm, clearly measured
        {-20.0, 2.0, 20, 0.0, 2.0, true},
        {20.0, 8.0, 20, 0.0, 2.0, false},    // 20 ppm within four standard errors of 0
        {1000.0, 100.0, 1, 0.0, 2.0, true},
        {1000.0, 100.0, 1, 0.0, 12.5, false},  // 48 frames in a second: not beyond four spreads
        {1000.0, 100.0, 1, 0.0, 11.5, true},
        {20.0, 2.0, 5, 0.0, 2.0, false},       // 4.8 frames: not yet
        // PipeWire at quantum 256 losing cycles on one clock (as measured): the
        // lines lean through the shifted positions for a while, and scatter.
        {-1700.0, 135.0, 4.3, -167.0, 169.0, false},
        {-3000.0, 200.0, 8, -300.0, 620.0, false},
        {0.0, 0.5, 20, 23.0, 2.0, false},    // under half a millisecond off
        {0.0, 0.5, 20, 25.0, 2.0, true},     // over it, on lines through a card's periods
        {0.0, 0.5, 20, -25.0, 2.0, true},
        {0.0, 0.5, 20, 25.0, 10.0, false},   // within four spreads of the lines
        {0.0, 0.5, 20, 41.0, 10.0, true},
        {0.0, 300.0, 20, 1000.0, 600.0, false},  // a sound server's uneven steps
        {0.0, 300.0, 20, -2300.0, 600.0, false},
        {0.0, 300.0, 20, 2500.0, 600.0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.drift_ppm << " ppm +- " << r.drift_error_ppm << " over "
                                        << r.span_s << " s, level " << r.level_error_frames
                                        << " spread " << r.level_spread_frames);
        EXPECT_EQ(correction_needed(r.drift_ppm, r.drift_error_ppm, r.span_s, r.level_error_frames,
                                    r.level_spread_frames, kRate),
                  r.needed);
    }
}

TEST(Correction, ADifferenceMustLastHalfASecond) {
    struct row {
        const char* name;
        std::vector<int> needed;  // one look every 100 ms
        int turns_on_at;          // the look that turns it on, -1: none
    };
    const row rows[] = {
        {"never", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"from the first look", {1, 1, 1, 1, 1, 1, 1, 1}, 5},
        {"broken once", {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}, 10},
        {"outliers", {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int64_t since = 0;
        int on_at = -1;
        for (size_t k = 0; k < r.needed.size() && on_at < 0; ++k) {
            const int64_t now = 5'000'000'000 + static_cast<int64_t>(k) * 100'000'000;
            since = needed_since(r.needed[k] != 0, since, now);
            if (needed_long_enough(since, now)) on_at = static_cast<int>(k);
        }
        EXPECT_EQ(on_at, r.turns_on_at);
    }
}

// Two streams as the loop sees them through a sound server's plugin or on a
// card: a cycle every `step` frames of the stream's clock, noticed some time
// late (a little jitter, and now and then a cycle late by up to `late_share`
// of a step, which the fits leave out when they can tell); through a server the position each cycle shows is uneven, up to
// `uneven` of a step short of what the clock has counted, and capture is seen
// to move only on some cycles (the loop notices it only while it waits).
struct watched_pair {
    double capture_ppm;
    int64_t step;
    double uneven;      // share of a step a shown position may fall short
    double late_share;  // share of a step a late cycle may be late
    double seen_share;  // share of capture's moves the loop notices
};

// Runs the loop's decision over `seconds`, evaluated at every cycle as the loop
// does: the two fits, the level against its value when the lines were first
// trusted, persistence. Returns when resampling would turn on (seconds; -1
// for never), and the largest level error seen before that.
struct decision_run {
    double on_at_s = -1;
    double largest_level_error = 0;
};

decision_run decide(const watched_pair& pair, double seconds, uint32_t seed) {
    constexpr int64_t start_ns = 1'000'000'000;
    clock_fit capture = start_clock_fit(start_ns, kRate);
    clock_fit playback = start_clock_fit(start_ns, kRate);
    decision_run run;
    bool target_set = false;
    double target = 0;
    int64_t since = 0;
    int64_t capture_shown = 0, playback_shown = 0;
    const double step_s = static_cast<double>(pair.step) / kRate;
    for (int64_t k = 1; k * step_s < seconds; ++k) {
        const double late = next_uniform(seed) < 0.05 ? pair.late_share * step_s * next_uniform(seed)
                                                       : 0.0003 * next_uniform(seed);
        const double cycle_s = static_cast<double>(k) * step_s + late;
        const auto counted = [&](double ppm) {
            return static_cast<int64_t>(static_cast<double>(k * pair.step) * (1.0 + ppm * 1e-6));
        };
        const auto shown = [&](int64_t count, int64_t before) {
            const auto short_by = static_cast<int64_t>(pair.uneven * static_cast<double>(pair.step) *
                                                       next_uniform(seed));
            return std::max(before, count - short_by);
        };
        const int64_t playback_now = shown(counted(0), playback_shown);
        const int64_t capture_now = shown(counted(pair.capture_ppm), capture_shown);
        const auto at = [&](double s) { return start_ns + static_cast<int64_t>(s * 1e9); };
        if (playback_now != playback_shown)
            playback = take_clock_pair(playback, at(cycle_s + 0.0001 * next_uniform(seed)),
                                       static_cast<double>(playback_now), 20.0);
        if (capture_now != capture_shown && next_uniform(seed) < pair.seen_share)
            capture = take_clock_pair(capture, at(cycle_s + 0.0002 + 0.0001 * next_uniform(seed)),
                                      static_cast<double>(capture_now), 20.0);
        playback_shown = playback_now;
        capture_shown = capture_now;

        const int64_t now = at(cycle_s + 0.0005);
        const fitted_line c = line_of(capture, now);
        const fitted_line p = line_of(playback, now);
        if (!c.valid || !p.valid || capture.last_s - capture.first_s < 1.0 ||
            playback.last_s - playback.first_s < 1.0)
            continue;
        const double level = c.position - p.position;
        if (!target_set) {
            target = level;
            target_set = true;
        }
        const double level_error = level - target;
        run.largest_level_error = std::max(run.largest_level_error, std::fabs(level_error));
        const double drift = drift_ppm(c.rate, p.rate);
        const double error = drift_error_ppm(c.rate, c.rate_error, p.rate, p.rate_error);
        const double span = std::min(
            std::max(capture.last_s - capture.first_s, playback.last_s - playback.first_s), 20.0);
        since = needed_since(
            correction_needed(drift, error, span, level_error, level_spread(c, p), kRate), since, now);
        if (needed_long_enough(since, now)) {
            run.on_at_s = static_cast<double>(now - start_ns) * 1e-9;
            return run;
        }
    }
    return run;
}

TEST(Correction, OneClockThroughASoundServerNeverTurnsItOn) {
    // Through PulseAudio's or PipeWire's plugin both streams run on the
    // server's graph clock, and their positions move in large uneven steps:
    // the level read from the lines wanders by many times half a millisecond
    // (the fault this guards against: resampling turned on, and the audio was
    // no longer bit-exact). The cards' rows show the same rules still turn it
    // on where the clocks differ.
    struct row {
        const char* name;
        watched_pair pair;
        double seconds;
        double turns_on_by_s;  // -1: must never turn on
    };
    const row rows[] = {
        {"server, quantum 2048", {0, 2048, 1.0, 0.5, 0.6}, 60, -1},
        {"server, quantum 1024", {0, 1024, 1.0, 0.5, 0.6}, 60, -1},
        {"server, quantum 256", {0, 256, 1.0, 1.0, 0.6}, 60, -1},
        {"server, quantum 2048, little unevenness", {0, 2048, 0.25, 0.5, 0.6}, 60, -1},
        {"card, 4096-frame periods, one clock", {0, 4096, 0.0, 0.02, 1.0}, 60, -1},
        {"card, 1024-frame periods, one clock", {0, 1024, 0.0, 0.02, 1.0}, 60, -1},
        {"cards 1000 ppm apart", {1000, 4096, 0.0, 0.02, 1.0}, 20, 2.5},
        {"cards -1000 ppm apart", {-1000, 1024, 0.0, 0.02, 1.0}, 20, 2.5},
        {"cards 100 ppm apart", {100, 1024, 0.0, 0.02, 1.0}, 20, 7.0},
        {"cards 20 ppm apart", {20, 1024, 0.0, 0.02, 1.0}, 60, 35.0},
        // Now and then a cycle seen up to 8 ms late (a loaded machine).
        {"cards 1000 ppm apart, woken late", {1000, 4096, 0.0, 0.1, 1.0}, 20, 2.5},
        {"cards -1000 ppm apart, woken late", {-1000, 4096, 0.0, 0.1, 1.0}, 20, 2.5},
        {"card, one clock, woken late", {0, 4096, 0.0, 0.1, 1.0}, 60, -1},
    };
    for (const row& r : rows) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << r.name << ", seed " << seed);
            const decision_run run = decide(r.pair, r.seconds, seed);
            if (r.turns_on_by_s < 0) {
                EXPECT_LT(run.on_at_s, 0) << "largest level error " << run.largest_level_error;
                if (r.pair.uneven >= 1.0) {
                    // The fixture shows the fault: half a millisecond alone would have turned it on.
                    EXPECT_GT(run.largest_level_error, LEVEL_THRESHOLD_SECONDS * kRate);
                }
            } else {
                EXPECT_GE(run.on_at_s, 1.0);
                EXPECT_LE(run.on_at_s, r.turns_on_by_s);
            }
        }
    }
}

TEST(Correction, RatioFollowsTheClocksAndTakesBackTheLevel) {
    struct row {
        double drift_ppm, level_error_frames, ratio;
    };
    const row rows[] = {
        {0, 0, 1.0},
        {1000, 0, 1 / 1.001},
        {-1000, 0, 1 / 0.999},
        {0, 48, 1 - 0.5 * 0.001},         // 1 ms too much in flight: half of it a second
        {0, -48, 1 + 0.5 * 0.001},
        {0, 48000, 1 - 0.001},            // the level term is bounded
        {100000, 0, 1 - 0.005},           // and so is the ratio
        {-100000, 0, 1 + 0.005},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.drift_ppm << " ppm, level " << r.level_error_frames);
        EXPECT_NEAR(correction_ratio(r.drift_ppm, r.level_error_frames, kRate), r.ratio, 1e-9);
    }
}

TEST(Correction, BringsTheLevelBackWithoutOvershoot) {
    // The loop's correction, a cycle of 4096 frames at a time: the drift as
    // measured (a few ppm off the truth), the level as read (a few frames of
    // noise). From its start the level must come within a few frames of the
    // target and stay there, never crossing to the other side by more than
    // the noise allows.
    struct row {
        double true_ppm, measured_ppm, start_error, noise_frames;
    };
    const row rows[] = {
        {1000, 1000, 96, 0},
        {1000, 1040, 96, 3},
        {-1000, -980, -96, 3},
        {100, 104, 20, 2},
        {-100, -95, -20, 2},
        {20, 21, 30, 2},
        {0, 3, 40, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.true_ppm << " ppm measured as " << r.measured_ppm
                                        << ", from " << r.start_error << " frames");
        uint32_t seed = 99;
        double level = r.start_error;
        const double step_s = 4096 / kRate;
        double worst_overshoot = 0, last_ten_seconds = 0;
        for (int k = 0; k * step_s < 60; ++k) {
            const double seen = level + r.noise_frames * (2 * next_uniform(seed) - 1);
            const double ratio = correction_ratio(r.measured_ppm, seen, kRate);
            level = level_after(level, r.true_ppm, ratio, kRate, step_s);
            if (level * r.start_error < 0) worst_overshoot = std::max(worst_overshoot, std::fabs(level));
            if (k * step_s > 50) last_ten_seconds = std::max(last_ten_seconds, std::fabs(level));
        }
        // What a wrong drift leaves: the error it makes in a second, times the
        // seconds the level term takes to answer it.
        const double residue =
            std::fabs(r.measured_ppm - r.true_ppm) * 1e-6 * kRate / LEVEL_GAIN_PER_SECOND;
        EXPECT_LE(last_ten_seconds, residue + 2 * r.noise_frames + 0.5);
        EXPECT_LE(worst_overshoot, residue + 2 * r.noise_frames + 0.5);
    }
}

}  // namespace
