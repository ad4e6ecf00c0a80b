/*
 * Gathers candidate PCM names, then decides which to show. add_hinted_names and add_card_devices
 * append records to one vector, and probe_stream stores error codes and ranges in them, so a
 * device that fails to open does not end the search. select_device_entries then filters, drops
 * repeats and sorts, and format_device_list turns the result into text and an exit status.
 * list_devices runs these steps in that order, with standard error silenced during the gathering
 * alone. Zero means "opened" in an error field but "unknown" in a range's upper bound, and the
 * helpers throughout depend on both meanings.
 */
#include "device_list.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "settings.h"

namespace {

// Names that stand first, in this order: ALSA's default, then the sound servers.
const char* const LEADING_NAMES[] = {"default", "pipewire", "pulse", "jack"};
// Must equal the length of LEADING_NAMES: entry_rank indexes the array up to it, and the later
// ranks build on it (leading names 0 to 3, cards 4, the rest 5).
constexpr int LEADING_COUNT = 4;
constexpr int RANK_CARD = LEADING_COUNT;
constexpr int RANK_OTHER = LEADING_COUNT + 1;
constexpr unsigned int EXAMPLE_RATE = 48000;

// Lower ranks print first. Origin settles a card's entry before names are compared; a hint called
// "pulse" gets 2, one absent from the table 5.
int entry_rank(const device_entry& entry) {
    if (entry.origin == ORIGIN_CARD) return RANK_CARD;
    for (int i = 0; i < LEADING_COUNT; ++i)
        if (entry.name == LEADING_NAMES[i]) return i;
    return RANK_OTHER;
}

// Errors start at 0, so an entry that was never probed passes too. is_listed must therefore refuse
// such entries before it asks this.
bool opened_both(const device_entry& entry) {
    return entry.playback.error == 0 && entry.capture.error == 0;
}

// A card's entry returns before the open results are looked at, so a busy one stays and
// failure_note can say why. The name tests and the demand for two successful opens apply to hints
// alone.
bool is_listed(const device_entry& entry) {
    if (!entry.records || !entry.plays || entry.name.empty()) return false;
    if (entry.origin == ORIGIN_CARD) return true;
    if (entry.name == "null" || entry.name.find("CARD=") != std::string::npos) return false;
    return opened_both(entry);
}

// "2", "1-32", "4000+" (beyond what delayline accepts: any), "none", "?".
std::string range_text(unsigned int low, unsigned int high, unsigned int beyond) {
    // Tested first, as an unknown range has both bounds at 0 and would otherwise print as "0".
    if (high == 0) return "?";
    // common_range yields this when the directions do not overlap: playback 2-8 with capture 1-1
    // becomes low 2, high 1.
    if (low > high) return "none";
    if (high > beyond) return std::to_string(low) + "+";
    if (low == high) return std::to_string(low);
    return std::to_string(low) + "-" + std::to_string(high);
}

// The listing's order; entries of one rank other than the cards' keep the order found.
bool comes_before(const device_entry& a, const device_entry& b) {
    // A strict order, as the sort requires: two equal entries give false both ways, and the stable
    // sort then leaves them as found.
    const int rank_a = entry_rank(a), rank_b = entry_rank(b);
    if (rank_a != rank_b) return rank_a < rank_b;
    if (rank_a != RANK_CARD) return false;
    if (a.card != b.card) return a.card < b.card;
    if (a.device != b.device) return a.device < b.device;
    // True only for plughw: against hw: of the same device; two entries with equal flags must
    // compare false.
    return a.converts && !b.converts;
}

// Text already wider than the column gets no spaces; the test keeps the unsigned subtraction from
// wrapping to a huge count.
std::string padded(const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Playback's error wins when both directions failed, the same precedence as in common_range.
std::string failure_note(const device_entry& entry) {
    const int error = entry.playback.error != 0 ? entry.playback.error : entry.capture.error;
    if (error == 0) return "";
    if (error == -EBUSY) return " (busy: another program holds it)";
    return std::string(" (does not open: ") + snd_strerror(error) + ")";
}

// A rate for the example command that the entry offers: 48 kHz where it can.
unsigned int example_rate(const stream_probe& range) {
    // An unknown or empty common range offers no rate to pick, so the example falls back to 48000.
    if (range.rate_max == 0 || range.rate_min > range.rate_max) return EXAMPLE_RATE;
    const unsigned int lowest = std::max(range.rate_min, static_cast<unsigned int>(MIN_SAMPLE_RATE));
    // std::clamp needs its lower bound no higher than its upper, and raising the minimum to
    // MIN_SAMPLE_RATE could break that; hence the inner min. A range ending at 44100 gives 44100.
    return std::clamp(EXAMPLE_RATE, std::min(lowest, range.rate_max), range.rate_max);
}

// One direction's non-blocking open and the ranges its hardware parameters offer.
stream_probe probe_stream(const std::string& name, snd_pcm_stream_t direction) {
    stream_probe probe;
    snd_pcm_t* pcm = nullptr;
    probe.error = snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK);
    // The ranges stay 0, which readers of the probe take as unknown.
    if (probe.error < 0) return probe;
    snd_pcm_hw_params_t* params = nullptr;
    // This memory lasts until the function returns. Allocating it here, not in the loops that lead
    // to the probes, keeps the stack from growing with each candidate.
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(pcm, params) >= 0) {
        int rounding = 0;
        unsigned int channels_min = 0, channels_max = 0, rate_min = 0, rate_max = 0;
        // Both bounds are stored or neither, so a half-known range never reaches common_range.
        if (snd_pcm_hw_params_get_channels_min(params, &channels_min) >= 0 &&
            snd_pcm_hw_params_get_channels_max(params, &channels_max) >= 0) {
            probe.channels_min = channels_min;
            probe.channels_max = channels_max;
        }
        if (snd_pcm_hw_params_get_rate_min(params, &rate_min, &rounding) >= 0 &&
            snd_pcm_hw_params_get_rate_max(params, &rate_max, &rounding) >= 0) {
            probe.rate_min = rate_min;
            probe.rate_max = rate_max;
        }
    }
    // Closed before the next probe: capture is tried after playback, and hw: after plughw: on the
    // same hardware, so a handle left open could make the later one look busy.
    snd_pcm_close(pcm);
    return probe;
}

