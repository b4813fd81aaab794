// "office_job" through `oxvantis --headless` in a temporary home: a three-page Page IR deck under the
// "required" QA gate with LibreOffice rendering its pages (the deck, its bound sidecar checked against
// sha256sum, the run state against the slides' XML, the render folder, both custom properties), the
// "best_effort" and no-policy forms, "inspect_ppt" of that deck before and after LibreOffice saves it
// again, a session's reference root as the template's home, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/crypto.h"
#include "office_engine/custom_properties.h"
#include "path_guard/tool_paths.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "support/headless.h"
#include "support/office_docs.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// Sends office jobs to a headless app and compares each reply with what the job left on disk. The
// first test follows one deck through creation, hashing, run state, rendering, inspection and a
// second save by LibreOffice, then repeats the creation under looser QA policies; its later steps
// reuse the first deck and its digest, so their order matters. The second test covers where
// templates and output paths may lie and which requests are refused. The request helpers build a
// deck whose outline and drawn pages match one to one, starting with this text element.
Json oje_text(const std::string& id, const std::string& text, double y, double h, const std::string& role) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"},
          {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}}, {"text", text}, {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 18}, {"color", "#1F2937"}}}};
}

// Three pages, each drawn from Page IR.
Json oje_request(const fs::path& output, std::optional<std::string> policy) {
  // One list feeds both the outline and the Page IR, so the two arrays keep the same length and
  // order and page i means the same slide in each.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"cover", "年度经营回顾"}, {"content", "三个关键结论"}, {"closing", "下一步行动"}};
  Json outline = Json::array(), ir = Json::array();
  for (const auto& [type, title] : pages) {
    outline.push_back({{"page_type", type}, {"title", title}});
    // The boxes leave a gap: the title runs from y 40 to 110 and the body from 160 to 240. Both
    // span x 60 to 900. Since the elements are marked to fail on overflow, longer text needs a
    // larger box.
    ir.push_back({{"elements", {oje_text("title", title, 40, 70, "title"),
                                oje_text("body", title + "：收入增长，成本下降，客户满意度提升", 160, 80, "body")}}});
  }
  Json request = {{"save_path", output.string()}, {"outline", outline},
                  {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir}}}};
  // Without a policy the key is left out altogether, which the job treats differently from either
  // named policy: its reply then carries no QA keys.
  if (policy) request["qa_policy"] = *policy;
  return request;
}

// Keeps the object's own key order, which the comparisons of the reply's first and last keys rely
// on.
std::vector<std::string> oje_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Reads the raw bytes. A file that cannot be opened comes back as an empty string, not as an
// error.
std::string oje_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool oje_tools_present() {
  return pptx_test::program("soffice", "libreoffice-impress-nogui") && pptx_test::program("pdftoppm", "poppler-utils") &&
         pptx_test::program("sha256sum", "coreutils");
}

