/*
 * fakecard: a sound card made of software, for the delay line's tests.
 *
 * An ALSA I/O plugin. A test's own ALSA configuration loads it and describes
 * the card it needs, for example:
 *
 *   pcm_type.fakecard { lib "/path/to/libasound_module_pcm_fakecard.so" }
 *   pcm.card {
 *       type fakecard
 *       channels 2
 *       log "/tmp/card.log"
 *       capture { file "/tmp/in.raw" fail_at 5 fail_with EPIPE }
 *       playback { file "/tmp/out.raw" }
 *   }
 *
 * Every key may stand at the top level (both directions) or inside a
 * "playback { }" or "capture { }" block, which overrides it for that direction.
 * Error names are errno names (EPIPE, EIO, ENODEV, ...) or positive numbers.
 *
 * What the card grants:
 *   formats [ S24_3LE ... ]        sample formats (default: S24_3LE only)
 *   access [ RW_NONINTERLEAVED ... ]  access types (default: both RW types)
 *   channels N                     a fixed channel count; or
 *   channels_min N, channels_max N (default 1 to 32)
 *   rates [ 44100 48000 ]          listed rates; or rate_min N, rate_max N
 *                                  (default 8000 to 192000)
 *   period_frames [ 1024 ]         listed period sizes; needs a fixed channel count
 *                                  (the plugin API limits periods in bytes)
 *   buffer_frames [ 8192 ]         listed buffer sizes; the same
 *
 * Faults:
 *   open_error E                   opening this direction fails with -E
 *   hw_params_error E              installing the hardware parameters fails with -E
 *   fail_at [ N ... ]              transfers (counted from 1 since the open) that fail
 *   fail_from N                    every transfer from the Nth on fails (a stuck card)
 *   hang_from N                    the Nth transfer never returns (a driver stuck in a
 *                                  call); only a signal ends it
 *   fail_with E                    ... with: EPIPE, an over-run or under-run (the
 *                                  stream is left in XRUN and must be prepared);
 *                                  ESTRPIPE, suspended (resume brings it back);
 *                                  ENODEV, gone for good (disconnected);
 *                                  anything else is returned once as it is
 *   resume false                   a suspended stream cannot resume: it stays suspended
 *                                  (snd_pcm_resume still reports success, as it does
 *                                  for every I/O plugin); only a prepare brings it back
 *   playback_free [ 0 100 4097 error ... ]
 *                                  free-running playback only: each time the program
 *                                  waits for room, the card plays just enough to leave
 *                                  the next listed number of frames free (room already
 *                                  free is never taken back) and wakes the program even
 *                                  when that is less than a period; "error" makes the
 *                                  next position query fail (an under-run). The list
 *                                  repeats.
 *
 * Content (raw interleaved files in the granted format):
 *   file "path"                    capture: read from it, silence after its end;
 *                                  playback: everything accepted is appended to it
 *   time_code true                 capture: every S24_3LE sample is 0x800000 |
 *                                  (frame index mod 2^20) << 3 | (channel mod 8), the
 *                                  index counted on the capture clock; playback reads
 *                                  such samples back and keeps, for each, the frame
 *                                  index at which it is played minus the one at which
 *                                  it was captured (mod 2^20): the delay stats at close
 *   time_code phase                a time code that survives resampling: capture writes
 *                                  each pair of channels (2k, 2k+1) as the sine and the
 *                                  cosine, at half of full scale, of the moment each frame
 *                                  is captured, in frames of real time at the nominal rate
 *                                  modulo 2^20 (an unpaired last channel carries the sine);
 *                                  playback finds that moment again from the angle of each
 *                                  pair it plays and keeps the moment the frame is played,
 *                                  on its own clock turned into real time, minus it, to
 *                                  the nearest frame: the delay heard, even where capture
 *                                  and playback are two cards with two clocks. Frames
 *                                  near silence are left out. The close also reports how
 *                                  many decoded pairs are, bit for bit, the samples stamped
 *                                  at a whole frame of real time ("phase count=... exact=...":
 *                                  all of them where nothing altered the audio on a card
 *                                  whose capture clock is not skewed)
 *   delay_window N                 playback with time_code: the close also reports the
 *                                  delay stats per window of N frames, window 0 starting
 *                                  at the first time-coded frame played (an empty window,
 *                                  silence only, reports count=0)
 *
 * Pacing:
 *   pacing free                    (default) nothing waits, like "null": capture always
 *                                  holds a full buffer, playback plays at once; frame
 *                                  indexes count the frames moved since the open
 *   pacing realtime                positions advance with CLOCK_MONOTONIC a whole period
 *                                  at a time, like a DMA interrupt; playback that has
 *                                  played all it was given under-runs, capture left a
 *                                  buffer behind over-runs; poll wakes at period ends;
 *                                  frame indexes count from the clock's zero, so both
 *                                  directions share them
 *   skew_ppm N                     realtime pacing: the card's crystal runs N ppm fast
 *                                  (N < 0: slow; -100000 to 100000, default 0): in a
 *                                  second of CLOCK_MONOTONIC it moves rate x (1 + N/10^6)
 *                                  frames, worked out from the time since the start, so
 *                                  the error never builds up; frame indexes count on this
 *                                  clock. Two cards with different skews (capture on one,
 *                                  playback on the other, joined by ALSA's "asym") make a
 *                                  device with two clocks
 *   start_late_ms N                realtime pacing: the card's position stays where it
 *                                  is for N ms after the start, then moves on the
 *                                  clock as if started then; in playback, like a sound
 *                                  server that holds a new stream back while capture
 *                                  runs on (0 to 10000, default 0)
 *   stop_after_ms N                realtime pacing: N ms after each start the card's
 *                                  position stops where it is until the stream is
 *                                  started again; in playback, like a sound server
 *                                  that stops taking a stream's audio (1 to 60000;
 *                                  default 0, never)
 *   step_frames N                  realtime pacing: positions move N frames at a time
 *                                  instead of a period, and poll wakes at those steps;
 *                                  like a sound server that runs its graph in cycles of
 *                                  N frames whatever period it granted: capture brings
 *                                  N frames at once, and playback that holds no more
 *                                  than N when a step takes them under-runs (64 to
 *                                  65536; default 0, the period)
 *   step_wakes N                   with step_frames: playback hands a step over in
 *                                  pieces of its wake-up threshold (avail_min, as the
 *                                  last prepare saw it), at most N of them a step, as
 *                                  PipeWire's ALSA plugin does; a step they cannot
 *                                  carry under-runs (1 to 64; default 0, no limit)
 *
 * Threads:
 *   thread true                    a thread of the card's own runs from the open to the
 *                                  close, as a sound server's plugin runs one to move its
 *                                  audio (this one only waits)
 *
 * Log:
 *   log "path"                     events appended one a line: "<direction> <event> ...",
 *                                  e.g. "capture transfer 4096", "playback xrun",
 *                                  "capture start index=..." (frame index of position 0),
 *                                  "playback close frames=... transfers=... xruns=...",
 *                                  "playback delay count=... median=... min=... max=...",
 *                                  "capture clock skew_ppm=..." (at the open, when skewed)
 */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#define MAX_LIST 64
