// The two deck tools in process: ppt_preflight inline and against a generated deck's SHA-bound sidecar,
// and office_job's road from decoding through preparation, checks and the engine call to verification,
// with the engine answered by the test (what it receives is what the model's request became); both on a
// template LibreOffice wrote, where clone requests are hydrated and checked.
#include "agent/tools/office/office_job.h"
#include "agent/tools/office/ppt_preflight.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/zip.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "support/tool_workspace.h"

namespace office_tools_test {

using oxv::Json;
namespace office = agent::tools::office;

// The title is the page's only element and sits at elements[0]. Tests rely on that index when they
// blank its text, and they append further elements behind it.
Json text_page(const std::string& title) {
  Json element = Json::object();
  element["id"] = "title";
  element["kind"] = "text";
  element["overflow"] = "fail";
  element["bounds"] = Json{{"x", 48}, {"y", 30}, {"w", 864}, {"h", 60}};
  element["text"] = title;
  element["style"] = Json{{"role", "title"}, {"font_size", 32}, {"color", "#111111"}};
  return Json{{"elements", Json::array({element})}};
}

// Titles count from 1 while the array counts from 0, so page_ir(3) holds "页 1" to "页 3" and
// pages[1] is the page that findings call page 2.
Json page_ir(std::size_t pages) {
  Json ir = {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array()}};
  for (std::size_t i = 0; i < pages; ++i) ir["pages"].push_back(text_page("页 " + std::to_string(i + 1)));
  return ir;
}

class Preflight : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  office::PptPreflightTool tool;

  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> run(Json args) { return tool.execute(std::move(args), context); }

  // Slide texts are "s0", "s1" and so on, so a caller can rebuild the same bytes with deck_bytes
  // to compute the hash itself. Without a sidecar argument only the deck is written, which leaves
  // the sidecar's name free for the test to fill.
  std::filesystem::path write_deck(const std::string& name, std::size_t slides, std::optional<Json> sidecar) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < slides; ++i) texts.push_back("s" + std::to_string(i));
    const std::string bytes = pptx_test::deck_bytes(texts);
    const auto path = ws / name;
    std::ofstream(path, std::ios::binary) << bytes;
    if (sidecar) {
      auto side = path;
      // Only the last suffix is replaced, whatever its case: Deck.PPTX gets Deck.resolved.json
      // beside it.
      side.replace_extension("resolved.json");
      // The hash is filled in only when the key is absent. contains() is also true for a null
      // value, so a test that passes "pptx_sha256": null keeps it and gets a sidecar bound to
      // nothing.
      if (sidecar->is_object() && !sidecar->contains("pptx_sha256")) (*sidecar)["pptx_sha256"] = oxv::crypto::sha256_hex(bytes);
      std::ofstream(side) << sidecar->dump();
    }
    return path;
  }
};

TEST_F(Preflight, InlineRequestGivesOneVerdict) {
  auto passed = run(Json{{"page_ir", page_ir(3)}, {"expected_pages", 3}});
  ASSERT_TRUE(passed) << passed.error().message;
  const Json& v = passed->structured;
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their presence. The expected order
  // is not alphabetical, so this also fails if the result's JSON type starts sorting its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "design_review", "template_review", "errors", "warnings",
                                            "expected_pages", "target", "line_prediction"}));
  EXPECT_EQ(v["ok"], true) << v.dump();
  // Its line prediction is the host's own: this machine's LibreOffice measured the faces once.
  EXPECT_EQ(v["line_prediction"]["basis"], "host_measured") << v["line_prediction"].dump();
  EXPECT_EQ(v["line_prediction"]["host_measured"], true);
  EXPECT_NE(v["line_prediction"]["message"].get<std::string>().find("实测的行距"), std::string::npos);
  EXPECT_EQ(v["status"], "passed");
  EXPECT_TRUE(v["target"].is_null());

  // Two pages where three are expected is a finding, not a refusal: the call itself succeeds and
  // the verdict carries ok=false.
  auto short_deck = run(Json{{"page_ir", page_ir(2)}, {"expected_pages", 3}});
  ASSERT_TRUE(short_deck);
  EXPECT_EQ(short_deck->structured["ok"], false);
  EXPECT_EQ(short_deck->structured["status"], "needs_fix");

  // These requests end as errors with no verdict. The page limits are probed just outside their
  // range, with 0 and 501 against 1..500, and 3.5 and "3" show that a count is neither rounded nor
  // parsed from text. A key that is present but null still chooses the branch: page_ir null goes
  // on to the page count check, and target null is reported as a missing target, while the empty
  // object gets the general message.
  const std::pair<Json, std::string> refused[] = {
      {Json::object(), "ppt_preflight_input_required: 已生成文件请只传 target=当前PPTX路径；新建请传完整 page_ir 和 expected_pages。不能对空参数反复预检。"},
      {Json{{"page_ir", nullptr}}, "expected_pages 必须为 1..500"},
      {Json{{"page_ir", page_ir(1)}, {"expected_pages", 0}}, "expected_pages 必须为 1..500"},
      {Json{{"page_ir", page_ir(1)}, {"expected_pages", 501}}, "expected_pages 必须为 1..500"},
      {Json{{"page_ir", page_ir(1)}, {"expected_pages", 3.5}}, "expected_pages 必须为 1..500"},
      {Json{{"page_ir", page_ir(1)}, {"expected_pages", "3"}}, "expected_pages 必须为 1..500"},
      {Json{{"target", nullptr}}, "缺少 target"},
      {Json{{"target", "x.pptx"}, {"qa_policy", "required"}}, "target 预检只能使用当前 SHA 绑定参数，不能混入 inline 参数"},
      {Json{{"page_ir", page_ir(1)}, {"expected_pages", 1}, {"template_path", "t.pdf"}}, "template.path 必须指向 .pptx / .potx 模板文件"},
  };
  for (const auto& [args, message] : refused) {
    auto r = run(args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().message, message) << args.dump();
  }
}

