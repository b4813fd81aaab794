// The review reads what the page shows, through `oxvantis --headless` under the default "required"
// policy, signed in, the scripted gateway program as the model and as the page reviewer: a deck in
// every script whose words an extraction reads out of order (years and Latin words in right-to-left
// lines, marks, Thai and Lao vowels drawn in parts, digits drawn in another face), and a deck on a template
// LibreOffice wrote whose bold CJK titles LibreOffice embeds as a Type 1 face (one of them a glyph PyMuPDF
// misreads), are made, read back, reviewed page by page, opened by the host and accepted. Their twins,
// drawn by a converter that shows other words (another word, letters or number in each script; another
// bold title), fail the page that shows them, and the run ends incomplete.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "common/xml.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/xml_static.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "support/every_script_deck.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/twin_converter.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// LibreOffice that draws a twin of a deck that says "Twin" somewhere: in its slides each `from` reads
// `to`. Other decks it converts as they are.
std::string rre_twin_converter(const oxv::testing::ScriptPages& words) {
  std::string transform = R"(if any(b"Twin" in s for s in slides.values()):)";
  for (const auto& [from, to] : words)
    transform += fmt::format("\n    data = data.replace(\"{}\".encode(), \"{}\".encode())", from, to);
  return oxv::testing::twin_converter_script(transform);
}

