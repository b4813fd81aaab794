// PPTD projects through `oxvantis --headless`: the workbench read and revision-checked save of a
// session's project (saved, conflict, read-only session, a project among the session's references),
// the slide editor's address, and one agent run that writes, checks, reads and fixes a project with the
// pptd tools against the scripted gateway.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/prompt_texts.h"
#include "common/settings.h"
#include "main/pptd_commands.h"
#include "pptd/project.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// The page list comes last, so a test can add a page by appending one more "  - " line to this
// text.
const std::string kDeckMain = "version: v2\nsize: [960, 540]\npages:\n  - pages/p1.page\n";
// The box ends at x 210 and y 50, well inside the 960 by 540 page, so this page adds no bounds
// error when a project is checked.
const std::string kDeckPage = "elements:\n  - elementId: t\n    elementType: text\n    bounds: [10, 10, 200, 40]\n"
                              "    content:\n      text: 标题\n";

// The page paths are relative to `root` and have to agree with the list inside `main`; nothing
// here compares the two.
void pptd_write_deck(const fs::path& root, const std::string& main, const std::vector<std::pair<std::string, std::string>>& pages) {
  oxv::testing::write_file(root / "presentation.pptd", main);
  for (const auto& [path, text] : pages) oxv::testing::write_file(root / path, text);
}

// Whether the program has mapped a library whose file name starts with `name`.
bool pptd_e2e_mapped(pid_t pid, std::string_view name) {
  const std::string maps = oxv::testing::read_file(fs::path("/proc") / std::to_string(pid) / "maps");
  // The slash ties the name to the start of a path component: "libyaml" is found in
  // "/usr/lib/libyaml-0.so.2" but not in "/usr/lib/foo-libyaml.so".
  return maps.find("/" + std::string(name)) != std::string::npos;
}

// One project in the workspace goes through read, save and conflict in turn, each step using the
// revision left by the one before. The later parts change one condition at a time, the session's
// write permission and then the project's place, so that each refusal has a single cause.
TEST(PptdWorkbenchEndToEnd, ReadSaveConflictAndRefusals) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  const fs::path deck = ws / "deck";
  pptd_write_deck(deck, kDeckMain, {{"pages/p1.page", kDeckPage}});
  // This project lies beside the workspace, not under it, so the session reaches it only through
  // the reference entry written further down.
  const fs::path outside = home.root() / "refs" / "refdeck";
  pptd_write_deck(outside, kDeckMain, {{"pages/p1.page", kDeckPage}});

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  // Two trailing slashes are given and the command has to answer with none.
  options.env = {"OXVANTIS_PPT_EDITOR_HOST=https://editor.example.com//"};
  oxv::testing::HeadlessApp app(options);
  EXPECT_EQ(app.ok("get_ppt_editor_host"), "https://editor.example.com");

  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}})
                                  .value("id", "");
  // libyaml is opened when a PPTD file is first read, not when the program starts: the read below loads
  // the deck through the library opened then.
  EXPECT_FALSE(pptd_e2e_mapped(app.pid(), "libyaml"));
  const Json read = app.ok("workbench_read_slides_deck", {{"sessionId", session}, {"path", "deck"}});
  EXPECT_EQ(read["pages"].size(), 1u);
  // Kept from before any change: it is the right revision for the first save and the outdated one
  // for the second.
  const std::string first = read["revision"];

  const std::string two_pages = kDeckMain + "  - pages/p2.page\n";
  // The first change names no "operate" and the second says "write"; both count towards the two
  // files written. The main file and the page it newly lists go in the same save.
  const Json changes = Json::array({{{"path", "presentation.pptd"}, {"content", two_pages}},
                                    {{"path", "pages/p2.page"}, {"operate", "write"}, {"content", kDeckPage}}});
  const Json save_args = {{"sessionId", session}, {"basePath", "deck"}, {"pptdPath", "deck/presentation.pptd"},
                          {"expectedRevision", first}, {"changes", changes}};
  const Json saved = app.ok("workbench_save_slides_deck", save_args);
  EXPECT_EQ(saved["saveState"], "saved") << saved;
  EXPECT_EQ(saved["written"], 2);
  // Read again by the absolute path of the main file instead of the folder name. Equal revisions
  // show that both forms reach the same project and that the save reported the revision of what is
  // now on disk.
  const Json fresh = app.ok("workbench_read_slides_deck", {{"sessionId", session}, {"path", (deck / "presentation.pptd").string()}});
  EXPECT_EQ(saved["revision"], fresh["revision"]);
  EXPECT_EQ(fresh["pages"].size(), 2u);

  // Only the changes are replaced. The expected revision is still `first`, which the save above
  // has made out of date.
  Json stale_args = save_args;
  stale_args["changes"] = Json::array({{{"path", "pages/p1.page"}, {"content", "elements: []\n"}}});
  // A conflict is an ordinary reply with its own state, not a command error, hence `ok` here. It
  // carries the revision now on disk, and the page keeps its old text.
  const Json conflict = app.ok("workbench_save_slides_deck", stale_args);
  EXPECT_EQ(conflict["saveState"], "conflict");
  EXPECT_EQ(conflict["revision"], fresh["revision"]);
  EXPECT_EQ(oxv::testing::read_file(deck / "pages" / "p1.page"), kDeckPage);

  const std::string read_only =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", false}}).value("id", "");
  EXPECT_EQ(app.ok("workbench_read_slides_deck", {{"sessionId", read_only}, {"path", "deck"}})["revision"], fresh["revision"]);
  Json read_only_args = save_args;
  read_only_args["sessionId"] = read_only;
  // The current revision is given so that a conflict cannot be what stops this save; only the
  // session's missing write permission is left.
  read_only_args["expectedRevision"] = fresh["revision"];
  EXPECT_EQ(app.err("workbench_save_slides_deck", read_only_args), "当前办公会话为只读模式，无法保存 PPTD；请开启写入权限后重试");

  const Json entry = {{"id", "ref_1"}, {"session_id", session}, {"path", outside.string()}, {"kind", "folder"},
                      {"purpose", "reference"}, {"title", "refdeck"}, {"summary", ""}, {"size_bytes", 0},
                      {"template_selected", false}, {"time", {{"created", 1}, {"updated", 1}}}};
  // The entry is put straight into the application's home. The directory repeats its "session_id"
  // and the file name its "id", so these have to change together.
  oxv::testing::write_file(home.app_home() / "office" / "reference" / session / "ref_1.json", oxv::json::compact(entry));
  const Json reference = app.ok("workbench_read_slides_deck", {{"sessionId", session}, {"path", outside.string()}});
  EXPECT_EQ(reference["basePath"], fs::canonical(outside).string());
  // The session may write and the revision is current, so the refusal comes from the path alone: a
  // reference can be read but not saved to.
  const std::string refused = app.err("workbench_save_slides_deck",
                                      {{"sessionId", session}, {"basePath", outside.string()},
                                       {"pptdPath", (outside / "presentation.pptd").string()},
                                       {"expectedRevision", reference["revision"]},
                                       {"changes", Json::array({{{"path", "pages/p1.page"}, {"content", "x"}}})}});
  EXPECT_NE(refused.find("路径超出工作区范围"), std::string::npos) << refused;
  EXPECT_EQ(oxv::testing::read_file(outside / "pages" / "p1.page"), kDeckPage);
}

