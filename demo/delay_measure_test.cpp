// The demo's delay measurement: the lag it finds on made-up signals with
// known delays, raw sample decoding, and the command-line tool's verdicts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "delay_measure.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Deterministic noise in [-1, 1).
struct noise_source {
    // The seed goes in here and is advanced by each call, so equal seeds give equal sequences.
    uint64_t state;
    double next() {
        // Unsigned arithmetic wraps modulo 2^64, which this generator depends on.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Dropping 11 bits leaves 53, which a double holds exactly. Dividing by 2^52 gives [0, 2),
        // and subtracting 1 centres it.
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 52) - 1.0;
    }
};

// Tone bursts of 0.1 s every 0.5 s at 48 kHz, each at its own pitch, over a
// quiet noise floor: nearly periodic, so a lag off by a period or a frame
// would still correlate well.
std::vector<int32_t> bursts(size_t length, uint64_t seed) {
    std::vector<int32_t> signal(length);
    noise_source noise{seed};
    for (size_t n = 0; n < length; ++n) {
        // 24000 frames are half a second, and the first 4800 of them carry the tone.
        const size_t burst = n / 24000;
        const size_t within = n % 24000;
        // Drawn for each frame, inside a burst or not, so the pauses are quiet but not digital
        // silence.
        double value = 0.001 * noise.next();
        if (within < 4800)
            value += 0.5 * std::sin(2 * kPi * (440.0 + 55.0 * static_cast<double>(burst % 7)) *
                                    static_cast<double>(n) / 48000.0);
        // The peak is about 0.501 of full scale, so the rounded value stays within 24 bits.
        signal[n] = static_cast<int32_t>(std::lround(value * 8388607.0));
    }
    return signal;
}

// level is the peak as a fraction of full scale: 0.5 gives samples up to about 4194304 either way.
std::vector<int32_t> white_noise(size_t length, uint64_t seed, double level) {
    std::vector<int32_t> signal(length);
    noise_source noise{seed};
    for (auto& sample : signal) sample = static_cast<int32_t>(std::lround(level * noise.next() * 8388607.0));
    return signal;
}

// What a delay line plays: silence, then the recording lag frames late.
std::vector<int32_t> delayed_copy(const std::vector<int32_t>& recorded, size_t lag, size_t length) {
    // Starting from zeros covers both the lead-in and whatever lies beyond the end of a short
    // recording.
    std::vector<int32_t> played(length, 0);
    for (size_t n = lag; n < length && n - lag < recorded.size(); ++n) played[n] = recorded[n - lag];
    return played;
}

// What is done to the played copy before measuring; with either alteration the lag must still be
// found although the samples no longer match exactly.
enum class change { none, half_volume, added_noise };

struct lag_case {
    const char* name;
    bool noise_signal;  // white noise rather than tone bursts
    size_t recorded_length, played_length, lag;
    change alteration;
};

// The lag is known because delayed_copy made it, so the expected compared stretch is played_length
// - lag. In the short recording case 50000 frames end at played frame 70000. The 30000 zeros after
// that still count as identical, since measure_delay takes 0 for a source frame past the end.
TEST(DelayMeasure, FindsTheLagOfADelayedCopy) {
    const lag_case cases[] = {
        {"no delay", false, 200000, 150000, 0, change::none},
        {"one frame", false, 200000, 150000, 1, change::none},
        {"one chunk", false, 200000, 150000, 4096, change::none},
        {"1.5 s at 48 kHz", false, 400000, 300000, 72000, change::none},
        {"white noise, odd lag", true, 100000, 100000, 33333, change::none},
        {"half the played length", false, 300000, 200000, 100000, change::none},
        {"recording shorter than the run", false, 50000, 100000, 20000, change::none},
        {"played at half volume", false, 200000, 150000, 12345, change::half_volume},
        {"noise on the way", false, 200000, 150000, 54321, change::added_noise},
        {"lag not a power of two apart from the transform size", true, 70001, 70001, 65537,
         change::none},
    };
    for (const lag_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept unaltered as the reference; the changes below touch only the played copy.
        const std::vector<int32_t> recorded =
            c.noise_signal ? white_noise(c.recorded_length, 7, 0.5) : bursts(c.recorded_length, 7);
        std::vector<int32_t> played = delayed_copy(recorded, c.lag, c.played_length);
        if (c.alteration == change::half_volume)
            for (auto& sample : played) sample /= 2;
        if (c.alteration == change::added_noise) {
            // A seed other than the recording's 7 keeps the hiss unrelated to the signal it is
            // added to.
            const auto hiss = white_noise(c.played_length, 99, 0.05);
            for (size_t n = 0; n < played.size(); ++n) played[n] += hiss[n];
        }

        const delay_estimate e = measure_delay(recorded, played);
        ASSERT_TRUE(e.found);
        EXPECT_EQ(e.lag_frames, static_cast<int64_t>(c.lag));
        EXPECT_EQ(e.compared_frames, static_cast<int64_t>(c.played_length - c.lag));
        if (c.alteration == change::none) {
            // An exact copy must match in each compared frame, and its normalised correlation is 1
            // up to rounding.
            EXPECT_EQ(e.identical_frames, e.compared_frames);
            EXPECT_NEAR(e.similarity, 1.0, 1e-9);
        } else {
            // The similarity is normalised by the energy of both signals, so halving the volume
            // barely moves it, while the count of equal samples collapses.
            EXPECT_LT(e.identical_frames, e.compared_frames / 2);
            EXPECT_GT(e.similarity, 0.9);
        }
    }
}

