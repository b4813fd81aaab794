// create_deck on real files: the error texts that stop a run before anything is written, the cancel
// stages, the package's entry order, fixed parts and compression, slide transitions, speaker notes, the
// image registry's refusals and a failed write that leaves the earlier deck whole.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_support.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/deck_package.h"
#include "pptx_gen/engine/images.h"
#include "pptx_gen/image_probe.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/xml_static.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace engine_test;
namespace eng = pptx_gen::engine;
namespace stdfs = std::filesystem;

// Builds one page IR page. The title element comes first and the extra elements follow in the
// order given, so a page always has at least one element even when the caller passes none.
Json cd_page_ir_page(const std::string& title, Json extra_elements = Json::array()) {
  // The text can be blank: the request table below passes a single space to provoke the empty-page
  // refusal, while the element itself stays well formed.
  Json elements = Json::array({{{"id", "title"}, {"kind", "text"}, {"overflow", "fail"},
                                {"bounds", {{"x", 48}, {"y", 30}, {"w", 864}, {"h", 60}}},
                                {"text", title}, {"style", {{"role", "title"}}}}});
  for (auto& e : extra_elements) elements.push_back(e);
  return {{"elements", elements}};
}

// The pages argument is stored as given, so callers wrap even a single page in a Json array.
Json cd_page_ir(Json pages) { return {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}; }

// Places a picture under the title: the title ends at y 30 + 60 = 90 and the picture starts at
// 120, so the two never overlap. The id is fixed, so a page that needs two pictures would have to
// give the second one another id.
Json cd_image_element(const std::string& path, const std::string& fit = "contain") {
  return {{"id", "pic"}, {"kind", "image"}, {"overflow", "fail"},
          {"bounds", {{"x", 48}, {"y", 120}, {"w", 400}, {"h", 300}}}, {"path", path}, {"fit", fit}};
}

