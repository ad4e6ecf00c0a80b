// The test beds' signal: 24-bit pseudo-random samples, never 0, a different
// sequence on every channel, so that any three consecutive samples of a
// recording tell which sequence and which frame they are (72 bits of key
// against a few million frames: a false match is practically impossible).
// Drops, repeats, swapped channels and lost bits all show.
#pragma once

#include <cstdint>

// Sample `frame` of sequence `sequence` as a signed 24-bit value, never 0.
inline int32_t bed_sample(uint32_t sequence, uint64_t frame) {
    // splitmix64 over (sequence, frame): cheap, well mixed, no state.
    uint64_t z = frame + (static_cast<uint64_t>(sequence) + 1) * 0x9E3779B97F4A7C15ULL * 0x10001ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    int32_t value = static_cast<int32_t>(z & 0xFFFFFF);
    if (value & 0x800000) value -= 0x1000000;  // sign-extend 24 bits
    return value == 0 ? 1 : value;
}

// Packs a signed 24-bit value as S24_3LE.
inline void bed_pack_s24(int32_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value & 0xFF);
    out[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>((value >> 16) & 0xFF);
}

// Reads a packed S24_3LE sample as a signed value.
inline int32_t bed_unpack_s24(const unsigned char* in) {
    int32_t value = in[0] | (in[1] << 8) | (in[2] << 16);
    if (value & 0x800000) value -= 0x1000000;
    return value;
}