void probe_both(device_entry& entry) {
    entry.playback = probe_stream(entry.name, SND_PCM_STREAM_PLAYBACK);
    entry.capture = probe_stream(entry.name, SND_PCM_STREAM_CAPTURE);
}

// The configuration's names, with their description and direction, and `default`.
void add_hinted_names(std::vector<device_entry>& found) {
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        // The library allocates each of these strings, or returns null when the hint lacks that
        // field. They are copied into the entry and freed below; freeing null does nothing.
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* description = snd_device_name_get_hint(*hint, "DESC");
        char* direction = snd_device_name_get_hint(*hint, "IOID");  // null: both
        device_entry entry;
        entry.name = name != nullptr ? name : "";
        entry.description = description != nullptr ? description : "";
        // Hint descriptions can span several lines, while the table gives each entry one row.
        std::replace(entry.description.begin(), entry.description.end(), '\n', ' ');
        if (direction != nullptr) {
            entry.records = std::string(direction) == "Input";
            entry.plays = std::string(direction) == "Output";
        }
        std::free(name);
        std::free(description);
        std::free(direction);
        // Only a name that could be listed is worth an open.
        const bool could_list = entry.records && entry.plays && entry.name != "null" &&
                                entry.name.find("CARD=") == std::string::npos;
        // This condition mirrors the refusals in is_listed. If that function comes to accept more
        // names, this must too, or they would show as opened with unknown ranges, their errors
        // still 0.
        if (could_list) probe_both(entry);
        found.push_back(entry);
    }
    snd_device_name_free_hint(hints);
    // Without a sound server's hint, ALSA's own default (card 0 through the plug
    // layer) has none, yet opens wherever a card does.
    for (const device_entry& entry : found)
        if (entry.name == "default") return;
    // Keeps the default origin and both directions set, so it is listed only if both opens
    // succeed.
    device_entry fallback;
    fallback.name = "default";
    fallback.description = "ALSA's default device";
    probe_both(fallback);
    found.push_back(fallback);
}