// Each row pairs a request with the error it must give, and the run must also leave no file at the
// output path. Page numbers in the errors count from 1. In the logo row, logo_path has a trailing
// space and the declared picture does not, and that difference alone makes the picture not count
// as the declared logo.
TEST(CreateDeck, RefusedRequestsWriteNothing) {
  oxv::testing::TempHome home;
  const stdfs::path logo = home.root() / "logo.png";
  pptx_test::write_file(logo, pptx_test::solid_png(8, 8, 10, 20, 30));
  const Json two = Json::array({page("cover", "A"), page("content", "B")});
  struct Case {
    // Rows change one thing at a time on an otherwise plain request, so the error that comes back
    // belongs to that one change.
    Json request;
    std::string error;  // whole text, or its start when it ends in "…"
  } cases[] = {
      {Json::object(), "ppt_create 需要 outline 数组"},
      {{{"outline", "x"}}, "ppt_create 需要 outline 数组"},
      {{{"outline", Json::array()}}, "outline 不能为空"},
      {outline_request({page("content", "c", {{"chart", {{"type", 3}}}})}), "chart_type_invalid: page 1: unsupported chart type"},
      {outline_request({page("content", "c", {{"chart", {{"type", "gauge"}}}})}), "chart_type_invalid: page 1: unsupported chart type"},
      {outline_request({page("cover", "a"), page("content", "c", {{"chart", {{"type", "sankey"}}}})}),
       "chart_data_invalid: page 2: 此图表需要 data.cols/rows 与 series.encode"},
      {outline_request({page("content", "c", {{"chart", {{"data", {{"cols", "bad"}}}}}})}), "chart_data_invalid: page 1: …"},
      {outline_request({page("content", "c", {{"notes", 42}})}), "notes_invalid: page 1 notes must be a string"},
      {outline_request({page("cover", "A"), page("content", "B")}, {{"max_page_count", 1}}),
       "page_count_bounds_mismatch: 输出 2 页不满足 max_page_count=1"},
      {outline_request({page("cover", "A")}, {{"min_page_count", 0}}), "page_count_bounds_invalid: min_page_count 必须为正整数"},
      {outline_request({page("cover", "A")}, {{"expected_page_count", 2}}),
       "page_count_mismatch: 严格要求 2 页，但 outline 当前为 1 页；请先修正大纲页数"},
      {outline_request({page("cover", "A")}, {{"template", {{"mode", "Clone"}, {"path", "/missing/t.pptx"}}}}),
       "template_clone_load_failed: 模板加载失败，已回落到内置外观：…"},
      {outline_request({page("cover", "A")}, {{"page_ir", cd_page_ir(Json::array({{{"elements", Json::array()}}}))}}),
       "page_ir_…"},
      {outline_request({page("cover", "A")}, {{"logo_path", logo.string() + " "},
                                              {"page_ir", cd_page_ir(Json::array({cd_page_ir_page("A", Json::array({cd_image_element(logo.string())}))}))}}),
       "page_ir_logo_not_declared: 第 1 页必须显式声明 logo_path 的 contain 图片，不能静默忽略全局 Logo"},
      {outline_request({page("cover", "A")}, {{"page_ir", cd_page_ir(Json::array({cd_page_ir_page("A", Json::array({cd_image_element((home.root() / "none.png").string())}))}))}}),
       "page_ir_image_unavailable: " + (home.root() / "none.png").string()},
      {outline_request({page("cover", "A")}, {{"qa_policy", "Required"}}), "page_ir_required: …"},
      {outline_request({page("cover", "A")}, {{"page_ir", cd_page_ir(Json::array({cd_page_ir_page(" ")}))}}),
       "page_ir_invalid: page_ir_empty_page: …"},
      {outline_request({page("cover", "A")},
                       {{"page_ir", cd_page_ir(Json::array({cd_page_ir_page("A", Json::array({Json{
                            {"id", "c"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", 120}, {"w", 400}, {"h", 300}}},
                            {"chart", {{"type", "bar"}, {"categories", {"一", "二"}}, {"series", {{{"name", "s"}, {"values", {nullptr, nullptr}}}}}}}}}))}))}}),
       "page_ir_invalid: page_ir_chart_values: …"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a name of its own, refused0.pptx, refused1.pptx and so on, so a file left by
    // one case cannot make the existence check of a later one fail.
    const stdfs::path out = home.root() / fmt::format("refused{}.pptx", n++);
    auto result = eng::create_deck(c.request, out);
    ASSERT_FALSE(result.has_value()) << c.request.dump();
    // The ellipsis takes three bytes in UTF-8, which is why three are cut from the expected text
    // before the prefix is compared: "page_ir_…" accepts any error that starts with "page_ir_".
    // Rows without it must match in full.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 3))) << result.error();
    else
      EXPECT_EQ(result.error(), c.error);
    // The error text alone would not show that the check ran before the output was opened.
    EXPECT_FALSE(stdfs::exists(out)) << c.request.dump();
  }

  // A folder path whose parent is a file, and a missing folder that is created.
  pptx_test::write_file(home.root() / "plain", "x");
  // "plain" is a regular file, so no directory can exist below it and the folder step has to fail
  // before the deck is written.
  auto blocked = eng::create_deck(outline_request({page("cover", "A")}), home.root() / "plain" / "deck.pptx");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create output dir failed: ")) << blocked.error();
  // Two levels are missing here, so the whole chain of parents has to be created, not just the
  // last folder.
  auto created = eng::create_deck(outline_request({page("cover", "A")}), home.root() / "new" / "dir" / "deck.pptx");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(stdfs::exists(home.root() / "new" / "dir" / "deck.pptx"));
}

// Puts several odd but acceptable inputs into one request, then checks the returned report first
// and the written package second.
TEST(CreateDeck, AcceptedVariantsAndReport) {
  oxv::testing::TempHome home;
  const stdfs::path logo = home.root() / "logo.png";
  pptx_test::write_file(logo, pptx_test::solid_png(8, 8, 10, 20, 30));
  // The type is padded and capitalised, and the deck must still be accepted.
  Json pie = simple_chart(" Pie ", "Share");
  // logo_path is a number, so the logo has to be found through logo.path instead. The third page
  // names a picture that does not exist, which must not stop the run, and its notes hold only
  // spaces. The caller's object_manifest is there to show that it does not survive into the
  // report.
  Json request = outline_request({page("cover", "Launch"), page("content", "Mix", {{"chart", pie}, {"notes", " say it "}}),
                                  page("content", "Blank notes", {{"notes", "  "}, {"visual", {{"path", "missing.png"}}}})},
                                 {{"logo_path", 5}, {"logo", {{"path", logo.string()}}}, {"object_manifest", {{"x", 1}}},
                                  {"design_contract", Json::object()}});
  // Kept to show that create_deck works on its own copy: the resolved values appear in
  // resolved_params and the caller's request stays as it was.
  const Json before = request;
  auto out = eng::create_deck(request, home.root() / "deck.pptx");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(request, before);
  EXPECT_EQ(out->slide_count, 3u);
  EXPECT_EQ(out->path, home.root() / "deck.pptx");
  const Json& r = out->resolved_params;
  // The manifest is reported under slide_object_manifest, and the key the caller sent is gone from
  // the resolved parameters.
  EXPECT_TRUE(r.contains("slide_object_manifest"));
  EXPECT_FALSE(r.contains("object_manifest"));
  EXPECT_TRUE(r["design_contract_report"].is_object());
  // No template was asked for, so the built-in master is the one reported as in effect.
  EXPECT_EQ(r["master_resolution"]["effective"], "minimal");
  // Every page of the resolved outline records which layout was picked and how, including pages
  // where the request said nothing about layout.
  for (const auto& p : r["outline"]) {
    EXPECT_TRUE(p["layout_variant"].is_string());
    EXPECT_TRUE(p["layout_selection"].is_object());
  }

  auto doc = pptx_gen::PptxDocument::open(out->path);
  ASSERT_TRUE(doc) << doc.error();
  // The logo came from logo.path: one media part, related from every slide.
  EXPECT_TRUE(doc->parts.contains("ppt/media/image1.png"));
  // A second media part would mean that the logo was embedded again for another slide, or that the
  // missing picture got a part.
  EXPECT_FALSE(doc->parts.contains("ppt/media/image2.png"));
  for (int s = 1; s <= 3; ++s)
    EXPECT_NE(doc->parts[fmt::format("ppt/slides/_rels/slide{}.xml.rels", s)].find("media/image1.png"), std::string::npos);
  // Notes: the spaces around a word are kept, blank notes give none.
  std::string notes;
  // Relationship parts sit in a _rels folder and so fail the prefix, which leaves only the notes
  // pages themselves.
  for (const auto& [name, bytes] : doc->parts)
    if (name.starts_with("ppt/notesSlides/notesSlide") && name.ends_with(".xml")) notes += bytes;
  // Without xml:space="preserve" a reader may drop the outer spaces, so the attribute and the
  // untrimmed text are checked together.
  EXPECT_NE(notes.find("<a:t xml:space=\"preserve\"> say it </a:t>"), std::string::npos) << notes.substr(0, 400);
  std::size_t notes_parts = 0;
  for (const auto& [name, bytes] : doc->parts) notes_parts += name.starts_with("ppt/notesSlides/notesSlide") && name.ends_with(".xml");
  // Of the three pages the first has no notes and the third has blank ones, so only the second
  // yields a part.
  EXPECT_EQ(notes_parts, 1u);
}

// Fixes the package layout down to entry order, compression method and the size of the constant
// parts, then builds the same deck under another design system to see what changes.
TEST(CreateDeck, PackageEntriesAndFixedParts) {
  oxv::testing::TempHome home;
  const stdfs::path png = home.root() / "photo.jpg";  // a PNG under a misleading name
  pptx_test::write_file(png, pptx_test::solid_png(16, 9, 200, 80, 40));
  // Both pages use the same picture, so it must be embedded once, and null notes on the first page
  // must count as no notes.
  const Json request = outline_request(
      {page("content", "Picture", {{"visual", {{"path", png.string()}}}, {"notes", nullptr}}),
       page("data-report", "Numbers", {{"chart", simple_chart("column", "Revenue")}, {"visual", {{"path", png.string()}}}})},
      {{"design_plan", {{"system", "launch-stage"}}}});
  auto out = eng::create_deck(request, home.root() / "deck.pptx");
  ASSERT_TRUE(out) << out.error();
  const std::string bytes = pptx_test::read_file(out->path);
  std::vector<std::string> names;
  // Entries are visited in package order, so the names collected here also serve for the order
  // check further down.
  for (const auto& [name, method] : entry_methods(bytes)) {
    names.push_back(name);
    // Method 0 is stored and 8 is deflate. PNG pictures and xlsx workbooks are compressed already,
    // so deflating them again would cost time for next to no gain.
    const bool stored = name.starts_with("ppt/media/") || name.starts_with("ppt/embeddings/");
    EXPECT_EQ(method, stored ? 0 : 8) << name;
  }
  // The picture is called image1.png although its source is photo.jpg, so the extension follows
  // the bytes and not the file name. The comparison is on the full ordered list: an extra, missing
  // or moved entry fails it.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                       "ppt/theme/theme1.xml", "ppt/slideMasters/slideMaster1.xml",
                       "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                       "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/media/image1.png", "ppt/charts/chart1.xml",
                       "ppt/charts/_rels/chart1.xml.rels", "ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx",
                       "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide2.xml",
                       "ppt/slides/_rels/slide2.xml.rels"}));
  // These parts do not depend on the request, so their byte counts are constant. An intended edit
  // to one of them has to change its number here as well.
  const std::pair<const char*, std::size_t> fixed[] = {{"_rels/.rels", 303},
                                                       {"ppt/slideMasters/slideMaster1.xml", 1288},
                                                       {"ppt/slideMasters/_rels/slideMaster1.xml.rels", 448},
                                                       {"ppt/slideLayouts/slideLayout1.xml", 521},
                                                       {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", 312}};
  for (const auto& [name, size] : fixed) EXPECT_EQ(entry_bytes(bytes, name).size(), size) << name;
  // The master is compared in full, since an edit that keeps the length would pass the size check.
  EXPECT_EQ(entry_bytes(bytes, "ppt/slideMasters/slideMaster1.xml"), eng::kBuiltinMasterXml);
  for (const char* slide : {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"}) {
    const std::string xml = entry_bytes(bytes, slide);
    // First and last position agree when the transition occurs once, but also when it is absent
    // and both searches return npos. The next check rules out absence, so the two together mean
    // exactly once.
    EXPECT_EQ(xml.find(pptx_gen::kFadeTransitionXml), xml.rfind(pptx_gen::kFadeTransitionXml)) << slide;
    // The transition has to follow the colour map override directly, as the slide schema fixes the
    // order of these elements.
    EXPECT_NE(xml.find(std::string("</p:clrMapOvr>") + std::string(pptx_gen::kFadeTransitionXml)), std::string::npos) << slide;
  }

  // Only the design system differs from the first request, so any difference in the output comes
  // from it.
  Json editorial = request;
  editorial["design_plan"]["system"] = "launch_editorial";
  auto plain = eng::create_deck(editorial, home.root() / "editorial.pptx");
  ASSERT_TRUE(plain) << plain.error();
  const std::string plain_bytes = pptx_test::read_file(plain->path);
  EXPECT_EQ(entry_bytes(plain_bytes, "ppt/slides/slide1.xml").find("<p:transition"), std::string::npos);
  // The transition belongs to the slides, so the presentation part must be identical in both
  // decks.
  EXPECT_EQ(entry_bytes(plain_bytes, "ppt/presentation.xml"), entry_bytes(bytes, "ppt/presentation.xml"));
}

// Stops the run at every point where it asks the callback, once with no file at the target and
// once with an earlier deck there. The stage names collected on the way give the full order of the
// polls.
TEST(CreateDeck, CancelStagesLeaveOutputUntouched) {
  oxv::testing::TempHome home;
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(16, 9, 200, 80, 40));
  const Json request = outline_request(
      {page("content", "Picture", {{"visual", {{"path", png.string()}}}}),
       page("data-report", "Numbers", {{"chart", simple_chart("line", "Trend")}})});
  const stdfs::path absent = home.root() / "absent.pptx";
  // Plain text is enough here, as the test only compares the bytes before and after.
  const stdfs::path earlier = home.root() / "earlier.pptx";
  pptx_test::write_file(earlier, "an earlier deck");
  std::vector<std::string> stages;
  // Round n stops at the nth poll. The loop ends with the first round that has fewer than n polls
  // and so runs to completion: with the twelve stages listed below, that is round 13.
  for (int n = 1;; ++n) {
    int calls = 0;
    // Answers true at one call only and false again afterwards, so the run has to stop on that
    // single answer and cannot rely on being told twice.
    eng::CancelCallback cancel = [&] { return ++calls == n; };
    auto first = eng::create_deck_with_cancel(request, absent, cancel);
    if (first) {
      // The finished run polled once less than the round number, so no poll was skipped between
      // the last stop and completion.
      EXPECT_EQ(calls, n - 1);
      break;
    }
    ASSERT_TRUE(first.error().starts_with("ppt_render_cancelled:")) << first.error();
    // What follows the prefix is the stage name, for example "layout".
    stages.push_back(first.error().substr(std::string_view("ppt_render_cancelled:").size()));
    EXPECT_FALSE(stdfs::exists(absent)) << stages.back();
    // The callback holds calls by reference, so the counter must go back to zero or the second run
    // would never reach n.
    calls = 0;
    auto second = eng::create_deck_with_cancel(request, earlier, cancel);
    ASSERT_FALSE(second);
    EXPECT_EQ(pptx_test::read_file(earlier), "an earlier deck") << stages.back();
    // Bounds the loop, which would otherwise go on for as long as runs keep being cancelled.
    ASSERT_LT(n, 100);
  }
  // Some names occur twice because this two-page deck is polled more than once in those stages.
  // Adding, moving or dropping a poll changes this list.
  EXPECT_EQ(stages, (std::vector<std::string>{"start", "layout", "media", "media", "slides", "slides", "package",
                                              "package-media", "package-charts", "package-slides", "package-slides",
                                              "write"}));
}

// A stop is told from a failure by whether the callback answered true, not by the error's words.
TEST(CreateDeck, StopIsToldFromFailure) {
  oxv::testing::TempHome home;
  const Json good = outline_request({page("content", "Words", {})});
  // The numeric chart type makes this request fail by itself, with no part played by the callback.
  const Json bad = outline_request({page("content", "c", {{"chart", {{"type", 3}}}})});
  // An empty callback must be accepted and means that the run is never stopped. The two bad rows
  // show that having a callback does not turn an ordinary failure into a cancellation.
  struct Case { Json request; eng::CancelCallback cancel; bool ok; bool cancelled; } cases[] = {
      {good, {}, true, false},
      {good, [] { return false; }, true, false},
      {good, [] { return true; }, false, true},
      {bad, {}, false, false},
      {bad, [] { return false; }, false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto deck = eng::create_deck_until_cancelled(c.request, home.root() / (std::to_string(i++) + ".pptx"), c.cancel);
    ASSERT_EQ(deck.has_value(), c.ok) << i << (deck ? "" : deck.error().text);
    if (c.ok) continue;
    EXPECT_EQ(deck.error().cancelled, c.cancelled) << deck.error().text;
    if (c.cancelled) {
      // A callback that is true from its first call stops the run at the first poll, which is
      // "start".
      EXPECT_EQ(deck.error().text, "ppt_render_cancelled:start");
    }
  }
}

// The registry refuses what it cannot embed safely; a page visual falls back, a page IR image fails.
TEST(CreateDeck, UnusableImagesAreNeverRegistered) {
  oxv::testing::TempHome home;
  // A directory with a picture's extension: the name looks right, but there are no bytes to read.
  const stdfs::path dir = home.root() / "folder.png";
  stdfs::create_directories(dir);
  const stdfs::path fifo = home.root() / "pipe.png";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path gif = home.root() / "anim.gif";
  // The length 13 is given because the header contains zero bytes, and a plain literal would end
  // at the first of them. The six signature bytes are followed by a width and height of 16 each.
  pptx_test::write_file(gif, std::string("GIF89a\x10\x00\x10\x00\x00\x00\x00", 13) + std::string(32, '\0'));
  const stdfs::path bomb = home.root() / "bomb.png";
  // A picture of 60000 by 60000 has 3.6 billion pixels, so decoding one in full would take
  // gigabytes of memory.
  pptx_test::write_file(bomb, pptx_test::solid_png(4, 4, 1, 2, 3, 60000, 60000));
  const stdfs::path corrupt = home.root() / "corrupt.png";
  // Forty bytes keep the signature and the whole IHDR chunk (8 + 25 = 33) and end inside the next
  // chunk's header. The dimensions can still be read, but there is no pixel data.
  pptx_test::write_file(corrupt, pptx_test::solid_png(8, 8, 1, 2, 3).substr(0, 40));
  const stdfs::path missing = home.root() / "missing.png";
  const stdfs::path good = home.root() / "good.png";
  pptx_test::write_file(good, pptx_test::solid_png(8, 8, 1, 2, 3));

  std::vector<Json> pages;
  // One page per path, with the good picture last and twice. Pages 1 to 6 are therefore the
  // refused ones, and pages 7 and 8 share one picture.
  for (const auto& path : {dir, fifo, gif, bomb, corrupt, missing, good, good})
    pages.push_back(page("content", "Picture", {{"visual", {{"path", path.string()}}}}));
  auto out = eng::create_deck(outline_request(pages), home.root() / "deck.pptx");
  ASSERT_TRUE(out) << out.error();
  auto doc = pptx_gen::PptxDocument::open(out->path);
  ASSERT_TRUE(doc) << doc.error();
  std::size_t media = 0;
  for (const auto& [name, bytes] : doc->parts) media += name.starts_with("ppt/media/");
  EXPECT_EQ(media, 1u);  // the good file once, for both of its pages
  std::vector<std::string> unplaced;
  // The deck may carry other warnings too, so only those about unreadable pictures are picked out.
  for (const auto& warning : out->warnings)
    if (warning.starts_with("图片无法读取或解码")) unplaced.push_back(warning);
  std::vector<std::string> expected;
  for (const auto& path : {dir, fifo, gif, bomb, corrupt, missing})
    expected.push_back("图片无法读取或解码，未放入演示文稿：" + path.string());
  // Compares the order as well: one warning for each refused picture, in page order, each naming
  // its path.
  EXPECT_EQ(unplaced, expected);
  // A refused picture must leave no relationship either, since one that points at an absent part
  // would break the package.
  for (int s = 1; s <= 6; ++s)
    EXPECT_EQ(doc->parts[fmt::format("ppt/slides/_rels/slide{}.xml.rels", s)].find("media/"), std::string::npos) << s;

  // The same kinds of file on a page IR page end the run, and the error names the path exactly as
  // the request gave it.
  for (const auto& path : {dir, fifo, gif, bomb}) {
    const Json request = outline_request(
        {page("cover", "A")}, {{"page_ir", cd_page_ir(Json::array({cd_page_ir_page("A", Json::array({cd_image_element(path.string())}))}))}});
    auto refused = eng::create_deck(request, home.root() / "ir.pptx");
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "page_ir_image_unavailable: " + path.string());
  }
}

// A picture proven readable once is taken again by its content alone: the same bytes elsewhere are
// accepted with their size, while bytes of the same length that differ, or the same bytes under
// tighter caps, are probed afresh and refused.
TEST(CreateDeck, ImageProvenOnceIsKnownOnlyByItsBytesAndCaps) {
  oxv::testing::TempHome home;
  const std::string good = pptx_test::solid_png(24, 10, 9, 8, 7);
  // The same length with one compressed byte changed (its chunk checksum made right again), so only
  // inflating it tells it apart.
  const std::size_t data_at = 8 + 25 + 8;
  // The length of the compressed data is stored big-endian in the four bytes after the signature
  // and IHDR, at offsets 33 to 36. Each goes through uint8_t first because a signed char of 0x80
  // or more would otherwise extend its sign into the upper bits.
  const uint32_t data_len = (uint32_t(uint8_t(good[33])) << 24) | (uint32_t(uint8_t(good[34])) << 16) |
                            (uint32_t(uint8_t(good[35])) << 8) | uint32_t(uint8_t(good[36]));
  std::string broken = good;
  // XOR with a nonzero value is certain to change the byte, and the middle of the data keeps clear
  // of the chunk's header and checksum.
  broken[data_at + data_len / 2] = static_cast<char>(broken[data_at + data_len / 2] ^ 0x5A);
  // A PNG checksum covers the four type bytes and the data but not the length, so the range starts
  // four bytes before the data.
  const std::string idat = broken.substr(data_at - 4, 4 + data_len);
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uInt>(idat.size())));
  // Writes the checksum big-endian straight after the data, with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) broken[data_at + data_len + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  ASSERT_EQ(broken.size(), good.size());
  // A precondition for the table: if the altered picture were still readable, its row would show
  // nothing about how known pictures are recognised.
  ASSERT_FALSE(pptx_gen::probe_image(broken));

  const stdfs::path first = home.root() / "first.png";
  const stdfs::path again = home.root() / "again.png";
  const stdfs::path changed = home.root() / "changed.png";
  pptx_test::write_file(first, good);
  pptx_test::write_file(again, good);
  pptx_test::write_file(changed, broken);
  // A maximum width of 16 is below the picture's 24, so bytes accepted under the default limits
  // must be refused under these.
  pptx_gen::ImageLimits narrow;
  narrow.max_width = 16;
  struct Case {
    const char* label;
    stdfs::path path;
    pptx_gen::ImageLimits limits;
    // The size expected after registration, or nullopt where the path must not be registered at
    // all.
    std::optional<std::pair<uint32_t, uint32_t>> expected;
  } cases[] = {
      {"first", first, {}, std::pair{24u, 10u}},
      {"the same bytes again", again, {}, std::pair{24u, 10u}},
      {"same length, other bytes", changed, {}, std::nullopt},
      {"the same bytes under tighter caps", again, narrow, std::nullopt},
      {"the first once more", first, {}, std::pair{24u, 10u}},
  };
  // The rows depend on their order: the first proves the picture and the later ones meet whatever
  // was remembered. The registry is new each time, so nothing can carry over through it. The last
  // row shows that the refusals in between did not spoil the good result.
  for (const auto& c : cases) {
    eng::DeckImageRegistry registry;
    registry.limits = c.limits;
    eng::register_image(registry, c.path.string());
    EXPECT_EQ(eng::registered_image(registry, c.path.string()), c.expected) << c.label;
  }
}

