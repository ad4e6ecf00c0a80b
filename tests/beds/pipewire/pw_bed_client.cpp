// The PipeWire bed's player and recorder, in one client:
//   pw_bed_client <recording.raw> <max_seconds>
// makes two streams that nobody links but the bed (pw-link):
//   bed_player    2 channels out, the bed signal: channel c carries sequence c
//                 from frame 0 on, as long as the graph pulls
//   bed_recorder  4 channels in, kept in memory, written to <recording.raw>
//                 (raw S24_3LE interleaved) when SIGINT or SIGTERM ends the run
// Both exchange packed 24-bit samples with the server, and both fill or empty
// their buffers on the client's real-time thread, in the graph's own cycle,
// touching only memory: a busy machine does not make them miss a cycle the way
// a player that reads a file on an ordinary thread does. At the end one line
// of counts goes to stdout; a missed cycle there means the bed was broken.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bed_signal.h"

namespace {

constexpr uint32_t SERVER_RATE = 48000;
constexpr uint32_t PLAYER_CHANNELS = 2;
constexpr uint32_t RECORDER_CHANNELS = 4;
constexpr uint32_t BYTES_PER_SAMPLE = 3;

struct bed_client {
    pw_main_loop* loop = nullptr;
    pw_stream* player = nullptr;
    pw_stream* recorder = nullptr;
    uint64_t played_frames = 0;
    uint64_t player_missed = 0;    // cycles without a free buffer
    std::vector<unsigned char> recording;  // allocated before the run
    size_t recorded_bytes = 0;
    uint64_t recorder_missed = 0;  // cycles without a filled buffer
    uint64_t recorder_overflow = 0;  // frames beyond max_seconds, dropped
};

void on_player_process(void* data) {
    auto* client = static_cast<bed_client*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(client->player);
    if (buffer == nullptr) {
        ++client->player_missed;
        return;
    }
    spa_data& block = buffer->buffer->datas[0];
    if (block.data == nullptr) return;
    constexpr uint32_t stride = PLAYER_CHANNELS * BYTES_PER_SAMPLE;
    uint64_t frames = block.maxsize / stride;
    if (buffer->requested > 0 && buffer->requested < frames) frames = buffer->requested;
    auto* out = static_cast<unsigned char*>(block.data);
    for (uint64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < PLAYER_CHANNELS; ++c)
            bed_pack_s24(bed_sample(c, client->played_frames + f),
                         out + (f * PLAYER_CHANNELS + c) * BYTES_PER_SAMPLE);
    client->played_frames += frames;
    block.chunk->offset = 0;
    block.chunk->stride = stride;
    block.chunk->size = static_cast<uint32_t>(frames * stride);
    pw_stream_queue_buffer(client->player, buffer);
}

void on_recorder_process(void* data) {
    auto* client = static_cast<bed_client*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(client->recorder);
    if (buffer == nullptr) {
        ++client->recorder_missed;
        return;
    }
    const spa_data& block = buffer->buffer->datas[0];
    if (block.data != nullptr) {
        const uint32_t offset = block.chunk->offset < block.maxsize ? block.chunk->offset : block.maxsize;
        uint32_t size = block.chunk->size;
        if (size > block.maxsize - offset) size = block.maxsize - offset;
        size_t room = client->recording.size() - client->recorded_bytes;
        size_t taken = size < room ? size : room;
        std::memcpy(client->recording.data() + client->recorded_bytes,
                    static_cast<const unsigned char*>(block.data) + offset, taken);
        client->recorded_bytes += taken;
        client->recorder_overflow += (size - taken) / (RECORDER_CHANNELS * BYTES_PER_SAMPLE);
    }
    pw_stream_queue_buffer(client->recorder, buffer);
}

void on_quit_signal(void* data, int /*signal_number*/) {
    pw_main_loop_quit(static_cast<bed_client*>(data)->loop);
}

const spa_pod* packed_24_bit_format(spa_pod_builder* builder, uint32_t channels,
                                    const uint32_t* positions) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S24;  // packed, little-endian: the bed's own samples
    info.rate = SERVER_RATE;
    info.channels = channels;
    for (uint32_t c = 0; c < channels; ++c) info.position[c] = positions[c];
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

pw_stream* connect_stream(pw_core* core, const char* name, const char* category,
                          spa_direction direction, uint32_t channels, const uint32_t* positions,
                          const pw_stream_events* events, spa_hook* listener, bed_client* client) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             category, PW_KEY_MEDIA_ROLE, "Production",
                                             PW_KEY_NODE_NAME, name, nullptr);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", SERVER_RATE);
    pw_stream* stream = pw_stream_new(core, name, props);
    if (stream == nullptr) return nullptr;
    pw_stream_add_listener(stream, listener, events, client);
    unsigned char pod_space[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_space, sizeof pod_space);
    const spa_pod* params[1] = {packed_24_bit_format(&builder, channels, positions)};
    // No AUTOCONNECT: the bed links the ports itself.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream, static_cast<pw_direction>(direction), PW_ID_ANY, flags, params,
                          1) < 0) {
        pw_stream_destroy(stream);
        return nullptr;
    }
    return stream;
}

