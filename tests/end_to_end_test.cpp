// The built binary end to end, on virtual devices made of stock ALSA plugins:
// `null` (unpaced, accepts anything) and `file` plugins over `null` that
// capture from a raw file and play into one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kUsage =
    "\ndelayline - audio delay line for ALSA devices\n\n"
    "Add 1 or more arguments:\n\n"
    "<device> <mode> <inp chan> <outp chan> <delay in sec> <samplerate> <timeout>\n\n"
    "Mode 1: a mono input will be sent to one side of a stereo output (default)\n"
    "Mode 2: a stereo input will be sent to a stereo output\n"
    "Mode 3: a mono input will be sent to both sides of a stereo ouput\n\n"
    "In the case of stereo outputs and inputs, the track number given in the command line "
    "indicates the first of the two channels (usually left side)\n\n"
    "WARNING!  Since this program intentionally creates a delay, a destructive feedback loop can "
    "occur if the input can hear the output such as with a laptop or a microphone near monitor "
    "speakers.  The output should be sent to headphones.\n\n";

// The progress a run prints for whole seconds first..last, one overwriting the other.
std::string progress(int first, int last) {
    std::string text;
    for (int second = first; second <= last; ++second) text += "\r" + std::to_string(second) + " sec";
    return text;
}

// A config with pcm.tape: capture reads in_path, playback writes out_path
// (both raw interleaved S24_3LE), plus pcm.nocapture whose capture side does not exist.
std::string write_devices(const std::string& dir, const std::string& in_path,
                          const std::string& out_path) {
    const std::string path = dir + "/asound.conf";
    write_file(path,
               "pcm.tape {\n"
               "  type asym\n"
               "  playback.pcm { type file slave.pcm \"null\" file \"" + out_path +
                   "\" format \"raw\" }\n"
               "  capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                   in_path + "\" format \"raw\" }\n"
               "}\n"
               "pcm.nocapture { type asym playback.pcm \"null\" capture.pcm \"nosuchpcm\" }\n");
    return path;
}

