// Office jobs in process, without a renderer: the dispatcher's order of checks (cancel, action, target,
// template source), the deck name and folder with the clock given, the result summary, a "ppt_create"
// without a QA policy (identity, typography, bound sidecar, no run state, no QA keys), the open-lock
// refusal, and "inspect_ppt" with a bound, a stale and a native sidecar and a FIFO in place of the deck;
// with LibreOffice, concurrent creates on one path leave the deck and sidecars of one job.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_records/cancel.h"
#include "common/crypto.h"
#include "common/text.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/office_job.h"
#include "office_engine/utilities.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "support/render_tools.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace oe = office_engine;
using oxv::Json;

// Returns the keys in the order the object holds them, so comparing with a list pins the order of
// the answer's fields as well as their names.
std::vector<std::string> oj_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The smallest request these tests use: three pages, which is where the expected slide count of 3
// comes from. It names neither a template nor a QA policy; a test that needs one adds it to the
// returned object.
Json oj_request(const stdfs::path& output) {
  Json outline = Json::array();
  outline.push_back({{"page_type", "cover"}, {"title", "季度回顾"}, {"subtitle", "2025"}});
  outline.push_back({{"page_type", "content"}, {"title", "要点"}, {"bullets", {"收入增长", "成本下降"}}});
  outline.push_back({{"page_type", "closing"}, {"title", "谢谢"}});
  return {{"save_path", output.string()}, {"outline", outline}};
}

// The jobs in these tests go through here. Unless a test says otherwise there is no cancel token,
// and the trust is built from session roots with nothing given, so a template path outside the
// allowed places is refused.
oxv::Result<Json> oj_run(std::string_view action, Json params, const agent_records::CancelToken* cancel = nullptr,
                         const oe::TemplateTrust& trust = oe::TemplateTrust::session_roots(std::nullopt)) {
  return oe::execute_office_job(action, std::move(params), oe::OfficeAuth{}, trust, cancel, nullptr);
}

TEST(OfficeJob, DispatcherChecksInOrder) {
  oxv::testing::TempHome home;
  agent_records::CancelToken cancelled;
  cancelled.cancel();
  // The action is unsupported in both calls, yet the cancelled one answers agent_cancelled: the
  // token is looked at before the action name.
  EXPECT_EQ(oj_run("export_pdf", Json::object(), &cancelled).error(), "agent_cancelled");
  EXPECT_EQ(oj_run("export_pdf", Json::object()).error(), "unsupported_office_action");
  EXPECT_FALSE(oe::needs_presentation_engine("ppt_edit"));
  EXPECT_TRUE(oe::needs_presentation_engine("ppt_create"));
  // Blank text, "active" in any case or with spaces around it, a number and null all mean the
  // active document, which is refused. The call after the loop shows that an absent target is
  // treated the same way.
  for (const Json& target : {Json("  "), Json("active"), Json(" ACTIVE "), Json(42), Json(nullptr)})
    for (const char* action : {"inspect_ppt", "ppt_edit"})
      EXPECT_EQ(oj_run(action, {{"target", target}}).error(), "active_target_unsupported") << action << target;
  EXPECT_EQ(oj_run("inspect_ppt", Json::object()).error(), "active_target_unsupported");

  const stdfs::path deck = home.root() / "deck.pptx";
  std::ofstream(deck) << "deck";
  // The edit runner is reached: the file is no package.
  EXPECT_EQ(oj_run("ppt_edit", {{"target", deck.string()}, {"ops", Json::array()}}).error(),
            "read pptx: not a zip archive: end of central directory not found");
  // A content revision first proves the deck is still bound to its generation record.
  EXPECT_EQ(oj_run("ppt_edit", {{"target", deck.string()}, {"edit_mode", "content_revision"}}).error(),
            "template_media_bound_params_required");
  // The sidecar written below carries this digest and the clone mode, which together bind it to
  // the deck. Without that, the restore calls would stop at the bound-params errors and never get
  // to the question of trust.
  const std::string digest = *oe::file_sha256_hex(deck);
  const stdfs::path brand = home.root() / "brand.potx";
  std::ofstream(brand) << "t";
  std::ofstream(oe::resolved_sidecar_path(deck))
      << Json{{"pptx_sha256", digest}, {"template", {{"path", brand.string()}, {"mode", "clone"}}}}.dump();
  // Restoring media reads from the template, so its trust is settled before the deck is opened.
  // The deck is no zip archive in all three calls, but only the call whose handle names the
  // recorded template gets as far as the zip error.
  const Json restore = {{"target", deck.string()}, {"ops", {{{"op", "restore_template_media"}}}}};
  // Both template files hold the same single byte, so it is the path in the handle that decides,
  // not the content.
  const stdfs::path other = home.root() / "other.potx";
  std::ofstream(other) << "t";
  EXPECT_EQ(oj_run("ppt_edit", restore, nullptr, oe::TemplateTrust::agent_handle(stdfs::canonical(other))).error(),
            "template_media_source_trust_required");
  EXPECT_EQ(oj_run("ppt_edit", restore, nullptr, oe::TemplateTrust::agent_handle(stdfs::canonical(brand))).error(),
            "read pptx: not a zip archive: end of central directory not found");
  EXPECT_EQ(oj_run("ppt_edit", restore).error(), "template.path 不在当前会话的模板库、任务工作区或引用根中");
  // The request has no outline either, but the ".." in the template path is what gets reported.
  EXPECT_EQ(oj_run("ppt_create", {{"template", {{"path", "../x.pptx"}}}}).error(), "template.path 不允许包含相对路径穿越");
}