// A write that fails part-way (the file size limit stops it) leaves the earlier deck byte for byte and
// no temporary file beside it. Runs in a child so the limit stays there.
TEST(CreateDeck, FailedWriteKeepsEarlierDeck) {
  oxv::testing::TempHome home;
  const stdfs::path dir = home.root() / "out";
  stdfs::create_directories(dir);
  const stdfs::path target = dir / "deck.pptx";
  // Written before the fork and without the limit, so there is a complete deck to protect.
  auto first = eng::create_deck(outline_request({page("cover", "First deck")}), target);
  ASSERT_TRUE(first) << first.error();
  const std::string earlier = pptx_test::read_file(target);
  const Json bigger = outline_request({page("cover", "Second"), page("content", "More", {{"bullets", {"a", "b", "c"}}}),
                                       page("closing", "Thanks")});
  // Resource limits belong to a process, so the parent, and every test after this one, keeps its
  // own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process. When it is ignored, the write that passes the limit
    // fails with an error that create_deck can report.
    signal(SIGXFSZ, SIG_IGN);
    // Sets both the soft and the hard limit to 4096 bytes. The second deck has to be larger than
    // that, or its write would succeed and the child would report failure.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto second = eng::create_deck(bigger, target);
    // _exit leaves without running destructors or exit handlers. A normal return would let the
    // child's copy of home clean up the folder the parent still needs, and go on running the test
    // program a second time. Status 0 means that the write failed with the expected prefix.
    _exit(!second && second.error().starts_with("write pptx failed: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pptx_test::read_file(target), earlier);
  std::vector<std::string> left;
  // The whole folder is listed, so a leftover temporary file shows up whatever its name.
  for (const auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"deck.pptx"});
}

// Speaker notes are added to the parts before the one compression: the bytes (or the refusal) are those
// of packaging the deck and adding the notes to the finished package, with and without a transition.
TEST(CreateDeck, NotesPackagedOnceMatchNotesAddedToThePackage) {
  // The deck is put together by hand, without a render pass, so that both packaging routes get
  // exactly the same input.
  eng::RenderedDeck deck;
  for (int n = 1; n <= 3; ++n) {
    // A minimal slide with an empty shape tree. It ends right after the colour map override and
    // holds no transition of its own.
    deck.slides.push_back(std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)") +
                          "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
                          "</p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/>"
                          "</p:clrMapOvr></p:sld>");
    deck.slide_rels.push_back(
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>)");
  }
  // The workbook is a placeholder that starts with the ZIP signature; the test never opens it as a
  // spreadsheet.
  deck.charts.push_back({"<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/>", "PK\x03\x04 book"});
  eng::DeckImageRegistry registry;
  registry.images.push_back({pptx_test::solid_png(16, 9, 200, 80, 40), 16, 9, "png"});
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  struct Case {
    const char* label;
    Json outline;
    // Whether the package must contain notesSlide1.xml. Where this is false, the row may end in a
    // refusal, provided both routes refuse with the same text, or in a package without notes.
    bool with_notes;
  } cases[] = {
      {"notes on two pages", Json::array({{{"notes", "第一页\r\n second line "}}, {{"notes", nullptr}}, {{"notes", "three"}}}), true},
      {"blank notes only", Json::array({{{"notes", "  "}}, Json::object()}), false},
      {"notes past the last slide", Json::array({{{"notes", "a"}}, Json::object(), Json::object(), {{"notes", "d"}}}), false},
      {"notes that are not text", Json::array({{{"notes", "a"}}, {{"notes", 42}}}), false},
  };
  // Runs the whole table twice, with no transition and then with a fade.
  for (const std::optional<std::string>& transition : {std::optional<std::string>(), std::optional<std::string>("fade")}) {
    const eng::PackageInputs inputs{deck, registry, theme, transition};
    for (const auto& c : cases) {
      auto once = eng::build_builtin_package_with_notes(inputs, c.outline, nullptr);
      // Packaged anew for each row because the next step moves the bytes out.
      auto packaged = eng::build_builtin_package(inputs, nullptr);
      ASSERT_TRUE(packaged) << packaged.error();
      auto after = eng::apply_speaker_notes(std::move(*packaged), c.outline);
      // Once both routes are known to agree, checking one of them is enough to tell whether the
      // other holds an error or a package.
      ASSERT_EQ(once.has_value(), after.has_value()) << c.label;
      if (!after) {
        EXPECT_EQ(once.error(), after.error()) << c.label;
        continue;
      }
      // EXPECT_TRUE on the comparison keeps a failure short, where EXPECT_EQ would print two whole
      // binary packages.
      EXPECT_TRUE(*once == *after) << c.label;
      // An absent entry reads as empty, so this checks presence against the table.
      EXPECT_EQ(!entry_bytes(*once, "ppt/notesSlides/notesSlide1.xml").empty(), c.with_notes) << c.label;
    }
  }
}

