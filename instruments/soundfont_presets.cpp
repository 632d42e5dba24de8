// SoundFont 2/3 reader, the tables' side: the pdta tables (as soundfont_riff.cpp
// read them) made into presets, instruments, zones and sample headers, the
// preset index, and opening and closing a font. A missing terminal record or
// an index out of its table ends the font; a bad preset, zone or sample skips
// that one with a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "base/files.h"
#include "base/message.h"
#include "base/stop_signals.h"
#include "instruments/soundfont_file.h"

namespace {

// Generators that only an instrument zone may give (ignored in preset zones).
constexpr SfGenerator instrument_only[] = {GEN_START_OFFSET,
                                           GEN_END_OFFSET,
                                           GEN_LOOP_START_OFFSET,
                                           GEN_LOOP_END_OFFSET,
                                           GEN_START_COARSE_OFFSET,
                                           GEN_END_COARSE_OFFSET,
                                           GEN_LOOP_START_COARSE_OFFSET,
                                           GEN_KEYNUM,
                                           GEN_VELOCITY,
                                           GEN_LOOP_END_COARSE_OFFSET,
                                           GEN_SAMPLE_MODES,
                                           GEN_EXCLUSIVE_CLASS,
                                           GEN_OVERRIDING_ROOT_KEY};
// Operators the standard leaves unused or reserved.
constexpr int unused_operators[] = {14, 18, 19, 20, 42, 49, 55, 59};

std::string record_name(const uint8_t* p) {
  size_t length = 0;
  while (length < size_t(SF_NAME_SIZE) && p[length]) length++;
  std::string name(reinterpret_cast<const char*>(p), length);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return name;
}

uint32_t record_count(const FontReader& r, PdtaTable t) {
  return uint32_t(r.table[t].size() / pdta_record_sizes[t]);
}

const uint8_t* record(const FontReader& r, PdtaTable t, uint32_t i) {
  return r.table[t].data() + size_t(i) * pdta_record_sizes[t];
}

bool is_unused_operator(int oper) {
  return std::find(std::begin(unused_operators), std::end(unused_operators), oper) !=
         std::end(unused_operators);
}

bool allowed_in_presets(int oper) {
  return std::find(std::begin(instrument_only), std::end(instrument_only), oper) == std::end(instrument_only);
}

// How the zones of one level read: the tables and the generator that ends a zone.
struct Level {
  const char* word;  // "preset" or "instrument", for messages
  PdtaTable bags, mods, gens;
  SfGenerator target_generator;  // GEN_INSTRUMENT or GEN_SAMPLE_ID
  uint32_t target_count;         // instruments or samples (without the terminal record)
};

// A zone as read from its bag, before its target is checked.
struct ZoneRead {
  SfZone zone;
  bool has_target;
  bool empty_range;
};

// Reads the generators gen_first..gen_end-1 into a zone. keyRange counts only
// as the first generator and velRange only after it (the standard's order);
// others out of order, unknown, not allowed at this level or after the target
// are ignored; a later duplicate replaces an earlier one.
ZoneRead read_generators(const FontReader& r, const Level& level, uint32_t gen_first, uint32_t gen_end) {
  ZoneRead z = {};
  z.zone.target = -1;
  z.zone.key_high = z.zone.velocity_high = 127;
  for (uint32_t g = gen_first; g < gen_end; g++) {
    const uint8_t* p = record(r, level.gens, g);
    int oper = le16(p);
    int16_t amount = int16_t(le16(p + 2));
    uint8_t low = p[2], high = p[3];
    if (oper == GEN_KEY_RANGE) {
      if (g != gen_first) continue;
      z.zone.key_low = low;
      z.zone.key_high = high;
    } else if (oper == GEN_VEL_RANGE) {
      bool after_key = g == gen_first + 1 && le16(record(r, level.gens, gen_first)) == GEN_KEY_RANGE;
      if (g != gen_first && !after_key) continue;
      z.zone.velocity_low = low;
      z.zone.velocity_high = high;
    } else if (oper == level.target_generator) {
      z.zone.target = le16(p + 2);
      z.has_target = true;
      break;
    } else if (oper >= GEN_COUNT - 1 || is_unused_operator(oper) || oper == GEN_INSTRUMENT ||
               oper == GEN_SAMPLE_ID) {
      continue;
    } else if (level.target_generator == GEN_INSTRUMENT && !allowed_in_presets(oper)) {
      continue;
    } else {
      z.zone.generators.amount[oper] = amount;
      z.zone.generators.set |= uint64_t{1} << oper;
    }
  }
  z.zone.key_high = std::min<uint8_t>(z.zone.key_high, 127);
  z.zone.velocity_high = std::min<uint8_t>(z.zone.velocity_high, 127);
  z.empty_range = z.zone.key_low > z.zone.key_high || z.zone.velocity_low > z.zone.velocity_high;
  return z;
}

// Bag b's generator and modulator ranges, checked against their tables; false
// when they run backwards or past the terminal record.
bool bag_ranges(const FontReader& r, const Level& level, uint32_t b, uint32_t* gen_first, uint32_t* gen_end,
                uint32_t* mod_first, uint32_t* mod_end) {
  const uint8_t* bag = record(r, level.bags, b);
  const uint8_t* next = record(r, level.bags, b + 1);
  *gen_first = le16(bag);
  *gen_end = le16(next);
  *mod_first = le16(bag + 2);
  *mod_end = le16(next + 2);
  uint32_t gens = record_count(r, level.gens) - 1;  // without the terminal record
  uint32_t mods = record_count(r, level.mods) - 1;
  return *gen_first <= *gen_end && *gen_end <= gens && *mod_first <= *mod_end && *mod_end <= mods;
}

void append_modulators(const FontReader& r, const Level& level, uint32_t first, uint32_t end, SfZone* zone) {
  std::vector<SfModulator>& list = r.font->modulators;
  zone->first_modulator = uint32_t(list.size());
  zone->modulator_count = end - first;
  for (uint32_t m = first; m < end; m++) {
    const uint8_t* p = record(r, level.mods, m);
    list.push_back({le16(p), le16(p + 2), int16_t(le16(p + 4)), le16(p + 6), le16(p + 8)});
  }
}

// Reads the zones of bags bag_first..bag_end-1 of one preset or instrument
// named owner: a first zone without a target is the global one; other zones
// without one, or with an empty range or a bad target, are skipped.
void read_zones(FontReader& r, const Level& level, const std::string& owner, uint32_t bag_first,
                uint32_t bag_end, SfZone* global, std::vector<SfZone>& zones, uint32_t* first_zone,
                uint32_t* zone_count) {
  *global = SfZone{};
  global->target = -1;
  global->key_high = global->velocity_high = 127;
  *first_zone = uint32_t(zones.size());
  for (uint32_t b = bag_first; b < bag_end; b++) {
    uint32_t gen_first, gen_end, mod_first, mod_end;
    if (!bag_ranges(r, level, b, &gen_first, &gen_end, &mod_first, &mod_end)) {
      report(r, MSG_WARNING,
             "%s \"%s\": zone %u skipped (expected generator and modulator "
             "indices in order and inside their tables, found %u..%u of %u, %u..%u of %u)",
             level.word, owner.c_str(), unsigned(b - bag_first), unsigned(gen_first), unsigned(gen_end),
             unsigned(record_count(r, level.gens) - 1), unsigned(mod_first), unsigned(mod_end),
             unsigned(record_count(r, level.mods) - 1));
      continue;
    }
    ZoneRead z = read_generators(r, level, gen_first, gen_end);
    if (!z.has_target) {
      if (b == bag_first && bag_end - bag_first > 1) {
        *global = z.zone;
        global->target = -1;
        append_modulators(r, level, mod_first, mod_end, global);
      }
      continue;  // the standard: a later zone without a target is ignored
    }
    if (z.empty_range) {
      report(r, MSG_WARNING,
             "%s \"%s\": zone %u skipped (expected low <= high in its ranges, "
             "found keys %d-%d, velocities %d-%d)",
             level.word, owner.c_str(), unsigned(b - bag_first), z.zone.key_low, z.zone.key_high,
             z.zone.velocity_low, z.zone.velocity_high);
      continue;
    }
    if (uint32_t(z.zone.target) >= level.target_count) {
      report(r, MSG_WARNING, "%s \"%s\": zone %u skipped (expected %s below %u, found %d)", level.word,
             owner.c_str(), unsigned(b - bag_first),
             level.target_generator == GEN_INSTRUMENT ? "an instrument" : "a sample",
             unsigned(level.target_count), int(z.zone.target));
      continue;
    }
    append_modulators(r, level, mod_first, mod_end, &z.zone);
    zones.push_back(z.zone);
  }
  *zone_count = uint32_t(zones.size()) - *first_zone;
}

// Checks that a header table's bag indices run in order up to its terminal
// record, which must point at the bag table's terminal record. Records whose
// range is out of order are skipped by the caller (bag_first > bag_end).
int check_terminal(FontReader& r, PdtaTable headers, PdtaTable bags, uint32_t index_offset) {
  uint32_t count = record_count(r, headers);
  uint32_t last_bag = le16(record(r, headers, count - 1) + index_offset);
  if (last_bag != record_count(r, bags) - 1) {
    report(r, MSG_ERROR, "%s terminal record: expected bag index %u, found %u", pdta_ids[headers],
           unsigned(record_count(r, bags) - 1), unsigned(last_bag));
    return -1;
  }
  return 0;
}

// Checks the terminal records of the bag, modulator and generator tables.
int check_tables(FontReader& r) {
  if (record_count(r, PHDR) < 2 || record_count(r, INST) < 2 || record_count(r, SHDR) < 2) {
    report(r, MSG_ERROR,
           "empty font (expected presets, instruments and samples before the "
           "terminal records, found %u, %u and %u)",
           unsigned(record_count(r, PHDR) - 1), unsigned(record_count(r, INST) - 1),
           unsigned(record_count(r, SHDR) - 1));
    return -1;
  }
  if (check_terminal(r, PHDR, PBAG, 24) != 0 || check_terminal(r, INST, IBAG, 20) != 0) return -1;
  for (PdtaTable bags : {PBAG, IBAG}) {
    PdtaTable gens = bags == PBAG ? PGEN : IGEN;
    PdtaTable mods = bags == PBAG ? PMOD : IMOD;
    const uint8_t* last = record(r, bags, record_count(r, bags) - 1);
    if (le16(last) != record_count(r, gens) - 1 || le16(last + 2) != record_count(r, mods) - 1) {
      report(r, MSG_ERROR, "%s terminal record: expected indices %u and %u, found %u and %u", pdta_ids[bags],
             unsigned(record_count(r, gens) - 1), unsigned(record_count(r, mods) - 1), unsigned(le16(last)),
             unsigned(le16(last + 2)));
      return -1;
    }
  }
  return 0;
}

// Checks a sample header against smpl and the standard; an unusable sample
// gets a message and keeps its zones out.
void read_sample(FontReader& r, uint32_t i) {
  const uint8_t* p = record(r, SHDR, i);
  SoundFontData& d = *r.font->data;
  SfSample s = {};
  s.name = record_name(p);
  uint32_t start = le32(p + 20), end = le32(p + 24);
  uint32_t loop_start = le32(p + 28), loop_end = le32(p + 32);
  s.rate = le32(p + 36);
  s.original_key = p[40];
  s.correction = int8_t(p[41]);
  s.link = le16(p + 42);
  s.type = le16(p + 44);
  SfSampleSource source = {start, end, false, (s.type & SF_SAMPLE_COMPRESSED) != 0, false, nullptr, i};
  uint64_t limit = source.compressed ? d.smpl_size : d.smpl_size / 2;
  const char* unit = source.compressed ? "bytes" : "frames";
  if (s.original_key > 127) s.original_key = 60;  // the standard: 255 means unpitched
  if (s.link >= record_count(r, SHDR) - 1 || s.link == i) {
    s.link = uint16_t(i);
    s.type = uint16_t((s.type & ~(SF_SAMPLE_LEFT | SF_SAMPLE_RIGHT | SF_SAMPLE_LINKED)) | SF_SAMPLE_MONO);
  }
  if (s.type & SF_SAMPLE_ROM) {
    report(r, MSG_WARNING, "sample \"%s\" is in ROM (expected RAM samples): not used", s.name.c_str());
  } else if (source.compressed && r.version_major < 3) {
    report(r, MSG_WARNING,
           "sample \"%s\" is compressed in a version 2 font (expected 16-bit "
           "data): not used",
           s.name.c_str());
  } else if (start >= end || end > limit) {
    report(r, MSG_WARNING, "sample \"%s\" lies outside smpl (expected %s %u..%u within 0..%llu)",
           s.name.c_str(), unit, unsigned(start), unsigned(end), static_cast<unsigned long long>(limit));
  } else if (s.rate == 0) {
    report(r, MSG_WARNING, "sample \"%s\": expected a sample rate, found 0", s.name.c_str());
  } else {
    source.usable = true;
  }
  if (source.usable && !source.compressed) {
    s.frames = end - start;
    if (loop_start < start || loop_end > end || loop_start > loop_end) {
      // Fonts often leave the loop of an unlooped sample at 0..0 or past its
      // end; the sample still plays, without a loop of its own.
      report(r, MSG_INFO, "sample \"%s\": loop %u..%u outside its data %u..%u, taken as none", s.name.c_str(),
             unsigned(loop_start), unsigned(loop_end), unsigned(start), unsigned(end));
      loop_start = loop_end = start;
    }
    s.loop_start = loop_start - start;
    s.loop_end = loop_end - start;
  } else if (source.usable) {
    s.loop_start = loop_start;  // checked against the decoded length when loaded
    s.loop_end = loop_end;
  }
  r.font->samples.push_back(s);
  d.sources.push_back(source);
}

// Whether a header's bags first..end-1 are its own: in order, inside the bag
// table, and after every bag an earlier header took (bags_taken), so that
// no bag is read for two presets or instruments and a font's zones number
// at most its bags. Says why not (as `word` "name" ...) when they are not.
bool own_bag_range(FontReader& r, const char* word, const std::string& owner, PdtaTable bags,
                   uint32_t bag_first, uint32_t bag_end, uint32_t bags_taken, const char* outcome) {
  if (bag_first > bag_end || bag_end >= record_count(r, bags)) {
    report(r, MSG_WARNING, "%s \"%s\" %s (expected bag indices in order below %u, found %u to %u)", word,
           owner.c_str(), outcome, unsigned(record_count(r, bags)), unsigned(bag_first), unsigned(bag_end));
    return false;
  }
  if (bag_first < bags_taken && bag_first < bag_end) {
    report(r, MSG_WARNING,
           "%s \"%s\" %s (expected bag indices from %u on, after those of the %ss before it, "
           "found %u to %u)",
           word, owner.c_str(), outcome, unsigned(bags_taken), word, unsigned(bag_first), unsigned(bag_end));
    return false;
  }
  return true;
}

// 0, or -1 when a stop was asked for.
int read_instruments(FontReader& r) {
  Level level = {"instrument", IBAG, IMOD, IGEN, GEN_SAMPLE_ID, uint32_t(r.font->samples.size())};
  uint32_t count = record_count(r, INST) - 1;
  uint32_t bags_taken = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (stop_signal() != 0) return -1;
    const uint8_t* p = record(r, INST, i);
    SfInstrument instrument;
    instrument.name = record_name(p);
    uint32_t bag_first = le16(p + 20), bag_end = le16(record(r, INST, i + 1) + 20);
    const char* outcome = "has no zones";
    if (own_bag_range(r, "instrument", instrument.name, IBAG, bag_first, bag_end, bags_taken, outcome)) {
      bags_taken = std::max(bags_taken, bag_end);
    } else {
      bag_first = bag_end = 0;
    }
    read_zones(r, level, instrument.name, bag_first, bag_end, &instrument.global, r.font->instrument_zones,
               &instrument.first_zone, &instrument.zone_count);
    // Zones of unusable samples never sound: they go with a message.
    auto first = r.font->instrument_zones.begin() + instrument.first_zone;
    auto kept = std::remove_if(first, r.font->instrument_zones.end(), [&](const SfZone& z) {
      if (r.font->data->sources[z.target].usable) return false;
      report(r, MSG_WARNING,
             "instrument \"%s\": zone of sample \"%s\" skipped (its sample is "
             "not usable)",
             instrument.name.c_str(), r.font->samples[z.target].name.c_str());
      return true;
    });
    r.font->instrument_zones.erase(kept, r.font->instrument_zones.end());
    instrument.zone_count = uint32_t(r.font->instrument_zones.size()) - instrument.first_zone;
    instrument.keys = {0, 0};
    for (uint32_t z = instrument.first_zone; z < instrument.first_zone + instrument.zone_count; z++) {
      const SfZone& zone = r.font->instrument_zones[z];
      for (int key = zone.key_low; key <= zone.key_high && key < 128; key++)
        instrument.keys[size_t(key >> 6)] |= uint64_t{1} << (key & 63);
    }
    r.font->instruments.push_back(std::move(instrument));
  }
  return 0;
}

