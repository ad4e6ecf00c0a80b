#include "settings.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>

namespace {

// Appends printf-formatted text to out.
void append_formatted(std::string& out, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) out.append(text, std::min(static_cast<size_t>(length), sizeof text - 1));
}

const char* mode_description(int32_t mode) {
    switch (mode) {
        case ROUTE_STEREO_TO_STEREO:
            return "(stereo in -> stereo out)";
        case ROUTE_MONO_TO_BOTH:
            return "(mono in -> stereo out)";
        default:
            return "(mono in -> mono out)";
    }
}

// Whether text reads as no number at all (strtod/strtol read it as 0).
bool not_a_number(const char* text) {
    char* end = nullptr;
    std::strtod(text, &end);
    return end == text;
}

// Reads a channel number counted from 1 and echoes it ("Input Channel = 3" or,
// two wide, "Input Channels = 3+4"); a refusal's reason goes to notes.
// Returns false when it is refused.
bool read_channel(const char* text, const char* label, bool two_wide, std::string& echo,
                  std::string& notes, int32_t& zero_based) {
    const int32_t number = text ? read_integer_argument(text) : 1;
    if (two_wide) {
        // The second number is printed from 64 bits so that the top of the range cannot wrap.
        append_formatted(echo, "%s Channels = %i+%lld\n", label, number,
                         static_cast<long long>(number) + 1);
    } else {
        append_formatted(echo, "%s Channel = %i\n", label, number);
    }
    if (number < 1) {
        append_formatted(notes, "%s channel must be 1 or more\n", label);
        return false;
    }
    if (number > MAX_CHANNEL_NUMBER) {
        append_formatted(echo, "Channel numbers can be set up to %i\n", MAX_CHANNEL_NUMBER);
        append_formatted(notes, "%s channel must be %i or less\n", label, MAX_CHANNEL_NUMBER);
        return false;
    }
    zero_based = number - 1;
    return true;
}

}  // namespace