#define NS_PER_SECOND 1000000000ull
#define CODE_FLAG 0x800000u
#define CODE_INDEX_MASK 0xFFFFFu /* 20 bits of frame index */
#define SCRIPT_ERROR (-1L)
#define PPM 1000000u
#define MAX_SKEW_PPM 100000L
#define PHASE_FRAMES 1048576.0 /* a turn of the phase code: 2^20 frames */
#define PHASE_AMPLITUDE 4194304.0 /* half of 24-bit full scale */
#define TWO_PI 6.283185307179586476925286766559

enum time_code_kind { CODE_NONE, CODE_INDEX, CODE_PHASE };

struct card_settings {
    unsigned formats[MAX_LIST], format_count;
    unsigned delay_window; /* frames; 0: no per-window stats */
    unsigned access[MAX_LIST], access_count;
    unsigned channels_min, channels_max;
    unsigned rates[MAX_LIST], rate_count, rate_min, rate_max;
    unsigned period_frames[MAX_LIST], period_count;
    unsigned buffer_frames[MAX_LIST], buffer_count;
    int open_error, hw_params_error;
    long fail_at[MAX_LIST];
    unsigned fail_count;
    long fail_from;
    long hang_from;
    int fail_with;
    long free_script[MAX_LIST];
    unsigned script_count;
    const char *file, *log;
    int time_code; /* enum time_code_kind */
    int realtime;
    long skew_ppm;
    long start_late_ms;
    long stop_after_ms;
    long step_frames;
    long step_wakes;
    int resume_fails;
    int own_thread;
};

struct fake_card {
    snd_pcm_ioplug_t io;
    struct card_settings set;
    const char *direction; /* "playback" or "capture" */
    FILE *content, *log;
    int timer_fd;
    /* own_thread: a thread of the card's, waiting on thread_pipe until the close */
    pthread_t thread;
    int thread_pipe[2];
    unsigned sample_bytes;
    snd_pcm_uframes_t avail_min, boundary;
    snd_pcm_uframes_t prepared_avail_min;  /* avail_min when last prepared (step_wakes) */
    unsigned char *scratch;
    size_t scratch_bytes;

    /* Positions in frames since the last prepare; hw never passes appl on
       playback and never runs more than a buffer ahead of it on capture. */
    uint64_t hw, appl;
    uint64_t moved;  /* frames moved since the open */
    long transfers;  /* transfers since the open */
    long xruns;
    int running;
    uint64_t start_ns, start_hw;
    unsigned script_at;
    int pointer_fails;

    int32_t *delays;
    size_t delay_count, delay_room;
    /* Per-window stats: delays[window_starts[k]...] were played in window k. */
    uint64_t first_played;
    size_t *window_starts;
    size_t window_count, window_room;
    uint64_t phase_count, phase_exact; /* pairs decoded; of those, stamps bit for bit */
};

/* ---- small helpers ---- */

static const struct {
    const char *name;
    int value;
} error_names[] = {
    {"EPIPE", EPIPE},   {"ESTRPIPE", ESTRPIPE}, {"ENODEV", ENODEV}, {"ENXIO", ENXIO},
    {"EIO", EIO},       {"EBADFD", EBADFD},     {"ESHUTDOWN", ESHUTDOWN},
    {"EAGAIN", EAGAIN}, {"EBUSY", EBUSY},       {"ENOENT", ENOENT}, {"EINVAL", EINVAL},
    {"ENOMEM", ENOMEM}, {"EINTR", EINTR},
};

static const char *error_name(int value) {
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; i++)
        if (error_names[i].value == value) return error_names[i].name;
    return "E?";
}

static void card_log(struct fake_card *card, const char *format, ...) {
    if (!card->log) return;
    va_list args;
    va_start(args, format);
    fprintf(card->log, "%s ", card->direction);
    vfprintf(card->log, format, args);
    fputc('\n', card->log);
    fflush(card->log);
    va_end(args);
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * NS_PER_SECOND + (uint64_t)ts.tv_nsec;
}

