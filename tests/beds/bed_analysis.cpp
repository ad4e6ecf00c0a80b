/*
 * Measures how a known test signal came through a recording, in one of two ways. For bit-exact
 * paths, the raw bytes are split into channels, an index from sample value to signal position is
 * built, and each channel is searched through it for the signal's offset, breaks and shifts. For
 * paths that change the samples, two channels are correlated window by window through an FFT and
 * the peak lags are summarised. The functions share no state: each result is passed by the caller
 * to the next step. Both routes end in a formatter that returns one line of key=value text.
 */
#include "bed_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>

#include "bed_signal.h"

// The division rounds down, so an incomplete frame at the end of raw is dropped. channels must be
// at least 1, since it is part of the divisor.
std::vector<bed_channel> bed_split_channels(const std::vector<unsigned char>& raw, int channels) {
    const size_t frame_bytes = static_cast<size_t>(channels) * 3;
    const size_t frames = raw.size() / frame_bytes;
    std::vector<bed_channel> out(static_cast<size_t>(channels), bed_channel(frames));
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[static_cast<size_t>(c)][f] =
                bed_unpack_s24(&raw[f * frame_bytes + static_cast<size_t>(c) * 3]);
    return out;
}

namespace {

// Masking maps negative samples into the range of the heads table: -1 becomes 0xFFFFFF, the last
// of its 2^24 slots.
uint32_t key_of(int32_t sample) { return static_cast<uint32_t>(sample) & 0xFFFFFF; }

// Does the signal's (sequence, frame) continue as the recording does around i?
// Three samples in all, the two after i where there are two, else before.
bool confirms(const bed_channel& channel, size_t i, uint32_t sequence, uint64_t frame) {
    const size_t n = channel.size();
    if (i + 2 < n)
        return bed_sample(sequence, frame + 1) == channel[i + 1] &&
               bed_sample(sequence, frame + 2) == channel[i + 2];
    // Near the end of the recording the check looks back instead. Requiring frame >= 2 keeps the
    // unsigned subtraction from wrapping.
    if (i >= 2 && frame >= 2)
        return bed_sample(sequence, frame - 1) == channel[i - 1] &&
               bed_sample(sequence, frame - 2) == channel[i - 2];
    // With too few neighbours on either side a match can't be confirmed, so a channel shorter than
    // three frames is never located.
    return false;
}

}  // namespace

// Builds chained lists in two flat arrays, one chain per 24-bit value. sequences * frames must
// stay below 2^32, because entries are 32-bit and stored plus one.
bed_signal_index bed_build_index(uint32_t sequences, uint32_t frames) {
    bed_signal_index index;
    index.sequences = sequences;
    index.frames = frames;
    index.heads.assign(1u << 24, 0);
    index.next.assign(static_cast<size_t>(sequences) * frames, 0);
    for (uint32_t s = 0; s < sequences; ++s)
        for (uint32_t f = 0; f < frames; ++f) {
            // With frames = 1000, sequence 2 frame 5 is entry 2005 and is stored as 2006.
            // bed_locate takes off the 1, then divides by 1000 to get 2 and remainder 5 back.
            const uint32_t entry = s * frames + f;
            const uint32_t key = key_of(bed_sample(s, f));
            // The new entry goes in front of the chain, so the old head must be saved before the
            // next line overwrites it.
            index.next[entry] = index.heads[key];
            index.heads[key] = entry + 1;
        }
    return index;
}