int32_t read_integer_argument(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

float read_real_argument(const char* text) {
    const double value = std::strtod(text, nullptr);
    // Converting a double beyond the float range is undefined in C++; round it
    // to infinity as the hardware would. 2^128 - 2^103 is the halfway point
    // above FLT_MAX, from which round-to-nearest-even gives infinity.
    const double to_infinity = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (std::fabs(value) >= to_infinity) return value > 0 ? INFINITY : -INFINITY;
    return static_cast<float>(value);
}

settings_reading read_settings(int argc, const char* const* argv) {
    settings_reading reading;
    run_settings& s = reading.settings;
    std::string& echo = reading.echo;
    auto argument = [&](int position) -> const char* {
        return position < argc ? argv[position] : nullptr;
    };

    s.device_name = argv[1];
    // The name may be of any length: it is copied whole, not through a fixed buffer.
    echo += "Device = " + s.device_name + "\n";

    std::string& notes = reading.notes;
    s.route_mode = ROUTE_MONO_TO_ONE;
    if (argument(2)) {
        const int32_t mode = read_integer_argument(argument(2));
        if (mode >= ROUTE_MONO_TO_ONE && mode <= ROUTE_MONO_TO_BOTH)
            s.route_mode = mode;
        else
            notes += "Mode must be 1, 2 or 3: running as mode 1\n";
    }
    append_formatted(echo, "Mode = %i %s\n", s.route_mode, mode_description(s.route_mode));

    const int32_t width = s.route_mode == ROUTE_MONO_TO_ONE ? 1 : 2;
    if (!read_channel(argument(3), "Input", s.route_mode == ROUTE_STEREO_TO_STEREO, echo, notes,
                      s.input_channel))
        return reading;
    if (!read_channel(argument(4), "Output", s.route_mode != ROUTE_MONO_TO_ONE, echo, notes,
                      s.output_channel))
        return reading;

    // The smallest even count that holds both channel ranges; both streams are
    // opened with it. Channels are bounded above, so nothing overflows here.
    s.channel_count = 2;
    while (s.channel_count < s.input_channel + width || s.channel_count < s.output_channel + width)
        s.channel_count += 2;

    if (!argument(5)) {
        append_formatted(echo, "Time delay ~ %.3f sec\n", static_cast<double>(DEFAULT_DELAY_SECONDS));
        s.delay_seconds = DEFAULT_DELAY_SECONDS;
        s.span_seconds = DEFAULT_DELAY_SECONDS + 1.0f;
        append_formatted(echo, "Sample rate = %i\n", static_cast<int>(DEFAULT_SAMPLE_RATE));
        append_formatted(echo, "Time out at %i sec\n", DEFAULT_TIMEOUT_SECONDS);
        s.sample_rate = DEFAULT_SAMPLE_RATE;
        s.timeout_frames = static_cast<int32_t>(DEFAULT_SAMPLE_RATE) * DEFAULT_TIMEOUT_SECONDS;
        reading.accepted = true;
        return reading;
    }

    const float delay = read_real_argument(argument(5));
    s.delay_seconds = delay;
    append_formatted(echo, "Time delay ~ %.3f sec\n", static_cast<double>(delay));
    if (delay > MAX_DELAY_SECONDS) {
        echo += "Delay time can be set up to 600 seconds\n";
        notes += "Delay must be 0 to 600 seconds\n";
        return reading;
    }
    if (delay < 0.0f) {
        echo += "Delay time is less than zero!\n";
        notes += "Delay must be 0 to 600 seconds\n";
        return reading;
    }
    if (std::isnan(delay)) {
        // Neither bound refuses it, and the rings cannot be placed with it.
        echo += "Delay time is not a number!\n";
        notes += "Delay must be a number of seconds, 0 to 600\n";
        return reading;
    }
    if (not_a_number(argument(5))) notes += "Delay is not a number: running with 0 seconds\n";
    s.span_seconds = delay + 1.0f;

    if (!argument(6)) {
        append_formatted(echo, "Sample rate = %i\n", static_cast<int>(DEFAULT_SAMPLE_RATE));
        append_formatted(echo, "Time out at %i sec\n", DEFAULT_TIMEOUT_SECONDS);
        s.sample_rate = DEFAULT_SAMPLE_RATE;
        s.timeout_frames = static_cast<int32_t>(DEFAULT_SAMPLE_RATE) * DEFAULT_TIMEOUT_SECONDS;
        reading.accepted = true;
        return reading;
    }

    const int32_t rate = read_integer_argument(argument(6));
    append_formatted(echo, "Sample rate = %i\n", rate);
    if (rate < MIN_SAMPLE_RATE) {
        append_formatted(notes, "Sample rate must be at least %i (frames per second)\n",
                         static_cast<int>(MIN_SAMPLE_RATE));
        return reading;
    }
    if (rate > MAX_SAMPLE_RATE) {
        append_formatted(echo, "Sample rate can be set up to %i\n", MAX_SAMPLE_RATE);
        append_formatted(notes, "Sample rate must be at most %i (frames per second)\n",
                         MAX_SAMPLE_RATE);
        return reading;
    }
    s.sample_rate = static_cast<uint32_t>(rate);

    const int32_t seconds = argument(7) ? read_integer_argument(argument(7)) : DEFAULT_TIMEOUT_SECONDS;
    // The run length in frames is a 32-bit product: it wraps modulo 2^32 and is read as signed.
    const uint32_t product = static_cast<uint32_t>(seconds) * s.sample_rate;
    s.timeout_frames = static_cast<int32_t>(product);
    append_formatted(echo, "Time out at %i sec\n", static_cast<int>(product / s.sample_rate));
    if (seconds < 0) {
        notes += "Run time must be 0 seconds or more\n";
        return reading;
    }
    if (s.timeout_frames < 0) {
        append_formatted(notes,
                         "The run time in frames (%i sec at %u per second) exceeds %i\n",
                         seconds, s.sample_rate, INT32_MAX);
        return reading;
    }
    if (argument(7) && not_a_number(argument(7)))
        notes += "Run time is not a number: running for 0 seconds\n";

    reading.accepted = true;
    return reading;
}

run_settings parse_settings(int argc, const char* const* argv) {
    const settings_reading reading = read_settings(argc, argv);
    std::fwrite(reading.echo.data(), 1, reading.echo.size(), stdout);
    std::fflush(stdout);
    std::fputs(reading.notes.c_str(), stderr);
    if (!reading.accepted) std::exit(1);
    return reading.settings;
}
