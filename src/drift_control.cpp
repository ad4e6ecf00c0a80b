/*
 * Turns timed stream positions into a resampling ratio. Each stream has its own fit of decaying
 * sums: start_clock_fit opens it, take_clock_pair adds or leaves out a pair, and line_of solves it
 * for rate, position and errors. The two lines then give a drift and its doubt, which
 * correction_needed weighs together with the level error, and correction_ratio makes the ratio.
 * Check a line's valid flag before using its rate: an invalid line has rate 0, and the drift
 * formulas divide by it.
 */
#include "drift_control.h"

#include <algorithm>
#include <cmath>

clock_fit start_clock_fit(int64_t origin_ns, double nominal_rate) {
    clock_fit fit;
    fit.origin_ns = origin_ns;
    fit.nominal_rate = nominal_rate;
    return fit;
}

clock_fit add_to_clock_fit(const clock_fit& fit, int64_t t_ns, double position, double tau_s) {
    clock_fit next = fit;
    const double t = static_cast<double>(t_ns - fit.origin_ns) * 1e-9;
    const double x = position - fit.nominal_rate * t;
    // The first pair has nothing to age. Later the clamp at 0 keeps a time that steps back from
    // giving old pairs more weight; with tau_s 10, a pair 10 s old counts for 0.37.
    const double keep = fit.count > 0 ? std::exp(-std::max(0.0, t - fit.last_s) / tau_s) : 0.0;
    next.w = fit.w * keep + 1.0;
    next.wt = fit.wt * keep + t;
    next.wx = fit.wx * keep + x;
    next.wtt = fit.wtt * keep + t * t;
    next.wtx = fit.wtx * keep + t * x;
    next.wxx = fit.wxx * keep + x * x;
    if (fit.count == 0) next.first_s = t;
    next.last_s = t;
    next.count = fit.count + 1;
    return next;
}

fitted_line line_of(const clock_fit& fit, int64_t t_ns) {
    fitted_line line;
    // Two pairs always lie exactly on a line, so its residual would be 0 and its rate would look
    // certain.
    if (fit.count < 3 || fit.w <= 0.0) return line;
    const double mean_t = fit.wt / fit.w, mean_x = fit.wx / fit.w;
    const double stt = fit.wtt - fit.wt * mean_t;  // weighted spread of the times
    const double stx = fit.wtx - fit.wt * mean_x;
    const double sxx = fit.wxx - fit.wx * mean_x;
    // Pairs that all fall within a millisecond tell no rate.
    if (!(stt > 1e-6 * fit.w)) return line;
    const double slope = stx / stt;
    // Rounding can bring this a little below 0 on a near-perfect line, and the square roots below
    // would then give NaN.
    const double residual = std::max(0.0, sxx - slope * stx);
    // The summed weight stands for the number of pairs, less two for the line's slope and height.
    // Decay can bring it under 3, hence the floor.
    const double freedom = std::max(1.0, fit.w - 2.0);
    line.valid = true;
    line.rate = fit.nominal_rate + slope;
    line.rate_error = std::sqrt(residual / freedom / stt);
    line.spread = std::sqrt(residual / freedom);
    const double t = static_cast<double>(t_ns - fit.origin_ns) * 1e-9;
    // The fit holds only deviations from the nominal rate, so nominal_rate * t is added back here.
    line.position = mean_x + slope * (t - mean_t) + fit.nominal_rate * t;
    return line;
}

clock_fit take_clock_pair(const clock_fit& fit, int64_t t_ns, double position, double tau_s) {
    const fitted_line line = line_of(fit, t_ns);
    const double below = line.position - position;
    // With MOST_LATE_IN_ROW at 3, two late pairs in a row are left out and the third is taken. At
    // 48000 Hz late means over 24 frames below the line, or more where the spread is wide.
    if (line.valid && fit.late_in_row + 1 < MOST_LATE_IN_ROW &&
        below > LATE_PAIR_SECONDS * fit.nominal_rate && below > LEVEL_SPREADS * line.spread) {
        clock_fit next = fit;
        ++next.late_in_row;
        return next;
    }
    clock_fit next = add_to_clock_fit(fit, t_ns, position, tau_s);
    next.late_in_row = 0;
    return next;
}

double drift_ppm(double capture_rate, double playback_rate) {
    return (capture_rate / playback_rate - 1.0) * 1e6;
}

