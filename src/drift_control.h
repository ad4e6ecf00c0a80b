// Following a second clock: when capture and playback run on two crystals, the
// audio between them (queued playback plus captured and unread frames) grows or
// shrinks by their difference. Each stream's position is fitted against
// CLOCK_MONOTONIC from the moments it is seen to move; the two fits give the
// drift between the clocks and how much audio is in flight now, and the
// playback side is resampled by a ratio that holds that amount at its target.
// Pure functions of plain values; the loop feeds them and applies the ratio.
#pragma once

#include <cstdint>
#include <optional>

// A line fitted by least squares to (time, position) pairs of one stream, old
// pairs weighing less and less (by e^(-age / tau)). Times are seconds since
// origin_ns; positions are taken less rate x time, so the sums stay small
// whatever the run's length.
struct clock_fit {
    int64_t origin_ns = 0;
    double nominal_rate = 0.0;  // frames per second taken off every position
    double first_s = 0.0;       // the first pair's time
    double last_s = 0.0;        // the last pair's time
    int count = 0;              // pairs taken
    int late_in_row = 0;        // pairs left out in a row as seen late
    double w = 0.0, wt = 0.0, wx = 0.0, wtt = 0.0, wtx = 0.0, wxx = 0.0;
};

// The line through a fit: position = at_s-relative frames at time at_s.
struct fitted_line {
    bool valid = false;       // at least three pairs spread over some time
    double rate = 0.0;        // frames per second of the stream's clock
    double rate_error = 0.0;  // standard error of the rate, frames per second
    double position = 0.0;    // frames at the time asked
    // How far the pairs stand from the line, one with another (frames, the
    // residuals' standard deviation): a card moving a period at a time seen
    // with a little wake-up jitter gives a few frames; a sound server's plugin,
    // whose position moves in large uneven steps, hundreds.
    double spread = 0.0;
};

// A fresh fit whose times count from origin_ns, for a stream of nominal_rate Hz.
clock_fit start_clock_fit(int64_t origin_ns, double nominal_rate);

// The fit with one more pair: the stream stood at position (frames) at t_ns.
// Older pairs are weighed down by e^(-(t - their time) / tau_s).
clock_fit add_to_clock_fit(const clock_fit& fit, int64_t t_ns, double position, double tau_s);

// The fitted line, and its position at t_ns.
fitted_line line_of(const clock_fit& fit, int64_t t_ns);

// A pair further than this below its stream's line, and LEVEL_SPREADS times
// the line's spread, was seen late: the loop woke or ran late after the
// stream moved, so the pair's time is when the loop looked, not when the
// clock moved. (A pair is never seen early.) Taken, a late pair widens the
// line's spread for seconds, and a real drift then stays within its doubt.
constexpr double LATE_PAIR_SECONDS = 0.0005;
// A line that this many pairs in a row fall below has gone wrong itself: the
// last of them is taken.
constexpr int MOST_LATE_IN_ROW = 3;

// The fit with one more pair, as add_to_clock_fit, unless the fit already
// gives a line and that line puts the pair late (see LATE_PAIR_SECONDS): such
// a pair is counted and left out.
clock_fit take_clock_pair(const clock_fit& fit, int64_t t_ns, double position, double tau_s);

// Parts per million by which capture runs faster than playback.
double drift_ppm(double capture_rate, double playback_rate);

// Its standard error, from the two rates' errors (ppm).
double drift_error_ppm(double capture_rate, double capture_error, double playback_rate,
                       double playback_error);

// Below these a run is taken as on one clock and its audio is left untouched.
constexpr double DRIFT_THRESHOLD_PPM = 5.0;
// A drift counts only when it stands this many standard errors clear of 0.
constexpr double DRIFT_CONFIDENCE = 4.0;
// Level error (frames in flight beyond the target) that turns resampling on,
// as a fraction of a second: half a millisecond...
constexpr double LEVEL_THRESHOLD_SECONDS = 0.0005;
// ...and never less than this many times the spread of the two streams'
// positions about their lines: a level read from lines through large uneven
// steps wanders by about that much on one clock.
constexpr double LEVEL_SPREADS = 4.0;
// Seconds a difference must be seen, cycle after cycle, before resampling
// turns on: a moment's outlier turns nothing on.
constexpr double NEEDED_FOR_SECONDS = 0.5;