// Whether a card's PCM device has a stream in that direction; its name if so.
bool card_stream(snd_ctl_t* control, int device, snd_pcm_stream_t direction, std::string& name) {
    // Asks through the card's control handle without opening the PCM, so a device in use still
    // answers. On false, the name is left untouched.
    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_alloca(&info);
    snd_pcm_info_set_device(info, static_cast<unsigned int>(device));
    snd_pcm_info_set_subdevice(info, 0);
    snd_pcm_info_set_stream(info, direction);
    if (snd_ctl_pcm_info(control, info) < 0) return false;
    name = snd_pcm_info_get_name(info);
    return true;
}

// Every card's PCM devices with both streams, as plughw: and hw:; returns the
// number of cards.
int add_card_devices(std::vector<device_entry>& found) {
    int card_count = 0;
    // -1 asks for the first card, and the library sets it back to -1 after the last. The device
    // loop below works the same way.
    int card = -1;
    snd_ctl_card_info_t* card_info = nullptr;
    snd_ctl_card_info_alloca(&card_info);
    while (snd_card_next(&card) >= 0 && card >= 0) {
        // Counted before the control opens, so a card that refuses access still counts and the
        // empty listing does not claim that no card exists.
        ++card_count;
        snd_ctl_t* control = nullptr;
        const std::string control_name = "hw:" + std::to_string(card);
        if (snd_ctl_open(&control, control_name.c_str(), SND_CTL_NONBLOCK) < 0) continue;
        if (snd_ctl_card_info(control, card_info) < 0) {
            snd_ctl_close(control);
            continue;
        }
        const std::string card_id = snd_ctl_card_info_get_id(card_info);
        const std::string card_name = snd_ctl_card_info_get_name(card_info);
        int device = -1;
        while (snd_ctl_pcm_next_device(control, &device) >= 0 && device >= 0) {
            std::string playback_name, capture_name;
            const bool plays = card_stream(control, device, SND_PCM_STREAM_PLAYBACK, playback_name);
            const bool records = card_stream(control, device, SND_PCM_STREAM_CAPTURE, capture_name);
            // A device with one direction only is dropped here, before any PCM open is spent on
            // it.
            if (!plays || !records) continue;
            const std::string where = "card " + std::to_string(card) + " " + card_name +
                                      ", device " + std::to_string(device) + " " + playback_name;
            // The address uses the card's id, as in "Loopback,0"; the numeric index is kept in the
            // entry for sorting.
            const std::string address = card_id + "," + std::to_string(device);
            for (const bool converts : {true, false}) {
                device_entry entry;
                entry.origin = ORIGIN_CARD;
                entry.converts = converts;
                entry.card = card;
                entry.device = device;
                entry.name = (converts ? "plughw:" : "hw:") + address;
                entry.description =
                    where + (converts ? ": converts format, channels and rate" : ": direct, no conversion");
                probe_both(entry);
                found.push_back(entry);
            }
        }
        snd_ctl_close(control);
    }
    return card_count;
}

}  // namespace

stream_probe common_range(const stream_probe& playback, const stream_probe& capture) {
    stream_probe range;
    range.error = playback.error != 0 ? playback.error : capture.error;
    // An upper bound of 0 on either side leaves the result at 0. Otherwise the ranges are
    // intersected, and the minimum may end above the maximum, which range_text and example_rate
    // both handle.
    if (playback.channels_max != 0 && capture.channels_max != 0) {
        range.channels_min = std::max(playback.channels_min, capture.channels_min);
        range.channels_max = std::min(playback.channels_max, capture.channels_max);
    }
    if (playback.rate_max != 0 && capture.rate_max != 0) {
        range.rate_min = std::max(playback.rate_min, capture.rate_min);
        range.rate_max = std::min(playback.rate_max, capture.rate_max);
    }
    return range;
}