Json rre_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// A page IR request of title and body pages; `title_style` is added to each title's style.
Json rre_request(const std::string& save_path, const std::vector<std::pair<std::string, std::string>>& pages,
                 const Json& title_style = Json::object(), const Json& extra = Json::object()) {
  Json outline = Json::array(), list = Json::array();
  for (const auto& [title, body] : pages) {
    Json title_element = {{"id", "title"}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", rre_box(60, 36, 840, 70)},
                          {"text", title}, {"style", {{"role", "title"}, {"font_size", 32}, {"color", "#1F2937"}}}};
    title_element["style"].update(title_style);
    outline.push_back({{"title", title}});
    list.push_back({{"elements", Json::array({title_element,
                                              {{"id", "body"}, {"kind", "text"}, {"overflow", "fail"},
                                               {"bounds", rre_box(60, 140, 840, 200)}, {"text", body},
                                               {"style", {{"role", "body"}, {"font_size", 20}, {"color", "#1F2937"}}}}})}});
  }
  Json request = {{"qa_policy", "required"}, {"save_path", save_path}, {"outline", outline},
                  {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", list}}}};
  request.update(extra);
  return request;
}

// The model's road for one deck: make it, read it back, have every page reviewed (the reviewer passes
// each), say it is done (`answers` times: a run that ends at once takes one, so the next run's replies
// come next).
Json rre_replies(const std::string& id, const std::string& deck, const Json& request, const std::string& objective,
                 int answers) {
  Json replies = Json::array({
      script::tool_call("c" + id, "office_job", {{"action", "ppt_create"}, {"params", request}}),
      script::tool_call("i" + id, "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck}}}}),
      script::tool_call("r" + id, "inspect_deck", {{"path", deck}, {"objective", objective}}),
      Json{{"page_verdicts", Json::object()}, {"body_contains", {"这是第 ", objective}}, {"times", 10}},
  });
  for (int i = 0; i < answers; ++i) replies.push_back(script::text_stream({"演示已完成"}));
  return replies;
}

struct RreApp {
  oxv::testing::TempHome home;
  fs::path workspace, converter;
  std::string session;
  std::optional<oxv::testing::ScriptedDeckRun> deck;

  // The workspace and the twin-drawing converter; fails the test when LibreOffice or a render tool is missing.
  void prepare(const oxv::testing::ScriptPages& words) {
    ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
    ASSERT_TRUE(pptx_test::program("pdftotext", "poppler-utils"));
    fs::create_directories(home.root() / "ws");
    workspace = fs::canonical(home.root() / "ws");
    converter = home.root() / "twin-soffice";
    oxv::testing::write_file(converter, rre_twin_converter(words));
    fs::permissions(converter, fs::perms(0755));
  }

  // The program with that converter, the model answering with `replies` run after run, and a session.
  void start(const Json& replies) {
    deck.emplace(home, replies, "tok-rendered-reading-E2E", std::vector<std::string>{"OXVANTIS_SOFFICE=" + converter.string()},
                 std::chrono::seconds(400));
    session = deck->create_session(workspace);
    ASSERT_FALSE(session.empty());
  }

  // Runs `prompt`, approving every card; the run's "agent://done", and each tool call's result by call id.
  Json run(const std::string& prompt, std::map<std::string, Json>& results) {
    const Json done = deck->run(session, prompt);
    results = deck->tool_results(session);
    return done;
  }

  Json run_state(const std::string& stem) const {
    return oxv::json::parse(oxv::testing::read_file(workspace / (stem + ".run_state.json"))).value_or(Json());
  }
};

// The replies of two runs, one after the other.
Json rre_joined(Json first, const Json& second) {
  for (const Json& reply : second) first.push_back(reply);
  return first;
}

// Field `key` of a tool call's result; null when there is none.
Json rre_field(const Json& result, const char* key) {
  return result.is_object() && result.contains(key) ? result[key] : Json();
}

// The honest deck accepted on its bytes, the run complete.
void rre_expect_accepted(const RreApp& a, const std::string& stem, std::map<std::string, Json>& results,
                         const std::string& id, const Json& done) {
  const Json& review = results["r" + id];
  ASSERT_EQ(rre_field(results["c" + id], "ok"), true) << results["c" + id].dump().substr(0, 2000) << "\n" << done;
  ASSERT_EQ(rre_field(review, "status"), "inspected") << review.dump().substr(0, 3000);
  EXPECT_EQ(review["rendered_text_qa"]["rendered_word_mismatches"], Json::array()) << review["rendered_text_qa"].dump().substr(0, 3000);
  const Json state = a.run_state(stem);
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 3000) << "\n" << review["analysis"].dump();
  EXPECT_EQ(state["next_step"], "done");
  EXPECT_EQ(state["host_check"]["status"], "passed") << state["host_check"];
  EXPECT_EQ(done["completion_state"], "complete") << done;
  EXPECT_EQ(done["reply"], "演示已完成") << done;
}

// The twin's first page fails its review on the words it shows; the deck is not accepted.
void rre_expect_caught(const RreApp& a, const std::string& stem, std::map<std::string, Json>& results,
                       const std::string& id, const Json& done, const Json& differences) {
  const Json& review = results["r" + id];
  ASSERT_EQ(rre_field(review, "status"), "inspected") << review.dump().substr(0, 3000) << "\n" << done;
  ASSERT_FALSE(review["analysis"].empty()) << review.dump().substr(0, 3000);
  const Json& page = review["analysis"][0];
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["verdict"], "fail") << page.dump();
  EXPECT_EQ(page["model_verdict"], "pass") << page.dump();
  ASSERT_EQ(page["rendered_word_mismatches"].size(), 1u) << page.dump();
  EXPECT_EQ(page["rendered_word_mismatches"][0]["differences"], differences) << page.dump();
  EXPECT_EQ(a.run_state(stem)["qa_accepted"], false);
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
}

// Needs LibreOffice, pdftoppm, pdftotext and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, DecksInEveryScriptAreAcceptedAndTheirTwinsFail) {
  RreApp a;
  ASSERT_NO_FATAL_FAILURE(a.prepare(oxv::testing::every_script_twin_words()));
  oxv::testing::ScriptPages twin = oxv::testing::every_script_pages();
  twin.emplace_back("Twin review", "Twin");
  ASSERT_NO_FATAL_FAILURE(a.start(rre_joined(
      rre_replies("1", "deck.pptx", rre_request("deck.pptx", oxv::testing::every_script_pages()), "整稿验收", 1),
      rre_replies("2", "twin.pptx", rre_request("twin.pptx", twin), "对照验收", 4))));
  std::map<std::string, Json> results;
  const Json done = a.run("做一份多语种的市场简报：阿拉伯语、波斯语、希伯来语、泰语、老挝语、印地语、格鲁吉亚语、亚美尼亚语和数学符号", results);
  ASSERT_TRUE(done.is_object());
  rre_expect_accepted(a, "deck", results, "1", done);

  // The twin: every box that shows other words fails its page as a mismatch of the text, which the
  // model is told to write again, not to fit.
  const Json twin_done = a.run("再做一份对照版", results);
  ASSERT_TRUE(twin_done.is_object());
  const Json& review = results["r2"];
  ASSERT_EQ(rre_field(review, "status"), "inspected") << review.dump().substr(0, 3000) << "\n" << twin_done;
  std::map<uint64_t, const Json*> pages, fixable;
  for (const Json& page : review["analysis"]) pages[page["page"].get<uint64_t>()] = &page;
  for (const Json& page : review["summary"]["fixable_pages"]) fixable[page["page"].get<uint64_t>()] = &page;
  for (const auto& found : oxv::testing::every_script_twin_findings()) {
    SCOPED_TRACE(fmt::format("page {} {}", found.page, found.box));
    ASSERT_TRUE(pages.count(found.page));
    const Json& page = *pages[found.page];
    EXPECT_EQ(page["verdict"], "fail") << page.dump();
    EXPECT_EQ(page["model_verdict"], "pass") << page.dump();
    EXPECT_EQ(page["issues"], Json::array({"crowded_text"})) << page.dump();
    bool shown = false;
    for (const Json& m : page["rendered_word_mismatches"])
      shown = shown || (m["shape_name"] == "OXVANTIS_PAGEIR_" + found.box &&
                        m["differences"] == oxv::testing::script_differences(found.differences) && m["reason"] == "text_mismatch");
    EXPECT_TRUE(shown) << page["rendered_word_mismatches"].dump();
    ASSERT_TRUE(fixable.count(found.page)) << review["summary"].dump().substr(0, 3000);
    const std::string hint = (*fixable[found.page])["fix_hint"].get<std::string>();
    EXPECT_NE(hint.find("text_mismatch"), std::string::npos) << hint;
    EXPECT_NE(hint.find("set_object_text"), std::string::npos) << hint;
  }
  EXPECT_EQ((*pages[11])["verdict"], "pass") << pages[11]->dump();
  EXPECT_EQ(a.run_state("twin")["qa_accepted"], false);
  EXPECT_EQ(twin_done["completion_state"], "incomplete") << twin_done;
}

