// What kind of device a run has, read off its open streams.
#include <gtest/gtest.h>

#include "device_profile.h"

namespace {

TEST(DeviceProfile, TheKindOfClockFollowsWhatTheDeviceShowed) {
    struct row {
        const char* device;
        bool clocked, plugin_thread;
        device_clock clock;
    };
    const row rows[] = {
        {"ALSA's null: no clock", false, false, device_clock::NONE},
        {"a card, or a plugin in front of one", true, false, device_clock::CARD},
        {"a sound server's plugin", true, true, device_clock::SERVER},
        // Without a clock nothing waits on the device, whoever moves its audio.
        {"a plugin thread with no clock", false, true, device_clock::NONE},
    };
    for (const row& r : rows) {
        device_profile profile;
        profile.geometry.clocked = r.clocked;
        profile.plugin_thread = r.plugin_thread;
        EXPECT_EQ(clock_of(profile), r.clock) << r.device;
    }
}

// ALSA's null device, opened as the run opens it: no clock, no plugin thread,
// the fill levels; the rate and geometry it granted.
TEST(DeviceProfile, NullHasNoClock) {
    run_settings settings;
    settings.device_name = "null";
    settings.channel_count = 2;
    settings.sample_rate = 48000;
    settings.delay_seconds = 0.2f;
    settings.span_seconds = 1.2f;
    stream_pair streams = open_streams(settings);
    const device_profile profile = detect_device_profile(streams, settings.sample_rate);
    EXPECT_EQ(clock_of(profile), device_clock::NONE);
    EXPECT_FALSE(profile.plugin_thread);
    EXPECT_EQ(profile.held, held_count::FILL_LEVELS);
    EXPECT_EQ(profile.rate, 48000u);
    EXPECT_GT(profile.geometry.playback_buffer, 0u);
    EXPECT_GT(profile.geometry.capture_period, 0u);
    snd_pcm_close(streams.playback);
    snd_pcm_close(streams.capture);
    snd_config_update_free_global();
}

}  // namespace