// What would make a page empty or a chart draw nothing, and a picture ppt_create cannot decode (named
// relative to the workspace, as create resolves it), are the verdict's errors on their page.
TEST_F(Preflight, EmptyPagesNullChartsAndBrokenPicturesAreFindings) {
  const std::string png = pptx_test::solid_png(16, 16, 10, 20, 30);
  std::ofstream(ws / "whole.png", std::ios::binary) << png;
  // Half of the bytes keep the start of a PNG, so the file exists and looks like a picture by name
  // and header but its data ends early.
  std::ofstream(ws / "cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
  // Page 1 stays intact and only page 2 is changed, so a finding that names the wrong page shows
  // up as a different "@" number.
  auto with_second_page = [](const std::function<void(Json&)>& change) {
    Json ir = page_ir(2);
    change(ir["pages"][1]);
    return ir;
  };
  // The closure keeps the bare pointer, which is fine for the string literals passed below because
  // they live as long as the program. A pointer into a temporary std::string would dangle by the
  // time with_second_page calls it.
  auto picture = [](const char* path) {
    return [path](Json& page) {
      page["elements"].push_back({{"id", "pic"}, {"kind", "image"}, {"path", path}, {"overflow", "fail"}, {"fit", "contain"},
                                  {"bounds", {{"x", 48}, {"y", 120}, {"w", 400}, {"h", 300}}}});
    };
  };
  struct Case {
    const char* name;
    Json ir;
    std::vector<std::string> errors;  // "code@page"
  } cases[] = {
      {"emptied title", with_second_page([](Json& page) { page["elements"][0]["text"] = " "; }), {"page_ir_empty_page@2"}},
      {"chart of nulls", with_second_page([](Json& page) {
         // Three categories with three nulls match in length, so only the missing numbers are at
         // fault. The title is still on the page, which keeps the empty page error out of the
         // expected list.
         page["elements"].push_back({{"id", "c"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", 120}, {"w", 400}, {"h", 300}}},
                                     {"chart", {{"type", "column"}, {"categories", {"一", "二", "三"}}, {"series", {{{"name", "收入"}, {"values", {nullptr, nullptr, nullptr}}}}}}}});
       }),
       {"page_ir_chart_values@2"}},
      {"picture cut short", with_second_page(picture("cut.png")), {"page_ir_image_unavailable@2"}},
      {"whole picture", with_second_page(picture("whole.png")), {}},
  };
  for (const auto& c : cases) {
    auto r = run(Json{{"page_ir", c.ir}, {"expected_pages", 2}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    std::vector<std::string> errors;
    // dump() writes the number 2 as 2 but a string as "2" with its quotes, so a page reported as
    // text would not match "code@2".
    for (const auto& e : r->structured["errors"]) errors.push_back(e["code"].get<std::string>() + "@" + e["page"].dump());
    EXPECT_EQ(errors, c.errors) << c.name << ": " << r->structured["errors"].dump();
    // The verdict must follow the error list: ok is true exactly when the list is empty, as for
    // the whole picture.
    EXPECT_EQ(r->structured["ok"], c.errors.empty()) << c.name;
  }
}

TEST_F(Preflight, TargetReadsTheShaBoundSidecar) {
  // The upper-case extension is deliberate input: it must be accepted as a deck, and its sidecar
  // must still be found under Deck.resolved.json.
  const auto deck = write_deck("Deck.PPTX", 3, Json{{"page_ir", page_ir(3)}, {"qa_policy", "best_effort"}});
  // expected_pages and design_contract may accompany target, unlike qa_policy, which the inline
  // test shows being refused beside it.
  auto passed = run(Json{{"target", deck.string()}, {"expected_pages", 3}, {"design_contract", Json::object()}});
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(passed->structured["ok"], true);
  EXPECT_EQ(passed->structured["expected_pages"], 3);
  EXPECT_EQ(passed->structured["target"], deck.string());

  // The deck has three slides, so 2 contradicts it. This has to run before the next step, which
  // breaks the hash binding of the same deck.
  EXPECT_EQ(run(Json{{"target", deck.string()}, {"expected_pages", 2}}).error().message, "expected_pages 与当前 PPTX 页数不一致");
  // One appended byte changes the deck's SHA-256 while the sidecar keeps the old one, so the saved
  // page IR no longer counts as describing this file.
  std::ofstream(deck, std::ios::app) << "x";
  EXPECT_EQ(run(Json{{"target", deck.string()}}).error().message, "ppt_preflight_stale: resolved sidecar 与当前 PPTX SHA 不一致");

  // write_deck adds the right hash here, so the binding check passes and the null page_ir is what
  // gets reported.
  const auto bare = write_deck("bare.pptx", 1, Json{{"page_ir", nullptr}});
  EXPECT_TRUE(run(Json{{"target", bare.string()}}).error().message.starts_with("page_ir_missing_in_saved_deck: "));
  // The null hash stays in the sidecar, and a sidecar without a usable hash is treated like one
  // with the wrong hash, even though its page_ir is complete.
  const auto unsigned_deck = write_deck("old.pptx", 1, Json{{"pptx_sha256", nullptr}, {"page_ir", page_ir(1)}});
  EXPECT_TRUE(run(Json{{"target", unsigned_deck.string()}}).error().message.starts_with("ppt_preflight_stale"));
  std::ofstream(ws / "a.potx") << "x";
  EXPECT_EQ(run(Json{{"target", (ws / "a.potx").string()}}).error().message, "target 必须是已生成的 PPTX");

  // A FIFO in the sidecar's place is refused at once instead of holding the tool.
  const auto piped = write_deck("piped.pptx", 1, std::nullopt);
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does here, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws / "piped.resolved.json").c_str(), 0600), 0);
  auto fifo = run(Json{{"target", piped.string()}});
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message.find("not a regular file"), std::string::npos) << fifo.error().message;

  // Exactly 16 MiB of sidecar is read; one byte more is refused before it is parsed.
  const auto big = write_deck("big.pptx", 1, std::nullopt);
  // One slide from write_deck has the text "s0", so this hash is that of big.pptx as long as
  // deck_bytes gives the same bytes for the same texts.
  std::string side = Json{{"pptx_sha256", oxv::crypto::sha256_hex(pptx_test::deck_bytes({"s0"}))}, {"page_ir", nullptr}}.dump();
  // 16 * 1024 * 1024 = 16777216. Trailing spaces are legal after a JSON value, so the padded file
  // still parses and the answer comes from its null page_ir rather than from a syntax error.
  side.resize(16777216, ' ');
  std::ofstream(ws / "big.resolved.json", std::ios::binary) << side;
  EXPECT_TRUE(run(Json{{"target", big.string()}}).error().message.starts_with("page_ir_missing_in_saved_deck"));
  // The file is now 16777217 bytes long. The different message shows that size is judged before
  // content, since the JSON itself is as valid as before.
  std::ofstream(ws / "big.resolved.json", std::ios::app) << " ";
  EXPECT_EQ(run(Json{{"target", big.string()}}).error().message, "resolved sidecar 超过 16MiB 限制");
}

