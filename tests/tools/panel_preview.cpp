// Opens the control panel with three entries, the second one shown as playing
// 1:05 into a 2:40 song, for pictures of the panel. Runs until the panel is
// closed. The view requests are the ones the player makes.
#include <thread>

#include "platform/player_queue.h"
#include "ui/panel.h"
#include "platform/platform.h"
#include "ui/panel_sync.h"

int main() {
  panel_gate_reset();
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
  played_bytes.store(65 * per_second);
  panel_view->start_position_timer();

  QueueMessage message;
  while (queue_read(&message) == 0 && message.id != PQ_QUIT) {
  }
  panel_gate_post();
  window.join();
  return 0;
}
