/*
 * These tests check that opening and saving a deck in the office suite leaves the text of each
 * slide as it was, and that decks which fail this are reported with a reason. Helpers build small
 * decks, damage them on purpose and write shell scripts that act as the converter, so most tests
 * run without LibreOffice. `host_check_deck` runs the converter, and its observation carries a
 * verdict, a reason, the application name and the SHA-256 of the deck. `Shown` means a fault was
 * seen, `NotShown` that none was, and `NotObserved` that the check could not run. The two tests at
 * the end use the real LibreOffice.
 */
#include "deck_render/host_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/stand_in_env.h"
#include "support/temp_home.h"

namespace {

namespace hct_fs = std::filesystem;
using deck_render::HostObservation;
using deck_render::HostVerdict;
using oxv::Json;

// An unreadable path gives an empty string rather than an error. Binary mode matters because the
// result is hashed and compared with hashes of the exact file bytes.
std::string hct_read(const hct_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are made first, so callers can name a path in a folder that does not
// exist yet.
void hct_write(const hct_fs::path& path, std::string_view bytes) {
  hct_fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
  // before a caller marks a script executable or opens the deck.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted.
std::vector<std::string> hct_listing(const hct_fs::path& dir) {
  // Directory order is unspecified, so the names are sorted to let two listings be compared with
  // `==`. A folder that cannot be opened gives an empty list instead of throwing.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : hct_fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The check's folders left in the instance's private area.
std::vector<std::string> hct_leftovers() {
  // Tests expect this list to be empty after each check. If the private area is unavailable, the
  // error itself is returned as an entry, so such a test fails with the cause instead of passing
  // because nothing could be listed.
  std::vector<std::string> out;
  auto base = oxv::fs::instance_private_dir();
  if (!base) return {"instance private area unavailable: " + base.error()};
  for (const auto& name : hct_listing(*base))
    if (name.starts_with("host-check-")) out.push_back(name);
  return out;
}

// The deck without the part of its second slide, which its presentation still lists.
std::string hct_without_second_slide(const std::string& deck) {
  // The document is parsed only to learn the part name of the slide at index 1, which the messages
  // call page 2. The package is then rebuilt from its raw entries without that one, leaving the
  // presentation's list as it was.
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
  // The slide's part name and XML are taken from the parsed document, but the new package is built
  // from the raw entries, so the order and content of the other parts stay as they were.
  auto document = pptx_gen::PptxDocument::from_bytes(deck);
  EXPECT_TRUE(document.has_value());
  const std::string name = document->slides.at(1);
  const std::string xml(*document->part_bytes(name));
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& entry : pptx_test::entries_of(deck)) {
    // Half of the XML leaves its outer elements unclosed, so the slide cannot be parsed while the
    // ZIP and its list of parts remain readable. This separates a bad slide from a bad package.
    if (entry.first == name) entry.second = xml.substr(0, xml.size() / 2);
    entries.push_back(std::move(entry));
  }
  return pptx_test::zip_of(entries);
}

// Wraps a shape tree in the smallest slide these tests need. The tree goes in as raw XML, so
// callers must pass well-formed markup with its special characters already escaped.
std::string hct_slide(const std::string& tree) {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + tree +
         "</p:spTree></p:cSld></p:sld>";
}

// Pins down what counts as visible text, which the host check relies on when it compares a deck
// before and after saving.
TEST(DeckHostCheck, VisibleTextOfEachSlide) {
  // Traced: the runs "Quarterly", " re" and "sults" join with nothing between them, the `a:br`
  // becomes one space, and `&amp;` is decoded, giving "Quarterly results Q&A". The field's "7" is
  // left out, because its value is computed by the application. The last paragraph loses its outer
  // spaces, and its tab becomes one space, giving "收入 增长".
  const std::string body = R"(<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:t>Quarterly</a:t></a:r><a:r><a:t> re</a:t></a:r>)"
                           R"(<a:r><a:t>sults</a:t></a:r><a:br/><a:r><a:t>Q&amp;A</a:t></a:r></a:p>)"
                           R"(<a:p><a:fld id="{1}" type="slidenum"><a:t>7</a:t></a:fld></a:p>)"
                           R"(<a:p><a:r><a:t>  收入	增长 </a:t></a:r></a:p></p:txBody></p:sp>)";
  const std::string table =
      R"(<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>cell)"
      R"(</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>)";
  // An empty string and no value are different results here: a slide without text reads
  // successfully as "", while broken XML is an error. The "hidden" row has its `t` element outside
  // the DrawingML namespace, so its text must not be picked up.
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
    // Only the part in memory is replaced. The first slide keeps its text "A", so the comparison
    // below also shows that a change to one slide does not leak into its neighbour.
    document->replace_part(document->slides.at(1), c.xml);
    auto texts = deck_render::visible_slide_texts(*document);
    if (!c.text) {
      ASSERT_FALSE(texts) << c.name;
      // The message counts pages from one, so the slide at index 1 is reported as page 2. The
      // parser's own detail follows the colon and is not compared.
      EXPECT_TRUE(texts.error().starts_with("第 2 页的幻灯片 XML 无法读取：")) << texts.error();
      continue;
    }
    ASSERT_TRUE(texts) << c.name << ": " << texts.error();
    EXPECT_EQ(*texts, (std::vector<std::string>{"A", *c.text})) << c.name;
  }
  // Three slides are used so that one still follows the gap. The missing part has to be reported
  // as page 2; skipping it would shift the third slide into its place and hide the loss.
  auto missing = pptx_gen::PptxDocument::from_bytes(hct_without_second_slide(pptx_test::deck_bytes({"A", "B", "C"})));
  ASSERT_TRUE(missing) << missing.error();
  auto texts = deck_render::visible_slide_texts(*missing);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error(), "第 2 页的幻灯片部件缺失或不是 UTF-8");
}

// A converter written by the test: it answers "--version" like LibreOffice and saves its input unchanged,
// after writing `tamper` into the file named by OXV_TAMPER_PATH when that is set.
hct_fs::path hct_copying_converter(const hct_fs::path& dir) {
  // The script depends on the argument order of the check's command line: the first argument sets
  // the profile, the seventh is the output folder and the eighth the source file. The result must
  // be named `deck.pptx`. If that command line changes, the scripts in these tests must change
  // with it.
  const hct_fs::path script = dir / "copying_soffice";
  hct_write(script,
            "#!/bin/sh\n" + oxv::testing::StandInEnv::source_line(dir / "stand-in.env") +
            "if [ \"$1\" = \"--version\" ]; then echo 'LibreOffice 9.8.7.6 00(Build:1)'; exit 0; fi\n"
            "[ -n \"$OXV_TAMPER_PATH\" ] && printf 'changed' >> \"$OXV_TAMPER_PATH\"\n"
            "[ -n \"$OXV_SOURCE_LOG\" ] && printf '%s\\n%s\\n' \"$1\" \"$8\" > \"$OXV_SOURCE_LOG\"\n"
            "cp \"$8\" \"$7/deck.pptx\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// A converter written by the test: it answers "--version" like LibreOffice and, asked to save a deck,
// writes the deck named by OXV_HOST_SAVED instead: what the host would have saved.
hct_fs::path hct_saving_converter(const hct_fs::path& dir) {
  const hct_fs::path script = dir / "saving_soffice";
  // The saved deck is chosen through the environment file that the script sources at its start, so
  // a test decides what the host gives back without the script looking at its input at all.
  hct_write(script,
            "#!/bin/sh\n" + oxv::testing::StandInEnv::source_line(dir / "stand-in.env") +
            "if [ \"$1\" = \"--version\" ]; then echo 'LibreOffice 9.8.7.6 00(Build:1)'; exit 0; fi\n"
            "cp \"$OXV_HOST_SAVED\" \"$7/deck.pptx\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// One text box holding these paragraphs (inner XML of a:p each).
std::string hct_text_box(int id, const std::vector<std::string>& paragraphs) {
  // An empty string in the list gives `<a:p></a:p>`, a paragraph with no run, which the tests use
  // for blank lines. The paragraphs are inserted as XML, and `id` serves for both the shape's id
  // and its name.
  std::string body;
  for (const auto& p : paragraphs) body += "<a:p>" + p + "</a:p>";
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"T" + std::to_string(id) +
         "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>" + body +
         "</p:txBody></p:sp>";
}

// The text is not escaped, so a literal `&` or `<` must come in as an entity. Sequences such as
// `_x000B_` pass through unchanged, as some cases need.
std::string hct_run(const std::string& text) { return "<a:r><a:rPr lang=\"en-US\"/><a:t>" + text + "</a:t></a:r>"; }

// A deck of two slides, "A" and one of this tree, written at `path`.
hct_fs::path hct_deck_with(const hct_fs::path& path, const std::string& tree) {
  // The deck is first made with two plain slides, so its package and slide list are complete, and
  // then the second slide's XML is swapped before the file is written.
  return render_test::write_deck(path, {"A", "B"}, [&](pptx_gen::PptxDocument& document) {
    document.replace_part(document.slides.at(1), hct_slide(tree));
  });
}

// Each case pairs a deck with the version a host would save. The first rows differ in markup only
// and must compare equal: breaks, vertical tabs, empty paragraphs, recomputed fields and run
// borders do not change what is shown. For example, "收入", a no-break space, a space, "增长", a tab
// and "12%" read as "收入 增长 12%" on both sides. The later rows change what a reader sees and must
// be reported.
TEST(DeckHostCheck, WhatShowsTheSameComparesEqualAndAChangeIsNamedWhereItIs) {
  oxv::testing::TempHome home;
  const std::string br = "<a:br/>";
  const std::string lo_br = "<a:br><a:rPr lang=\"en-US\" sz=\"1800\"/></a:br>";
  const std::string slide_number = "<a:fld id=\"{1}\" type=\"slidenum\"><a:rPr lang=\"en-US\"/><a:t>7</a:t></a:fld>";
  // The saved slide number holds the placeholder `<number>` instead of a digit, and its id differs
  // too. Comparing field text literally would report a change in every deck with page numbers.
  const std::string lo_slide_number =
      "<a:fld id=\"{2}\" type=\"slidenum\"><a:rPr lang=\"en-US\"/><a:t>&lt;number&gt;</a:t></a:fld>";
  // A date field is computed again whenever a host opens the deck, so the two dates differ on
  // purpose and must still count as the same text.
  const std::string date = "<a:fld id=\"{3}\" type=\"datetime1\"><a:t>1/2/2020</a:t></a:fld>";
  const std::string lo_date = "<a:fld id=\"{4}\" type=\"datetime1\"><a:t>12/16/2026</a:t></a:fld>";
  const std::string title = hct_run("Board Briefing Q3 2024 季度经营回顾");
  // The position in a reason counts characters from one in the normalised slide text. In the
  // changed figure, "Board Briefing Q3 " takes 18 characters and "202" three more, so the digit
  // that differs is the 22nd. The quoted excerpt starts 12 characters before it, with "…" for what
  // is cut. The title has 29 characters, so a lost second paragraph differs from the 30th on, the
  // space that joined the two.
  struct Case {
    const char* name;
    std::string deck;   // the second slide's tree
    std::string saved;  // the same slide as the host saved it; empty: the host saved one slide only
    std::string reason;  // empty: the host showed the same
  } cases[] = {
      {"line break with run properties", hct_text_box(2, {hct_run("Board") + br + hct_run("Briefing")}),
       hct_text_box(2, {hct_run("Board") + lo_br + hct_run("Briefing")}), ""},
      {"line break as a vertical tab", hct_text_box(2, {hct_run("Board") + br + hct_run("Briefing")}),
       hct_text_box(2, {hct_run("Board_x000B_Briefing")}), ""},
      {"vertical tab with its underscore escaped", hct_text_box(2, {hct_run("Line_x000B_Two")}),
       hct_text_box(2, {hct_run("Line_x005F_x000B_Two")}), ""},
      {"empty paragraphs", hct_text_box(2, {hct_run("A"), "", hct_run("B")}),
       hct_text_box(2, {hct_run("A"), "<a:pPr/><a:endParaRPr lang=\"en-US\"/>", "<a:endParaRPr/>", hct_run("B")}), ""},
      {"fields the host computed again", hct_text_box(2, {hct_run("Page ") + slide_number + hct_run(" / ") + date}),
       hct_text_box(2, {hct_run("Page ") + lo_slide_number + hct_run(" / ") + lo_date}), ""},
      {"white space and runs split otherwise", hct_text_box(2, {hct_run("收入\u00a0 增长\t12% ") + hct_run(" Revenue")}),
       hct_text_box(2, {hct_run(" 收入 增长 ") + hct_run("12% Revenue")}), ""},
      {"a changed figure", hct_text_box(2, {title}),
       hct_text_box(2, {hct_run("Board Briefing Q3 2025 季度经营回顾")}),
       "第 2 页可见文字在 LibreOffice 打开后改变，自第 22 个字起不同：原稿「…efing Q3 2024 季度经营回顾」，"
       "打开后「…efing Q3 2025 季度经营回顾」"},
      {"a lost paragraph", hct_text_box(2, {title, hct_run("Agenda 议程")}), hct_text_box(2, {title}),
       "第 2 页可见文字在 LibreOffice 打开后改变，自第 30 个字起不同：原稿「… 2024 季度经营回顾 Agenda 议程」，"
       "打开后「… 2024 季度经营回顾」"},
      {"a lost line break", hct_text_box(2, {hct_run("Board") + br + hct_run("Briefing")}),
       hct_text_box(2, {hct_run("BoardBriefing")}),
       "第 2 页可见文字在 LibreOffice 打开后改变，自第 6 个字起不同：原稿「Board Briefing」，打开后「BoardBriefing」"},
      {"all text lost", hct_text_box(2, {hct_run("数据")}), hct_text_box(2, {""}),
       "第 2 页可见文字在 LibreOffice 打开后改变，自第 1 个字起不同：原稿「数据」，打开后（无文字）"},
      {"a lost slide", hct_text_box(2, {title}), "", "LibreOffice 打开后为 1 页，原稿 2 页"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const hct_fs::path dir = home.root() / std::to_string(n++);
    const hct_fs::path deck = hct_deck_with(dir / "deck.pptx", c.deck);
    // An empty `saved` stands for a host that dropped a slide. A one-slide deck is written in its
    // place, so the page counts differ, 1 against 2, and that is the reason reported.
    const hct_fs::path saved = c.saved.empty() ? render_test::write_deck(dir / "saved.pptx", {"A"})
                                               : hct_deck_with(dir / "saved.pptx", c.saved);
    // A host of its own for each case: what a host saves is kept by the deck's bytes and the host's file.
    oxv::testing::StandInEnv env(dir / "stand-in.env");
    env.set("OXV_HOST_SAVED", saved.string());
    const auto tools = render_test::tools_of({hct_saving_converter(dir).string()}, {});
    const HostObservation seen = deck_render::host_check_deck(deck, tools);
    // The expected verdict follows from the reason: no reason means `NotShown`, any reason means
    // `Shown`.
    EXPECT_EQ(seen.verdict, c.reason.empty() ? HostVerdict::NotShown : HostVerdict::Shown) << c.name << ": " << seen.reason;
    EXPECT_EQ(seen.reason, c.reason) << c.name;
    // The hash must be that of the deck handed in, not of the file the host saved, which has other
    // bytes in these cases.
    EXPECT_EQ(seen.pptx_sha256, oxv::crypto::sha256_hex(hct_read(deck))) << c.name;
  }
}

// Separates paths that cannot be observed from bytes that are faulty. A missing file, a FIFO, a
// link or a folder gives `NotObserved`, since no deck was read. An empty file or one that is no
// ZIP was read and found bad, so it gives `Shown`.
TEST(DeckHostCheck, PathsAndBytesThatAreNoDeckNeverPass) {
  oxv::testing::TempHome home;
  const hct_fs::path decks = home.root() / "decks";
  const hct_fs::path good = render_test::write_deck(decks / "good.pptx", {"A"});
  const auto tools = render_test::tools_of({hct_copying_converter(home.root()).string()}, {});
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever. The
  // check has to look at the file type before it opens the path, or this test hangs.
  const hct_fs::path fifo = decks / "pipe.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to a deck that passes on its own, so its refusal can only come from its being a
  // link. A check that followed links would pass it.
  const hct_fs::path link = decks / "link.pptx";
  hct_fs::create_symlink(good, link);
  hct_fs::create_directories(decks / "folder.pptx");
  hct_write(decks / "empty.pptx", "");
  hct_write(decks / "text.pptx", "not a zip archive");
  // Taken after all fixtures are in place, so any difference later comes from the checks
  // themselves.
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
    // The application is named even when the path is refused, because the converter is looked up
    // whatever the deck turns out to be.
    EXPECT_EQ(seen.application, "LibreOffice 9.8.7.6") << c.name;
    // A hash is present exactly when bytes were read. The empty file has one too, the SHA-256 of
    // zero bytes, while a refused path leaves the field empty.
    EXPECT_EQ(seen.pptx_sha256.empty(), c.verdict == HostVerdict::NotObserved) << c.name;
    EXPECT_TRUE(hct_leftovers().empty()) << c.name;
  }
  EXPECT_EQ(hct_listing(decks), before) << "nothing is written beside the decks";

  // The same tools pass a good deck, which shows that the refusals above come from the paths and
  // bytes and not from the converter.
  const HostObservation clean = deck_render::host_check_deck(good, tools);
  EXPECT_EQ(clean.verdict, HostVerdict::NotShown) << clean.reason;
  EXPECT_EQ(clean.pptx_sha256, oxv::crypto::sha256_hex(hct_read(good)));
  EXPECT_EQ(clean.reason, "");
  EXPECT_EQ(hct_listing(decks), before);
  EXPECT_TRUE(hct_leftovers().empty());
}

// A converter that starts but fails, writes nothing or hangs counts as a fault shown for the deck,
// so the verdict is `Shown`. Only when no converter can be found at all is the verdict
// `NotObserved`.
TEST(DeckHostCheck, OfficeFaultsAreShownAndNoOfficeIsNotObserved) {
  oxv::testing::TempHome home;
  const hct_fs::path deck = render_test::write_deck(home.root() / "decks" / "deck.pptx", {"A", "B"});
  const std::string sha = oxv::crypto::sha256_hex(hct_read(deck));
  oxv::settings::ScopedOverrides env;

  struct Case {
    const char* name;
    std::string converter;
    std::string reason_start;
  } cases[] = {
      {"refuses", render_test::stand_in("failing_converter"),
       "LibreOffice 打开失败（退出码 3）：source file could not be loaded"},
      {"writes nothing", render_test::stand_in("silent_converter"), "LibreOffice 没有写出 PPTX："},
      {"hangs",
       render_test::stand_in_with(home.root(), render_test::stand_in("hanging_converter"),
                                  {{"OXV_HANG_PIDFILE", (home.root() / "hang.pid").string()}}),
       "LibreOffice 在 1 秒内没有打开并保存文件，已终止"},
  };
  for (const auto& c : cases) {
    auto tools = render_test::tools_of({c.converter}, {});
    // The limit also appears in the expected message: 1000 milliseconds is reported as 1 second,
    // so changing this value means changing the hanging case's text too.
    tools.converter_timeout = std::chrono::milliseconds(1000);
    tools.probe_timeout = std::chrono::milliseconds(1000);
    const HostObservation seen = deck_render::host_check_deck(deck, tools);
    EXPECT_EQ(seen.verdict, HostVerdict::Shown) << c.name;
    EXPECT_TRUE(seen.reason.starts_with(c.reason_start)) << c.name << ": " << seen.reason;
    // The hash is kept even though the converter failed, so the fault can be tied to this version
    // of the deck.
    EXPECT_EQ(seen.pptx_sha256, sha) << c.name;
    // A stand-in that does not answer "--version" is named by its file.
    EXPECT_EQ(seen.application, hct_fs::path(c.converter).filename().string()) << c.name;
    // The working folder must be removed on the failing paths as well, including the one where the
    // converter is stopped for running too long.
    EXPECT_TRUE(hct_leftovers().empty()) << c.name;
  }
  EXPECT_EQ(hct_listing(deck.parent_path()), std::vector<std::string>{"deck.pptx"});

  // Both settings are blanked so that a converter configured on the machine running the test
  // cannot take the place of the missing one named below.
  env.set("OXVANTIS_SOFFICE", "");
  env.set("OXVANTIS_DECK_RENDERER", "");
  const HostObservation none =
      deck_render::host_check_deck(deck, render_test::tools_of({(home.root() / "no-soffice").string()}, {}));
  EXPECT_EQ(none.verdict, HostVerdict::NotObserved);
  EXPECT_EQ(none.application, "");
  EXPECT_TRUE(none.reason.starts_with("宿主打开检查未运行：未找到 LibreOffice（soffice）")) << none.reason;
}

// The office suite is asked for its version once per binary in the process: the converter look-up of
// every render and host check and the application name share that one start, whether the converter is
// named bare or by its path; a binary replaced on disk is asked again.
TEST(DeckHostCheck, TheOfficeVersionIsAskedOncePerBinary) {
  oxv::testing::TempHome home;
  const hct_fs::path deck = render_test::write_deck(home.root() / "decks" / "deck.pptx", {"A"});
  const hct_fs::path bin = home.root() / "bin";
  const hct_fs::path log = home.root() / "starts.log";
  const hct_fs::path office = bin / "oxv-counted-office";
  // Each start appends its first argument to the log. Anything but `--version` exits with 3, so
  // the host checks in this test do not succeed at saving a deck; only the application name they
  // report matters here.
  auto write_office = [&](std::string_view version) {
    hct_fs::create_directories(bin);
    std::ofstream(office, std::ios::trunc) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n"
                                           << "if [ \"$1\" = --version ]; then echo \"CountedOffice " << version
                                           << " 40(Build:2)\"; exit 0; fi\nexit 3\n";
    ::chmod(office.c_str(), 0755);
  };
  // Only lines that are exactly `--version` count, since conversions log their own first argument
  // to the same file. A log that does not exist yet counts as 0.
  auto version_starts = [&] {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "--version";
    return n;
  };
  write_office("7.5.1.2");
  oxv::settings::ScopedOverrides env;
  // The script's folder goes in front of the existing `PATH`, so the bare name resolves to it
  // while the ordinary system programs can still be found.
  env.set("PATH", bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
  const auto tools = render_test::tools_of({"oxv-counted-office"}, {});
  // The look-up names the file it found, never the bare name again.
  const std::string found = hct_fs::canonical(office).string();
  // Two rounds of four calls ask for the version directly or indirectly eight times, by bare name
  // and by full path. The log must still show a single start, so both spellings have to lead to
  // the same remembered answer.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(deck_render::find_converter(tools), found);
    EXPECT_EQ(deck_render::office_application_version("oxv-counted-office", tools), "CountedOffice 7.5.1.2");
    EXPECT_EQ(deck_render::office_application_version(office.string(), tools), "CountedOffice 7.5.1.2");
    EXPECT_EQ(deck_render::host_check_deck(deck, tools).application, "CountedOffice 7.5.1.2");
  }
  EXPECT_EQ(version_starts(), 1u);

  write_office("7.6.0.3");
  EXPECT_EQ(deck_render::office_application_version(office.string(), tools), "CountedOffice 7.6.0.3");
  // The look-up after the change uses the answer just fetched, so the count rises from 1 to 2 and
  // no further.
  EXPECT_EQ(deck_render::find_converter(tools), found);
  EXPECT_EQ(version_starts(), 2u);
}

TEST(DeckHostCheck, TheObservationIsOfTheBytesHashed) {
  oxv::testing::TempHome home;
  const hct_fs::path deck = render_test::write_deck(home.root() / "decks" / "deck.pptx", {"A", "B"});
  // The bytes are read before the check because the converter appends to this file while it runs;
  // afterwards the original content exists only in this string.
  const std::string original = hct_read(deck);
  oxv::testing::StandInEnv env(home.root() / "stand-in.env");
  // The file changes while the host has it open: the host saw the copy of the bytes that were hashed.
  env.set("OXV_TAMPER_PATH", deck.string());
  const hct_fs::path source_log = home.root() / "source.log";
  env.set("OXV_SOURCE_LOG", source_log.string());
  const HostObservation seen =
      deck_render::host_check_deck(deck, render_test::tools_of({hct_copying_converter(home.root()).string()}, {}));
  // The script tampers with the deck before it copies its source. Had it been given the deck's own
  // path, the copy would contain the appended bytes, so the clean verdict depends on the host
  // working from a separate copy.
  EXPECT_EQ(seen.verdict, HostVerdict::NotShown) << seen.reason;
  EXPECT_EQ(seen.pptx_sha256, oxv::crypto::sha256_hex(original));
  // Confirms that the file on disk really changed. Without this, the test would also pass if the
  // script had never touched the deck.
  EXPECT_NE(oxv::crypto::sha256_hex(hct_read(deck)), seen.pptx_sha256);
  // The copy and the office suite's profile lie in the instance's private area, out of the commands' reach.
  std::ifstream log(source_log);
  // The script logs its first argument and then its eighth, so the lines have to be read in that
  // order: profile, then source.
  std::string profile, source;
  std::getline(log, profile);
  std::getline(log, source);
  const hct_fs::path area = *oxv::fs::instance_private_dir();
  // The slash after the area keeps a sibling folder whose name merely begins the same way from
  // matching.
  EXPECT_TRUE(profile.starts_with("-env:UserInstallation=file://" + area.string() + "/")) << profile;
  EXPECT_TRUE(oxv::fs::is_within(source, area)) << source;
}

// The process keeps what the host saw of a deck version: another check of the same bytes (from any
// path) takes it, and a check started ahead is waited for, not repeated; other bytes, another
// environment or a load that ran out of time open the deck again.
TEST(DeckHostCheck, TheHostOpensEachDeckVersionOncePerProcess) {
  oxv::testing::TempHome home;
  const hct_fs::path log = home.root() / "loads.log";
  // Every real load adds one line to the log, while version queries and the first-start call exit
  // before that line. The load is logged before the sleep, so one that is later stopped for time
  // is counted as well.
  const hct_fs::path office = home.root() / "bin" / "logging_soffice";
  hct_write(office,
            "#!/bin/sh\n" + oxv::testing::StandInEnv::source_line(home.root() / "stand-in.env") +
            "if [ \"$1\" = \"--version\" ]; then echo 'LibreOffice 9.8.7.6 00(Build:1)'; exit 0; fi\n"
            // A first start that would set a profile up sets none up here, and opens no deck.
            "case \" $* \" in *' --terminate_after_init '*) exit 0;; esac\n"
            "echo load >> \"$OXV_LOAD_LOG\"\n"
            "[ -n \"$OXV_LOAD_HANG\" ] && sleep 30\n"
            "cp \"$8\" \"$7/deck.pptx\"\n");
  ::chmod(office.c_str(), 0755);
  oxv::settings::ScopedOverrides env;
  oxv::testing::StandInEnv told(home.root() / "stand-in.env");
  told.set("OXV_LOAD_LOG", log.string());
  auto tools = render_test::tools_of({office.string()}, {});
  // Far below the script's 30 second sleep, so a hanging step ends by the time limit and never by
  // the script finishing.
  tools.converter_timeout = std::chrono::milliseconds(1000);
  const auto loads = [&] {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const hct_fs::path a = render_test::write_deck(home.root() / "a.pptx", {"A", "B"});
  // A byte-for-byte copy in another folder, which shows that the remembered result belongs to the
  // content and not to the path.
  const hct_fs::path a_again = home.root() / "elsewhere" / "a.pptx";
  hct_write(a_again, hct_read(a));
  // These decks differ from the first in one slide's text, which is enough to make each a new
  // version. Each is kept for its own steps, so an earlier step cannot have filled in its result.
  const hct_fs::path b = render_test::write_deck(home.root() / "b.pptx", {"A", "C"});
  const hct_fs::path c = render_test::write_deck(home.root() / "c.pptx", {"A", "D"});
  const hct_fs::path d = render_test::write_deck(home.root() / "d.pptx", {"A", "E"});

  // The steps run in order and share the process's memory of results, so they cannot be reordered
  // or run alone. `loads_after` is a running total: it stays at 1 for the copied deck and rises to
  // 2 for other bytes, 3 for the changed locale and 4 for the check started ahead. The two
  // timeouts make it 5 and then 6, because a load that ran out of time is not kept.
  struct Step {
    const char* name;
    hct_fs::path deck;
    std::optional<std::string> lang;  // LANG for this step and the ones after it
    bool started_ahead;
    bool hangs;
    std::size_t loads_after;
    HostVerdict verdict;
  } steps[] = {
      {"first check", a, std::nullopt, false, false, 1, HostVerdict::NotShown},
      {"the same bytes at another path", a_again, std::nullopt, false, false, 1, HostVerdict::NotShown},
      {"other bytes", b, std::nullopt, false, false, 2, HostVerdict::NotShown},
      {"another locale", a, "de_DE.UTF-8", false, false, 3, HostVerdict::NotShown},
      {"started ahead", c, std::nullopt, true, false, 4, HostVerdict::NotShown},
      {"out of time", d, std::nullopt, false, true, 5, HostVerdict::Shown},
      {"out of time again", d, std::nullopt, false, true, 6, HostVerdict::Shown},
  };
  for (const auto& step : steps) {
    if (step.lang) env.set("LANG", *step.lang);
    // Written at every step, so a hang does not carry over into the next one. The script tests for
    // a non-empty value, which makes the empty string turn it off. The value travels in the
    // sourced file, so the office script itself keeps its bytes.
    told.set("OXV_LOAD_HANG", step.hangs ? "1" : "");
    // The check below must join this one. If it opened the deck itself, the step would log two
    // loads and the total would be 5 instead of 4.
    if (step.started_ahead) deck_render::start_host_check(step.deck, tools);
    const HostObservation seen = deck_render::host_check_deck(step.deck, tools);
    EXPECT_EQ(seen.verdict, step.verdict) << step.name << ": " << seen.reason;
    EXPECT_EQ(seen.pptx_sha256, oxv::crypto::sha256_hex(hct_read(step.deck))) << step.name;
    EXPECT_EQ(seen.application, "LibreOffice 9.8.7.6") << step.name;
    EXPECT_EQ(loads(), step.loads_after) << step.name;
  }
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
  // Outline and page descriptions are filled in the same loop, so entry n of one belongs to entry
  // n of the other.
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
  // Three slides put the damage in the middle, with a good slide on either side, and both damaged
  // decks start from the same bytes.
  const std::string three = pptx_test::deck_bytes({"开场", "数据", "收尾"});
  hct_write(decks / "broken_xml.pptx", hct_with_broken_second_slide(three));
  hct_write(decks / "missing_part.pptx", hct_without_second_slide(three));

  // The damaged decks' reasons begin with "原稿", the original: the fault must be found in the deck
  // handed in and named by page, not blamed on what LibreOffice saved from it.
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
    // A good deck's expected start is empty, which any reason matches, so for those rows the
    // verdict above is what decides.
    EXPECT_TRUE(seen.reason.starts_with(c.reason_start)) << c.name << ": " << seen.reason;
    EXPECT_TRUE(seen.application.starts_with("LibreOffice ")) << seen.application;
    // The prefix check alone would accept a name with nothing after it. The length shows that
    // something follows, without tying the test to one release.
    EXPECT_GT(seen.application.size(), std::string("LibreOffice ").size()) << seen.application;
    EXPECT_EQ(seen.pptx_sha256, oxv::crypto::sha256_hex(hct_read(c.deck))) << c.name;
    EXPECT_TRUE(hct_leftovers().empty()) << c.name;
  }
  EXPECT_EQ(hct_listing(decks), before) << "nothing is written beside the decks";
}

// A text element of the page IR in a box of this size.
Json hct_text(const std::string& id, const std::string& text, double x, double y, double w, double h,
              const std::string& role) {
  // Sets a role but no font size, so the deck's callers leave the size to the engine. The id must
  // differ between elements of one page.
  return Json{{"id", id},
              {"kind", "text"},
              {"overflow", "fail"},
              {"bounds", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}},
              {"text", text},
              {"style", {{"role", role}}}};
}

// Needs LibreOffice; the suite holds the "libreoffice" lock. Decks of every kind the engine makes, and a
// hand-made deck with what other office applications write, opened and saved by LibreOffice: each page
// reads the same before and after, and the host check passes them.
TEST(LibreOffice, HostCheckSeesTheSameTextInDecksLibreOfficeSaved) {
  // Goes further than the verdict: the test converts each deck itself and compares the text of
  // every listed slide, so a check that passed everything would not be enough.
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  if (!office.available()) return;
  const hct_fs::path decks = home.root() / "decks";
  hct_fs::create_directories(decks);

  const Json chart{{"type", "column"},
                   {"title", "季度收入 Revenue by quarter"},
                   {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                   {"series", {{{"name", "Revenue"}, {"values", {12, 18, 15, 22}}}}}};
  Json pages = Json::array();
  // The title wraps in its narrow box: the engine breaks the lines with a:br.
  pages.push_back({{"elements", {hct_text("title", "Board Briefing 董事会简报", 48, 40, 330, 200, "title")}}});
  // The body holds three bullets separated by newlines in a box 420 wide, half the width of the
  // title's, so the text covers both the given line ends and any wrapping the engine adds.
  pages.push_back({{"elements",
                    {hct_text("title", "要点 Highlights", 48, 30, 864, 60, "title"),
                     hct_text("body", "• 收入增长 12%，Revenue up 12%\n• 成本下降 Cost down 5%\n• 新客户 New customers 1,200",
                              48, 110, 420, 300, "body")}}});
  pages.push_back({{"elements",
                    {hct_text("title", "地区 Regions", 48, 30, 864, 60, "title"),
                     {{"id", "table"},
                      {"kind", "table"},
                      {"overflow", "fail"},
                      {"bounds", {{"x", 48}, {"y", 110}, {"w", 600}, {"h", 200}}},
                      {"rows", Json::array({Json::array({"地区 Region", "收入 Revenue"}), Json::array({"华东 East", "1,200"}),
                                           Json::array({"华南 South", "980"})})}}}}});
  pages.push_back({{"elements",
                    {hct_text("title", "趋势 Trend", 48, 30, 864, 60, "title"),
                     {{"id", "bars"},
                      {"kind", "chart"},
                      {"overflow", "fail"},
                      {"bounds", {{"x", 48}, {"y", 110}, {"w", 600}, {"h", 360}}},
                      {"chart", chart}}}}});
  // The outline's four entries match the four pages by position: cover, bullets, table and chart.
  // Two of them carry speaker notes, so decks with notes are covered as well.
  const Json request{
      {"outline",
       {{{"page_type", "cover"}, {"title", "Board Briefing 董事会简报"}},
        {{"page_type", "content"}, {"title", "要点 Highlights"}, {"notes", "先讲收入 Start with revenue"}},
        {{"page_type", "content"}, {"title", "地区 Regions"}},
        {{"page_type", "content"}, {"title", "趋势 Trend"}, {"notes", "图表标题 chart title"}}}},
      {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
  const hct_fs::path made = decks / "made.pptx";
  auto created = pptx_gen::engine::create_deck(request, made);
  ASSERT_TRUE(created) << created.error();

  // What other applications write: fields, an escaped vertical tab, empty paragraphs, a group, a table
  // with an empty cell.
  const std::string fields = hct_text_box(
      2, {hct_run("第 ") + "<a:fld id=\"{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}\" type=\"slidenum\"><a:rPr lang=\"en-US\"/>"
                          "<a:t>7</a:t></a:fld>" + hct_run(" 页 Page · ") +
              "<a:fld id=\"{B6F15528-21DE-4FAA-801E-634DDDAF4B2C}\" type=\"datetime1\"><a:rPr lang=\"en-US\"/>"
              "<a:t>1/2/2020</a:t></a:fld>"});
  // Both the escaped vertical tab and the `a:br` read as one space, and the empty paragraph adds
  // nothing, so this box gives "Line Two 第三行 after an empty one".
  const std::string lines =
      hct_text_box(3, {hct_run("Line_x000B_Two") + "<a:br/>" + hct_run("第三行"), "", hct_run("after an empty one")});
  // The group's child offset and extent equal its own, so the inner shapes are neither moved nor
  // scaled. Text boxes nested in a group must be read like those placed directly on the slide.
  const std::string group =
      "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"10\" name=\"G\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr>"
      "<a:xfrm><a:off x=\"5000000\" y=\"914400\"/><a:ext cx=\"4000000\" cy=\"2000000\"/><a:chOff x=\"5000000\" "
      "y=\"914400\"/><a:chExt cx=\"4000000\" cy=\"2000000\"/></a:xfrm></p:grpSpPr>" +
      hct_text_box(11, {hct_run("Grouped A 组合")}) + hct_text_box(12, {hct_run("Grouped B")}) + "</p:grpSp>";
  // The sizes agree with each other: two columns of 2000000 make the frame's width of 4000000, and
  // two rows of 370000 its height of 740000.
  std::string table =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"20\" name=\"Tbl\"/><p:cNvGraphicFramePr/><p:nvPr/>"
      "</p:nvGraphicFramePr><p:xfrm><a:off x=\"914400\" y=\"3400000\"/><a:ext cx=\"4000000\" cy=\"740000\"/></p:xfrm>"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl><a:tblPr/>"
      "<a:tblGrid><a:gridCol w=\"2000000\"/><a:gridCol w=\"2000000\"/></a:tblGrid>";
  // The first pair is spelled out because it gives the list its element type; the bare braces of
  // the second could not. Its empty left side makes the empty cell.
  for (const auto& [left, right] : {std::pair<std::string, std::string>{"地区", "Revenue"}, {"", "1,200"}}) {
    table += "<a:tr h=\"370000\">";
    // An empty cell still gets a paragraph, only without a run. It adds no text and no extra
    // space, so the table reads "地区 Revenue 1,200".
    for (const std::string& cell : {left, right})
      table += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>" + (cell.empty() ? std::string() : hct_run(cell)) +
               "</a:p></a:txBody><a:tcPr/></a:tc>";
    table += "</a:tr>";
  }
  table += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  // Both slides are replaced here, so the titles "A" and "B" only serve to create a package with
  // two slides.
  const hct_fs::path written = render_test::write_deck(decks / "written.pptx", {"A", "B"}, [&](pptx_gen::PptxDocument& d) {
    d.replace_part(d.slides.at(0), hct_slide(fields + lines));
    d.replace_part(d.slides.at(1), hct_slide(group + table));
  });

  struct Case {
    const char* name;
    hct_fs::path deck;
    std::size_t slide;         // from 0
    std::string visible_text;  // what the slide shows, before and after LibreOffice saved it
  } cases[] = {
      {"wrapped title", made, 0, "Board Briefing"},
      {"bullets on wrapped lines", made, 1, "要点 Highlights • 收入增长"},
      {"table", made, 2, "地区 Regions 地区 Region 收入 Revenue 华东 East 1,200 华南 South 980"},
      {"chart with a title and notes", made, 3, "趋势 Trend"},
      {"fields, a vertical tab, empty paragraphs", written, 0, "第 页 Page · Line Two 第三行 after an empty one"},
      {"group and table", written, 1, "Grouped A 组合 Grouped B 地区 Revenue 1,200"},
  };
  // Filled for both decks first and then looked up by path and slide, so several cases share one
  // conversion of the same deck.
  std::map<hct_fs::path, std::vector<std::string>> before, after;
  for (const hct_fs::path& deck : {made, written}) {
    const HostObservation seen = deck_render::host_check_deck(deck);
    EXPECT_EQ(seen.verdict, HostVerdict::NotShown) << deck.filename() << ": " << seen.reason;
    // A second save made by the test itself, apart from the one inside the host check. Each deck
    // goes to a folder named after it, "saved-made" or "saved-written", so the results do not
    // overwrite each other.
    const hct_fs::path saved = office.convert(deck, "pptx", home.root() / ("saved-" + deck.stem().string()));
    // `value()` throws if a file cannot be opened, which ends the test here rather than comparing
    // empty lists later.
    const auto original = pptx_gen::PptxDocument::open(deck).value();
    const auto resaved = pptx_gen::PptxDocument::open(saved).value();
    before[deck] = deck_render::visible_slide_texts(original).value();
    after[deck] = deck_render::visible_slide_texts(resaved).value();
    if (deck == made) {
      // The engine's line break and LibreOffice's form of it are both there: the case is real.
      EXPECT_NE(original.slide_xml(0)->find("<a:br/>"), std::string::npos);
      EXPECT_NE(resaved.slide_xml(0)->find("<a:br><a:rPr"), std::string::npos) << *resaved.slide_xml(0);
    }
  }
  for (const auto& c : cases) {
    // Guards the indexing that follows: without it a deck with too few slides would be read out of
    // range. The next assertion does the same for the saved deck, where a slide could have been
    // lost.
    ASSERT_LT(c.slide, before[c.deck].size()) << c.name;
    ASSERT_EQ(after[c.deck].size(), before[c.deck].size()) << c.name;
    // Only the start of the text is given, as some pages show more than the case lists. It proves
    // that the expected content was read at all, since two empty strings would satisfy the full
    // comparison on the next line.
    EXPECT_TRUE(before[c.deck][c.slide].starts_with(c.visible_text)) << c.name << ": " << before[c.deck][c.slide];
    EXPECT_EQ(after[c.deck][c.slide], before[c.deck][c.slide]) << c.name;
  }
}

}  // namespace