TEST(OfficeJob, DefaultDeckPathWithTheClockGiven) {
  oxv::testing::TempHome home;
  // The expected names hold 030405, the UTC time, so the time zone of the machine must not enter
  // into them.
  const uint64_t clock = 1735787045;  // 2025-01-02 03:04:05 UTC
  const stdfs::path docs = home.home() / "Documents";
  // Takes any JSON value, which lets a case put a number where the title text belongs.
  auto titled = [](Json title) { return Json{{"outline", {{{"title", std::move(title)}}}}}; };
  // In a title the characters a file name cannot hold are dropped, so "Q3: 计划/回顾" becomes "Q3
  // 计划回顾", and the rest is cut to 24 characters, which ends the alphabet case at x. A title with
  // nothing left, or one that is not a string, gives the default name. A save_path that is present
  // but is a number still hides output_path, and the default path is used.
  struct Case {
    Json params;
    stdfs::path path;
  } cases[] = {
      {titled("Q3: 计划/回顾"), docs / "Q3 计划回顾_20250102_030405.pptx"},
      {titled(" :*?<> |/ "), docs / "沃凡缇演示_20250102_030405.pptx"},
      {titled("abcdefghijklmnopqrstuvwxyz1234"), docs / "abcdefghijklmnopqrstuvwx_20250102_030405.pptx"},
      {titled(42), docs / "沃凡缇演示_20250102_030405.pptx"},
      {{{"outline", Json::array()}}, docs / "沃凡缇演示_20250102_030405.pptx"},
      {{{"save_path", 42}, {"output_path", "/ignored.pptx"}}, docs / "沃凡缇演示_20250102_030405.pptx"},
      {{{"save_path", ""}}, docs / "沃凡缇演示_20250102_030405.pptx"},
      {{{"output_path", "/d/out.pptx"}}, "/d/out.pptx"},
      {{{"save_path", "~/decks/a.pptx"}}, home.home() / "decks/a.pptx"},
  };
  for (const auto& c : cases) EXPECT_EQ(oe::ppt_output_path(c.params, clock), c.path) << c.params;
  // With HOME gone the folder falls back to "." without a Documents part. Clock 0 gives the first
  // second of 1970.
  oxv::settings::ScopedOverrides no_home;
  no_home.set("HOME", std::nullopt);
  EXPECT_EQ(oe::ppt_output_path(Json::object(), 0), stdfs::path(".") / "沃凡缇演示_19700101_000000.pptx");

  // The text "yes" does not count, since a boolean is needed. The flag inside canvas_context
  // applies when the top level has none; a false at the top level wins over a true inside.
  EXPECT_FALSE(oe::ignore_open_lock({{"ignore_open_lock", "yes"}}));
  EXPECT_TRUE(oe::ignore_open_lock({{"canvas_context", {{"ignore_open_lock", true}}}}));
  EXPECT_FALSE(oe::ignore_open_lock({{"ignore_open_lock", false}, {"canvas_context", {{"ignore_open_lock", true}}}}));
}