/* Whole frames in a span of ns at rate; and the ns for frames, rounded up. */
static uint64_t frames_in(uint64_t ns, unsigned rate) {
    return ns / NS_PER_SECOND * rate + ns % NS_PER_SECOND * rate / NS_PER_SECOND;
}

static uint64_t ns_for(uint64_t frames, unsigned rate) {
    return frames / rate * NS_PER_SECOND + (frames % rate * NS_PER_SECOND + rate - 1) / rate;
}

/* Frames the card's own clock counts in a span of ns; the ns it takes to count
   frames, rounded up. Without skew these are frames_in and ns_for. */
static uint64_t clock_frames(const struct fake_card *card, uint64_t ns) {
    const unsigned rate = card->io.rate;
    if (!card->set.skew_ppm) return frames_in(ns, rate);
    const unsigned __int128 scaled =
        (unsigned __int128)ns * rate * (uint64_t)((long)PPM + card->set.skew_ppm);
    return (uint64_t)(scaled / ((unsigned __int128)NS_PER_SECOND * PPM));
}

static uint64_t clock_ns(const struct fake_card *card, uint64_t frames) {
    const unsigned rate = card->io.rate;
    if (!card->set.skew_ppm) return ns_for(frames, rate);
    const unsigned __int128 per_second = (unsigned __int128)rate * (uint64_t)((long)PPM + card->set.skew_ppm);
    const unsigned __int128 scaled = (unsigned __int128)frames * NS_PER_SECOND * PPM;
    return (uint64_t)((scaled + per_second - 1) / per_second);
}

/* A frame index on the card's clock as the moment it stands for, in frames of
   real time at the nominal rate, modulo a turn of the phase code. */
static double real_moment(const struct fake_card *card, uint64_t index) {
    const uint64_t turn = (uint64_t)PHASE_FRAMES;
    if (!card->set.skew_ppm) return (double)(index % turn);
    const uint64_t per = (uint64_t)((long)PPM + card->set.skew_ppm);
    const unsigned __int128 scaled = (unsigned __int128)index * PPM;
    const uint64_t whole = (uint64_t)(scaled / per), part = (uint64_t)(scaled % per);
    return (double)(whole % turn) + (double)part / (double)per;
}

/* The phase code's sample for a channel at a moment. */
static int32_t phase_sample(unsigned channel, double moment) {
    const double angle = TWO_PI * moment / PHASE_FRAMES;
    return (int32_t)lrint(PHASE_AMPLITUDE * (channel % 2 ? cos(angle) : sin(angle)));
}

static void put_s24(unsigned char *to, int32_t value) {
    to[0] = (unsigned char)value;
    to[1] = (unsigned char)(value >> 8);
    to[2] = (unsigned char)(value >> 16);
}

static int32_t get_s24(const unsigned char *from) {
    const uint32_t value = from[0] | from[1] << 8 | (uint32_t)from[2] << 16;
    return (int32_t)(value ^ 0x800000u) - 0x800000;
}

static unsigned char *sample_at(const snd_pcm_channel_area_t *area, snd_pcm_uframes_t frame) {
    return (unsigned char *)area->addr + (area->first + frame * area->step) / 8;
}

/* ---- pacing ---- */

/* Time since the start (ns); none yet while a late start is still ahead. */
static uint64_t since_start(const struct fake_card *card, uint64_t t) {
    const uint64_t since = t > card->start_ns ? t - card->start_ns : 0;
    const uint64_t stop = (uint64_t)card->set.stop_after_ms * 1000000u;
    return stop > 0 && since > stop ? stop : since;
}

/* Whether the position has stopped for good since the start (stop_after_ms). */
static int stopped(const struct fake_card *card, uint64_t t) {
    return card->set.stop_after_ms > 0 && t > card->start_ns &&
           t - card->start_ns >= (uint64_t)card->set.stop_after_ms * 1000000u;
}

/* Frames the position moves at a time: a period, or the step asked for. */
static uint64_t step_size(const struct fake_card *card) {
    return card->set.step_frames > 0 ? (uint64_t)card->set.step_frames : card->io.period_size;
}

/* Where the hardware is by the clock: whole steps since the start. */
static uint64_t clock_position(const struct fake_card *card, uint64_t t) {
    const uint64_t elapsed = clock_frames(card, since_start(card, t));
    return card->start_hw + elapsed / step_size(card) * step_size(card);
}

/* Whether playback's steps are more than step_wakes pieces of its wake-up
   threshold can carry. */
static int step_too_big(const struct fake_card *card) {
    return card->set.step_wakes > 0 &&
           step_size(card) > (uint64_t)card->set.step_wakes * card->prepared_avail_min;
}

static void arm_timer(struct fake_card *card, uint64_t at_ns) {
    struct itimerspec when = {{0, 0}, {(time_t)(at_ns / NS_PER_SECOND), (long)(at_ns % NS_PER_SECOND)}};
    timerfd_settime(card->timer_fd, TFD_TIMER_ABSTIME, &when, NULL);
}

static void disarm_timer(struct fake_card *card) {
    struct itimerspec never = {{0, 0}, {0, 0}};
    timerfd_settime(card->timer_fd, 0, &never, NULL);
}

/* The next period end after t, when poll should wake. */
static void arm_next_period(struct fake_card *card, uint64_t t) {
    if (stopped(card, t)) {  /* no period ends any more: nothing to wake for */
        disarm_timer(card);
        return;
    }
    const uint64_t step = step_size(card);
    const uint64_t done = clock_frames(card, since_start(card, t)) / step;
    arm_timer(card, card->start_ns + clock_ns(card, (done + 1) * step));
}

