// SoundFont files built in memory, for tests and fuzz seeds.
#include "support/sf2_builder.h"

namespace {

std::string le16(uint32_t v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

std::string name20(const std::string& name) {
  std::string field = name.substr(0, 20);
  field.resize(20, '\0');
  return field;
}

std::string chunk(const std::string& id, const std::string& body, int64_t size = -1) {
  std::string out = id + le32(size < 0 ? uint32_t(body.size()) : uint32_t(size)) + body;
  if (body.size() & 1) out += '\0';
  return out;
}

// Appends the zones' bags, generators and modulators; returns the first bag index.
struct ZoneTables {
  std::string bags, gens, mods;
  uint32_t bag_count = 0, gen_count = 0, mod_count = 0;
  uint32_t add(const std::vector<Sf2Zone>& zones) {
    uint32_t first = bag_count;
    for (const Sf2Zone& zone : zones) {
      bags += le16(gen_count) + le16(mod_count);
      bag_count++;
      for (const Sf2Gen& g : zone.gens) {
        gens += le16(g.oper) + le16(g.amount);
        gen_count++;
      }
      for (const auto& m : zone.mods) {
        for (uint16_t v : m) mods += le16(v);
        mod_count++;
      }
    }
    return first;
  }
  void terminate() {
    bags += le16(gen_count) + le16(mod_count);
    gens += std::string(4, '\0');
    mods += std::string(10, '\0');
  }
};

}  // namespace

Sf2Gen sf2_range(uint16_t oper, int low, int high) {
  return {oper, uint16_t(low | high << 8)};
}

std::string sf2_pcm(const std::vector<int16_t>& frames) {
  std::string out;
  for (int16_t v : frames) out += le16(uint16_t(v));
  return out;
}

std::map<std::string, std::string> sf2_chunks(const Sf2Font& font) {
  std::map<std::string, std::string> c;
  c["ifil"] = le16(font.version_major) + le16(4);
  c["INAM"] = font.name + std::string(2 - font.name.size() % 2, '\0');
  c["smpl"] = font.smpl;
  ZoneTables p, i;
  std::string phdr, inst, shdr;
  for (const Sf2Preset& preset : font.presets) {
    uint32_t bag = p.add(preset.zones);
    phdr += name20(preset.name) + le16(preset.program) + le16(preset.bank) + le16(bag) +
            le32(0) + le32(0) + le32(0);
  }
  p.terminate();
  phdr += name20("EOP") + le16(0) + le16(0) + le16(p.bag_count) + le32(0) + le32(0) + le32(0);
  for (const Sf2Instrument& instrument : font.instruments)
    inst += name20(instrument.name) + le16(i.add(instrument.zones));
  i.terminate();
  inst += name20("EOI") + le16(i.bag_count);
  for (const Sf2SampleHeader& s : font.samples)
    shdr += name20(s.name) + le32(s.start) + le32(s.end) + le32(s.loop_start) +
            le32(s.loop_end) + le32(s.rate) + char(s.key) + char(s.correction) + le16(s.link) +
            le16(s.type);
  shdr += name20("EOS") + std::string(26, '\0');
  c["phdr"] = phdr;
  c["pbag"] = p.bags;
  c["pmod"] = p.mods;
  c["pgen"] = p.gens;
  c["inst"] = inst;
  c["ibag"] = i.bags;
  c["imod"] = i.mods;
  c["igen"] = i.gens;
  c["shdr"] = shdr;
  return c;
}

std::string sf2_assemble(const std::map<std::string, std::string>& chunks,
                         const std::map<std::string, uint32_t>& size_override) {
  auto sub = [&](const std::string& id) {
    auto body = chunks.find(id);
    if (body == chunks.end()) return std::string();
    auto size = size_override.find(id);
    return chunk(id, body->second, size == size_override.end() ? -1 : int64_t(size->second));
  };
  std::string info = "INFO" + sub("ifil") + sub("INAM");
  std::string sdta = "sdta" + sub("smpl");
  std::string pdta = "pdta";
  for (const char* id : {"phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr"})
    pdta += sub(id);
  std::string body = "sfbk" + chunk("LIST", info) + chunk("LIST", sdta) + chunk("LIST", pdta);
  return "RIFF" + le32(uint32_t(body.size())) + body;
}

std::string sf2_file(const Sf2Font& font) { return sf2_assemble(sf2_chunks(font)); }

Sf2Font sf2_small_font() {
  Sf2Font font;
  std::vector<int16_t> pcm;
  for (int i = 0; i < 100; i++) pcm.push_back(int16_t(100 * i));
  for (int i = 0; i < 46; i++) pcm.push_back(0);
  for (int i = 0; i < 40; i++) pcm.push_back(int16_t(i % 2 ? -5000 : 5000));
  for (int i = 0; i < 46; i++) pcm.push_back(0);
  font.smpl = sf2_pcm(pcm);
  font.samples = {{"ramp", 0, 100, 20, 80}, {"click", 146, 186, 146, 146}};
  constexpr uint16_t KEY_RANGE = 43, SAMPLE_ID = 53, INSTRUMENT = 41;
  font.instruments = {{"Ramp", {{{sf2_range(KEY_RANGE, 0, 127), {SAMPLE_ID, 0}}, {}}}},
                      {"Click", {{{sf2_range(KEY_RANGE, 36, 38), {SAMPLE_ID, 1}}, {}}}}};
  font.presets = {{"Piano", 0, 0, {{{{INSTRUMENT, 0}}, {}}}},
                  {"Kit", 0, 128, {{{{INSTRUMENT, 1}}, {}}}},
                  {"Bank8", 5, 8, {{{{INSTRUMENT, 0}}, {}}}}};
  return font;
}