// Works in three passes: identify each frame, vote for the most common (sequence, offset) pair,
// then walk from the first to the last identified frame counting gaps and jumps.
bed_location bed_locate(const bed_channel& channel, const bed_signal_index& index) {
    bed_location loc;
    const size_t n = channel.size();
    // Per frame: identified (sequence, frame), or not.
    std::vector<int64_t> offsets(n, INT64_MIN);
    std::vector<uint32_t> sequences(n, 0);
    bool have_previous = false;
    uint32_t previous_sequence = 0;
    uint64_t previous_frame = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t sample = channel[i];
        // Zero counts as silence even where the signal itself might hold a zero. It also ends the
        // run, so the next non-zero sample has to be found through the index again.
        if (sample == 0) {
            have_previous = false;
            continue;
        }
        // The usual case: the signal goes on from the previous frame.
        if (have_previous && bed_sample(previous_sequence, previous_frame + 1) == sample) {
            // Continuing needs just this one sample to match, and bed_sample is asked directly, so
            // a run may go on past index.frames. A fresh lookup can't land beyond that limit.
            ++previous_frame;
            offsets[i] = static_cast<int64_t>(i) - static_cast<int64_t>(previous_frame);
            sequences[i] = previous_sequence;
            continue;
        }
        have_previous = false;
        for (uint32_t e = index.heads[key_of(sample)]; e != 0; e = index.next[e - 1]) {
            const uint32_t s = (e - 1) / index.frames;
            const uint32_t f = (e - 1) % index.frames;
            // One value can occur at many places in the signal, so a candidate counts once its
            // neighbours agree too. The first confirmed one in the chain wins; if none is, the
            // frame stays unidentified.
            if (bed_sample(s, f) != sample || !confirms(channel, i, s, f)) continue;
            have_previous = true;
            previous_sequence = s;
            previous_frame = f;
            offsets[i] = static_cast<int64_t>(i) - static_cast<int64_t>(f);
            sequences[i] = s;
            break;
        }
    }

    std::map<std::pair<uint32_t, int64_t>, int64_t> counts;
    for (size_t i = 0; i < n; ++i)
        if (offsets[i] != INT64_MIN) {
            ++counts[{sequences[i], offsets[i]}];
            if (loc.first < 0) loc.first = static_cast<int64_t>(i);
            loc.last = static_cast<int64_t>(i);
        }
    if (counts.empty()) {
        for (int32_t sample : channel) (sample == 0 ? loc.silent : loc.unmatched)++;
        return loc;
    }
    loc.found = true;
    // The strict comparison keeps the earlier key on a tie, which is the lower sequence, then the
    // lower offset.
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
    loc.sequence = best->first.first;
    loc.offset = best->first.second;
    loc.exact = best->second;

    bool in_gap = false;
    int64_t gap_start = 0;
    int64_t previous_offset = INT64_MIN;
    // Both ends of this range are identified frames, so each gap that opens is also closed and
    // counted inside the loop.
    for (auto i = static_cast<size_t>(loc.first); i <= static_cast<size_t>(loc.last); ++i) {
        if (offsets[i] == INT64_MIN) {
            (channel[i] == 0 ? loc.silent : loc.unmatched)++;
            if (!in_gap) gap_start = static_cast<int64_t>(i);
            in_gap = true;
            continue;
        }
        if (in_gap) {
            ++loc.gaps;
            // The list of events stops at 20 entries, while the gap and jump counters go on.
            if (loc.events.size() < 20)
                loc.events.push_back("gap at=" + std::to_string(gap_start) +
                                     " frames=" + std::to_string(static_cast<int64_t>(i) - gap_start));
        }
        in_gap = false;
        if (sequences[i] != loc.sequence || offsets[i] != loc.offset) ++loc.other_offsets;
        // The comparison reaches across gaps. If signal frame 100 sits at recording index 300 and
        // frame 101 follows after 10 zero frames at 311, the offset goes from 200 to 210: one gap
        // and one jump. A change of sequence at an equal offset is no jump, but does count in
        // other_offsets.
        if (previous_offset != INT64_MIN && offsets[i] != previous_offset) {
            ++loc.jumps;
            if (loc.events.size() < 20)
                loc.events.push_back("jump at=" + std::to_string(i) + " from=" +
                                     std::to_string(previous_offset) +
                                     " to=" + std::to_string(offsets[i]));
        }
        previous_offset = offsets[i];
    }
    return loc;
}

std::string bed_format_location(int channel, const bed_location& loc) {
    char line[400];
    if (!loc.found) {
        std::snprintf(line, sizeof line, "channel=%d sequence=none silent=%lld unmatched=%lld", channel,
                      static_cast<long long>(loc.silent), static_cast<long long>(loc.unmatched));
        return line;
    }
    std::snprintf(line, sizeof line,
                  "channel=%d sequence=%u first=%lld last=%lld offset=%lld exact=%lld other_offsets=%lld "
                  "silent=%lld unmatched=%lld jumps=%lld gaps=%lld",
                  channel, loc.sequence, static_cast<long long>(loc.first),
                  static_cast<long long>(loc.last), static_cast<long long>(loc.offset),
                  static_cast<long long>(loc.exact), static_cast<long long>(loc.other_offsets),
                  static_cast<long long>(loc.silent), static_cast<long long>(loc.unmatched),
                  static_cast<long long>(loc.jumps), static_cast<long long>(loc.gaps));
    return line;
}

