#include "deck_render/host_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/temp_home.h"

namespace {

namespace hct_fs = std::filesystem;
using deck_render::HostObservation;
using deck_render::HostVerdict;
using oxv::Json;

std::string hct_read(const hct_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void hct_write(const hct_fs::path& path, std::string_view bytes) {
  hct_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted.
std::vector<std::string> hct_listing(const hct_fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : hct_fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The check's folders left in the private temporary folder.
std::vector<std::string> hct_leftovers() {
  std::vector<std::string> out;
  auto base = oxv::fs::private_temp_dir();
  if (!base) return {"private temp folder unavailable: " + base.error()};
  for (const auto& name : hct_listing(*base))
    if (name.starts_with("host-check-")) out.push_back(name);
  return out;
}

// The deck without the part of its second slide, which its presentation still lists.
std::string hct_without_second_slide(const std::string& deck) {
  auto document = pptx_gen::PptxDocument::from_bytes(deck);
  EXPECT_TRUE(document.has_value());
  const std::string gone = document->slides.at(1);
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& entry : pptx_test::entries_of(deck))
    if (entry.first != gone) kept.push_back(std::move(entry));
  return pptx_test::zip_of(kept);
}

// The deck with its second slide's XML cut in half.
std::string hct_with_broken_second_slide(const std::string& deck) {
  auto document = pptx_gen::PptxDocument::from_bytes(deck);
  EXPECT_TRUE(document.has_value());
  const std::string name = document->slides.at(1);
  const std::string xml(*document->part_bytes(name));
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& entry : pptx_test::entries_of(deck)) {
    if (entry.first == name) entry.second = xml.substr(0, xml.size() / 2);
    entries.push_back(std::move(entry));
  }
  return pptx_test::zip_of(entries);
}

std::string hct_slide(const std::string& tree) {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + tree +
         "</p:spTree></p:cSld></p:sld>";
}

TEST(DeckHostCheck, VisibleTextOfEachSlide) {
  const std::string body = R"(<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:t>Quarterly</a:t></a:r><a:r><a:t> re</a:t></a:r>)"
                           R"(<a:r><a:t>sults</a:t></a:r><a:br/><a:r><a:t>Q&amp;A</a:t></a:r></a:p>)"
                           R"(<a:p><a:fld id="{1}" type="slidenum"><a:t>7</a:t></a:fld></a:p>)"
                           R"(<a:p><a:r><a:t>  收入	增长 </a:t></a:r></a:p></p:txBody></p:sp>)";
  const std::string table =
      R"(<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>cell)"
      R"(</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>)";
  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> text;  // none: the slide does not read
  } cases[] = {
      {"runs, breaks, fields and white space", hct_slide(body), "Quarterly results Q&A 收入 增长"},
      {"table cells", hct_slide(table), "cell"},
      {"no text", hct_slide(""), ""},
      {"text outside DrawingML",
       hct_slide(R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="t"/></p:nvSpPr><t>hidden</t></p:sp>)"), ""},
      {"XML cut short", hct_slide(body).substr(0, 200), std::nullopt},
  };
  for (const auto& c : cases) {
    auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"A", "B"}));
    ASSERT_TRUE(document) << c.name;
    document->replace_part(document->slides.at(1), c.xml);
    auto texts = deck_render::visible_slide_texts(*document);
    if (!c.text) {
      ASSERT_FALSE(texts) << c.name;
      EXPECT_TRUE(texts.error().starts_with("第 2 页的幻灯片 XML 无法读取：")) << texts.error();
      continue;
    }
    ASSERT_TRUE(texts) << c.name << ": " << texts.error();
    EXPECT_EQ(*texts, (std::vector<std::string>{"A", *c.text})) << c.name;
  }
  auto missing = pptx_gen::PptxDocument::from_bytes(hct_without_second_slide(pptx_test::deck_bytes({"A", "B", "C"})));
  ASSERT_TRUE(missing) << missing.error();
  auto texts = deck_render::visible_slide_texts(*missing);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error(), "第 2 页的幻灯片部件缺失或不是 UTF-8");
}

