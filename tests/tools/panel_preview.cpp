// For pictures and timings of the control panel. With arguments it is the
// program itself (quavelin's command line) plus a user who selects the second
// entry and presses Play once the panel shows the list, and closes the panel
// after QUAVELIN_PREVIEW_CLOSE seconds if that is set. Without arguments it
// opens the panel with three made-up entries, the second shown 1:05 into a
// 2:40 song.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "driver/driver.h"
#include "engine/synth.h"
#include "output/output.h"
#include "platform/platform.h"
#include "platform/player_queue.h"
#include "ui/panel.h"
#include "ui/panel_sync.h"
#include "ui/panel_window.h"

namespace {

constexpr int PLAYED_ENTRY = 1;

// Waits for the list to fill, then plays the entry as a user would.
void press_play() {
  for (int tries = 0; tries < 600; ++tries) {
    bool pressed = false;
    run_on_window([&] {
      QListWidget* list = panel_window->ui.playList;
      if (list->count() <= PLAYED_ENTRY) return;
      list->setCurrentRow(PLAYED_ENTRY);
      panel_window->ui.playButton->click();
      pressed = true;
    });
    if (pressed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // QUAVELIN_PREVIEW_CLOSE=seconds: the user then closes the panel.
  const char* close_after = std::getenv("QUAVELIN_PREVIEW_CLOSE");
  if (!close_after) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(int(std::atof(close_after) * 1000)));
  run_on_window([] { panel_window->close(); });
}

int show_made_up_song() {
  panel_event = event_create(0);
  std::thread window(window_thread_main);
  panel_gate_wait(60000);
  if (!panel_view) {
    window.join();
    return 3;
  }
  char a[] = "/home/music/joplin_maple_leaf_rag.mid";
  char b[] = "/home/music/beethoven_sym5_mvt1.mid";
  char c[] = "/home/music/recorded_piano.flac";
  char* names[] = {a, b, c};
  panel_view->append_entries(3, names);

  constexpr uint32_t per_second = 44100 * 4;
  units_per_second.store(per_second);
  units_per_minute.store(60 * per_second);
  total_units.store(160 * per_second);
  total_samples.store(160 * 44100);
  ticks_valid.store(1);
  panel_view->enable_transport(1);
  panel_view->set_file_name(b);
  panel_view->set_total_text("2:40");
  panel_view->redraw_slider();
  play_kind.store(PLAY_MIDI);
  mark_heard_units(65 * per_second);
  panel_view->start_position_timer();

  QueueMessage message;
  while (queue_read(&message) == 0 && message.id != PQ_QUIT) {
  }
  panel_gate_post();
  window.detach();  // it waits for the process to end
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return show_made_up_song();
  std::thread user(press_play);
  user.detach();
  Synth* synth = new_synth(&device_output);
  if (!synth) return EXIT_ALLOC_FAILURE;
  select_synth_output(synth, &device_output);
  const int status = quavelin_main(synth, argc, argv);
  delete_synth(synth);
  return status;
}
