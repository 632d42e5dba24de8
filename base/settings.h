// Base: the settings block that start-up writes and every
// subsystem reads.
// Threads: written on the main thread during start-up (and amplification by
// the player thread's volume command); the player thread reads them.
#pragma once

#include <cstdint>

constexpr int PATCH_NAME_SIZE = 256;        // default_patch_file: 255 characters and a zero
constexpr int MAX_POLYPHONY = 48;
constexpr int MAX_AMPLIFICATION = 800;      // percent

extern int polyphony;             // voices the engine may sound at once, 1..48
extern int control_ratio;         // output samples per control update, 1..255; 0 = derive from rate
extern int amplification;         // master amplification, percent
extern uint32_t drum_channels;    // bit n-1: MIDI channel n plays from the drum sets
extern uint32_t quiet_channels;   // bit n-1: events of MIDI channel n are dropped
extern int default_program;       // 0..127; -1 while the default patch replaces every program
extern char default_patch_file[PATCH_NAME_SIZE];
extern int antialiasing;
extern int fast_decay;
extern int fast_panning;
extern int unload_instruments;
extern const char* program_name;  // argument 0 after its last '/'

// Restores every setting to its start value.
void reset_settings();