bool write_recording(const char* path, const bed_client& client) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const size_t written = std::fwrite(client.recording.data(), 1, client.recorded_bytes, file);
    return std::fclose(file) == 0 && written == client.recorded_bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fputs("usage: pw_bed_client <recording.raw> <max_seconds>\n", stderr);
        return 2;
    }
    pw_init(&argc, &argv);
    bed_client client;
    const size_t max_frames = static_cast<size_t>(std::atoi(argv[2])) * SERVER_RATE;
    client.recording.resize(max_frames * RECORDER_CHANNELS * BYTES_PER_SAMPLE);
    // Touch every page now, not on the real-time thread.
    std::memset(client.recording.data(), 0, client.recording.size());

    client.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(client.loop);
    pw_loop_add_signal(loop, SIGINT, on_quit_signal, &client);
    pw_loop_add_signal(loop, SIGTERM, on_quit_signal, &client);
    // client-rt.conf loads the module that gives the data thread real-time priority.
    pw_context* context =
        pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core* core = context != nullptr ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core == nullptr) {
        std::fputs("pw_bed_client: cannot connect to the server\n", stderr);
        return 1;
    }

    pw_stream_events player_events{};
    player_events.version = PW_VERSION_STREAM_EVENTS;
    player_events.process = on_player_process;
    pw_stream_events recorder_events{};
    recorder_events.version = PW_VERSION_STREAM_EVENTS;
    recorder_events.process = on_recorder_process;
    spa_hook player_listener{};
    spa_hook recorder_listener{};
    const uint32_t player_positions[PLAYER_CHANNELS] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    const uint32_t recorder_positions[RECORDER_CHANNELS] = {
        SPA_AUDIO_CHANNEL_AUX0, SPA_AUDIO_CHANNEL_AUX1, SPA_AUDIO_CHANNEL_AUX2, SPA_AUDIO_CHANNEL_AUX3};
    client.player = connect_stream(core, "bed_player", "Playback", SPA_DIRECTION_OUTPUT,
                                   PLAYER_CHANNELS, player_positions, &player_events,
                                   &player_listener, &client);
    client.recorder = connect_stream(core, "bed_recorder", "Capture", SPA_DIRECTION_INPUT,
                                     RECORDER_CHANNELS, recorder_positions, &recorder_events,
                                     &recorder_listener, &client);
    if (client.player == nullptr || client.recorder == nullptr) {
        std::fputs("pw_bed_client: cannot make the streams\n", stderr);
        return 1;
    }

    pw_main_loop_run(client.loop);

    // Stop the real-time side before reading what it wrote.
    pw_stream_disconnect(client.recorder);
    pw_stream_disconnect(client.player);
    const bool written = write_recording(argv[1], client);
    std::printf("played_frames=%llu player_missed=%llu recorded_frames=%llu recorder_missed=%llu "
                "recorder_overflow=%llu\n",
                static_cast<unsigned long long>(client.played_frames),
                static_cast<unsigned long long>(client.player_missed),
                static_cast<unsigned long long>(client.recorded_bytes /
                                                (RECORDER_CHANNELS * BYTES_PER_SAMPLE)),
                static_cast<unsigned long long>(client.recorder_missed),
                static_cast<unsigned long long>(client.recorder_overflow));
    pw_stream_destroy(client.recorder);
    pw_stream_destroy(client.player);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(client.loop);
    pw_deinit();
    if (!written) {
        std::fprintf(stderr, "pw_bed_client: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