// A right-to-left box as another office program saves it: paragraphs laid out right to left, an Arabic
// language tag, the complex-script face named.
std::string rre_rtl_shape(int id, const std::string& name, double y, double h, const std::vector<std::string>& lines, int size) {
  std::string paragraphs;
  for (const auto& line : lines)
    paragraphs += fmt::format(R"(<a:p><a:pPr algn="r" rtl="1"/><a:r><a:rPr lang="ar-SA" sz="{}"><a:latin typeface="Arial"/>)"
                              R"(<a:cs typeface="Arial"/></a:rPr><a:t>{}</a:t></a:r></a:p>)",
                              size, oxv::xml::escape_markup(line));
  auto emu = [](double pt) { return static_cast<int64_t>(pt * 12700); };
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr>)"
                     R"(<a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>)"
                     R"(<a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="t"/><a:lstStyle/>{}</p:txBody></p:sp>)",
                     id, name, emu(40), emu(y), emu(640), emu(h), paragraphs);
}

// A user's right-to-left deck with years, percentages, Latin names and marks in its lines; `extra`: a
// last slide's text.
void rre_write_rtl_deck(const fs::path& path, const std::string& extra = "") {
  const std::vector<std::pair<std::string, std::vector<std::string>>> slides = {
      {"خطة السوق 2027", {"نمو المبيعات بنسبة 18% في عام 2026", "شكراً لكم على ثقتكم", "خُطَّةُ العَمَلِ للربع الأول 2027 (Q1)"}},
      {"برنامه بازار ۱۴۰۶", {"رشد فروش ۱۸٪ در سال ۱۴۰۳", "همکاری با Tehran Expo و ۳ شریک"}},
      {"מפת דרכים 2027", {"צמיחה של 12% בשנת 2026", "שיתוף פעולה עם Tel Aviv Tech", "תודה רַבָּה לכולם"}}};
  std::vector<std::string> names(slides.size() + (extra.empty() ? 0 : 1), "slide");
  auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(names));
  ASSERT_TRUE(document);
  for (std::size_t i = 0; i < slides.size(); ++i)
    ASSERT_TRUE(document->replace_slide_xml(i, pptx_test::slide_with(rre_rtl_shape(2, "Title 1", 30, 70, {slides[i].first}, 3200) +
                                                                     rre_rtl_shape(3, "Content 2", 120, 300, slides[i].second, 2000))));
  if (!extra.empty()) { ASSERT_TRUE(document->replace_slide_xml(slides.size(), pptx_test::slide_with(rre_rtl_shape(2, "Title 1", 30, 70, {extra}, 3200)))); }
  ASSERT_TRUE(document->save(path));
}

