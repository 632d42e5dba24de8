// The control panel interface: state shared by the player thread and the
// window thread, the player queue messages, and the view requests the player
// thread makes to the window thread. Pause and the heard position go through
// the output's own operations (output/output.h).
//
// Threads: the player (main) thread runs the interface record's operations;
// the window thread owns every widget and reads the shared words below; each
// word has one writer at a time and is read without locks (std::atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// ---- Player queue messages (posted by the window thread) ----
enum PlayerQueueMessage : int32_t {
  PQ_QUIT = 0x1001,
  PQ_PLAY = 0x1002,      // first: owned name buffer (malloc, sized to the name), second: entry index
  PQ_PAUSE = 0x1003,
  PQ_STOP = 0x1004,
  PQ_RESTART = 0x1005,
  PQ_SKIP = 0x1006,
  PQ_JUMP = 0x1007,      // first: slider arm position in pixels
  PQ_PREVIOUS = 0x1008,
  PQ_SEEK = 0x1009,      // first: 1 forward, 0 back
  PQ_RESUME = 0x100C,
  PQ_POSITION = 0x100D,  // first: position in microseconds (the desktop's SetPosition and Seek)
  MEDIA_NOTIFY = 0x0500, // first: (user parameter << 16) | notification code
};
constexpr int MEDIA_NOTIFY_TAG = 22;
constexpr int MESSAGE_TEXT_SIZE = 200;    // formatted message held on the stack; longer ones are allocated
constexpr char MESSAGE_ELISION[] = "...";  // stands for the middle of a text too long to show
constexpr int MESSAGE_IMPORT_SIZE = 122;  // one Messages window append: text, CR, space, zero
constexpr int POSITION_TIMER_MS = 100;
constexpr int EXIT_WAIT_MS = 10000;       // the window thread's wait for the player at exit

enum PlayKind : int { PLAY_IDLE = 0, PLAY_MIDI = 1, PLAY_MEDIA = 2 };
// The Repeat control: what follows an entry that played to its end.
enum RepeatMode : int {
  REPEAT_OFF = 0,  // Auto Play decides
  REPEAT_ONE = 1,  // the same entry again
  REPEAT_ALL = 2,  // the next one, round the list, with or without Auto Play
};

// ---- Shared state ----
struct EventSem;
// The start-up and exit handshakes between the two threads. Created by the
// player thread when the panel first starts, kept for the run.
extern std::atomic<EventSem*> panel_event;
// 1 while Pause holds what plays (the label reads Resume); window thread. A
// MIDI song is held by the output (pause_output), a media file by its player.
extern std::atomic<int> paused;
extern std::atomic<int> play_kind;           // PLAY_*; player thread
extern std::atomic<uint32_t> total_units;    // length of the item in heard units
extern std::atomic<int32_t> total_samples;   // length of the song in samples
extern std::atomic<uint32_t> units_per_second;
extern std::atomic<uint32_t> units_per_minute;
extern std::atomic<int> ticks_valid;         // the slider's minute ticks may be drawn
extern std::atomic<int> slider_guard;        // 1: slider moves are the user's; starts at 1
extern std::atomic<int> slider_max;          // highest arm position, pixels; window thread
extern std::atomic<int> messages_open;       // a Messages window shows the log; window thread
extern std::atomic<int> no_display;          // the window thread found no display; window thread
// The master amplification (percent, as the engine's settings count it): the
// one the panel asks for (window thread) and the one the engine plays with
// (player thread). While they differ the player sends the engine CMD_VOLUME.
extern std::atomic<int> wanted_amplification;
extern std::atomic<int> engine_amplification;

// The log is read without a lock: a node is complete before it is linked, and
// the links are atomic, so `for (MessageNode* n = message_log; n; n = n->next)`
// is safe on any thread while messages are being appended.
struct MessageNode {
  std::atomic<MessageNode*> next;
  char text[1];  // with its zero; the node is allocated to fit
};
extern std::atomic<MessageNode*> message_log;  // appended by message(); kept for the run

