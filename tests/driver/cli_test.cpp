// The built program: exit statuses, standard error texts and the help text.
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "driver/driver_fixture.h"

namespace {

using CliTest = DriverTest;

const char* const TRY_HELP = "Try quavelin -h for help\n";

const char* const HELP_TEXT =
    "Quavelin version " QUAVELIN_VERSION
    ", a software wavetable synthesizer\n"
    "This program comes with no warranty of any kind.\n"
    "\n"
    "Usage:\n"
    "  quavelin [options] filename [...]\n"
    "\n"
    "  Use \"-\" as filename to read a MIDI file from stdin\n"
    "\n"
    "Options:\n"
    "  -o file Output to another file (Use \"-\" for stdout)\n"
    "  -O mode Select output mode and format (see below for list)\n"
    "  -s f    Set sampling frequency to f (Hz or kHz)\n"
    "  -a      Enable the antialiasing filter\n"
    "  -f      Disable fast decay mode\n"
    "  -p n    Allow n-voice polyphony\n"
    "  -A n    Amplify volume by n percent (may cause clipping)\n"
    "  -C n    Set ratio of sampling and control frequencies\n"
    "\n"
    "  -L dir  Append dir to search path\n"
    "  -c file Read extra configuration file\n"
    "  -I n    Use program n as the default\n"
    "  -P file Use patch file for all programs\n"
    "  -D n    Play drums on channel n\n"
    "  -Q n    Ignore channel n\n"
    "  -F      Enable fast panning\n"
    "  -U      Unload instruments from memory between MIDI files\n"
    "  --soundfont file\n"
    "          Play every program and drum note the SoundFont (SF2 or SF3) has;\n"
    "          the patches fill the rest. Repeatable: a later font wins\n"
    "  --font-voices n\n"
    "          Allow n SoundFont voices at once, 16 to 1024 (256): a pool of\n"
    "          their own beside the -p voices\n"
    "  --bank-select mode\n"
    "          What bank select means with a font: auto (by the reset the\n"
    "          song sends, GS when none), gs, xg or gm2\n"
    "  --tuning file.scl\n"
    "          Tune every key by a Scala scale (for patches and fonts)\n"
    "  --keymap file.kbm\n"
    "          Map the keys to the scale's degrees by a Scala keyboard mapping\n"
    "  --interpolation linear|cubic|sinc\n"
    "          Resample SoundFont voices linearly (the default), with a 4-point\n"
    "          cubic, or with a 16-tap windowed sinc\n"
    "\n"
    "  --jobs n\n"
    "          Render the songs n at a time, each into its own file in the\n"
    "          directory -o names (NAME.wav with -Ow, NAME.raw with -Or,\n"
    "          NAME.flac with -Of, NAME.ogg with -Ov, NAME.opus with -Oo)\n"
    "  --stems channel|track\n"
    "          With -o naming a directory: each channel that sounds into a\n"
    "          file of its own as well, NAME.chNN.EXT (NN from 01) beside\n"
    "          the mix NAME.EXT, from the same render; the stems add up to\n"
    "          the mix. By track: NAME.trNN.EXT for each track that sounds\n"
    "  --labels\n"
    "          With -o naming a directory: NAME.notes.csv (each note's\n"
    "          channel, program, key, velocity and frames, as played) and\n"
    "          NAME.json (how the file was made) beside each file\n"
    "\n"
    "  --tempo f       Play at f times the tempo, 0.25..4 (the pitch stays)\n"
    "  --transpose n   Move the notes n semitones, -24..24 (drums stay)\n"
    "  --loop n        Play the song's loop section n times in all (1: as\n"
    "                  written), then the rest of the song\n"
    "  --loop-style s  Where a song marks its loop: auto (the default: the first\n"
    "                  of markers, cc118, cc116, cc111 the song has), markers\n"
    "                  (loopStart/loopEnd), cc111 (111 to the end), cc110 (110 to\n"
    "                  111), cc116 (116/117), cc118 (118/119), none\n"
    "\n"
    "  --reverb on|off|n\n"
    "  --chorus on|off|n\n"
    "          Send every voice to the reverb (chorus) by its channel's\n"
    "          controller 91 (93); n is the return level, 0..127 (64). On for\n"
    "          songs that play SoundFont voices, off for songs played from\n"
    "          patches alone (on: their voices send too)\n"
    "  --limiter on|off\n"
    "          Limit the mix under full scale (look-ahead 1.5 ms; untouched\n"
    "          under -1 dBFS). On for songs that play SoundFont voices\n"
    "\n"
    "  -i mode Select user interface (see below for list)\n"
    "  -B n    Set number of buffer fragments\n"
    "  -h      Display this help message\n"
    "\n"
    "Playing live (quavelin --live [source]...):\n"
    "  --live          Play MIDI events as they come from the sources: `alsa' (the\n"
    "                  default; sequencer port \"Quavelin MIDI in\"), `jack' (JACK MIDI\n"
    "                  port quavelin:midi_in), or a path of raw MIDI bytes (a file, FIFO\n"
    "                  or port device; \"-\" for stdin); stop with Ctrl-C\n"
    "  --connect C:P   Connect sequencer client C, port P to the input at start\n"
    "  --preload       Load every configured instrument before playing\n"
    "  --period n      Frames per period with the ALSA device (128: with the\n"
    "                  default four buffers 6 to 9 ms); for a MIDI file, render\n"
    "                  in periods of n frames as live playing does\n"
    "  --no-connect    Leave the JACK outputs unconnected\n"
    "\n"
    "Available output modes (-O option):\n"
    "\n"
    "  -Od     ALSA sound device\n"
    "  -Ow     RIFF WAVE file\n"
    "  -Or     raw waveform data\n"
    "  -Of     FLAC file\n"
    "  -Ov     Ogg Vorbis file\n"
    "  -Oo     Ogg Opus file\n"
    "  -Oj     JACK audio\n"
    "\n"
    "Output format options (append to -O? option):\n"
    "\n"
    "   `8'    8-bit sample width\n"
    "   `1'    16-bit sample width\n"
    "   `U'    uLaw encoding\n"
    "   `l'    linear encoding\n"
    "   `M'    monophonic\n"
    "   `S'    stereo\n"
    "   `s'    signed output\n"
    "   `u'    unsigned output\n"
    "   `x'    byte-swapped output\n"
    "   `n'    do not use dynamic priority (nice)\n"
    "\n"
    "Available interfaces (-i option):\n"
    "\n"
    "  -ip     Qt control panel\n"
    "  -id     dumb interface\n"
    "\n"
    "Interface options (append to -i? option):\n"
    "\n"
    "   `v'    more verbose (cumulative)\n"
    "   `q'    quieter (cumulative)\n"
    "   `t'    trace playing\n"
    "\n";

// Run in a directory whose default configuration file is present and empty, so
// standard error holds only what the options cause.
TEST_F(CliTest, BadOptionValues) {
  write_file("quavelin.cfg", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::string channel_range = " must be between 1 and 16, or between -1 and -16, or 0\n";
  const Case cases[] = {
      {{"-s", "100"}, "Resampling frequency must be between 4000 and 65000\n", 1},
      {{"-s", "66"}, "Resampling frequency must be between 4000 and 65000\n", 1},
      {{"-D", "17"}, "Drum channel" + channel_range, 1},
      {{"-Q", "-17"}, "Quiet channel" + channel_range, 1},
      {{"-Oz"}, "Playmode `z' is not compiled in.\n", 1},
      {{"-Ow9"}, "Unknown format modifier `9'\n", 1},
      {{"-iz"}, "Interface `z' is not compiled in.\n", 1},
      {{"-idz"}, "Unknown interface option `z'\n", 1},
      {{"song.mid", "-p", "49"}, "Polyphony must be between 1 and 48\n", 1},  // after a name
      {{"-s", "100", "-D", "17"},
       "Resampling frequency must be between 4000 and 65000\nDrum channel" + channel_range, 1},
      {{"-c", "bad.cfg"}, "bad.cfg: line 1: syntax error\n", 1},
      {{"--bank-select", "sc88"}, "Bank select mode sc88 is none of auto, gs, xg and gm2\n", 1},
      {{"--keymap", "white.kbm"}, "--keymap needs --tuning\n", 1},
      {{"--tuning", "bad.scl"}, "bad.scl:3: expected a note in cents (with a point) or a ratio\n", 1},
      {{"-c", "bad_tuning.cfg"}, "bad.scl:3: expected a note in cents (with a point) or a ratio\n"
                                 "bad_tuning.cfg: line 1: Can't use the tuning bad.scl\n", 1},
  };
  write_file("bad.cfg", "bogus\n");
  write_file("bad.scl", "description\n1\nfifth\n");
  write_file("bad_tuning.cfg", "tuning bad.scl\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult result = run_quavelin(c.args, dir);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err + TRY_HELP);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(CliTest, GetoptReportsCountAsErrors) {
  write_file("quavelin.cfg", "");
  for (std::vector<std::string> args : {std::vector<std::string>{"-X"}, {"-O"}, {"-a", "-s"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult result = run_quavelin(args, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(TRY_HELP)) << result.err;
    EXPECT_GT(result.err.size(), std::string(TRY_HELP).size());
  }
}

TEST_F(CliTest, HelpTextAndStatusZero) {
  write_file("quavelin.cfg", "");
  RunResult help = run_quavelin({"-h"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, HELP_TEXT);
  EXPECT_EQ(help.err, "");

  RunResult after_error = run_quavelin({"-p", "0", "-h"}, dir);
  EXPECT_EQ(after_error.status, 0);
  EXPECT_EQ(after_error.err, "Polyphony must be between 1 and 48\n");
  EXPECT_EQ(after_error.out, HELP_TEXT);
}

// The long options end the program at once like -h, after what came before them.
TEST_F(CliTest, LongHelpAndVersion) {
  write_file("quavelin.cfg", "");
  const std::string banner(HELP_TEXT, std::string(HELP_TEXT).find("\n\n") + 1);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, HELP_TEXT, "", 0},
      {{"--version"}, banner, "", 0},
      {{"-p", "0", "--version", "-p", "0"}, banner, "Polyphony must be between 1 and 48\n", 0},
      {{"song.mid", "--version"}, banner, "", 0},
      {{"--version", "--help"}, banner, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult result = run_quavelin(c.args, dir);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }

  RunResult unknown = run_quavelin({"--loud"}, dir);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.ends_with(TRY_HELP)) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

// Neither ./quavelin.cfg nor the installed data folder's one exists here.
TEST_F(CliTest, NoConfigurationFound) {
  if (std::filesystem::exists(QUAVELIN_DATA_DIR "/quavelin.cfg"))
    GTEST_SKIP() << "a program is installed with its configuration in " QUAVELIN_DATA_DIR;
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-id", "-Ow", "-o", "x.wav"}, {"-L", "nowhere"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult result = run_quavelin(args, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(TRY_HELP)) << result.err;
    EXPECT_NE(result.err.find("quavelin.cfg: No such file or directory\n"), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(path("x.wav")));
  }
}

// -L names a directory with the default configuration file; no MIDI files.
TEST_F(CliTest, NormalStartWithSearchDirectory) {
  std::filesystem::create_directory("config");
  write_file("config/quavelin.cfg", "bank 0\n0 piano.pat\n");
  RunResult result = run_quavelin({"-L", "config", "-id", "-Ow", "-o", path("x.wav")}, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find(TRY_HELP), std::string::npos);
}

// Hides the display from the programs started while it lives, so that the
// control panel has none to open wherever the tests run.
class NoDisplay {
 public:
  NoDisplay() {
    for (size_t i = 0; i < std::size(names_); i++) {
      const char* value = std::getenv(names_[i]);
      saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(names_[i]);
    }
  }
  ~NoDisplay() {
    for (size_t i = 0; i < std::size(names_); i++)
      if (saved_[i]) setenv(names_[i], saved_[i]->c_str(), 1);
  }

 private:
  static constexpr const char* names_[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  std::optional<std::string> saved_[std::size(names_)];
};

// The control panel asked for without a display; the sound device is the default
// output, so a device that cannot be opened gives status 2.
TEST_F(CliTest, UnavailableDefaultsGiveTheirStatus) {
  write_file("quavelin.cfg", "");
  RunResult panel;
  {
    NoDisplay hidden;
    panel = run_quavelin({"-ip"}, dir);
  }
  EXPECT_EQ(panel.status, 3);
  EXPECT_TRUE(panel.err.ends_with("Couldn't open Qt control panel\n")) << panel.err;

  RunResult device = run_quavelin({"-id", "-o", "no_such_device"}, dir);
  EXPECT_EQ(device.status, 2);
  EXPECT_TRUE(device.err.ends_with("Couldn't open ALSA sound device\n")) << device.err;
}

}  // namespace
