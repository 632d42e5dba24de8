// The texts a renderer's notice ring holds, taken out: what the status
// thread would print.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/message_ring.h"

inline std::vector<std::string> take_held_notices(MessageRing* ring) {
  std::vector<std::string> texts;
  MessageTarget to{[](void* context, int, int, const char* format, va_list args) {
                     char text[MESSAGE_RING_TEXT_SIZE + 64];
                     std::vsnprintf(text, sizeof text, format, args);
                     static_cast<std::vector<std::string>*>(context)->push_back(text);
                     return 0;
                   },
                   &texts};
  message_ring_drain(ring, &to);
  return texts;
}