TEST(EndToEnd, UsageTextWithoutArguments) {
    const process_result r = run_delayline({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
}

// The source tree's root, from this file's own path.
std::string source_dir() {
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/"));
}

// The first submatch of `pattern` in a file of the source tree, or "" when absent.
std::string find_in_source(const std::string& path, const std::string& pattern) {
    const std::string text = read_file(source_dir() + "/" + path);
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

// The version the project declares, which names the package too.
std::string project_version() {
    return find_in_source("CMakeLists.txt", R"re(project\(delayline VERSION ([0-9.]+))re");
}

TEST(EndToEnd, VersionIsTheProjectsAndTheManualPages) {
    const std::string version = project_version();
    ASSERT_NE(version, "");
    const std::string title = R"re(\.TH DELAYLINE 1 "[^"]*" "delayline ([0-9.]+)")re";
    EXPECT_EQ(find_in_source("delayline.1", title), version);
    const process_result r = run_delayline({"--version"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "delayline " + version + "\n");
}

// Help and version stand in the device's place only; anywhere else, and in any
// other spelling, the word is an argument like any other.
TEST(EndToEnd, HelpAndVersionInTheDevicesPlace) {
    const std::string help = kUsage + "The device names to use: delayline --list\n" +
                             "More in the manual page: man delayline "
                             "(in the source tree: man -l delayline.1)\n";
    const std::string version = "delayline " + project_version() + "\n";
    const std::string device_failure = "Playback device could not be opened: ";
    struct attempt {
        std::vector<std::string> args;
        int status;
        std::string out;  // all of standard output; for a run, how it starts
    };
    const attempt attempts[] = {
        {{"--help"}, 0, help},
        {{"-h"}, 0, help},
        {{"--help", "hw:1", "2"}, 0, help},
        {{"-h", "--version"}, 0, help},
        {{"--version"}, 0, version},
        {{"-V"}, 0, version},
        {{"-V", "--help"}, 0, version},
        // Taken as a device name, and refused by the library.
        {{"--helpme"}, 1, "Device = --helpme\nMode = 1 (mono in -> mono out)\n"},
        {{"-H"}, 1, "Device = -H\n"},
        {{"-v"}, 1, "Device = -v\n"},
        {{"help"}, 1, "Device = help\n"},
        // The mode's place: read as a number (0, so mode 1) as before.
        {{"nosuch", "--help", "1", "1", "1", "44100", "1"}, 1,
         "Device = nosuch\nMode = 1 (mono in -> mono out)\n"},
        {{"nosuch", "1", "1", "1", "1", "44100", "--version"}, 1,
         "Device = nosuch\nMode = 1 (mono in -> mono out)\nInput Channel = 1\n"
         "Output Channel = 1\nTime delay ~ 1.000 sec\nSample rate = 44100\nTime out at 0 sec\n"},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.args[0] + (a.args.size() > 1 ? " " + a.args[1] : ""));
        const process_result r = run_delayline(a.args);
        EXPECT_EQ(r.exit_status, a.status);
        if (a.status == 0) {
            EXPECT_EQ(r.out, a.out);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out.substr(0, a.out.size()), a.out);
            EXPECT_NE(r.err.find(device_failure), std::string::npos) << r.err;
        }
    }
}

TEST(EndToEnd, RefusedSettingEndsAfterItsEcho) {
    // A device that does not exist: had a stream been opened, its failure would show on stderr.
    struct attempt {
        const char* name;
        std::vector<std::string> args;
        std::string last_lines;
        std::string reason;  // the one line on standard error
    };
    const attempt attempts[] = {
        {"input channel 0", {"nosuch", "1", "0"}, "Input Channel = 0\n",
         "Input channel must be 1 or more\n"},
        {"delay above 600", {"nosuch", "1", "1", "1", "601"},
         "Time delay ~ 601.000 sec\nDelay time can be set up to 600 seconds\n",
         "Delay must be 0 to 600 seconds\n"},
        {"negative delay", {"nosuch", "1", "1", "1", "-1"},
         "Time delay ~ -1.000 sec\nDelay time is less than zero!\n",
         "Delay must be 0 to 600 seconds\n"},
        {"delay not a number", {"nosuch", "1", "1", "1", "nan"},
         "Time delay ~ nan sec\nDelay time is not a number!\n",
         "Delay must be a number of seconds, 0 to 600\n"},
        {"rate too low", {"nosuch", "1", "1", "1", "1", "31999"}, "Sample rate = 31999\n",
         "Sample rate must be at least 32000 (frames per second)\n"},
        {"rate too high", {"nosuch", "1", "1", "1", "1", "800000"},
         "Sample rate = 800000\nSample rate can be set up to 768000\n",
         "Sample rate must be at most 768000 (frames per second)\n"},
        {"negative run length", {"nosuch", "1", "1", "1", "1", "48000", "-5"},
         "Time out at 89473 sec\n", "Run time must be 0 seconds or more\n"},
        {"run length beyond the frame count", {"nosuch", "1", "1", "1", "1", "48000", "50000"},
         "Time out at 50000 sec\n",
         "The run time in frames (50000 sec at 48000 per second) exceeds 2147483647\n"},
        {"huge channel", {"nosuch", "2", "1", "2147483647"},
         "Output Channels = 2147483647+2147483648\nChannel numbers can be set up to 1024\n",
         "Output channel must be 1024 or less\n"},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        const process_result r = run_delayline(a.args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, a.reason);
        ASSERT_GE(r.out.size(), a.last_lines.size());
        EXPECT_EQ(r.out.substr(r.out.size() - a.last_lines.size()), a.last_lines);
        EXPECT_EQ(r.out.rfind("Device = nosuch\n", 0), 0u);
    }
}

// Standard error and standard output into one pipe, as in a log: the settings'
// echo comes before the failure that follows it, whatever is buffered.
TEST(EndToEnd, ALogOfBothStreamsReadsInOrder) {
    struct attempt {
        const char* name;
        std::string args;
        const char* echo_line;
        const char* error_line;
    };
    const attempt attempts[] = {
        {"a device that cannot be opened", "nosuch", "Time out at 300 sec",
         "Playback device could not be opened"},
        {"a refused rate", "nosuch 1 1 1 1 31999", "Sample rate = 31999",
         "Sample rate must be at least 32000"},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        const process_result r =
            run_command({"/bin/sh", "-c", delayline_binary() + " " + a.args + " 2>&1 | cat"}, "", 60);
        const size_t echo = r.out.find(a.echo_line);
        const size_t error = r.out.find(a.error_line);
        ASSERT_NE(echo, std::string::npos) << r.out;
        ASSERT_NE(error, std::string::npos) << r.out;
        EXPECT_LT(echo, error) << r.out;
    }
}

// Odd command lines on the built binary: each ends by itself, with status 0 or 1.
TEST(EndToEnd, HostileArgumentsEndCleanly) {
    struct attempt {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const std::string long_name(100000, 'n');
    const attempt attempts[] = {
        {"not-a-number delay", {"null", "1", "1", "1", "nan"}, 1},
        {"infinite delay", {"null", "1", "1", "1", "inf"}, 1},
        {"delay beyond the float range", {"null", "1", "1", "1", "1e39"}, 1},
        {"negative denormal delay", {"null", "1", "1", "1", "-1e-45"}, 1},
        {"smallest denormal delay", {"null", "1", "1", "1", "1e-45", "32000", "1"}, 0},
        {"hex denormal delay", {"null", "1", "1", "1", "0x1p-149", "32000", "1"}, 0},
        {"largest channel pair", {"null", "2", "1024", "1024", "0", "32000", "1"}, 0},
        {"channel past the bound", {"null", "1", "1025"}, 1},
        {"channel at the 32-bit top", {"null", "2", "2147483647"}, 1},
        {"channel past the 64-bit top", {"null", "3", "1", "99999999999999999999999"}, 1},
        {"channel at the 32-bit bottom", {"null", "1", "-2147483648"}, 1},
        {"rate at the 32-bit top", {"null", "1", "1", "1", "1", "2147483647"}, 1},
        {"rate at the 32-bit bottom", {"null", "1", "1", "1", "1", "-2147483648"}, 1},
        {"rate just past our bound", {"null", "1", "1", "1", "1", "768001"}, 1},
        {"rate at our bound", {"null", "1", "1", "1", "1", "768000", "1"}, 0},
        {"largest delay at the largest rate", {"null", "1", "1", "1", "600", "768000", "1"}, 1},
        {"device name of 100000 characters", {long_name}, 1},
        {"empty device", {"", "1", "1", "1", "1", "44100", "1"}, 1},
        {"empty mode", {"null", "", "1", "1", "1", "44100", "1"}, 0},
        {"empty input channel", {"null", "1", ""}, 1},
        {"empty output channel", {"null", "1", "1", ""}, 1},
        {"empty delay", {"null", "1", "1", "1", "", "44100", "1"}, 0},
        {"empty rate", {"null", "1", "1", "1", "1", ""}, 1},
        {"empty run length", {"null", "1", "1", "1", "1", "44100", ""}, 0},
        {"run length wrapping to positive", {"null", "1", "1", "1", "0", "48000", "100000"}, 0},
        {"run length wrapping to negative", {"null", "1", "1", "1", "0", "48000", "50000"}, 1},
        {"run length at the 32-bit top", {"null", "1", "1", "1", "0", "32000", "2147483647"}, 1},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        const process_result r = run_delayline(a.args, "", 300);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, a.status) << r.out.substr(0, 400) << r.err.substr(0, 400);
    }
}

TEST(EndToEnd, FullDefaultRunOnNull) {
    // 300 s at 44100 in 4096-frame cycles: progress 1 to 299, the last second not shown.
    const process_result r = run_delayline({"null"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "Device = null\nMode = 1 (mono in -> mono out)\nInput Channel = 1\n"
              "Output Channel = 1\nTime delay ~ 3.000 sec\nSample rate = 44100\n"
              "Time out at 300 sec\n" + progress(1, 299) + "\nFinished\n");
    EXPECT_EQ(r.err, "");
}

TEST(EndToEnd, RunLengthNearTheTopOfTheFrameCount) {
    // 48000 x 44739 = 2147472000 frames, within 4095 of 2^31 - 1: the count must not wrap.
    // The null device takes this in a few seconds.
    const process_result r = run_delayline({"null", "1", "1", "1", "0", "48000", "44739"}, "", 600);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(progress(44737, 44738) + "\nFinished\n"), std::string::npos);
}

TEST(EndToEnd, ProgressOffTheChunkGrid) {
    // 536872 s at 32000 Hz wraps to 34816 frames, "1 sec"; the 2800-frame
    // cushion puts every chunk boundary off the 4096-frame grid, and the first
    // second is crossed in the chunk that passes timeout_frames. It is still
    // shown, as a run of plain 4096-frame cycles shows it (32768 frames).
    const process_result r = run_delayline({"null", "1", "1", "1", "0.0875", "32000", "536872"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.substr(r.out.find("Time out")), "Time out at 1 sec\n\r1 sec\nFinished\n");
}

TEST(EndToEnd, StreamFailuresOnStandardError) {
    const std::string dir = make_test_dir("failures");
    const std::string config = write_devices(dir, "/dev/null", dir + "/unused.raw");
    // An unknown device: only the playback open is tried.
    process_result r = run_delayline({"nosuch", "1", "1", "1", "1", "44100", "1"}, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Playback device could not be opened: No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(r.err.find("record"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.find("Time out")), "Time out at 1 sec\n");
    // A device that plays but cannot capture.
    r = run_delayline({"nocapture", "1", "1", "1", "1", "44100", "1"}, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("unable to open pcm record device: No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Finished"), std::string::npos);
}

TEST(EndToEnd, MemoryLine) {
    // 600 s at 700000 Hz would need rings beyond 2^30 bytes each.
    process_result r = run_delayline({"null", "1", "1", "1", "600", "700000", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("Time out")),
              "Time out at 1 sec\nCannot allocate enough memory.  Try reducing delay time.\n");
#ifndef DELAYLINE_SANITIZED  // the sanitizers reserve more address space than the limit allows
    // 512 MiB of rings under a 256 MB address-space limit, in mode 1 too.
    r = run_command({"/usr/bin/prlimit", "--as=268435456", delayline_binary(), "null", "1", "1",
                     "1", "600", "48000", "1"},
                    "", 60);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.out.find("Time out at 1 sec\nCannot allocate enough memory.  Try reducing delay "
                         "time.\n"),
              std::string::npos);
#endif
}

TEST(EndToEnd, ZeroRunLengthRunsNoCycle) {
    const std::string dir = make_test_dir("zero");
    const std::string in_path = dir + "/in.raw";
    const std::string out_path = dir + "/out.raw";
    const auto raw = interleave({std::vector<int32_t>(8192, 5), std::vector<int32_t>(8192, 6)});
    write_file(in_path, std::string(raw.begin(), raw.end()));
    const process_result r =
        run_delayline({"tape", "1", "1", "1", "0", "44100", "0"}, write_devices(dir, in_path, out_path));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.substr(r.out.find("Time out")), "Time out at 0 sec\n\nFinished\n");
    EXPECT_EQ(read_file(out_path).size(), 0u);
}

struct delay_case {
    const char* name;
    int mode, input, output;  // channels counted from 1, as typed
    const char* delay;
    int rate, seconds;
    int channel_count;
    int64_t delay_frames;
};

// Output of every channel, byte-exact: the routed ones carry their input
// delayed by exactly delay_frames, every other one silence; the run ends in
// the first whole cycle at or past the run length.
TEST(EndToEnd, DelayIsExactInEveryMode) {
    const delay_case cases[] = {
        {"mono to one, defaults", 1, 1, 1, "3", 44100, 10, 2, 132300},
        // 32000 Hz and 0.36534 s: a 131072-byte ring wraps many times and
        // samples straddle its end (131072 is not a multiple of 3).
        {"mono to one, small ring", 1, 1, 2, "0.36534", 32000, 6, 2, 11691},
        {"mono to one, 4 channels", 1, 3, 2, "0.7", 44100, 4, 4, 30870},
        {"stereo to stereo", 2, 1, 3, "0.25", 48000, 3, 4, 12000},
        {"stereo, crossed pairs", 2, 3, 1, "1", 32000, 4, 4, 32000},
        {"mono to both", 3, 2, 1, "0.5", 44100, 3, 4, 22050},
        {"mono to both, no delay", 3, 1, 1, "0", 44100, 2, 2, 0},
        {"no delay, mono", 1, 2, 1, "0", 32000, 2, 2, 0},
        {"delay shorter than a chunk", 1, 1, 1, "0.001", 48000, 1, 2, 48},
    };
    for (const delay_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_test_dir("delay");
        const std::string in_path = dir + "/in.raw";
        const std::string out_path = dir + "/out.raw";
        const int64_t run_frames = static_cast<int64_t>(c.rate) * c.seconds;
        const int64_t played_frames = (run_frames + 4095) / 4096 * 4096;
        // The file plugin leaves stale data past the end of its input: make it longer.
        const size_t input_frames = static_cast<size_t>(played_frames + 8192);
        std::vector<std::vector<int32_t>> input(static_cast<size_t>(c.channel_count));
        for (int ch = 0; ch < c.channel_count; ++ch) {
            input[static_cast<size_t>(ch)].resize(input_frames);
            for (size_t f = 0; f < input_frames; ++f)
                input[static_cast<size_t>(ch)][f] = marker_sample(ch, static_cast<int64_t>(f));
        }
        const auto raw = interleave(input);
        write_file(in_path, std::string(raw.begin(), raw.end()));

        const process_result r = run_delayline(
            {"tape", std::to_string(c.mode), std::to_string(c.input), std::to_string(c.output),
             c.delay, std::to_string(c.rate), std::to_string(c.seconds)},
            write_devices(dir, in_path, out_path));
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(progress(1, c.seconds - 1) + "\nFinished\n"), std::string::npos);

        const std::string played = read_file(out_path);
        ASSERT_EQ(played.size(), static_cast<size_t>(played_frames) * 3 * c.channel_count);
        const auto output = deinterleave(std::vector<uint8_t>(played.begin(), played.end()),
                                         c.channel_count);
        const auto length = static_cast<size_t>(played_frames);
        const auto in0 = static_cast<size_t>(c.input - 1);
        const auto out0 = static_cast<size_t>(c.output - 1);
        std::vector<std::vector<int32_t>> expected(static_cast<size_t>(c.channel_count),
                                                   std::vector<int32_t>(length, 0));
        expected[out0] = delayed(input[in0], c.delay_frames, length);
        if (c.mode == 2) expected[out0 + 1] = delayed(input[in0 + 1], c.delay_frames, length);
        if (c.mode == 3) expected[out0 + 1] = expected[out0];
        for (size_t ch = 0; ch < expected.size(); ++ch) {
            // Find the first difference rather than dumping a million samples.
            size_t f = 0;
            while (f < length && output[ch][f] == expected[ch][f]) ++f;
            EXPECT_EQ(f, length) << "channel " << ch + 1 << " differs first at frame " << f;
        }
    }
}

#ifdef FAKE_CARD_LIBRARY
// After a failure to open or configure the device, one line of advice where
// one helps; the failure's own message stays as it was. Where the advice names
// a converting device, that device must then play.
TEST(EndToEnd, HintAfterAnOpenFailure) {
    const std::string list = "Hint: 'delayline --list' lists the device names to use.\n";
    const std::string busy = "Hint: another program (often a sound server) holds the card; "
                             "'fuser -v /dev/snd/*' shows which.\n";
    const std::string server = "Hint: the sound server behind this device is not running for "
                               "this user (a desktop's server does not serve root or sudo); "
                               "start it, or name a card ('delayline --list' lists them).\n";
    const std::string permission = "Hint: no permission to use the card; 'ls -l /dev/snd' shows "
                                   "who may (often the audio group).\n";
    const auto plug = [](const std::string& suggestion, const std::string& device) {
        return "Hint: " + suggestion +
               " converts the sample format, the channel count and the access on the way; try "
               "it instead of " + device + ".\n";
    };
    struct attempt {
        const char* name;
        std::string card;  // the fake card's options
        std::string device;
        std::string err_end;   // how standard error ends: the message, then the hint
        std::string out_tail;  // standard output after the echo
    };
    const attempt attempts[] = {
        {"unknown name", "", "nosuch",
         "Playback device could not be opened: No such file or directory\n" + list, ""},
        {"capture side missing", "", "nocapture",
         "unable to open pcm record device: No such file or directory\n" + list, ""},
        {"card gone", "open_error ENODEV", "card",
         "Playback device could not be opened: No such device\n" + list, ""},
        {"playback busy", "playback.open_error EBUSY", "card",
         "Playback device could not be opened: Device or resource busy\n" + busy, ""},
        {"capture busy", "capture.open_error EBUSY", "card",
         "unable to open pcm record device: Device or resource busy\n" + busy, ""},
        {"server not running", "open_error " + std::to_string(ECONNREFUSED), "card",
         "Playback device could not be opened: Connection refused\n" + server, ""},
        {"other server not running", "open_error " + std::to_string(EHOSTDOWN), "card",
         "Playback device could not be opened: Host is down\n" + server, ""},
        {"no permission", "open_error " + std::to_string(EACCES), "card",
         "Playback device could not be opened: Permission denied\n" + permission, ""},
        {"other open error: no hint", "open_error EIO", "card",
         "Playback device could not be opened: Input/output error\n", ""},
        {"playback format refused", "formats [ S16_LE S32_LE ]", "card",
         "Problem setting playback format: Invalid argument\n" + plug("plug:card", "card"), ""},
        {"capture format refused", "capture.formats [ S16_LE ]", "card",
         "Problem setting recording format: Invalid argument\n" + plug("plug:card", "card"), ""},
        {"four channels only", "channels 4", "card",
         "Playback device runs with 4 channels, not the 2 requested.\n" +
             plug("plug:card", "card"),
         ""},
        {"name with arguments", "", "argcard:FORMAT=S16_LE",
         "Problem setting playback format: Invalid argument\n" +
             plug("'plug:\"argcard:FORMAT=S16_LE\"'", "argcard:FORMAT=S16_LE"),
         ""},
        {"playback installation: no hint", "playback.hw_params_error EIO", "card",
         "Problem setting playback parameters: Input/output error\n", ""},
        {"capture installation busy", "channels 2 capture.hw_params_error EBUSY", "card", busy,
         "Could not set record hardware parameters: Device or resource busy\n"
         "Returned Driver Parameters:\n\tBuf 1\tBuf 2\tRate\tChannels\n"
         // 0.1 s is too short for 4096-frame periods: eight of 1024 are asked for.
         "Play\t1024\t8192\t48000\t2\nRecord\t1024\t8192\t48000\t2\n"
         "-------------------------\n\n"},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        const std::string dir = make_test_dir("hint");
        const std::string config = dir + "/asound.conf";
        write_file(config,
                   std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n" +
                       "pcm.card { type fakecard " + a.card + " }\n" +
                       "pcm.argcard { @args [ FORMAT ] @args.FORMAT { type string } "
                       "type fakecard formats [ $FORMAT ] }\n" +
                       "pcm.nocapture { type asym playback.pcm \"null\" capture.pcm \"nosuch\" }\n");
        const std::vector<std::string> settings{"1", "1", "2", "0.1", "48000", "1"};
        std::vector<std::string> args{a.device};
        args.insert(args.end(), settings.begin(), settings.end());
        const process_result r = run_delayline(args, config, 60);
        EXPECT_EQ(r.exit_status, 1);
        ASSERT_GE(r.err.size(), a.err_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - a.err_end.size()), a.err_end);
        const size_t hints = a.err_end.find("Hint: ") == std::string::npos ? 0 : 1;
        size_t found = 0;
        for (size_t at = r.err.find("Hint: "); at != std::string::npos;
             at = r.err.find("Hint: ", at + 1))
            ++found;
        EXPECT_EQ(found, hints) << r.err;
        const size_t echo_end = r.out.find("Time out at 1 sec\n");
        ASSERT_NE(echo_end, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(echo_end + 18), a.out_tail);

        // The converting device that the hint names plays where the device did not.
        const size_t named = a.err_end.find(" converts the sample format");
        if (named == std::string::npos) continue;
        std::string suggestion = a.err_end.substr(0, named);
        suggestion = suggestion.substr(suggestion.rfind("Hint: ") + 6);
        if (suggestion.front() == '\'') suggestion = suggestion.substr(1, suggestion.size() - 2);
        args[0] = suggestion;
        const process_result converted = run_delayline(args, config, 60);
        EXPECT_EQ(converted.exit_status, 0) << suggestion << "\n" << converted.err;
        EXPECT_NE(converted.out.find("\nFinished\n"), std::string::npos);
    }
}
// The names of a test configuration: the fake card with a range of channels and
// rates, tape (file devices over null), and names that must stay out.
std::string listing_devices(const std::string& dir) {
    return std::string("pcm_type.fakecard { lib \"") + FAKE_CARD_LIBRARY + "\" }\n" +
           "pcm.card { type fakecard channels_min 2 channels_max 8 rates [ 44100 48000 ] "
           "hint.description \"The fake card\" }\n"
           "pcm.busycard { type fakecard open_error EBUSY }\n"
           "pcm.tape { type asym\n"
           "  playback.pcm { type file slave.pcm { type null } file \"" + dir + "/out.raw\" "
           "format \"raw\" }\n"
           "  capture.pcm { type file slave.pcm { type null } file \"/dev/null\" "
           "infile \"/dev/zero\" format \"raw\" }\n"
           "  hint.description \"Tape: a file in, a file out\" }\n"
           "pcm.nocapture { type asym playback.pcm { type null } capture.pcm \"nosuch\" }\n";
}

