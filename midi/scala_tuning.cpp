// Scala tuning files: a scale (.scl: a description, the number of notes, then
// each note as cents with a point or as a ratio, the last one the period) and
// an optional keyboard mapping (.kbm: which key plays which degree, and the
// reference key's frequency), made into the offset of each MIDI key from
// equal temperament. Without a mapping, key 60 is middle C of equal
// temperament and each key up or down is one degree of the scale.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/message.h"
#include "midi/midi_internal.h"

namespace {

constexpr int KEYS = 128;
constexpr double ZERO_CENTS_HZ = 8.17579891564;  // key 0 of equal temperament
constexpr size_t LARGEST_FILE = 1 << 20;
constexpr int UNMAPPED = -1;

// The lines of a text that carry data: comments (starting with '!') left out,
// each with its line number.
struct Line {
  int number;
  std::string text;
};

std::vector<Line> data_lines(const std::string& text) {
  std::vector<Line> lines;
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '!') lines.push_back(Line{number, line});
    at = end + 1;
  }
  return lines;
}

// The first word of a line.
std::string first_word(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const size_t end = text.find_first_of(" \t", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool whole_number(const std::string& word, long* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(word.c_str(), &end, 10);
  return *end == '\0';
}

// A scale note: cents when it has a point, else a ratio a/b or a whole a.
bool note_cents(const std::string& word, double* cents) {
  if (word.empty()) return false;
  char* end = nullptr;
  if (word.find('.') != std::string::npos) {
    *cents = std::strtod(word.c_str(), &end);
    return *end == '\0';
  }
  const long numerator = std::strtol(word.c_str(), &end, 10);
  long denominator = 1;
  if (*end == '/') denominator = std::strtol(end + 1, &end, 10);
  if (*end != '\0' || numerator <= 0 || denominator <= 0) return false;
  *cents = 1200.0 * std::log2(double(numerator) / double(denominator));
  return true;
}

int refuse(const MessageTarget* messages, const char* name, int line, const char* expected) {
  message(messages, MSG_ERROR, LVL_NORMAL, "%s:%d: %s", name, line, expected);
  return -1;
}

struct Scale {
  std::vector<double> cents;  // degree 0 (0 cents) to the last note before the period
  double period;
};

int parse_scale(const std::string& text, const char* name, Scale* scale, const MessageTarget* messages) {
  const std::vector<Line> lines = data_lines(text);
  // lines[0]: the description, any text.
  if (lines.size() < 2) return refuse(messages, name, lines.empty() ? 1 : lines[0].number + 1, "expected the number of notes");
  long count = 0;
  if (!whole_number(first_word(lines[1].text), &count) || count < 1 || count > 1024)
    return refuse(messages, name, lines[1].number, "expected the number of notes (1 to 1024)");
  if (lines.size() < size_t(2 + count))
    return refuse(messages, name, lines.back().number + 1, "expected another note of the scale");
  scale->cents.assign(1, 0.0);
  for (long i = 0; i < count; i++) {
    const Line& line = lines[size_t(2 + i)];
    double cents = 0.0;
    if (!note_cents(first_word(line.text), &cents))
      return refuse(messages, name, line.number, "expected a note in cents (with a point) or a ratio");
    if (i + 1 < count) scale->cents.push_back(cents);
    else scale->period = cents;
  }
  if (!(scale->period > 0.0)) return refuse(messages, name, lines[size_t(1 + count)].number, "expected a period above 0 cents");
  return 0;
}

struct Mapping {
  long first, last, middle, reference;
  double frequency;
  long octave_degree;
  std::vector<long> degrees;  // UNMAPPED where the map has 'x'; empty: one degree a key
};

int parse_mapping(const std::string& text, const char* name, Mapping* map, const MessageTarget* messages) {
  const std::vector<Line> lines = data_lines(text);
  std::vector<Line> filled;
  for (const Line& line : lines)
    if (!first_word(line.text).empty()) filled.push_back(line);
  static const char* const FIELDS[] = {"expected the map size", "expected the first key", "expected the last key",
                                       "expected the middle key", "expected the reference key",
                                       "expected the reference frequency", "expected the octave's degree"};
  long values[7] = {};
  for (int f = 0; f < 7; f++) {
    if (size_t(f) >= filled.size()) return refuse(messages, name, lines.empty() ? 1 : lines.back().number + 1, FIELDS[f]);
    const std::string word = first_word(filled[size_t(f)].text);
    if (f == 5) {
      char* end = nullptr;
      map->frequency = std::strtod(word.c_str(), &end);
      if (*end != '\0' || !(map->frequency > 0.0)) return refuse(messages, name, filled[5].number, FIELDS[5]);
      continue;
    }
    if (!whole_number(word, &values[f])) return refuse(messages, name, filled[size_t(f)].number, FIELDS[f]);
  }
  const long size = values[0];
  if (size < 0 || size > KEYS) return refuse(messages, name, filled[0].number, "expected a map size of 0 to 128");
  map->first = values[1];
  map->last = values[2];
  map->middle = values[3];
  map->reference = values[4];
  map->octave_degree = values[6];
  for (int f : {1, 2, 3, 4})
    if (values[f] < 0 || values[f] >= KEYS) return refuse(messages, name, filled[size_t(f)].number, "expected a key of 0 to 127");
  map->degrees.clear();
  for (long i = 0; i < size; i++) {
    const size_t at = size_t(7 + i);
    if (at >= filled.size()) return refuse(messages, name, lines.back().number + 1, "expected another key of the map");
    const std::string word = first_word(filled[at].text);
    long degree = 0;
    if (word == "x" || word == "X") degree = UNMAPPED;
    else if (!whole_number(word, &degree) || degree < 0)
      return refuse(messages, name, filled[at].number, "expected a scale degree or x");
    map->degrees.push_back(degree);
  }
  return 0;
}

long floor_div(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Cents of a degree above degree 0.
double degree_cents(const Scale& scale, long degree) {
  const long notes = long(scale.cents.size());
  const long octave = floor_div(degree, notes);
  return double(octave) * scale.period + scale.cents[size_t(degree - octave * notes)];
}

// The key's degree, or false when the map leaves it out.
bool key_degree(const Mapping& map, long key, long* degree) {
  const long size = long(map.degrees.size());
  if (size == 0) {
    *degree = key - map.middle;
    return true;
  }
  const long offset = key - map.middle;
  const long octave = floor_div(offset, size);
  const long mapped = map.degrees[size_t(offset - octave * size)];
  if (mapped == UNMAPPED) return false;
  *degree = mapped + octave * map.octave_degree;
  return true;
}

void key_table(const Scale& scale, const Mapping& map, float cents[KEYS]) {
  long reference_degree = 0;
  if (!key_degree(map, map.reference, &reference_degree)) reference_degree = map.reference - map.middle;
  const double reference_cents = 1200.0 * std::log2(map.frequency / ZERO_CENTS_HZ);
  for (long key = 0; key < KEYS; key++) {
    long degree = 0;
    cents[key] = 0.0f;  // keys outside the map, or left out, stay in equal temperament
    if (key < map.first || key > map.last || !key_degree(map, key, &degree)) continue;
    const double absolute = reference_cents + degree_cents(scale, degree) - degree_cents(scale, reference_degree);
    cents[key] = float(absolute - 100.0 * double(key));
  }
}

int read_whole(const char* path, std::string* text, const MessageTarget* messages) {
  InputStream* input = open_maybe_compressed(path, 0);
  if (!input) {
    message(messages, MSG_ERROR, LVL_NORMAL, "%s: can't open the tuning file", path);
    return -1;
  }
  char chunk[4096];
  size_t got = 0;
  while ((got = read_input(input, chunk, sizeof chunk)) > 0 && text->size() < LARGEST_FILE) text->append(chunk, got);
  close_input(input);
  return 0;
}

}  // namespace

int scala_key_table(const char* scale_text, const char* scale_name, const char* map_text, const char* map_name,
                    float cents[128], const MessageTarget* messages) {
  Scale scale{};
  if (parse_scale(scale_text, scale_name, &scale, messages) != 0) return -1;
  // Without a map: key 60 is degree 0 at middle C of equal temperament.
  Mapping map{0, KEYS - 1, 60, 60, ZERO_CENTS_HZ * std::exp2(6000.0 / 1200.0), 0, {}};
  if (map_text && parse_mapping(map_text, map_name, &map, messages) != 0) return -1;
  if (map.degrees.empty()) map.octave_degree = long(scale.cents.size());
  key_table(scale, map, cents);
  return 0;
}

int read_scala_tuning(const char* scale_path, const char* map_path, float cents[128], const MessageTarget* messages) {
  std::string scale_text, map_text;
  if (read_whole(scale_path, &scale_text, messages) != 0) return -1;
  if (map_path && read_whole(map_path, &map_text, messages) != 0) return -1;
  return scala_key_table(scale_text.c_str(), scale_path, map_path ? map_text.c_str() : nullptr, map_path, cents,
                         messages);
}