TEST(OfficeJob, SummaryOfADeckResult) {
  // Each page takes its own way through the summary: A has a cached picture, B a table and a blank
  // layout name, C a picture that failed.
  Json outline = Json::array();
  outline.push_back({{"title", "A"}, {"layout_variant", " hero-split "}, {"visual", {{"status", "cached"}, {"path", "/a.png"}}}});
  outline.push_back({{"title", "B"}, {"table", Json::object()}, {"layout_variant", "  "}});
  outline.push_back({{"title", "C"},
                     {"visual", {{"status", "budget-exhausted"}, {"error", "e"}, {"request", {{"endpoint", "/img"}}}}}});
  const Json resolved = {{"outline", outline}, {"design_plan", {{"system", " swiss "}}}, {"image_generation", {{"n", 1}}}};
  Json result = Json::object();
  oe::summarize_deck_result(result, resolved, nullptr);
  EXPECT_EQ(oj_keys(result), (std::vector<std::string>{"design_system", "layout_variants", "chart_count", "table_count",
                                                        "image_generation", "generated_visuals", "image_failures"}));
  // There is one entry for each page, so that positions match the outline: the name is trimmed,
  // and a blank or absent one becomes null instead of being left out.
  EXPECT_EQ(result["layout_variants"], (Json{"hero-split", nullptr, nullptr}));
  EXPECT_EQ(result["table_count"], 1);
  // The status decides the list: "cached" goes here, "budget-exhausted" goes to the failures. An
  // absent cache_hit is reported as null.
  EXPECT_EQ(result["generated_visuals"],
            (Json::array({{{"slide", 1}, {"title", "A"}, {"status", "cached"}, {"path", "/a.png"}, {"cache_hit", nullptr}}})));
  // Slide numbers count from 1 over the whole outline, so page C is 3 although it is the first
  // failure. The endpoint is lifted out of the nested request.
  EXPECT_EQ(result["image_failures"],
            (Json::array({{{"slide", 3}, {"title", "C"}, {"status", "budget-exhausted"}, {"error", "e"}, {"model", nullptr},
                           {"endpoint", "/img"}}})));
  // A result that is not an object has nowhere to put keys and must come back unchanged.
  Json not_object = Json::array();
  oe::summarize_deck_result(not_object, resolved, nullptr);
  EXPECT_EQ(not_object, Json::array());
}

