// The notice ring: a single-producer, single-consumer ring of formatted
// notices. The raising thread owns `written` and the slot it fills; the
// draining thread owns `read`; each publishes its count with release and
// reads the other's with acquire.
#include "base/message_ring.h"

#include <cstdio>

namespace {

int raise_notice(void* context, int type, int level, const char* format, va_list args) {
  auto* ring = static_cast<MessageRing*>(context);
  const bool filtered = type == MSG_INFO || type == MSG_WARNING || type == MSG_TEXT;
  if (filtered && level > ring->keep_level.load(std::memory_order_relaxed)) return 0;
  const uint32_t written = ring->written.load(std::memory_order_relaxed);
  if (written - ring->read.load(std::memory_order_acquire) >= uint32_t(MESSAGE_RING_SLOTS)) {
    ring->dropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  Notice& notice = ring->slots[written % MESSAGE_RING_SLOTS];
  notice.type = type;
  notice.level = level;
  std::vsnprintf(notice.text, sizeof notice.text, format, args);  // formats in place: no allocation
  ring->written.store(written + 1, std::memory_order_release);
  return 0;
}

}  // namespace

void message_ring_init(MessageRing* ring) {
  ring->written.store(0);
  ring->read.store(0);
  ring->dropped.store(0);
  ring->keep_level.store(LVL_TRACE);
  ring->target = MessageTarget{raise_notice, ring};
}

void message_ring_keep_up_to(MessageRing* ring, int level) { ring->keep_level.store(level); }

const MessageTarget* message_ring_target(MessageRing* ring) { return &ring->target; }

int message_ring_drain(MessageRing* ring, const MessageTarget* to) {
  const uint32_t written = ring->written.load(std::memory_order_acquire);
  uint32_t read = ring->read.load(std::memory_order_relaxed);
  int handed = 0;
  for (; read != written; read++, handed++) {
    const Notice& notice = ring->slots[read % MESSAGE_RING_SLOTS];
    message(to, notice.type, notice.level, "%s", notice.text);
    ring->read.store(read + 1, std::memory_order_release);  // the slot may be filled again
  }
  if (const uint32_t dropped = ring->dropped.exchange(0, std::memory_order_relaxed))
    message(to, MSG_WARNING, LVL_VERBOSE, "%u notices were dropped: too many at once", unsigned(dropped));
  return handed;
}
