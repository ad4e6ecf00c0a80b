// delayline: records one input channel (or pair) of an ALSA device, holds it
// for a chosen time, and plays it on an output channel (or pair).
#include <cstdio>
#include <cstring>

#include "delay_buffers.h"
#include "device_list.h"
#include "pcm_streams.h"
#include "settings.h"
#include "transfer_loop.h"

namespace {

void print_usage() {
    std::puts("\ndelayline - audio delay line for ALSA devices\n");
    std::puts("Add 1 or more arguments:\n");
    std::puts("<device> <mode> <inp chan> <outp chan> <delay in sec> <samplerate> <timeout>\n");
    std::puts("Mode 1: a mono input will be sent to one side of a stereo output (default)");
    std::puts("Mode 2: a stereo input will be sent to a stereo output");
    std::puts("Mode 3: a mono input will be sent to both sides of a stereo ouput\n");
    std::puts("In the case of stereo outputs and inputs, the track number given in the command "
              "line indicates the first of the two channels (usually left side)\n");
    std::puts("WARNING!  Since this program intentionally creates a delay, a destructive feedback "
              "loop can occur if the input can hear the output such as with a laptop or a "
              "microphone near monitor speakers.  The output should be sent to headphones.\n");
}

// Help, version and the device list are asked for in the device's place; anything after them
// is ignored, as arguments after the seventh are in a run.
bool is_option(const char* argument, const char* short_form, const char* long_form) {
    return std::strcmp(argument, short_form) == 0 || std::strcmp(argument, long_form) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // No positional argument (or not even the program's name): usage only.
    if (argc < 2) {
        print_usage();
        return 1;
    }
    if (is_option(argv[1], "-h", "--help")) {
        print_usage();
        std::puts("The device names to use: delayline --list");
        std::puts("More in the manual page: man delayline "
                  "(in the source tree: man -l delayline.1)");
        return 0;
    }
    if (is_option(argv[1], "-l", "--list")) return list_devices();
    if (is_option(argv[1], "-V", "--version")) {
        std::puts("delayline " DELAYLINE_VERSION);
        return 0;
    }
    const run_settings settings = parse_settings(argc, argv);
    stream_pair streams = open_streams(settings);
    delay_buffers buffers = allocate_delay_buffers(settings);
    run_transfer_loop(settings, streams, buffers);
    finish_run(streams, buffers);
    return 0;
}