TEST(OfficeJob, CreateWithoutPolicyThenInspect) {
  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "out" / "季度.pptx";
  stdfs::create_directories(deck.parent_path());
  auto created = oj_run("ppt_create", oj_request(deck));
  ASSERT_TRUE(created) << created.error();
  const Json& r = *created;
  // The engine's own review notes may come as warnings; every other key is fixed.
  std::vector<std::string> keys = oj_keys(r);
  std::erase(keys, "warnings");
  // The list is exact, so a new key in the answer, or a changed order, fails here and has to be
  // added on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "job_id", "status", "ok", "output_path", "outputs", "slide_count",
                                                   "engine", "finished_at", "typography", "typography_usage",
                                                   "layout_variants", "chart_count", "table_count", "image_generation",
                                                   "generated_visuals",
                                                   "image_failures", "resolved_path", "resolved_params"}))
      << r.dump();
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["slide_count"], 3);
  EXPECT_FALSE(stdfs::exists(oe::run_state_path(deck)));
  EXPECT_FALSE(stdfs::exists(home.root() / "out" / "季度.qa"));
  auto doc = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(doc) << doc.error();
  // The identity is kept in two places, inside the deck and in the returned parameters, and both
  // must hold the same value.
  EXPECT_EQ(oe::read_embedded_semantic_identity(*doc), r["resolved_params"]["semantic_identity"]);
  EXPECT_TRUE(oe::typography_complete(oxv::json::parse(*oe::read_custom_property(*doc, "OXVANTIS_TYPOGRAPHY")).value()));
  // Hashed from the finished file. The sidecar is returned only when its digest equals this one,
  // so a write to the deck after the stamping would make the next check fail.
  const std::string digest = *oxv::crypto::sha256_file_hex(deck);
  auto sidecar = oe::read_bound_sidecar(deck, digest);
  ASSERT_TRUE(sidecar);
  EXPECT_EQ((*sidecar)["schema"], "oxvantis.deck_manifest_sidecar.v1");

  auto inspected = oj_run("inspect_ppt", {{"target", deck.string()}});
  ASSERT_TRUE(inspected) << inspected.error();
  // The error key is part of the answer even when the inspection succeeds.
  EXPECT_EQ(oj_keys(*inspected), (std::vector<std::string>{"v", "job_id", "status", "ok", "error", "data", "engine",
                                                            "input_path", "input_sha256", "artifact_revision",
                                                            "finished_at"}));
  EXPECT_EQ((*inspected)["input_sha256"], digest);
  EXPECT_TRUE((*inspected)["data"].contains("slide_object_manifest"));
  EXPECT_EQ((*inspected)["data"]["name"], "季度.pptx");
  // Neither job may leave a deck lock behind once it has returned.
  EXPECT_EQ(oe::deck_lock_count(), 0u);

  // A deck imported for native edits reports its manifest rebuilt from the bytes.
  auto imported = pptx_gen::native_edit::open_existing(deck, deck.parent_path() / "native-project");
  ASSERT_TRUE(imported) << imported.error();
  // The import wrote its own copy, so the inspection is pointed at the path it returned and not at
  // the first deck.
  auto native_inspected = oj_run("inspect_ppt", {{"target", (*imported)["output_path"]}});
  ASSERT_TRUE(native_inspected) << native_inspected.error();
  EXPECT_EQ((*native_inspected)["data"]["slide_object_manifest"], (*imported)["resolved_params"]["slide_object_manifest"]);
  // Bound and marked native, but not bound to these parts.
  Json native = *sidecar;
  // The digest still matches, so the sidecar passes as bound. The marker holds a schema and
  // nothing else, and that is answered with a conflict instead of a quiet fallback.
  native["native_pptx_binding"] = {{"schema", "oxvantis.native-pptx.v1"}};
  std::ofstream(oe::resolved_sidecar_path(deck), std::ios::trunc) << native.dump();
  EXPECT_EQ(oj_run("inspect_ppt", {{"target", deck.string()}}).error(), "native_pptx_binding_conflict");
  // Stale: inspected without the manifest.
  native["pptx_sha256"] = oxv::text::ascii_upper(digest);
  std::ofstream(oe::resolved_sidecar_path(deck), std::ios::trunc) << native.dump();
  auto stale = oj_run("inspect_ppt", {{"target", deck.string()}});
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_FALSE((*stale)["data"].contains("slide_object_manifest"));

  // Open in another office application: refused before anything is generated.
  std::ofstream(deck.parent_path() / (".~lock." + deck.filename().string() + "#")) << "someone";
  // The hash taken before and after shows that the refused job left the existing deck untouched.
  const std::string before = *oxv::crypto::sha256_file_hex(deck);
  auto locked = oj_run("ppt_create", oj_request(deck));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("office_target_open_locked")) << locked.error();
  EXPECT_EQ(*oxv::crypto::sha256_file_hex(deck), before);
}

TEST(OfficeJob, BlankTemplatePathIsNoTemplate) {
  oxv::testing::TempHome home;
  Json params = oj_request(home.root() / "plain.pptx");
  // Spaces alone count as no path, so the job neither fails on the trust check nor reports a
  // template.
  params["template"] = {{"path", "   "}};
  auto created = oj_run("ppt_create", std::move(params));
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(created->contains("template")) << (*created)["template"];
}