using KeyBits = std::array<uint64_t, 2>;

// Per instrument, the keys some zone of it has. A preset zone then has the
// keys of its range that its instrument has: the same keys as every pair of
// its zone and an instrument zone, in one step per zone.
std::vector<KeyBits> instrument_keys(const SoundFont* font) {
  std::vector<KeyBits> keys(font->instruments.size(), KeyBits{0, 0});
  for (size_t i = 0; i < font->instruments.size(); i++) {
    const SfInstrument& instrument = font->instruments[i];
    for (uint32_t k = instrument.first_zone; k < instrument.first_zone + instrument.zone_count; k++) {
      const SfZone& iz = font->instrument_zones[k];
      KeyBits zone = range_bits(iz.key_low, iz.key_high);
      keys[i][0] |= zone[0];
      keys[i][1] |= zone[1];
    }
  }
  return keys;
}

KeyBits preset_keys(const SoundFont* font, const SfPreset& preset, const std::vector<KeyBits>& instruments) {
  KeyBits keys = {0, 0};
  for (uint32_t z = preset.first_zone; z < preset.first_zone + preset.zone_count; z++) {
    const SfZone& pz = font->preset_zones[z];
    KeyBits zone = range_bits(pz.key_low, pz.key_high);
    for (int half = 0; half < 2; half++) keys[half] |= zone[half] & instruments[size_t(pz.target)][half];
  }
  return keys;
}

