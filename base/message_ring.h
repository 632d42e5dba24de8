// Base: notices raised where nothing may print (the render thread of live
// playing, the JACK process callback, a library render call) kept in a ring
// of fixed size until a thread that may print hands them on.
// Threads: one thread raises notices (through the ring's target), one other
// drains them; neither waits for the other, allocates or makes a system call.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/message.h"

constexpr int MESSAGE_RING_SLOTS = 64;        // notices held at once; more are counted as dropped
constexpr int MESSAGE_RING_TEXT_SIZE = 192;   // bytes of one notice's text, with its zero

struct Notice {
  int type;
  int level;
  char text[MESSAGE_RING_TEXT_SIZE];  // formatted, cut at the size
};

struct MessageRing {
  Notice slots[MESSAGE_RING_SLOTS];
  std::atomic<uint32_t> written{0};  // notices raised (the raising thread's count)
  std::atomic<uint32_t> read{0};     // notices handed on (the draining thread's count)
  std::atomic<uint32_t> dropped{0};  // raised while the ring was full, since the last drain
  // Information, warnings and texts above this level are not kept (they would
  // be dropped where the ring is drained): no time goes into formatting them.
  std::atomic<int> keep_level{LVL_TRACE};
  MessageTarget target{};            // what message_ring_target returns
};

// The ring, empty, keeping every level, with its target set up (call before
// either thread uses it).
void message_ring_init(MessageRing* ring);
// Keeps information, warnings and texts only up to level (errors always);
// the raising thread's next notices follow it.
void message_ring_keep_up_to(MessageRing* ring, int level);
// A target whose messages are formatted into the ring: what the records the
// render thread works on carry in place of the synthesizer's own target.
const MessageTarget* message_ring_target(MessageRing* ring);
// Hands every notice held, in the order raised, to `to` (null: the installed
// sink), then one warning with the count of those dropped if any were.
// Returns the number of notices handed on.
int message_ring_drain(MessageRing* ring, const MessageTarget* to);
