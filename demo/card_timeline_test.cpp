// Laying the fake card's files on its clock: runs read from its log, frames
// placed at their frame index, and a delay measured there that the files
// alone would get wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card_timeline.h"
#include "delay_measure.h"

namespace {

// One log and the runs expected for playback, written in field order: started, start_index,
// first_frame, frame_count.
struct runs_case {
    const char* name;
    const char* log;
    std::vector<stream_run> playback;
};

// The second case shows the arithmetic. 4096 + 2048 frames before the under-run make a first run
// of 6144, so the next run begins at file frame 6144 and holds 512 + 100 = 612. In both of its
// runs the start line comes after a transfer, yet its index belongs to the run's first frame, not
// to the next one transferred.
TEST(CardTimeline, ReadsTheRunsOfOneDirection) {
    const runs_case cases[] = {
        {"one run, started after its first transfer",
         "playback open\nplayback prepare\ncapture prepare\ncapture start index=90\n"
         "capture transfer 4096\nplayback transfer 4096\nplayback start index=100\n"
         "playback transfer 4096\nplayback drain\nplayback stop\n",
         {{true, 100, 0, 8192}}},
        {"an under-run starts a second run where the first one's frames end",
         "playback prepare\nplayback transfer 4096\nplayback start index=1000\n"
         "playback transfer 2048\nplayback xrun\nplayback prepare\nplayback transfer 512\n"
         "playback start index=20000\nplayback transfer 100\n",
         {{true, 1000, 0, 6144}, {true, 20000, 6144, 612}}},
        {"prepares with nothing moved are no runs",
         "playback prepare\nplayback prepare\nplayback transfer 10\nplayback start index=5\n"
         "playback prepare\n",
         {{true, 5, 0, 10}}},
        {"queued but never started",
         "playback prepare\nplayback transfer 300\nplayback stop\n", {{false, 0, 0, 300}}},
        {"a start without its index is not placed on the clock",
         "playback prepare\nplayback start\nplayback transfer 8\n", {{false, 0, 0, 8}}},
        {"transfers before any prepare still count",
         "playback transfer 7\nplayback start index=3\n", {{true, 3, 0, 7}}},
        {"other directions and other events are ignored",
         "capture prepare\ncapture transfer 99\ncapture xrun\nplaybackx transfer 5\n", {}},
    };
    for (const runs_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<stream_run> runs = runs_from_log(c.log, "playback");
        // Stops the test on a mismatch, because the loop below indexes both vectors by the size of
        // one.
        ASSERT_EQ(runs.size(), c.playback.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].started, c.playback[i].started) << "run " << i;
            EXPECT_EQ(runs[i].start_index, c.playback[i].start_index) << "run " << i;
            EXPECT_EQ(runs[i].first_frame, c.playback[i].first_frame) << "run " << i;
            EXPECT_EQ(runs[i].frame_count, c.playback[i].frame_count) << "run " << i;
        }
    }
}

// Xruns wait in a pending count until a transfer of their own direction arrives. In the second
// case two playback xruns precede one playback transfer and give 2, while the closing "xruns=2"
// summary changes nothing. In the last case the only transfer after the capture xrun is
// playback's, so both counts stay 0.
TEST(CardTimeline, CountsTheGapsOfOneDirection) {
    struct xrun_case {
        const char* name;
        std::string log;
        int playback;
        int capture;
    };
    const xrun_case cases[] = {
        {"none", "", 0, 0},
        {"each direction its own",
         "capture transfer 4\ncapture xrun\nplayback xrun\nplayback xrun\nplayback transfer 1\n"
         "capture transfer 4\nplayback xruns=2\n",
         2, 1},
        {"the under-run that ends playing out is no gap",
         "playback transfer 4096\ncapture transfer 4096\nplayback xrun\nplayback stop\n"
         "playback close frames=4096 transfers=1 xruns=1\n",
         0, 0},
        {"a gap during the run still counts beside the end",
         "playback transfer 4096\nplayback xrun\nplayback prepare\nplayback transfer 512\n"
         "playback xrun\nplayback stop\n",
         1, 0},
        {"an xrun of the other direction between does not close it",
         "capture xrun\nplayback transfer 8\n", 0, 0},
    };
    for (const xrun_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same log is read once per direction, which shows that neither count picks up the
        // other's lines.
        EXPECT_EQ(xruns_in_log(c.log, "playback"), c.playback);
        EXPECT_EQ(xruns_in_log(c.log, "capture"), c.capture);
    }
}

