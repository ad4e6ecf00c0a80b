// The device listing's decisions: which names show, in which order, and their text.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "device_list.h"

namespace {

// Checks the device listing in three steps that can run without sound hardware: which entries are
// kept and in what order, what range two directions share, and how the kept entries print. The
// helpers build probes and entries as plain data, so a row can state an open failure or an odd
// range directly. Selection results are compared as names, while the text tests hand their entries
// straight to the formatter, so the order written there is the order printed.
stream_probe opened(unsigned int channels_min, unsigned int channels_max, unsigned int rate_min,
                    unsigned int rate_max) {
    stream_probe probe;
    probe.channels_min = channels_min;
    probe.channels_max = channels_max;
    probe.rate_min = rate_min;
    probe.rate_max = rate_max;
    return probe;
}

// Sets the error and leaves the ranges at their defaults, as for a stream that never opened.
// Errors are negative errno values, the form ALSA calls return.
stream_probe failed(int error) {
    stream_probe probe;
    probe.error = error;
    return probe;
}

// A configuration name that opened both ways (or not), and its direction.
device_entry hinted(const std::string& name, stream_probe both = opened(1, 2, 8000, 48000),
                    bool records = true, bool plays = true) {
    device_entry entry;
    entry.name = name;
    entry.description = name + " device";
    entry.records = records;
    entry.plays = plays;
    // Both directions get a copy of the same probe, so a test that needs them to differ overwrites
    // one of them afterwards.
    entry.playback = both;
    entry.capture = both;
    return entry;
}

// A card's device as plughw: or hw:.
device_entry card_device(const std::string& id, int card, int device, bool converts,
                         stream_probe both = opened(2, 2, 44100, 48000)) {
    device_entry entry;
    entry.origin = ORIGIN_CARD;
    // The name is built from the id and the device number, so id "A", device 0 gives "plughw:A,0"
    // when it converts and "hw:A,0" when it does not. The card index is kept apart from the name.
    entry.name = (converts ? "plughw:" : "hw:") + id + "," + std::to_string(device);
    entry.description = "card " + std::to_string(card);
    entry.card = card;
    entry.device = device;
    entry.converts = converts;
    entry.playback = both;
    entry.capture = both;
    return entry;
}

// Comparing names checks membership, order and duplicates at once, and a mismatch prints as two
// readable lists.
std::vector<std::string> names_of(const std::vector<device_entry>& entries) {
    std::vector<std::string> names;
    for (const device_entry& entry : entries) names.push_back(entry.name);
    return names;
}

TEST(DeviceListSelection, OrderAndWhatIsLeftOut) {
    struct selection_case {
        const char* what;
        std::vector<device_entry> found;
        std::vector<std::string> listed;
    };
    // In the first row pulse is found before pipewire and card B before card A, yet both pairs
    // come out reversed, so the order cannot come from discovery. Tape and mine have no fixed
    // place and keep the order in which they were found. Within a card the device number sorts
    // before the kind: both names of A,0 precede both of A,1.
    const selection_case cases[] = {
        {"default, the servers, the cards by index with plughw first, then the rest as found",
         {card_device("B", 1, 0, false), hinted("tape"), hinted("pulse"),
          card_device("A", 0, 1, false), hinted("jack"), card_device("A", 0, 0, false),
          hinted("mine"), card_device("B", 1, 0, true), hinted("pipewire"),
          card_device("A", 0, 1, true), card_device("A", 0, 0, true), hinted("default")},
         {"default", "pipewire", "pulse", "jack", "plughw:A,0", "hw:A,0", "plughw:A,1", "hw:A,1",
          "plughw:B,0", "hw:B,0", "tape", "mine"}},
        {"one direction only, null, card-bound configuration names, no name",
         {hinted("mic", opened(1, 2, 8000, 48000), true, false),
          hinted("speaker", opened(1, 2, 8000, 48000), false, true), hinted("null"),
          hinted("sysdefault:CARD=A"), hinted("front:CARD=A,DEV=0"), hinted(""),
          hinted("default")},
         {"default"}},
        {"a configuration name that does not open both ways: a server not running",
         {hinted("pulse", failed(-ECONNREFUSED)), hinted("pipewire", failed(-EHOSTDOWN)),
          hinted("default", failed(-ENOENT)), hinted("mine")},
         {"mine"}},
        {"a card's device that does not open stays, with its reason",
         {card_device("A", 0, 0, true, failed(-EBUSY)), card_device("A", 0, 0, false, failed(-EBUSY))},
         {"plughw:A,0", "hw:A,0"}},
        {"a name found twice shows once, where it first came",
         {hinted("tape"), hinted("default"), hinted("tape"), hinted("default")},
         {"default", "tape"}},
        {"nothing found", {}, {}},
    };
    for (const selection_case& c : cases)
        EXPECT_EQ(names_of(select_device_entries(c.found)), c.listed) << c.what;
}

// The failing rows of the table above fail in both directions. Here one direction fails at a time,
// which catches a selection that looks at playback alone or capture alone.
TEST(DeviceListSelection, OneDirectionFailingLeavesAConfigurationNameOut) {
    device_entry half = hinted("half");
    half.capture = failed(-ENOENT);
    EXPECT_TRUE(select_device_entries({half}).empty());
    // Capture is made good again before playback is broken, so the second check depends on
    // playback's failure alone.
    half.capture = opened(1, 2, 8000, 48000);
    half.playback = failed(-EPIPE);
    EXPECT_TRUE(select_device_entries({half}).empty());
}

TEST(DeviceListRange, BothDirectionsInCommon) {
    struct range_case {
        stream_probe playback, capture;
        unsigned int channels_min, channels_max, rate_min, rate_max;
        int error;
    };
    // The shared range runs from the larger minimum to the smaller maximum: 1-8 and 2-32 channels
    // give 2-8, and 8000-192000 and 44100-96000 Hz give 44100-96000. An inverted result such as 2
    // to 1 is kept as it is, because the text step turns it into "none". When both directions
    // fail, playback's error is the one reported.
    const range_case cases[] = {
        {opened(1, 8, 8000, 192000), opened(2, 32, 44100, 96000), 2, 8, 44100, 96000, 0},
        {opened(2, 2, 48000, 48000), opened(2, 2, 48000, 48000), 2, 2, 48000, 48000, 0},
        // One side does not tell: unknown.
        {opened(0, 0, 8000, 48000), opened(1, 2, 0, 0), 0, 0, 0, 0, 0},
        // Nothing in common: min above max.
        {opened(1, 1, 8000, 22050), opened(2, 2, 44100, 48000), 2, 1, 44100, 22050, 0},
        // The first failure counts.
        {failed(-EBUSY), failed(-ENOENT), 0, 0, 0, 0, -EBUSY},
        {opened(1, 2, 8000, 48000), failed(-ENOENT), 0, 0, 0, 0, -ENOENT},
    };
    // The rows carry no description, so the index in each message tells which one failed.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const range_case& c = cases[i];
        const stream_probe range = common_range(c.playback, c.capture);
        EXPECT_EQ(range.channels_min, c.channels_min) << "case " << i;
        EXPECT_EQ(range.channels_max, c.channels_max) << "case " << i;
        EXPECT_EQ(range.rate_min, c.rate_min) << "case " << i;
        EXPECT_EQ(range.rate_max, c.rate_max) << "case " << i;
        EXPECT_EQ(range.error, c.error) << "case " << i;
    }
}