static void note_xrun(struct fake_card *card) {
    card->xruns++;
    card_log(card, "xrun");
}

/* The frame index a frame at position `position` is captured or played at. */
static uint64_t frame_index(const struct fake_card *card, uint64_t position, uint64_t i) {
    if (!card->set.realtime) return card->moved + i;
    if (!card->running) /* playback queued before the start, which follows at once */
        return clock_frames(card, now_ns()) + (position - card->hw);
    return clock_frames(card, card->start_ns) + (position - card->start_hw);
}

/* ---- content ---- */

static void fill_capture(struct fake_card *card, const snd_pcm_channel_area_t *areas,
                         snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    const unsigned channels = card->io.channels, width = card->sample_bytes;
    const size_t bytes = (size_t)size * channels * width;
    memset(card->scratch, 0, bytes);
    if (card->content) (void)!fread(card->scratch, 1, bytes, card->content);
    for (snd_pcm_uframes_t f = 0; f < size; f++) {
        for (unsigned c = 0; c < channels; c++) {
            unsigned char *to = sample_at(&areas[c], offset + f);
            if (card->set.time_code == CODE_PHASE && width == 3) {
                const double moment = real_moment(card, frame_index(card, card->appl + f, f));
                put_s24(to, phase_sample(c, moment));
            } else if (card->set.time_code == CODE_INDEX && width == 3) {
                const uint64_t index = frame_index(card, card->appl + f, f);
                const uint32_t code = CODE_FLAG | (uint32_t)(index & CODE_INDEX_MASK) << 3 | (c & 7);
                to[0] = (unsigned char)code;
                to[1] = (unsigned char)(code >> 8);
                to[2] = (unsigned char)(code >> 16);
            } else {
                memcpy(to, card->scratch + ((size_t)f * channels + c) * width, width);
            }
        }
    }
}

/* Opens the windows up to the one that frame index `played` falls in. */
static void mark_window(struct fake_card *card, uint64_t played) {
    if (!card->delay_count && !card->window_count) card->first_played = played;
    const uint64_t window = (played - card->first_played) / card->set.delay_window;
    while (card->window_count <= window) {
        if (card->window_count == card->window_room) {
            const size_t room = card->window_room ? card->window_room * 2 : 256;
            size_t *grown = realloc(card->window_starts, room * sizeof *grown);
            if (!grown) return;
            card->window_starts = grown;
            card->window_room = room;
        }
        card->window_starts[card->window_count++] = card->delay_count;
    }
}

static void keep_delay(struct fake_card *card, int32_t delay) {
    if (card->delay_count == card->delay_room) {
        const size_t room = card->delay_room ? card->delay_room * 2 : 65536;
        int32_t *grown = realloc(card->delays, room * sizeof *grown);
        if (!grown) return;
        card->delays = grown;
        card->delay_room = room;
    }
    card->delays[card->delay_count++] = delay;
}

/* One pair of the phase code played at frame index `played`: the delay from
   the moment it was captured, and whether it is the stamp bit for bit. */
static void read_phase(struct fake_card *card, const unsigned char *sine_bytes,
                       const unsigned char *cosine_bytes, uint64_t played) {
    const double sine = get_s24(sine_bytes), cosine = get_s24(cosine_bytes);
    const double radius = hypot(sine, cosine);
    if (radius < PHASE_AMPLITUDE / 2 || radius > PHASE_AMPLITUDE * 3 / 2) return; /* silence, or noise */
    double captured = atan2(sine, cosine) / TWO_PI * PHASE_FRAMES;
    if (captured < 0) captured += PHASE_FRAMES;
    double delay = real_moment(card, played) - captured;
    if (delay < 0) delay += PHASE_FRAMES;
    const long rounded = lrint(delay);
    if (card->set.delay_window) mark_window(card, played);
    keep_delay(card, (int32_t)(rounded % (long)PHASE_FRAMES));
    const double whole = fmod(nearbyint(captured), PHASE_FRAMES);
    card->phase_count++;
    if (get_s24(sine_bytes) == phase_sample(0, whole) && get_s24(cosine_bytes) == phase_sample(1, whole))
        card->phase_exact++;
}

static void take_playback(struct fake_card *card, const snd_pcm_channel_area_t *areas,
                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    const unsigned channels = card->io.channels, width = card->sample_bytes;
    unsigned char *out = card->scratch;
    for (snd_pcm_uframes_t f = 0; f < size; f++) {
        for (unsigned c = 0; c < channels; c++, out += width) {
            const unsigned char *from = sample_at(&areas[c], offset + f);
            memcpy(out, from, width);
            if (card->set.time_code != CODE_INDEX || width != 3) continue;
            const uint32_t sample = from[0] | from[1] << 8 | (uint32_t)from[2] << 16;
            if (!(sample & CODE_FLAG)) continue;
            const uint64_t played = frame_index(card, card->appl + f, f);
            if (card->set.delay_window) mark_window(card, played);
            keep_delay(card, (int32_t)((played - (sample >> 3)) & CODE_INDEX_MASK));
        }
        if (card->set.time_code == CODE_PHASE && width == 3)
            for (unsigned c = 0; c + 1 < channels; c += 2)
                read_phase(card, sample_at(&areas[c], offset + f), sample_at(&areas[c + 1], offset + f),
                           frame_index(card, card->appl + f, f));
    }
    if (card->content) {
        fwrite(card->scratch, 1, (size_t)(out - card->scratch), card->content);
        fflush(card->content);
    }
}

/* ---- callbacks ---- */

