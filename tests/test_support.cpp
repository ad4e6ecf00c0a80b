/*
 * Launches a program under a time limit with its output captured, and builds, decodes and predicts
 * the audio and log data to compare with what it produced. run_delayline puts the binary's path
 * before the arguments and hands over to run_command, which forks, waits and returns exit state
 * and text. On the audio side, marker_sample values can be packed by interleave, unpacked by
 * deinterleave and compared with the output of delayed. On the log side, delay_lines picks out
 * statistics lines and reads their numbers through log_figure. The helpers share no mutable state
 * in memory.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

std::string delayline_binary() { return DELAYLINE_BINARY; }

std::string make_test_dir(const std::string& name) {
    const std::string base = std::string(TEST_WORK_DIR);
    mkdir(base.c_str(), 0755);
    // The process id keeps concurrent test programs apart. Within one process, the same name gives
    // the same directory again, with its contents, since an existing directory is accepted.
    const std::string dir = base + "/" + name + "." + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

process_result run_command(const std::vector<std::string>& argv, const std::string& alsa_config,
                           double timeout_seconds, const std::vector<std::string>& extra_env) {
    process_result result;
    // Output goes to files rather than pipes, so a child that writes a lot can't block on a full
    // pipe while the parent only polls for its exit.
    char out_name[] = "/tmp/delayline-out.XXXXXX";
    char err_name[] = "/tmp/delayline-err.XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);

    const pid_t child = fork();
    if (child == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        if (!alsa_config.empty()) {
            const std::string path = "/usr/share/alsa/alsa.conf:" + alsa_config;
            setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
        }
        // Applied after ALSA_CONFIG_PATH, so an entry here can override it. putenv keeps the
        // pointer itself, which stays valid because extra_env outlives the exec.
        for (const std::string& entry : extra_env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; the caller then sees exit status 127. _exit skips the
        // exit handlers and stdio buffers inherited from the parent, which would otherwise run or
        // flush twice.
        _exit(127);
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // This blocking wait reaps the killed child and fills status, so a timeout normally
            // also reports SIGKILL in signal.
            waitpid(child, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    close(out_fd);
    close(err_fd);
    // Opening by name starts at offset 0, whereas out_fd shares its offset with the child's
    // writes. The files must be read before they are unlinked.
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

process_result run_delayline(const std::vector<std::string>& args, const std::string& alsa_config,
                             double timeout_seconds, const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv{delayline_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, alsa_config, timeout_seconds, extra_env);
}

std::vector<uint8_t> interleave(const std::vector<std::vector<int32_t>>& channels) {
    // The first channel sets the frame count, so every other channel must be at least as long.
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    std::vector<uint8_t> raw;
    raw.reserve(frames * channels.size() * 3);
    for (size_t f = 0; f < frames; ++f) {
        for (const auto& channel : channels) {
            const auto value = static_cast<uint32_t>(channel[f]);
            // Low byte first: 0x123456 becomes 56 34 12. The top byte is dropped, so -1 becomes FF
            // FF FF.
            raw.push_back(static_cast<uint8_t>(value));
            raw.push_back(static_cast<uint8_t>(value >> 8));
            raw.push_back(static_cast<uint8_t>(value >> 16));
        }
    }
    return raw;
}

std::vector<std::vector<int32_t>> deinterleave(const std::vector<uint8_t>& raw, int channel_count) {
    // channel_count must be positive. Trailing bytes that don't fill a whole frame are ignored: 13
    // bytes of stereo give 2 frames.
    const size_t frames = raw.size() / (3 * static_cast<size_t>(channel_count));
    std::vector<std::vector<int32_t>> channels(static_cast<size_t>(channel_count),
                                               std::vector<int32_t>(frames));
    size_t at = 0;
    for (size_t f = 0; f < frames; ++f) {
        for (auto& channel : channels) {
            const uint32_t value = raw[at] | (raw[at + 1] << 8) | (raw[at + 2] << 16);
            // There is no sign extension: FF FF FF comes back as 16777215, not -1. Values from
            // marker_sample lie between 1 and 0xFFFFFF, so they survive the round trip unchanged.
            channel[f] = static_cast<int32_t>(value);
            at += 3;
        }
    }
    return channels;
}

int32_t marker_sample(int channel, int64_t frame) {
    // A mixing hash folded to 24 bits; distinct neighbours on every channel.
    uint64_t x = static_cast<uint64_t>(frame) * 0x9E3779B97F4A7C15ull +
                 static_cast<uint64_t>(channel + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    const auto value = static_cast<int32_t>(x & 0xFFFFFF);
    // Zero is kept for silence, so a marker can't be mistaken for the padding that delayed writes.
    return value == 0 ? 1 : value;
}

std::vector<int32_t> delayed(const std::vector<int32_t>& input, int64_t delay_frames,
                             size_t length) {
    std::vector<int32_t> out(length, 0);
    for (size_t f = 0; f < length; ++f) {
        // With a delay of 2, input {5, 6, 7} and length 4, the sources are -2, -1, 0 and 1, giving
        // {0, 0, 5, 6}. Frames past the end of the input also stay 0.
        const int64_t source = static_cast<int64_t>(f) - delay_frames;
        if (source >= 0 && static_cast<size_t>(source) < input.size())
            out[f] = input[static_cast<size_t>(source)];
    }
    return out;
}

long log_figure(const std::string& line, const std::string& key) {
    // The leading space stops a key from matching the tail of a longer one. The 2 added below
    // skips that space and the equals sign.
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

std::vector<delay_stats> delay_lines(const std::string& log) {
    std::vector<delay_stats> stats;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line.
        if (line.rfind("playback delay ", 0) != 0) continue;
        delay_stats s;
        // A line without a window figure yields -1, which marks the whole run.
        s.window = log_figure(line, "window");
        s.count = log_figure(line, "count");
        s.median = log_figure(line, "median");
        s.min = log_figure(line, "min");
        s.max = log_figure(line, "max");
        stats.push_back(s);
    }
    return stats;
}

size_t count_occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Advancing by one rather than by the length of part counts overlaps: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
