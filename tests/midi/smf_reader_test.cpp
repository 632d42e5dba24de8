// The Standard MIDI File parser: header, track merging, events, controllers,
// meta events, variable-length quantities and every refusal.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <random>
#include <unistd.h>

#include "base/files.h"
#include "instruments/soundfont.h"
#include "midi_test_support.h"
#include "support/sf2_builder.h"
#include "base/message.h"

namespace {

using Trace = std::vector<TraceNode>;

constexpr int TEXT = 0x01;

// A song whose only note-on at tick 0 ends the lead-in at once.
std::string one_track(const std::string& events, int division = 96) {
  return smf_file(0, division, {events});
}

TraceNode none_node() { return {0, 0, PE_NONE, 0, 0}; }

// ---- Header ----

TEST_F(MidiTest, HeaderFieldsAreReportedAndTheSongReads) {
  SongResult song = read_bytes(synth, smf_file(1, 480, {smf_event(0, {0x90, 60, 100})}));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("Format: 1  Tracks: 1  Divisions: 480", MSG_INFO));
  EXPECT_EQ(song.count, 3);
}

TEST_F(MidiTest, TimeCodeDivisionIsFramesTimesTicksPerFrame) {
  // 0xE728: -25 frames per second, 40 ticks per frame.
  SongResult song = read_bytes(synth, one_track(smf_event(0, {0x90, 60, 100}), 0xE728));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("Format: 0  Tracks: 1  Divisions: 1000"));
  EXPECT_TRUE(has_message("Samples per delta-t: 11 (correction 1638)"));
}

TEST_F(MidiTest, LongerHeaderIsReportedAndReadPast) {
  std::string events = smf_event(0, {0x90, 60, 100}) + smf_end_of_track();
  SongResult song = read_bytes(synth, smf_header(0, 1, 96, 10) + smf_track(events));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("song.mid: MIDI file header size 10 bytes", MSG_WARNING));
  EXPECT_EQ(song.events[1], (PlayEvent{0, 0, PE_NOTE_ON, 60, 100}));
}

struct RefusedFile {
  const char* label;
  std::string bytes;
  const char* message;
};

class RefusedFileTest : public MidiTest, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, ReportsAndPlaysNothing) {
  const RefusedFile& file = GetParam();
  SongResult song = read_bytes(synth, file.bytes);
  EXPECT_FALSE(song.read);
  EXPECT_EQ(song.count, 0);
  EXPECT_EQ(song.samples, 0);
  EXPECT_TRUE(has_message(file.message, MSG_ERROR)) << recorded_text();
  EXPECT_EQ(tick_list_head(&reader), nullptr);
  EXPECT_EQ(tick_list_count(&reader), 0);
}

const std::string note_track = smf_track(smf_event(0, {0x90, 60, 100}) + smf_end_of_track());