static int fault(struct fake_card *card) {
    const int code = card->set.fail_with;
    switch (code) {
        case EPIPE:
            note_xrun(card);
            snd_pcm_ioplug_set_state(&card->io, SND_PCM_STATE_XRUN);
            break;
        case ESTRPIPE:
            card_log(card, "suspend");
            snd_pcm_ioplug_set_state(&card->io, SND_PCM_STATE_SUSPENDED);
            break;
        case ENODEV:
            card_log(card, "gone");
            snd_pcm_ioplug_set_state(&card->io, SND_PCM_STATE_DISCONNECTED);
            break;
        default:
            card_log(card, "error %s", error_name(code));
            break;
    }
    return -code;
}

static snd_pcm_sframes_t card_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    struct fake_card *card = io->private_data;
    card->transfers++;
    for (unsigned i = 0; i < card->set.fail_count; i++)
        if (card->set.fail_at[i] == card->transfers) return fault(card);
    if (card->set.fail_from > 0 && card->transfers >= card->set.fail_from) return fault(card);
    if (card->set.hang_from > 0 && card->transfers >= card->set.hang_from) {
        card_log(card, "hang");
        for (;;) pause();
    }
    if (io->stream == SND_PCM_STREAM_PLAYBACK)
        take_playback(card, areas, offset, size);
    else
        fill_capture(card, areas, offset, size);
    card->appl += size;
    card->moved += size;
    card_log(card, "transfer %lu", (unsigned long)size);
    return (snd_pcm_sframes_t)size;
}

static snd_pcm_sframes_t card_pointer(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    const int playback = io->stream == SND_PCM_STREAM_PLAYBACK;
    if (card->pointer_fails) {
        card->pointer_fails = 0;
        note_xrun(card);
        return -EPIPE;
    }
    if (card->running && (io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING)) {
        if (card->set.realtime) {
            const uint64_t hw = clock_position(card, now_ns());
            if (playback && (hw >= card->appl || (hw > card->start_hw && step_too_big(card)))) {
                card->hw = card->appl;
                if (io->state == SND_PCM_STATE_RUNNING) {
                    note_xrun(card);
                    return -EPIPE;
                }
            } else if (!playback && hw - card->appl >= io->buffer_size) {
                card->hw = hw;
                if (io->state == SND_PCM_STATE_RUNNING) {
                    note_xrun(card);
                    return -EPIPE;
                }
            } else {
                card->hw = hw;
            }
        } else if (!playback) {
            card->hw = card->appl + io->buffer_size;
        } else if (card->set.script_count == 0) {
            card->hw = card->appl;
        }
    }
    return (snd_pcm_sframes_t)(card->hw % card->boundary);
}

/* Scripted playback: the card plays until the next listed room is free. */
static void step_script(struct fake_card *card) {
    const long entry = card->set.free_script[card->script_at++ % card->set.script_count];
    if (entry == SCRIPT_ERROR) {
        card->pointer_fails = 1;
        return;
    }
    const uint64_t buffer = card->io.buffer_size;
    uint64_t target = card->appl + (uint64_t)entry;
    target = target > buffer ? target - buffer : 0;
    if (target > card->appl) target = card->appl;
    if (target > card->hw) card->hw = target;
}

static int card_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                             unsigned short *revents) {
    struct fake_card *card = io->private_data;
    const int playback = io->stream == SND_PCM_STREAM_PLAYBACK;
    const unsigned short ready = playback ? POLLOUT : POLLIN;
    (void)pfd;
    (void)nfds;
    if (!card->set.realtime) {
        if (playback && card->set.script_count && card->running) step_script(card);
        *revents = ready;
        return 0;
    }
    uint64_t ticks;
    (void)!read(card->timer_fd, &ticks, sizeof ticks);
    *revents = 0;
    if (!card->running) return 0;
    const uint64_t t = now_ns();
    const uint64_t hw = clock_position(card, t);
    uint64_t avail;
    if (playback)
        avail = hw >= card->appl ? io->buffer_size : io->buffer_size - (card->appl - hw);
    else
        avail = hw - card->appl;
    arm_next_period(card, t);
    if (avail >= card->avail_min) *revents = ready;
    return 0;
}

static int card_start(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    card->running = 1;
    card->start_ns = now_ns() + (uint64_t)card->set.start_late_ms * 1000000u;
    card->start_hw = card->hw;
    if (card->set.realtime) arm_next_period(card, card->start_ns);
    /* The frame index of position 0, on the clock that time codes use. */
    card_log(card, "start index=%" PRIu64, clock_frames(card, card->start_ns));
    return 0;
}

static int card_stop(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    card->running = 0;
    if (card->set.realtime) disarm_timer(card);
    card_log(card, "stop");
    return 0;
}

static int card_prepare(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    card->hw = card->appl = 0;
    card->running = 0;
    card->pointer_fails = 0;
    card->prepared_avail_min = card->avail_min;
    if (card->set.realtime) disarm_timer(card);
    card_log(card, "prepare");
    return 0;
}

static int card_resume(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    if (card->set.resume_fails) {
        card_log(card, "resume failed");
        return -ENOSYS;
    }
    if (io->state == SND_PCM_STATE_SUSPENDED)
        snd_pcm_ioplug_set_state(io, card->running ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PREPARED);
    card_log(card, "resume");
    return 0;
}

/* Capture stops at once; playback returns when the clock has played what it holds. */
static int card_drain(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    card_log(card, "drain");
    if (io->stream == SND_PCM_STREAM_CAPTURE || !card->set.realtime || !card->running) return 0;
    const uint64_t end = card->start_ns + clock_ns(card, card->appl - card->start_hw);
    const struct timespec at = {(time_t)(end / NS_PER_SECOND), (long)(end % NS_PER_SECOND)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
    }
    return 0;
}