TEST(DeviceListText, ColumnsRangesNotesAndTheExample) {
    struct text_case {
        const char* what;
        std::vector<device_entry> selected;
        std::string out;
    };
    // Both maxima are far above what a run accepts, so the ranges print as "1+ ch" and "4000+ Hz"
    // instead of showing the huge numbers.
    device_entry plug = card_device("Loopback", 0, 0, true, opened(1, 10000, 4000, 4294967295u));
    plug.description = "card 0 Loopback, device 0 Loopback PCM: converts";
    device_entry direct = card_device("Loopback", 0, 0, false, opened(1, 32, 8000, 192000));
    direct.description = "card 0 Loopback, device 0 Loopback PCM: direct";
    // A busy device gets a wording of its own, while the ENODEV entry below shows the system's
    // text for the error.
    device_entry busy = card_device("PCH", 1, 0, false, failed(-EBUSY));
    busy.description = "card 1 HDA";
    device_entry gone = card_device("USB", 2, 0, false, failed(-ENODEV));
    gone.description = "card 2 USB";
    device_entry unknown = hinted("tape", opened(0, 0, 0, 0));
    // With no description the row must end right after "Hz", without padding for the missing
    // column.
    unknown.description = "";
    // One channel against two, and at most 22050 Hz against at least 44100, leave no overlap in
    // either column, so both print "none".
    device_entry disjoint = hinted("odd");
    disjoint.playback = opened(1, 1, 8000, 22050);
    disjoint.capture = opened(2, 2, 44100, 48000);
    // Columns are as wide as their longest cell plus two spaces: "plughw:Loopback,0" has 17
    // characters, so the next column starts at 19 in every row of that listing. The example's rate
    // is 48000 where the range allows it or is unknown, but 44100 for pulse, whose range ends
    // there.
    const text_case cases[] = {
        {"aligned columns; beyond delayline's bounds is N+; the example on the first name",
         {hinted("default", opened(1, 32, 1, 384000)), plug, direct},
         "default            1-32 ch  1-384000 Hz     default device\n"
         "plughw:Loopback,0  1+ ch    4000+ Hz        card 0 Loopback, device 0 Loopback PCM: converts\n"
         "hw:Loopback,0      1-32 ch  8000-192000 Hz  card 0 Loopback, device 0 Loopback PCM: direct\n"
         "\nUse a name as the first argument, for example: delayline default 1 1 2 0.2 48000 60\n"},
        {"a device that does not open: no ranges, the reason; the example skips it",
         {busy, gone, hinted("pulse", opened(1, 32, 8000, 44100))},
         "hw:PCH,0  -        -              card 1 HDA (busy: another program holds it)\n"
         "hw:USB,0  -        -              card 2 USB (does not open: No such device)\n"
         "pulse     1-32 ch  8000-44100 Hz  pulse device\n"
         "\nUse a name as the first argument, for example: delayline pulse 1 1 2 0.2 44100 60\n"},
        {"unknown ranges, a single value, nothing in common, no description",
         {unknown, hinted("high", opened(2, 2, 96000, 192000)), disjoint},
         "tape  ? ch     ? Hz\n"
         "high  2 ch     96000-192000 Hz  high device\n"
         "odd   none ch  none Hz          odd device\n"
         "\nUse a name as the first argument, for example: delayline tape 1 1 2 0.2 48000 60\n"},
    };
    for (const text_case& c : cases) {
        const device_listing listing = format_device_list(c.selected, 1);
        EXPECT_EQ(listing.out, c.out) << c.what;
        EXPECT_EQ(listing.err, "") << c.what;
        EXPECT_EQ(listing.status, 0) << c.what;
    }
}

TEST(DeviceListText, NothingFoundSaysWhatToDo) {
    const device_listing no_card = format_device_list({}, 0);
    EXPECT_EQ(no_card.out, "");
    EXPECT_EQ(no_card.status, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the wording free.
    EXPECT_EQ(no_card.err.rfind("no sound card found; ", 0), 0u) << no_card.err;
    // The same empty list with two cards present must give a different explanation: cards exist,
    // but none of their devices does both directions.
    const device_listing one_way = format_device_list({}, 2);
    EXPECT_EQ(one_way.out, "");
    EXPECT_EQ(one_way.status, 1);
    EXPECT_EQ(one_way.err.rfind("no device found that both records and plays on the 2 sound "
                                "card(s); ",
                                0),
              0u)
        << one_way.err;
    for (const std::string& err : {no_card.err, one_way.err}) {
        EXPECT_NE(err.find("start a sound server"), std::string::npos) << err;
        // The first newline must also be the last character, which means one terminated line. On
        // empty text both sides would be npos and agree, so this relies on the prefix checks
        // above.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
}

}  // namespace
