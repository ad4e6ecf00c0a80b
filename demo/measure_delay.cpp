// measure_delay: how far behind the recording a played channel runs.
//
//   measure_delay <recorded.raw> <played.raw> <channels> <inp chan> <outp chan> <samplerate>
//                 <requested delay in sec> [<tolerance in frames>]
//
// Both files are raw interleaved S24_3LE with <channels> channels; channels
// count from 1. Prints the measured delay beside the requested one, how
// exactly the played channel copies the recording at that delay, and whether
// every other output channel is silent. Exit status: 0 when the delay is the
// requested one to within the tolerance (default 1 frame) and the other
// channels are silent, 1 when not, 2 on a bad argument or unreadable file, 3
// when a channel is silent.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delay_measure.h"

namespace {

bool read_raw(const char* path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

bool read_number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) {
        std::fprintf(stderr,
                     "usage: measure_delay <recorded.raw> <played.raw> <channels> <inp chan> "
                     "<outp chan> <samplerate> <requested delay in sec> [<tolerance in frames>]\n");
        return 2;
    }
    double channels = 0, input = 0, output = 0, rate = 0, requested = 0, tolerance = 1;
    if ((argc == 9 && (!read_number(argv[8], tolerance) || tolerance < 0)) ||
        !read_number(argv[3], channels) || !read_number(argv[4], input) ||
        !read_number(argv[5], output) || !read_number(argv[6], rate) ||
        !read_number(argv[7], requested) || channels < 1 || input < 1 || input > channels ||
        output < 1 || output > channels || rate < 1) {
        std::fprintf(stderr, "measure_delay: bad channel numbers, rate or delay\n");
        return 2;
    }
    const int channel_count = static_cast<int>(channels);
    std::vector<uint8_t> recorded_raw, played_raw;
    if (!read_raw(argv[1], recorded_raw) || !read_raw(argv[2], played_raw)) {
        std::fprintf(stderr, "measure_delay: cannot read %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    const auto recorded = extract_s24_3le_channel(recorded_raw, channel_count, static_cast<int>(input) - 1);
    const auto played = extract_s24_3le_channel(played_raw, channel_count, static_cast<int>(output) - 1);

    const delay_estimate estimate = measure_delay(recorded, played);
    if (!estimate.found) {
        std::printf("Nothing to measure: %s is silent.\n",
                    is_silent(played) ? "the played channel" : "the recorded channel");
        return 3;
    }
    const auto sample_rate = static_cast<uint32_t>(rate);
    std::printf("%s\n", describe_delay(requested, estimate.lag_frames, sample_rate).c_str());
    std::printf("at that delay output channel %d copies input channel %d with correlation %.6f;\n"
                "%lld of its %lld frames from there on are identical to the recording\n",
                static_cast<int>(output), static_cast<int>(input), estimate.similarity,
                static_cast<long long>(estimate.identical_frames),
                static_cast<long long>(estimate.compared_frames));

    bool others_silent = true;
    for (int channel = 0; channel < channel_count; ++channel) {
        if (channel == static_cast<int>(output) - 1) continue;
        const bool silent = is_silent(extract_s24_3le_channel(played_raw, channel_count, channel));
        std::printf("output channel %d: %s\n", channel + 1, silent ? "silent" : "NOT silent");
        others_silent = others_silent && silent;
    }
    const double error_frames = static_cast<double>(estimate.lag_frames) - requested * rate;
    const bool on_time = std::fabs(error_frames) <= tolerance;
    const double off = std::fabs(error_frames);
    if (error_frames != 0)
        std::printf("%.0f frame%s (%.3f ms) %s than requested: %s the tolerance of %.0f frames\n",
                    off, std::lround(off) == 1 ? "" : "s", 1000.0 * off / rate,
                    error_frames < 0 ? "shorter" : "longer", on_time ? "within" : "beyond",
                    tolerance);
    if (!on_time) std::printf("The measured delay differs from the requested one.\n");
    return on_time && others_silent ? 0 : 1;
}