// Frames of two bytes each, frame f holding {f + 1, 100 + f}.
std::vector<uint8_t> numbered_frames(uint8_t count) {
    std::vector<uint8_t> raw;
    for (uint8_t f = 0; f < count; ++f) {
        // Counting from 1 keeps 0 free to stand for silence in the expected bytes.
        raw.push_back(static_cast<uint8_t>(f + 1));
        raw.push_back(static_cast<uint8_t>(100 + f));
    }
    return raw;
}

// The length of first_bytes is also the expected number of laid frames, so leading silence and
// gaps have to be written out as zeros.
struct lay_case {
    const char* name;
    std::vector<stream_run> runs;
    uint64_t origin;
    std::vector<uint8_t> first_bytes;  // the first byte of each laid frame, 0 for silence
};

// With origin 10, a run starting at 14 lands at position 4, and positions 2 and 3 remain zero. A
// run starting at 8 loses its first two frames, so file frames 3 and 4 come first. A run that was
// not started still takes up room in the file: the run after it has first_frame 2 and therefore
// plays frame 3.
TEST(CardTimeline, PlacesFramesAtTheirIndex) {
    const lay_case cases[] = {
        {"from the origin on", {{true, 50, 0, 3}}, 50, {1, 2, 3}},
        {"started later than the origin", {{true, 52, 0, 2}}, 50, {0, 0, 1, 2}},
        {"a gap between two runs", {{true, 10, 0, 2}, {true, 14, 2, 2}}, 10, {1, 2, 0, 0, 3, 4}},
        {"frames before the origin are dropped", {{true, 8, 0, 4}}, 10, {3, 4}},
        {"a run that was never started is not played", {{false, 0, 0, 2}, {true, 10, 2, 1}}, 10,
         {3}},
        {"the log counts more than the file holds", {{true, 0, 4, 9}}, 0, {5, 6}},
        {"nothing", {}, 0, {}},
    };
    const std::vector<uint8_t> raw = numbered_frames(6);
    for (const lay_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> laid = lay_on_clock(raw, 2, c.runs, c.origin);
        // Two bytes a frame. This has to hold before the loop reads laid by frame number.
        ASSERT_EQ(laid.size(), 2 * c.first_bytes.size());
        for (size_t f = 0; f < c.first_bytes.size(); ++f) {
            // The second byte of a numbered frame is 99 more than its first, for example 3 and
            // 102, so a copy shifted by one byte would show up in this pair of checks.
            EXPECT_EQ(laid[2 * f], c.first_bytes[f]) << "frame " << f;
            // Whole frames move, or none of them.
            EXPECT_EQ(laid[2 * f + 1], c.first_bytes[f] ? 99 + c.first_bytes[f] : 0) << "frame " << f;
        }
    }
    // A frame size of zero returns before the division that counts the frames in the file.
    EXPECT_TRUE(lay_on_clock(raw, 0, {{true, 0, 0, 6}}, 0).empty());
}

// Writes the low three bytes of each sample, lowest first, the layout extract_s24_3le_channel
// reads. The cast to unsigned keeps the two's complement bits, so -1 becomes ff ff ff and is
// sign-extended again on reading.
std::vector<uint8_t> pack_mono(const std::vector<int32_t>& samples) {
    std::vector<uint8_t> raw;
    for (int32_t sample : samples)
        for (int shift = 0; shift < 24; shift += 8)
            raw.push_back(static_cast<uint8_t>(static_cast<uint32_t>(sample) >> shift));
    return raw;
}