namespace {

using complex_vector = std::vector<std::complex<double>>;

// In-place radix-2 FFT; size a power of two. inverse: unscaled inverse.
void fft(complex_vector& a, bool inverse) {
    const size_t n = a.size();
    // Reorders the input by bit-reversed index, which the in-place passes below rely on. j counts
    // with its carry running from the top bit down: for n = 8 it goes 4, 2, 6 as i goes 1, 2, 3.
    // Swapping when i < j exchanges each pair once, not back again.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Each pass joins neighbouring transforms of len / 2 points into one of len points, with w
    // stepping through the roots of unity.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

}  // namespace

// Windows don't overlap, and a remainder shorter than window is left out. window must be above
// zero, or start would never advance.
std::vector<bed_window_lag> bed_cross_correlate(const bed_channel& reference, const bed_channel& test,
                                                int64_t max_lag, int64_t window) {
    std::vector<bed_window_lag> out;
    const auto length = static_cast<int64_t>(std::min(reference.size(), test.size()));
    // The FFT correlates circularly. The highest index needed is k + m = window - 1 + max_lag, so
    // a size of at least max_lag + window keeps wrapped products out of the lags read below. For
    // max_lag 1000 and window 4096 that gives 8192.
    size_t n = 1;
    while (static_cast<int64_t>(n) < max_lag + window) n <<= 1;
    for (int64_t start = 0; start + window <= length; start += window) {
        // a[j] = reference[start - max_lag + j], b[k] = test[start + k];
        // c[m] = sum b[k] a[k + m] is the product at lag max_lag - m.
        complex_vector a(n), b(n);
        std::vector<double> energy(static_cast<size_t>(max_lag + window) + 1, 0.0);  // prefix sums of a^2
        for (int64_t j = 0; j < max_lag + window; ++j) {
            const int64_t at = start - max_lag + j;
            // Early windows reach back before the recording, where the reference is taken as zero.
            // No upper check is needed: the last index is start + window - 1, below length.
            const double v = at >= 0 ? reference[static_cast<size_t>(at)] : 0.0;
            a[static_cast<size_t>(j)] = v;
            energy[static_cast<size_t>(j) + 1] = energy[static_cast<size_t>(j)] + v * v;
        }
        double test_energy = 0;
        for (int64_t k = 0; k < window; ++k) {
            const double v = test[static_cast<size_t>(start + k)];
            b[static_cast<size_t>(k)] = v;
            test_energy += v * v;
        }
        fft(a, false);
        fft(b, false);
        // The conjugate turns the product into a correlation rather than a convolution.
        for (size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
        fft(a, true);
        // Starting at a correlation of 0 means a silent window, or one with no positive peak, is
        // reported as lag 0 with corr 0, which bed_summarise_lags counts as weak.
        bed_window_lag best{start, 0, 0.0};
        for (int64_t m = 0; m <= max_lag; ++m) {
            // The prefix sums give the energy of the reference stretch at this lag with one
            // subtraction. Dividing by both energies makes the result independent of gain.
            const double ref_energy =
                energy[static_cast<size_t>(m + window)] - energy[static_cast<size_t>(m)];
            if (ref_energy <= 0 || test_energy <= 0) continue;
            // The division by n makes up for the unscaled inverse transform.
            const double corr =
                a[static_cast<size_t>(m)].real() / static_cast<double>(n) / std::sqrt(ref_energy * test_energy);
            // With max_lag 1000 a peak at m = 990 means test lies 10 frames behind. On a tie the
            // larger lag stays, as m rises while the lag falls.
            if (corr > best.corr) best = {start, max_lag - m, corr};
        }
        out.push_back(best);
    }
    return out;
}

bed_lag_summary bed_summarise_lags(const std::vector<bed_window_lag>& lags, const bed_channel& test) {
    bed_lag_summary s;
    s.windows = static_cast<int64_t>(lags.size());
    std::vector<int64_t> strong;
    for (const bed_window_lag& w : lags) {
        if (w.corr < 0.5) {
            ++s.weak;
            continue;
        }
        // Weak windows are skipped, so this compares with the last strong lag before them. Slow
        // drift such as 10, 11, 12 gives no jumps but shows in lag_min and lag_max.
        if (!strong.empty() && std::llabs(w.lag - strong.back()) > 1) ++s.jumps;
        strong.push_back(w.lag);
    }
    if (!strong.empty()) {
        s.lag_min = *std::min_element(strong.begin(), strong.end());
        s.lag_max = *std::max_element(strong.begin(), strong.end());
        std::vector<int64_t> sorted = strong;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        // For an even count this is the upper of the two middle values: 12 for 10, 11, 12, 13.
        // With no strong window all three lag fields keep their default of 0.
        s.lag_median = sorted[sorted.size() / 2];
    }
    // Silence inside the sound: 16 samples in a row within +-255 of zero never
    // happen in the noise-like signal (odds about 2^-256).
    auto quiet = [&](size_t i) { return std::abs(test[i]) <= 255; };
    // Quiet stretches before and after the sound are trimmed so they don't count as gaps. If all
    // of test is quiet, first meets last and the loop below does nothing.
    size_t first = 0;
    size_t last = test.size();
    while (first < test.size() && quiet(first)) ++first;
    while (last > first && quiet(last - 1)) --last;
    size_t run = 0;
    for (size_t i = first; i < last; ++i) {
        if (quiet(i)) {
            // Testing for exactly 16 counts a run once, however long: 40 quiet samples are one
            // gap, 15 are none.
            if (++run == 16) ++s.gaps;
        } else {
            run = 0;
        }
    }
    return s;
}

std::string bed_format_lag_summary(const bed_lag_summary& s) {
    char line[300];
    std::snprintf(line, sizeof line,
                  "summary lag_median=%lld lag_min=%lld lag_max=%lld windows=%lld weak=%lld jumps=%lld gaps=%lld",
                  static_cast<long long>(s.lag_median), static_cast<long long>(s.lag_min),
                  static_cast<long long>(s.lag_max), static_cast<long long>(s.windows),
                  static_cast<long long>(s.weak), static_cast<long long>(s.jumps),
                  static_cast<long long>(s.gaps));
    return line;
}
