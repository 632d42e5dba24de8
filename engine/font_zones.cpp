// SoundFont zones at note-on: which zones of a preset play a note, their
// generators summed and their modulators gathered as the SoundFont 2.04
// standard says, and the modulator sources and curves.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/font_voice.h"

namespace {

// Source enumerator fields (SoundFont 2.04, 8.2).
constexpr uint16_t SRC_INDEX = 0x7F;
constexpr uint16_t SRC_CC = 0x80;
constexpr uint16_t SRC_NEGATIVE = 0x100;
constexpr uint16_t SRC_BIPOLAR = 0x200;
constexpr int SRC_TYPE_SHIFT = 10;
enum SourceType { TYPE_LINEAR = 0, TYPE_CONCAVE = 1, TYPE_CONVEX = 2, TYPE_SWITCH = 3 };

// General controller sources.
enum GeneralSource {
  SRC_NONE = 0,
  SRC_VELOCITY = 2,
  SRC_KEY = 3,
  SRC_POLY_PRESSURE = 10,
  SRC_CHANNEL_PRESSURE = 13,
  SRC_PITCH_WHEEL = 14,
  SRC_WHEEL_SENSITIVITY = 16,
  SRC_LINK = 127,
};

constexpr uint16_t TRANSFORM_ABSOLUTE = 2;
constexpr uint16_t DEST_LINKED = 0x8000;  // the output feeds another modulator

// The standard's default modulators (8.4), given to every instrument zone, in
// its order.
constexpr SfModulator DEFAULT_MODULATORS[] = {
    {0x0502, GEN_ATTENUATION, 960, 0, 0},        // velocity, negative concave
    {0x0102, GEN_FILTER_FC, -2400, 0, 0},        // velocity, negative linear: two octaves darker at 0
    {0x000D, GEN_VIB_LFO_TO_PITCH, 50, 0, 0},    // channel pressure
    {0x0081, GEN_VIB_LFO_TO_PITCH, 50, 0, 0},    // mod wheel (CC 1)
    // Volume (CC 7), negative concave. The standard's table gives source
    // 0x0582 (controller 2), its text and every font controller 7.
    {0x0587, GEN_ATTENUATION, 960, 0, 0},
    // Pan (CC 10), bipolar. The standard's table says 1000 tenths of a percent,
    // the width of the whole field from the left end to the right one, which
    // the controller's travel spans once from its centre out either way: 500
    // on the bipolar source's -1..1. Taken as an amount of 1000, a voice would
    // reach the side at a quarter of the travel and a stereo half panned to
    // one side would cross over to the other; synthesizers play 500.
    {0x028A, GEN_PAN, 500, 0, 0},
    {0x058B, GEN_ATTENUATION, 960, 0, 0},        // expression (CC 11), negative concave
    {0x00DB, GEN_REVERB_SEND, 200, 0, 0},        // reverb send (CC 91)
    {0x00DD, GEN_CHORUS_SEND, 200, 0, 0},        // chorus send (CC 93)
    {0x020E, GEN_INITIAL_PITCH, 12700, 0x0010, 0},  // pitch wheel x its sensitivity
};

// Generator values where no zone gives one (8.1.2).
struct Defaults {
  int32_t value[GEN_COUNT];
  constexpr Defaults() : value{} {
    value[GEN_FILTER_FC] = 13500;
    value[GEN_MOD_LFO_DELAY] = -12000;
    value[GEN_VIB_LFO_DELAY] = -12000;
    for (int g = GEN_MOD_ENV_DELAY; g <= GEN_MOD_ENV_RELEASE; g++) value[g] = -12000;
    value[GEN_MOD_ENV_SUSTAIN] = 0;
    for (int g = GEN_VOL_ENV_DELAY; g <= GEN_VOL_ENV_RELEASE; g++) value[g] = -12000;
    value[GEN_VOL_ENV_SUSTAIN] = 0;
    value[GEN_KEYNUM] = -1;
    value[GEN_VELOCITY] = -1;
    value[GEN_SCALE_TUNING] = 100;
    value[GEN_OVERRIDING_ROOT_KEY] = -1;
  }
};
constexpr Defaults GENERATOR_DEFAULTS;

// Generators a preset zone may not give (they belong to the sample), and those
// that are no amounts at all (ranges and targets).
bool instrument_only(int g) {
  switch (g) {
    case GEN_START_OFFSET: case GEN_END_OFFSET: case GEN_LOOP_START_OFFSET:
    case GEN_LOOP_END_OFFSET: case GEN_START_COARSE_OFFSET: case GEN_END_COARSE_OFFSET:
    case GEN_LOOP_START_COARSE_OFFSET: case GEN_KEYNUM: case GEN_VELOCITY:
    case GEN_LOOP_END_COARSE_OFFSET: case GEN_SAMPLE_MODES: case GEN_EXCLUSIVE_CLASS:
    case GEN_OVERRIDING_ROOT_KEY:
      return true;
    default:
      return false;
  }
}

bool not_an_amount(int g) {
  return g == GEN_INSTRUMENT || g == GEN_KEY_RANGE || g == GEN_VEL_RANGE || g == GEN_SAMPLE_ID;
}

// A zone's ranges, or its global zone's when it gives none of its own.
bool holds(const SfZone& zone, const SfZone& global, int key, int velocity) {
  const SfZone& keys =
      !zone.generators.has(GEN_KEY_RANGE) && global.generators.has(GEN_KEY_RANGE) ? global : zone;
  const SfZone& vels =
      !zone.generators.has(GEN_VEL_RANGE) && global.generators.has(GEN_VEL_RANGE) ? global : zone;
  return keys.key_low <= key && key <= keys.key_high && vels.velocity_low <= velocity &&
         velocity <= vels.velocity_high;
}

// The velocity-to-cutoff default's amount source as fonts write it to
// replace or cancel the default: none, as the standard lists it now, or the
// velocity switch of its earlier text (negative there, positive in the fonts
// written for players that read it so). All three name the default.
uint16_t amount_source_named(uint16_t source, uint16_t destination, uint16_t amount_source) {
  constexpr uint16_t VELOCITY_NEGATIVE_LINEAR = 0x0102;
  constexpr uint16_t VELOCITY_SWITCH = 0x0C02, VELOCITY_NEGATIVE_SWITCH = 0x0D02;
  const bool velocity_to_cutoff = source == VELOCITY_NEGATIVE_LINEAR && destination == GEN_FILTER_FC;
  if (velocity_to_cutoff && (amount_source == VELOCITY_SWITCH || amount_source == VELOCITY_NEGATIVE_SWITCH))
    return 0;
  return amount_source;
}

bool identical(const FontModulator& a, const SfModulator& b) {
  return a.source == b.source && a.destination == b.destination && a.transform == b.transform &&
         amount_source_named(a.source, a.destination, a.amount_source) ==
             amount_source_named(b.source, b.destination, b.amount_source);
}

bool is_link_source(uint16_t source) { return !(source & SRC_CC) && (source & SRC_INDEX) == SRC_LINK; }

// Whether a modulator is part of a chain: it feeds another, or another feeds it.
bool in_chain(const SfModulator& m) { return (m.destination & DEST_LINKED) || is_link_source(m.source); }

bool usable(const SfModulator& m) {
  return m.destination < GEN_COUNT && !is_link_source(m.amount_source);
}

FontModulator from_record(const SfModulator& m) {
  return FontModulator{m.source, m.amount_source, m.destination, m.transform, m.amount, 0};
}

constexpr int LEFT_OUT = -2;
constexpr int TO_GENERATOR = -1;

// Where modulator k of a zone's list sends its output: to a generator, to the
// modulator of the zone at the returned index, or nowhere (LEFT_OUT) when its
// chain loops, names a modulator that takes no link or one past the list, or
// ends at no generator.
int zone_link(const SfModulator* mods, uint32_t count, uint32_t k) {
  if (!usable(mods[k]) && !(mods[k].destination & DEST_LINKED)) return LEFT_OUT;
  if (is_link_source(mods[k].amount_source)) return LEFT_OUT;  // a link is no amount source
  uint32_t at = k;
  for (uint32_t steps = 0; steps <= count; steps++) {
    const uint16_t destination = mods[at].destination;
    if (!(destination & DEST_LINKED)) {
      if (destination >= GEN_COUNT) return LEFT_OUT;
      return at == k ? TO_GENERATOR : int(mods[k].destination & ~DEST_LINKED);
    }
    const uint32_t next = destination & ~DEST_LINKED;
    if (next >= count || next == at || !is_link_source(mods[next].source)) return LEFT_OUT;
    at = next;
  }
  return LEFT_OUT;  // a loop
}

// Appends a zone's chains whole: each member at the end of the list, its link
// turned from the zone's index to the list's. A modulator taking a link that
// nothing feeds is left out with the broken chains.
void append_chains(const SfModulator* mods, uint32_t count, FontModulator* list, int* list_count, int max) {
  int position[FONT_MAX_MODULATORS];
  int target[FONT_MAX_MODULATORS];
  bool kept[FONT_MAX_MODULATORS];
  const uint32_t reach = count < uint32_t(FONT_MAX_MODULATORS) ? count : uint32_t(FONT_MAX_MODULATORS);
  for (uint32_t k = 0; k < reach; k++) {
    target[k] = in_chain(mods[k]) ? zone_link(mods, reach, k) : LEFT_OUT;
    kept[k] = target[k] != LEFT_OUT && !is_link_source(mods[k].source);
  }
  // Then those that a kept one feeds, until none is added (chains hold no loop).
  for (bool added = true; added;) {
    added = false;
    for (uint32_t k = 0; k < reach; k++)
      if (kept[k] && target[k] >= 0 && !kept[target[k]] && target[target[k]] != LEFT_OUT)
        added = kept[target[k]] = true;
  }
  for (uint32_t k = 0; k < reach; k++) {
    position[k] = -1;
    if (!kept[k] || *list_count >= max) continue;
    position[k] = *list_count;
    list[(*list_count)++] = from_record(mods[k]);
  }
  for (uint32_t k = 0; k < reach; k++) {
    if (position[k] < 0 || target[k] < 0) continue;
    FontModulator& m = list[position[k]];
    if (position[target[k]] >= 0) {
      m.feeds = uint8_t(position[target[k]] + 1);
    } else {  // the modulator it feeds found no room: it adds nothing
      m.amount = 0;
      m.destination = GEN_INITIAL_PITCH;
    }
  }
}

// Adds a zone's modulators to list[from..*count): one identical to a modulator
// already there from an earlier level (index < level_start) replaces it; an
// identical one within the zone's own list after its first is ignored. Its
// chains of linked modulators follow, whole (they replace nothing).
void merge_modulators(const SoundFont* font, const SfZone& zone, FontModulator* list, int* count,
                      int max, bool replace) {
  const int level_start = *count;
  const size_t total = font->modulators.size();
  if (zone.modulator_count == 0 || zone.first_modulator >= total) return;
  const uint32_t n = uint32_t(std::min<size_t>(zone.modulator_count, total - zone.first_modulator));
  const SfModulator* mods = &font->modulators[zone.first_modulator];
  bool chains = false;
  for (uint32_t i = 0; i < n; i++) {
    const SfModulator& m = mods[i];
    if (in_chain(m)) {
      chains = true;
      continue;
    }
    if (!usable(m)) continue;
    int same = -1;
    for (int k = 0; k < *count; k++)
      if (identical(list[k], m)) same = k;
    if (same >= level_start) continue;  // a repeat inside this zone
    if (same >= 0 && replace) {
      list[same] = from_record(m);
      continue;
    }
    if (*count < max) list[(*count)++] = from_record(m);
  }
  if (chains) append_chains(mods, n, list, count, max);
}

// Steps from a modulator to the generator its chain ends at.
int chain_depth(const FontModulator* list, int k) {
  int depth = 0;
  for (int at = k; list[at].feeds > 0 && depth < FONT_MAX_MODULATORS; at = list[at].feeds - 1) depth++;
  return depth;
}

// Puts every linked modulator before the one it feeds (the deepest first, the
// order kept among equals), so that one pass in order evaluates the chains.
void order_chains(FontModulator* list, int count) {
  int depth[FONT_MAX_MODULATORS], order[FONT_MAX_MODULATORS], moved_to[FONT_MAX_MODULATORS];
  bool linked = false;
  for (int k = 0; k < count; k++) {
    depth[k] = chain_depth(list, k);
    order[k] = k;
    linked = linked || depth[k] > 0;
  }
  if (!linked) return;
  // Insertion sort, stable and without the memory a library sort may ask for (this runs at note-on).
  for (int k = 1; k < count; k++) {
    const int item = order[k];
    int at = k;
    for (; at > 0 && depth[order[at - 1]] < depth[item]; at--) order[at] = order[at - 1];
    order[at] = item;
  }
  FontModulator sorted[FONT_MAX_MODULATORS];
  for (int k = 0; k < count; k++) {
    sorted[k] = list[order[k]];
    moved_to[order[k]] = k;
  }
  for (int k = 0; k < count; k++) {
    if (sorted[k].feeds > 0) sorted[k].feeds = uint8_t(moved_to[sorted[k].feeds - 1] + 1);
    list[k] = sorted[k];
  }
}

float concave(float u) {
  if (u <= 0.0f) return 0.0f;
  if (u >= 1.0f) return 1.0f;
  float y = -(40.0f / 96.0f) * std::log10(1.0f - u);
  return y > 1.0f ? 1.0f : y;
}

float convex(float u) {
  if (u <= 0.0f) return 0.0f;
  if (u >= 1.0f) return 1.0f;
  float y = 1.0f + (40.0f / 96.0f) * std::log10(u);
  return y < 0.0f ? 0.0f : y;
}

float shape(int type, float u) {
  switch (type) {
    case TYPE_CONCAVE: return concave(u);
    case TYPE_CONVEX: return convex(u);
    case TYPE_SWITCH: return u >= 0.5f ? 1.0f : 0.0f;
    default: return u;
  }
}

// Controller numbers the standard does not allow as sources.
bool illegal_controller(int cc) {
  return cc == 0 || cc == 6 || (cc >= 32 && cc <= 63) || (cc >= 98 && cc <= 101) || cc >= 120;
}

}  // namespace