// A delay line on a clock that started playback late and under-ran once: the
// files alone show the ring's delay, the clock shows what was heard.
TEST(CardTimeline, TheClockShowsTheDelayTheFilesHide) {
    const int64_t rate = 48000, ring_delay = 24000, late_start = 4096;
    // Four seconds, 192000 frames.
    const size_t length = 4 * rate;
    std::vector<int32_t> recorded(length);
    // A fixed seed gives the same noise on each run, so the expected lags are repeatable.
    uint64_t state = 11;
    for (auto& sample : recorded) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 23 bits, 0 to 8388607. Taking off 4194304 centres them on zero and
        // stays inside the 24-bit range, so packing loses nothing.
        sample = static_cast<int32_t>(state >> 41) - (1 << 22);
    }
    // Played stream: ring_delay frames of silence, then the recording.
    std::vector<int32_t> played(length, 0);
    for (size_t n = ring_delay; n < length; ++n) played[n] = recorded[n - ring_delay];
    // Serves as capture's start index and as the origin for both streams, which puts the first
    // captured frame at position 0 of the laid audio.
    const uint64_t capture_start = 1000000;
    const std::vector<stream_run> capture{{true, capture_start, 0, length}};
    // Under-run after 3 s: the rest is played 1000 frames later than it would have been.
    const uint64_t first_part = 3 * rate;
    // Both runs stay contiguous in the file, since the second begins at file frame 144000 where
    // the first ended. Only their start indexes carry the 1000-frame gap.
    const std::vector<stream_run> playback{
        {true, capture_start + late_start, 0, first_part},
        {true, capture_start + late_start + first_part + 1000, first_part, length - first_part}};

    // Measured on the streams as transferred, the late start and the gap are absent and the result
    // is the ring's 24000 frames alone.
    const auto in_stream = measure_delay(recorded, played);
    EXPECT_EQ(in_stream.lag_frames, ring_delay);

    const auto captured_on_clock =
        extract_s24_3le_channel(lay_on_clock(pack_mono(recorded), 3, capture, capture_start), 1, 0);
    const auto played_on_clock =
        extract_s24_3le_channel(lay_on_clock(pack_mono(played), 3, playback, capture_start), 1, 0);
    // Capture has one unbroken run from the origin, so laying it out and decoding it must give
    // back the input exactly.
    EXPECT_EQ(captured_on_clock, recorded);
    const auto on_clock = measure_delay(captured_on_clock, played_on_clock);
    ASSERT_TRUE(on_clock.found);
    // The longer stretch, before the under-run, wins; the part after it is 1000 frames later still.
    EXPECT_EQ(on_clock.lag_frames, ring_delay + late_start);
    // The laid playback is 4096 + 192000 + 1000 = 197096 frames long. From lag 28096 on, 169000
    // frames are compared, and the stretch before the under-run supplies 144000 - 24000 = 120000
    // matches. The gap and the shifted remainder keep the count below the total.
    EXPECT_LT(on_clock.identical_frames, on_clock.compared_frames);
    EXPECT_GT(on_clock.identical_frames, static_cast<int64_t>(first_part - ring_delay) - 1);
}

void write_text(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the tool is started.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, which is how the failing cases below
// express that no output was written.
std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The command-line tool on a card's log and files, judged by its status and output files.
TEST(LayOnClockTool, WritesBothFilesOnTheClock) {
    // The process id keeps test processes running at the same time out of each other's files.
    const std::string dir = std::string(TEST_WORK_DIR) + "/clock." + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    // One channel, frames of 3 bytes: captured "aaa" "bbb", played "ccc" "ddd".
    write_text(dir + "/captured.raw", "aaabbb");
    write_text(dir + "/played.raw", "cccddd");
    // Playback starts three frames after capture, so its output should open with 3 * 3 = 9 zero
    // bytes.
    write_text(dir + "/card.log",
               "capture prepare\nplayback prepare\ncapture start index=100\n"
               "capture transfer 2\nplayback transfer 2\nplayback start index=103\n");
    // With no start line for capture there is no index to use as the origin, and the case expects
    // status 2.
    write_text(dir + "/never.log", "capture prepare\ncapture transfer 2\n");

    struct tool_case {
        const char* name;
        std::string log, channels;
        int status;
        std::string captured_out, played_out;
    };
    const std::string zero3(3, '\0');
    const tool_case cases[] = {
        {"laid from capture's start", dir + "/card.log", "1", 0, "aaabbb",
         zero3 + zero3 + zero3 + "cccddd"},
        {"capture never started", dir + "/never.log", "1", 2, "", ""},
        {"missing log", dir + "/none.log", "1", 2, "", ""},
        {"no channels", dir + "/card.log", "0", 2, "", ""},
    };
    for (const tool_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outputs left by the previous case would otherwise be read as this one's, hiding a tool
        // that wrote nothing.
        std::remove((dir + "/captured.out").c_str());
        std::remove((dir + "/played.out").c_str());
        const std::string command = std::string(LAY_ON_CLOCK_BINARY) + " '" + c.log + "' " +
                                    c.channels + " '" + dir + "/captured.raw' '" + dir +
                                    "/played.raw' '" + dir + "/captured.out' '" + dir +
                                    "/played.out' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // The exit status is meaningful only for a process that ended normally, so this is checked
        // before it is extracted.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_text(dir + "/captured.out"), c.captured_out);
        EXPECT_EQ(read_text(dir + "/played.out"), c.played_out);
    }
}

}  // namespace