TEST_F(Preflight, TemplatePathsComeFromTheAllowedRootsOrTheLibrary) {
  const auto library = home.app_home() / "office" / "templates";
  std::filesystem::create_directories(library);
  std::ofstream(library / "brand.potx") << "t";
  // The files outside the allowed roots really exist, so the refusals below are about where they
  // lie and not about a missing file.
  std::ofstream(root / "outside.pptx") << "t";
  std::ofstream(library.parent_path() / "escape.pptx") << "t";
  // Surrounding spaces are trimmed from the name, and a bare name that the workspace lacks is
  // found in the template library.
  auto found = office::resolve_template_path(ws, {}, "  brand.potx ");
  ASSERT_TRUE(found) << found.error().message;
  // Both sides are compared in canonical form, so a symlink somewhere above the test's folder does
  // not make equal files look different.
  EXPECT_EQ(*found, std::filesystem::canonical(library / "brand.potx"));
  const std::string refusal =
      "template.path 不在允许范围内：模板必须位于工作区、引用目录或 ~/.oxvantis/office/templates/ 模板库中，请让用户先把模板文件放进来";
  // Taken from the library folder, this name leads to the existing escape.pptx one level up, so
  // being able to reach a file by way of the library is not enough to be allowed.
  EXPECT_EQ(office::resolve_template_path(ws, {}, "../escape.pptx").error().message, refusal);
  EXPECT_EQ(office::resolve_template_path(ws, {}, (root / "outside.pptx").string()).error().message, refusal);
  std::ofstream(ws / "mine.pptx") << "t";
  EXPECT_EQ(*office::resolve_template_path(ws, {}, "mine.pptx"), std::filesystem::canonical(ws / "mine.pptx"));
}

// ---- office_job

// office_job with an engine answered by the test; what it receives is what the model's request became.
struct OfficeJobHarness : oxv::testing::RecordingToolWorkspace {
  OfficeJobHarness() : RecordingToolWorkspace("run-office") {
    context.tool_call_id = "call-1";
    context.write_allowed = true;
  }

  // One entry is added per engine call, including calls that then fail. Nothing in the harness
  // empties it, so a test that runs several requests clears it before counting or indexing.
  std::vector<std::pair<std::string, Json>> received;
  // When set, the engine fails with this text before any file is written, for every action.
  std::optional<std::string> engine_error;
  // Called only for ppt_create, after the deck is on disk and the result is complete, so a test
  // can make the reported values disagree with the file.
  std::function<void(Json&)> alter_result;
  bool cancel_during_job = false;

  office::OfficeTool tool{[this](std::string_view action, Json params, const std::optional<std::filesystem::path>&,
                                 const agent::tool::ToolContext& ctx, const office::PresentationEngineHandle&) -> oxv::Result<Json> {
    received.emplace_back(std::string(action), params);
    // The cancel comes before the error check, so the flag can be combined with engine_error to
    // get a cancelled job that also failed.
    if (cancel_during_job) ctx.cancel.cancel();
    if (engine_error) return oxv::fail(*engine_error);
    if (action != "ppt_create") return Json{{"ok", true}, {"status", "done"}};
    const std::string path = params["save_path"];
    // The content depends only on the path, so a test can work out the expected hash without
    // reading the file back.
    const std::string bytes = "deck of " + path;
    // The stream is a temporary and is closed at the end of this statement, so the bytes are on
    // disk before the tool verifies them. Opening a file creates no folders, so the parent folder
    // must already exist.
    std::ofstream(path, std::ios::binary) << bytes;
    Json result = {{"ok", true},
                   {"status", "done"},
                   {"output_path", path},
                   {"output_sha256", oxv::crypto::sha256_hex(bytes)},
                   {"resolved_params", params}};
    if (alter_result) alter_result(result);
    return result;
  }};

  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> run(const Json& args) { return tool.execute(args, context); }