// 0, or -1 when a stop was asked for.
int read_presets(FontReader& r) {
  Level level = {"preset", PBAG, PMOD, PGEN, GEN_INSTRUMENT, uint32_t(r.font->instruments.size())};
  const std::vector<KeyBits> instruments = instrument_keys(r.font);
  uint32_t count = record_count(r, PHDR) - 1;
  uint32_t bags_taken = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (stop_signal() != 0) return -1;
    const uint8_t* p = record(r, PHDR, i);
    SfPreset preset;
    preset.name = record_name(p);
    preset.program = le16(p + 20);
    preset.bank = le16(p + 22);
    uint32_t bag_first = le16(p + 24), bag_end = le16(record(r, PHDR, i + 1) + 24);
    if (!own_bag_range(r, "preset", preset.name, PBAG, bag_first, bag_end, bags_taken, "skipped")) continue;
    bags_taken = std::max(bags_taken, bag_end);
    read_zones(r, level, preset.name, bag_first, bag_end, &preset.global, r.font->preset_zones,
               &preset.first_zone, &preset.zone_count);
    if (preset.zone_count == 0) {
      report(r, MSG_WARNING,
             "preset \"%s\" (bank %d, program %d) skipped (expected a zone "
             "with an instrument, found none)",
             preset.name.c_str(), preset.bank, preset.program);
      continue;
    }
    KeyBits keys = preset_keys(r.font, preset, instruments);
    if ((keys[0] | keys[1]) == 0) {
      // Its program goes to the next font or the patch, as if it were absent.
      report(r, MSG_WARNING,
             "preset \"%s\" (bank %d, program %d) skipped (expected a playable zone, found none: "
             "its instruments have no zone of a usable sample in its keys)",
             preset.name.c_str(), preset.bank, preset.program);
      continue;
    }
    r.font->presets.push_back(std::move(preset));
  }
  return 0;
}

