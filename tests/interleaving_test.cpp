// Interleaved streams: frames put together and taken apart, and written and
// read through the library in pieces, on a file device.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interleaving.h"
#include "settings.h"

namespace {

// Channel c's sample f: three bytes that tell both apart.
std::vector<unsigned char> channel_samples(int c, int frames) {
    std::vector<unsigned char> area(static_cast<size_t>(frames) * BYTES_PER_SAMPLE);
    for (int f = 0; f < frames; ++f) {
        area[static_cast<size_t>(f) * 3] = static_cast<unsigned char>(c);
        area[static_cast<size_t>(f) * 3 + 1] = static_cast<unsigned char>(f & 0xff);
        area[static_cast<size_t>(f) * 3 + 2] = static_cast<unsigned char>(f >> 8);
    }
    return area;
}

TEST(Interleaving, FramesGoTogetherChannelByChannelFromAnOffset) {
    constexpr int kChannels = 3;
    constexpr int kFrames = 5;
    std::vector<std::vector<unsigned char>> areas;
    std::vector<void*> pointers;
    for (int c = 0; c < kChannels; ++c) areas.push_back(channel_samples(c, kFrames + 2));
    for (auto& a : areas) pointers.push_back(a.data());
    std::vector<unsigned char> block(kFrames * kChannels * BYTES_PER_SAMPLE);
    interleave_frames(pointers.data(), kChannels, 2, kFrames, block.data());
    // Frame k of the block is frame 2 + k of every channel, in channel order.
    for (int k = 0; k < kFrames; ++k)
        for (int c = 0; c < kChannels; ++c) {
            const size_t at = static_cast<size_t>((k * kChannels + c) * BYTES_PER_SAMPLE);
            EXPECT_EQ(block[at], c);
            EXPECT_EQ(block[at + 1], 2 + k);
        }
}

// A playback stream that writes its interleaved frames raw to `path`.
snd_pcm_t* open_file_pcm(const std::string& path, int channels) {
    const std::string text =
        "pcm.tape { type file slave.pcm { type null } format raw file \"" + path + "\" }\n";
    snd_input_t* input = nullptr;
    snd_config_t* config = nullptr;
    EXPECT_EQ(snd_input_buffer_open(&input, text.c_str(), static_cast<ssize_t>(text.size())), 0);
    EXPECT_EQ(snd_config_top(&config), 0);
    EXPECT_EQ(snd_config_load(config, input), 0);
    snd_input_close(input);
    snd_pcm_t* pcm = nullptr;
    EXPECT_EQ(snd_pcm_open_lconf(&pcm, "tape", SND_PCM_STREAM_PLAYBACK, 0, config), 0);
    snd_config_delete(config);
    if (pcm == nullptr) return nullptr;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_hw_params_any(pcm, params);
    EXPECT_EQ(snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S24_3LE), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_channels(pcm, params, static_cast<unsigned>(channels)), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_rate(pcm, params, 48000, 0), 0);
    snd_pcm_uframes_t buffer = 32768;
    snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
    EXPECT_EQ(snd_pcm_hw_params(pcm, params), 0);
    return pcm;
}

// More than a staging area's frames at once: the pieces keep their order.
TEST(Interleaving, WrittenThroughTheLibraryInPieces) {
    constexpr int kChannels = 3;
    constexpr int kFrames = 2 * STAGING_FRAMES + 1000;
    mkdir(TEST_WORK_DIR, 0755);  // the first test of a fresh build may be this one
    const std::string path = std::string(TEST_WORK_DIR) + "/interleaved.raw";
    std::vector<std::vector<unsigned char>> areas;
    std::vector<void*> pointers;
    for (int c = 0; c < kChannels; ++c) areas.push_back(channel_samples(c, kFrames));
    for (auto& a : areas) pointers.push_back(a.data());
    std::vector<unsigned char> block(STAGING_FRAMES * kChannels * BYTES_PER_SAMPLE);

    snd_pcm_t* playback = open_file_pcm(path, kChannels);
    ASSERT_NE(playback, nullptr);
    EXPECT_EQ(write_frames(playback, SND_PCM_ACCESS_RW_INTERLEAVED, pointers.data(), kChannels,
                           block.data(), kFrames),
              kFrames);
    snd_pcm_close(playback);

    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> written((std::istreambuf_iterator<char>(file)),
                                             std::istreambuf_iterator<char>());
    ASSERT_EQ(written.size(), static_cast<size_t>(kFrames * kChannels * BYTES_PER_SAMPLE));
    // Frame f of the file is frame f of every channel, in channel order.
    bool in_order = true;
    for (int f = 0; f < kFrames && in_order; ++f)
        for (int c = 0; c < kChannels; ++c)
            in_order = in_order && std::equal(areas[c].begin() + f * BYTES_PER_SAMPLE,
                                              areas[c].begin() + (f + 1) * BYTES_PER_SAMPLE,
                                              written.begin() + (f * kChannels + c) * BYTES_PER_SAMPLE);
    EXPECT_TRUE(in_order);
    std::remove(path.c_str());
}

}  // namespace
