// Start-up in this process: options and settings, output mode and interface
// selection, the configuration check and the order of the start-up steps.
#include <cstring>
#include <filesystem>
#include <functional>

#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "instruments/instruments.h"
#include "live/live.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

constexpr uint32_t channel_bit(int channel) { return 1u << (channel - 1); }
constexpr uint32_t DEFAULT_DRUMS = channel_bit(10) | channel_bit(16);

// The fixture's memory output and recording interface stay current unless -O
// or -i picks another; an empty default configuration file is in place.
class StartupTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    write_file("quavelin.cfg", "");
  }
};

TEST_F(StartupTest, OptionsSetTheSettings) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Settings& after)> check;
  };
  const std::string long_patch(300, 'p');
  const Case cases[] = {
      {{},
       [](const Settings& after) {
         EXPECT_EQ(memory_output.sample_rate, 22050);
         EXPECT_EQ(after.control_ratio, 22);
         EXPECT_EQ(after.drum_channels, DEFAULT_DRUMS);
         EXPECT_EQ(after.fast_decay, 1);
       }},
      {{"-s", "44"},
       [](const Settings& after) {
         EXPECT_EQ(memory_output.sample_rate, 44000);
         EXPECT_EQ(after.control_ratio, 44);
       }},
      {{"-s", "65"}, [](const Settings&) { EXPECT_EQ(memory_output.sample_rate, 65000); }},
      {{"-s", "+44k"}, [](const Settings&) { EXPECT_EQ(memory_output.sample_rate, 44000); }},
      {{"-s", "44100"}, [](const Settings& after) { EXPECT_EQ(after.control_ratio, 44); }},
      {{"-s", "4000"}, [](const Settings& after) { EXPECT_EQ(after.control_ratio, 4); }},
      {{"-s", "44", "-C", "100"}, [](const Settings& after) { EXPECT_EQ(after.control_ratio, 100); }},
      {{"-D", "5"},
       [](const Settings& after) { EXPECT_EQ(after.drum_channels, DEFAULT_DRUMS | channel_bit(5)); }},
      {{"-D", "0", "-D", "5"}, [](const Settings& after) { EXPECT_EQ(after.drum_channels, channel_bit(5)); }},
      {{"-D", "-10"}, [](const Settings& after) { EXPECT_EQ(after.drum_channels, channel_bit(16)); }},
      {{"-D", "1", "-D", "-16"},
       [](const Settings& after) { EXPECT_EQ(after.drum_channels, channel_bit(1) | channel_bit(10)); }},
      {{"-Q", "1", "-Q", "16"},
       [](const Settings& after) { EXPECT_EQ(after.quiet_channels, channel_bit(1) | channel_bit(16)); }},
      {{"-f"}, [](const Settings& after) { EXPECT_EQ(after.fast_decay, 0); }},
      {{"-f", "-f"}, [](const Settings& after) { EXPECT_EQ(after.fast_decay, 1); }},
      {{"-a", "-F", "-U"},
       [](const Settings& after) {
         EXPECT_EQ(after.antialiasing, 1);
         EXPECT_EQ(after.fast_panning, 1);
         EXPECT_EQ(after.unload_instruments, 1);
       }},
      {{"-A", "800", "-p", "48", "-I", "127", "-C", "255"},
       [](const Settings& after) {
         EXPECT_EQ(after.amplification, 800);
         EXPECT_EQ(after.polyphony, 48);
         EXPECT_EQ(after.default_program, 127);
         EXPECT_EQ(after.control_ratio, 255);
       }},
      {{"-A", "1", "-p", "1", "-I", "0", "-C", "1"},
       [](const Settings& after) {
         EXPECT_EQ(after.amplification, 1);
         EXPECT_EQ(after.polyphony, 1);
         EXPECT_EQ(after.default_program, 0);
         EXPECT_EQ(after.control_ratio, 1);
       }},
      {{"-P", long_patch},
       [](const Settings& after) { EXPECT_EQ(std::strlen(after.default_patch_file), 255u); }},
      {{"-B", "100", "-o", "out.raw"},
       [](const Settings&) {
         EXPECT_EQ(memory_output.buffer_fragments, 100);
         EXPECT_STREQ(memory_output.file_name, "out.raw");
       }},
      {{"-o", "first", "-o", "last"}, [](const Settings&) { EXPECT_STREQ(memory_output.file_name, "last"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FreshSynth run;
    MainResult result = run_main(run.synth, c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    c.check(run.settings);
  }
}

TEST_F(StartupTest, OutOfRangeValuesAreRefusedAndLeaveTheSetting) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-A", "0"}, "Amplification must be between 1 and 800\n"},
      {{"-A", "801"}, "Amplification must be between 1 and 800\n"},
      {{"-C", "0"}, "Control ratio must be between 1 and 255\n"},
      {{"-C", "256"}, "Control ratio must be between 1 and 255\n"},
      {{"-p", "49"}, "Polyphony must be between 1 and 48\n"},
      {{"-p", "abc"}, "Polyphony must be between 1 and 48\n"},
      {{"-I", "-1"}, "Default program must be between 0 and 127\n"},
      {{"-I", "128"}, "Default program must be between 0 and 127\n"},
      {{"-B", "101"}, "Buffer fragments must be between 0 and 100\n"},
      {{"-s", "3999"}, "Resampling frequency must be between 4000 and 65000\n"},
      {{"-s", "65001"}, "Resampling frequency must be between 4000 and 65000\n"},
      {{"-s", "-5"}, "Resampling frequency must be between 4000 and 65000\n"},
      {{"-s", "-99999999999999999999"}, "Resampling frequency must be between 4000 and 65000\n"},
      {{"-D", "-17"}, "Drum channel must be between 1 and 16, or between -1 and -16, or 0\n"},
      {{"-Q", "17"}, "Quiet channel must be between 1 and 16, or between -1 and -16, or 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FreshSynth run;
    MainResult result = run_main(run.synth, c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(c.message) + "Try quavelin -h for help\n");
    EXPECT_EQ(run.settings.amplification, 70);
    EXPECT_EQ(run.settings.control_ratio, 0);
    EXPECT_EQ(run.settings.polyphony, 32);
    EXPECT_EQ(run.settings.default_program, 0);
    EXPECT_EQ(run.settings.drum_channels, DEFAULT_DRUMS);
    EXPECT_EQ(run.settings.quiet_channels, 0u);
    EXPECT_EQ(memory_log.opens, 0);
  }
}

TEST_F(StartupTest, EveryErrorIsReportedBeforeTheOneHelpLine) {
  MainResult result = run_main(synth, {"-p", "0", "-Oz", "-A", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Polyphony must be between 1 and 48\n"
            "Playmode `z' is not compiled in.\n"
            "Amplification must be between 1 and 800\n"
            "Try quavelin -h for help\n");
}

TEST_F(StartupTest, HelpEndsAtOnceWithStatusZero) {
  MainResult result = run_main(synth, {"-p", "0", "-h", "-A", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Polyphony must be between 1 and 48\n");
  EXPECT_EQ(result.out.rfind("Quavelin version ", 0), 0u);
  EXPECT_NE(result.out.find("  quavelin [options] filename [...]\n"), std::string::npos);
  EXPECT_EQ(memory_log.opens, 0);
}

TEST_F(StartupTest, SelectOutputModeAppliesLettersInOrder) {
  struct Case {
    const char* text;
    int result;
    OutputMode* current;
    int32_t format;            // of the current mode afterwards
    int32_t dynamic_priority;  // of the current mode afterwards
    const char* err;
  };
  const int32_t S = FMT_SIGNED, W = FMT_16BIT, M = FMT_MONO, U = FMT_ULAW, X = FMT_BYTESWAP;
  const Case cases[] = {
      {"w", 0, &wave_output, S | W, 0, ""},
      {"w1M", 0, &wave_output, S | W | M, 0, ""},
      {"r8u", 0, &raw_output, 0, 0, ""},
      {"rU", 0, &raw_output, S | W | U, 0, ""},
      {"rUl8", 0, &raw_output, S, 0, ""},
      {"rMS", 0, &raw_output, S | W, 0, ""},
      {"rx", 0, &raw_output, S | W | X, 0, ""},
      {"rxx", 0, &raw_output, S | W, 0, ""},
      {"d", 0, &device_output, S | W, 1, ""},
      {"dn", 0, &device_output, S | W, 0, ""},
      {"z", 1, &memory_output, S | W, 0, "Playmode `z' is not compiled in.\n"},
      {"wM9S", 1, &wave_output, S | W | M, 0, "Unknown format modifier `9'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FreshSynth run;
    int result = 0;
    std::string err = stderr_of([&] { result = select_output_mode(run.synth, c.text); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(run.output.current_output, c.current);
    EXPECT_EQ(run.output.current_output->format, c.format);
    EXPECT_EQ(run.output.current_output->dynamic_priority, c.dynamic_priority);
  }
}

TEST_F(StartupTest, SelectInterfaceAppliesLettersInOrder) {
  struct Case {
    const char* text;
    int result;
    InterfaceMode* current;
    int verbosity;
    int trace_playing;
    const char* err;
  };
  const Case cases[] = {
      {"d", 0, &console_interface, 1, 0, ""},
      {"dvvq", 0, &console_interface, 2, 0, ""},
      {"dqq", 0, &console_interface, -1, 0, ""},
      {"dt", 0, &console_interface, 1, 1, ""},
      {"dtt", 0, &console_interface, 1, 0, ""},
      {"pv", 0, &panel_interface, 2, 0, ""},
      {"z", 1, &recording_interface, LVL_TRACE, 0, "Interface `z' is not compiled in.\n"},
      {"dvz", 1, &console_interface, 2, 0, "Unknown interface option `z'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FreshSynth run;
    int result = 0;
    std::string err = stderr_of([&] { result = select_interface(c.text); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(current_interface, c.current);
    EXPECT_EQ(current_interface->verbosity, c.verbosity);
    EXPECT_EQ(current_interface->trace_playing, c.trace_playing);
  }
}

TEST_F(StartupTest, RepeatedInterfaceOptionsAccumulate) {
  MainResult result = run_main(synth, {"-idt", "-idt", "-idvvq", "-h"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(current_interface, &console_interface);
  EXPECT_EQ(console_interface.verbosity, 2);
  EXPECT_EQ(console_interface.trace_playing, 0);
}

// Live playing queues few buffers unless -B says otherwise (a source at its
// end at once: the performance ends as it starts).
TEST_F(StartupTest, LivePlayingTakesItsOwnBufferCountUnlessOneIsGiven) {
  const std::string wave_name = path("live.wav");
  struct Case {
    std::vector<std::string> buffers;
    int expected;
  };
  for (const Case& c : {Case{{}, LIVE_DEFAULT_BUFFERS}, Case{{"-B", "6"}, 6}}) {
    FreshSynth run;
    std::vector<std::string> args = {"-Ow", "-o", wave_name};
    args.insert(args.end(), c.buffers.begin(), c.buffers.end());
    args.insert(args.end(), {"--live", "/dev/null"});
    const MainResult result = run_main(run.synth, args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(wave_output.buffer_fragments, c.expected) << c.buffers.size();
    EXPECT_EQ(wave_output.period_frames, LIVE_DEFAULT_PERIOD);
  }
}

TEST_F(StartupTest, OutputOptionsApplyToTheModeSelectedLast) {
  std::string wave_name = path("f.wav");
  run_main(synth, {"-o", wave_name, "-s", "44", "-B", "7", "-Ow"});
  EXPECT_EQ(output.current_output, &wave_output);
  EXPECT_EQ(wave_output.sample_rate, 44000);
  EXPECT_STREQ(wave_output.file_name, wave_name.c_str());
  EXPECT_EQ(wave_output.buffer_fragments, 7);
  EXPECT_EQ(memory_output.sample_rate, 22050);
}

int started_with_stdin, started_with_stdout;
int remember_start(EngineState&, int using_stdin, int using_stdout) {
  started_with_stdin = using_stdin;
  started_with_stdout = using_stdout;
  recording_interface.opened = 1;
  return 0;
}

// Options may follow file names; "-" names standard input, -o - standard output.
TEST_F(StartupTest, FileNamesGoToThePlaylistInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> played;
    int using_stdin;
    int using_stdout;
  };
  const Case cases[] = {
      {{}, {}, 0, 0},
      {{"x.mid", "-s", "44", "-", "y.mid"}, {"x.mid", "-", "y.mid"}, 1, 0},
      {{"-o", "-", "x.mid"}, {"x.mid"}, 0, 1},
      {{"-o", "-x", "x.mid"}, {"x.mid"}, 0, 0},
      {{"--", "-s"}, {"-s"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FreshSynth run;
    ScopedOverride<int (*)(EngineState&, int, int)> start(recording_interface.start, remember_start);
    started_with_stdin = started_with_stdout = -1;
    MainResult result = run_main(run.synth, c.args);
    EXPECT_EQ(result.status, c.played.empty() ? 0 : 1);  // no name is a song that plays
    EXPECT_EQ(recording_log.played, c.played);
    EXPECT_EQ(started_with_stdin, c.using_stdin);
    EXPECT_EQ(started_with_stdout, c.using_stdout);
  }
}

TEST_F(StartupTest, NormalRunOpensThenClosesThenStops) {
  MainResult result = run_main(synth, {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(memory_log.calls, (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(recording_interface.opened, 0);
}

int refuse_start(EngineState&, int, int) { return 1; }
int refuse_open(OutputMode*) { return -1; }

TEST_F(StartupTest, InterfaceThatCannotStartEndsWithStatus3) {
  ScopedOverride<int (*)(EngineState&, int, int)> start(recording_interface.start, refuse_start);
  MainResult result = run_main(synth, {});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "Couldn't open recording interface\n");
  EXPECT_EQ(memory_log.calls, std::vector<std::string>{});
}

TEST_F(StartupTest, OutputThatCannotOpenEndsWithStatus2) {
  ScopedOverride<int (*)(OutputMode*)> open(memory_output.open, refuse_open);
  MainResult result = run_main(synth, {});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Couldn't open memory output\n");
  EXPECT_EQ(recording_interface.opened, 0);  // stopped
  EXPECT_EQ(memory_log.closes, 0);
  EXPECT_EQ(settings.control_ratio, 0);  // nothing after the failed open
}

// ---- The configuration check ----

class ConfigCheckTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    std::filesystem::create_directories("lib");
    std::filesystem::create_directories("empty");
  }
};

TEST_F(ConfigCheckTest, SomeConfigurationMustBeRead) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  write_file("lib/quavelin.cfg", "bank 7\n");
  write_file("lib/extra.cfg", "bank 8\n");
  write_file("bad.cfg", "bogus\n");
  const Case cases[] = {
      {{}, 1},
      {{"-L", "lib"}, 0},
      {{"-L", "empty"}, 1},
      {{"-c", "lib/extra.cfg"}, 0},
      {{"-L", "lib", "-c", "extra.cfg"}, 0},
      {{"-c", "extra.cfg", "-L", "lib"}, 1},        // -c looked before lib was added
      {{"-c", "missing.cfg", "-c", "lib/extra.cfg"}, 1},
      {{"-c", "bad.cfg"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FreshSynth run;
    MainResult result = run_main(run.synth, c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 1) {
      EXPECT_TRUE(result.err.ends_with("Try quavelin -h for help\n")) << result.err;
      EXPECT_EQ(memory_log.opens, 0);
    }
  }
}

TEST_F(ConfigCheckTest, MissingDefaultFileIsReportedThroughTheInterface) {
  MainResult result = run_main(synth, {});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Try quavelin -h for help\n");
  EXPECT_TRUE(has_message("quavelin.cfg: No such file or directory", MSG_ERROR));
}

TEST_F(ConfigCheckTest, DefaultFileReadAgainAfterTheOptions) {
  write_file("lib/quavelin.cfg", "default cfg.pat\n");
  MainResult result = run_main(synth, {"-L", "lib", "-P", "cli.pat"});
  EXPECT_EQ(result.status, 0);
  EXPECT_STREQ(settings.default_patch_file, "cfg.pat");  // the second read comes after -P
  EXPECT_EQ(count_messages("Trying to open quavelin.cfg"), 2);
}

TEST_F(ConfigCheckTest, LastDefaultPatchWins) {
  write_file("quavelin.cfg", "default first.pat\n");
  write_file("x.cfg", "default cfg.pat\n");
  struct Case {
    std::vector<std::string> args;
    const char* patch;
  };
  const Case cases[] = {
      {{}, "first.pat"},
      {{"-P", "cli.pat"}, "cli.pat"},
      {{"-c", "x.cfg", "-P", "cli.pat"}, "cli.pat"},
      {{"-P", "cli.pat", "-c", "x.cfg"}, "cfg.pat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FreshSynth run;
    EXPECT_EQ(run_main(run.synth, c.args).status, 0);
    EXPECT_STREQ(run.settings.default_patch_file, c.patch);
  }
}

TEST_F(ConfigCheckTest, SearchOrderWithTwoDirectories) {
  run_main(synth, {"-L", "a", "-L", "b", "-c", "missing.cfg"});
  std::vector<std::string> tried;
  for (const auto& text : messages_starting_with("Trying to open "))
    if (text.ends_with("missing.cfg")) tried.push_back(text);
  EXPECT_EQ(tried, (std::vector<std::string>{
                       "Trying to open missing.cfg", "Trying to open b/missing.cfg",
                       "Trying to open a/missing.cfg",
                       "Trying to open " QUAVELIN_DATA_DIR "/missing.cfg"}));
}

}  // namespace