  // Builds a valid three-page request and lays the given params over it. Each top-level key
  // replaces the base value as a whole: passing an outline with one page leaves one page, it is
  // not merged into the three.
  static Json create(Json params) {
    Json base = {{"qa_policy", "best_effort"}, {"outline", Json::parse(R"([{"title":"开场"},{"title":"中段"},{"title":"收尾"}])")}};
    for (const auto& [k, v] : params.items()) base[k] = v;
    return Json{{"action", "ppt_create"}, {"params", base}};
  }
};

class OfficeJobTool : public ::testing::Test, public OfficeJobHarness {};

TEST_F(OfficeJobTool, BadArgumentsAreRefusedBeforeAnythingRuns) {
  // Messages are compared in full because the model reads them to correct its call. Two names for
  // the same thing, such as target with path or save_path with output_path, are refused when they
  // differ instead of one winning silently, and a target of one space counts as empty.
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "参数无效：invalid length 0, expected struct OfficeParams with 3 elements"},
      {Json("x"), "参数无效：invalid type: string \"x\", expected struct OfficeParams"},
      {Json::object(), "参数无效：missing field `action`"},
      {Json{{"action", "inspect_ppt"}, {"params", {{"target", "a.pptx"}, {"path", "b.pptx"}}}},
       "inspect_ppt target 与 path 冲突，请只指定一个目标"},
      {Json{{"action", "inspect_ppt"}}, "inspect_ppt 必须指定本地 target 文件路径"},
      {Json{{"action", "inspect_ppt"}, {"params", {{"target", "ACTIVE"}}}}, "inspect_ppt 只支持本地文件目标"},
      {Json{{"action", "inspect_ppt"}, {"params", {{"target", " "}}}}, "inspect_ppt target 必须是非空字符串"},
      {Json{{"action", "inspect_ppt"}, {"params", 3}}, "inspect_ppt params 必须是对象"},
      {create(Json{{"template", {{"mode", "theme"}}}}),
       "template.mode 只允许 brand、strict 或 clone；按原模板填充默认 clone，借品牌重排须显式传 brand"},
      {create(Json{{"template", {{"mode", "clone"}, {"clone_slides", false}}}}),
       "template.mode 与 template.clone_slides 冲突，不能静默切换模板制作路径"},
      {create(Json{{"save_path", "a.pptx"}, {"output_path", "b.pptx"}}), "ppt_create 的 save_path 与 output_path 同时存在且不一致"},
      {create(Json{{"save_path", "deck.ppt"}}), "ppt_create 的 output_path/save_path 必须以 .pptx 结尾"},
      {create(Json{{"output_destination", "cloud"}}), "ppt_create.output_destination 只能是 workspace 或 desktop"},
      {create(Json{{"qa_policy", "strict"}}), "qa_policy 只允许 required 或 best_effort；Agent 新建默认 required"},
      {Json{{"action", "ppt_edit"}, {"params", {{"target", "deck.pptm"}}}}, "ppt_edit target 必须是工作区内的 .pptx 文件"},
      {Json{{"action", "ppt_open_existing"}}, "ppt_open_existing 需要 path"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().message, message) << args.dump();
  }
  // A timeout must be a whole number that is not negative; the text of the refusal is left open
  // here.
  for (auto timeout : {Json(-1), Json(1.5)})
    EXPECT_FALSE(run(Json{{"action", "ping"}, {"timeout_ms", timeout}}));
  auto desktop = run(create(Json{{"output_destination", "desktop"}}));
  ASSERT_FALSE(desktop);
  // The details are compared as dumped text, so the order of the two keys is part of the
  // expectation.
  EXPECT_EQ(desktop.error().details->dump(), R"({"code":"desktop_output_not_authorized","recoverable":true})");
  // Checked once after all the requests: none of them reached the engine or left a file or folder
  // in the workspace.
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(std::filesystem::is_empty(ws));
}

TEST_F(OfficeJobTool, ReferenceStyleIsWrittenOnlyWhenAProfileResults) {
  // An older template's theme gives the profile; with page IR the planner is skipped and the key stays.
  ASSERT_TRUE(oxv::zip::write_atomic(ws / "brand.potx", [](oxv::zip::Writer& w) {
    return w.add_file("ppt/theme/theme1.xml",
                      "<a:theme><a:accent1><a:srgbClr val=\"1F3864\"/></a:accent1><a:majorFont><a:latin typeface=\"Arial\"/>"
                      "</a:majorFont></a:theme>");
  }));
  auto r = run(create(Json{{"style_reference", "brand.potx"}, {"save_path", "a.pptx"}, {"page_ir", page_ir(3)}}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].second["_reference_style"]["primary_color"], "1F3864");
  EXPECT_EQ(received[0].second["_reference_style"]["recommended_master"], "stage");

  // References that give nothing (missing, a FIFO, outside the roots) leave no key and do not fail the job.
  ASSERT_EQ(::mkfifo((ws / "fifo.png").c_str(), 0600), 0);
  std::ofstream(root / "outside.png") << "png";
  // Each pass saves under a new name, b0.pptx to b2.pptx, so no request meets a deck left by an
  // earlier one.
  int n = 0;
  for (const Json& ref : {Json("missing.png"), Json("fifo.png"), Json((root / "outside.png").string())}) {
    received.clear();
    const std::string name = "b" + std::to_string(n++) + ".pptx";
    auto done = run(create(Json{{"style_reference", ref}, {"save_path", name}, {"page_ir", page_ir(3)}}));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(received.size(), 1u);
    // The key must be absent altogether; a null value would fail this check.
    EXPECT_FALSE(received[0].second.contains("_reference_style")) << ref;
  }
}