namespace {

// The wheel's sensitivity with a cents part: semitones and cents as one
// fraction of the 127 semitones the source spans, shaped as any source.
float wheel_sensitivity(uint16_t source, const FontSources& s) {
  float u = (float(s.bend_range) + float(s.bend_range_cents) / 100.0f) / 127.0f;
  u = u < 0.0f ? 0.0f : u > 1.0f ? 1.0f : u;
  if (source & SRC_NEGATIVE) u = 1.0f - u;
  return shape(source >> SRC_TYPE_SHIFT, u);
}

}  // namespace

int font_nrpn_scale(int generator) {
  // By generator number, 0..60 (59: the pitch wheel's destination, no generator of the file).
  static constexpr int8_t SCALE[GEN_COUNT] = {
      1, 1, 1, 1, 1, 2, 2, 2, 2, 1,  // offsets, LFO and envelope to pitch, cutoff, resonance
      2, 2, 1, 1, 0, 1, 1, 1, 0, 0,  // to cutoff, end coarse, LFO to volume, sends, pan
      0, 2, 4, 2, 4, 2, 2, 2, 2, 1,  // LFO delays and rates, modulation envelope
      2, 1, 1, 2, 2, 2, 2, 1, 2, 1,  // its release and key scaling, volume envelope
      1, 0, 0, 0, 0, 1, 0, 0, 1, 0,  // key to decay; loop start coarse, attenuation
      1, 1, 1, 0, 0, 0, 1, 0, 0, 0,  // loop end coarse, tuning, scale tuning
      0};
  return generator >= 0 && generator < GEN_COUNT ? SCALE[generator] : 0;
}