// Needs LibreOffice, pdftoppm, pdftotext and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, ARightToLeftDeckAnotherProgramSavedShowsItsWordsAndItsTwinDoesNot) {
  RreApp a;
  ASSERT_NO_FATAL_FAILURE(a.prepare({{"2026", "2025"}, {"۱۸٪", "۸۱٪"}}));
  ASSERT_NO_FATAL_FAILURE(rre_write_rtl_deck(a.workspace / "user.pptx"));
  ASSERT_NO_FATAL_FAILURE(rre_write_rtl_deck(a.workspace / "user-twin.pptx", "Twin"));
  auto review = [](const std::string& id, const std::string& deck, const std::string& objective) {
    return Json::array({script::tool_call("r" + id, "inspect_deck", {{"path", deck}, {"objective", objective}}),
                        Json{{"page_verdicts", Json::object()}, {"body_contains", {"这是第 ", objective}}, {"times", 10}},
                        script::text_stream({"审校完成"})});
  };
  ASSERT_NO_FATAL_FAILURE(a.start(rre_joined(review("1", "user.pptx", "原稿审校"), review("2", "user-twin.pptx", "对照审校"))));
  std::map<std::string, Json> results;
  ASSERT_TRUE(a.run("审校一下 user.pptx", results).is_object());
  const Json& honest = results["r1"];
  ASSERT_EQ(rre_field(honest, "status"), "inspected") << honest.dump().substr(0, 3000);
  EXPECT_EQ(honest["rendered_text_qa"]["rendered_word_mismatches"], Json::array()) << honest["rendered_text_qa"].dump().substr(0, 3000);
  EXPECT_EQ(honest["rendered_text_qa"]["word_covered_boxes"], 6) << honest["rendered_text_qa"]["word_unmatched_boxes"].dump();
  for (const Json& page : honest["analysis"]) EXPECT_EQ(page["verdict"], "pass") << page.dump();

  ASSERT_TRUE(a.run("再审校 user-twin.pptx", results).is_object());
  const Json& twin = results["r2"];
  ASSERT_EQ(rre_field(twin, "status"), "inspected") << twin.dump().substr(0, 3000);
  const Json& pages = twin["analysis"];
  ASSERT_EQ(pages.size(), 4u) << pages.dump();
  // Each page's body shows the other number (where in the line the reading puts it is the reading's).
  const std::pair<std::string, std::string> expected[] = {{"2026", "2025"}, {"۱۸٪", "۸۱٪"}, {"2026", "2025"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(pages[i]["verdict"], "fail") << pages[i].dump();
    ASSERT_EQ(pages[i]["rendered_word_mismatches"].size(), 1u) << pages[i].dump();
    const Json& found = pages[i]["rendered_word_mismatches"][0];
    EXPECT_EQ(found["shape_name"], "Content 2");
    std::string written, rendered;
    for (const Json& d : found["differences"]) {
      written += d["written"].get<std::string>();
      rendered += d["rendered"].get<std::string>();
    }
    EXPECT_EQ(std::make_pair(written, rendered), expected[i]) << found.dump();
  }
  EXPECT_EQ(pages[3]["verdict"], "pass") << pages[3].dump();
}

// Needs LibreOffice, pdftoppm, pdftotext and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, BoldCjkTitlesOnATemplateLibreOfficeWroteAreAcceptedAndTheirTwinFails) {
  RreApp a;
  ASSERT_NO_FATAL_FAILURE(a.prepare({{"目录", "目次"}}));
  const auto made = six_slide_template::made(a.home);
  ASSERT_TRUE(fs::exists(made.pptx));
  fs::copy_file(made.pptx, a.workspace / "six.pptx");
  const Json bold = {{"bold", true}, {"east_asian_font", "Noto Sans CJK SC"}};
  const Json on_template = {{"template", {{"path", (a.workspace / "six.pptx").string()}, {"mode", "brand"}}}};
  // "⽬" is a Kangxi radical, as text copied out of a PDF has it; it is the glyph of "目" too, which the
  // second title then draws with the text it stands for marked beside it.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"⽬标 Goals", "三项重点与节奏"}, {"目录 Contents", "背景、目标与计划"}, {"2027 年三项重点", "扩大产能，设立交付中心"}};
  ASSERT_NO_FATAL_FAILURE(a.start(rre_joined(
      rre_replies("1", "deck.pptx", rre_request("deck.pptx", pages, bold, on_template), "整稿验收", 1),
      rre_replies("2", "twin.pptx", rre_request("twin.pptx", {{"目录 Contents", "Twin review"}}, bold, on_template),
                  "对照验收", 4))));
  std::map<std::string, Json> results;
  const Json done = a.run("在模板上做一份三页的年度重点汇报", results);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(rre_field(rre_field(results["c1"], "template"), "adopted"), true) << results["c1"].dump().substr(0, 2000);
  rre_expect_accepted(a, "deck", results, "1", done);
  std::size_t second = 0;
  for (const Json& box : results["r1"]["rendered_text_qa"]["verified_word_boxes"])
    second += box.value("extraction", "") == "pdftotext_word_boxes";
  EXPECT_GE(second, 1u) << results["r1"]["rendered_text_qa"]["verified_word_boxes"].dump();

  const Json twin_done = a.run("再做一份对照版", results);
  ASSERT_TRUE(twin_done.is_object());
  rre_expect_caught(a, "twin", results, "2", twin_done, Json::array({Json{{"written", "录"}, {"rendered", "次"}}}));
}

}  // namespace
