// The player thread's message queue: the window thread posts user requests,
// the player thread reads them while idle and between blocks. Any thread may
// post; only the player thread reads, looks and removes.
#pragma once

#include <cstdint>

struct QueueMessage {
  int32_t id;       // PQ_* (ui/panel.h) or MEDIA_NOTIFY
  intptr_t first;   // first parameter, as posted
  intptr_t second;  // second parameter, as posted
};

// Appends a message; never blocks. Returns 0, or -1 when the queue was closed.
int queue_post(int32_t id, intptr_t first, intptr_t second);
// Removes and returns the first message, waiting while the queue is empty.
// Returns 0, or -1 once the queue is closed and empty (the end of the queue).
int queue_read(QueueMessage* out);
// Copies the first message without removing it: 1 when one was queued, else 0.
int queue_peek(QueueMessage* out);
// Waits until a message is queued (or the queue is closed).
void queue_wait();
// The same for at most milliseconds: 1 when a message is queued or the queue
// is closed, 0 when the time ran out first.
int queue_wait_for(int milliseconds);
// Removes the first message, if any.
void queue_remove();
// Ends the queue: waiting readers return, later posts fail.
void queue_close();
// Empties and reopens the queue (tests).
void reset_player_queue();