// A template the loader refuses (its theme, in UTF-16 or UTF-32 of either byte order, with or without a
// byte order mark, declares entities) is named in the answer and never adopted: a brand deck is made in
// the built-in look without any part of the template, a clone deck is not made at all.
TEST(OfficeJob, RefusedTemplateIsReportedAndNotAdopted) {
  oxv::testing::TempHome home;
  // One theme text with a declaration serves for all the cases; they differ in nothing but
  // encoding and byte order mark.
  const std::string declared = template_test::with_dtd(pptx_test::theme_xml());
  struct Case {
    std::string name;
    std::string theme;
    // In UTF-16 and UTF-32 zero bytes stand between the letters, so a search for the plain text
    // would miss a copied theme. This needle is made without a byte order mark because the mark
    // stands only at the start of a file.
    std::string entity;  // "<!ENTITY" as the theme writes it
  } cases[] = {
      {"utf16le-bom", template_test::utf16(declared, true, true), template_test::utf16("<!ENTITY", true, false)},
      {"utf32le-bom", template_test::utf32(declared, true, true), template_test::utf32("<!ENTITY", true, false)},
      {"utf32be-bom", template_test::utf32(declared, false, true), template_test::utf32("<!ENTITY", false, false)},
      {"utf32le-bare", template_test::utf32(declared, true, false), template_test::utf32("<!ENTITY", true, false)},
      {"utf32be-bare", template_test::utf32(declared, false, false), template_test::utf32("<!ENTITY", false, false)},
  };
  // The same sentence is expected twice: as a warning for the brand deck, and after a prefix as
  // the error for the clone deck.
  const std::string refusal = "模板加载失败，已回落到内置外观：ooxml_dtd_rejected: ppt/theme/theme1.xml 包含 DTD";
  for (const Case& c : cases) {
    template_test::TemplatePackage pkg;
    pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                                template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
    // Gives the template a slide 1, which the clone outline below asks for, so that the clone
    // cannot fail for want of a source slide.
    pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")));
    // Replaces the theme of an otherwise ordinary package, which leaves the theme as the one
    // reason for a refusal.
    pkg.parts["ppt/theme/theme1.xml"] = c.theme;
    const stdfs::path tpl = home.root() / (c.name + ".pptx");
    {
      auto parts = pkg.finished();
      std::ofstream(tpl, std::ios::binary)
          << pptx_test::zip_of(std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end()));
    }
    // The handle names this very template, so the trust check passes and the refusal has to come
    // from the loader.
    const auto trust = oe::TemplateTrust::agent_handle(stdfs::canonical(tpl));

    const stdfs::path brand_deck = home.root() / (c.name + "-brand.pptx");
    Json brand = oj_request(brand_deck);
    brand["template"] = {{"path", tpl.string()}, {"mode", "brand"}};
    auto made = oj_run("ppt_create", std::move(brand), nullptr, trust);
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    // The answer names the canonical path and says the template was not adopted, so a caller can
    // tell this deck from one made in the template's look.
    EXPECT_EQ((*made)["template"], (Json{{"path", stdfs::canonical(tpl).string()}, {"adopted", false}})) << c.name;
    const Json warnings = made->value("warnings", Json::array());
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), Json(refusal)), warnings.end()) << c.name << ": " << warnings;
    EXPECT_EQ((*made)["resolved_params"]["master_resolution"]["template_adopted"], false) << c.name;
    auto doc = pptx_gen::PptxDocument::open(brand_deck);
    ASSERT_TRUE(doc) << doc.error();
    // Goes through every part and not just the theme, since a template can leak in under another
    // name. The first check finds a whole copy, the other two find the declaration in plain or in
    // encoded form.
    for (const auto& [name, bytes] : doc->parts) {
      EXPECT_NE(bytes, c.theme) << c.name << ": " << name;
      EXPECT_EQ(bytes.find("<!ENTITY"), std::string::npos) << c.name << ": " << name;
      EXPECT_EQ(bytes.find(c.entity), std::string::npos) << c.name << ": " << name;
    }

    const stdfs::path clone_deck = home.root() / (c.name + "-clone.pptx");
    Json clone = {{"save_path", clone_deck.string()},
                  {"outline", Json::array({{{"source_slide", 1}}})},
                  {"template", {{"path", tpl.string()}, {"mode", "clone"}}}};
    // A clone deck consists of the template's own slides, so there is no built-in look to fall
    // back to and the job must fail.
    auto refused = oj_run("ppt_create", std::move(clone), nullptr, trust);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), "template_clone_load_failed: " + refusal) << c.name;
    EXPECT_FALSE(stdfs::exists(clone_deck)) << c.name;
  }
}