TEST(LibreOffice, OfficeJobCreatesChecksAndInspectsADeck) {
  HeadlessApp app;
  // The later uses of `program(...)` dereference its result unchecked and rest on this test having
  // passed.
  if (!oje_tools_present()) return;
  app.set_timeout(std::chrono::seconds(300));
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "review.pptx";

  const Json r = app.ok("office_job", {{"action", "ppt_create"}, {"params", oje_request(deck, "required")}});
  ASSERT_TRUE(r.is_object()) << r;
  std::vector<std::string> keys = oje_keys(r);
  const std::vector<std::string> head = {"v", "job_id", "status", "ok", "output_path", "outputs", "slide_count",
                                         "engine", "finished_at"};
  // Needed before the slice below: with fewer than nine keys, `begin() + head.size()` would run
  // past the end.
  ASSERT_GE(keys.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head) << r.dump();
  const std::vector<std::string> tail = {"resolved_path", "warnings", "completion_state", "qa_accepted", "next_step",
                                         "run_state_path", "qa_gate", "resolved_params"};
  std::vector<std::string> seen;
  // Picks the expected closing keys out of the reply in the order they occur there. Other keys may
  // stand between them, but a missing or misplaced one shows up in the comparison.
  for (const auto& key : keys)
    if (std::find(tail.begin(), tail.end(), key) != tail.end()) seen.push_back(key);
  std::vector<std::string> expected_tail = tail;
  // Whether the gate accepts depends on how the pages render, so the test reads the verdict and
  // adapts to it. An accepted deck's reply lacks `completion_state` and `warnings`, which cuts the
  // eight expected keys to six.
  const bool accepted = r["qa_gate"]["accepted"] == true;
  if (accepted) {
    expected_tail.erase(std::find(expected_tail.begin(), expected_tail.end(), "completion_state"));
    expected_tail.erase(std::find(expected_tail.begin(), expected_tail.end(), "warnings"));
  }
  EXPECT_EQ(seen, expected_tail) << r.dump();
  // `ok` is true under either verdict, because it only says that the file was written;
  // `qa_accepted` carries the verdict.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["slide_count"], 3);
  EXPECT_EQ(r["output_path"], deck.string());
  EXPECT_EQ(r["qa_accepted"], accepted);
  const std::string gate_status = r["qa_gate"]["status"];
  if (accepted) {
    EXPECT_EQ(r["status"], "done");
  } else {
    // `||` binds tighter than `?:`, so `failed` and `needs_fix` are passed on as the job's status
    // and any other gate status is reported as `incomplete`.
    EXPECT_EQ(r["status"], gate_status == "failed" || gate_status == "needs_fix" ? gate_status : "incomplete");
    EXPECT_EQ(r["completion_state"], "incomplete");
    EXPECT_EQ(r["warnings"].back(), "qa_gate 未通过：不得向用户声称已验收通过。ok 只表示文件已写入。");
  }

  // The sidecar is bound to the bytes sha256sum reads.
  const std::string sum = pptx_test::run({*pptx_test::program("sha256sum", "coreutils"), deck.string()}).out.substr(0, 64);
  const Json sidecar = oxv::json::parse(oje_read(workspace / "review.resolved.json")).value();
  EXPECT_EQ(r["resolved_path"], (workspace / "review.resolved.json").string());
  EXPECT_EQ(sidecar["schema"], "oxvantis.deck_manifest_sidecar.v1");
  EXPECT_EQ(sidecar["pptx_sha256"], sum);
  // The sidecar stores the same gate object that the reply carries, so a later reader sees the
  // same verdict.
  EXPECT_EQ(sidecar["qa_gate"], r["qa_gate"]);

  auto doc = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(doc) << doc.error();
  const Json state = oxv::json::parse(oje_read(workspace / "review.run_state.json")).value();
  EXPECT_EQ(r["run_state_path"], (workspace / "review.run_state.json").string());
  EXPECT_EQ(state["schema"], "oxvantis.ppt_run_state.v1");
  // The run state names the deck by the same digest as the sidecar, which ties both files to one
  // set of bytes.
  EXPECT_EQ(state["artifact_revision"], sum);
  EXPECT_EQ(state["qa_status"], gate_status);
  ASSERT_EQ(state["pages"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state["pages"][i]["edit_index"], i);
    // The hash covers the slide's XML as read back from the saved file, so `edit_index` must count
    // from 0 in slide order for page i to match.
    EXPECT_EQ(state["pages"][i]["page_xml_sha256"], oxv::crypto::sha256_hex(*doc->slide_xml(i)));
    EXPECT_EQ(state["pages"][i]["native_page_ir"], true);
    // Only the length is checked, 64 hex digits as for a SHA-256.
    EXPECT_EQ(state["pages"][i]["page_ir_hash"].get<std::string>().size(), 64u);
  }
  std::size_t pngs = 0;
  // Adds 1 for each PNG at any depth of the render folder. Three slides must give exactly three,
  // so a leftover or extra picture fails too.
  for (const auto& entry : fs::recursive_directory_iterator(workspace / "review.qa"))
    pngs += entry.path().extension() == ".png";
  EXPECT_EQ(pngs, 3u);
  EXPECT_EQ(r["qa_gate"]["render_dir"], (workspace / "review.qa").string());
  // Both checks ask only whether the property can be read from the saved deck, not what it holds.
  EXPECT_TRUE(office_engine::read_embedded_semantic_identity(*doc));
  EXPECT_TRUE(office_engine::read_custom_property(*doc, "OXVANTIS_TYPOGRAPHY"));

  // Inspect the deck: bound manifest, font audit, the bytes' digest.
  const Json inspected = app.ok("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck.string()}}}});
  EXPECT_EQ(inspected["ok"], true) << inspected.dump();
  EXPECT_EQ(inspected["data"]["slides"].size(), 3u);
  EXPECT_TRUE(inspected["data"].contains("slide_object_manifest"));
  EXPECT_TRUE(inspected["data"]["font_audit"].contains("declared_families"));
  EXPECT_EQ(inspected["input_sha256"], sum);

  // Saved again by LibreOffice: other bytes, a stale sidecar, no manifest.
  // Saving a deck is LibreOffice's slowest conversion; on a busy machine it needs more than the runner's
  // two minutes.
  const fs::path resaved = app.home().root() / "resaved" / "review.pptx";
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  options.environment = app.home().child_environment();
  // A profile folder of its own in the build tree, passed as `UserInstallation`, keeps LibreOffice
  // off the user's default profile and any lock held there.
  const fs::path profile = fs::path(OXV_BINARY_DIR) / "tests" / "lo-profile";
  ASSERT_TRUE(pptx_gen::prepare_office_profile(profile));
  // The converted file keeps the name `review.pptx`, so it has to go to another folder or it would
  // replace the deck it is made from.
  auto converted = oxv::process::run({*pptx_test::program("soffice", "libreoffice-impress-nogui"),
                                      "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore",
                                      "--nolockcheck", "--convert-to", "pptx", "--outdir",
                                      resaved.parent_path().string(), deck.string()},
                                     options);
  ASSERT_TRUE(converted && converted->success()) << (converted ? converted->err : converted.error());
  ASSERT_TRUE(fs::exists(resaved));
  // Puts the old sidecar where the new deck's own would be, under the matching name. Its recorded
  // digest no longer fits the file, so the inspection has to drop the manifest even though a
  // sidecar is present.
  fs::copy_file(workspace / "review.resolved.json", resaved.parent_path() / "review.resolved.json");
  const Json stale = app.ok("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", resaved.string()}}}});
  EXPECT_NE(stale["input_sha256"], sum);
  EXPECT_FALSE(stale["data"].contains("slide_object_manifest")) << stale["data"].dump();

  // "best_effort": the job is done whatever the gate says; no policy: no run state and no QA keys.
  const fs::path loose = workspace / "loose.pptx";
  // The gate still runs and reports here, so `done` can stand next to a `qa_accepted` of false.
  const Json best = app.ok("office_job", {{"action", "ppt_create"}, {"params", oje_request(loose, "best_effort")}});
  EXPECT_EQ(best["status"], "done");
  EXPECT_FALSE(best.contains("completion_state"));
  EXPECT_EQ(best["qa_accepted"], best["qa_gate"]["accepted"]);
  const fs::path plain = workspace / "plain.pptx";
  const Json none = app.ok("office_job", {{"action", "ppt_create"}, {"params", oje_request(plain, std::nullopt)}});
  EXPECT_EQ(none["status"], "done");
  for (const char* key : {"qa_accepted", "next_step", "run_state_path", "qa_gate", "completion_state"})
    EXPECT_FALSE(none.contains(key)) << key;
  EXPECT_FALSE(fs::exists(workspace / "plain.run_state.json"));
  // The resolved sidecar is written even without a policy; only the run state depends on one.
  EXPECT_TRUE(fs::exists(workspace / "plain.resolved.json"));
}

