// Base: the settings block that start-up writes and every
// subsystem reads.
// Threads: a synthesizer's block is written while it is set up and by its
// player thread (the volume command), and read by the thread that plays it.
#pragma once

#include <cstdint>

constexpr int PATCH_NAME_SIZE = 256;        // default_patch_file: 255 characters and a zero
constexpr int MAX_POLYPHONY = 48;
constexpr int MAX_CONTROL_RATIO = 255;       // output samples per control update
constexpr int MAX_AMPLIFICATION = 800;      // percent
constexpr int MIN_FONT_VOICES = 16;         // SoundFont voices' own pool, --font-voices
constexpr int MAX_FONT_VOICES = 1024;
constexpr int MAX_INTERPOLATION = 2;        // --interpolation: 0 linear, 1 cubic, 2 sinc

// One synthesizer's settings, with their start values.
struct Settings {
  int polyphony = 32;           // voices the engine may sound at once, 1..48
  int control_ratio = 0;        // output samples per control update, 1..255; 0 = derive from rate
  int amplification = 70;       // master amplification, percent
  // bit n-1: MIDI channel n plays from the drum sets (channels 10 and 16)
  uint32_t drum_channels = (1u << 9) | (1u << 15);
  // Set once -D or the library's option chose the drum channels; otherwise a
  // font read makes them General MIDI's channel 10 alone.
  bool drum_channels_chosen = false;
  uint32_t quiet_channels = 0;  // bit n-1: events of MIDI channel n are dropped
  int default_program = 0;      // 0..127; -1 while the default patch replaces every program
  char default_patch_file[PATCH_NAME_SIZE] = {};
  int antialiasing = 0;
  int fast_decay = 1;
  int fast_panning = 0;
  int unload_instruments = 0;
  // Send effects and the limiter: -1 on for songs that play font voices
  // (off for songs played from patches alone), 0 off, 1 on.
  int reverb = -1;
  int reverb_level = 64;        // 0..127, the return level a song starts with
  int chorus = -1;
  int chorus_level = 64;
  int limiter = -1;
  int font_voices = 256;        // SoundFont voices the engine may sound at once (their own pool)
  // What bank select means while a font is in use (midi.h's BankSelectMode):
  // 0 by the reset the song sent, 1 GS, 2 XG, 3 GM2.
  int bank_select = 0;
  // A tuning file's table (--tuning), which every voice plays: each key's
  // offset from equal temperament in cents. Unused while tuning_given is 0.
  int tuning_given = 0;
  float tuning_cents[128] = {};
  int interpolation = 0;        // SoundFont voices' resampling: 0 linear, 1 cubic, 2 sinc
};

extern const char* program_name;  // argument 0 after its last '/'

// The Settings::interpolation value of a name (linear, cubic, sinc), or -1.
int interpolation_method(const char* name);

// Restores every setting to its start value (and the program's name).
void reset_settings(Settings* settings);
