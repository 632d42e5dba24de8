// Stopping on SIGINT, SIGTERM and SIGHUP: the first signal is noted for the player,
// a second one ends the program at once, and the earlier handlers come back.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "driver/driver.h"

namespace {

using StopSignals = ::testing::Test;

TEST_F(StopSignals, FirstSignalIsNotedAndTheEarlierHandlerComesBack) {
  std::signal(SIGHUP, SIG_DFL);  // whatever this test program was started with
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    reset_stop_signal();
    struct sigaction before;
    sigaction(number, nullptr, &before);
    catch_stop_signals();
    EXPECT_EQ(stop_signal(), 0);
    std::raise(number);
    EXPECT_EQ(stop_signal(), number);
    release_stop_signals();
    struct sigaction after;
    sigaction(number, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
  reset_stop_signal();
}

TEST_F(StopSignals, AHangUpIgnoredAtStartStaysIgnored) {
  reset_stop_signal();
  struct sigaction before;
  sigaction(SIGHUP, nullptr, &before);
  std::signal(SIGHUP, SIG_IGN);
  catch_stop_signals();
  std::raise(SIGHUP);
  EXPECT_EQ(stop_signal(), 0);
  release_stop_signals();
  sigaction(SIGHUP, &before, nullptr);
}

TEST_F(StopSignals, SecondSignalEndsTheProgramAtOnce) {
  EXPECT_EXIT(
      {
        reset_stop_signal();
        catch_stop_signals();
        std::raise(SIGINT);
        std::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
