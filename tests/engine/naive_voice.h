// The deliberately naive per-sample resampler the fast one is compared with,
// and random voices to compare them on (shared by the resampler and the voice
// kernel tests).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "engine/resampler_fixture.h"
#include "instruments/instruments.h"

namespace hand_voice {

// Per-sample versions of the resamplers, written for plainness: one position
// test per output sample, reflections one at a time.
struct Naive {
  EngineState& engine;
  int voice;
  VoiceState& v;
  const PatchSample& s;
  std::vector<int16_t> out;

  Naive(EngineState& playing, int n)
      : engine(playing), voice(n), v(engine.voices[n]), s(*engine.voices[n].cur_sample) {}

  void produce(int64_t pos) {
    int64_t i = pos / FRAC_ONE, f = pos % FRAC_ONE;
    int32_t x = s.pcm[i], y = s.pcm[i + 1];
    int32_t d = (y - x) * int32_t(f);
    int32_t q = d >= 0 ? d / FRAC_ONE : -((-d + FRAC_ONE - 1) / FRAC_ONE);  // floor
    out.push_back(int16_t(x + q));
  }

  void finish() {
    v.state = VS_IDLE;
    engine.player_callbacks->show_note(engine.player_callbacks->context, voice);
  }

  void one_shot(int32_t count) {
    int64_t pos = v.pos, end = s.data_end;
    int32_t step = std::abs(v.step);
    while (int32_t(out.size()) < count && pos <= end) {
      produce(pos);
      pos += step;
    }
    v.pos = int32_t(pos);
    if (pos > end) {
      finish();
      if (!out.empty()) out.pop_back();
    }
  }

  void one_shot_vibrato(int32_t count) {
    int64_t pos = v.pos;
    int32_t step = std::abs(v.step);
    while (int32_t(out.size()) < count) {
      if (v.vib_countdown == 0) {
        v.vib_countdown = v.vib_period;
        step = next_vibrato_step(engine, voice, 0);
      } else {
        v.vib_countdown--;
      }
      produce(pos);
      pos += step;
      if (pos >= s.data_end) {
        finish();
        out.pop_back();
        break;
      }
    }
    v.pos = int32_t(pos);
    v.step = step;
  }

  // Renews the vibrato step when its countdown has run out; true when it did.
  bool renew(int32_t& step, bool keep_direction) {
    if (!v.vib_period || v.vib_countdown != 0) return false;
    v.vib_countdown = v.vib_period;
    step = next_vibrato_step(engine, voice, keep_direction && step < 0);
    return true;
  }

  void forward(int32_t count) {
    int64_t pos = v.pos, from = s.loop_from, to = std::min(s.loop_to, s.data_end);
    int32_t step = std::abs(v.step);
    while (int32_t(out.size()) < count) {
      renew(step, false);
      while (pos > to) pos -= to - from;
      produce(pos);
      pos += step;
      if (v.vib_period) v.vib_countdown--;
    }
    v.pos = int32_t(pos);
    v.step = step;
  }

  static void reflect_once(int64_t& pos, int32_t& step, int64_t from, int64_t to) {
    if (pos >= to) {
      pos = 2 * to - pos;
      step = -step;
    } else if (pos <= from) {
      pos = 2 * from - pos;
      step = -step;
    }
  }
  static void reflect_until_inside(int64_t& pos, int32_t& step, int64_t from, int64_t to) {
    while (pos > to || pos < from) reflect_once(pos, step, from, to);
  }

  void ping_pong(int32_t count) {
    int64_t pos = v.pos, from = s.loop_from, to = std::min(s.loop_to, s.data_end);
    int32_t step = v.step;
    if (pos > to || (step < 0 && pos < from)) reflect_until_inside(pos, step, from, to);
    bool lead_in = step >= 0 && pos <= from;
    while (lead_in && int32_t(out.size()) < count && pos <= from) {
      renew(step, false);
      produce(pos);
      pos += step;
      if (v.vib_period) v.vib_countdown--;
    }
    if (lead_in && pos > from) {
      lead_in = false;
      if (pos > to) reflect_until_inside(pos, step, from, to);
    }
    bool crossed = false;  // the last sample passed an end and was reflected
    while (int32_t(out.size()) < count) {
      if (renew(step, true)) {
        reflect_once(pos, step, from, to);
        reflect_until_inside(pos, step, from, to);
      }
      produce(pos);
      pos += step;
      if (v.vib_period) v.vib_countdown--;
      crossed = (step > 0 && pos > to) || (step < 0 && pos < from);
      if (crossed) reflect_until_inside(pos, step, from, to);
    }
    // A call that stops on an end turns there.
    if (!lead_in && !crossed) {
      reflect_once(pos, step, from, to);
      reflect_until_inside(pos, step, from, to);
    }
    v.pos = int32_t(pos);
    v.step = step;
  }

  std::vector<int16_t> fetch(int32_t count) {
    bool loops = (s.mode_bits & PSM_LOOP) &&
                 ((s.mode_bits & PSM_ENVELOPE) || v.state == VS_HELD || v.state == VS_PEDAL);
    if (!loops)
      v.vib_period ? one_shot_vibrato(count) : one_shot(count);
    else if (s.mode_bits & PSM_BIDIR)
      ping_pong(count);
    else
      forward(count);
    return out;
  }
};

// One random case: the sample, the voice set up on voice 0, and call counts.
struct RandomCase {
  std::unique_ptr<HandSample> hand;
  std::vector<int32_t> counts;
};

inline RandomCase make_random_case(EngineState& engine, std::mt19937& random) {
  auto pick = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  int length = int(pick(2, 600));
  std::vector<int16_t> data(length);
  for (int16_t& x : data) x = int16_t(pick(-32768, 32767));
  const uint8_t kinds[] = {0, PSM_LOOP, PSM_LOOP | PSM_BIDIR};
  uint8_t modes = kinds[pick(0, 2)] | (pick(0, 1) ? PSM_ENVELOPE : 0);
  int32_t end = length << FRAC_BITS;
  int32_t from = int32_t(pick(0, end - 1));
  int32_t to = int32_t(pick(from + 1, end));
  RandomCase c{std::make_unique<HandSample>(data, modes, from, to), {}};

  VoiceState& v = start_voice(engine, 0, c.hand->sample, 0, pick(0, 2) ? VS_HELD : VS_RELEASED);
  // Mostly steps around the recorded pitch, some far above it and above the loop length.
  switch (pick(0, 3)) {
    case 0: v.step = int32_t(pick(1, FRAC_ONE)); break;
    case 1: v.step = int32_t(pick(1, 4 * FRAC_ONE)); break;
    case 2: v.step = int32_t(pick(1, 2 * (to - from) + 1)); break;
    default: v.step = int32_t(pick(1, 60 * FRAC_ONE)); break;
  }
  v.pos = pick(0, 3) ? 0 : int32_t(pick(0, end));
  if (pick(0, 1)) {
    v.vib_period = int32_t(pick(1, 40));
    c.hand->sample.vib_depth = uint8_t(pick(1, 255));
    v.vib_sweep_inc = pick(0, 1) ? int32_t(pick(1, 30000)) : 0;
    v.play_freq = int32_t(pick(100000, 2000000));
  }
  int calls = int(pick(1, 6));
  for (int i = 0; i < calls; i++)
    c.counts.push_back(int32_t(pick(0, 2)) ? int32_t(pick(1, 64)) : int32_t(pick(1, BLOCK_FRAMES)));
  return c;
}

}  // namespace hand_voice