INSTANTIATE_TEST_SUITE_P(
    BadHeaders, RefusedFileTest,
    ::testing::Values(
        RefusedFile{"EmptyFile", "", "song.mid: Not a MIDI file!"},
        RefusedFile{"ShortId", "MTh", "song.mid: Not a MIDI file!"},
        RefusedFile{"NotMidi", "RIFF" + smf_be32(0x24) + "WAVEfmt ", "song.mid: Not a MIDI file!"},
        RefusedFile{"HeaderLengthFive", smf_header(0, 1, 96, 5), "song.mid: Not a MIDI file!"},
        RefusedFile{"HeaderFieldsCut", "MThd" + smf_be32(6) + smf_bytes({0, 0, 0}),
                    "song.mid: Not a MIDI file!"},
        RefusedFile{"FormatThree", smf_header(3, 1, 96) + note_track,
                    "song.mid: Unknown MIDI file format 3"},
        RefusedFile{"FormatPrintedSigned", smf_header(0xFFFF, 1, 96) + note_track,
                    "song.mid: Unknown MIDI file format -1"},
        RefusedFile{"DivisionZero", smf_header(0, 1, 0) + note_track,
                    "song.mid: Invalid time division 0x0000"},
        RefusedFile{"TimeCodeWithoutTicks", smf_header(0, 1, 0xE700) + note_track,
                    "song.mid: Invalid time division 0xe700"},
        RefusedFile{"FewerTracksThanCounted", smf_header(1, 2, 96) + note_track,
                    "song.mid: Can't read track header."},
        RefusedFile{"TrackHeaderCut", smf_header(0, 1, 96) + "MTrk" + smf_bytes({0, 0}),
                    "song.mid: Can't read track header."},
        RefusedFile{"ForeignChunk", smf_header(0, 1, 96) + "Junk" + smf_be32(0) + note_track,
                    "song.mid: Corrupt MIDI file."},
        RefusedFile{"NoEndOfTrack",
                    smf_header(0, 1, 96) + smf_track(smf_event(0, {0x90, 60, 100})),
                    "song.mid: read_midi_event: Unexpected end of file"},
        RefusedFile{"CutInsideEvent", smf_header(0, 1, 96) + "MTrk" + smf_be32(20) +
                                          smf_event(0, {0x90, 60, 100}) + smf_bytes({0x83}),
                    "song.mid: read_midi_event: Unexpected end of file"},
        RefusedFile{"EndlessDeltaTime", smf_header(0, 1, 96) + "MTrk" + smf_be32(20) +
                                            std::string(5000, '\xFF'),
                    "song.mid: read_midi_event: Unexpected end of file"},
        RefusedFile{"SecondTrackBroken",
                    smf_header(1, 2, 96) + note_track +
                        smf_track(smf_event(0, {0x90, 61, 100}) + smf_event(10, {0xC0})),
                    "song.mid: read_midi_event: Unexpected end of file"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(MidiTest, ZeroDivisionIsRefusedBeforeAnyTickRateIsSet) {
  read_bytes(synth, smf_header(1, 1, 0) + note_track);
  for (const RecordedMessage& m : recording_log.messages)
    EXPECT_EQ(m.text.find("Samples per delta-t"), std::string::npos) << m.text;
}

TEST_F(MidiTest, ReadErrorOfTheFirstBytesGivesTheSystemText) {
  // A directory opens as a stream but every read fails with EISDIR.
  FILE* directory = std::fopen("/", "rb");
  ASSERT_NE(directory, nullptr);
  InputStream stream{};
  stream.file = directory;
  std::snprintf(files.last_opened_name, sizeof files.last_opened_name, "dir.mid");
  int count = -1;
  int32_t samples = -1;
  EXPECT_EQ(read_test_song(synth, &stream, &count, &samples), nullptr);
  std::fclose(directory);
  EXPECT_TRUE(has_message("dir.mid: Is a directory", MSG_ERROR)) << recorded_text();
}

// ---- Tracks and merging ----

TEST_F(MidiTest, Format1TracksAtTheSameTickPutLaterTracksFirst) {
  SongResult song = read_bytes(synth, smf_file(1, 96, {
      smf_event(0, {0x90, 60, 100}) + smf_event(0, {0x90, 61, 100}),
      smf_event(0, {0x91, 62, 100}),
      smf_event(0, {0x92, 63, 100}) + smf_event(10, {0x92, 64, 100}),
  }));
  ASSERT_TRUE(song.read) << recorded_text();
  Trace expected = {none_node(),
                    {0, 2, PE_NOTE_ON, 63, 100},
                    {0, 1, PE_NOTE_ON, 62, 100},
                    {0, 0, PE_NOTE_ON, 60, 100},
                    {0, 0, PE_NOTE_ON, 61, 100},
                    {10, 2, PE_NOTE_ON, 64, 100}};
  EXPECT_EQ(traced_nodes(), expected);
}

TEST_F(MidiTest, EveryPlayEventKeepsTheTrackItCameFrom) {
  SongResult song = read_bytes(synth, smf_file(1, 96, {
      smf_meta(0, 0x03, "tempo"),
      smf_event(0, {0x90, 60, 100}) + smf_event(10, {0x80, 60, 0}),
      smf_event(5, {0x90, 62, 100}) + smf_event(10, {0x80, 62, 0}),
  }));
  ASSERT_TRUE(song.read) << recorded_text();
  const SongTiming& timing = last_song_timing(synth_reader_of(synth));
  ASSERT_NE(timing.tracks, nullptr);
  ASSERT_EQ(timing.events, song.count);
  std::vector<std::pair<int, int>> notes;  // (key, track) of each note event
  for (int i = 0; i < song.count; i++)
    if (song.events[size_t(i)].type == PE_NOTE_ON || song.events[size_t(i)].type == PE_NOTE_OFF)
      notes.emplace_back(song.events[size_t(i)].a, timing.tracks[i]);
  EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{60, 1}, {62, 2}, {60, 1}, {62, 2}}));
}

TEST_F(MidiTest, Format2TrackStartsAtTheLastNodeOfTheList) {
  // The first track's last node is at tick 30; its end of track, at 80, does not count.
  SongResult song = read_bytes(synth, smf_header(2, 2, 96) +
                               smf_track(smf_event(10, {0x90, 60, 100}) +
                                         smf_event(20, {0x80, 60, 0}) + smf_end_of_track(50)) +
                               smf_track(smf_event(5, {0x91, 62, 100}) + smf_end_of_track()));
  ASSERT_TRUE(song.read) << recorded_text();
  Trace expected = {none_node(),
                    {10, 0, PE_NOTE_ON, 60, 100},
                    {30, 0, PE_NOTE_OFF, 60, 0},
                    {35, 1, PE_NOTE_ON, 62, 100}};
  EXPECT_EQ(traced_nodes(), expected);
}

TEST_F(MidiTest, Format0ReadsOneTrackWhateverTheCountSays) {
  std::string second = smf_track(smf_event(0, {0x91, 70, 100}) + smf_end_of_track());
  SongResult song = read_bytes(synth, smf_header(0, 3, 96) + note_track + second + "junk");
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("Format: 0  Tracks: 3  Divisions: 96"));
  EXPECT_EQ(events_of_type(song, PE_NOTE_ON), (std::vector<PlayEvent>{{0, 0, PE_NOTE_ON, 60, 100}}));
}