TEST(OfficeJobCommand, TemplatesFromTheSessionAndRefusals) {
  HeadlessApp app;
  const fs::path refs = app.home().root() / "refs";
  fs::create_directories(refs);
  pptx_test::write_file(refs / "brand.potx", oxv::testing::make_pptx({{1, {"Brand"}, ""}}));
  const fs::path outside = app.home().root() / "outside";
  fs::create_directories(outside);
  pptx_test::write_file(outside / "far.pptx", oxv::testing::make_pptx({{1, {"Far"}, ""}}));
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}}).value("id", "");
  ASSERT_FALSE(session.empty());
  // Attaching a single file opens its folder to the session as a place for templates. `outside` is
  // never attached, which the refusal further down depends on.
  app.ok("office_reference_attach", {{"sessionId", session}, {"paths", {(refs / "brand.potx").string()}}});

  const fs::path out = app.home().root() / "decks" / "branded.pptx";
  fs::create_directories(out.parent_path());
  // The template is given by bare file name, which means something only through the session's
  // reference folder; the reply must turn it into the full canonical path.
  Json params = {{"save_path", out.string()},
                 {"outline", {{{"page_type", "cover"}, {"title", "品牌"}}, {{"page_type", "closing"}, {"title", "谢谢"}}}},
                 {"template", {{"path", "brand.potx"}}}};
  const Json made = app.ok("office_job", {{"action", "ppt_create"}, {"params", params}, {"sessionId", session}});
  ASSERT_TRUE(made.contains("template")) << made.dump();
  EXPECT_EQ(made["template"]["path"], fs::canonical(refs / "brand.potx").string());
  // The small template may or may not load. Either outcome is accepted, provided the reply agrees
  // with itself: a load warning goes with `adopted` false, no warning with true.
  bool load_failed = false;
  for (const auto& warning : made.value("warnings", Json::array()))
    load_failed = load_failed || warning.get<std::string>().find("模板加载失败") != std::string::npos;
  EXPECT_EQ(made["template"]["adopted"], !load_failed);

  // This file exists and the other parameters are unchanged, so the refusal can only come from
  // where it lies.
  params["template"]["path"] = (outside / "far.pptx").string();
  EXPECT_EQ(app.err("office_job", {{"action", "ppt_create"}, {"params", params}, {"sessionId", session}}),
            "template.path 不在当前会话的模板库、任务工作区或引用根中");
  EXPECT_EQ(app.err("office_job", {{"action", "export_pdf"}, {"params", Json::object()}}), "unsupported_office_action");
  // The target is trimmed and compared without regard to case, so " ACTIVE " means the active
  // document. A number as the target and null `params` end in the same refusal.
  EXPECT_EQ(app.err("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", " ACTIVE "}}}}),
            "active_target_unsupported");
  EXPECT_EQ(app.err("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", 42}}}}), "active_target_unsupported");
  // Leaving `params` out is an argument error raised before the job, unlike the explicit null two
  // calls later.
  EXPECT_EQ(app.err("office_job", {{"action", "inspect_ppt"}}),
            "invalid args `params` for command `office_job`: command office_job missing required key params");
  EXPECT_EQ(app.err("office_job", {{"action", "inspect_ppt"}, {"params", nullptr}}), "active_target_unsupported");
  // Two things are wrong here, the numeric `save_path` and the negative `timeoutMs`. The error
  // names the timeout, so the command's own arguments are checked before the contents of `params`.
  EXPECT_EQ(app.err("office_job", {{"action", "ppt_create"}, {"params", {{"save_path", 42}}}, {"timeoutMs", -1}})
                .starts_with("invalid args `timeoutMs` for command `office_job`"),
            true);
  // A FIFO named like a deck never stalls the job.
  const fs::path fifo = app.home().root() / "deck.pptx";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the file type has to be checked before the content is read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(app.err("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", fifo.string()}}}}),
            "read inspect_ppt \"" + fs::canonical(fifo).string() + "\": not a regular file");

  // A relative output path of a session's job lands in the session's workspace, not in the program's
  // current folder.
  const fs::path workspace = app.home().root() / "ws";
  fs::create_directories(workspace);
  const std::string working =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}}).value("id", "");
  Json relative = {{"save_path", "decks/relative.pptx"},
                   {"outline", {{{"page_type", "cover"}, {"title", "相对路径"}}, {{"page_type", "closing"}, {"title", "谢谢"}}}}};
  fs::create_directories(workspace / "decks");
  const Json placed = app.ok("office_job", {{"action", "ppt_create"}, {"params", relative}, {"sessionId", working}});
  EXPECT_TRUE(fs::is_regular_file(workspace / "decks" / "relative.pptx")) << placed.dump().substr(0, 2000);

  // Out of the workspace by "..", or through a link in it, is refused as the agent's file tools refuse
  // it, and nothing is written there.
  const fs::path outside_folder = app.home().root() / "outside-ws";
  fs::create_directories(outside_folder);
  // By its spelling, a path through `linkout` lies inside the workspace; only resolving the link
  // shows that it leads out.
  fs::create_directory_symlink(outside_folder, workspace / "linkout");
  // The refusal quotes the workspace root in canonical form, so the expected text is built from
  // that and not from the path passed at creation.
  const std::string root_text = fs::canonical(workspace).string();
  // Three ways out: parent steps, a relative path through the link, and an absolute path through
  // the same link.
  for (const std::string& escape :
       std::vector<std::string>{"../escape.pptx", "linkout/x.pptx", (workspace / "linkout" / "y.pptx").string()}) {
    relative["save_path"] = escape;
    EXPECT_EQ(app.err("office_job", {{"action", "ppt_create"}, {"params", relative}, {"sessionId", working}}),
              "路径超出工作区范围或经符号链接逃逸，已拒绝：" + escape + "（工作区根 " + root_text + "）" +
                  std::string(path_guard::kToolWritableHint));
  }
  // From `ws`, `../escape.pptx` would land here, directly under the root. The empty folder checked
  // next covers both link forms.
  EXPECT_FALSE(fs::exists(app.home().root() / "escape.pptx"));
  EXPECT_TRUE(fs::is_empty(outside_folder));
}

}  // namespace
