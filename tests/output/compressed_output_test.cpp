// The compressed file modes' records: two copies of a mode write at once,
// each its own file, and the Ogg modes' pages carry a serial number made from
// the output's and the song's names, so the same render gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <vector>

#include "support/test_support.h"

#include "output/output_internal.h"

namespace {

constexpr int32_t FRAMES = 4000;
constexpr int BLOCKS = 12;

uint32_t le32(const std::string& data, size_t at) {
  return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
         uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24;
}

// A two-tone block, different for every block number, at the converters' scale.
std::vector<int32_t> tone_block(int number) {
  std::vector<int32_t> block(2 * FRAMES);
  for (int32_t i = 0; i < FRAMES; i++) {
    const int32_t t = number * FRAMES + i;
    block[size_t(2 * i)] = ((t * 37) % 2000 - 1000) << 16;
    block[size_t(2 * i + 1)] = ((t * 53) % 3000 - 1500) << 15;
  }
  return block;
}

struct OggPage {
  size_t offset, size;
  uint32_t serial, crc;
};

// The pages of an Ogg file; empty when the bytes are not whole pages.
std::vector<OggPage> ogg_pages(const std::string& file) {
  std::vector<OggPage> pages;
  for (size_t at = 0; at < file.size();) {
    if (file.size() - at < size_t(OGG_PAGE_HEADER_BYTES) || file.compare(at, 4, "OggS") != 0) return {};
    const size_t segments = uint8_t(file[at + OGG_SEGMENT_COUNT_OFFSET]);
    size_t size = size_t(OGG_PAGE_HEADER_BYTES) + segments;
    if (file.size() - at < size) return {};
    for (size_t i = 0; i < segments; i++) size += uint8_t(file[at + OGG_PAGE_HEADER_BYTES + i]);
    if (file.size() - at < size) return {};
    pages.push_back({at, size, le32(file, at + OGG_SERIAL_OFFSET), le32(file, at + OGG_CRC_OFFSET)});
    at += size;
  }
  return pages;
}

// Frames decoded by the library the encoders come from; -1 when it cannot read the file.
long decoded_frames(const std::string& path) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return -1;
  std::vector<short> chunk(4096 * size_t(info.channels));
  long frames = 0;
  sf_count_t got;
  while ((got = sf_readf_short(file, chunk.data(), 4096)) > 0) frames += long(got);
  sf_close(file);
  return frames;
}

class CompressedOutputTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    directory_ = make_temp_dir();
    ASSERT_FALSE(directory_.empty());
  }
  void TearDown() override {
    std::string command = "rm -rf '" + directory_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    QuavelinTest::TearDown();
  }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  // A fresh copy of the mode's record, ready to write into name at rate.
  static OutputMode copy_for(const OutputMode& mode, const std::string& name, int32_t rate) {
    OutputMode copy = mode;
    copy.file_name = name.c_str();
    copy.sample_rate = rate;
    return copy;
  }
  // Writes the tone blocks through a copy of mode into name, as the song song_name.
  static std::string render(const OutputMode& mode, const std::string& name, const char* song_name,
                            int32_t rate) {
    OutputMode copy = copy_for(mode, name, rate);
    if (copy.open(&copy) != 0) return "";
    set_output_song(&copy, song_name, "Title", "");
    for (int b = 0; b < BLOCKS; b++) {
      std::vector<int32_t> block = tone_block(b);
      copy.write_samples(&copy, block.data(), FRAMES);
    }
    copy.close(&copy);
    return read_file(name);
  }

  std::string directory_;
};

TEST(OggPageCrc, IsTheUnreflectedCrcOfPolynomial04C11DB7) {
  const char* check = "123456789";
  EXPECT_EQ(ogg_page_crc(reinterpret_cast<const unsigned char*>(check), 9), 0x89A1897Fu);
  // The page's own CRC field counts as zero, whatever it holds.
  std::vector<unsigned char> page(40, 0x5A);
  const uint32_t crc = ogg_page_crc(page.data(), page.size());
  std::memset(page.data() + OGG_CRC_OFFSET, 0xC3, 4);
  EXPECT_EQ(ogg_page_crc(page.data(), page.size()), crc);
}