TEST(OfficeJob, InspectRefusesWhatIsNotADeckFile) {
  oxv::testing::TempHome home;
  const stdfs::path fifo = home.root() / "deck.pptx";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so the job
  // has to check the file type first or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(oj_run("inspect_ppt", {{"target", fifo.string()}}).error(),
            "read inspect_ppt \"" + stdfs::canonical(fifo).string() + "\": not a regular file");
  const stdfs::path missing = home.root() / "none.pptx";
  // The message has the path as it was given, because resolving it is the step that failed; the
  // FIFO message above has the resolved one.
  EXPECT_EQ(oj_run("inspect_ppt", {{"target", missing.string()}}).error(),
            "canonicalize inspect_ppt target \"" + missing.string() + "\": No such file or directory");
  std::ofstream(home.root() / "junk.pptx") << "not a zip";
  // A regular file passes both earlier checks and is refused later, for its content.
  EXPECT_FALSE(oj_run("inspect_ppt", {{"target", (home.root() / "junk.pptx").string()}}));
}

// Renders through LibreOffice and pdftoppm (the QA policy asks for it), one LibreOffice at a time across
// the suite.
TEST(LibreOffice, CreatesOnOnePathLeaveOneJobsDeckAndSidecars) {
  // Missing tools fail this test instead of skipping it.
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "shared.pptx";
  const std::vector<std::string> titles = {"甲方案", "乙方案", "丙方案"};
  // Sized before the threads start, so each job writes to its own slot and the vector needs no
  // lock.
  std::vector<oxv::Result<Json>> results(titles.size());
  {
    // The block ends by joining the threads, so the results are complete before they are read.
    std::vector<std::jthread> jobs;
    for (std::size_t i = 0; i < titles.size(); ++i)
      jobs.emplace_back([&, i] {
        Json params = oj_request(deck);
        // A different cover title for each job is what later tells whose deck is on disk.
        params["outline"][0]["title"] = titles[i];
        // With a policy set the job also writes a run state, which the create without a policy
        // does not.
        params["qa_policy"] = "best_effort";
        results[i] = oj_run("ppt_create", std::move(params));
      });
  }
  // All three must succeed: jobs on one path wait for each other or overwrite, but none is turned
  // away.
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();

  // Which job writes last is not known, so the test starts from the bytes on disk and holds every
  // other file against them.
  const std::string digest = *oxv::crypto::sha256_file_hex(deck);
  auto doc = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(doc) << doc.error();
  const std::string cover(doc->slide_xml(0).value_or(""));
  auto resolved = oe::read_bound_sidecar(deck, digest);
  ASSERT_TRUE(resolved) << "the resolved sidecar describes other bytes than the deck";
  const std::string title = (*resolved)["outline"][0]["title"].get<std::string>();
  EXPECT_NE(cover.find(title), std::string::npos) << "the resolved sidecar belongs to another job: " << title;

  auto state = oe::read_deck_run_state(deck);
  // Two layers are checked: the read itself may fail, or it may succeed and find no run state.
  // Both must stop the test before the value is used.
  ASSERT_TRUE(state && *state) << "no run state";
  const Json& run_state = **state;
  EXPECT_EQ(run_state["artifact_revision"], digest);
  EXPECT_EQ(run_state["artifacts"]["pptx_sha256"], digest);
  // An assertion and not an expectation, because the next line reads the first page.
  ASSERT_EQ(run_state["pages"].size(), doc->slides.size());
  // The digest of the cover ties the run state to this job's content, which the title in the
  // sidecar alone could not do.
  EXPECT_EQ(run_state["pages"][0]["page_xml_sha256"], oxv::crypto::sha256_hex(cover))
      << "the run state belongs to another job";
  // Exactly the job whose deck is on disk reported it with this identity.
  std::size_t owners = 0;
  for (const auto& r : results)
    if ((*r)["resolved_params"]["outline"][0]["title"] == title) ++owners;
  // The titles differ, so a count of one means that a single job reported the title now on disk.
  EXPECT_EQ(owners, 1u);
  EXPECT_EQ(oe::deck_lock_count(), 0u);
}

}  // namespace
