// The built binary on the fake sound card (tests/fake_card.c), free-running:
// what the card grants, how each configuration failure is reported, over- and
// under-runs, playback free space off the 4096-frame grid, and faults at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Everything one run on the card leaves behind.
struct card_run {
    process_result result;
    std::string log;                           // the card's event log
    std::vector<std::vector<int32_t>> input;   // what capture delivered, per channel
    std::vector<std::vector<int32_t>> played;  // what playback took, per channel
};

// Runs delayline on a card named "card" made of `options`. The capture side reads
// distinct markers on every channel from a file; the playback side writes into one.
// `args` follow the device name; channel_count sizes the input file.
card_run run_on_card(const std::string& name, const std::string& options,
                     const std::vector<std::string>& args, int channel_count,
                     size_t input_frames = 200000) {
    const std::string dir = make_test_dir(name);
    const std::string in_path = dir + "/in.raw";
    const std::string out_path = dir + "/out.raw";
    const std::string log_path = dir + "/card.log";
    for (const std::string& path : {out_path, log_path}) std::remove(path.c_str());

    card_run run;
    run.input.resize(static_cast<size_t>(channel_count));
    for (int ch = 0; ch < channel_count; ++ch) {
        auto& samples = run.input[static_cast<size_t>(ch)];
        samples.resize(input_frames);
        for (size_t f = 0; f < input_frames; ++f)
            samples[f] = marker_sample(ch, static_cast<int64_t>(f));
    }
    const auto raw = interleave(run.input);
    write_file(in_path, std::string(raw.begin(), raw.end()));

    const std::string config = dir + "/asound.conf";
    write_file(config, std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n" +
                           "pcm.card {\n  type fakecard\n  log \"" + log_path +
                           "\"\n  capture.file \"" + in_path + "\"\n  playback.file \"" + out_path +
                           "\"\n  " + options + "\n}\n");
    std::vector<std::string> argv{"card"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Every run must end by itself: a spinning loop shows as a timeout.
    run.result = run_delayline(argv, config, 60);
    run.log = read_file(log_path);
    const std::string played = read_file(out_path);
    run.played = deinterleave(std::vector<uint8_t>(played.begin(), played.end()), channel_count);
    return run;
}

// Standard output after the echo of the settings (which ends with "Time out at ...").
std::string after_echo(const std::string& out) {
    const size_t echo = out.find("Time out at ");
    if (echo == std::string::npos) return "<no echo>" + out;
    return out.substr(out.find('\n', echo) + 1);
}

std::vector<std::string> log_lines(const std::string& log, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// True when lines starting with each prefix appear in the log in this order.
bool logged_in_order(const std::string& log, const std::vector<std::string>& prefixes) {
    std::istringstream in(log);
    size_t next = 0;
    for (std::string line; next < prefixes.size() && std::getline(in, line);)
        if (line.rfind(prefixes[next], 0) == 0) ++next;
    return next == prefixes.size();
}

// A number from the card's close line, e.g. close_figure(log, "capture", "transfers").
long close_figure(const std::string& log, const std::string& direction, const std::string& key) {
    const auto lines = log_lines(log, direction + " close ");
    if (lines.size() != 1) return -1;
    const size_t at = lines[0].find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtol(lines[0].c_str() + at + key.size() + 2, nullptr, 10);
}

// The value of `key=` on the card's hw_params line for a direction.
long granted(const std::string& log, const std::string& direction, const std::string& key) {
    const auto lines = log_lines(log, direction + " hw_params access=");
    if (lines.size() != 1) return -1;
    const size_t at = lines[0].find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtol(lines[0].c_str() + at + key.size() + 2, nullptr, 10);
}

// Standard error without the line of advice that may follow a failure's message
// (what it says is checked in the end-to-end tests).
std::string without_hint(const std::string& err) {
    const size_t hint = err.rfind("Hint: ");
    if (hint == std::string::npos || (hint > 0 && err[hint - 1] != '\n')) return err;
    return err.substr(0, hint);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Where the played audio leaves the expected stream and carries on from another
// point of it: `shift` frames further on (a dropped stretch) or back (a repeat),
// after `silence` frames of inserted silence (0 for none).
struct jump {
    size_t at;  // played frame
    long shift;
    size_t silence = 0;
    bool operator==(const jump& other) const {
        return at == other.at && shift == other.shift && silence == other.silence;
    }
};
constexpr long kLost = LONG_MIN;  // the played audio matches nothing nearby

std::ostream& operator<<(std::ostream& out, const jump& j) {
    out << "{at " << j.at << ", shift "
        << (j.shift == kLost ? std::string("lost") : std::to_string(j.shift));
    if (j.silence) out << ", after " << j.silence << " silent frames";
    return out << "}";
}

// Walks `played` along `expected`, resynchronising on a run of 16 equal samples
// within two buffers either way. Markers are distinct enough that a match of 16
// is never chance. Silence that the expected stream does not have at that point
// is skipped as a whole and reported with the jump that follows it.
std::vector<jump> alignment_jumps(const std::vector<int32_t>& played,
                                  const std::vector<int32_t>& expected) {
    constexpr long kWindow = 16, kReach = 32768;
    std::vector<jump> jumps;
    long offset = 0;
    const auto expected_at = [&](size_t f, long o) -> long long {
        const long long e = static_cast<long long>(f) + o;
        return e >= 0 && e < static_cast<long long>(expected.size())
                   ? expected[static_cast<size_t>(e)]
                   : -1;
    };
    const auto matches_from = [&](size_t f, long o) {
        const size_t end = std::min(played.size(), f + kWindow);
        for (size_t g = f; g < end; ++g)
            if (expected_at(g, o) != played[g]) return false;
        return true;
    };
    for (size_t f = 0; f < played.size(); ++f) {
        if (expected_at(f, offset) == played[f]) continue;
        const size_t silence_start = f;
        while (f < played.size() && played[f] == 0) ++f;
        const size_t silence = f - silence_start;
        if (f == played.size()) {
            jumps.push_back({silence_start, 0, silence});
            break;
        }
        // Across inserted silence the expected stream went on by less than the played one.
        const long base = offset - static_cast<long>(silence);
        bool found = false;
        for (long step = 0; step <= kReach && !found; ++step) {
            for (const long o : {base - step, base + step}) {
                if (matches_from(f, o)) {
                    jumps.push_back({silence_start, o - offset, silence});
                    offset = o;
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            jumps.push_back({silence_start, kLost, silence});
            break;
        }
    }
    return jumps;
}

// Output channel -> input channel (zero-based) for a route mode; others are silent.
std::vector<std::pair<size_t, size_t>> routes(int mode, int input, int output) {
    const auto in = static_cast<size_t>(input - 1), out = static_cast<size_t>(output - 1);
    if (mode == 2) return {{out, in}, {out + 1, in + 1}};
    if (mode == 3) return {{out, in}, {out + 1, in}};
    return {{out, in}};
}

// Checks every played channel: routed ones follow their input delayed by
// delay_frames with exactly `jumps` (where they happen too, unless
// anywhere), the others stay silent.
void expect_played(const card_run& run, int mode, int input, int output, int64_t delay_frames,
                   const std::vector<jump>& jumps, bool anywhere = false) {
    ASSERT_FALSE(run.played.empty());
    const size_t length = run.played[0].size();
    ASSERT_GT(length, 0u);
    const auto routed = routes(mode, input, output);
    for (size_t ch = 0; ch < run.played.size(); ++ch) {
        SCOPED_TRACE("output channel " + std::to_string(ch + 1));
        const auto route = std::find_if(routed.begin(), routed.end(),
                                        [&](const auto& r) { return r.first == ch; });
        if (route == routed.end()) {
            EXPECT_EQ(std::count(run.played[ch].begin(), run.played[ch].end(), 0),
                      static_cast<long>(length));
            continue;
        }
        const auto expected = delayed(run.input[route->second], delay_frames, length + 65536);
        auto found = alignment_jumps(run.played[ch], expected);
        if (anywhere)
            for (jump& j : found) j.at = 0;
        EXPECT_EQ(found, jumps);
    }
}

std::string card_rows(int play_period, int play_buffer, int play_rate, int play_channels,
                      int rec_period, int rec_buffer, int rec_rate, int rec_channels) {
    std::ostringstream rows;
    rows << "Play\t" << play_period << "\t" << play_buffer << "\t" << play_rate << "\t"
         << play_channels << "\nRecord\t" << rec_period << "\t" << rec_buffer << "\t" << rec_rate
         << "\t" << rec_channels << "\n";
    return rows.str();
}

const std::string kReportHead = "Returned Driver Parameters:\n\tBuf 1\tBuf 2\tRate\tChannels\n";
const std::string kReportRule = "-------------------------\n\n";

// ---- configuration ----

TEST(FakeCardConfiguration, FailuresWithTheirMessagesOnTheirStreams) {
    struct failure {
        const char* name;
        const char* options;
        const char* rate;
        std::string out;  // after the echo
        std::string err;
        bool capture_opened;
    };
    const failure failures[] = {
        {"1: playback open", "playback.open_error ENOENT", "48000", "",
         "Playback device could not be opened: No such file or directory\n", false},
        {"2: playback refuses the format", "playback.formats [ S16_LE S32_LE ]", "48000", "",
         "Problem setting playback format: Invalid argument\n", false},
        {"3: playback installation", "playback.hw_params_error EIO", "48000", "",
         "Problem setting playback parameters: Input/output error\n", false},
        {"4: capture open", "capture.open_error EBUSY", "48000", "",
         "unable to open pcm record device: Device or resource busy\n", true},
        {"5: capture refuses the format", "capture.formats [ S16_LE ]", "48000", "",
         "Problem setting recording format: Invalid argument\n", true},
        {"6: capture installation, both streams alike",
         "channels 2 period_frames [ 1024 ] buffer_frames [ 8192 ] rates [ 48000 ] "
         "capture.hw_params_error EBUSY",
         "44100",
         "Could not set record hardware parameters: Device or resource busy\n" + kReportHead +
             card_rows(1024, 8192, 48000, 2, 1024, 8192, 48000, 2) + kReportRule,
         "", true},
        // Every value differs between the rows, so a swapped getter shows.
        {"6: capture installation, streams granted differently",
         "playback { channels 2 period_frames [ 1024 ] buffer_frames [ 8192 ] rates [ 48000 ] } "
         "capture { channels 4 period_frames [ 1000 ] buffer_frames [ 6000 ] "
         "rates [ 32000 ] hw_params_error EINVAL }",
         "44100",
         "Could not set record hardware parameters: Invalid argument\n" + kReportHead +
             card_rows(1024, 8192, 48000, 2, 1000, 6000, 32000, 4) + kReportRule,
         "", true},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.name);
        const card_run run =
            run_on_card("failure", f.options, {"1", "1", "2", "0.1", f.rate, "1"}, 2);
        EXPECT_EQ(run.result.exit_status, 1);
        EXPECT_EQ(after_echo(run.result.out), f.out);
        EXPECT_EQ(without_hint(run.result.err), f.err);
        EXPECT_EQ(log_lines(run.log, "capture open").size(), f.capture_opened ? 1u : 0u);
        EXPECT_EQ(count_of(run.log, " transfer "), 0u);
    }
}

TEST(FakeCardConfiguration, CaptureAsksForThePeriodPlaybackWasGranted) {
    struct grant {
        const char* name;
        const char* options;
        long playback_period;
        long capture_period;
    };
    const grant grants[] = {
        // A delay of 0.5 s asks for 4096-frame periods. The capture side could
        // give 4096 too: only a request for 1024 gets 1024.
        {"1024", "channels 2 playback.period_frames [ 1024 ] capture.period_frames [ 1024 4096 ]",
         1024, 1024},
        {"6000, beyond the chunk",
         "channels 2 playback.period_frames [ 6000 ] capture.period_frames [ 4096 6000 ]", 6000,
         6000},
        {"4096 when playback can", "channels 2 period_frames [ 1024 4096 6000 ]", 4096, 4096},
    };
    for (const grant& g : grants) {
        SCOPED_TRACE(g.name);
        const card_run run =
            run_on_card("period", g.options, {"1", "1", "2", "0.5", "48000", "2"}, 2);
        EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
        EXPECT_EQ(granted(run.log, "playback", "period"), g.playback_period);
        EXPECT_EQ(granted(run.log, "capture", "period"), g.capture_period);
        EXPECT_EQ(after_echo(run.result.out), "\r1 sec\nFinished\n");
        expect_played(run, 1, 1, 2, 24000, {});
    }
}

TEST(FakeCardConfiguration, MissingRateMovesToTheNearestWhileTheRunKeepsTheRequestedRate) {
    // 44100 requested; the card has 32000 and 48000 and grants the nearer, 48000.
    const card_run run =
        run_on_card("rate", "rates [ 32000 48000 ]", {"1", "1", "2", "0.5", "44100", "2"}, 2);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(granted(run.log, "playback", "rate"), 48000);
    EXPECT_EQ(granted(run.log, "capture", "rate"), 48000);
    EXPECT_EQ(run.result.err, "");
    // 2 s at 44100 = 88200 frames, ending in the first cycle at or past them
    // (at 48000 it would take 96000).
    EXPECT_EQ(after_echo(run.result.out), "\r1 sec\nFinished\n");
    const long frames = close_figure(run.log, "playback", "frames");
    EXPECT_GE(frames, 88200);
    EXPECT_LT(frames, 88200 + 4096);
    // The delay in frames is 0.5 s of the requested rate: 22050, not 24000.
    expect_played(run, 1, 1, 2, 22050, {});
}

TEST(FakeCardConfiguration, InputSevenOutputOneAsksBothStreamsForEightChannels) {
    const card_run run = run_on_card("eight", "", {"1", "7", "1", "0.1", "48000", "1"}, 8);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(granted(run.log, "playback", "channels"), 8);
    EXPECT_EQ(granted(run.log, "capture", "channels"), 8);
    ASSERT_EQ(run.played.size(), 8u);
    expect_played(run, 1, 7, 1, 4800, {});
}

TEST(FakeCardConfiguration, InstalledShapeOtherThanRequestedIsRefused) {
    struct shape {
        const char* name;
        const char* options;
        std::string err;
        bool capture_opened;
    };
    const shape shapes[] = {
        {"playback has four channels only", "channels 4",
         "Playback device runs with 4 channels, not the 2 requested.\n", false},
        {"capture has four channels only", "capture.channels 4",
         "Record device runs with 4 channels, not the 2 requested.\n", true},
        {"capture has a single channel", "capture.channels 1",
         "Record device runs with 1 channels, not the 2 requested.\n", true},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const card_run run =
            run_on_card("shape", s.options, {"1", "1", "2", "0.1", "48000", "1"}, 2);
        EXPECT_EQ(run.result.exit_status, 1);
        EXPECT_EQ(without_hint(run.result.err), s.err);
        EXPECT_EQ(after_echo(run.result.out), "");
        EXPECT_EQ(log_lines(run.log, "capture open").size(), s.capture_opened ? 1u : 0u);
        EXPECT_EQ(count_of(run.log, " transfer "), 0u);
    }
}

TEST(FakeCardConfiguration, EachStreamRunsOnTheReadWriteAccessItOffers) {
    struct shape {
        const char* name;
        const char* options;
        const char* playback_access;  // what the card installs, as its log names it
        const char* capture_access;
        std::string err;
    };
    // Playback interleaved is put together by the program itself; capture
    // other than non-interleaved, and playback with memory-mapped access only,
    // go through the plug layer (capture alone where playback did not).
    const std::string plugged =
        "Opened as plug:\"card\": the device does not offer non-interleaved read/write access; "
        "ALSA's plug layer converts.\n";
    const shape shapes[] = {
        {"interleaved only", "access [ RW_INTERLEAVED ]", "RW_INTERLEAVED", "RW_INTERLEAVED",
         plugged},
        {"playback interleaved only", "playback.access [ RW_INTERLEAVED ]", "RW_INTERLEAVED",
         "RW_NONINTERLEAVED", ""},
        {"capture interleaved only", "capture.access [ RW_INTERLEAVED ]", "RW_NONINTERLEAVED",
         "RW_INTERLEAVED", plugged},
        {"capture memory-mapped only", "capture.access [ MMAP_NONINTERLEAVED ]", "RW_NONINTERLEAVED",
         "MMAP_NONINTERLEAVED", plugged},
        {"playback memory-mapped only", "playback.access [ MMAP_INTERLEAVED ]",
         "MMAP_INTERLEAVED", "RW_NONINTERLEAVED", plugged},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        // On the clock: a free-running card's capture is always full to the
        // brim, which the plug layer's own buffer takes as an over-run.
        const card_run run = run_on_card("access", std::string(s.options) + " pacing realtime",
                                         {"2", "1", "1", "0.1", "44100", "2"}, 2);
        ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, s.err);
        EXPECT_EQ(after_echo(run.result.out), "\r1 sec\nFinished\n");
        // The last installation of each stream is the one that ran.
        const auto playback = log_lines(run.log, "playback hw_params access=");
        const auto capture = log_lines(run.log, "capture hw_params access=");
        ASSERT_FALSE(playback.empty());
        ASSERT_FALSE(capture.empty());
        EXPECT_EQ(playback.back().rfind(std::string("playback hw_params access=") + s.playback_access + " ", 0), 0u);
        EXPECT_EQ(capture.back().rfind(std::string("capture hw_params access=") + s.capture_access + " ", 0), 0u);
        expect_played(run, 2, 1, 1, 4410, {});
    }
}

// ---- over- and under-runs ----

// A card with the usual 4096-frame periods only, whatever the delay asks for.
const std::string kUsualGeometry = "channels 2 period_frames [ 4096 ] buffer_frames [ 16384 ] ";

// Every over- and under-run case is in this one table. The checks are on what
// was printed and played and on the card's log, not on the loop's internals.
TEST(FakeCardXruns, MarkersRecoveryAndEffectsOnPlayedAudio) {
    struct xrun {
        const char* name;
        const char* options;
        const char* stream;  // the stream that must be prepared again ("" both)
        std::string out;
        std::vector<jump> jumps;
        long capture_transfers;  // as the card counts them, failed ones included
        long played_frames;      // accepted by playback
    };
    // A 0.05 s delay at 48000 Hz is 2400 frames: playback starts with a cushion of
    // 2400 frames of silence (its first transfer), the rings delay by 0, and every
    // cycle moves 4096 frames, the last one trimmed to end the run at 24 x 4096.
    // An xrun restarts both streams together behind the same cushion. The
    // free-running card has no clock, so any delay can be kept and none grows;
    // nor is there clock time to make up: the ring goes on where it stood, and
    // the audio after a restart comes 2400 frames later, less what the failed
    // cycle had passed through the rings.
    const xrun xruns[] = {
        // Cycle 5's read over-runs: the cycle plays nothing and the cushion follows.
        {"capture over-run",
         "capture { fail_at 5 fail_with EPIPE }",
         "capture",
         "\nRX\n\r1 sec\nFinished\n",
         {{2400 + 4 * 4096, -2400, 2400}},
         24,
         24 * 4096},
        // Cycle 5's write (playback transfer 6) under-runs: its 4096 frames are never
        // played, the cushion is.
        {"playback under-run",
         "playback { fail_at 6 fail_with EPIPE }",
         "playback",
         "\nPX\n\r1 sec\nFinished\n",
         {{2400 + 4 * 4096, 4096 - 2400, 2400}},
         24,
         24 * 4096},
        // Cycle 3's read over-runs, then cycle 9's write under-runs (playback transfer
        // 10: two cushions and cycles 1, 2, 4 to 8 come before it).
        {"both, in different cycles",
         "capture { fail_at 3 fail_with EPIPE } playback { fail_at 10 fail_with EPIPE }",
         "",
         "\nRX\n\nPX\n\r1 sec\nFinished\n",
         {{2400 + 2 * 4096, -2400, 2400}, {2400 + 2 * 4096 + 2400 + 5 * 4096, 4096 - 2400, 2400}},
         25,
         24 * 4096},
        // On the grid the negative code gives a 4096-frame chunk, all of it lost
        // and the cushion played instead. The query fails in cycle 5, then in every
        // fourth cycle after a restart.
        {"failed position query on the grid",
         "playback.playback_free [ 5000 error ]",
         "playback",
         "\nPX\n\nPX\n\r1 sec\nPX\n\nPX\n\nPX\n\nFinished\n",
         {{2400 + 4 * 4096, 4096 - 2400, 2400},
          {2 * (2400 + 4 * 4096), 4096 - 2400, 2400},
          {3 * (2400 + 4 * 4096), 4096 - 2400, 2400},
          {4 * (2400 + 4 * 4096), 4096 - 2400, 2400},
          {5 * (2400 + 4 * 4096), 4096 - 2400, 2400}},
         26,
         24 * 4096},
        // Off the grid: the card's position query fails (the library reports an
        // under-run), so the free space is a negative code and the chunk is the 1
        // frame the staging areas have left after a 4095-frame chunk; that frame's
        // write fails and is lost, and the cushion plays instead. The restart puts
        // both cursors back at the start of their areas, so whole chunks follow.
        {"failed position query",
         "playback.playback_free [ 4095 error 100 5000 ]",
         "playback",
         "\nPX\n\nPX\n\r1 sec\nPX\n\nPX\n\nFinished\n",
         {{18783, 1 - 2400, 2400},
          {18783 + 22879, 1 - 2400, 2400},
          {18783 + 2 * 22879, 1 - 2400, 2400},
          {18783 + 3 * 22879, 1 - 2400, 2400}},
         29,
         24 * 4096},
    };
    for (const xrun& x : xruns) {
        SCOPED_TRACE(x.name);
        const card_run run =
            run_on_card("xrun", kUsualGeometry + x.options, {"1", "1", "2", "0.05", "48000", "2"}, 2);
        ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(after_echo(run.result.out), x.out);
        // Both streams start again after the xrun, whichever stream had it.
        for (const std::string stream : {"capture", "playback"}) {
            if (!x.stream[0] || stream == x.stream) {
                SCOPED_TRACE(stream);
                for (const std::string restarted : {"capture", "playback"})
                    EXPECT_TRUE(logged_in_order(run.log, {stream + " xrun", restarted + " prepare",
                                                          restarted + " start"}))
                        << restarted;
            }
        }
        EXPECT_EQ(close_figure(run.log, "playback", "frames"), x.played_frames);
        EXPECT_EQ(close_figure(run.log, "capture", "transfers"), x.capture_transfers);
        EXPECT_EQ(static_cast<long>(run.played[0].size()), x.played_frames);
        expect_played(run, 1, 1, 2, 2400, x.jumps);
    }
}

// Through the plug layer an I/O plugin's failed position query leaves the
// stream in XRUN with its room where it stood: here 0, the buffer full when the
// query fails (PulseAudio's plugin, once the server has played all it had,
// does the same). Nothing then asks for a write that would fail, so the state
// alone shows the under-run: the run restarts both streams and goes on instead
// of waiting out the stall limit ("no audio moved for 10 seconds"). The card
// plays only when the program waits for room, so the delay is longer than the
// buffer: a shorter one never fills it.
TEST(FakeCardXrun, UnderRunShownOnlyInThePlugStreamsStateRestarts) {
    const card_run run =
        run_on_card("xrun-plug",
                    kUsualGeometry + "access [ RW_INTERLEAVED ] playback.playback_free [ 0 error ]",
                    {"1", "1", "2", "0.5", "48000", "2"}, 2);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.err.find("no audio moved"), std::string::npos) << run.result.err;
    const std::string out = after_echo(run.result.out);
    EXPECT_NE(out.find("\nPX\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 9), "Finished\n") << out;
    for (const std::string restarted : {"capture", "playback"})
        EXPECT_TRUE(logged_in_order(
            run.log, {"playback xrun", restarted + " prepare", restarted + " start"}))
            << restarted;
}

// ---- free space off the 4096-frame grid ----

TEST(FakeCardFreeSpace, OffGridFreeSpaceKeepsTheOutputExactlyDelayed) {
    struct script {
        const char* name;
        const char* free;  // the playback_free list
        int mode, input, output, channels;
        const char* delay;
        int64_t delay_frames;
        bool off_grid;  // the script makes chunks other than 4096 frames
    };
    const script scripts[] = {
        {"100 at a time", "[ 100 ]", 1, 1, 2, 2, "0.05", 2400, true},
        {"one frame short", "[ 4095 ]", 1, 2, 1, 2, "0.3", 14400, true},
        {"one frame over", "[ 4097 ]", 1, 1, 2, 2, "0.05", 2400, false},
        {"more than a chunk", "[ 5000 ]", 3, 1, 1, 2, "0.05", 2400, false},
        {"mixed", "[ 0 100 4095 4097 5000 ]", 2, 1, 3, 4, "0.05", 2400, true},
        // 0.01 is a little under 0.01 in single precision: 479.99 frames, and
        // the delay is the nearest frame, 480.
        {"odd steps, stereo", "[ 1 4095 3000 7 4096 2999 ]", 2, 3, 1, 4, "0.01", 480, true},
        {"no delay", "[ 100 4095 0 5000 1 ]", 1, 1, 2, 2, "0", 0, true},
    };
    for (const script& s : scripts) {
        SCOPED_TRACE(s.name);
        const card_run run = run_on_card("free", std::string("playback.playback_free ") + s.free,
                                         {std::to_string(s.mode), std::to_string(s.input),
                                          std::to_string(s.output), s.delay, "48000", "2"},
                                         s.channels);
        ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
        EXPECT_FALSE(run.result.timed_out);
        // Under the sanitizer build a stray access would be reported here.
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(after_echo(run.result.out), "\r1 sec\nFinished\n");
        // Capture reads one chunk a cycle: never above 4096 frames, off the grid when
        // the script says so.
        bool saw_off_grid = false;
        for (const std::string& t : log_lines(run.log, "capture transfer ")) {
            const long size = std::strtol(t.c_str() + 17, nullptr, 10);
            EXPECT_LE(size, 4096) << t;
            saw_off_grid = saw_off_grid || size != 4096;
        }
        if (s.off_grid) {
            EXPECT_TRUE(saw_off_grid);
        }
        // The run ends in the first cycle at or past 96000 frames, whatever its size.
        const long frames = close_figure(run.log, "playback", "frames");
        EXPECT_GE(frames, 96000);
        EXPECT_LT(frames, 96000 + 4096);
        expect_played(run, s.mode, s.input, s.output, s.delay_frames, {});
    }
}

// ---- faults at run time ----

TEST(FakeCardRunFaults, DeviceFaultsEndOrRecoverWithAWord) {
    struct fault {
        const char* name;
        const char* options;
        int status;
        std::string err;
        std::vector<jump> jumps;  // for a run that goes on, wherever they happen
    };
    const fault faults[] = {
        // The device goes away: both directions fail from their transfer 5 on, and
        // the first to fail is named (capture, when every cycle reads first).
        {"device vanishes",
         "fail_at 5 fail_with ENODEV",
         1,
         "\n* device failed during the run: No such device\n",
         {}},
        {"playback vanishes",
         "playback { fail_at 5 fail_with ENODEV }",
         1,
         "\nPlayback device failed during the run: No such device\n",
         {}},
        {"capture in a bad state",
         "capture { fail_at 5 fail_with EBADFD }",
         1,
         "\nCapture device failed during the run: File descriptor in bad state\n",
         {}},
        {"capture I/O error",
         "capture { fail_at 5 fail_with EIO }",
         1,
         "\nCapture device failed during the run: Input/output error\n",
         {}},
        {"playback I/O error",
         "playback { fail_at 5 fail_with EIO }",
         1,
         "\nPlayback device failed during the run: Input/output error\n",
         {}},
        {"capture without address",
         "capture { fail_at 5 fail_with ENXIO }",
         1,
         "\nCapture device failed during the run: No such device or address\n",
         {}},
        {"playback shut down",
         "playback { fail_at 5 fail_with ESHUTDOWN }",
         1,
         "\nPlayback device failed during the run: Cannot send after transport endpoint "
         "shutdown\n",
         {}},
        // Suspended (system sleep): both streams restart behind a cushion, as
        // after an over- or under-run but without a marker, whether or not the
        // stream could have resumed.
        {"capture suspended", "capture { fail_at 5 fail_with ESTRPIPE }", 0, "", {{0, -2400, 2400}}},
        {"playback suspended", "playback { fail_at 5 fail_with ESTRPIPE }", 0, "",
         {{0, 4096 - 2400, 2400}}},
        {"capture cannot resume", "capture { fail_at 5 fail_with ESTRPIPE resume false }", 0, "",
         {{0, -2400, 2400}}},
        {"playback cannot resume", "playback { fail_at 5 fail_with ESTRPIPE resume false }", 0, "",
         {{0, 4096 - 2400, 2400}}},
        // A card stuck on an error: after 10 seconds without a frame played the run
        // ends with a word rather than trying for ever.
        {"playback stuck", "playback { fail_from 5 fail_with EINVAL }", 1,
         "\nPlayback device failed during the run: Invalid argument\n", {}},
        // A stream that over- or under-runs again at every start (a PipeWire
        // server that went away leaves its plugin so) is stuck too: the
        // restarts stop at the same limit, and the run does not report success.
        {"capture over-runs at every start", "capture { fail_from 5 fail_with EPIPE }", 1,
         "\nCapture device failed during the run: Broken pipe\n", {}},
        {"playback under-runs at every start", "playback { fail_from 5 fail_with EPIPE }", 1,
         "\nPlayback device failed during the run: Broken pipe\n", {}},
        // Another code once: taken as no frames read, or nothing written. A read
        // that brought nothing writes nothing, so nothing is lost or repeated.
        {"capture busy once", "capture { fail_at 5 fail_with EAGAIN }", 0, "", {}},
        {"playback interrupted once", "playback { fail_at 5 fail_with EINTR }", 0, "", {{0, 4096}}},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        const card_run run =
            run_on_card("fault", kUsualGeometry + f.options, {"1", "1", "2", "0.05", "48000", "2"}, 2);
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.signal, 0);
        EXPECT_EQ(run.result.exit_status, f.status);
        const size_t either = f.err.find('*');
        if (either == std::string::npos) {
            EXPECT_EQ(run.result.err, f.err);
        } else {
            EXPECT_TRUE(
                run.result.err == f.err.substr(0, either) + "Capture" + f.err.substr(either + 1) ||
                run.result.err == f.err.substr(0, either) + "Playback" + f.err.substr(either + 1))
                << run.result.err;
        }
        if (f.status != 0) {
            // Nothing but the markers of the tries before the end, ten a second
            // at most (not a flood), and the seconds the restarts' silence played.
            const std::string out = std::regex_replace(after_echo(run.result.out),
                                                       std::regex("\r[0-9]+ sec"), "");
            const size_t markers =
                count_occurrences(out, "\nRX\n") + count_occurrences(out, "\nPX\n");
            EXPECT_EQ(out.size(), 4 * markers) << out.substr(0, 200);
            EXPECT_LE(markers, 120u);
            continue;
        }
        EXPECT_EQ(after_echo(run.result.out), "\r1 sec\nFinished\n");
        if (std::string(f.options).find("ESTRPIPE") != std::string::npos) {
            const std::string stream = f.options[0] == 'c' ? "capture" : "playback";
            for (const std::string restarted : {"capture", "playback"})
                EXPECT_TRUE(logged_in_order(run.log, {stream + " suspend", restarted + " prepare",
                                                      restarted + " start"}))
                    << restarted;
        }
        const long frames = close_figure(run.log, "playback", "frames");
        EXPECT_GE(frames, 96000);
        EXPECT_LT(frames, 96000 + 4096);
        expect_played(run, 1, 1, 2, 2400, f.jumps, true);
    }
}

// A call that never returns (a driver stuck inside it) must not hang the run,
// nor end it without a word: the process ends within the stall limit (10 s,
// a second less at worst) with a line on standard error and status 1, and
// what it wrote before is all there, in order.
TEST(FakeCardRunFaults, ACallThatNeverReturnsEndsTheRunWithAWord) {
    for (const char* options : {"capture { hang_from 40 }", "playback { hang_from 40 }"}) {
        SCOPED_TRACE(options);
        const auto start = std::chrono::steady_clock::now();
        const card_run run = run_on_card("hang", kUsualGeometry + options,
                                         {"1", "1", "2", "0.05", "48000", "60"}, 2);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(run.result.signal, 0);
        EXPECT_EQ(run.result.exit_status, 1);
        EXPECT_EQ(run.result.err,
                  "\nDevice failed during the run: a call to it has not returned for 10 seconds\n");
        EXPECT_NE(run.result.out.find("Time out at 60 sec"), std::string::npos) << run.result.out;
        EXPECT_GE(seconds, 8.5);
        EXPECT_LT(seconds, 14.0);
    }
}

}  // namespace