// Where the listener is in the item, in its units: set by the player when an
// item starts, jumps or seeks; a MIDI song's place then moves on with what the
// output plays. Any thread.
void mark_heard_units(uint32_t units);
uint32_t heard_units();

// a * b / d with a 64-bit product and a 32-bit quotient; 0 when d is 0.
uint32_t scale_units(uint32_t a, uint32_t b, uint32_t d);

// One Messages window append: the text, then a carriage return and a space,
// into buffer (MESSAGE_IMPORT_SIZE bytes); a text too long loses its middle,
// never its end. Returns the characters to import.
int message_import_text(const char* text, char* buffer);

// ---- View requests made by the player thread ----
// Each is carried out on the window thread before it returns, except
// append_entries and append_message_text, which are posted (in order). After
// the window thread has left its loop every request returns at once and does
// nothing (reads give 0 or ""). A test double records them.
struct PanelView {
  void (*append_entries)(int count, char** names);
  // The name of entry index, its bytes as given (malloc'd, the caller frees
  // it); null past the end.
  char* (*entry_name)(int index);
  int (*entry_count)();
  int (*auto_play_checked)();
  int (*random_checked)();
  void (*enable_transport)(int enabled);  // Pause, Stop, Restart, Skip, Back, Prev, F Fwd
  void (*set_file_name)(const char* text);
  void (*set_elapsed_text)(const char* text);
  void (*set_total_text)(const char* text);
  void (*set_slider_arm)(int pixel);
  void (*redraw_slider)();
  void (*start_position_timer)();
  void (*stop_position_timer)();
  void (*reset_last_shown)();                     // forget the last shown counter
  void (*append_message_text)(const char* text);  // to the open Messages window(s)
  // Closes the panel as the user would, so the window thread leaves its loop
  // and posts PQ_QUIT. stop uses it when the program ends before the user
  // closed the panel (the sound device failed to open, a fatal error).
  void (*close_panel)();
  // Fills the list with the one kept from the last run; entries whose file has
  // gone are dropped (a -v line each). May be null (nothing kept).
  void (*restore_kept_list)();
  // Shows text in a message box over the panel and waits for its OK: the
  // output failed to open and the program is about to end. May be null.
  void (*show_failure)(const char* text);
  // The song playing changed (see now_playing). May be null.
  void (*now_playing_changed)();
  // Ends Qt on the window thread and waits for it, from a thread that cannot
  // take part in the closing handshake (a fatal error elsewhere is about to
  // end the process). May be null.
  void (*finish_before_exit)();
  // The entry at index starts playing (-1: none plays any more). May be null.
  void (*playing_entry)(int index);
  // The entry at index could not be played, for the reason given (the error
  // it logged, or "" when it logged none). May be null.
  void (*entry_failed)(int index, const char* reason);
  // The Repeat control's choice (RepeatMode). May be null (off).
  int (*repeat_mode)();
};
extern const PanelView* panel_view;

// The window thread's body: creates the application and the panel, posts
// panel_event once the panel exists, runs until the panel closes. It lives in
// the control panel's module (PANEL_MODULE_NAME), which registers it as it
// loads; the program loads the module only to open the panel.
void window_thread_main();
void register_panel_window(void (*body)());
constexpr const char* PANEL_MODULE_NAME = "quavelin-panel.so";
// True when a display (or an explicit Qt platform) is named in the environment.
bool display_named();

void reset_panel_state();

// ---- The song playing, for the desktop's media widgets ----
// Written by the player thread, read by the window thread, under a lock.
struct NowPlaying {
  std::string path;       // as played; empty while nothing plays
  std::string title;      // the song's first text or track name; empty when it has none
  int64_t length_us = 0;  // 0 until known
  uint32_t serial = 0;    // counts the songs started, for the track id
};
NowPlaying now_playing();
void set_now_playing(const char* path);  // a new song: no title, no length yet
void set_now_playing_title(const char* title);  // the first one given is kept
void set_now_playing_length(int64_t length_us);
// The name shown for what plays: its title, else the file name without folders.
std::string now_playing_title(const NowPlaying& playing);