// The spread of a level read from two lines (frames): their spreads together.
double level_spread(const fitted_line& capture, const fitted_line& playback);

// Since when (ns) a difference has been seen without a break, after one more
// look at now_ns: 0 when there is none now.
int64_t needed_since(bool needed, int64_t since_ns, int64_t now_ns);

// Whether it has been seen long enough to turn resampling on.
bool needed_long_enough(int64_t since_ns, int64_t now_ns);

// Whether a level error (frames) is beyond what the lines can tell: more than
// half a millisecond and LEVEL_SPREADS times level_spread_frames.
bool level_beyond_doubt(double level_error_frames, double level_spread_frames, double sample_rate);

// Whether a measured difference calls for resampling. Either a drift clear of
// the threshold and of its error, which over the seconds the lines span
// (span_seconds) has moved the streams apart by more than LEVEL_SPREADS times
// level_spread_frames: a sound server that loses a few cycles shifts one
// stream's position once, and a line through that step leans for a while
// without any drift. Or a level that has left its target by more than half a
// millisecond and LEVEL_SPREADS times level_spread_frames.
bool correction_needed(double drift_ppm_value, double drift_error_ppm_value, double span_seconds,
                       double level_error_frames, double level_spread_frames, double sample_rate);

// How fast a level error is taken back: the share of it corrected per second.
constexpr double LEVEL_GAIN_PER_SECOND = 0.5;
// The most the level term adds or takes off the ratio.
constexpr double MAX_LEVEL_CORRECTION = 0.001;
// The ratio never leaves 1 +- this.
constexpr double MAX_RATIO_DEVIATION = 0.005;

// Playback frames to make of each frame from the rings: what turns frames at
// the capture clock into frames at the playback clock (1 / (1 + drift)),
// less a share of the level error, so that the audio in flight returns to its
// target and stays there. level_error_frames > 0: too much in flight, fewer
// frames out.
double correction_ratio(double drift_ppm_value, double level_error_frames, double sample_rate);

// One step of the level under a ratio, for a stream drifting drift ppm: the
// level error after `seconds`, at frames_per_second frames of playback a second.
// (What the loop's correction does to the audio in flight; tests drive it.)
double level_after(double level_error_frames, double drift_ppm_value, double ratio, double frames_per_second,
                   double seconds);

// ---- Where following stands, and its decisions ----

// The drift in use, and how sure it was when taken (ppm).
struct held_drift {
    double ppm = 0.0;
    double error_ppm = 0.0;
};

// What following a second clock has found so far. Written only by the loop's
// step that follows the clocks, and, for the target, at the start that sets it.
struct drift_state {
    int64_t settled_ns = 0;         // when the rings' delay was settled (0: not yet)
    int64_t settled_in_flight = 0;  // frames written less frames read, then
    // Frames in flight that give the delay asked for: none until the lines
    // have seen the settled moment.
    std::optional<double> level_target;
    bool target_from_delay = false;  // the target is the delay less what the rings hold
    bool resampling = false;         // the two clocks differ: playback is resampled
    double ratio = 1.0;              // playback frames made of each frame from the rings
    double owed_frames = 0.0;        // frames the resampler has taken in and not yet given out
    int64_t needed_since_ns = 0;     // since when a difference has been seen (0: none now)
    std::optional<held_drift> held;  // the drift in use, once there is one
};

// Whether two lines are fit to follow: each valid, over MIN_FIT_SECONDS
// seconds of pairs at least.
bool lines_trusted(const clock_fit& capture_fit, const fitted_line& capture,
                   const clock_fit& playback_fit, const fitted_line& playback,
                   double min_fit_seconds);

// The seconds a drift has been acting on the lines, as far as old pairs
// still count (tau_s).
double lines_span(const clock_fit& capture_fit, const clock_fit& playback_fit, double tau_s);

// The drift to follow: after a restart the lines start afresh and their first
// drifts are rough, so a held drift stays until a new one is about as sure.
held_drift drift_to_follow(const std::optional<held_drift>& held, double drift_ppm_value,
                           double error_ppm);

// The frames in flight that make the delay asked for when the rings delay by
// ring_delay_frames of a delay of delay_frames: the rest, with what the
// rings hold stretched to the playback clock.
double level_target_from_delay(int32_t delay_frames, int32_t ring_delay_frames,
                               double drift_ppm_value);
