// The start's samples of what the streams hold: what each one decides, by the
// phase of the start, on linked, unlinked and server-like devices; and the
// figures a sample is made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "stream_alignment.h"

namespace {

// A 0.2 s delay at 48000 Hz on 2048-frame periods: 8192 frames of cushion,
// the rings at 1408.
constexpr int32_t kCushion = 8192;
constexpr int32_t kRings = 1408;

delay_plan usual_plan() {
    delay_plan plan;
    plan.delay_frames = kCushion + kRings;
    plan.cushion_frames = kCushion;
    plan.ring_delay_frames = kRings;
    plan.run_length = 48000 * 60;
    return plan;
}

granted_geometry usual_geometry() {
    granted_geometry geometry;
    geometry.playback_period = 2048;
    geometry.playback_buffer = 16384;
    geometry.capture_period = 2048;
    return geometry;
}

TEST(StreamAlignment, EachSampleDecidesByThePhaseOfTheStart) {
    using A = alignment_action;
    constexpr start_kind FIRST = start_kind::FIRST;
    constexpr start_kind RESTART = start_kind::RESTART;
    constexpr start_phase MEASURING = start_phase::MEASURING;
    constexpr start_phase FOLLOWING = start_phase::FOLLOWING;
    constexpr start_phase SETTLED = start_phase::SETTLED;
    struct row {
        const char* why;
        // Where the start stands: its kind and phase, samples taken (each of
        // them `earlier`), and whether the cushion was fitted already.
        start_kind kind;
        start_phase phase;
        int taken_before;
        int64_t earlier;
        bool fitted;
        // The sample.
        int64_t held, taken, captured, read;
        bool reports;
        // What it decides.
        A action;
        int64_t ring_delay;
        start_phase next_phase;
        int next_taken;
        int64_t cushion_or_shed;  // FIT_CUSHION's cushion, SHED_CAPTURE's frames
    };
    const row rows[] = {
        {"playback took nothing yet: capture alone grows the sum, no sample", FIRST, MEASURING, 0,
         0, false, 9000, 0, 512, 512, false, A::KEEP, 0, MEASURING, 0, 0},
        {"a linked card holds the cushion exactly: the rings stay where planned", FIRST,
         MEASURING, 0, 0, false, kCushion, 100, 512, 512, false, A::RETIME, kRings, FOLLOWING, 1,
         0},
        {"unlinked streams, capture 5 frames late: the rings make them up", FIRST, MEASURING, 0, 0,
         false, kCushion - 5, 100, 512, 512, false, A::RETIME, kRings + 5, FOLLOWING, 1, 0},
        {"nothing heard yet at the ninth sample: the rings move and settle", FIRST, FOLLOWING, 8,
         kCushion - 5, false, kCushion - 5, 900, 512, 1024, false, A::RETIME, kRings + 5, SETTLED,
         9, 0},
        {"a server's latency beyond the delay, from its reports: a shorter cushion", FIRST,
         MEASURING, 0, 0, false, kCushion + 3000, 100, 2048, 512, true, A::FIT_CUSHION,
         kRings - 3000, MEASURING, 1, kCushion - (3000 - kRings)},
        {"a latency beyond all but the shortest cushion: down to that", FIRST, MEASURING, 0, 0,
         false, kCushion + 9000, 100, 2048, 512, true, A::FIT_CUSHION, kRings - 9000, MEASURING, 1,
         4096},
        {"the cushion was fitted once already: capture beyond the delay goes", FIRST, MEASURING, 0,
         0, true, kCushion + 3000, 100, 2048, 512, true, A::SHED_CAPTURE, kRings - 3000, FOLLOWING,
         0, 3000 - kRings},
        {"beyond the delay by the fill levels: shed, no more than capture holds", FIRST, MEASURING,
         0, 0, false, kCushion + 3000, 100, 1000, 512, false, A::SHED_CAPTURE, kRings - 3000,
         FOLLOWING, 0, 1000},
        {"the delayed audio began on the rings' last setting: it stays", FIRST, FOLLOWING, 3,
         kCushion + 8, false, kCushion + 100, 3000, 512, 5000, false, A::KEEP, kRings - 8,
         SETTLED, 9, 0},
        {"heard before any sample moved the rings: fewer than nine wait", FIRST, MEASURING, 2,
         kCushion + 8, false, kCushion + 8, 3000, 512, 5000, false, A::KEEP, kRings - 8, MEASURING,
         3, 0},
        {"heard before any sample moved the rings: the ninth settles them", FIRST, MEASURING, 8,
         kCushion + 8, false, kCushion + 100, 3000, 512, 5000, false, A::SETTLE, kRings - 8,
         SETTLED, 9, 0},
        {"after a restart, nothing heard since: its samples still wait for the ninth", RESTART,
         MEASURING, 0, 0, false, kCushion + 100, 100, 512, 512, false, A::KEEP, kRings - 100,
         MEASURING, 1, 0},
        {"after a restart, the ninth moves the newer audio once", RESTART, MEASURING, 8,
         kCushion + 100, false, kCushion + 100, 3000, 512, 5000, false, A::SHIFT, kRings - 100,
         SETTLED, 9, 0},
        {"after a restart, the device holds more than the delay: nothing is shed", RESTART,
         MEASURING, 8, kCushion + 3000, false, kCushion + 3000, 3000, 2048, 5000, true, A::SHIFT,
         kRings - 3000, SETTLED, 9, 0},
        {"a first start that wrote audio on and holds a period beyond the delay: again", FIRST,
         MEASURING, 0, 0, false, kCushion + kRings + 2049, 100, 512, 5000, false, A::START_AGAIN,
         0, MEASURING, 0, 0},
        {"a period beyond it is within what a card's sample may read", FIRST, MEASURING, 0, 0,
         false, kCushion + kRings + 2048, 100, 512, 5000, false, A::KEEP, -2048, MEASURING, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        start_alignment alignment;
        alignment.kind = r.kind;
        alignment.phase = r.phase;
        alignment.samples_taken = r.taken_before;
        std::fill(alignment.sample, alignment.sample + r.taken_before, r.earlier);
        alignment.cushion_fitted = r.fitted;
        start_sample sample;
        sample.held = r.held;
        sample.taken = r.taken;
        sample.captured = r.captured;
        sample.read = r.read;
        const alignment_decision d = decide_alignment(alignment, sample, usual_plan(), kCushion,
                                                      r.reports ? held_count::PULSE_REPORTS
                                                                : held_count::FILL_LEVELS,
                                                      usual_geometry(), 48000);
        EXPECT_EQ(d.action, r.action);
        if (r.action != A::KEEP || r.taken > 0) {
            if (r.action != A::START_AGAIN) EXPECT_EQ(d.ring_delay, r.ring_delay);
        }
        EXPECT_EQ(d.next.phase, r.next_phase);
        EXPECT_EQ(d.next.samples_taken, r.next_taken);
        EXPECT_EQ(d.next.kind, r.kind);
        if (r.action == A::FIT_CUSHION) {
            EXPECT_EQ(d.cushion, r.cushion_or_shed);
            EXPECT_TRUE(d.next.cushion_fitted);
        }
        if (r.action == A::SHED_CAPTURE) EXPECT_EQ(d.shed, r.cushion_or_shed);
    }
}

TEST(StreamAlignment, ARestartBeforeAnythingWasHeardIsMeasuredAsAFirstStart) {
    struct row {
        const char* why;
        start_kind kind;
        bool start_again;
        int64_t read;
        bool nothing_heard;
    };
    const row rows[] = {
        {"a first start whose reads all wait in the rings", start_kind::FIRST, false, kRings, true},
        {"a first start that has put read audio on playback", start_kind::FIRST, false, kRings + 1, false},
        // The samples fitted the cushion with 628 frames read; the cycle then read 2048.
        {"made again by its samples, the cycle read on after", start_kind::FIRST, true, 2048, true},
        {"after a restart of a run already heard", start_kind::RESTART, false, 0, false},
        {"after such a restart, even if its samples ask again", start_kind::RESTART, true, 0, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(nothing_heard_at_restart(r.kind, r.start_again, r.read, kRings), r.nothing_heard)
            << r.why;
}

TEST(StreamAlignment, ANewStartForgetsItsSamplesButNotTheFittedCushion) {
    start_alignment settled;
    settled.phase = start_phase::SETTLED;
    settled.samples_taken = LATENCY_SAMPLES;
    settled.cushion_fitted = true;
    settled.started_again = true;
    for (const start_kind kind : {start_kind::FIRST, start_kind::RESTART}) {
        const start_alignment next = alignment_for_start(settled, kind);
        EXPECT_EQ(next.kind, kind);
        EXPECT_EQ(next.phase, start_phase::MEASURING);
        EXPECT_EQ(next.samples_taken, 0);
        EXPECT_TRUE(next.cushion_fitted);
        EXPECT_TRUE(next.started_again);
    }
}

// PipeWire's PulseAudio server: every new stream's first reported sample held
// more than the 0.2 s delay (12090 to 13653 frames for 9600), and the run
// started again until its time was spent, nothing heard. The second start
// fits the cushion to what the server holds instead, and after that the
// start goes on, on the rings' last setting.
TEST(StreamAlignment, AFirstStartIsMadeAgainOnceARun) {
    // A first start whose fill-level sample set the rings, before its reports came in.
    const auto following = [](const start_alignment& a) {
        start_alignment next = alignment_for_start(a, start_kind::FIRST);
        next.phase = start_phase::FOLLOWING;
        next.samples_taken = 1;
        next.sample[0] = kCushion;
        return next;
    };
    start_sample sample;
    sample.held = 12090;
    sample.taken = 4096;
    sample.captured = 2048;
    sample.read = kRings + 640;
    const delay_plan plan = usual_plan();
    const auto decide = [&](const start_alignment& a) {
        return decide_alignment(a, sample, plan, kCushion, held_count::PULSE_REPORTS,
                                usual_geometry(), 48000);
    };
    const alignment_decision first = decide(following(start_alignment{}));
    ASSERT_EQ(first.action, alignment_action::START_AGAIN);
    const alignment_decision second = decide(following(first.next));
    ASSERT_EQ(second.action, alignment_action::FIT_CUSHION);
    EXPECT_EQ(second.cushion, kCushion - (12090 - kCushion - kRings));
    const alignment_decision third = decide(following(second.next));
    EXPECT_EQ(third.action, alignment_action::KEEP);
    EXPECT_EQ(third.next.phase, start_phase::SETTLED);
}

TEST(StreamAlignment, FirstStartLongerThanTheDelayIsStartedAgainBeforeAnyAudioIsHeard) {
    const int32_t cushion = 2400;  // frames: a 0.05 s delay, all of it cushion
    const snd_pcm_uframes_t period = 512;
    struct row {
        const char* why;
        int64_t excess, taken;
        bool again;
    };
    const row rows[] = {
        // Until playback takes a frame the sum only grows with capture: it is
        // judged once playback moves.
        {"playback took nothing, capture piled up", 6643, 0, false},
        // PulseAudio at 0.05 s: capture ran 200 ms before playback took a frame.
        {"playback took some cushion, capture piled up", 11040, 717, true},
        {"playback took some cushion, a period over", 513, 717, true},
        {"playback took some cushion, within a period", 512, 717, false},
        {"playback took all the cushion", 9000, 2400, true},
        // Beyond the cushion the audio read is being heard: starting again
        // would be a gap in it.
        {"playback took audio read", 9000, 2401, false},
        {"held less than the delay", -300, 100, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(first_start_too_long(r.excess, r.taken, cushion, period), r.again) << r.why;
}

// The rings carry the delay less the cushion: with both, what plays at ring
// position p was captured at p - (delay - cushion).
TEST(StreamAlignment, WhatTheDeviceHoldsBeyondTheCushion) {
    struct row {
        const char* name;
        std::vector<int64_t> samples;  // playback delay + capture delay, frames
        int32_t cushion;
        int64_t beyond;
    };
    const row rows[] = {
        {"a card: the cushion and nothing else", {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192},
         8192, 0},
        // A period boundary between the two delay reads now and then.
        {"a card, read across a period", {8192, 12288, 8192, 8192, 4096, 8192, 8192, 12288, 8192},
         8192, 0},
        {"a sound server adds 30 ms at 48000 Hz", {9632, 9630, 9640, 9632, 9631, 9629, 9633, 9632, 9635},
         8192, 1440},
        // Capture started a frame after playback: one frame less in flight.
        {"a late start", {8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191}, 8192, -1},
        {"a server that reports a quantum less", {6144, 6144, 6144, 6150, 6144, 6144, 6140, 6144, 6144},
         8192, -2048},
    };
    for (row r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.samples.size(), static_cast<size_t>(LATENCY_SAMPLES));
        EXPECT_EQ(latency_beyond_cushion(r.samples.data(), LATENCY_SAMPLES, r.cushion), r.beyond);
    }
}

// Through PipeWire each reported sample is short by what the source took
// since the graph's last cycle; the start's largest sets the rings. Figures
// from a 1.5 s run at 44.1 kHz over a card, the server at 48 kHz: its nine
// samples, 11955 frames heard beside the rings.
TEST(StreamAlignment, PipeWiresLargestSampleSetsTheRingsOthersTheMedian) {
    constexpr int32_t kCushion441 = 8130;
    delay_plan plan;
    plan.delay_frames = 66150;
    plan.cushion_frames = kCushion441;
    plan.ring_delay_frames = 66150 - kCushion441;
    plan.run_length = 44100 * 60;
    struct held_sample {
        int64_t held;
        bool reported;
    };
    const std::vector<held_sample> run_441 = {{10259, true}, {10243, true}, {11844, true},
                                              {11839, true}, {11832, true}, {11176, true},
                                              {11169, true}, {10513, true}, {10506, true}};
    struct row {
        const char* why;
        held_count held;
        std::vector<held_sample> samples;
        int64_t ring_delay;  // after the last sample
    };
    const row rows[] = {
        {"pipewire: the largest", held_count::PIPEWIRE_REPORTS, run_441, 66150 - 11844},
        {"pulse: the median of the same", held_count::PULSE_REPORTS, run_441, 66150 - 11169},
        // A sample whose capture report fell under the floor is the fill levels.
        {"pipewire: a fill-level sample between reported ones does not count",
         held_count::PIPEWIRE_REPORTS,
         {{863, true}, {617, false}, {859, true}, {618, false}, {864, true}},
         66150 - 864},
        {"pipewire without a source of its own: fill levels, the median",
         held_count::PIPEWIRE_REPORTS,
         {{8130, false}, {8192, false}, {8130, false}},
         66150 - 8130},
        // A sample read late after a cycle can pass the floor there: outvoted.
        {"pipewire, one stray report beside a virtual source's fill levels",
         held_count::PIPEWIRE_REPORTS,
         {{8130, false}, {10178, true}, {8130, false}, {8131, false}, {8130, false}},
         66150 - 8130},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        start_alignment alignment;
        alignment_decision d;
        int64_t read = 0;
        for (const held_sample& h : r.samples) {
            start_sample sample;
            sample.held = h.held;
            sample.reported = h.reported;
            sample.taken = 100;
            sample.captured = 512;
            sample.read = (read += 512);
            d = decide_alignment(alignment, sample, plan, kCushion441, r.held, usual_geometry(),
                                 44100);
            ASSERT_EQ(d.action, alignment_action::RETIME);
            alignment = d.next;
        }
        EXPECT_EQ(d.ring_delay, r.ring_delay);
    }
}

TEST(StreamAlignment, EachServersPluginsReportsCountWhatIsHeard) {
    struct row {
        const char* why;
        held_count plugin;
        snd_pcm_sframes_t playback_delay, unread, capture_delay;
        std::optional<int64_t> held;
    };
    constexpr held_count PULSE = held_count::PULSE_REPORTS;
    constexpr held_count PIPEWIRE = held_count::PIPEWIRE_REPORTS;
    const row rows[] = {
        // PulseAudio over a card, one 0.2 s run: 8255 heard beside the rings.
        {"pulse, a card's source: all three", PULSE, 5945, 2304, 6, 8255},
        {"pulse, capture read ahead by ALSA beside the source's latency", PULSE, 7139, 896, 219, 8254},
        {"pulse, a sink's monitor: its latency comes clamped to 0", PULSE, 5945, 2304, 0, std::nullopt},
        {"pulse, playback's report failed", PULSE, -1, 2304, 60, std::nullopt},
        {"pulse, capture's failed", PULSE, 5945, -32, 60, std::nullopt},
        // PipeWire over a card: 12288 heard; the source's report is a cycle beyond the unread.
        {"pipewire, a card's source and sink", PIPEWIRE, 10228, 2048, 4108, 12276},
        {"pipewire, the same at 1.5 s", PIPEWIRE, 8180, 4096, 6156, 12276},
        {"pipewire, a card's source at 44.1 kHz on a 128-frame cycle", PIPEWIRE, 539, 68, 192, 607},
        // A null sink fed by a virtual source: its monitor hears the fill levels.
        {"pipewire, a virtual source: no latency of its own", PIPEWIRE, 7139, 2048, 2077, std::nullopt},
        {"pipewire, a virtual source late in its cycle", PIPEWIRE, 9540, 640, 700, std::nullopt},
        {"pipewire, just under the floor", PIPEWIRE, 7139, 2048, 2048 + SOURCE_LATENCY_FLOOR - 1,
         std::nullopt},
        {"pipewire, playback's report failed", PIPEWIRE, -1, 2048, 4108, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        const std::optional<int64_t> held =
            r.plugin == PULSE ? held_by_pulse_reports(r.playback_delay, r.unread, r.capture_delay)
                              : held_by_pipewire_reports(r.playback_delay, r.unread, r.capture_delay);
        EXPECT_EQ(held, r.held);
    }
}

TEST(StreamAlignment, TheSumIsPutAtOneMomentFromWhenEachStreamLastMoved) {
    // 48000 Hz; a sample read just after capture's period landed at 10 s.
    constexpr int64_t kCaptureMoved = 10'000'000'000;
    struct row {
        const char* name;
        int64_t capture_moved_ns, playback_moved_ns;
        int64_t sum;  // what the sample makes of 10240 frames read
    };
    const row rows[] = {
        {"one clock: both moved together", kCaptureMoved, kCaptureMoved, 10240},
        {"one clock, the looks 0.3 ms apart", kCaptureMoved, kCaptureMoved + 300'000, 10240},
        // Two clocks: playback's period ended 42.6 ms before capture's, and it
        // has taken that much more since, unseen.
        {"playback moved a period before capture", kCaptureMoved, kCaptureMoved - 42'600'000, 8195},
        {"playback moved after capture", kCaptureMoved, kCaptureMoved + 10'000'000, 10720},
        {"playback's moment not known", kCaptureMoved, 0, 10240},
        {"capture's moment not known", 0, kCaptureMoved - 42'600'000, 10240},
        // More than a playback period (2048 frames) apart: not a period's step.
        {"too far apart to be one step", kCaptureMoved, kCaptureMoved - 50'000'000, 10240},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sum_at_one_moment(10240, r.capture_moved_ns, r.playback_moved_ns, 48000, 2048),
                  r.sum);
    }
}

}  // namespace
