// SoundFont zones at note-on: which zones of a preset play a note, their
// generators summed and their modulators gathered as the SoundFont 2.04
// standard says, and the modulator sources and curves.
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

// The standard's default modulators (8.4), given to every instrument zone.
constexpr SfModulator DEFAULT_MODULATORS[] = {
    {0x0502, GEN_ATTENUATION, 960, 0, 0},        // velocity, negative concave
    // The standard's velocity-to-cutoff modulator (velocity, negative linear,
    // -2400 cents) is left out: synthesizers do not apply it, fonts are voiced
    // without it, and with it every soft note sounds muffled. A font that
    // wants it names it among its own modulators.
    {0x000D, GEN_VIB_LFO_TO_PITCH, 50, 0, 0},    // channel pressure
    {0x0081, GEN_VIB_LFO_TO_PITCH, 50, 0, 0},    // mod wheel (CC 1)
    {0x0587, GEN_ATTENUATION, 960, 0, 0},        // volume (CC 7), negative concave
    // Pan (CC 10), bipolar. The standard's table says 1000, which would swing
    // a voice across the whole field by half the controller's travel and move
    // a stereo half panned to one side over to the other; synthesizers play 500.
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

bool identical(const FontModulator& a, const SfModulator& b) {
  return a.source == b.source && a.destination == b.destination &&
         a.amount_source == b.amount_source && a.transform == b.transform;
}

bool usable(const SfModulator& m) {
  if (m.destination & DEST_LINKED) return false;  // linked modulators are not played
  if (m.destination >= GEN_COUNT) return false;
  const bool linked_source = !(m.source & SRC_CC) && (m.source & SRC_INDEX) == SRC_LINK;
  return !linked_source;
}

FontModulator from_record(const SfModulator& m) {
  return FontModulator{m.source, m.amount_source, m.destination, m.transform, m.amount};
}

// Adds a zone's modulators to list[from..*count): one identical to a modulator
// already there from an earlier level (index < level_start) replaces it; an
// identical one within the zone's own list after its first is ignored.
void merge_modulators(const SoundFont* font, const SfZone& zone, FontModulator* list, int* count,
                      int max, bool replace) {
  const int level_start = *count;
  const size_t total = font->modulators.size();
  for (uint32_t i = 0; i < zone.modulator_count; i++) {
    const size_t index = size_t(zone.first_modulator) + i;
    if (index >= total) break;
    const SfModulator& m = font->modulators[index];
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
  for (int k = 0; k < preset_count && count < max; k++) out[count++] = preset_list[k];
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
      }
    }
  }
  return set;
}

float font_source_value(uint16_t source, const FontSources& s) {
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

float font_modulator_output(const FontModulator& m, const FontSources& sources) {
  if ((m.source & SRC_INDEX) == SRC_NONE && !(m.source & SRC_CC)) return 0.0f;  // no source: no effect
  float amount_source = m.amount_source == 0 ? 1.0f : font_source_value(m.amount_source, sources);
  float out = font_source_value(m.source, sources) * amount_source * float(m.amount);
  if (m.transform == TRANSFORM_ABSOLUTE) out = std::fabs(out);
  return out;
}
