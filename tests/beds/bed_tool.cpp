// The beds' signal and measuring tool.
//   bed_tool signal <channels> <frames> [first_sequence]
//       raw S24_3LE interleaved on stdout; channel c carries sequence first_sequence + c
//   bed_tool locate <recording.raw> <channels> [sequences] [signal_frames]
//       where the signal sits in each channel of a raw S24_3LE recording (bit-exact paths)
//   bed_tool xcorr <recording.raw> <channels> <ref_channel> <test_channel> <max_lag_frames> <window_frames>
//       lag of the test channel behind the reference, window by window (channels from 1)
//   bed_tool lag <recording.raw> <channels> <test_channel> <sequence> <max_lag_frames> <window_frames>
//       as xcorr, against the signal's sequence played from frame 0 (paths that are not bit-exact)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bed_analysis.h"
#include "bed_signal.h"

namespace {

// Returns the exit status so that callers can write return usage(): 2 means a wrong call, while 1
// is kept for a file that cannot be read or output that cannot be written. The text goes to stderr
// because stdout may be piped into a raw file.
int usage() {
    std::fputs("usage: bed_tool signal <channels> <frames> [first_sequence]\n"
               "       bed_tool locate <recording.raw> <channels> [sequences] [signal_frames]\n"
               "       bed_tool xcorr <recording.raw> <channels> <ref_channel> <test_channel> "
               "<max_lag_frames> <window_frames>\n"
               "       bed_tool lag <recording.raw> <channels> <test_channel> <sequence> "
               "<max_lag_frames> <window_frames>\n",
               stderr);
    return 2;
}

// Loads the whole file into memory, replacing what out held. False means it could not be opened;
// an empty file gives true and an empty vector.
bool read_file(const char* path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Streams the signal in blocks of 4096 frames, so memory use does not grow with the length. Each
// sample depends on its sequence and absolute frame number alone, so blocks join without a seam.
// The result is main's exit status; zero frames write nothing and give 0.
int write_signal(int channels, long long frames, uint32_t first_sequence) {
    std::vector<unsigned char> block(4096 * static_cast<size_t>(channels) * 3);
    for (long long start = 0; start < frames; start += 4096) {
        // The last block may be short: 10000 frames go out as 4096, 4096 and 1808.
        const long long count = std::min<long long>(4096, frames - start);
        for (long long f = 0; f < count; ++f)
            for (int c = 0; c < channels; ++c)
                bed_pack_s24(bed_sample(first_sequence + static_cast<uint32_t>(c),
                                        static_cast<uint64_t>(start + f)),
                             &block[(static_cast<size_t>(f) * static_cast<size_t>(channels) +
                                     static_cast<size_t>(c)) * 3]);
        // Counted from this round's frames, not the block's size: after a short last round the
        // block's tail still holds the previous round's samples.
        const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(channels) * 3;
        if (std::fwrite(block.data(), 1, bytes, stdout) != bytes) return 1;  // reader went away
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "signal" && argc >= 4) {
        const uint32_t first = argc >= 5 ? static_cast<uint32_t>(std::atoi(argv[4])) : 0;
        return write_signal(std::atoi(argv[2]), std::atoll(argv[3]), first);
    }
    // argc counts the program and the command too: locate reads up to argv[3], xcorr and lag up to
    // argv[7]. With fewer arguments control falls through to the usage text at the end.
    if ((command == "locate" && argc >= 4) || ((command == "xcorr" || command == "lag") && argc >= 8)) {
        std::vector<unsigned char> raw;
        if (!read_file(argv[2], raw)) {
            std::fprintf(stderr, "bed_tool: cannot read %s\n", argv[2]);
            return 1;
        }
        const int channels = std::atoi(argv[3]);
        // atoi gives 0 for text that is not a number, so this catches that as well. It must come
        // before the split and before recording[0] is read below.
        if (channels < 1) return usage();
        const std::vector<bed_channel> recording = bed_split_channels(raw, channels);
        if (command == "locate") {
            // By default one sequence per channel, which matches a signal written with
            // first_sequence 0. A channel carrying a sequence outside the index is reported as
            // sequence=none.
            const auto sequences =
                static_cast<uint32_t>(argc >= 5 ? std::atoi(argv[4]) : channels);
            // The default reaches 2097152 frames past the recording's length, about 43 s at 48000
            // Hz, so a recording begun that long after the signal still finds its frames in the
            // index.
            const auto frames = static_cast<uint32_t>(
                argc >= 6 ? std::atoll(argv[5]) : static_cast<long long>(recording[0].size()) + (1 << 21));
            const bed_signal_index index = bed_build_index(sequences, frames);
            for (int c = 0; c < channels; ++c) {
                const bed_location location = bed_locate(recording[static_cast<size_t>(c)], index);
                std::printf("%s\n", bed_format_location(c + 1, location).c_str());
                for (const std::string& event : location.events)
                    std::printf("channel=%d %s\n", c + 1, event.c_str());
            }
            return 0;
        }
        // From here xcorr and lag share one path and differ in where the reference comes from and
        // in argument order: argv[4] is the reference channel for xcorr but the test channel for
        // lag.
        const bool against_signal = command == "lag";
        const int test = std::atoi(argv[against_signal ? 4 : 5]);
        const int ref = against_signal ? 0 : std::atoi(argv[4]);
        // Channels count from 1 and are used as index minus 1 below, so both ends are checked
        // first. For lag, ref is a placeholder 0 and is left out of the check.
        if ((!against_signal && (ref < 1 || ref > channels)) || test < 1 || test > channels) return usage();
        const auto& test_channel = recording[static_cast<size_t>(test - 1)];
        bed_channel played;
        if (against_signal) {
            const auto sequence = static_cast<uint32_t>(std::atoi(argv[5]));
            // As long as the test channel and starting at signal frame 0, so lags count from the
            // recording's first frame: a signal that begins at recorded frame 777 has lag 777.
            played.resize(test_channel.size());
            for (size_t i = 0; i < played.size(); ++i) played[i] = bed_sample(sequence, i);
        }
        const std::vector<bed_window_lag> lags =
            bed_cross_correlate(against_signal ? played : recording[static_cast<size_t>(ref - 1)],
                                test_channel, std::atoll(argv[6]), std::atoll(argv[7]));
        for (const bed_window_lag& w : lags)
            std::printf("window=%lld lag=%lld corr=%.4f\n", static_cast<long long>(w.start),
                        static_cast<long long>(w.lag), w.corr);
        std::printf("%s\n", bed_format_lag_summary(bed_summarise_lags(lags, test_channel)).c_str());
        return 0;
    }
    return usage();
}