TEST_F(OfficeJobTool, PathsTheModelNamesStayInsideTheRoots) {
  // The file exists, so the refusals below are caused by its location. A missing picture is
  // treated differently, as the last part of this test shows.
  std::ofstream(root / "secret.png") << "png";
  const std::string outside = (root / "secret.png").string();
  // The path is spliced into the JSON text as it is, so this works only while the test folder's
  // name contains no quote or backslash.
  const Json ir = Json::parse(R"({"schema":"oxvantis.page_ir.v1","pages":[{"elements":[{"id":"i","kind":"image","overflow":"fail",
    "bounds":{"x":0,"y":0,"w":10,"h":10},"path":")" + outside + R"("}]}]})");
  const std::string refused = "路径超出允许范围，已拒绝：" + outside;
  EXPECT_TRUE(run(create(Json{{"page_ir", ir}})).error().message.starts_with(refused));
  Json visual = create(Json::object());
  // The same path is tried in three places, in a page IR element, in an outline page's visual and
  // in the logo object, because each is a separate place where a request can name a picture.
  visual["params"]["outline"][1]["visual"] = Json{{"path", outside}};
  EXPECT_TRUE(run(visual).error().message.starts_with(refused));
  EXPECT_TRUE(run(create(Json{{"logo", {{"path", outside}}}})).error().message.starts_with(refused));
  EXPECT_EQ(run(create(Json{{"save_path", "../x.pptx"}})).error().message.find("工作区") != std::string::npos, true);
  EXPECT_TRUE(received.empty());

  // A picture that is not there stays as given (the engine draws its fallback); one in the workspace
  // reaches the engine by its canonical path.
  std::ofstream(ws / "logo.png") << "png";
  Json fine = create(Json{{"logo_path", "logo.png"}});
  fine["params"]["outline"][0]["visual"] = Json{{"reference_path", "missing.png"}};
  auto r = run(fine);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(received.size(), 1u);
  // The tool sends the resolved path, so this equality also needs ws itself to be free of
  // symlinks.
  EXPECT_EQ(received[0].second["logo_path"], (ws / "logo.png").string());
  EXPECT_EQ(received[0].second["outline"][0]["visual"]["reference_path"], "missing.png");
}

// A relative save_path (or output_path) is taken from the session's workspace, never from the process's
// current folder, and stays confined there like the tool's other paths.
TEST_F(OfficeJobTool, RelativeSavePathsResolveInsideTheWorkspace) {
  std::filesystem::create_directories(ws / "decks");
  std::filesystem::create_directories(root / "elsewhere");
  // The link gives out/linked.pptx a name that lies inside the workspace while its real folder
  // lies outside, which a check on the text of the path alone would let through.
  std::filesystem::create_symlink(root / "elsewhere", ws / "out");
  // The "./decks/../plain.pptx" case expects the cleaned-up path, since a ".." that stays inside
  // the workspace is fine. Of the three cases without a file, one climbs out, one goes through the
  // link and one is an absolute path elsewhere.
  const struct {
    Json params;
    std::optional<std::filesystem::path> file;  // none: refused before the engine
  } cases[] = {
      {{{"save_path", "decks/周报.pptx"}}, ws / "decks" / "周报.pptx"},
      {{{"save_path", "./decks/../plain.pptx"}}, ws / "plain.pptx"},
      {{{"output_path", "decks/alias.pptx"}}, ws / "decks" / "alias.pptx"},
      {{{"save_path", "new/folder/deck.pptx"}, {"output_destination", "workspace"}}, ws / "new" / "folder" / "deck.pptx"},
      {{{"save_path", "../escape.pptx"}}, std::nullopt},
      {{{"save_path", "out/linked.pptx"}}, std::nullopt},
      {{{"save_path", (root / "elsewhere" / "abs.pptx").string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    received.clear();
    Json params = c.params;
    params["page_ir"] = page_ir(3);
    // The test's engine only opens the file, so the folder has to be there first; for
    // new/folder/deck.pptx both levels are made here.
    if (c.file) std::filesystem::create_directories(c.file->parent_path());
    auto r = run(create(params));
    if (!c.file) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find("工作区"), std::string::npos) << r.error().message;
      EXPECT_TRUE(received.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].second["save_path"], c.file->string());
    EXPECT_EQ(received[0].second["output_destination"], "workspace");
    EXPECT_TRUE(std::filesystem::is_regular_file(*c.file));
  }
  // Neither the link nor the absolute path let a file through.
  EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));
}

