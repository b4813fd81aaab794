#include "common/font_catalog.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "common/child_environment.h"
#include "common/process.h"
#include "common/text.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using namespace oxv::font_catalog;

void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v & 0xFFFF));
}
void set32(std::string& out, std::size_t at, uint32_t v) {
  std::string bytes;
  put32(bytes, v);
  out.replace(at, 4, bytes);
}

struct NameRecord {
  uint16_t platform;
  uint16_t name_id;
  std::string bytes;  // as stored
};

std::string utf16be(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) put16(out, uint16_t(c));
  return out;
}

std::string name_table(const std::vector<NameRecord>& records) {
  std::string table;
  put16(table, 0);
  put16(table, uint16_t(records.size()));
  put16(table, uint16_t(6 + 12 * records.size()));
  std::string strings;
  for (const auto& r : records) {
    put16(table, r.platform);
    put16(table, 1);
    put16(table, 0);
    put16(table, r.name_id);
    put16(table, uint16_t(r.bytes.size()));
    put16(table, uint16_t(strings.size()));
    strings += r.bytes;
  }
  return table + strings;
}

// One face at `base` of a file: the offset table, its records and the tables after them. A table
// record's length may claim more than the bytes written.
std::string face(const std::vector<std::pair<std::string, uint32_t>>& records_and_lengths, const std::vector<std::string>& tables,
                 uint32_t base) {
  std::string out;
  put32(out, 0x00010000);
  put16(out, uint16_t(records_and_lengths.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  uint32_t offset = base + 12 + 16 * uint32_t(records_and_lengths.size());
  for (std::size_t i = 0; i < records_and_lengths.size(); ++i) {
    out += records_and_lengths[i].first;
    put32(out, 0);
    put32(out, offset);
    put32(out, records_and_lengths[i].second);
    offset += uint32_t(tables[i].size());
  }
  for (const auto& t : tables) out += t;
  return out;
}

std::string simple_font(std::u16string_view family) {
  const std::string table = name_table({{3, 1, utf16be(family)}});
  return face({{"name", uint32_t(table.size())}}, {table}, 0);
}

void write(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(FontCatalog, ReadsNameTablesWithinLimits) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "fonts";
  write(dir / "a.ttf", simple_font(u"  Alpha Sans "));
  // A Macintosh record is Latin-1; an odd-length UTF-16 record and other name IDs are skipped.
  const std::string mixed = name_table({{1, 16, std::string("Caf\xE9 Mac")}, {3, 1, std::string("\0B\0", 3)},
                                        {3, 4, utf16be(u"Full Name")}, {3, 1, utf16be(u"+theme")}});
  write(dir / "sub/b.OTF", face({{"name", uint32_t(mixed.size())}}, {mixed}, 0));
  // A name table claiming over 1 MiB is passed over for the next one.
  const std::string big(kMaxNameTableBytes + 1, '\0');
  const std::string small = name_table({{0, 1, utf16be(u"After Big")}});
  write(dir / "c.ttf", face({{"name", uint32_t(big.size())}, {"name", uint32_t(small.size())}}, {big, small}, 0));
  EXPECT_EQ(font_file_family_names(dir / "a.ttf"), (std::vector<std::string>{"Alpha Sans"}));
  EXPECT_EQ(font_file_family_names(dir / "sub/b.OTF"), (std::vector<std::string>{"Café Mac"}));
  EXPECT_EQ(font_file_family_names(dir / "c.ttf"), (std::vector<std::string>{"After Big"}));

  // A collection announcing 1,000 faces contributes its first 64.
  std::string ttc = "ttcf";
  put32(ttc, 0x00010000);
  put32(ttc, 1000);
  const std::size_t offsets_at = ttc.size();
  ttc.append(4 * 1000, '\0');
  for (uint32_t i = 0; i < 1000; ++i) {
    set32(ttc, offsets_at + 4 * i, uint32_t(ttc.size()));
    const std::string table = name_table({{3, 1, utf16be(u"Face " + std::u16string(1, char16_t(u'A' + i % 26)) + u"-" +
                                                          std::u16string(1, char16_t(u'0' + i / 26 % 10)))}});
    ttc += face({{"name", uint32_t(table.size())}}, {table}, uint32_t(ttc.size()));
  }
  write(dir / "many.ttc", ttc);
  EXPECT_EQ(font_file_family_names(dir / "many.ttc").size(), 64u);
  write(dir / "empty.otf", "");
  EXPECT_TRUE(font_file_family_names(dir / "empty.otf").empty());
  EXPECT_TRUE(font_file_family_names(dir / "absent.ttf").empty());
}

TEST(FontCatalog, FolderScanSurvivesFifosLinkLoopsAndEmptyFiles) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "fonts";
  write(dir / "deep/a.ttf", simple_font(u"Alpha Sans"));
  write(dir / "empty.otf", "");
  write(dir / "notes.txt", simple_font(u"Not A Font File"));
  ASSERT_EQ(::mkfifo((dir / "x.ttf").c_str(), 0600), 0);
  fsys::create_directory_symlink(dir, dir / "deep" / "loop");
  const auto started = std::chrono::steady_clock::now();
  const auto names = scan_font_folders({dir, home.root() / "missing", dir / "deep"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha Sans", "Alpha Sans"}));
}

// Elsewhere than on macOS nobody's fonts live in Library/Fonts, so whoever made such a folder would choose
// the families the font audit finds; a Windows folder written "C:/Windows/Fonts" would even be taken
// relative to the working folder.
TEST(FontCatalog, DefaultFoldersAreThisPlatformsOwn) {
  oxv::testing::TempHome home;
  fsys::create_directories(home.home() / "Library" / "Fonts");
  const auto folders = default_font_folders();
  for (const auto& folder : folders) {
    EXPECT_TRUE(folder.is_absolute()) << folder;
#ifndef __APPLE__
    EXPECT_EQ(std::find(folder.begin(), folder.end(), fsys::path("Library")), folder.end()) << folder;
#endif
  }
#ifndef __APPLE__
  EXPECT_EQ(folders.front(), home.home() / ".local/share/fonts");
#endif
  EXPECT_NE(std::find(folders.begin(), folders.end(), fsys::path("/usr/share/fonts")), folders.end());
}

TEST(FontCatalog, PlatformMappingAndFontconfig) {
  const auto& mapping = platform_face_mapping();
  auto pingfang = std::find_if(mapping.begin(), mapping.end(), [](const FaceMapping& m) { return m.face == "PingFang SC"; });
  ASSERT_NE(pingfang, mapping.end());
  EXPECT_EQ(pingfang->substitutes.front(), "Noto Sans CJK SC");
  auto file = platform_fontconfig_file();
  ASSERT_TRUE(file) << file.error();
  std::ifstream in(*file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, platform_fontconfig_text());
  const auto env = with_platform_fonts({"FONTCONFIG_FILE=/elsewhere", "A=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "FONTCONFIG_FILE=" + file->string()}));
  const auto families = fontconfig_families();
  EXPECT_NE(std::find(families.begin(), families.end(), "Noto Sans CJK SC"), families.end())
      << "fonts-noto-cjk is missing: apt-get install fonts-noto-cjk";
}

// The scripts a deck may be written in, a word or a few characters of each, and the Debian package whose
// font draws them: with only the fonts of the deck faces (Noto CJK, Liberation…) this machine's
// LibreOffice draws them as boxes, or not at all. One font must hold the whole sample, as a run of a
// script is shaped with one font. Only outline fonts count: LibreOffice writes the bitmap glyphs of a
// colour emoji font (fonts-noto-color-emoji) into a PDF as nothing.
struct FcsScriptSample {
  const char* script;
  const char* text;
  const char* package;
};
constexpr FcsScriptSample kFcsScriptSamples[] = {
    {"Thai", "ยอดขายเพิ่มขึ้น", "fonts-noto-core"},
    {"Devanagari", "मुंबई और दिल्ली", "fonts-noto-core"},
    {"Bengali", "ঢাকায় নতুন দোকান", "fonts-noto-core"},
    {"Tamil", "சென்னையில் புதிய கடை", "fonts-noto-core"},
    {"Sinhala", "කොළඹ නව වෙළඳසැල", "fonts-noto-core"},
    {"Khmer", "ហាងថ្មីនៅភ្នំពេញ", "fonts-noto-core"},
    {"Myanmar", "ရန်ကုန်တွင် ဆိုင်သစ်", "fonts-noto-core"},
    {"Tibetan", "བོད་ཀྱི་ཡི་གེ", "fonts-noto-core"},
    {"Ethiopic", "አዲስ አበባ", "fonts-noto-core"},
    {"Arabic (Urdu letters)", "کراچی میں نئے اسٹور ہے", "fonts-noto-core"},
    {"Arabic (Persian letters)", "فروشگاه جدید در تهران", "fonts-noto-core"},
    {"Hebrew", "חנות חדשה", "fonts-noto-core"},
    {"Lao", "ຮ້ານໃໝ່ໃນວຽງຈັນ", "fonts-noto-core"},
    {"Georgian and the lari sign", "ფასი ₾", "fonts-noto-core"},
    {"Armenian and the dram sign", "Գինը ֏", "fonts-noto-core"},
    {"Emoji", "📱👨‍👩‍👧🗓️", "fonts-symbola"},
};

// fontconfig's pattern for an outline font holding every character of `text` but spaces, joiners and
// variation selectors, which no font needs to draw.
std::string fcs_pattern(std::string_view text) {
  std::string charset;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (c == U' ' || c == 0x200D || c == 0xFE0F) continue;
    charset += fmt::format("{}{:x}", charset.empty() ? "" : " ", static_cast<uint32_t>(c));
  }
  return ":charset=" + charset + ":outline=True";
}

// Asks fontconfig as the office suite sees it (the user's home and fontconfig settings); no LibreOffice runs.
TEST(FontCatalog, EveryScriptADeckMayUseHasAnInstalledFontThatDrawsIt) {
  const auto fc_list = oxv::process::find_in_path("fc-list");
  ASSERT_TRUE(fc_list) << "fc-list is missing: apt-get install fontconfig";
  oxv::process::RunOptions options;
  options.environment = oxv::process::own_child_environment(
      {.home = oxv::process::OwnChildEnvironment::Home::user, .desktop = false, .settings = {}});
  for (const auto& sample : kFcsScriptSamples) {
    auto listed = oxv::process::run({fc_list->string(), fcs_pattern(sample.text), "family"}, options);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->success()) << "fc-list: " << listed->err;
    EXPECT_FALSE(oxv::text::trim(listed->out).empty())
        << sample.script << " (" << sample.text << "): no installed outline font draws it, so decks in it show "
        << "boxes or nothing in its place; apt-get install " << sample.package;
  }
}

}  // namespace