void font_sources_defaults(FontSources* sources) {
  std::memset(sources, 0, sizeof *sources);
  sources->bend = 8192;
  sources->bend_range = 2;
  sources->cc[7] = 100;
  sources->cc[10] = 64;
  sources->cc[11] = 127;
}

int font_matching_zones(const SoundFont* font, const SfPreset* preset, int key, int velocity,
                        FontZonePair* out, int max) {
  int count = 0;
  const size_t preset_zones = font->preset_zones.size();
  for (uint32_t p = 0; p < preset->zone_count && count < max; p++) {
    const size_t pz = size_t(preset->first_zone) + p;
    if (pz >= preset_zones) break;
    const SfZone& pzone = font->preset_zones[pz];
    if (pzone.target < 0 || size_t(pzone.target) >= font->instruments.size()) continue;
    if (!holds(pzone, preset->global, key, velocity)) continue;
    const SfInstrument& instrument = font->instruments[size_t(pzone.target)];
    if (!(instrument.keys[size_t(key >> 6) & 1] >> (key & 63) & 1)) continue;  // no zone holds the key
    for (uint32_t i = 0; i < instrument.zone_count && count < max; i++) {
      const size_t iz = size_t(instrument.first_zone) + i;
      if (iz >= font->instrument_zones.size()) break;
      const SfZone& izone = font->instrument_zones[iz];
      if (izone.target < 0 || size_t(izone.target) >= font->samples.size()) continue;
      if (!holds(izone, instrument.global, key, velocity)) continue;
      out[count++] = FontZonePair{uint32_t(pz), uint32_t(iz), izone.target};
    }
  }
  return count;
}