TEST_F(OfficeJobTool, CreatePreparesVerifiesAndShapesTheResult) {
  // The run allows at most 10 pages while the model asks for 30. The lower limit wins and is
  // expected below in both max_page_count and page_budget.
  context.requested_pages.max = 10;
  // The two paths differ only in their spaces, so after trimming they agree and are no conflict,
  // and "Brand " is trimmed and lower-cased to a valid mode. The open-lock flag is given at both
  // levels because it has to be removed from both.
  Json args = create(Json{{"max_page_count", 30},
                          {"ignore_open_lock", true},
                          {"canvas_context", {{"ignore_open_lock", true}, {"x", 1}}},
                          {"scene_profile", "x"},
                          {"template", {{"mode", "Brand "}}},
                          {"save_path", " deck.pptx"},
                          {"output_path", "deck.pptx "},
                          {"page_ir", page_ir(3)}});
  auto r = run(args);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(received.size(), 1u);
  const Json& sent = received[0].second;
  EXPECT_FALSE(sent.contains("ignore_open_lock"));
  // Only the flag is taken out of the nested object; the unrelated x survives.
  EXPECT_EQ(sent["canvas_context"].dump(), R"({"x":1})");
  // The context holds no scene profile at this point, so the model's own value is dropped and not
  // passed on.
  EXPECT_FALSE(sent.contains("scene_profile"));
  EXPECT_EQ(sent["max_page_count"], 10);
  EXPECT_EQ(sent["page_budget"], 10);
  EXPECT_EQ(sent["template"]["mode"], "brand");
  EXPECT_EQ(sent["save_path"], (ws / "deck.pptx").string());
  EXPECT_FALSE(sent.contains("output_path"));
  EXPECT_EQ(sent["output_destination"], "workspace");
  EXPECT_EQ(sent["qa_policy"], "best_effort");
  EXPECT_EQ(sent["design_planner_execution"].dump(), R"({"status":"preserved","applied":false,"reason":"explicit_page_ir"})");
  EXPECT_EQ(sent["page_blueprints"]["pages"].size(), 3u);
  const Json& result = r->structured;
  EXPECT_EQ(result["artifact_hash_status"], "verified");
  EXPECT_EQ(result["output_sha256"], oxv::crypto::sha256_hex("deck of " + (ws / "deck.pptx").string()));
  auto ready = app.events("agent://ppt_ready");
  // Exactly one event is expected for the finished deck, and it carries the id of the tool call so
  // a listener can tell which call made it.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload["tool_call_id"], "call-1");

  // Without any path the first title names the file.
  received.clear();
  Json unnamed = create(Json::object());
  // The slash, colon and question mark cannot stay in the file name: "Q3/Q4: 计划?" becomes "Q3Q4
  // 计划.pptx", with the inner space kept.
  unnamed["params"]["outline"][0]["title"] = "Q3/Q4: 计划?";
  ASSERT_TRUE(run(unnamed));
  EXPECT_EQ(received[0].second["save_path"], (ws / "Q3Q4 计划.pptx").string());
  // Without a signed-in account the planner call fails and the request goes on as it came.
  const Json& planner = received[0].second["design_planner_execution"];
  EXPECT_EQ(planner["attempted"], true);
  EXPECT_EQ(planner["success"], false);
  EXPECT_EQ(planner["error"], "not_authenticated");

  // The run's scene profile replaces the model's.
  received.clear();
  context.scene_profile = ppt_knowledge::selected_scene_profile("周报 ppt", "");
  ASSERT_TRUE(context.scene_profile);
  args["params"]["save_path"] = "deck2.pptx";
  // The old output_path still says deck.pptx and would now conflict with deck2.pptx, so it has to
  // go before the request is run again.
  args["params"].erase("output_path");
  ASSERT_TRUE(run(args));
  EXPECT_EQ(received[0].second["scene_profile"], context.scene_profile->to_json());
}

TEST_F(OfficeJobTool, EarlyStopsEngineErrorsAndChangedFiles) {
  // The outline has three pages and the user asked for exactly five. Such an early stop is
  // returned as a successful tool result whose structured part says what is wrong, so it is read
  // through the result and not through error().
  context.requested_pages.exact = 5;
  auto mismatch = run(create(Json::object()));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->structured["error"]["code"], "page_count_mismatch");
  EXPECT_EQ(mismatch->structured["render_attempted"], false);
  // Left in place, this would stop every later ppt_create in the test at the page count.
  context.requested_pages.exact.reset();
  Json pie = create(Json::object());
  pie["params"]["outline"][1]["chart"] = Json{{"type", "pie"}};
  EXPECT_EQ(run(pie)->structured["error"]["code"], "chart_provenance_required");
  EXPECT_TRUE(received.empty());

  // Sixty-four characters is the right length for a SHA-256 in hex, so the value is well formed
  // and fails only because it is not the hash of the file on disk.
  alter_result = [](Json& result) { result["output_sha256"] = std::string(64, '0'); };
  EXPECT_EQ(run(create(Json::object())).error().message, "artifact_revision_conflict: PPTX changed after engine write");
  alter_result = nullptr;

  // The part before the first colon becomes the error code, while the message keeps the whole text
  // including that prefix.
  engine_error = "ppt_qa_gate_failed: 第 2 页文字溢出";
  auto failed = run(Json{{"action", "ping"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->structured.dump(),
            R"({"ok":false,"error":{"code":"ppt_qa_gate_failed","message":"ppt_qa_gate_failed: 第 2 页文字溢出"}})");
  // With no code in front, the general office_engine_error is used.
  engine_error = "引擎崩溃";
  EXPECT_EQ(run(Json{{"action", "ping"}})->structured["error"]["code"], "office_engine_error");
  // The ping request had no params at all, and the engine still receives an empty object and not
  // null.
  EXPECT_EQ(received.back().second, Json::object());

  // A cancel that arrives during the job keeps a successful result and marks it; a failed one becomes the
  // cancellation of stage after_office_job.
  engine_error.reset();
  cancel_during_job = true;
  auto kept = run(create(Json::object()));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->structured["cancel_observed_after_office_job"], true);
  EXPECT_EQ(kept->structured["artifact_hash_status"], "verified");
  // The previous run left the token cancelled. Without a new one the next call would stop before
  // reaching the engine, and the stage checked below would be a different one.
  context.cancel = agent_records::CancelToken();
  engine_error = "render_failed";
  EXPECT_EQ(run(Json{{"action", "ping"}})->structured["stage"], "after_office_job");
  cancel_during_job = false;
  engine_error.reset();
  // The token is deliberately not renewed here: it is still cancelled from the run above, so the
  // call ends before the preflight although the engine would now succeed.
  EXPECT_EQ(run(Json{{"action", "ping"}})->structured["stage"], "before_preflight");
}