// The preset index by bank and program (the first of duplicates wins), and
// the keys each preset has a sounding zone for.
void index_presets(SoundFont* font) {
  SoundFontData& d = *font->data;
  std::memset(d.preset_index, 0xff, sizeof d.preset_index);
  d.preset_announced.assign(font->presets.size(), false);
  d.preset_loaded = std::make_unique<std::atomic<bool>[]>(font->presets.size());
  d.preset_silent = std::make_unique<std::atomic<bool>[]>(font->presets.size());
  const std::vector<KeyBits> instruments = instrument_keys(font);
  d.preset_keys.clear();
  d.preset_keys.reserve(font->presets.size());
  for (size_t i = 0; i < font->presets.size(); i++) {
    const SfPreset& p = font->presets[i];
    if (p.bank <= SF_DRUM_BANK && p.program < 128 && d.preset_index[p.bank][p.program] < 0)
      d.preset_index[p.bank][p.program] = int16_t(i);
    d.preset_keys.push_back(preset_keys(font, p, instruments));
  }
}

// Samples with the same data (start, end, compression) share one buffer: the
// first usable one of them owns it.
void share_sample_data(SoundFontData& d) {
  std::map<std::tuple<uint32_t, uint32_t, bool>, uint32_t> first;
  for (uint32_t i = 0; i < d.sources.size(); i++) {
    SfSampleSource& source = d.sources[i];
    source.owner = i;
    if (!source.usable) continue;
    const auto data = std::make_tuple(source.start, source.end, source.compressed);
    source.owner = first.emplace(data, i).first->second;
  }
}

