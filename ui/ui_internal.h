// What only the interfaces and their tests use: the control panel's play
// sequence, its media path, the message log and the replaceable pieces.
#pragma once

#include <cstddef>
#include <cstdint>

struct EngineState;

// The panel's output while a play list runs, for the window thread: pause and
// resume it, and the bytes heard through it (0 while none plays).
// The engine the panel shows: start sets it, and the tests that drive the
// panel's window without starting the interface.
void show_engine_in_panel(EngineState* engine);
void pause_panel_output();
void resume_panel_output();
uint32_t panel_output_position();

// Plays entries from the list starting with the one in name (a buffer from
// malloc, freed here) at index, until the sequence ends.
void play_from_list(char* name, int index);
// Plays a file through the media player; a PlayerCommand code, or -1 when the
// file could not be opened (the reason goes to the message log).
int play_media_file(const char* name);
// 1 when the entry's name marks it as a MIDI file (".mid" or ".MID" anywhere).
int is_midi_entry(const char* name);

// Appends a message's text to message_log (ui/panel_state.cpp).
void log_message(const char* text);

// Replaceable for tests: how a MIDI entry is played (play_one_file) and the
// window thread's body (window_thread_main, once the panel's module has
// registered it).
extern int (*play_midi_entry)(EngineState& engine, const char* name);
extern void (*panel_window_body)();

constexpr size_t WINDOW_STACK_BYTES = size_t(8) << 20;  // the window thread runs the GUI toolkit

// Empties the player queue, freeing the name buffers of queued PQ_PLAY messages.
void drop_queued_messages();