// A template the loader refuses ends a clone request (the default mode) with the refusal before the
// engine is called; nothing is made from it.
TEST_F(OfficeJobTool, RefusedTemplateEndsTheCloneRequestBeforeTheEngine) {
  template_test::TemplatePackage pkg;
  pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                              template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
  pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")));
  // The finished parts are changed directly from here on, as a map from part name to content, so
  // the package can take a shape that the builder does not offer.
  auto parts = pkg.finished();
  // The theme stored under another name, typed as a theme by the content types, in UTF-16.
  parts.erase("ppt/theme/theme1.xml");
  parts["ppt/theme/theme1.dat"] = template_test::utf16(template_test::with_dtd(pptx_test::theme_xml()), false, true);
  // These three parts name the theme. All of them have to follow the new name, or the loader would
  // not reach the theme through the relationships or would not know its type.
  for (const char* rels : {"ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/_rels/presentation.xml.rels", "[Content_Types].xml"}) {
    std::string& text = parts[rels];
    // "theme1.xml" is 10 characters long, hence the count, and only its first occurrence is
    // replaced. If the name were missing, find would return npos and replace would throw, so a
    // change in the generated package cannot go unnoticed.
    text.replace(text.find("theme1.xml"), 10, "theme1.dat");
  }
  std::ofstream(ws / "brand.potx", std::ios::binary)
      << pptx_test::zip_of(std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end()));
  // The request names no mode, and its outline of one page replaces the three-page one from
  // create.
  auto r = run(create({{"template", {{"path", "brand.potx"}}}, {"outline", Json::parse(R"([{"source_slide":1}])")}}));
  ASSERT_FALSE(r);
  // The message carries the cause with the part's stored name, which shows that the theme was
  // found by its type and read as UTF-16 before its DTD was noticed.
  EXPECT_EQ(r.error().message,
            "template_clone_load_failed: 模板加载失败，已回落到内置外观：ooxml_dtd_rejected: ppt/theme/theme1.dat 包含 DTD");
  EXPECT_TRUE(received.empty());
}

// The preflight runs the checks ppt_create runs before generating: a request create refuses is refused
// by the preflight in the same words, and one create would stop early is "needs_fix" with the stop's code.
TEST_F(OfficeJobTool, PreflightRefusesWhatCreateRefuses) {
  office::PptPreflightTool preflight;
  std::ofstream(root / "outside.png") << "png";
  const Json outline = Json::parse(R"([{"title":"开场"},{"title":"中段"},{"title":"收尾"}])");
  Json outside_image = page_ir(3);
  outside_image["pages"][1]["elements"].push_back(
      {{"id", "pic"}, {"kind", "image"}, {"path", (root / "outside.png").string()}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}}});
  // The pie has proper labels and values, so the lack of a source is the only thing wrong with it.
  Json unsourced_pie = outline;
  unsourced_pie[1]["chart"] = {{"type", "pie"}, {"data", {{"labels", {"a", "b"}}, {"values", {1, 2}}}}};

  struct Case {
    const char* name;
    Json ir;
    Json outline;
  } cases[] = {
      {"image outside the roots", outside_image, outline},
      {"pie chart without sources", page_ir(3), unsourced_pie},
  };
  for (const auto& c : cases) {
    received.clear();
    auto created = run(create({{"page_ir", c.ir}, {"outline", c.outline}}));
    // The policy is given explicitly because create puts best_effort into its request; both tools
    // have to judge the same request under the same policy.
    auto checked = preflight.execute({{"page_ir", c.ir}, {"expected_pages", 3}, {"outline", c.outline}, {"qa_policy", "best_effort"}}, context);
    EXPECT_TRUE(received.empty()) << c.name;
    // The two cases may end differently in create. An error must come back from the preflight word
    // for word, while an early stop, which is a successful result with ok=false, must turn into a
    // verdict.
    if (!created) {
      ASSERT_FALSE(checked) << c.name << ": " << checked->structured.dump();
      EXPECT_EQ(checked.error().message, created.error().message) << c.name;
      continue;
    }
    const Json& stop = created->structured;
    ASSERT_EQ(stop["ok"], false) << c.name << ": " << stop.dump();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
    EXPECT_EQ(checked->structured["status"], "needs_fix") << c.name;
    const Json& errors = checked->structured["errors"];
    ASSERT_FALSE(errors.empty()) << c.name;
    // The stop's code is looked for in the last error, so other findings may come before it.
    EXPECT_EQ(errors.back()["code"], stop["error"]["code"]) << c.name << ": " << checked->structured.dump();
  }

  // A page IR that the engine cannot pair with the outline is refused before a deck is written.
  auto mismatched = preflight.execute({{"page_ir", page_ir(3)}, {"expected_pages", 3}, {"outline", Json::array({outline[0], outline[1]})}}, context);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().message.starts_with("page_ir_outline_count_mismatch: ")) << mismatched.error().message;
}

TEST(OfficeJobErrors, EngineErrorCodes) {
  // A bare code without a colon is taken as the code. A prefix with a capital letter or a space,
  // as in "Bad" and "a b", is read as ordinary prose and gets the general code.
  EXPECT_EQ(office::engine_error_object("agent_cancelled")["code"], "agent_cancelled");
  EXPECT_EQ(office::engine_error_object("Bad: thing")["code"], "office_engine_error");
  EXPECT_EQ(office::engine_error_object("a b: c")["code"], "office_engine_error");
}