// The listing on the machine's own configuration and the test's names: the
// test's usable names with what they offer, none that does not both record and
// play, the same text for -l and with words after it, only as the first argument.
TEST(EndToEnd, ListingOnTheTestDevices) {
    const std::string dir = make_test_dir("listing");
    const std::string config = dir + "/asound.conf";
    write_file(config, listing_devices(dir));
    const process_result r = run_delayline({"--list"}, config, 30);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex card_line(R"(\ncard +2-8 ch +44100-48000 Hz +The fake card\n)");
    const std::regex tape_line(R"(\ntape +1\+ ch +1\+ Hz +Tape: a file in, a file out\n)");
    const std::string listing = "\n" + r.out;
    EXPECT_TRUE(std::regex_search(listing, card_line)) << r.out;
    EXPECT_TRUE(std::regex_search(listing, tape_line)) << r.out;
    EXPECT_LT(listing.find("\ncard "), listing.find("\ntape ")) << "in the configuration's order";
    for (const char* absent : {"\nbusycard ", "\nnocapture ", "\nnull "})
        EXPECT_EQ(listing.find(absent), std::string::npos) << absent << " listed:\n" << r.out;
    const std::regex example(R"(\n\nUse a name as the first argument, for example: delayline )"
                             R"(\S+ 1 1 2 0\.2 [0-9]+ 60\n$)");
    EXPECT_TRUE(std::regex_search(listing, example)) << r.out;

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-l"}, {"--list", "card", "1"}, {"-l", "--help"}}) {
        const process_result again = run_delayline(args, config, 30);
        EXPECT_EQ(again.exit_status, 0) << args[0];
        EXPECT_EQ(again.out, r.out) << args[0];
    }
    // Elsewhere, or in another spelling, the word is an argument like any other.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--lists"}, {"-L"}, {"nosuch", "-l"}}) {
        const process_result run = run_delayline(args, config, 30);
        EXPECT_EQ(run.exit_status, 1) << args[0];
        EXPECT_EQ(run.out.rfind("Device = " + args[0] + "\n", 0), 0u) << run.out;
    }
}

