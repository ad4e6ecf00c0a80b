// Following a second clock: once the lines of the two streams' positions
// (clock_watch) show that capture and playback run on two crystals, or put
// the frames between them elsewhere than the start's samples did, the rings
// follow them while nothing is heard, and otherwise playback is resampled by
// the ratio drift_control decides.
#pragma once

#include <cstdint>

#include "delay_buffers.h"
#include "loop_records.h"
#include "pcm_streams.h"
#include "settings.h"

// Reads the two lines and, once a difference between the clocks is measured,
// sets the ratio that holds the frames in flight at their target: the sum
// they had when the rings' delay was settled, which is the delay asked for.
// Until then (one clock: the common case) nothing is touched.
void follow_clocks(const run_settings& settings, const stream_pair& streams, delay_buffers& buffers,
                   loop_records& run, const device_profile& profile, int64_t now_ns);
