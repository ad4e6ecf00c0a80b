// bench_measure: runs one command and reports what the kernel accounted to it.
//
// Usage: bench_measure <program> [arguments...]
// The command's standard output goes to /dev/null (delayline writes a status
// line every second of audio; unpaced, that would be a terminal write per
// ten cycles, which a real-time run never pays at that rate); its standard
// error is kept. Prints one line on standard output:
//   <exit status> <user seconds> <system seconds> <wall seconds> <max RSS KiB>
// from wait4's rusage of the child (user and system time at microsecond
// resolution, peak resident set in KiB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_measure <program> [arguments...]\n", stderr);
        return 2;
    }
    const double start = now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("bench_measure: fork");
        return 2;
    }
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        execvp(argv[1], argv + 1);
        std::perror("bench_measure: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("bench_measure: wait4");
        return 2;
    }
    const double wall = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%d %.6f %.6f %.6f %ld\n", code, seconds(usage.ru_utime), seconds(usage.ru_stime),
                wall, usage.ru_maxrss);
    return 0;
}