TEST_F(MidiTest, Format1WithNoTracksGivesAnEmptySong) {
  SongResult song = read_bytes(synth, smf_header(1, 0, 96));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(song.events, (std::vector<PlayEvent>{{0, 0, PE_NONE, 0, 0}, {0, 0, PE_END, 0, 0}}));
}

TEST_F(MidiTest, TrackLengthIsNotUsed) {
  std::string events = smf_event(0, {0x90, 60, 100}) + smf_end_of_track();
  SongResult song = read_bytes(synth, smf_header(0, 1, 96) + "MTrk" + smf_be32(0x0100003B) + events);
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(song.count, 3);
}

// The merge rule taken literally: each node is inserted after the previous
// node of its track, before the first node at its time or later.
Trace merged_by_insertion(const std::vector<std::vector<TraceNode>>& tracks) {
  std::list<TraceNode> list = {none_node()};
  for (const auto& track : tracks) {
    auto merge_point = list.begin();
    for (const TraceNode& node : track) {
      auto place = std::next(merge_point);
      while (place != list.end() && place->time < node.time) ++place;
      merge_point = list.insert(place, node);
    }
  }
  return Trace(list.begin(), list.end());
}

TEST_F(MidiTest, MergeMatchesNodeByNodeInsertionForRandomTracks) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; round++) {
    int track_count = 1 + int(random() % 40);
    std::vector<std::vector<TraceNode>> tracks(static_cast<size_t>(track_count));
    std::vector<std::string> events(static_cast<size_t>(track_count));
    for (int t = 0; t < track_count; t++) {
      int time = 0;
      int length = int(random() % 12);
      for (int i = 0; i < length; i++) {
        int delta = random() % 3 == 0 ? 0 : int(random() % 50);
        // From round 20 on, some tracks go back in time now and then.
        if (round >= 20 && t % 3 == 1 && random() % 4 == 0) delta = -int(random() % 60);
        time += delta;
        int channel = t % 16;
        int note = int(random() % 128);
        tracks[size_t(t)].push_back({time, channel, PE_NOTE_ON, note, t % 128});
        events[size_t(t)] += smf_event(uint32_t(delta), {0x90 | channel, note, t % 128});
      }
    }
    recording_log.messages.clear();
    SongResult song = read_bytes(synth, smf_file(1, 96, events));
    ASSERT_TRUE(song.read) << recorded_text();
    ASSERT_EQ(traced_nodes(), merged_by_insertion(tracks)) << "round " << round;
  }
}

TEST_F(MidiTest, TrackTimeIsATwosComplementSumOfDeltas) {
  // Format 0, 96 ticks a quarter: note 60 on at 0, off after 144 ticks; then the
  // delta 8F FF FF FF 50 (2^32 - 48), which goes 48 ticks back, and note 55 on;
  // off 144 ticks later.
  const std::string track = std::string("\x00\x90\x3C\x64"   // 0: note 60 on
                                        "\x81\x10\x80\x3C\x00"  // 144: note 60 off
                                        "\x8F\xFF\xFF\xFF\x50\x90\x37\x64"  // 96: note 55 on
                                        "\x81\x10\x80\x37\x00",  // 240: note 55 off
                                        22);
  SongResult song = read_bytes(synth, one_track(track));
  ASSERT_TRUE(song.read) << recorded_text();
  // The node that went back is inserted after its track's previous node.
  Trace expected = {none_node(),
                    {0, 0, PE_NOTE_ON, 60, 100},
                    {144, 0, PE_NOTE_OFF, 60, 0},
                    {96, 0, PE_NOTE_ON, 55, 100},
                    {240, 0, PE_NOTE_OFF, 55, 0}};
  EXPECT_EQ(traced_nodes(), expected);
  // At 22050 Hz a tick is 114 samples and a fraction of 55296/65536. The play
  // list's time arithmetic is unsigned 32-bit: the step of 2^32 - 48 ticks
  // gives 114 x -48 = -5472 samples, and the fraction's product (2^32 - 48) x
  // 55296, wrapped, carries 65496 samples with the 32768 left over: the time
  // moves on by 60024 samples instead of back.
  ASSERT_EQ(memory_output.sample_rate, 22050);
  std::vector<PlayEvent> play = {{0, 0, PE_NONE, 0, 0},          {0, 0, PE_NOTE_ON, 60, 100},
                 {16537, 0, PE_NOTE_OFF, 60, 0}, {76561, 0, PE_NOTE_ON, 55, 100},
                 {93098, 0, PE_NOTE_OFF, 55, 0}, {93098, 0, PE_END, 0, 0}};
  EXPECT_EQ(song.events, play);
  EXPECT_EQ(song.samples, 93098);
}

TEST_F(MidiTest, DeltaOfAllOnesStepsBackOneTick) {
  SongResult song = read_bytes(synth, one_track(smf_event(0xFFFFFFFF, {0x90, 60, 100}) +
                                         smf_event(0xFFFFFFFF, {0x90, 61, 100})));
  ASSERT_TRUE(song.read) << recorded_text();
  Trace expected = {none_node(), {-1, 0, PE_NOTE_ON, 60, 100}, {-2, 0, PE_NOTE_ON, 61, 100}};
  EXPECT_EQ(traced_nodes(), expected);
}