static int card_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params) {
    struct fake_card *card = io->private_data;
    (void)params;
    card_log(card, "hw_params access=%s format=%s channels=%u rate=%u period=%lu buffer=%lu",
             snd_pcm_access_name(io->access), snd_pcm_format_name(io->format), io->channels,
             io->rate, (unsigned long)io->period_size, (unsigned long)io->buffer_size);
    if (card->set.hw_params_error) {
        card_log(card, "hw_params error %s", error_name(card->set.hw_params_error));
        return -card->set.hw_params_error;
    }
    card->sample_bytes = (unsigned)snd_pcm_format_physical_width(io->format) / 8;
    card->avail_min = io->period_size;
    /* As alsa-lib works it out; the software parameters bring the real one. */
    card->boundary = io->buffer_size;
    while (card->boundary * 2 <= LONG_MAX - io->buffer_size) card->boundary *= 2;
    const size_t bytes = (size_t)io->buffer_size * io->channels * card->sample_bytes;
    unsigned char *scratch = realloc(card->scratch, bytes);
    if (!scratch) return -ENOMEM;
    card->scratch = scratch;
    card->scratch_bytes = bytes;
    return 0;
}

static int card_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    struct fake_card *card = io->private_data;
    snd_pcm_sw_params_get_avail_min(params, &card->avail_min);
    snd_pcm_sw_params_get_boundary(params, &card->boundary);
    return 0;
}

static int compare_delays(const void *a, const void *b) {
    const int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    return (x > y) - (x < y);
}

/* The card's own thread: waits until the close closes the pipe's other end. */
static void *wait_for_close(void *arg) {
    char byte;
    while (read(*(const int *)arg, &byte, 1) > 0) {
    }
    return NULL;
}

static int card_close(snd_pcm_ioplug_t *io) {
    struct fake_card *card = io->private_data;
    card_log(card, "close frames=%" PRIu64 " transfers=%ld xruns=%ld", card->moved, card->transfers,
             card->xruns);
    for (size_t k = 0; k < card->window_count; k++) {
        const size_t from = card->window_starts[k];
        const size_t to = k + 1 < card->window_count ? card->window_starts[k + 1] : card->delay_count;
        if (from == to) {
            card_log(card, "delay window=%zu count=0", k);
            continue;
        }
        qsort(card->delays + from, to - from, sizeof *card->delays, compare_delays);
        card_log(card, "delay window=%zu count=%zu median=%" PRId32 " min=%" PRId32 " max=%" PRId32,
                 k, to - from, card->delays[from + (to - from) / 2], card->delays[from],
                 card->delays[to - 1]);
    }
    if (card->set.time_code == CODE_PHASE && card->io.stream == SND_PCM_STREAM_PLAYBACK)
        card_log(card, "phase count=%" PRIu64 " exact=%" PRIu64, card->phase_count, card->phase_exact);
    if (card->delay_count) {
        qsort(card->delays, card->delay_count, sizeof *card->delays, compare_delays);
        card_log(card, "delay count=%zu median=%" PRId32 " min=%" PRId32 " max=%" PRId32,
                 card->delay_count, card->delays[card->delay_count / 2], card->delays[0],
                 card->delays[card->delay_count - 1]);
    }
    if (card->content) fclose(card->content);
    if (card->log) fclose(card->log);
    close(card->timer_fd);
    if (card->thread_pipe[1] >= 0) {
        close(card->thread_pipe[1]); /* the thread's read ends: it returns */
        pthread_join(card->thread, NULL);
        close(card->thread_pipe[0]);
    }
    free(card->delays);
    free(card->window_starts);
    free(card->scratch);
    free(card);
    return 0;
}

static const snd_pcm_ioplug_callback_t card_callbacks = {
    .start = card_start,
    .stop = card_stop,
    .pointer = card_pointer,
    .transfer = card_transfer,
    .close = card_close,
    .hw_params = card_hw_params,
    .sw_params = card_sw_params,
    .prepare = card_prepare,
    .drain = card_drain,
    .resume = card_resume,
    .poll_revents = card_poll_revents,
};

/* ---- configuration ---- */

static int read_unsigned(snd_config_t *node, long *out) {
    const char *text;
    if (snd_config_get_integer(node, out) == 0) return 0;
    if (snd_config_get_string(node, &text) == 0) {
        char *end;
        *out = strtol(text, &end, 10);
        if (*text && !*end) return 0;
    }
    return -EINVAL;
}

static int read_error(snd_config_t *node, int *out) {
    const char *text;
    long number;
    if (read_unsigned(node, &number) == 0 && number > 0) {
        *out = (int)number;
        return 0;
    }
    if (snd_config_get_string(node, &text) < 0) return -EINVAL;
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; i++) {
        if (strcmp(text, error_names[i].name) == 0) {
            *out = error_names[i].value;
            return 0;
        }
    }
    return -EINVAL;
}

/* One value of a list, by the list's key. */
static int read_item(const char *key, snd_config_t *node, long *out) {
    const char *text = NULL;
    snd_config_get_string(node, &text);
    if (strcmp(key, "formats") == 0) {
        if (!text || snd_pcm_format_value(text) == SND_PCM_FORMAT_UNKNOWN) return -EINVAL;
        *out = snd_pcm_format_value(text);
        return 0;
    }
    if (strcmp(key, "access") == 0) {
        for (int a = 0; text && a <= SND_PCM_ACCESS_LAST; a++) {
            if (strcmp(text, snd_pcm_access_name((snd_pcm_access_t)a)) == 0) {
                *out = a;
                return 0;
            }
        }
        return -EINVAL;
    }
    if (strcmp(key, "playback_free") == 0 && text && strcmp(text, "error") == 0) {
        *out = SCRIPT_ERROR;
        return 0;
    }
    return read_unsigned(node, out) == 0 && *out >= 0 ? 0 : -EINVAL;
}

