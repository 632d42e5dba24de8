// Helpers for the driver tests: a fixture that works inside its own temporary
// directory, standard error capture around in-process calls, a gzip helper and
// in-process runs of the whole start-up sequence.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

// A QuavelinTest whose working directory is a fresh temporary directory `dir`
// for the length of the test; bank tables filled by configuration files are
// emptied again afterwards.
class DriverTest : public QuavelinTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;

 private:
  std::string saved_directory_;
};

// Frees every patch name the configuration stored and the tables it created.
struct BankState;
void clear_bank_tables(BankState& banks);

// Compresses bytes with the system's gzip into path; false when gzip failed.
bool write_gzip_file(const std::string& path, const std::string& bytes);

// Texts of the recorded messages that begin with prefix, in order.
std::vector<std::string> messages_starting_with(const std::string& prefix);

// The start-up sequence run in this process, standard output and error captured;
// the argument strings live until the next call.
struct MainResult {
  int status;
  std::string out;
  std::string err;
};
MainResult run_main(Synth* synth, const std::vector<std::string>& args);

// Standard error written while the function ran.
template <typename Function>
std::string stderr_of(Function function) {
  ::testing::internal::CaptureStderr();
  function();
  return ::testing::internal::GetCapturedStderr();
}