double drift_error_ppm(double capture_rate, double capture_error, double playback_rate,
                       double playback_error) {
    // Relative errors of a quotient add as squares; the next line scales them back to ppm of the
    // ratio.
    const double relative =
        std::hypot(capture_error / capture_rate, playback_error / playback_rate);
    return relative * capture_rate / playback_rate * 1e6;
}

double level_spread(const fitted_line& capture, const fitted_line& playback) {
    return std::hypot(capture.spread, playback.spread);
}

bool correction_needed(double drift_ppm_value, double drift_error_ppm_value, double span_seconds,
                       double level_error_frames, double level_spread_frames, double sample_rate) {
    const double beyond_spread = LEVEL_SPREADS * level_spread_frames;
    const double drift = std::fabs(drift_ppm_value);
    // 20 ppm at 48000 Hz over 10 s comes to 9.6 frames, which counts only if the spread is under
    // 2.4.
    const double drifted_frames = drift * 1e-6 * sample_rate * span_seconds;
    if (drift > DRIFT_THRESHOLD_PPM && drift > DRIFT_CONFIDENCE * drift_error_ppm_value &&
        drifted_frames > beyond_spread)
        return true;
    return level_beyond_doubt(level_error_frames, level_spread_frames, sample_rate);
}

bool level_beyond_doubt(double level_error_frames, double level_spread_frames, double sample_rate) {
    const double level = std::fabs(level_error_frames);
    return level > LEVEL_THRESHOLD_SECONDS * sample_rate && level > LEVEL_SPREADS * level_spread_frames;
}

// A single look without a difference returns 0, so the wait begins again from nothing.
int64_t needed_since(bool needed, int64_t since_ns, int64_t now_ns) {
    if (!needed) return 0;
    return since_ns != 0 ? since_ns : now_ns;
}

bool needed_long_enough(int64_t since_ns, int64_t now_ns) {
    return since_ns != 0 && static_cast<double>(now_ns - since_ns) >= NEEDED_FOR_SECONDS * 1e9;
}

double correction_ratio(double drift_ppm_value, double level_error_frames, double sample_rate) {
    const double follow = 1.0 / (1.0 + drift_ppm_value * 1e-6);
    // 48 frames too many at 48000 Hz give 0.0005, so without drift the ratio is 0.9995. The clamp
    // is reached at 96 frames.
    const double level = std::clamp(LEVEL_GAIN_PER_SECOND * level_error_frames / sample_rate,
                                    -MAX_LEVEL_CORRECTION, MAX_LEVEL_CORRECTION);
    return std::clamp(follow * (1.0 - level), 1.0 - MAX_RATIO_DEVIATION, 1.0 + MAX_RATIO_DEVIATION);
}

double level_after(double level_error_frames, double drift_ppm_value, double ratio,
                   double frames_per_second, double seconds) {
    // Capture brings (1 + drift) frames for each one playback takes; each
    // becomes `ratio` frames on the way.
    return level_error_frames +
           (ratio * (1.0 + drift_ppm_value * 1e-6) - 1.0) * frames_per_second * seconds;
}


bool lines_trusted(const clock_fit& capture_fit, const fitted_line& capture,
                   const clock_fit& playback_fit, const fitted_line& playback,
                   double min_fit_seconds) {
    return capture.valid && playback.valid &&
           capture_fit.last_s - capture_fit.first_s >= min_fit_seconds &&
           playback_fit.last_s - playback_fit.first_s >= min_fit_seconds;
}

double lines_span(const clock_fit& capture_fit, const clock_fit& playback_fit, double tau_s) {
    return std::min({std::max(capture_fit.last_s - capture_fit.first_s,
                              playback_fit.last_s - playback_fit.first_s),
                     tau_s});
}

held_drift drift_to_follow(const std::optional<held_drift>& held, double drift_ppm_value,
                           double error_ppm) {
    // A new drift is refused only if its error exceeds both the held one and 5 ppm: with 1 held, 4
    // is taken and 6 is not.
    if (held && error_ppm > std::max(held->error_ppm, DRIFT_THRESHOLD_PPM)) return *held;
    return held_drift{drift_ppm_value, error_ppm};
}

// The second term is ring_delay_frames less what they become on the playback clock: 480 frames at
// 100 ppm add about 0.048.
double level_target_from_delay(int32_t delay_frames, int32_t ring_delay_frames,
                               double drift_ppm_value) {
    return static_cast<double>(delay_frames - ring_delay_frames) +
           static_cast<double>(ring_delay_frames) * drift_ppm_value * 1e-6 /
               (1.0 + drift_ppm_value * 1e-6);
}