// A font that is not a regular file (a FIFO would wait for a writer to open,
// a device may never end) is refused before it is opened for reading.
int open_regular_file(const char* path, const MessageTarget* messages) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    message(messages, MSG_ERROR, LVL_NORMAL, "%s: %s", path, error_text(errno));
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    message(messages, MSG_ERROR, LVL_NORMAL, "%s: not a regular file", path);
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The sample headers, instruments and presets; 0, or -1 when a stop was asked for.
int read_tables(FontReader& r) {
  uint32_t samples = record_count(r, SHDR) - 1;
  for (uint32_t i = 0; i < samples; i++) {
    if (stop_signal() != 0) return -1;
    read_sample(r, i);
  }
  if (read_instruments(r) != 0) return -1;
  return read_presets(r);
}

uint64_t file_size_of(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return uint64_t(status.st_size);
}

}  // namespace

namespace {

// Reads a font from in, whose samples come from fd (or, with fd -1, from the
// bytes, which the font keeps); null after a message.
SoundFont* read_font(const char* path, int fd, std::vector<uint8_t>&& bytes, InputStream* in,
                     const MessageTarget* messages) {
  auto* font = new SoundFont{};
  font->path = path;
  font->messages = messages;
  font->data = new SoundFontData{};
  font->data->fd = fd;
  font->data->bytes = std::move(bytes);
  FontReader r = {};
  r.path = font->path.c_str();
  r.in = in;
  r.file_size = fd >= 0 ? file_size_of(fd) : font->data->bytes.size();
  r.font = font;
  int result = read_riff(r);
  close_input(in);
  if (result == 0) result = check_tables(r);
  if (result == 0) result = read_tables(r);
  if (result == 0 && font->presets.empty()) {
    report(r, MSG_ERROR, "no usable preset (expected at least one, found none)");
    result = -1;
  }
  report_unsaid(r);
  if (result != 0 || stop_signal() != 0) {
    soundfont_close(font);
    return nullptr;
  }
  share_sample_data(*font->data);
  index_presets(font);
  return font;
}

}  // namespace