TEST(PptdWorkbenchEndToEnd, EditorHostVariables) {
  // `want` is optional only because it shares the declaration; it is dereferenced below, so each
  // row must set it. Row 1 loses its blanks and trailing slashes. In row 2 the ftp address is
  // passed over for the second variable, which keeps its path "/x". In row 3 both values come to
  // nothing once trimmed, and in row 4 the text is no address, so the built-in default is used.
  struct Case {
    std::optional<std::string> host, zive, want;
  } cases[] = {
      {"  https://a.example.com//  ", std::nullopt, "https://a.example.com"},
      {"ftp://a.example.com", "http://b.example.com/x/", "http://b.example.com/x"},
      {"   ", " / ", std::string(main_app::kPptEditorDefaultHost)},
      {"not a url", std::nullopt, std::string(main_app::kPptEditorDefaultHost)},
  };
  for (const auto& c : cases) {
    // Made anew for each row, and all three names are set each time, so neither the previous row
    // nor the machine's own environment decides the result.
    oxv::settings::ScopedOverrides overrides;
    overrides.set("OXVANTIS_PPT_EDITOR_HOST", c.host);
    overrides.set("OXVANTIS_ZIVE_URL", c.zive);
    overrides.set(std::string(main_app::kPptEditorDefaultHostSetting), std::nullopt);
    EXPECT_EQ(main_app::ppt_editor_host(), *c.want) << c.host.value_or("-");
  }
  oxv::settings::ScopedOverrides overrides;
  overrides.set("OXVANTIS_PPT_EDITOR_HOST", std::nullopt);
  overrides.set("OXVANTIS_ZIVE_URL", std::nullopt);
  // With neither variable given, this setting takes the place of the built-in default.
  overrides.set(std::string(main_app::kPptEditorDefaultHostSetting), "https://deploy.example.com");
  EXPECT_EQ(main_app::ppt_editor_host(), "https://deploy.example.com");
}

constexpr const char* kPdCatalogPath = "/api/oxvantis/model-catalog";

Json pd_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

// The arguments travel as JSON text inside the call, so they are serialized first, and sent as a
// single piece.
Json pptd_one_call(const std::string& id, const std::string& tool, const Json& args) {
  return script::tool_call_stream({script::tool_call_events(0, id, tool, {oxv::json::compact(args)})});
}

// The revision a project with exactly these files has, wherever it lies.
std::string pptd_revision_of(const fs::path& scratch, const std::string& main, const std::vector<std::pair<std::string, std::string>>& pages) {
  // Computing the revision from a scratch copy makes it known before the run, which is needed
  // because all the model's replies are scripted in advance.
  pptd_write_deck(scratch, main, pages);
  return pptd::load_deck(scratch).value().revision;
}