TEST(OggStreamSerial, ComesFromTheOutputsBaseNameAndTheSong) {
  const uint32_t song = song_name_hash("songs/rag.mid");
  EXPECT_EQ(song, song_name_hash("/elsewhere/rag.mid"));
  EXPECT_NE(song, song_name_hash("songs/waltz.mid"));
  EXPECT_EQ(song_name_hash(""), 0u);
  EXPECT_EQ(ogg_stream_serial("/a/out.ogg", song), ogg_stream_serial("/b/out.ogg", song));
  EXPECT_NE(ogg_stream_serial("/a/out.ogg", song), ogg_stream_serial("/a/other.ogg", song));
  EXPECT_NE(ogg_stream_serial("/a/out.ogg", song), ogg_stream_serial("/a/out.ogg", song_name_hash("x.mid")));
}

struct OggKind {
  const char* name;
  OutputMode* mode;
  int32_t rate;
};
const OggKind ogg_kinds[] = {{"vorbis", &vorbis_output, 22050}, {"opus", &opus_output, 48000}};

// Every page has the serial of the names and a CRC that fits it; the same
// render into the same name, again, gives the same bytes; the decoder takes it.
TEST_F(CompressedOutputTest, OggPagesCarryTheNamesSerialAndTheSameRenderGivesTheSameBytes) {
  for (const OggKind& kind : ogg_kinds) {
    SCOPED_TRACE(kind.name);
    const std::string name = path(std::string("song.") + kind.name);
    const std::string first = render(*kind.mode, name, "dir/rag.mid", kind.rate);
    const std::string second = render(*kind.mode, name, "dir/rag.mid", kind.rate);
    ASSERT_FALSE(first.empty()) << recorded_text();
    EXPECT_TRUE(first == second) << "two renders differ";
    const std::vector<OggPage> pages = ogg_pages(first);
    ASSERT_GT(pages.size(), 2u);
    const uint32_t serial = ogg_stream_serial(name.c_str(), song_name_hash("rag.mid"));
    for (const OggPage& page : pages) {
      EXPECT_EQ(page.serial, serial) << "page at " << page.offset;
      const auto* bytes = reinterpret_cast<const unsigned char*>(first.data() + page.offset);
      EXPECT_EQ(page.crc, ogg_page_crc(bytes, page.size)) << "page at " << page.offset;
    }
    const long frames = decoded_frames(name);
    EXPECT_NEAR(double(frames), double(BLOCKS * FRAMES), kind.rate / 50.0);  // within a 20 ms frame

    // Another song into the same name: another serial, the same bytes elsewhere.
    const std::string other = render(*kind.mode, name, "dir/waltz.mid", kind.rate);
    const std::vector<OggPage> other_pages = ogg_pages(other);
    ASSERT_EQ(other_pages.size(), pages.size());
    EXPECT_NE(other_pages[0].serial, serial);
    for (const OggPage& page : other_pages)
      EXPECT_EQ(page.serial, ogg_stream_serial(name.c_str(), song_name_hash("waltz.mid")));
  }
}

// Two copies of one mode, open at once and written block by block in turn,
// make the same two files as each copy written alone: every mode's state is
// in its record.
TEST_F(CompressedOutputTest, TwoCopiesOfAModeWriteAtOnceEachItsOwnFile) {
  const OggKind kinds[] = {{"wave", &wave_output, 22050},  {"raw", &raw_output, 22050},
                           {"flac", &flac_output, 22050},  {"vorbis", &vorbis_output, 22050},
                           {"opus", &opus_output, 48000}};
  for (const OggKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::filesystem::create_directories(path("alone"));
    const std::string alone_a = render(*kind.mode, path("alone/a"), "a.mid", kind.rate);
    const std::string alone_b = render(*kind.mode, path("alone/b"), "b.mid", kind.rate);
    ASSERT_FALSE(alone_a.empty());

    const std::string name_a = path("a"), name_b = path("b");
    OutputMode a = copy_for(*kind.mode, name_a, kind.rate);
    OutputMode b = copy_for(*kind.mode, name_b, kind.rate);
    ASSERT_EQ(a.open(&a), 0);
    ASSERT_EQ(b.open(&b), 0);
    set_output_song(&a, "a.mid", "Title", "");
    set_output_song(&b, "b.mid", "Title", "");
    for (int n = 0; n < BLOCKS; n++) {
      std::vector<int32_t> block_a = tone_block(n), block_b = tone_block(n);
      a.write_samples(&a, block_a.data(), FRAMES);
      b.write_samples(&b, block_b.data(), FRAMES);
    }
    a.close(&a);
    b.close(&b);
    EXPECT_TRUE(read_file(name_a) == alone_a);
    EXPECT_TRUE(read_file(name_b) == alone_b);
  }
}

}  // namespace