/* A list is an array ([ a b ]) or a single value. */
static int read_list(const char *key, snd_config_t *node, long *out, unsigned *count) {
    *count = 0;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND)
        return read_item(key, node, &out[(*count)++]);
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        if (*count == MAX_LIST) return -EINVAL;
        const int err = read_item(key, snd_config_iterator_entry(i), &out[(*count)++]);
        if (err < 0) return err;
    }
    return 0;
}

static int read_unsigned_list(const char *key, snd_config_t *node, unsigned *out, unsigned *count) {
    long values[MAX_LIST];
    const int err = read_list(key, node, values, count);
    for (unsigned i = 0; i < *count; i++) out[i] = (unsigned)values[i];
    return err;
}

static int read_key(struct card_settings *set, const char *key, snd_config_t *node) {
    long number = 0;
    const char *text;
    int flag;
    if (strcmp(key, "formats") == 0) return read_unsigned_list(key, node, set->formats, &set->format_count);
    if (strcmp(key, "access") == 0) return read_unsigned_list(key, node, set->access, &set->access_count);
    if (strcmp(key, "rates") == 0) return read_unsigned_list(key, node, set->rates, &set->rate_count);
    if (strcmp(key, "period_frames") == 0)
        return read_unsigned_list(key, node, set->period_frames, &set->period_count);
    if (strcmp(key, "buffer_frames") == 0)
        return read_unsigned_list(key, node, set->buffer_frames, &set->buffer_count);
    if (strcmp(key, "fail_at") == 0) return read_list(key, node, set->fail_at, &set->fail_count);
    if (strcmp(key, "fail_from") == 0) return read_unsigned(node, &set->fail_from);
    if (strcmp(key, "hang_from") == 0) return read_unsigned(node, &set->hang_from);
    if (strcmp(key, "playback_free") == 0) return read_list(key, node, set->free_script, &set->script_count);
    if (strcmp(key, "open_error") == 0) return read_error(node, &set->open_error);
    if (strcmp(key, "hw_params_error") == 0) return read_error(node, &set->hw_params_error);
    if (strcmp(key, "fail_with") == 0) return read_error(node, &set->fail_with);
    if (strcmp(key, "file") == 0) return snd_config_get_string(node, &set->file);
    if (strcmp(key, "log") == 0) return snd_config_get_string(node, &set->log);
    if (strcmp(key, "thread") == 0) {
        if ((flag = snd_config_get_bool(node)) < 0) return flag;
        set->own_thread = flag;
        return 0;
    }
    if (strcmp(key, "resume") == 0) {
        if ((flag = snd_config_get_bool(node)) < 0) return flag;
        set->resume_fails = !flag;
        return 0;
    }
    if (strcmp(key, "time_code") == 0) {
        if (snd_config_get_string(node, &text) == 0 && strcmp(text, "phase") == 0) {
            set->time_code = CODE_PHASE;
            return 0;
        }
        if ((flag = snd_config_get_bool(node)) < 0) return flag;
        set->time_code = flag ? CODE_INDEX : CODE_NONE;
        return 0;
    }
    if (strcmp(key, "skew_ppm") == 0) {
        if (read_unsigned(node, &number) < 0 || number < -MAX_SKEW_PPM || number > MAX_SKEW_PPM)
            return -EINVAL;
        set->skew_ppm = number;
        return 0;
    }
    if (strcmp(key, "stop_after_ms") == 0) {
        if (read_unsigned(node, &number) < 0 || number < 1 || number > 60000) return -EINVAL;
        set->stop_after_ms = number;
        return 0;
    }
    if (strcmp(key, "step_frames") == 0) {
        if (read_unsigned(node, &number) < 0 || number < 64 || number > 65536) return -EINVAL;
        set->step_frames = number;
        return 0;
    }
    if (strcmp(key, "step_wakes") == 0) {
        if (read_unsigned(node, &number) < 0 || number < 1 || number > 64) return -EINVAL;
        set->step_wakes = number;
        return 0;
    }
    if (strcmp(key, "start_late_ms") == 0) {
        if (read_unsigned(node, &number) < 0 || number < 0 || number > 10000) return -EINVAL;
        set->start_late_ms = number;
        return 0;
    }
    if (strcmp(key, "pacing") == 0) {
        if (snd_config_get_string(node, &text) < 0) return -EINVAL;
        if (strcmp(text, "free") != 0 && strcmp(text, "realtime") != 0) return -EINVAL;
        set->realtime = strcmp(text, "realtime") == 0;
        return 0;
    }
    if (read_unsigned(node, &number) < 0 || number < 0) return -EINVAL;
    if (strcmp(key, "channels") == 0)
        set->channels_min = set->channels_max = (unsigned)number;
    else if (strcmp(key, "channels_min") == 0)
        set->channels_min = (unsigned)number;
    else if (strcmp(key, "channels_max") == 0)
        set->channels_max = (unsigned)number;
    else if (strcmp(key, "rate_min") == 0)
        set->rate_min = (unsigned)number;
    else if (strcmp(key, "rate_max") == 0)
        set->rate_max = (unsigned)number;
    else if (strcmp(key, "delay_window") == 0)
        set->delay_window = (unsigned)number;
    else
        return -ENOENT;
    return 0;
}