void font_sum_generators(const SoundFont* font, const SfPreset* preset, const FontZonePair& pair,
                         int32_t gen[GEN_COUNT]) {
  const SfZone& pzone = font->preset_zones[pair.preset_zone];
  const SfInstrument& instrument = font->instruments[size_t(pzone.target)];
  const SfZone& izone = font->instrument_zones[pair.instrument_zone];
  const SfGenerators* instrument_levels[] = {&instrument.global.generators, &izone.generators};
  const SfGenerators* preset_levels[] = {&preset->global.generators, &pzone.generators};

  std::memcpy(gen, GENERATOR_DEFAULTS.value, sizeof GENERATOR_DEFAULTS.value);
  for (const SfGenerators* level : instrument_levels)
    for (int g = 0; g < GEN_COUNT; g++)
      if (level->has(SfGenerator(g)) && !not_an_amount(g)) gen[g] = level->amount[g];

  int32_t added[GEN_COUNT] = {};
  for (const SfGenerators* level : preset_levels)
    for (int g = 0; g < GEN_COUNT; g++)
      if (level->has(SfGenerator(g)) && !not_an_amount(g) && !instrument_only(g))
        added[g] = level->amount[g];
  for (int g = 0; g < GEN_COUNT; g++) gen[g] += added[g];
}