std::vector<device_entry> select_device_entries(const std::vector<device_entry>& found) {
    std::vector<device_entry> selected;
    for (const device_entry& entry : found) {
        // Filtering comes before the repeat check, so a refused entry cannot hide a later usable
        // one of the same name.
        if (!is_listed(entry)) continue;
        bool repeated = false;
        for (const device_entry& kept : selected) repeated = repeated || kept.name == entry.name;
        if (!repeated) selected.push_back(entry);
    }
    std::stable_sort(selected.begin(), selected.end(), comes_before);
    return selected;
}

device_listing format_device_list(const std::vector<device_entry>& selected, int card_count) {
    device_listing listing;
    // Returning here also guarantees that selected.front() below has an element.
    if (selected.empty()) {
        listing.status = 1;
        listing.err =
            card_count == 0
                ? "no sound card found; load the card's driver (cards show in /proc/asound/cards, "
                  "and this user needs access to /dev/snd) or start a sound server (PipeWire, "
                  "PulseAudio), then try delayline --list again.\n"
                : "no device found that both records and plays on the " +
                      std::to_string(card_count) +
                      " sound card(s); delayline needs one device for both: connect one, or "
                      "start a sound server (PipeWire, PulseAudio), then try delayline --list "
                      "again.\n";
        return listing;
    }
    std::vector<std::string> channels, rates;
    size_t name_width = 0, channels_width = 0, rates_width = 0;
    // A first pass builds the cells and finds the widest of each column; rows can be padded only
    // once all widths are known.
    for (const device_entry& entry : selected) {
        const stream_probe range = common_range(entry.playback, entry.capture);
        channels.push_back(range.error != 0 ? "-"
                                            : range_text(range.channels_min, range.channels_max,
                                                         MAX_CHANNEL_NUMBER) + " ch");
        rates.push_back(range.error != 0 ? "-"
                                         : range_text(range.rate_min, range.rate_max,
                                                      MAX_SAMPLE_RATE) + " Hz");
        name_width = std::max(name_width, entry.name.size());
        channels_width = std::max(channels_width, channels.back().size());
        rates_width = std::max(rates_width, rates.back().size());
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        const device_entry& entry = selected[i];
        std::string line = padded(entry.name, name_width + 2) +
                           padded(channels[i], channels_width + 2) +
                           padded(rates[i], rates_width + 2) + entry.description +
                           failure_note(entry);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        listing.out += line + "\n";
    }
    // The example names the first entry that opened, at a rate it offers.
    const device_entry* example = &selected.front();
    // If no entry opened, for instance when every listed card is busy, the example stays on the
    // first one.
    for (const device_entry& entry : selected)
        if (opened_both(entry)) {
            example = &entry;
            break;
        }
    listing.out += "\nUse a name as the first argument, for example: delayline " + example->name +
                   " 1 1 2 0.2 " +
                   std::to_string(example_rate(common_range(example->playback, example->capture))) +
                   " 60\n";
    return listing;
}

int list_devices() {
    std::vector<device_entry> found;
    // What the library and the plugins write on a failed probe (an absent
    // server, a missing definition) says nothing the listing does not: standard
    // error goes to /dev/null while it probes.
    std::fflush(stderr);
    const int saved_stderr = dup(STDERR_FILENO);
    const int null_output = open("/dev/null", O_WRONLY);
    // If /dev/null cannot be opened, probing goes on with the messages visible.
    if (null_output >= 0) dup2(null_output, STDERR_FILENO);
    add_hinted_names(found);
    const int card_count = add_card_devices(found);
    std::fflush(stderr);
    // Restored after the flush, so text still buffered from the probes goes to /dev/null, and
    // before the listing's own error line is written.
    if (saved_stderr >= 0) dup2(saved_stderr, STDERR_FILENO);
    if (saved_stderr >= 0) close(saved_stderr);
    if (null_output >= 0) close(null_output);
    const device_listing listing = format_device_list(select_device_entries(found), card_count);
    // One of the two texts is empty, depending on whether anything was selected, so both can be
    // written without a test.
    std::fputs(listing.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(listing.err.c_str(), stderr);
    return listing.status;
}