/* The top level first, then the block for this direction over it. */
static int read_settings(struct card_settings *set, snd_config_t *conf, snd_pcm_stream_t stream) {
    const char *own = stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
    snd_config_t *block = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *key;
        if (snd_config_get_id(node, &key) < 0) continue;
        if (strcmp(key, "comment") == 0 || strcmp(key, "type") == 0 || strcmp(key, "hint") == 0 ||
            strcmp(key, "capture") == 0 || strcmp(key, "playback") == 0) {
            if (strcmp(key, own) == 0) block = node;
            continue;
        }
        if (read_key(set, key, node) < 0) {
            SNDERR("fakecard: bad or unknown key %s", key);
            return -EINVAL;
        }
    }
    if (!block) return 0;
    snd_config_for_each(i, next, block) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *key;
        if (snd_config_get_id(node, &key) < 0) continue;
        if (read_key(set, key, node) < 0) {
            SNDERR("fakecard: bad or unknown key %s.%s", own, key);
            return -EINVAL;
        }
    }
    return 0;
}

/* Period and buffer sizes in frames, as the byte sizes the plugin API limits. */
static int limit_frames(struct fake_card *card, int type, const unsigned *frames, unsigned count,
                        unsigned min_bytes, unsigned max_bytes) {
    const struct card_settings *set = &card->set;
    if (count == 0) return snd_pcm_ioplug_set_param_minmax(&card->io, type, min_bytes, max_bytes);
    if (set->channels_min != set->channels_max) {
        SNDERR("fakecard: period_frames and buffer_frames need a fixed channel count");
        return -EINVAL;
    }
    unsigned bytes[MAX_LIST * MAX_LIST];
    unsigned n = 0;
    for (unsigned f = 0; f < set->format_count; f++) {
        const unsigned frame_bytes =
            set->channels_min *
            (unsigned)snd_pcm_format_physical_width((snd_pcm_format_t)set->formats[f]) / 8;
        for (unsigned i = 0; i < count; i++) bytes[n++] = frames[i] * frame_bytes;
    }
    return snd_pcm_ioplug_set_param_list(&card->io, type, n, bytes);
}

static int set_constraints(struct fake_card *card) {
    const struct card_settings *set = &card->set;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_ACCESS, set->access_count,
                                             set->access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_FORMAT, set->format_count,
                                             set->formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               set->channels_min, set->channels_max)) < 0)
        return err;
    if (set->rate_count)
        err = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_RATE, set->rate_count,
                                            set->rates);
    else
        err = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_RATE, set->rate_min,
                                              set->rate_max);
    if (err < 0) return err;
    if ((err = limit_frames(card, SND_PCM_IOPLUG_HW_PERIOD_BYTES, set->period_frames,
                            set->period_count, 16, 16u << 20)) < 0 ||
        (err = limit_frames(card, SND_PCM_IOPLUG_HW_BUFFER_BYTES, set->buffer_frames,
                            set->buffer_count, 32, 64u << 20)) < 0)
        return err;
    return snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIODS, 1, 1024);
}

SND_PCM_PLUGIN_DEFINE_FUNC(fakecard) {
    (void)root;
    struct fake_card *card = calloc(1, sizeof *card);
    if (!card) return -ENOMEM;
    struct card_settings *set = &card->set;
    set->formats[0] = SND_PCM_FORMAT_S24_3LE;
    set->format_count = 1;
    set->access[0] = SND_PCM_ACCESS_RW_INTERLEAVED;
    set->access[1] = SND_PCM_ACCESS_RW_NONINTERLEAVED;
    set->access_count = 2;
    set->channels_min = 1;
    set->channels_max = 32;
    set->rate_min = 8000;
    set->rate_max = 192000;
    card->direction = stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
    card->timer_fd = -1;
    card->thread_pipe[0] = card->thread_pipe[1] = -1;

    int err = read_settings(set, conf, stream);
    if (err == 0 && set->log) card->log = fopen(set->log, "a");
    if (err == 0 && set->open_error) {
        card_log(card, "open error %s", error_name(set->open_error));
        err = -set->open_error;
    }
    if (err == 0 && set->file) {
        card->content = fopen(set->file, stream == SND_PCM_STREAM_PLAYBACK ? "ab" : "rb");
        if (!card->content) err = -errno;
    }
    if (err == 0) {
        card->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (card->timer_fd < 0) err = -errno;
    }
    if (err == 0 && set->own_thread) {
        if (pipe2(card->thread_pipe, O_CLOEXEC) < 0) {
            err = -errno;
        } else if ((err = -pthread_create(&card->thread, NULL, wait_for_close,
                                          &card->thread_pipe[0])) < 0) {
            close(card->thread_pipe[0]);
            close(card->thread_pipe[1]);
            card->thread_pipe[0] = card->thread_pipe[1] = -1;
        }
    }
    if (err < 0) {
        if (card->content) fclose(card->content);
        if (card->log) fclose(card->log);
        if (card->timer_fd >= 0) close(card->timer_fd);
        free(card);
        return err;
    }
    card_log(card, "open");
    if (set->skew_ppm) card_log(card, "clock skew_ppm=%ld", set->skew_ppm);
    /* Free-running: the poll descriptor is always ready. */
    if (!set->realtime) arm_timer(card, 1);
    card->boundary = 1;

    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "delay line test card";
    card->io.callback = &card_callbacks;
    card->io.private_data = card;
    card->io.poll_fd = card->timer_fd;
    card->io.poll_events = POLLIN;
    card->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;

    err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
    if (err < 0) {
        card_close(&card->io);
        return err;
    }
    err = set_constraints(card);
    if (err < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return err;
    }
    *pcmp = card->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(fakecard);
