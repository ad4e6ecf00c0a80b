// bench_measure: runs one command and reports what the kernel accounted to it.
//
// Usage: bench_measure [--tty] <program> [arguments...]
// The command's standard output goes to /dev/null, or with --tty to a
// pseudo-terminal whose output this program reads and discards (as a terminal
// window would show it); its standard error is kept. Prints one line on
// standard output:
//   <exit status> <user seconds> <system seconds> <wall seconds> <max RSS KiB>
// from wait4's rusage of the child alone (user and system time at microsecond
// resolution, peak resident set in KiB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_measure: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool tty = false;
    if (argc > 1 && std::strcmp(argv[1], "--tty") == 0) {
        tty = true;
        first = 2;
    }
    if (argc <= first) {
        std::fputs("usage: bench_measure [--tty] <program> [arguments...]\n", stderr);
        return 2;
    }

    // The child's standard output, opened here so that the terminal's far
    // side is open before the child runs and closes when the child ends.
    int master = -1;
    int out = -1;
    if (tty) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) fail("pseudo-terminal");
        const char* slave_name = ptsname(master);
        if (!slave_name) fail("ptsname");
        out = open(slave_name, O_WRONLY | O_NOCTTY);
    } else {
        out = open("/dev/null", O_WRONLY);
    }
    if (out < 0) fail("standard output");

    const double start = now();
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        if (dup2(out, STDOUT_FILENO) < 0) {
            std::perror("bench_measure: standard output");
            _exit(127);
        }
        close(out);
        if (master >= 0) close(master);
        execvp(argv[first], argv + first);
        std::perror("bench_measure: exec");
        _exit(127);
    }
    close(out);
    if (tty) {
        // Read until the child's side of the terminal is closed (EIO).
        char sink[65536];
        for (;;) {
            const ssize_t got = read(master, sink, sizeof sink);
            if (got > 0) continue;
            if (got < 0 && errno == EINTR) continue;
            break;
        }
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) fail("wait4");
    const double wall = now() - start;
    if (master >= 0) close(master);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%d %.6f %.6f %.6f %ld\n", code, seconds(usage.ru_utime), seconds(usage.ru_stime),
                wall, usage.ru_maxrss);
    return 0;
}
