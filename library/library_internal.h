// The library's inside view: what library/quavelin.cpp (handles, errors,
// notices) offers the library's other files. Each synthesizer record owns a
// live events record (library/live_events.cpp) from its start to its end;
// song control (library/song_control.cpp) reaches the engine and the song
// steps behind a handle. For library/ only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "quavelin/quavelin.h"

struct Synth;
struct SynthRecord;
struct LiveEvents;

// The record of a synthesizer's handle, or null after setting the thread's
// error (any thread: looking a handle up takes no lock).
SynthRecord* library_find_synth(const quavelin_synth* handle);
Synth* library_synth_of(SynthRecord* synth);
LiveEvents* library_live_events_of(SynthRecord* synth);
bool library_song_open(const SynthRecord* synth);
// Sets the error of the synthesizer, or of the calling thread when synth is null.
[[gnu::format(printf, 2, 3)]] void library_set_error(SynthRecord* synth, const char* format, ...);
// What earlier render calls raised, to the callback (a call that is not a render).
void library_hand_on_notices(SynthRecord* synth);
// Runs body(context) with allocation failures turned into the synthesizer's
// error and the result failed, as every entry of the library does.
long library_guarded(SynthRecord* synth, long failed, long (*body)(void* context), void* context);

// While one lives, the synthesizer's messages go to its ring of notices:
// what a render call raises waits there for the next call that is not one.
class LibraryNoticesHeld {
 public:
  explicit LibraryNoticesHeld(SynthRecord* synth);
  ~LibraryNoticesHeld();
  LibraryNoticesHeld(const LibraryNoticesHeld&) = delete;
  LibraryNoticesHeld& operator=(const LibraryNoticesHeld&) = delete;

 private:
  SynthRecord* synth_;
};

// ---- Live events (library/live_events.cpp) ----
constexpr long LIVE_QUEUE_DEFAULT = 4096;  // events the queue holds unless set
constexpr long LIVE_QUEUE_MIN = 16;
constexpr long LIVE_QUEUE_MAX = 1L << 20;
// A record with an empty queue of the size (a power of two); null when out of memory.
LiveEvents* new_live_events(long queue_events);
void delete_live_events(LiveEvents* live);
// A new queue of another size, its events and counts lost (never while
// another thread sends). 0, or -1 for a size outside the range or out of memory.
int resize_live_queue(SynthRecord* synth, long queue_events);
// With a song open, the events of a song render call. At its start, the
// queue is taken; true when the song renders in step with the call (its
// steps end where events fall and where the call ends): once an event was
// ever sent to the synthesizer, or from every song's start when set so.
bool live_song_call_start(SynthRecord* synth);
// Applies the taken events due at or before the call's frame; the frame of
// the next one, or LONG_MAX when none is left.
long apply_live_events_due(SynthRecord* synth, long frame);
// At the call's end: the events not applied wait for the next call's start.
void live_song_call_end(SynthRecord* synth);
// Whether every song renders in step from its start (0 or 1); 0, or -1.
int set_songs_in_step(SynthRecord* synth, long value);

// ---- Song control (library/song_control.cpp) ----
struct EngineState;
struct SongSteps;

// What a handle stands for; engine null when it stands for nothing (the
// thread's error then says why).
struct LibraryTarget {
  EngineState* engine;
  SongSteps* steps;   // the song's steps, or null for a synthesizer
  void* owner;        // the synthesizer's record, for library_error
  long pending_frames;  // of a song: frames rendered but not handed over yet
};
// A song's or a synthesizer's target, with the notices of the last render
// calls handed on first (neither is a render call).
LibraryTarget library_song_target(quavelin_song* handle);
LibraryTarget library_song_target_const(const quavelin_song* handle);  // no notices handed on
LibraryTarget library_synth_target(quavelin_synth* handle);
// Sets the target's synthesizer's last error.
[[gnu::format(printf, 2, 3)]] void library_error(const LibraryTarget& target, const char* format, ...);
// Names a font whose bytes are copied, for the synthesizer's next song; 0, or
// -1 (out of memory, with the error set).
int library_add_font_bytes(const LibraryTarget& target, const void* data, size_t size);