// A track of notes at tick 0, three bytes each under running status.
std::string notes_at_tick_zero(int notes) {
  std::string events;
  events.reserve(size_t(notes) * 3 + 4);
  events += std::string("\x00\x90\x3C\x64", 4);
  for (int i = 1; i < notes; i++) events += std::string("\x00\x3C\x64", 3);
  return one_track(events);
}

TEST_F(MidiTest, SongOfMoreEventsThanOneAllocationHoldsIsRead) {
  // Over 2 MiB of play list: 300,000 notes and the first node.
  SongResult song = read_bytes(synth, notes_at_tick_zero(300000));
  ASSERT_TRUE(song.read) << recorded_text();
  ASSERT_EQ(song.count, 300002);
  EXPECT_EQ(song.events.front().type, PE_NONE);
  EXPECT_EQ(events_of_type(song, PE_NOTE_ON).size(), 300000u);
  EXPECT_EQ(song.events.back().type, PE_END);
}

TEST_F(MidiTest, SongWithMoreNodesThanTheReaderTakesIsRefused) {
  // The first node is PE_NONE, so MAX_TICK_NODES - 1 notes are the most a
  // song can have; a file of zeros (three bytes a node) a few times larger
  // than that is all it takes to go past them. (Not a trace message a node.)
  recording_interface.verbosity = LVL_NORMAL;
  for (int notes : {MAX_TICK_NODES - 1, MAX_TICK_NODES}) {
    SCOPED_TRACE(notes);
    recording_log.messages.clear();
    SongResult song = read_bytes(synth, notes_at_tick_zero(notes));
    EXPECT_EQ(song.read, notes == MAX_TICK_NODES - 1) << recorded_text();
    EXPECT_EQ(song.count, notes == MAX_TICK_NODES - 1 ? notes + 2 : 0);
    EXPECT_EQ(has_message("song.mid: Too many events", MSG_ERROR), notes == MAX_TICK_NODES);
    EXPECT_EQ(tick_list_head(&reader), nullptr);
  }
}

// ---- Events ----

TEST_F(MidiTest, ChannelMessagesBecomeNodes) {
  SongResult song = read_bytes(synth, one_track(
      smf_event(0, {0x93, 60, 100}) + smf_event(0, {0x83, 60, 64}) + smf_event(0, {0xA4, 61, 30}) +
      smf_event(0, {0xC5, 0x85}) + smf_event(0, {0xD6, 99}) + smf_event(0, {0xE7, 0x01, 0x40}) +
      smf_event(0, {0x98, 0xBC, 0xFF})));
  ASSERT_TRUE(song.read) << recorded_text();
  Trace expected = {none_node(),
                    {0, 3, PE_NOTE_ON, 60, 100},
                    {0, 3, PE_NOTE_OFF, 60, 64},
                    {0, 4, PE_KEY_PRESSURE, 61, 30},
                    {0, 5, PE_PROGRAM, 5, 0},  // data bytes keep their low 7 bits
                    {0, 7, PE_PITCH_BEND, 1, 64},
                    {0, 8, PE_NOTE_ON, 60, 127}};
  EXPECT_EQ(traced_nodes(), expected);
}

TEST_F(MidiTest, RunningStatusCarriesAcrossMetaAndExclusive) {
  SongResult song = read_bytes(synth, one_track(
      smf_event(0, {0x90, 60, 100}) + smf_meta(0, TEXT, "la") + smf_event(0, {62, 100}) +
      smf_event(0, {0xF0, 3, 0x7E, 0x7F, 0xF7}) + smf_event(0, {64, 0})));
  ASSERT_TRUE(song.read) << recorded_text();
  Trace expected = {none_node(),
                    {0, 0, PE_NOTE_ON, 60, 100},
                    {0, 0, PE_NOTE_ON, 62, 100},
                    {0, 0, PE_NOTE_ON, 64, 0}};
  EXPECT_EQ(traced_nodes(), expected);
}

TEST_F(MidiTest, RunningStatusLastsFromFileToFileUntilReset) {
  ASSERT_TRUE(read_bytes(synth, one_track(smf_event(0, {0x93, 60, 100}))).read);
  recording_log.messages.clear();
  ASSERT_TRUE(read_bytes(synth, one_track(smf_event(0, {61, 100}))).read) << recorded_text();
  EXPECT_EQ(traced_nodes()[1], (TraceNode{0, 3, PE_NOTE_ON, 61, 100}));

  reset_midi_reader(&reader);
  recording_log.messages.clear();
  ASSERT_TRUE(read_bytes(synth, one_track(smf_event(0, {61, 100}))).read) << recorded_text();
  EXPECT_EQ(traced_nodes()[1], (TraceNode{0, 0, PE_NOTE_OFF, 61, 100}));
}

