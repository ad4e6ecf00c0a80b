// The device listing of `delayline --list`: the PCM names that can both record
// and play, in the order a user would try them.
//
// Contract: list_devices asks ALSA (the configuration's name hints, and each
// sound card's PCM devices from the kernel) and probes every candidate in
// both directions with a non-blocking open, which never waits for a busy
// device or an absent sound server; a probe that fails is not retried.
// select_device_entries and format_device_list decide which entries show,
// their order and their text, from plain records, without touching ALSA.
#pragma once

#include <string>
#include <vector>

// Where an entry comes from.
enum device_origin : int {
    ORIGIN_NAME_HINT,  // a name of the ALSA configuration (snd_device_name_hint)
    ORIGIN_CARD,       // a sound card's PCM device (plughw: or hw:)
};

// What one direction's non-blocking open found.
struct stream_probe {
    int error = 0;  // 0: opened; otherwise the library's negative code
    unsigned int channels_min = 0, channels_max = 0;  // 0: unknown
    unsigned int rate_min = 0, rate_max = 0;          // Hz; 0: unknown
};

// One candidate name, as found.
struct device_entry {
    std::string name;         // as typed on the command line: "plughw:Loopback,0"
    std::string description;  // the hint's text (lines joined), or the card's and device's names
    device_origin origin = ORIGIN_NAME_HINT;
    bool records = true;  // the hint's IOID (none: both), or the card device has a capture stream
    bool plays = true;
    bool converts = false;  // plughw: the plug layer converts format, channels and rate
    int card = -1, device = -1;  // the card's index and the PCM device, for ORIGIN_CARD
    stream_probe playback, capture;
};

// What the listing prints: the entries for standard output, and a line for
// standard error when nothing usable was found.
struct device_listing {
    std::string out;
    std::string err;
    int status = 0;  // 0: at least one name listed; 1: none
};

// The names delayline can use, in order: `default`, the sound servers'
// `pipewire`, `pulse` and `jack`, then each card's devices (card and device
// index order, plughw: before hw:), then the configuration's other names in
// the order found. Left out: names that do not both record and play, the
// configuration's card-bound names (the cards' own entries stand for them),
// `null` (plays to nowhere, records silence), repeated names, and a
// configuration name that did not open in both directions (a sound server
// not running). A card's device that did not open is kept, with the reason.
std::vector<device_entry> select_device_entries(const std::vector<device_entry>& found);

// The common range of both directions, or unknown (0) where either does not tell.
stream_probe common_range(const stream_probe& playback, const stream_probe& capture);

// The listing's text: one line per selected entry (name, channels, rates,
// description, in aligned columns), a blank line and a line on how to use a
// name; with nothing selected, no output, one line for standard error saying
// what to do (card_count: the sound cards the kernel has), and status 1.
device_listing format_device_list(const std::vector<device_entry>& selected, int card_count);

// Asks ALSA for every candidate, probes it, and prints the listing; returns
// the status to exit with.
int list_devices();