int font_gather_modulators(const SoundFont* font, const SfPreset* preset, const FontZonePair& pair,
                           FontModulator* out, int max) {
  const SfZone& pzone = font->preset_zones[pair.preset_zone];
  const SfInstrument& instrument = font->instruments[size_t(pzone.target)];
  const SfZone& izone = font->instrument_zones[pair.instrument_zone];

  int count = 0;
  for (const SfModulator& m : DEFAULT_MODULATORS)
    if (count < max) out[count++] = from_record(m);
  // Instrument level: the global zone's replace identical defaults, the local
  // zone's replace identical ones of either.
  merge_modulators(font, instrument.global, out, &count, max, true);
  merge_modulators(font, izone, out, &count, max, true);

  // Preset level: the local zone's replace identical global ones; the result
  // adds to the instrument level's (an identical pair both count).
  FontModulator preset_list[FONT_MAX_MODULATORS];
  int preset_count = 0;
  merge_modulators(font, preset->global, preset_list, &preset_count, FONT_MAX_MODULATORS, true);
  merge_modulators(font, pzone, preset_list, &preset_count, FONT_MAX_MODULATORS, true);
  const int preset_start = count;
  for (int k = 0; k < preset_count && count < max; k++) {
    FontModulator m = preset_list[k];
    if (m.feeds > 0 && m.feeds + preset_start <= max) {
      m.feeds = uint8_t(m.feeds + preset_start);
    } else if (m.feeds > 0) {  // what it feeds found no room: it adds nothing
      m.feeds = 0;
      m.amount = 0;
      m.destination = GEN_INITIAL_PITCH;
    }
    out[count++] = m;
  }
  order_chains(out, count);
  return count;
}

FontSourceSet font_sources_read(const FontModulator* modulators, int count) {
  FontSourceSet set{};
  for (int k = 0; k < count; k++) {
    for (uint16_t source : {modulators[k].source, modulators[k].amount_source}) {
      const int index = source & SRC_INDEX;
      if (source & SRC_CC) {
        set.controllers[index >> 6] |= uint64_t{1} << (index & 63);
      } else if (index == SRC_CHANNEL_PRESSURE) {
        set.channel_pressure = true;
      } else if (index == SRC_POLY_PRESSURE) {
        set.key_pressure = true;
      } else if (index == SRC_WHEEL_SENSITIVITY) {
        set.wheel_sensitivity = true;
      }
    }
  }
  return set;
}