// The manifest the engine stores, built from what the render pass read of each slide, equals the one read
// back from the written slides, on a deck with every kind of object and on a page IR deck.
TEST(CreateDeck, ManifestFromTheRendererEqualsTheWrittenSlides) {
  oxv::testing::TempHome home;
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(16, 9, 200, 80, 40));
  // The pages cover a title with subtitle, bullets with a picture, a native chart, a treemap and a
  // table, with notes on two of them, so the two manifests are compared over many kinds of object.
  const Json every = outline_request(
      {page("cover", "Launch", {{"subtitle", "Plan"}, {"notes", "open"}}),
       page("content", "Bullets", {{"bullets", {"one", "two"}}, {"visual", {{"path", png.string()}}}}),
       page("data-report", "Native", {{"chart", simple_chart("column", "Revenue")}}),
       page("data-report", "Drawn",
            {{"chart",
              Json::parse(R"({"data":{"cols":["n","p","v"],"rows":[["a",null,3],["b","a",2]]},)"
                          R"("series":[{"type":"treemap","encode":{"category":"n","parent":"p","value":"v"}}]})")}}),
       page("data-report", "Table", {{"table", long_table(3)}, {"notes", "rows"}})});
  const Json ir = outline_request(
      {page("content", "IR one"), page("content", "IR two")},
      {{"page_ir", cd_page_ir(Json::array({cd_page_ir_page("IR one", Json::array({cd_image_element(png.string())})),
                                           cd_page_ir_page("IR two")}))}});
  // Both decks go to the same path, the second replacing the first, and each is read back before
  // the next is written.
  for (const auto& [label, request] : {std::pair<const char*, Json>{"every kind", every}, {"page IR", ir}}) {
    auto out = eng::create_deck(request, home.root() / "deck.pptx");
    ASSERT_TRUE(out) << label << ": " << out.error();
    auto doc = pptx_gen::PptxDocument::open(out->path);
    ASSERT_TRUE(doc) << doc.error();
    std::vector<std::string> slides;
    // A slide that cannot be read becomes empty text, which keeps the later slides at their own
    // positions.
    for (std::size_t i = 0; i < doc->slides.size(); ++i) slides.emplace_back(doc->slide_xml(i).value_or(""));
    // The manifest is rebuilt in a copy, so the stored one stays as the engine left it.
    Json read_back = out->resolved_params;
    pptx_gen::object_manifest::attach_object_manifest_from_rendered(read_back, slides);
    const Json& stored = out->resolved_params["slide_object_manifest"];
    EXPECT_EQ(oxv::json::compact(stored), oxv::json::compact(read_back["slide_object_manifest"])) << label;
    std::size_t bounded = 0;
    for (const auto& slide : stored["slides"])
      for (const auto& object : slide["objects"]) bounded += object["bounds"].is_object();
    // Two empty manifests would also be equal, so at least three objects with real bounds are
    // required for the match to mean something.
    EXPECT_GE(bounded, std::size_t{3}) << label;
  }
}

}  // namespace