SoundFont* soundfont_open(const char* path, const MessageTarget* messages) {
  if (!path || !*path) return nullptr;
  int fd = open_regular_file(path, messages);
  if (fd < 0) return nullptr;
  InputStream* in = open_maybe_compressed(path, 0);
  if (!in) {
    message(messages, MSG_ERROR, LVL_NORMAL, "%s: %s", path, error_text(errno));
    close(fd);
    return nullptr;
  }
  return read_font(path, fd, {}, in, messages);
}

SoundFont* soundfont_open_bytes(const char* name, std::vector<uint8_t>&& bytes, const MessageTarget* messages) {
  if (!name || bytes.empty()) return nullptr;
  std::vector<uint8_t> kept = std::move(bytes);
  InputStream* in = borrowed_memory_input(kept.data(), kept.size());
  if (!in) {
    message(messages, MSG_ERROR, LVL_NORMAL, "%s: %s", name, error_text(errno));
    return nullptr;
  }
  // The stream reads the bytes where they are: moving the vector keeps its buffer.
  return read_font(name, -1, std::move(kept), in, messages);
}

void soundfont_close(SoundFont* font) {
  if (!font) return;
  if (font->data) {
    soundfont_unload_samples(font);
    if (font->data->fd >= 0) close(font->data->fd);
    delete font->data;
  }
  delete font;
}

const SfPreset* soundfont_find_preset(const SoundFont* font, int bank, int program) {
  if (!font || bank < 0 || bank > SF_DRUM_BANK || program < 0 || program > 127) return nullptr;
  int index = font->data->preset_index[bank][program];
  if (index < 0) return nullptr;
  const auto& silent = font->data->preset_silent;
  if (silent && silent[size_t(index)].load(std::memory_order_acquire)) return nullptr;
  return &font->presets[size_t(index)];
}

std::array<uint64_t, 2> range_bits(int low, int high) {
  std::array<uint64_t, 2> bits = {0, 0};
  for (int half = 0; half < 2; half++) {
    int from = std::max(low, half * 64), to = std::min(high, half * 64 + 63);
    if (from > to) continue;
    int count = to - from + 1;
    bits[half] = (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << (from - half * 64);
  }
  return bits;
}

bool soundfont_preset_has_key(const SoundFont* font, const SfPreset* preset, int key) {
  if (!font || !preset || key < 0 || key > 127) return false;
  size_t index = size_t(preset - font->presets.data());
  return (font->data->preset_keys[index][key >> 6] >> (key & 63)) & 1;
}