// Two different seeds share no delay, yet found is true because neither signal is silent. It is
// the low similarity and the few identical frames that tell a chance peak from a real match.
TEST(DelayMeasure, UnrelatedSignalsCorrelatePoorly) {
    const auto recorded = white_noise(50000, 1, 0.5);
    const auto played = white_noise(50000, 2, 0.5);
    const delay_estimate e = measure_delay(recorded, played);
    ASSERT_TRUE(e.found);
    EXPECT_LT(e.similarity, 0.1);
    EXPECT_LT(e.identical_frames, e.compared_frames / 100);
}

TEST(DelayMeasure, SilenceGivesNothingToMeasure) {
    const auto sound = bursts(30000, 3);
    const std::vector<int32_t> silence(30000, 0);
    EXPECT_FALSE(measure_delay(sound, silence).found);
    EXPECT_FALSE(measure_delay(silence, sound).found);
    // An empty played signal has no lag to try and returns early, as silence does.
    EXPECT_FALSE(measure_delay(sound, {}).found);
    // Sound in the recording only past the end of the run cannot be matched either.
    std::vector<int32_t> late(60000, 0);
    // Frame 45000 lies beyond the 30000 played ones. measure_delay looks at just the first 30000
    // recorded frames, which are zero here, although is_silent on the whole vector is false.
    late[45000] = 1000;
    EXPECT_FALSE(measure_delay(late, std::vector<int32_t>(30000, 5)).found);
    EXPECT_TRUE(is_silent(silence));
    EXPECT_FALSE(is_silent(late));
}