// With only the test's configuration, the whole listing is known; its example
// command, as printed (the run made one second long), works.
TEST(EndToEnd, ListingLeadsToAWorkingCommand) {
    const std::string dir = make_test_dir("listing_only");
    const std::string config = dir + "/asound.conf";
    write_file(config, "defaults.namehint.showall on\n" + listing_devices(dir));
    const std::string only = "ALSA_CONFIG_PATH=" + config;
    const process_result r = run_delayline({"--list"}, "", 30, {only});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string cards = read_file("/proc/asound/cards");
    if (cards.find("no soundcards") == std::string::npos && !cards.empty())
        GTEST_SKIP() << "this machine has sound cards, which the listing shows too";
    EXPECT_EQ(r.out,
              "card  2-8 ch  44100-48000 Hz  The fake card\n"
              "tape  1+ ch   1+ Hz           Tape: a file in, a file out\n"
              "\nUse a name as the first argument, for example: delayline card 1 1 2 0.2 48000 60\n");
    const std::string command = r.out.substr(r.out.rfind("delayline ") + 10);
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string word; words >> word;) args.push_back(word);
    ASSERT_EQ(args.size(), 7u) << command;
    args.back() = "1";
    const process_result run = run_delayline(args, "", 60, {only});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("\nFinished\n"), std::string::npos) << run.out;
}

// Nothing usable and no card: one line on standard error says what to do, and
// the status is 1, so that a script can tell there is nothing to use.
TEST(EndToEnd, ListingWithNothingToList) {
    const std::string cards = read_file("/proc/asound/cards");
    if (cards.find("no soundcards") == std::string::npos && !cards.empty())
        GTEST_SKIP() << "this machine has sound cards";
    const std::string dir = make_test_dir("listing_none");
    const std::string config = dir + "/asound.conf";
    write_file(config, "defaults.namehint.showall on\n"
                       "pcm.nocapture { type asym playback.pcm { type null } capture.pcm \"nosuch\" }\n");
    const process_result r = run_delayline({"--list"}, "", 30, {"ALSA_CONFIG_PATH=" + config});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("no sound card found; ", 0), 0u) << r.err;
    EXPECT_EQ(count_occurrences(r.err, "\n"), 1u) << r.err;
}
#endif

}  // namespace