TEST_F(MidiTest, DeltaTimesAddUpAlsoForEventsWithoutNodes) {
  SongResult song = read_bytes(synth, one_track(
      smf_event(5, {0x90, 60, 100}) + smf_event(7, {0xD0, 3}) + smf_meta(11, 0x7F, "xy") +
      smf_event(13, {0xF0, 0}) + smf_meta(17, TEXT, "") + smf_event(19, {0x80, 60, 0})));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(traced_nodes().back(), (TraceNode{5 + 7 + 11 + 13 + 17 + 19, 0, PE_NOTE_OFF, 60, 0}));
}

TEST_F(MidiTest, SystemStatusBytesAreReportedAndReadingGoesOn) {
  // 0xF8 takes the byte after it as its data byte, and stays the running status.
  SongResult song = read_bytes(synth, one_track(smf_event(0, {0x92, 60, 100}) +
                                         smf_event(0, {0xF8, 0x01}) + smf_event(0, {0x05}) +
                                         smf_event(0, {0x92, 61, 100})));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(count_messages("*** Can't happen: status 0x07, channel 0x08"), 2) << recorded_text();
  EXPECT_EQ(events_of_type(song, PE_NOTE_ON).size(), 2u);
}

TEST_F(MidiTest, TempoMetaEventCarriesItsLowByteInTheChannelField) {
  SongResult song = read_bytes(synth, one_track(smf_event(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}) +
                                         smf_event(0, {0x90, 60, 100})));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(traced_nodes()[1], (TraceNode{0, 0x20, PE_TEMPO, 0x07, 0xA1}));
  EXPECT_TRUE(events_of_type(song, PE_TEMPO).empty());
}

TEST_F(MidiTest, TempoReadsThreeBytesWhateverTheLengthSays) {
  // Length 4: the fourth byte is read as the next delta-time.
  SongResult song = read_bytes(synth, one_track(smf_event(0, {0xFF, 0x51, 0x04, 0x07, 0xA1, 0x20}) +
                                         smf_bytes({0x05, 0x90, 60, 100})));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_EQ(traced_nodes()[2], (TraceNode{5, 0, PE_NOTE_ON, 60, 100}));
}

TEST_F(MidiTest, OtherMetaEventsAreReadPastWithADebugMessage) {
  SongResult song = read_bytes(synth, one_track(smf_meta(0, 0x21, std::string(1, '\0')) +
                                         smf_meta(0, 0x00, "ab") + smf_meta(0, 0x7F, "xyz") +
                                         smf_event(0, {0x90, 60, 100})));
  ASSERT_TRUE(song.read) << recorded_text();
  EXPECT_TRUE(has_message("(Meta event type 0x21, length 1)", MSG_INFO));
  EXPECT_TRUE(has_message("(Meta event type 0x00, length 2)", MSG_INFO));
  EXPECT_TRUE(has_message("(Meta event type 0x7f, length 3)", MSG_INFO));
  EXPECT_EQ(song.count, 3);
}

TEST_F(MidiTest, DataPastTheEndIsReportedOnce) {
  // An exclusive message claiming 256 MB in a short file: one message, then
  // the next event read fails.
  SongResult song = read_bytes(synth, smf_header(0, 1, 96) + "MTrk" + smf_be32(8) +
                               smf_bytes({0, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}));
  EXPECT_FALSE(song.read);
  EXPECT_EQ(count_messages("song.mid: skip: Unexpected end of file"), 1) << recorded_text();
  EXPECT_TRUE(has_message("song.mid: read_midi_event: Unexpected end of file"));
}

// ---- Controllers ----

struct ControllerCase {
  const char* label;
  std::string events;
  Trace nodes;  // after the PE_NONE node
  const char* debug_message;  // "" for none
};

class ControllerTest : public MidiTest, public ::testing::WithParamInterface<ControllerCase> {
 protected:
  // Reads the case's events: its nodes follow PE_NONE, and its debug message is
  // shown (or no controller's is).
  SongResult expect_nodes_and_messages() {
    const ControllerCase& c = GetParam();
    SongResult song = read_bytes(synth, one_track(c.events));
    EXPECT_TRUE(song.read) << recorded_text();
    Trace nodes = traced_nodes();
    nodes.erase(nodes.begin());
    EXPECT_EQ(nodes, c.nodes);
    if (*c.debug_message) {
      EXPECT_TRUE(has_message(c.debug_message, MSG_INFO)) << recorded_text();
    } else {
      EXPECT_EQ(recorded_text().find("(Control "), std::string::npos) << recorded_text();
    }
    return song;
  }
};

TEST_P(ControllerTest, GivesItsNodesAndMessages) { expect_nodes_and_messages(); }