// Bytes come lowest first and bit 23 is the sign. For example 00 01 f0 is 0xF00100, which extends
// to 0xFFF00100, or -1048320. The table also holds both ends of the range, 8388607 and -8388608.
TEST(DelayMeasure, DecodesPackedSamples) {
    struct decode_case {
        std::vector<uint8_t> bytes;
        int32_t value;
    };
    const decode_case cases[] = {
        {{0x00, 0x00, 0x00}, 0},         {{0x01, 0x00, 0x00}, 1},
        {{0xff, 0xff, 0x7f}, 8388607},   {{0x00, 0x00, 0x80}, -8388608},
        {{0xff, 0xff, 0xff}, -1},        {{0x56, 0x34, 0x12}, 0x123456},
        {{0x00, 0x01, 0xf0}, -1048320},
    };
    for (const decode_case& c : cases) {
        const auto samples = extract_s24_3le_channel(c.bytes, 1, 0);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0], c.value);
    }
    // Three channels, two whole frames and a partial one that is ignored.
    const std::vector<uint8_t> raw{1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0, 7, 0};
    // A frame is 3 * 3 = 9 bytes, so 20 bytes hold two frames and the last 2 bytes are left over.
    EXPECT_EQ(extract_s24_3le_channel(raw, 3, 0), (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(extract_s24_3le_channel(raw, 3, 1), (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(extract_s24_3le_channel(raw, 3, 2), (std::vector<int32_t>{3, 6}));
    // Channels count from 0, so 3 is out of range for three channels. A channel count of 0 is
    // turned down before it could become a zero divisor.
    EXPECT_TRUE(extract_s24_3le_channel(raw, 3, 3).empty());
    EXPECT_TRUE(extract_s24_3le_channel(raw, 0, 0).empty());
}

TEST(DelayMeasure, DescribesTheDelay) {
    EXPECT_EQ(describe_delay(1.5, 72000, 48000), "requested 1.500 s, measured 1.500 s (72000 frames)");
    // 30869 frames at 44100 Hz are 0.69998 s, one frame short of 0.7 s. The seconds round that
    // away, while the frame count still shows it.
    EXPECT_EQ(describe_delay(0.7, 30869, 44100), "requested 0.700 s, measured 0.700 s (30869 frames)");
    EXPECT_EQ(describe_delay(2.0, 0, 32000), "requested 2.000 s, measured 0.000 s (0 frames)");
}

// The command-line tool on files, judged by its exit status.
std::vector<uint8_t> pack(const std::vector<std::vector<int32_t>>& channels) {
    // The first channel sets the number of frames, so there must be at least one channel and the
    // others must be no shorter.
    std::vector<uint8_t> raw;
    for (size_t f = 0; f < channels[0].size(); ++f)
        for (const auto& channel : channels)
            for (int shift = 0; shift < 24; shift += 8)
                raw.push_back(static_cast<uint8_t>(static_cast<uint32_t>(channel[f]) >> shift));
    return raw;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream closes when the function returns, which puts the bytes in the file before the
    // tool reads it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Arguments are wrapped in single quotes for the shell, so none may contain one. A tool that did
// not exit normally gives -1, which matches no status expected below.
int run_tool(const std::vector<std::string>& args) {
    std::string command = MEASURE_DELAY_BINARY;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MeasureDelayTool, ExitStatusTellsTheVerdict) {
    const std::string dir = std::string(TEST_WORK_DIR) + "/measure." + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const size_t length = 96000;
    // 20000 frames longer than the run, so the delayed copy has recorded sound to draw on right to
    // its last frame.
    const auto speech = bursts(length + 20000, 5);
    const std::vector<int32_t> silence(length, 0);
    const std::string recorded = dir + "/recorded.raw";
    write_bytes(recorded, pack({speech, std::vector<int32_t>(speech.size(), 0)}));
    // Played: channel 1 silent, channel 2 the recording 0.25 s (12000 frames) late.
    const std::string played = dir + "/played.raw";
    write_bytes(played, pack({silence, delayed_copy(speech, 12000, length)}));
    // The delayed channel is the same as in the played file, but the other one carries faint noise
    // instead of silence, and the case using it expects status 1.
    const std::string leaky = dir + "/leaky.raw";
    write_bytes(leaky, pack({white_noise(length, 4, 0.01), delayed_copy(speech, 12000, length)}));
    const std::string mute = dir + "/mute.raw";
    write_bytes(mute, pack({silence, silence}));

    struct tool_case {
        const char* name;
        // After the two files come the channel count, the recorded and the played channel counted
        // from 1, the rate, the requested seconds and an optional tolerance in frames.
        std::vector<std::string> args;
        int status;
    };
    // The true lag is 12000 frames. A request of 0.25002 s is 12000.96 frames, 0.96 off, and
    // passes without a tolerance argument; 0.24995 s is 11997.6, 2.4 off, and fails. At 44100 Hz,
    // 0.25 s is 11025 frames, far from the measured lag. Status 2 stands for unusable arguments or
    // files and 3 for a silent played channel.
    const tool_case cases[] = {
        {"on time", {recorded, played, "2", "1", "2", "48000", "0.25"}, 0},
        {"within a frame", {recorded, played, "2", "1", "2", "48000", "0.25002"}, 0},
        {"two frames late", {recorded, played, "2", "1", "2", "48000", "0.24995"}, 1},
        {"another rate", {recorded, played, "2", "1", "2", "44100", "0.25"}, 1},
        {"another channel playing", {recorded, leaky, "2", "1", "2", "48000", "0.25"}, 1},
        {"silent output", {recorded, mute, "2", "1", "2", "48000", "0.25"}, 3},
        {"the silent output channel", {recorded, played, "2", "1", "1", "48000", "0.25"}, 3},
        {"missing file", {dir + "/none.raw", played, "2", "1", "2", "48000", "0.25"}, 2},
        {"channel beyond the count", {recorded, played, "2", "1", "3", "48000", "0.25"}, 2},
        {"delay not a number", {recorded, played, "2", "1", "2", "48000", "soon"}, 2},
        {"too few arguments", {recorded, played, "2", "1", "2", "48000"}, 2},
        // 2.4 frames later than requested, then 4.8 frames earlier.
        {"within a tolerance of 3", {recorded, played, "2", "1", "2", "48000", "0.24995", "3"}, 0},
        {"beyond a tolerance of 2", {recorded, played, "2", "1", "2", "48000", "0.24995", "2"}, 1},
        {"within a tolerance of 5", {recorded, played, "2", "1", "2", "48000", "0.2501", "5"}, 0},
        {"beyond a tolerance of 4", {recorded, played, "2", "1", "2", "48000", "0.2501", "4"}, 1},
        {"tolerance not a number", {recorded, played, "2", "1", "2", "48000", "0.25", "some"}, 2},
        {"negative tolerance", {recorded, played, "2", "1", "2", "48000", "0.25", "-1"}, 2},
    };
    for (const tool_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_tool(c.args), c.status);
    }
}

}  // namespace
