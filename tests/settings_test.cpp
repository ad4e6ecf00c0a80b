// Reading the command line: echo text, resulting settings and refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "pcm_streams.h"
#include "settings.h"

namespace {

settings_reading read(std::vector<std::string> args) {
    std::vector<const char*> argv{"delayline"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return read_settings(static_cast<int>(argv.size()), argv.data());
}

const char* const kDefaultsTail =
    "Time delay ~ 3.000 sec\nSample rate = 44100\nTime out at 300 sec\n";

struct accepted_case {
    std::vector<std::string> args;
    std::string echo;
    int32_t route_mode, input_channel, output_channel, channel_count;
    float delay_seconds;
    uint32_t sample_rate;
    int32_t timeout_frames;
};

TEST(Settings, AcceptedCommandLines) {
    const std::string mono = "Mode = 1 (mono in -> mono out)\n";
    const accepted_case cases[] = {
        // The three typical command lines.
        {{"hw:0"},
         "Device = hw:0\n" + mono + "Input Channel = 1\nOutput Channel = 1\n" + kDefaultsTail,
         1, 0, 0, 2, 3.0f, 44100, 13230000},
        {{"hw:0", "2"},
         "Device = hw:0\nMode = 2 (stereo in -> stereo out)\nInput Channels = 1+2\n"
         "Output Channels = 1+2\n" + std::string(kDefaultsTail),
         2, 0, 0, 2, 3.0f, 44100, 13230000},
        {{"hw:1", "3", "2", "3", "1.5", "48000", "60"},
         "Device = hw:1\nMode = 3 (mono in -> stereo out)\nInput Channel = 2\n"
         "Output Channels = 3+4\nTime delay ~ 1.500 sec\nSample rate = 48000\nTime out at 60 sec\n",
         3, 1, 2, 4, 1.5f, 48000, 2880000},
        // Modes out of range or not numbers fall back to mode 1 without a word.
        {{"d", "0"}, "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\n" + kDefaultsTail,
         1, 0, 0, 2, 3.0f, 44100, 13230000},
        {{"d", "4"}, "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\n" + kDefaultsTail,
         1, 0, 0, 2, 3.0f, 44100, 13230000},
        {{"d", "-1"}, "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\n" + kDefaultsTail,
         1, 0, 0, 2, 3.0f, 44100, 13230000},
        {{"d", "abc"}, "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\n" + kDefaultsTail,
         1, 0, 0, 2, 3.0f, 44100, 13230000},
        // Leading blanks are skipped, trailing text is ignored.
        {{"d", " 2x", "3junk", "\t5"},
         "Device = d\nMode = 2 (stereo in -> stereo out)\nInput Channels = 3+4\n"
         "Output Channels = 5+6\n" + std::string(kDefaultsTail),
         2, 2, 4, 6, 3.0f, 44100, 13230000},
        // Channel counts: the smallest even count holding both channel ranges.
        {{"d", "1", "3", "1"}, "Device = d\n" + mono + "Input Channel = 3\nOutput Channel = 1\n" + kDefaultsTail,
         1, 2, 0, 4, 3.0f, 44100, 13230000},
        {{"d", "1", "7", "1"}, "Device = d\n" + mono + "Input Channel = 7\nOutput Channel = 1\n" + kDefaultsTail,
         1, 6, 0, 8, 3.0f, 44100, 13230000},
        {{"d", "3", "2", "1"},
         "Device = d\nMode = 3 (mono in -> stereo out)\nInput Channel = 2\nOutput Channels = 1+2\n" +
             std::string(kDefaultsTail),
         3, 1, 0, 4, 3.0f, 44100, 13230000},
        {{"d", "3", "1", "2"},
         "Device = d\nMode = 3 (mono in -> stereo out)\nInput Channel = 1\nOutput Channels = 2+3\n" +
             std::string(kDefaultsTail),
         3, 0, 1, 4, 3.0f, 44100, 13230000},
        // The largest channel number we accept.
        {{"d", "2", "1024", "1"},
         "Device = d\nMode = 2 (stereo in -> stereo out)\nInput Channels = 1024+1025\n"
         "Output Channels = 1+2\n" + std::string(kDefaultsTail),
         2, 1023, 0, 1026, 3.0f, 44100, 13230000},
        // A delay but no rate: the rate and run length are the defaults.
        {{"d", "1", "1", "1", "0.7"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 0.700 sec\n"
         "Sample rate = 44100\nTime out at 300 sec\n",
         1, 0, 0, 2, 0.7f, 44100, 13230000},
        // A rate but no run length: 300 seconds at that rate.
        {{"d", "1", "1", "1", "2", "96000"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 2.000 sec\n"
         "Sample rate = 96000\nTime out at 300 sec\n",
         1, 0, 0, 2, 2.0f, 96000, 28800000},
        // Delay edges: 600 and -0 are accepted; 600.00001 rounds to 600.0 in single precision.
        {{"d", "1", "1", "1", "600"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 600.000 sec\n"
         "Sample rate = 44100\nTime out at 300 sec\n",
         1, 0, 0, 2, 600.0f, 44100, 13230000},
        {{"d", "1", "1", "1", "600.00001"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 600.000 sec\n"
         "Sample rate = 44100\nTime out at 300 sec\n",
         1, 0, 0, 2, 600.0f, 44100, 13230000},
        {{"d", "1", "1", "1", "-0"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ -0.000 sec\n"
         "Sample rate = 44100\nTime out at 300 sec\n",
         1, 0, 0, 2, -0.0f, 44100, 13230000},
        // Not a number: reads as 0, no delay. Exponent and hex forms read as strtod reads them.
        {{"d", "1", "1", "1", "abc"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 0.000 sec\n"
         "Sample rate = 44100\nTime out at 300 sec\n",
         1, 0, 0, 2, 0.0f, 44100, 13230000},
        {{"d", "1", "1", "1", "0x1p2", "32000", "0"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 4.000 sec\n"
         "Sample rate = 32000\nTime out at 0 sec\n",
         1, 0, 0, 2, 4.0f, 32000, 0},
        {{"d", "1", "1", "1", "2.5e1", "768000", "1"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 25.000 sec\n"
         "Sample rate = 768000\nTime out at 1 sec\n",
         1, 0, 0, 2, 25.0f, 768000, 768000},
        // The run length wraps in 32 bits: 48000 x 100000 = 4800000000 -> 505032704.
        {{"d", "1", "1", "1", "3", "48000", "100000"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 3.000 sec\n"
         "Sample rate = 48000\nTime out at 10521 sec\n",
         1, 0, 0, 2, 3.0f, 48000, 505032704},
        // An eighth argument changes nothing; a run length that is text reads as 0.
        {{"d", "1", "1", "1", "3", "44100", "junk", "extra"},
         "Device = d\n" + mono + "Input Channel = 1\nOutput Channel = 1\nTime delay ~ 3.000 sec\n"
         "Sample rate = 44100\nTime out at 0 sec\n",
         1, 0, 0, 2, 3.0f, 44100, 0},
    };
    for (const accepted_case& c : cases) {
        SCOPED_TRACE(c.echo);
        const settings_reading r = read(c.args);
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.echo, c.echo);
        const run_settings& s = r.settings;
        EXPECT_EQ(s.device_name, c.args[0]);
        EXPECT_EQ(s.route_mode, c.route_mode);
        EXPECT_EQ(s.input_channel, c.input_channel);
        EXPECT_EQ(s.output_channel, c.output_channel);
        EXPECT_EQ(s.channel_count, c.channel_count);
        EXPECT_EQ(s.delay_seconds, c.delay_seconds);
        EXPECT_EQ(std::signbit(s.delay_seconds), std::signbit(c.delay_seconds));
        EXPECT_EQ(s.span_seconds, c.delay_seconds + 1.0f);
        EXPECT_EQ(s.sample_rate, c.sample_rate);
        EXPECT_EQ(s.timeout_frames, c.timeout_frames);
    }
}

struct refused_case {
    std::vector<std::string> args;
    std::string echo_tail;  // what follows "Device = d\n"
};

TEST(Settings, RefusalsEndRightAfterTheirEchoLine) {
    const std::string mono = "Mode = 1 (mono in -> mono out)\n";
    const std::string channels = mono + "Input Channel = 1\nOutput Channel = 1\n";
    const refused_case cases[] = {
        // Input channel 0: the output channel line never comes.
        {{"d", "1", "0"}, mono + "Input Channel = 0\n"},
        // Text reads as 0, so it is channel 0.
        {{"d", "2", "x"}, "Mode = 2 (stereo in -> stereo out)\nInput Channels = 0+1\n"},
        {{"d", "1", "1", "-3"}, mono + "Input Channel = 1\nOutput Channel = -3\n"},
        // Beyond any interface: refused before the channel arithmetic can overflow.
        {{"d", "1", "1025"}, mono + "Input Channel = 1025\nChannel numbers can be set up to 1024\n"},
        {{"d", "2", "99999999999"},
         "Mode = 2 (stereo in -> stereo out)\nInput Channels = 2147483647+2147483648\n"
         "Channel numbers can be set up to 1024\n"},
        {{"d", "3", "1", "2147483647"},
         "Mode = 3 (mono in -> stereo out)\nInput Channel = 1\nOutput Channels = 2147483647+2147483648\n"
         "Channel numbers can be set up to 1024\n"},
        // Below the smallest int: clamped, and refused as below 1.
        {{"d", "1", "-99999999999"}, mono + "Input Channel = -2147483648\n"},
        // 600.0001 is 600.0001220703125 in single precision: above 600.
        {{"d", "1", "1", "1", "600.0001"},
         channels + "Time delay ~ 600.000 sec\nDelay time can be set up to 600 seconds\n"},
        {{"d", "1", "1", "1", "-0.001"},
         channels + "Time delay ~ -0.001 sec\nDelay time is less than zero!\n"},
        {{"d", "1", "1", "1", "inf"},
         channels + "Time delay ~ inf sec\nDelay time can be set up to 600 seconds\n"},
        {{"d", "1", "1", "1", "-infinity"},
         channels + "Time delay ~ -inf sec\nDelay time is less than zero!\n"},
        // Beyond the float range: rounds to infinity, not undefined behaviour.
        {{"d", "1", "1", "1", "1e300"},
         channels + "Time delay ~ inf sec\nDelay time can be set up to 600 seconds\n"},
        // Not a number is neither above 600 nor below 0; it cannot size the rings.
        {{"d", "1", "1", "1", "nan"}, channels + "Time delay ~ nan sec\nDelay time is not a number!\n"},
        {{"d", "1", "1", "1", "-nan"}, channels + "Time delay ~ -nan sec\nDelay time is not a number!\n"},
        // Rates below the minimum, negative ones included, and above our bound.
        {{"d", "1", "1", "1", "3", "31999"}, channels + "Time delay ~ 3.000 sec\nSample rate = 31999\n"},
        {{"d", "1", "1", "1", "3", "-48000"}, channels + "Time delay ~ 3.000 sec\nSample rate = -48000\n"},
        {{"d", "1", "1", "1", "3", "rate"}, channels + "Time delay ~ 3.000 sec\nSample rate = 0\n"},
        {{"d", "1", "1", "1", "3", "768001"},
         channels + "Time delay ~ 3.000 sec\nSample rate = 768001\nSample rate can be set up to 768000\n"},
        {{"d", "1", "1", "1", "3", "99999999999"},
         channels +
             "Time delay ~ 3.000 sec\nSample rate = 2147483647\nSample rate can be set up to 768000\n"},
        // Negative run lengths, given or reached by the 32-bit wrap; the quotient is unsigned.
        {{"d", "1", "1", "1", "3", "44100", "-1"},
         channels + "Time delay ~ 3.000 sec\nSample rate = 44100\nTime out at 97390 sec\n"},
        {{"d", "1", "1", "1", "3", "48000", "50000"},
         channels + "Time delay ~ 3.000 sec\nSample rate = 48000\nTime out at 50000 sec\n"},
    };
    for (const refused_case& c : cases) {
        const settings_reading r = read(c.args);
        SCOPED_TRACE(r.echo);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.echo, "Device = d\n" + c.echo_tail);
    }
}

TEST(Settings, AReplacedValueIsNotedAndTheRunGoesOn) {
    struct replaced_case {
        std::vector<std::string> args;
        std::string note;  // on standard error; the echo is as it always was
    };
    const replaced_case cases[] = {
        {{"d", "4"}, "Mode must be 1, 2 or 3: running as mode 1\n"},
        {{"d", "mode"}, "Mode must be 1, 2 or 3: running as mode 1\n"},
        {{"d", "1", "1", "1", "abc"}, "Delay is not a number: running with 0 seconds\n"},
        {{"d", "1", "1", "1", "1", "48000", "abc"}, "Run time is not a number: running for 0 seconds\n"},
        // A number read whole or in part is not replaced: no note.
        {{"d", "3", "1", "1", "1.5", "48000", "10"}, ""},
        {{"d", "1", "1", "1", "0.5s"}, ""},
    };
    for (const replaced_case& c : cases) {
        const settings_reading r = read(c.args);
        SCOPED_TRACE(r.echo);
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.notes, c.note);
    }
}

TEST(Settings, EveryRefusalSaysWhyOnStandardError) {
    const std::vector<std::string> refused[] = {
        {"d", "1", "0"},        {"d", "2", "x"},  {"d", "1", "1", "-3"}, {"d", "1", "1025"},
        {"d", "1", "1", "1", "601"}, {"d", "1", "1", "1", "-1"}, {"d", "1", "1", "1", "nan"},
        {"d", "1", "1", "1", "3", "31999"}, {"d", "1", "1", "1", "3", "768001"},
        {"d", "1", "1", "1", "3", "44100", "-1"}, {"d", "1", "1", "1", "3", "48000", "50000"},
    };
    for (const std::vector<std::string>& args : refused) {
        const settings_reading r = read(args);
        SCOPED_TRACE(r.echo);
        EXPECT_FALSE(r.accepted);
        // One line, the reason.
        ASSERT_FALSE(r.notes.empty());
        EXPECT_EQ(r.notes.find('\n'), r.notes.size() - 1) << r.notes;
    }
}

TEST(Settings, DeviceNameOfAnyLengthIsHeldWhole) {
    const std::string name(100000, 'x');
    const settings_reading r = read({name});
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.settings.device_name, name);
    EXPECT_EQ(r.echo.substr(0, 9 + name.size() + 1), "Device = " + name + "\n");
}

TEST(Settings, SpanIsOneSecondMoreInSinglePrecision) {
    // 0.7 is 0.699999988 in single precision; the span is rounded again after adding 1.
    const settings_reading r = read({"d", "1", "1", "1", "0.7"});
    EXPECT_EQ(r.settings.delay_seconds, 0.7f);
    EXPECT_EQ(r.settings.span_seconds, 1.70000005f);
    EXPECT_EQ(read({"d", "1", "1", "1", "0.36534"}).settings.span_seconds, 1.36533999f);
}

// The converting device that the hint after a refused format or shape names,
// for each kind of device name a user types (end-to-end tests run the names
// they can open; no card here answers to hw:).
TEST(OpenFailureHint, ConvertingDeviceForEachKindOfName) {
    struct name_case {
        std::string device;
        std::string suggestion;  // "" for no hint at all
    };
    const name_case cases[] = {
        {"hw:1", "plughw:1"},
        {"hw:1,0", "plughw:1,0"},
        {"hw:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=0"},
        {"default", "plug:default"},
        {"front:CARD=PCH,DEV=0", "'plug:\"front:CARD=PCH,DEV=0\"'"},
        {"surround51:1", "'plug:\"surround51:1\"'"},
        {"plughw:1", ""},
        {"plug:dmix", ""},
        {"my card", ""},
        {"it's", ""},
        {"a\"b:1", ""},
        {"", ""},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string expected =
            c.suggestion.empty()
                ? ""
                : "Hint: " + c.suggestion +
                      " converts the sample format, the channel count and the access on the "
                      "way; try it instead of " + c.device + ".\n";
        EXPECT_EQ(open_failure_hint(OPEN_STEP_FORMAT, -EINVAL, c.device), expected);
        EXPECT_EQ(open_failure_hint(OPEN_STEP_SHAPE, 0, c.device), expected);
        // A failed installation names no converting device, whatever the name.
        EXPECT_EQ(open_failure_hint(OPEN_STEP_PARAMETERS, -EINVAL, c.device), "");
    }
}

}  // namespace