std::string cc(int channel, int number, int value) {
  return smf_event(0, {0xB0 | channel, number, value});
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, ControllerTest,
    ::testing::Values(
        ControllerCase{"Nodes",
                       cc(1, 7, 100) + cc(1, 10, 20) + cc(1, 11, 90) + cc(1, 64, 127) +
                           cc(1, 120, 0) + cc(1, 121, 0) + cc(1, 123, 0),
                       {{0, 1, PE_VOLUME, 100, 0},
                        {0, 1, PE_PANNING, 20, 0},
                        {0, 1, PE_EXPRESSION, 90, 0},
                        {0, 1, PE_SUSTAIN, 127, 0},
                        {0, 1, PE_SOUND_OFF, 0, 0},
                        {0, 1, PE_CONTROLLER_RESET, 0, 0},
                        {0, 1, PE_NOTES_OFF, 0, 0}},
                       ""},
        ControllerCase{"BankSelectThenLsbZero", cc(0, 0, 5) + cc(0, 32, 0),
                       {{0, 0, PE_BANK_SELECT, 5, 0}, {0, 0, PE_BANK_SELECT, 0, 0}}, ""},
        ControllerCase{"LsbNotZero", cc(0, 32, 3), {}, "(Strange: tone bank change 0x2003)"},
        ControllerCase{"Other", cc(0, 1, 64), {}, "(Control 1: 64)"},
        ControllerCase{"DataEntryLsb", cc(0, 38, 5), {}, "(Control 38: 5)"},
        ControllerCase{"RpnZeroZero", cc(0, 101, 0) + cc(0, 100, 0) + cc(0, 6, 12),
                       {{0, 0, PE_BEND_RANGE, 12, 0}}, ""},
        ControllerCase{"RpnNull", cc(0, 101, 127) + cc(0, 100, 127) + cc(0, 6, 12),
                       {{0, 0, PE_BEND_RANGE, 2, 0}}, ""},
        ControllerCase{"OtherRpn", cc(0, 101, 0) + cc(0, 100, 1) + cc(0, 6, 64), {},
                       "(Data entry (MSB) for RPN 01,00: 64)"},
        ControllerCase{"Nrpn", cc(0, 99, 1) + cc(0, 98, 8) + cc(0, 6, 40), {},
                       "(Data entry (MSB) for NRPN 01,08: 40)"},
        ControllerCase{"NeverSelected", cc(5, 6, 7), {{0, 5, PE_BEND_RANGE, 7, 0}}, ""},
        ControllerCase{"SelectionIsPerChannel", cc(0, 101, 0) + cc(0, 100, 1) + cc(1, 6, 3),
                       {{0, 1, PE_BEND_RANGE, 3, 0}}, ""},
        ControllerCase{"KindIsForAllChannels", cc(0, 99, 0) + cc(1, 6, 3), {},
                       "(Data entry (MSB) for NRPN 00,00: 3)"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// While a font is in use, the controllers a font modulator may name and the
// channel pressure make nodes too; the controllers that are no modulator
// source stay as they were.
class FontControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    dir_ = make_temp_dir();
    write_file(dir_ + "/small.sf2", sf2_file(sf2_small_font()));
    name_soundfont(&banks, (dir_ + "/small.sf2").c_str(), FONT_FROM_COMMAND_LINE);
    ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0) << recorded_text();
    ASSERT_TRUE(soundfonts_in_use(&banks));
  }
  void TearDown() override {
    ControllerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Every node counts as an event, PE_NONE and PE_END besides.
TEST_P(FontControllerTest, GivesItsNodesAndMessages) {
  EXPECT_EQ(expect_nodes_and_messages().count, int(GetParam().nodes.size()) + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, FontControllerTest,
    ::testing::Values(
        ControllerCase{"SourceControllers",
                       cc(0, 1, 64) + cc(2, 2, 5) + cc(0, 16, 1) + cc(0, 65, 127) + cc(0, 91, 40) +
                           cc(15, 119, 3),
                       {{0, 0, PE_CONTROLLER, 1, 64},
                        {0, 2, PE_CONTROLLER, 2, 5},
                        {0, 0, PE_CONTROLLER, 16, 1},
                        {0, 0, PE_CONTROLLER, 65, 127},
                        {0, 0, PE_CONTROLLER, 91, 40},
                        {0, 15, PE_CONTROLLER, 119, 3}},
                       ""},
        ControllerCase{"ChannelPressure", smf_event(0, {0xD3, 99}) + smf_event(0, {0xD0, 0}),
                       {{0, 3, PE_CHANNEL_PRESSURE, 99, 0}, {0, 0, PE_CHANNEL_PRESSURE, 0, 0}}, ""},
        ControllerCase{"OwnEventsStay", cc(1, 7, 100) + cc(1, 64, 127) + cc(1, 121, 0),
                       {{0, 1, PE_VOLUME, 100, 0}, {0, 1, PE_SUSTAIN, 127, 0}, {0, 1, PE_CONTROLLER_RESET, 0, 0}},
                       ""},
        ControllerCase{"LsbIsNoSource", cc(0, 38, 5), {}, "(Control 38: 5)"},
        ControllerCase{"ModeMessageIsNoSource", cc(0, 122, 0), {}, "(Control 122: 0)"},
        // The messages that go with a font: system exclusive ones decoded,
        // the bank select LSB, the registered parameters' LSBs and mono mode.
        ControllerCase{"GsResetAndDrumPart",
                       smf_bytes({0, 0xF0, 10, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7,
                                  0, 0xF0, 10, 0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x01, 0x19, 0xF7}),
                       {{0, 0, PE_SYSTEM_RESET, RESET_GS, 0}, {0, 0, PE_DRUM_PART, 1, 0}}, ""},
        ControllerCase{"MalformedSysExCountedOnce",
                       smf_bytes({0, 0xF0, 10, 0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x01, 0x00, 0xF7,
                                  0, 0xF0, 4, 0x7F, 0x7F, 0x04, 0xF7}),
                       {}, "song.mid: 2 system exclusive messages ignored (bad checksum, wrong length or unknown address)"},
        ControllerCase{"BankLsbAndParameterLsbs",
                       cc(0, 32, 3) + cc(0, 101, 0) + cc(0, 100, 0) + cc(0, 6, 2) + cc(0, 38, 50) + cc(0, 100, 3) +
                           cc(0, 6, 7),
                       {{0, 0, PE_BANK_SELECT_LSB, 3, 0},
                        {0, 0, PE_BEND_RANGE, 2, 0},
                        {0, 0, PE_PARAMETER_LSB, RPN_BEND_RANGE, 50},
                        {0, 0, PE_PARAMETER_MSB, RPN_TUNING_PROGRAM, 7}},
                       ""},
        ControllerCase{"MonoAndPolyModes", cc(2, 126, 1) + cc(2, 127, 0),
                       {{0, 2, PE_MONO_MODE, 1, 0}, {0, 2, PE_MONO_MODE, 0, 0}}, ""},
        ControllerCase{"FontNrpn", cc(3, 99, 120) + cc(3, 98, 100) + cc(3, 98, 8) + cc(3, 6, 70) + cc(3, 38, 5),
                       {{0, 3, PE_GENERATOR_SELECT, 108, 0},
                        {0, 3, PE_GENERATOR_DATA, 0, 70},
                        {0, 3, PE_GENERATOR_DATA, 1, 5}},
                       ""}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(MidiTest, ParameterSelectionLastsFromFileToFileUntilReset) {
  ASSERT_TRUE(read_bytes(synth, one_track(cc(0, 99, 1) + cc(0, 98, 8))).read);
  ASSERT_TRUE(read_bytes(synth, one_track(cc(0, 6, 40))).read);
  EXPECT_TRUE(has_message("(Data entry (MSB) for NRPN 01,08: 40)"));

  reset_midi_reader(&reader);
  recording_log.messages.clear();
  SongResult song = read_bytes(synth, one_track(cc(0, 6, 40)));
  EXPECT_EQ(events_of_type(song, PE_BEND_RANGE), (std::vector<PlayEvent>{{0, 0, PE_BEND_RANGE, 40, 0}}));
}

// ---- Meta texts ----

struct TextCase {
  int type;
  std::string text;
  const char* shown;
};

class MetaTextTest : public MidiTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(MetaTextTest, IsShownWithItsLabel) {
  SongResult song = read_bytes(synth, one_track(smf_meta(0, GetParam().type, GetParam().text)));
  ASSERT_TRUE(song.read) << recorded_text();
  ASSERT_TRUE(has_message(GetParam().shown, MSG_TEXT)) << recorded_text();
  for (const RecordedMessage& m : recording_log.messages) {
    if (m.type == MSG_TEXT) {
      EXPECT_EQ(m.level, LVL_VERBOSE);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Labels, MetaTextTest,
    ::testing::Values(TextCase{1, "hello", "Text: hello"}, TextCase{2, "(c) 2001", "Copyright: (c) 2001"},
                      TextCase{3, "Piano", "Track name: Piano"},
                      TextCase{4, "Flute", "Instrument: Flute"}, TextCase{5, "la", "Lyric: la"},
                      TextCase{6, "A", "Marker: A"}, TextCase{7, "go", "Cue point: go"},
                      TextCase{8, "p", "Text event: p"}, TextCase{15, "q", "Text event: q"},
                      TextCase{1, "", "Text: "},
                      TextCase{1, "a\tb\xE9" "c\x7F", "Text: a.b.c\x7F"},
                      TextCase{5, std::string("x\0y\n", 4), "Lyric: x.y."}),
    [](const ::testing::TestParamInfo<TextCase>& row) {
      std::string name = "Type" + std::to_string(row.param.type);
      for (char c : row.param.text)
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return row.param.text.empty() ? name + "Empty" : name;
    });

TEST_F(MidiTest, TextLongerThanAnyAllocationIsShownCut) {
  // 3,000,000 bytes: more than one allocation may take. The first
  // MAX_META_TEXT bytes are shown (the recorder keeps 4095 characters), the
  // rest is read past.
  // A file, since a memory stream is one allocation too.
  std::string path = make_temp_dir() + "/long.mid";
  write_file(path, one_track(smf_meta(0, TEXT, std::string(3000000, 'a')) +
                             smf_event(0, {0x90, 60, 100})));
  InputStream* stream = open_maybe_compressed(path.c_str(), 0);
  ASSERT_NE(stream, nullptr);
  SongResult song{};
  PlayEvent* list = read_test_song(synth, stream, &song.count, &song.samples);
  close_input(stream);
  std::remove(path.c_str());
  std::remove(path.substr(0, path.size() - 9).c_str());
  ASSERT_NE(list, nullptr) << recorded_text().substr(0, 200);
  song.events.assign(list, list + song.count);
  std::free(list);
  bool shown = false;
  for (const RecordedMessage& m : recording_log.messages)
    shown |= m.type == MSG_TEXT && m.text.rfind("Text: aaaa", 0) == 0;
  EXPECT_TRUE(shown);
  EXPECT_EQ(song.events[1], (PlayEvent{0, 0, PE_NOTE_ON, 60, 100}));
}

// ---- The pieces on their own ----

class PieceTest : public MidiTest {
 protected:
  void use(const std::string& bytes) {
    std::snprintf(files.last_opened_name, sizeof files.last_opened_name, "piece.mid");
    stream_ = memory_input(bytes.data(), bytes.size());
    begin_song(&reader, test_song_source(synth, stream_), false);
  }
  void TearDown() override {
    begin_song(&reader, test_song_source(synth, nullptr), false);
    close_input(stream_);
    MidiTest::TearDown();
  }
  InputStream* stream_ = nullptr;
};

struct VarlenCase {
  std::string bytes;
  uint32_t value;
};

class VarlenTest : public PieceTest, public ::testing::WithParamInterface<VarlenCase> {};

TEST_P(VarlenTest, ReadsTheQuantity) {
  use(GetParam().bytes + smf_bytes({0x42}));
  EXPECT_EQ(read_varlen(&reader), GetParam().value);
  uint8_t next = 0;
  ASSERT_EQ(read_input(stream_, &next, 1), 1u);
  EXPECT_EQ(next, 0x42);
}

INSTANTIATE_TEST_SUITE_P(
    Quantities, VarlenTest,
    ::testing::Values(VarlenCase{smf_bytes({0x00}), 0}, VarlenCase{smf_bytes({0x7F}), 127},
                      VarlenCase{smf_bytes({0x81, 0x00}), 128},
                      VarlenCase{smf_bytes({0xC0, 0x00}), 0x2000},
                      VarlenCase{smf_bytes({0xFF, 0xFF, 0xFF, 0x7F}), 0x0FFFFFFF},
                      VarlenCase{smf_bytes({0x80, 0x80, 0x80, 0x05}), 5},
                      VarlenCase{smf_bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), 0xFFFFFFFF},
                      // Bits shifted out above bit 31 are lost.
                      VarlenCase{smf_bytes({0x90, 0x80, 0x80, 0x80, 0x01}), 1},
                      VarlenCase{smf_bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x03}), 3}),
    [](const ::testing::TestParamInfo<VarlenCase>& row) {
      static const char digits[] = "0123456789ABCDEF";
      std::string name = "Bytes";
      for (char c : row.param.bytes) {
        name += digits[static_cast<unsigned char>(c) >> 4];
        name += digits[c & 15];
      }
      return name;
    });

TEST_F(PieceTest, VarlenCutByTheEndYieldsTheSumSoFar) {
  use(smf_bytes({0x81, 0x82}));
  EXPECT_EQ(read_varlen(&reader), (((1u << 7) + 2) << 7));
  EXPECT_EQ(read_varlen(&reader), 0u);
}

TEST_F(PieceTest, MidiEventAtEndOfTrackAndAfterIt) {
  use(smf_end_of_track(3));
  EXPECT_EQ(read_midi_event(&reader), END_OF_TRACK);
  EXPECT_EQ(read_midi_event(&reader), nullptr);
  EXPECT_TRUE(has_message("piece.mid: read_midi_event: Unexpected end of file", MSG_ERROR));
}

TEST_F(PieceTest, ShowMetaTextCutShortGivesMinusOneAndNoMessage) {
  use("abc");
  EXPECT_EQ(show_meta_text(&reader, 5, "Text: "), -1);
  EXPECT_TRUE(recording_log.messages.empty()) << recorded_text();
}

TEST_F(PieceTest, TrackChunkResults) {
  use(smf_track(smf_end_of_track()) + "Junk" + smf_be32(0) + "MTr");
  EXPECT_EQ(read_track_chunk(&reader, 0), 0);
  EXPECT_EQ(read_track_chunk(&reader, 0), -2);
  EXPECT_EQ(read_track_chunk(&reader, 0), -1);
}

// ---- Streams ----

TEST_F(MidiTest, ReadsThroughAPipeWithoutSeeking) {
  std::string bytes = smf_file(1, 96, {smf_event(0, {0x90, 60, 100}) + smf_event(96, {60, 0}),
                                       smf_meta(0, 3, "strings") + smf_event(48, {0x91, 64, 90})});
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(ends[1]);
  InputStream stream{};
  stream.file = fdopen(ends[0], "rb");
  int count = 0;
  int32_t samples = 0;
  PlayEvent* list = read_test_song(synth, &stream, &count, &samples);
  std::fclose(stream.file);
  ASSERT_NE(list, nullptr) << recorded_text();
  std::free(list);
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(has_message("Track name: strings", MSG_TEXT));
}

}  // namespace