// A converter written by the test: it answers "--version" like LibreOffice and saves its input unchanged,
// after writing `tamper` into the file named by OXV_TAMPER_PATH when that is set.
hct_fs::path hct_copying_converter(const hct_fs::path& dir) {
  const hct_fs::path script = dir / "copying_soffice";
  hct_write(script,
            "#!/bin/sh\n"
            "if [ \"$1\" = \"--version\" ]; then echo 'LibreOffice 9.8.7.6 00(Build:1)'; exit 0; fi\n"
            "[ -n \"$OXV_TAMPER_PATH\" ] && printf 'changed' >> \"$OXV_TAMPER_PATH\"\n"
            "cp \"$8\" \"$7/deck.pptx\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(DeckHostCheck, PathsAndBytesThatAreNoDeckNeverPass) {
  oxv::testing::TempHome home;
  const hct_fs::path decks = home.root() / "decks";
  const hct_fs::path good = render_test::write_deck(decks / "good.pptx", {"A"});
  const auto tools = render_test::tools_of({hct_copying_converter(home.root()).string()}, {});
  const hct_fs::path fifo = decks / "pipe.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const hct_fs::path link = decks / "link.pptx";
  hct_fs::create_symlink(good, link);
  hct_fs::create_directories(decks / "folder.pptx");
  hct_write(decks / "empty.pptx", "");
  hct_write(decks / "text.pptx", "not a zip archive");
  const std::vector<std::string> before = hct_listing(decks);

  struct Case {
    const char* name;
    hct_fs::path path;
    HostVerdict verdict;
    std::string reason_start;
  } cases[] = {
      {"missing", decks / "none.pptx", HostVerdict::NotObserved, "宿主打开检查未运行：PPTX 文件不存在"},
      {"FIFO", fifo, HostVerdict::NotObserved, "宿主打开检查未运行：PPTX 不是可读的普通文件"},
      {"link", link, HostVerdict::NotObserved, "宿主打开检查未运行：PPTX 不是可读的普通文件"},
      {"folder", decks / "folder.pptx", HostVerdict::NotObserved, "宿主打开检查未运行：PPTX 不是可读的普通文件"},
      {"0 bytes", decks / "empty.pptx", HostVerdict::Shown, "PPTX 文件为空"},
      {"not a ZIP", decks / "text.pptx", HostVerdict::Shown, "PPTX 包无法读取："},
  };
  for (const auto& c : cases) {
    const HostObservation seen = deck_render::host_check_deck(c.path, tools);
    EXPECT_EQ(seen.verdict, c.verdict) << c.name;
    EXPECT_TRUE(seen.reason.starts_with(c.reason_start)) << c.name << ": " << seen.reason;
    EXPECT_EQ(seen.application, "LibreOffice 9.8.7.6") << c.name;
    EXPECT_EQ(seen.pptx_sha256.empty(), c.verdict == HostVerdict::NotObserved) << c.name;
    EXPECT_TRUE(hct_leftovers().empty()) << c.name;
  }
  EXPECT_EQ(hct_listing(decks), before) << "nothing is written beside the decks";

  const HostObservation clean = deck_render::host_check_deck(good, tools);
  EXPECT_EQ(clean.verdict, HostVerdict::NotShown) << clean.reason;
  EXPECT_EQ(clean.pptx_sha256, oxv::crypto::sha256_hex(hct_read(good)));
  EXPECT_EQ(clean.reason, "");
  EXPECT_EQ(hct_listing(decks), before);
  EXPECT_TRUE(hct_leftovers().empty());
}

TEST(DeckHostCheck, OfficeFaultsAreShownAndNoOfficeIsNotObserved) {
  oxv::testing::TempHome home;
  const hct_fs::path deck = render_test::write_deck(home.root() / "decks" / "deck.pptx", {"A", "B"});
  const std::string sha = oxv::crypto::sha256_hex(hct_read(deck));
  oxv::settings::ScopedOverrides env;
  env.set("OXV_HANG_PIDFILE", (home.root() / "hang.pid").string());

  struct Case {
    const char* name;
    std::string converter;
    std::string reason_start;
  } cases[] = {
      {"refuses", render_test::stand_in("failing_converter"),
       "LibreOffice 打开失败（退出码 3）：source file could not be loaded"},
      {"writes nothing", render_test::stand_in("silent_converter"), "LibreOffice 没有写出 PPTX："},
      {"hangs", render_test::stand_in("hanging_converter"), "LibreOffice 在 1 秒内没有打开并保存文件，已终止"},
  };
  for (const auto& c : cases) {
    auto tools = render_test::tools_of({c.converter}, {});
    tools.converter_timeout = std::chrono::milliseconds(700);
    tools.probe_timeout = std::chrono::milliseconds(700);
    const HostObservation seen = deck_render::host_check_deck(deck, tools);
    EXPECT_EQ(seen.verdict, HostVerdict::Shown) << c.name;
    EXPECT_TRUE(seen.reason.starts_with(c.reason_start)) << c.name << ": " << seen.reason;
    EXPECT_EQ(seen.pptx_sha256, sha) << c.name;
    // A stand-in that does not answer "--version" is named by its file.
    EXPECT_EQ(seen.application, hct_fs::path(c.converter).filename().string()) << c.name;
    EXPECT_TRUE(hct_leftovers().empty()) << c.name;
  }
  EXPECT_EQ(hct_listing(deck.parent_path()), std::vector<std::string>{"deck.pptx"});

  env.set("OXVANTIS_SOFFICE", "");
  env.set("OXVANTIS_DECK_RENDERER", "");
  const HostObservation none =
      deck_render::host_check_deck(deck, render_test::tools_of({(home.root() / "no-soffice").string()}, {}));
  EXPECT_EQ(none.verdict, HostVerdict::NotObserved);
  EXPECT_EQ(none.application, "");
  EXPECT_TRUE(none.reason.starts_with("宿主打开检查未运行：未找到 LibreOffice（soffice）")) << none.reason;
}

TEST(DeckHostCheck, TheObservationIsOfTheBytesHashed) {
  oxv::testing::TempHome home;
  const hct_fs::path deck = render_test::write_deck(home.root() / "decks" / "deck.pptx", {"A", "B"});
  const std::string original = hct_read(deck);
  oxv::settings::ScopedOverrides env;
  // The file changes while the host has it open: the host saw the copy of the bytes that were hashed.
  env.set("OXV_TAMPER_PATH", deck.string());
  const HostObservation seen =
      deck_render::host_check_deck(deck, render_test::tools_of({hct_copying_converter(home.root()).string()}, {}));
  EXPECT_EQ(seen.verdict, HostVerdict::NotShown) << seen.reason;
  EXPECT_EQ(seen.pptx_sha256, oxv::crypto::sha256_hex(original));
  EXPECT_NE(oxv::crypto::sha256_hex(hct_read(deck)), seen.pptx_sha256);
}

// Needs LibreOffice; the suite holds the "libreoffice" lock.
TEST(LibreOffice, HostCheckOpensGoodDecksAndCatchesDamagedOnes) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  if (!office.available()) return;
  const hct_fs::path decks = home.root() / "decks";
  hct_fs::create_directories(decks);

  // A deck of the engine, and that deck as LibreOffice writes it after a trip through ODP.
  Json outline = Json::array(), pages = Json::array();
  for (const char* title : {"年度回顾", "关键结论"}) {
    outline.push_back({{"page_type", "content"}, {"title", title}});
    pages.push_back({{"elements", Json::array({{{"id", "title"},
                                                {"kind", "text"},
                                                {"overflow", "fail"},
                                                {"bounds", {{"x", 60}, {"y", 40}, {"w", 840}, {"h", 70}}},
                                                {"text", title},
                                                {"style", {{"role", "title"}, {"font_size", 32}}}}})}});
  }
  const hct_fs::path made = decks / "made.pptx";
  auto created = pptx_gen::engine::create_deck(
      Json{{"outline", outline}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}, made);
  ASSERT_TRUE(created) << created.error();
  const hct_fs::path odp = office.convert(made, "odp", home.root() / "odp");
  const hct_fs::path rewritten = office.convert(odp, "pptx", home.root() / "rewritten");
  const std::string three = pptx_test::deck_bytes({"开场", "数据", "收尾"});
  hct_write(decks / "broken_xml.pptx", hct_with_broken_second_slide(three));
  hct_write(decks / "missing_part.pptx", hct_without_second_slide(three));

  struct Case {
    const char* name;
    hct_fs::path deck;
    HostVerdict verdict;
    std::string reason_start;
  } cases[] = {
      {"engine deck", made, HostVerdict::NotShown, ""},
      {"LibreOffice deck", rewritten, HostVerdict::NotShown, ""},
      {"slide XML cut short", decks / "broken_xml.pptx", HostVerdict::Shown, "原稿第 2 页的幻灯片 XML 无法读取"},
      {"slide part missing", decks / "missing_part.pptx", HostVerdict::Shown, "原稿第 2 页的幻灯片部件缺失"},
  };
  const std::vector<std::string> before = hct_listing(decks);
  for (const auto& c : cases) {
    const HostObservation seen = deck_render::host_check_deck(c.deck);
    EXPECT_EQ(seen.verdict, c.verdict) << c.name << ": " << seen.reason;
    EXPECT_TRUE(seen.reason.starts_with(c.reason_start)) << c.name << ": " << seen.reason;
    EXPECT_TRUE(seen.application.starts_with("LibreOffice ")) << seen.application;
    EXPECT_GT(seen.application.size(), std::string("LibreOffice ").size()) << seen.application;
    EXPECT_EQ(seen.pptx_sha256, oxv::crypto::sha256_hex(hct_read(c.deck))) << c.name;
    EXPECT_TRUE(hct_leftovers().empty()) << c.name;
  }
  EXPECT_EQ(hct_listing(decks), before) << "nothing is written beside the decks";
}

}  // namespace
