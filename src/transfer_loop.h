// The transfer loop that moves audio from capture through the rings to
// playback, and the finish of a run. The loop applies what its units decide:
// device_profile (what kind of device), pacing (the delay plan and each
// cycle's size), stream_alignment (the start's samples), clock_watch and
// drift_control (two clocks), rings (the byte work), stall_watch (a device
// that stops).
#pragma once

#include "delay_buffers.h"
#include "pcm_streams.h"
#include "settings.h"

// Prepares both streams, then runs cycles until playback has accepted
// timeout_frames frames. A device that fails, goes away or stops moving audio
// ends the process with a line on standard error and status 1.
void run_transfer_loop(const run_settings& settings, const stream_pair& streams,
                       delay_buffers& buffers);

// Prints the closing line, drains and closes both streams, frees the buffers.
void finish_run(stream_pair& streams, delay_buffers& buffers);