namespace {

// A value already a fraction (a link's), by the source's polarity, direction and type.
float map_fraction(uint16_t source, float value) {
  const int type = source >> SRC_TYPE_SHIFT;
  const bool negative = source & SRC_NEGATIVE;
  if (source & SRC_BIPOLAR) {
    float b = value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
    if (negative) b = -b;
    if (type == TYPE_SWITCH) return b >= 0.0f ? 1.0f : -1.0f;
    return b < 0.0f ? -shape(type, -b) : shape(type, b);
  }
  float u = value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
  if (negative) u = 1.0f - u;
  return shape(type, u);
}

// What the modulators linked to one feed it, as a fraction: their sum over
// the span of an amount (a modulator of amount 32767 at full source gives 1).
constexpr float LINK_SPAN = 32768.0f;

float source_value(uint16_t source, const FontSources& s, float linked) {
  const int index = source & SRC_INDEX;
  int32_t value = 0;
  int32_t centre = 64;
  int32_t top = 127;
  if (source & SRC_CC) {
    if (illegal_controller(index)) return 0.0f;
    value = s.cc[index];
  } else {
    switch (index) {
      case SRC_NONE: return 1.0f;
      case SRC_VELOCITY: value = s.velocity; break;
      case SRC_KEY: value = s.key; break;
      case SRC_POLY_PRESSURE: value = s.poly_pressure; break;
      case SRC_CHANNEL_PRESSURE: value = s.channel_pressure; break;
      case SRC_PITCH_WHEEL:
        value = s.bend;
        centre = 8192;
        top = 16383;
        break;
      case SRC_WHEEL_SENSITIVITY:
        if (s.bend_range_cents != 0) return wheel_sensitivity(source, s);
        value = s.bend_range;
        break;
      case SRC_LINK: return map_fraction(source, linked / LINK_SPAN);
      default: return 0.0f;
    }
  }
  const int type = source >> SRC_TYPE_SHIFT;
  const bool negative = source & SRC_NEGATIVE;
  if (source & SRC_BIPOLAR) {
    // Centred on the controller's middle value, so a centred wheel or pan is
    // exactly 0, and reaching 1 at its top as -1 at its bottom.
    float b = float(value - centre) / float(value < centre ? centre : top - centre);
    b = b < -1.0f ? -1.0f : b > 1.0f ? 1.0f : b;
    if (negative) b = -b;
    if (type == TYPE_SWITCH) return b >= 0.0f ? 1.0f : -1.0f;
    return b < 0.0f ? -shape(type, -b) : shape(type, b);
  }
  float u = float(value) / float(top);
  u = u < 0.0f ? 0.0f : u > 1.0f ? 1.0f : u;
  if (negative) u = 1.0f - u;
  return shape(type, u);
}

}  // namespace

float font_source_value(uint16_t source, const FontSources& s) { return source_value(source, s, 0.0f); }

float font_modulator_output(const FontModulator& m, const FontSources& sources, float linked) {
  if ((m.source & SRC_INDEX) == SRC_NONE && !(m.source & SRC_CC)) return 0.0f;  // no source: no effect
  float amount_source = m.amount_source == 0 ? 1.0f : source_value(m.amount_source, sources, 0.0f);
  float out = source_value(m.source, sources, linked) * amount_source * float(m.amount);
  if (m.transform == TRANSFORM_ABSOLUTE) out = std::fabs(out);
  return out;
}

void font_apply_modulators(const FontModulator* mods, int count, const FontSources& s, float* g) {
  float linked[FONT_MAX_MODULATORS];
  std::memset(linked, 0, sizeof(float) * size_t(count));
  for (int k = 0; k < count; k++) {
    const FontModulator& m = mods[k];
    const float out = font_modulator_output(m, s, linked[k]);
    if (m.feeds > 0) {
      linked[m.feeds - 1] += out;
    } else {
      g[m.destination] += out;
    }
  }
}