// The scripted model saves a project with one faulty page, checks it, reads it, saves the repaired
// page and checks again. The tools really run between the replies, so the files and the tool
// results show what they did.
TEST(PptdAgentEndToEnd, WriteCheckReadFixAndCheckAgain) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws / "proj");

  const std::string main = "version: v2\nsize: [960, 540]\npages:\n  - pages/p1.page\n  - pages/p2.page\n";
  // The box reaches x 900 + 100 = 1000, past the page width of 960. In `good` it starts at 800 and
  // ends at 900, which fits.
  const std::string bad = "elements:\n  - elementId: box\n    elementType: shape\n    shapeName: rect\n    bounds: [900, 10, 100, 50]\n";
  const std::string good = "elements:\n  - elementId: box\n    elementType: shape\n    shapeName: rect\n    bounds: [800, 10, 100, 50]\n";
  const std::string written_revision = pptd_revision_of(home.root() / "scratch1", main, {{"pages/p1.page", kDeckPage}, {"pages/p2.page", bad}});
  const std::string fixed_revision = pptd_revision_of(home.root() / "scratch2", main, {{"pages/p1.page", kDeckPage}, {"pages/p2.page", good}});

  // The replies are used in order, one for each model request. The first save gives no expected
  // revision, as the folder is still empty; the second gives `written_revision`, so it goes
  // through only if the first wrote exactly the planned files. The closing text, with no tool
  // call, ends the run.
  const Json replies = Json::array({
      pptd_one_call("s1", "pptd_save",
               {{"basePath", "proj"},
                {"changes", Json::array({{{"path", "presentation.pptd"}, {"content", main}},
                                         {{"path", "pages/p1.page"}, {"content", kDeckPage}},
                                         {{"path", "pages/p2.page"}, {"content", bad}}})}}),
      pptd_one_call("c1", "pptd_check", {{"path", "proj"}}),
      pptd_one_call("r1", "pptd_read", {{"path", "proj/presentation.pptd"}}),
      pptd_one_call("s2", "pptd_save",
               {{"basePath", "proj"}, {"pptdPath", "proj/presentation.pptd"}, {"expectedRevision", written_revision},
                {"changes", Json::array({{{"path", "pages/p2.page"}, {"content", good}}})}}),
      pptd_one_call("c2", "pptd_check", {{"path", "proj"}}),
      script::text_stream({"两页都改好了"}),
  });
  const fs::path script_path = home.root() / "script.json";
  const fs::path record = home.root() / "requests.jsonl";
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  // The catalog has a server of its own, so fetching it does not use up a scripted reply; the
  // entry can be served many times.
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kPdCatalogPath}, {"json", pd_catalog()}, {"times", 100}});

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kPdCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 "OXVANTIS_SESSION_TOKEN=tok-pptd-e2e"};
  oxv::testing::HeadlessApp app(options);
  const std::string session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  const std::string run_id = app.ok("agent_run", {{"prompt", "用 PPTD 写两页并校验"}, {"sessionId", session}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  Json done = app.done_approving(run_id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["reply"], "两页都改好了") << done;
  EXPECT_EQ(oxv::testing::read_file(ws / "proj" / "pages" / "p2.page"), good);
  EXPECT_EQ(oxv::testing::read_file(ws / "proj" / "presentation.pptd"), main);

  // Keyed by call id, so the checks below do not depend on message order. The size is asserted
  // first because `[]` on a missing id would insert a null value.
  std::map<std::string, Json> results;
  for (const auto& m : app.ok("office_messages", {{"sessionId", session}})) {
    if (m["msg"].value("role", "") == "tool") results[m["msg"].value("tool_call_id", "")] = Json::parse(m["msg"].value("content", "null"));
  }
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results["s1"]["saveState"], "saved");
  EXPECT_EQ(results["c1"]["ok"], false);
  ASSERT_EQ(results["c1"]["errors"].size(), 1u) << results["c1"];
  EXPECT_EQ(oxv::json::compact(results["c1"]["errors"][0]),
            R"({"code":"bounds_outside","path":"pages/p2.page","line":5,"message":"/elements/0/bounds: 元素 bounds 超出页面范围"})");
  // The read falls between the two saves, so it still sees the first save's revision.
  EXPECT_EQ(results["r1"]["revision"], written_revision);
  EXPECT_EQ(results["s2"]["saveState"], "saved");
  EXPECT_EQ(results["s2"]["revision"], fixed_revision);
  EXPECT_EQ(results["c2"]["ok"], true);

  std::ifstream in(record);
  std::string first_request;
  std::getline(in, first_request);
  // Each recorded line is a JSON object whose "body" is itself JSON text, so it is parsed twice.
  // The first message of the first request must contain 40 bytes of the PPTD prompt section, taken
  // after its first two.
  const Json body = Json::parse(Json::parse(first_request)["body"].get<std::string>());
  EXPECT_NE(body["messages"][0].value("content", "").find(agent::prompt::texts::kPptdInteropSection.substr(2, 40)),
            std::string::npos);
}

}  // namespace