// Clone requests on a real template: block A writes the profile, the plan and the page blueprints, block B
// refuses a page the clone would drop content of, and the preflight tool answers with the clone check and
// the contract review.
TEST(LibreOffice, OfficeToolsOnARealTemplate) {
  OfficeJobHarness h;
  const auto made = six_slide_template::made(h.home);
  ASSERT_TRUE(std::filesystem::exists(made.pptx));
  std::filesystem::copy_file(made.pptx, h.ws / "six.pptx");
  // Four of the template's six slides are used, which leaves slides 3 and 5 as the two expected in
  // dropped_source_slides.
  Json outline = Json::parse(R"([{"source_slide":1},{"source_slide":2},{"source_slide":4},{"source_slide":6}])");
  // With the template's profile in the request, a content page of a clone deck must name its evidence.
  auto unsourced = h.run(OfficeJobHarness::create({{"template", {{"path", "six.pptx"}}}, {"outline", outline}}));
  ASSERT_FALSE(unsourced);
  EXPECT_EQ(unsourced.error().message, "page_blueprint_evidence_missing: 第 3 页是事实页，必须提供 source_refs 或 chart.source_refs");
  EXPECT_TRUE(h.received.empty());
  // Page 3 of the new deck is outline[2], which uses source slide 4. It is the only page the
  // refusal named, so giving it a source is enough for the request to pass.
  outline[2]["source_refs"] = Json::array({"研究方案.docx"});
  Json clone = OfficeJobHarness::create({{"template", {{"path", "six.pptx"}}}, {"outline", outline}});
  auto r = h.run(clone);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(h.received.size(), 1u);
  // This refers into received, which the loop further down clears, so sent and at() may only be
  // used before that loop.
  const Json& sent = h.received[0].second;
  // A missing path gives null, so an absent key shows up as a failed comparison instead of a null
  // pointer being read.
  auto at = [&](const char* pointer) {
    const Json* value = oxv::json::pointer(sent, pointer);
    return value ? *value : Json(nullptr);
  };
  EXPECT_EQ(at("/template/mode"), "clone");
  EXPECT_EQ(at("/template_profile/source_slides").size(), 6u) << sent.dump().substr(0, 2000);
  EXPECT_EQ(at("/clone_plan/selection"), "explicit_source_slides");
  EXPECT_EQ(at("/dropped_source_slides").size(), 2u);
  EXPECT_EQ(at("/page_blueprints/pages").size(), 4u);
  EXPECT_EQ(at("/design_planner_execution/reason"), "template_clone_authoritative");

  // An expected error ending in "…" is compared as a prefix only. Slide 9 does not exist in a
  // template of six. In the other request page 2 has its source_refs, so the evidence check passes
  // and the bullets are what gets refused.
  struct Case {
    Json args;
    std::string error;
  } refusals[] = {
      {OfficeJobHarness::create({{"template", {{"path", "six.pptx"}}}, {"outline", Json::parse(R"([{"source_slide":9}])")}}),
       "clone_plan_conflict: …"},
      {OfficeJobHarness::create(
           {{"template", {{"path", "six.pptx"}}},
            {"outline", Json::parse(R"([{"source_slide":1},{"source_slide":4,"bullets":["要点"],"source_refs":["a.docx"]},{"source_slide":6}])")}}),
       "template_clone_content_unsupported: 第 2 页的 bullets 不会被克隆渲染，须改用 template_text_replacements 或 probe 支持的 "
       "template_body；不能静默丢弃"},
  };
  for (const auto& c : refusals) {
    h.received.clear();
    auto refused = h.run(c.args);
    ASSERT_FALSE(refused) << c.args.dump();
    // The ellipsis takes three bytes in UTF-8, and substr counts bytes, so three are cut off to
    // leave the prefix.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(refused.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << refused.error().message;
    else
      EXPECT_EQ(refused.error().message, c.error);
    EXPECT_TRUE(h.received.empty());
  }

  // The preflight tool: the clone check's refusal, then a clean request with its contract review.
  office::PptPreflightTool preflight;
  Json ir = {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array()}};
  // One IR page is made per outline page with the same source slide, so the counts agree with each
  // other and with expected_pages 4. The elements stay empty because the content comes from the
  // cloned slides.
  for (const auto& page : outline) ir["pages"].push_back({{"source_slide", page["source_slide"]}, {"elements", Json::array()}});
  Json args = {{"page_ir", ir}, {"expected_pages", 4}, {"template_path", "six.pptx"}, {"outline", outline}};
  Json bullets = args;
  // The page keeps its source_refs, so the evidence check passes and the refusal comes from the
  // template checks.
  bullets["outline"][2]["bullets"] = {"要点"};
  // The clone request create refused above for its unsourced fact page fails the preflight the same way.
  Json unsourced_args = args;
  unsourced_args["outline"][2].erase("source_refs");
  auto unsourced_preflight = preflight.execute(unsourced_args, h.context);
  ASSERT_FALSE(unsourced_preflight);
  EXPECT_EQ(unsourced_preflight.error().message, unsourced.error().message);
  auto refused = preflight.execute(bullets, h.context);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("template_")) << refused.error().message;
  // A clone request under the "required" policy answers with the contract's findings; a brand request
  // that asks for a contract gets its review.
  auto findings = preflight.execute(args, h.context);
  ASSERT_FALSE(findings);
  EXPECT_TRUE(findings.error().message.starts_with("template_contract_failed: ")) << findings.error().message;
  Json brand = args;
  brand["template_mode"] = "brand";
  // An empty object is enough to ask for the contract review.
  brand["template_contract_policy"] = Json::object();
  auto verdict = preflight.execute(brand, h.context);
  ASSERT_TRUE(verdict) << verdict.error().message;
  // The null default keeps a missing review from throwing, so the assertion below fails with the
  // whole verdict printed.
  const Json review = verdict->structured.value("template_review", Json(nullptr));
  ASSERT_TRUE(review.is_object()) << verdict->structured.dump();
  EXPECT_TRUE(review.contains("ok"));
  EXPECT_TRUE(review.contains("requirement_review")) << review.dump();
}

}  // namespace office_tools_test
