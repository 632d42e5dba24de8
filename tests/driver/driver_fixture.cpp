// Helpers for the driver tests.
#include "driver/driver_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.h"
#include "instruments/instruments.h"

extern char** environ;

void DriverTest::SetUp() {
  QuavelinTest::SetUp();
  dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  saved_directory_ = std::filesystem::current_path();
  std::filesystem::current_path(dir);
}

void DriverTest::TearDown() {
  clear_bank_tables(banks);
  if (!saved_directory_.empty()) std::filesystem::current_path(saved_directory_);
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  QuavelinTest::TearDown();
}

void clear_bank_tables(BankState& banks) {
  for (BankTable** list : {banks.tone_bank_list, banks.drum_set_list}) {
    for (int number = 0; number < BANK_COUNT; number++) {
      BankTable* table = list[number];
      if (!table) continue;
      for (BankEntry& slot : table->entry) {
        std::free(slot.patch_name);
        slot = BankEntry{};
      }
      if (number != 0) {
        std::free(table);
        list[number] = nullptr;
      }
    }
  }
}

bool write_gzip_file(const std::string& path, const std::string& bytes) {
  std::string plain = path + ".plain";
  write_file(plain, bytes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, plain.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const char* argv[] = {"gzip", "-c", "-n", nullptr};
  pid_t child = 0;
  int failure = posix_spawnp(&child, "gzip", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (failure == 0) waitpid(child, &status, 0);
  std::remove(plain.c_str());
  return failure == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> messages_starting_with(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& m : recording_log.messages)
    if (m.text.compare(0, prefix.size(), prefix) == 0) found.push_back(m.text);
  return found;
}

MainResult run_main(Synth* synth, const std::vector<std::string>& args) {
  // Kept until the next run, as the program keeps its arguments (the -o name).
  static std::vector<std::string> words;
  static std::vector<char*> argv;
  words = {"/usr/bin/quavelin"};
  words.insert(words.end(), args.begin(), args.end());
  argv.clear();
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = quavelin_main(synth, int(words.size()), argv.data());
  std::fflush(stdout);
  MainResult result{status, ::testing::internal::GetCapturedStdout(),
                    ::testing::internal::GetCapturedStderr()};
  return result;
}
