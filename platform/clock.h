// Deadlines on the monotonic clock, for the platform layer's timed waits.
#pragma once

#include <ctime>

// The monotonic time milliseconds from now.
inline timespec deadline_after(int milliseconds) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += milliseconds / 1000;
  t.tv_nsec += long(milliseconds % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

inline bool deadline_passed(const timespec& deadline) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec > deadline.tv_sec ||
         (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec);
}
