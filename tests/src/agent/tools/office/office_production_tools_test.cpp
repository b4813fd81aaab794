// The office production tools in process: format_plan_propose (the agent gate, the checks in order, the
// normalised plan sent to the main window, the receipt), artifact_register's refusals before anything is
// registered, the visual asset check over a catalog of real files, the asset library tools' argument
// refusals, deck_patch materialisation over a deck the engine made (engine ops, the state transaction, the
// coded refusals) and report_create's output folder kept inside the workspace.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "agent/tools/office/artifact_register.h"
#include "agent/tools/office/asset_tools.h"
#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/deck_patch.h"
#include "agent/tools/office/format_plan.h"
#include "agent/tools/office/report_create.h"
#include "agent/tools/office/template_probe.h"
#include "agent_records/service_registry.h"
#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_create.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "support/image_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace office_production_tools_test {

using oxv::Json;
namespace stdfs = std::filesystem;
namespace office = agent::tools::office;

// The base plan is accepted as it stands, yet nearly each value in it still has to be normalised:
// ids and format carry spaces or capitals, the status is "validated" and both confirmation
// settings are false. The refusal cases change one thing in a fresh copy, so a fault added here
// would surface as the wrong message in many of them.
Json opt_plan() {
  // y = 10000 is accepted here while 10000.5 is refused below. The source node has no path, which
  // normalisation turns into "", whereas a target node must name one.
  Json nodes = Json::array({{{"id", " a "}, {"role", "source"}, {"format", "GLB "}, {"position", {{"x", 0}, {"y", 10000}}}},
                            {{"id", "b"}, {"role", "target"}, {"format", "udbx"}, {"path", "out.udbx"},
                             {"position", {{"x", 10}, {"y", 20}}}}});
  // The link says "a" while the node's id is " a ", so the two match only because ids are trimmed
  // before links are resolved.
  return {{"schema_version", "oxformat-plan/v1"}, {"plan_id", " p-1 "}, {"title", "转换"}, {"status", "validated"},
          {"origin", {{"kind", "case"}, {"case_id", "k"}}}, {"nodes", nodes}, {"links", {{{"from", "a"}, {"to", "b"}}}},
          {"settings", {{"probe_before_convert", false}, {"requires_confirmation", false}, {"note", "x"}}},
          {"trace_id", "t-9"}};
}

// The recording workspace keeps the events the tool emits to the app, which is how these tests see
// the normalised plan; the tool's own result carries only a receipt.
class FormatPlanTool : public ::testing::Test, public oxv::testing::RecordingToolWorkspace {
 protected:
  // The tool answers only this agent id, and checks it first, so without it no plan would reach
  // the plan checks.
  FormatPlanTool() : RecordingToolWorkspace("run-plan") {
    context.agent_id = std::string(agent::tools::format_plan::kFormatConverterAgentId);
  }
  agent::tools::format_plan::FormatPlanProposeTool tool;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> propose(Json plan) { return tool.execute({{"plan", plan}}, context); }
};

TEST_F(FormatPlanTool, NormalisedPlanGoesToTheCanvas) {
  auto done = propose(opt_plan());
  ASSERT_TRUE(done) << done.error().message;
  // The dump is compared as text, so the order of the keys is checked as well as their values.
  // "nodes" is the count, not the list.
  EXPECT_EQ(done->structured.dump(),
            R"({"ok":true,"schema_version":"oxformat-plan/v1","plan_id":"p-1","status":"proposed","nodes":2,"next":"计划已显示到画布。转换时必须把该 plan_id 传给 format_convert，并保留 MCP 用户确认。"})");
  const auto events = app.events("agent://format_plan");
  // The count is asserted before events[0] is read, because indexing an empty list would be
  // undefined behaviour.
  ASSERT_EQ(events.size(), 1u);
  const Json& plan = events[0].payload["plan"];
  EXPECT_EQ(plan["status"], "proposed");
  // The caller's origin is replaced whole: "kind" changes from "case" to "agent" and case_id is
  // gone, so a plan cannot claim another origin.
  EXPECT_EQ(plan["origin"], (Json{{"kind", "agent"}}));
  // Both flags were sent as false and come out true, so a caller cannot switch off the probe or
  // the confirmation. The extra key "note" is kept in its place.
  EXPECT_EQ(plan["settings"].dump(), R"({"probe_before_convert":true,"requires_confirmation":true,"note":"x"})");
  EXPECT_EQ(plan["nodes"][0]["id"], "a");
  EXPECT_EQ(plan["nodes"][0]["format"], "glb");
  EXPECT_EQ(plan["nodes"][0]["path"], "");
  EXPECT_EQ(plan["trace_id"], "t-9");
  EXPECT_EQ(events[0].payload["run_id"], "run-plan");
  // Array forms are read as the fields in order.
  Json arrays = opt_plan();
  arrays["links"] = Json::array({Json::array({"a", "b"})});
  // The array stands for {"x": 1, "y": 2}.
  arrays["nodes"][1]["position"] = Json::array({1, 2});
  EXPECT_TRUE(propose(arrays));
}

TEST_F(FormatPlanTool, RefusalsInOrderAndNoEvent) {
  agent::tool::ToolContext other = context;
  // Only the copy gets another agent id; the fixture's context stays usable for the cases that
  // follow.
  other.agent_id = "com.oxvantis.agent.default";
  // The arguments are an array, which is no valid call either, yet the answer is about the agent.
  // That fixes the order: the agent gate runs before the arguments are read.
  EXPECT_EQ(tool.execute(Json::array(), other).error().message, "format_plan_propose 仅供格式转换 Agent 使用");
  // Each case starts from a new base plan, so one change never carries over into the next.
  auto with = [](const std::function<void(Json&)>& change) {
    Json plan = opt_plan();
    change(plan);
    return plan;
  };
  // One character over the limit of 128.
  std::string long_id(129, 'x');
  // 128 characters of three UTF-8 bytes each make 384 bytes. The plan is accepted below, which
  // shows that the limit counts characters and not bytes.
  std::string cjk_id;
  for (int i = 0; i < 128; ++i) cjk_id += "计";
  Json many = Json::array();
  // 25 nodes are one over the upper bound, and one node, left by the erase case, is one under the
  // lower bound of 2.
  for (int i = 0; i < 25; ++i)
    many.push_back({{"id", "n" + std::to_string(i)}, {"role", "source"}, {"format", "glb"}, {"position", {{"x", 1}, {"y", 1}}}});
  // Trimming and case folding do not apply everywhere: a leading space in schema_version is
  // refused and "Source" is no valid role, although " a" is trimmed to "a" before the duplicate
  // check. The last row keeps both nodes and only turns the link round, so the pair of formats is
  // checked by direction: glb to udbx passes, udbx to glb does not.
  const std::pair<Json, std::string> cases[] = {
      {with([](Json& p) { p["schema_version"] = " oxformat-plan/v1"; }), "plan.schema_version 必须是 oxformat-plan/v1"},
      {with([&](Json& p) { p["plan_id"] = long_id; }), "plan_id 超过 128 字符"},
      {with([](Json& p) { p["title"] = "  "; }), "title 不能为空"},
      {with([](Json& p) { p["nodes"].erase(1); }), "nodes 数量必须在 2..=24"},
      {with([&](Json& p) { p["nodes"] = many; }), "nodes 数量必须在 2..=24"},
      {with([](Json& p) { p["links"] = Json::array(); }), "links 数量必须在 1..=32"},
      {with([](Json& p) { p["nodes"][0]["format"] = "dwg"; }), "不支持的格式：dwg"},
      {with([](Json& p) { p["nodes"][0]["role"] = "Source"; }), "节点 a 的 role 无效"},
      {with([](Json& p) { p["nodes"][1]["position"]["x"] = 10000.5; }), "节点 b 的 position 无效"},
      {with([](Json& p) { p["nodes"][1]["id"] = " a"; }), "重复节点 id：a"},
      {with([](Json& p) { p["nodes"][1]["path"] = "   "; }), "target 节点必须提供工作区内输出路径"},
      {with([](Json& p) { p["links"][0]["to"] = "a"; }), "无效连线：a -> a"},
      {with([](Json& p) { p["links"].push_back(p["links"][0]); }), "重复连线：a -> b"},
      {with([](Json& p) { p["links"][0] = {{"from", "b"}, {"to", "a"}}; }), "未验证的转换连线：b (udbx) -> a (glb)"},
  };
  // The plan is printed with each failure because the rows have no names, and the whole message is
  // compared so that a refusal for another reason does not pass.
  for (const auto& [plan, message] : cases) {
    auto refused = propose(plan);
    ASSERT_FALSE(refused) << plan.dump();
    EXPECT_EQ(refused.error().message, message) << plan.dump();
  }
  // This is the one accepted plan in the test and so the source of the single event counted at the
  // end.
  EXPECT_TRUE(propose(with([&](Json& p) { p["plan_id"] = cjk_id; })));
  // An unknown key is refused at four levels: in a node, in the plan itself, in a link and in the
  // origin. Settings are the exception, since the base plan's "note" passes through.
  for (const auto& change : std::vector<std::function<void(Json&)>>{
           [](Json& p) { p["nodes"][0]["size"] = 1; }, [](Json& p) { p["extra"] = 1; },
           [](Json& p) { p["links"][0]["via"] = "c"; }, [](Json& p) { p["origin"]["by"] = "x"; }}) {
    auto refused = propose(with(change));
    ASSERT_FALSE(refused);
    // rfind with position 0 equals 0 only when the message starts with this text; the rest of the
    // message is left open.
    EXPECT_EQ(refused.error().message.rfind("参数无效：unknown field", 0), 0u) << refused.error().message;
  }
  // The one event belongs to the accepted plan with the CJK id, so none of the refusals above, the
  // agent gate included, sent anything to the canvas.
  EXPECT_EQ(app.events("agent://format_plan").size(), 1u);
}

class ArtifactRegisterTool : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  agent::tools::artifact::ArtifactRegisterTool tool;
};

TEST_F(ArtifactRegisterTool, RefusesBeforeRegistering) {
  // The test's own store, so that the process-wide one is never made under this temporary home.
  auto services = std::make_shared<agent_records::ServiceRegistry>();
  // The store's root is the folder that the last assertion looks under, so a record written by
  // mistake would be found there.
  auto store = std::make_shared<artifact_store::ArtifactStore>(home.app_home() / "office");
  ASSERT_TRUE(services->register_owned("service.artifacts", "test", store));
  context.services = services;
  // The argument is the number 3, which is no valid call, but the missing project is reported
  // first. The context is then filled one step at a time to show the order: project, session, and
  // only then the arguments.
  EXPECT_EQ(tool.execute(Json(3), context).error().message, "artifact_register 需要项目作用域（当前运行未绑定项目）");
  context.project_id = "project-1";
  EXPECT_EQ(tool.execute(Json(3), context).error().message, "artifact_register 需要会话作用域（当前运行未绑定会话）");
  context.identity.session_id = "session-1";
  std::ofstream(ws / "a.txt") << "a";
  std::ofstream(root / "outside.txt") << "o";
  // The link's own name lies in the workspace and its target does not, so a check of the spelled
  // path alone would let it through.
  stdfs::create_symlink(root / "outside.txt", ws / "link.txt");
  // Builds a complete argument object for one location, so that the cases below differ only in the
  // part under test.
  auto location = [](const char* kind, const char* path) {
    return Json{{"location", {{"kind", kind}, {"path", path}}}, {"media_type", "text/plain"}};
  };
  Json trusted = location("project", "a.txt");
  // A caller may not state the provenance itself: the extra key makes the whole call invalid
  // instead of being ignored.
  trusted["provenance_status"] = "trusted";
  // The kind is matched with its case: "project" is known and "Project" is not.
  EXPECT_EQ(tool.execute(location("Project", "a.txt"), context).error().message, "未知的工件位置类型：Project");
  EXPECT_EQ(tool.execute({{"location", {{"kind", "project"}, {"path", "a.txt"}}}}, context).error().message,
            "参数无效：missing field `media_type`");
  EXPECT_EQ(tool.execute(trusted, context).error().message.rfind("参数无效：", 0), 0u);
  EXPECT_FALSE(tool.execute(location("project", "../outside.txt"), context));
  EXPECT_FALSE(tool.execute(location("project", "link.txt"), context));
  // None of the refused calls got as far as making the records folder.
  EXPECT_FALSE(stdfs::exists(home.app_home() / "office" / "artifact_registry" / "records"));
}

// ---- the visual asset check

class VisualAssetCheck : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  // Filled by add() and handed to the check directly, so the tests do not depend on an asset
  // library found on disk.
  asset_library::AssetCatalog catalog;
  // Writes a file and its catalog record and returns the canonical path for use in a visual. The
  // record's id is "user-" plus the name and is unique per name; source_id is free, so two records
  // can share one, which is what makes an asset_id ambiguous.
  std::string add(const std::string& name, asset_library::AssetRole role, bool protect,
                  std::optional<std::string> source_id = std::nullopt) {
    const stdfs::path file = ws / name;
    std::ofstream(file) << name;
    asset_library::AssetRecord record;
    record.id = "user-" + name;
    // canonical() fails for a path that does not exist, so the file has to be written before this
    // line. The temporary stream above is closed at the end of its own statement.
    record.path = stdfs::canonical(file).string();
    record.role = role;
    record.protected_evidence = protect;
    record.source_asset_id = std::move(source_id);
    record.source_url = "https://example.com/" + name;
    catalog.assets.push_back(record);
    return record.path;
  }
};

TEST_F(VisualAssetCheck, ProtectedAssetsArePreservedAndAmbiguityRefused) {
  // The logo and the photo share the source id "shared", but only the logo is protected.
  const std::string logo = add("logo.png", asset_library::AssetRole::logo, true, "shared");
  const std::string photo = add("photo.png", asset_library::AssetRole::photo, false, "shared");
  const std::string cert = add("cert.png", asset_library::AssetRole::certificate, true);
  // This file exists on disk but has no catalog record; it serves the case where a library id and
  // an unknown path disagree.
  std::ofstream(ws / "stray.png") << "x";

  // A visual that treats a protected logo as material for generation, with a cropping fit and
  // "regenerate". The check has to undo all of that.
  Json generated = {{"path", logo}, {"prompt", "p"}, {"query", "q"}, {"generation_status", "ok"}, {"fit", "cover"},
                    {"asset_treatment", "regenerate"}};
  // The check rewrites the visual in place. Its result is true when the visual is a protected
  // asset that was pinned, false when it was left alone, and an error when the references
  // contradict each other.
  auto checked = agent::tools::assets::check_visual_asset(generated, catalog);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked);
  // prompt, query and generation_status are removed, "cover" becomes "contain" and "regenerate"
  // becomes "preserve". The catalog's facts follow the keys that were kept, and since dumps are
  // compared that order counts. asset_id takes the shared source id, while library_asset_id takes
  // the unique record id.
  EXPECT_EQ(generated.dump(),
            Json({{"path", logo}, {"fit", "contain"}, {"asset_treatment", "preserve"}, {"asset_id", "shared"},
                  {"library_asset_id", "user-logo.png"}, {"asset_type", "logo"}, {"protected_evidence", true},
                  {"source", "local"}, {"source_url", "https://example.com/logo.png"}})
                .dump());
  // The library id alone is enough: the path is filled in from the record, and the certificate
  // role comes out as the asset type "evidence".
  Json by_id = {{"library_asset_id", "user-cert.png"}};
  EXPECT_TRUE(*agent::tools::assets::check_visual_asset(by_id, catalog));
  EXPECT_EQ(by_id["asset_type"], "evidence");
  EXPECT_EQ(by_id["path"], cert);

  // The photo is in the catalog but not protected, so even its "cover" fit stays and no catalog
  // fields are added.
  Json plain = {{"path", photo}, {"fit", "cover"}};
  const Json plain_before = plain;
  EXPECT_FALSE(*agent::tools::assets::check_visual_asset(plain, catalog));
  EXPECT_EQ(plain, plain_before);
  // A visual that is a bare string counts as nothing to protect, not as an error.
  Json not_object = "logo";
  EXPECT_FALSE(*agent::tools::assets::check_visual_asset(not_object, catalog));
  // "shared" names two assets; a path picks one of them.
  Json picked = {{"asset_id", "shared"}, {"path", logo}};
  EXPECT_TRUE(*agent::tools::assets::check_visual_asset(picked, catalog));

  // Each row names an asset in two ways that disagree, or in one way that fits two assets. The
  // last row shows that a known library id does not excuse a path the catalog does not hold.
  const std::pair<Json, std::string> refused[] = {
      {{{"path", logo}, {"reference_path", photo}}, "visual.path 与 visual.reference_path 指向不同素材库资产，已拒绝"},
      {{{"asset_id", "shared"}}, "asset_id=shared 在历史素材中不唯一，请同时使用 asset_library 返回的 library_asset_id/path"},
      {{{"asset_id", "user-cert.png"}, {"path", logo}}, "visual 的 asset_id 与本地路径不属于同一素材，已拒绝"},
      {{{"library_asset_id", "user-cert.png"}, {"path", (ws / "stray.png").string()}},
       "library_asset_id 对应素材与 visual 路径不一致，已拒绝"},
  };
  for (const auto& [visual, message] : refused) {
    Json copy = visual;
    auto result = agent::tools::assets::check_visual_asset(copy, catalog);
    ASSERT_FALSE(result) << visual.dump();
    EXPECT_EQ(result.error().message, message);
    // A refused visual comes back unchanged, so the check must find a contradiction before it
    // writes anything.
    EXPECT_EQ(copy, visual);
  }
}

// A visual's reference picture is uploaded when the picture is generated: the asset policy names one in
// the run's folders by its canonical path, leaves one that is not there at all, and refuses any other,
// for the outline of a new deck and the ops of an edit alike.
class ReferencePolicy : public ::testing::Test, public oxv::testing::ToolWorkspace {};

TEST_F(ReferencePolicy, ReferencePicturesStayInsideTheRoots) {
  std::ofstream(root / "secret.png") << "png";
  std::ofstream(ws / "ref.png") << "png";
  // The link lies in the workspace but leads to the picture outside it, so the policy has to judge
  // the resolved path.
  stdfs::create_symlink(root / "secret.png", ws / "linked.png");
  const std::string outside = (root / "secret.png").string();
  const std::string inside = (ws / "ref.png").string();
  // Wraps a single op in the parameters of an edit, so the reference is found under /ops/0.
  const auto edit = [](Json op) { return Json{{"ops", Json::array({std::move(op)})}}; };
  // Wraps a reference in a one-page outline, the shape a new deck uses, so the reference is found
  // under /outline/0.
  const auto create = [](const std::string& reference) {
    return Json{{"outline", Json::array({{{"title", "a"}, {"visual", {{"reference_path", reference}, {"prompt", "p"}}}}})}};
  };
  // An accepted "ref.png" comes out as the full path of the file in the workspace, while
  // "missing.png" keeps the relative text it was given. "../secret.png" names a file that does
  // exist, so it is refused for its place and not for being absent.
  const struct {
    const char* name;
    const char* action;
    Json params;
    const char* pointer;     // where the reference stands
    std::string kept;        // the reference after the policy; empty: refused
  } cases[] = {
      {"edit visual outside", "ppt_edit", edit({{"op", "set_visual"}, {"visual", {{"reference_path", outside}}}}),
       "/ops/0/visual/reference_path", ""},
      {"edit op climbing out", "ppt_edit", edit({{"op", "insert_image"}, {"reference_path", "../secret.png"}}),
       "/ops/0/reference_path", ""},
      {"edit slide inside", "ppt_edit", edit({{"op", "rebuild_slide"}, {"slide", {{"visual", {{"reference_path", "ref.png"}}}}}}),
       "/ops/0/slide/visual/reference_path", inside},
      {"create through a link", "ppt_create", create("linked.png"), "/outline/0/visual/reference_path", ""},
      {"create outside", "ppt_create", create(outside), "/outline/0/visual/reference_path", ""},
      {"create missing", "ppt_create", create("missing.png"), "/outline/0/visual/reference_path", "missing.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy rewrites the parameters in place, and the table is const, so each case works on a
    // copy.
    Json params = c.params;
    auto applied = agent::tools::assets::apply_asset_policy(c.action, params, context);
    if (c.kept.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_TRUE(applied.error().message.starts_with("路径超出允许范围，已拒绝：")) << applied.error().message;
    } else {
      ASSERT_TRUE(applied) << applied.error().message;
      // The pointer is looked up in the rewritten parameters, which checks both the value and that
      // the reference still stands where the caller put it.
      EXPECT_EQ(*oxv::json::pointer(params, c.pointer), c.kept);
    }
  }
}

class AssetLibraryTools : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  agent::tools::assets::AssetLibraryListTool list;
  agent::tools::assets::AssetLibrarySelectTool select;
};

TEST_F(AssetLibraryTools, ArgumentRefusalsAndAnEmptyLibrary) {
  // One bad entry refuses the whole list, even next to a good one such as "logo" or "web". A limit
  // of -1 already fails when the arguments are read, since it is taken as an unsigned number.
  const std::pair<Json, std::string> list_cases[] = {
      {{{"roles", {"logo", "banner"}}}, "roles 包含不支持的素材职责"},
      {{{"sources", {"web", "nowhere"}}}, "sources 包含不支持的素材来源"},
      {{{"limit", -1}}, "参数无效：invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [args, message] : list_cases) EXPECT_EQ(list.execute(args, context).error().message, message) << args;
  // The first row has both a blank intent and an unknown role and gets the message about the
  // intent, so that check comes first. An empty role is refused and does not count as left out.
  const std::pair<Json, std::string> select_cases[] = {
      {{{"intent", "  "}, {"role", "banner"}}, "intent 不能为空"},
      {{{"intent", "logo"}, {"role", ""}}, "role 不受支持"},
      {{{"intent", "logo"}, {"sources", {"cloud"}}}, "sources 包含不支持的素材来源"},
      {Json::object(), "参数无效：missing field `intent`"},
  };
  for (const auto& [args, message] : select_cases) EXPECT_EQ(select.execute(args, context).error().message, message) << args;

  // A limit of 0 is accepted as an argument. The count would be 0 for any limit here, because the
  // library is empty.
  auto listed = list.execute({{"roles", {"render", "ui", "generated"}}, {"sources", {"web"}}, {"limit", 0}}, context);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->structured["count"], 0);
  EXPECT_EQ(listed->structured["policy"], "用户真资产 > 官网真图 > 生图；受保护素材只能 preserve+contain");
  // The role may be left out, and "Hero " passes with its capital and trailing space. Finding
  // nothing is a successful result whose "next" text tells the agent how to go on.
  auto picked = select.execute({{"intent", "品牌 logo"}, {"placement", "Hero "}, {"limit", 50}}, context);
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_EQ(picked->structured["count"], 0);
  EXPECT_EQ(picked->structured["next"], "没有匹配真素材；若页面确需主视觉，使用 GPT Image 生成，不得随机图库或虚构证据");
}

// ---- deck_patch

class OptStateStore : public office::DeckStateStore {
 public:
  // Tests set this between calls to change what the session is said to hold. load() returns it for
  // any session id, and an empty value stands for a session without a recorded deck. The other
  // methods of the store keep the behaviour of the base class.
  std::optional<office_store::OfficeArtifactState> state;
  oxv::Result<std::optional<office_store::OfficeArtifactState>> load(std::string_view) const override { return state; }
};

// Each test gets a real three-page deck and the sidecar the engine wrote beside it, because
// patches name objects and slides by ids that only the sidecar reveals. The state store is
// process-wide, so the fixture swaps its own in and puts the former one back.
class DeckPatchMaterialization : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  DeckPatchMaterialization() {
    Json outline = Json::array();
    for (const char* type : {"cover", "content", "closing"})
      outline.push_back({{"page_type", type}, {"title", std::string("标题 ") + type}, {"bullets", {"第一点", "第二点"}}, {"notes", "旧讲稿"}});
    // The deck has to be made first: the next line reads the sidecar that this call leaves behind.
    made = office_engine::run_ppt_create({{"save_path", deck.string()}, {"outline", outline}}, nullptr, nullptr).value();
    sidecar = oxv::json::parse(oxv::fs::read_file(office_engine::resolved_sidecar_path(deck)).value()).value();
    previous = office::register_deck_state_store(store);
  }
  // Without this the store of a finished test would go on answering for later tests in the same
  // process.
  ~DeckPatchMaterialization() override { office::register_deck_state_store(previous); }

  // Looks an object up by its role on one slide and returns "" when there is none. Tests that rely
  // on an id assert that it is not empty, since an empty id would be refused for a different
  // reason.
  std::string object(std::size_t slide, const std::string& role) const {
    for (const Json& o : sidecar["slide_object_manifest"]["slides"][slide]["objects"])
      if (o.value("role", "") == role) return o.value("object_id", "");
    return {};
  }
  std::string slide_id(std::size_t index) const { return sidecar["outline"][index].value("slide_id", ""); }

  // There are two layers to the result: an error is a refusal, while a success holding an empty
  // optional means that the parameters had no deck_patch. On success the parameters are rewritten
  // in place into an ordinary edit.
  agent_records::tool::ToolResult<std::optional<office::MaterializedDeckPatch>> materialize(Json& params) {
    return office::materialize_deck_patch(params, context);
  }

  // The initialisers run before the constructor's body, so the path and the store below are ready
  // when the body makes the deck and registers the store.
  stdfs::path deck = ws / "deck.pptx";
  Json made, sidecar;
  std::shared_ptr<OptStateStore> store = std::make_shared<OptStateStore>();
  std::shared_ptr<const office::DeckStateStore> previous;
};

TEST_F(DeckPatchMaterialization, ObjectEditsWithoutASession) {
  // The two objects are taken from different slides, so the slide index in the resulting ops has
  // to come from the object id and cannot be a default.
  const std::string body = object(1, "body"), notes = object(0, "notes");
  ASSERT_FALSE(body.empty()) << sidecar["slide_object_manifest"].dump();
  ASSERT_FALSE(notes.empty()) << sidecar["slide_object_manifest"]["slides"][0].dump();
  Json params = {{"target", "deck.pptx"},
                 {"deck_patch", {{{"op", "set_object_text"}, {"object_id", body}, {"bullets", {"新的一点"}}},
                                 {{"op", "set_notes"}, {"object_id", notes}, {"notes", "讲稿"}}}}};
  auto done = materialize(params);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->has_value());
  // The context has no session id, so there is no session state to commit and no transaction is
  // prepared.
  EXPECT_FALSE((*done)->transaction);
  // The body lies on the second slide and gets index 1, the notes on the first and get index 0;
  // the ops stay in the order of the patch. For set_notes the patch's "notes" key becomes the
  // engine's "text".
  EXPECT_EQ(params["ops"].dump(), Json::array({{{"op", "set_object_text"}, {"index", 1}, {"object_id", body}, {"bullets", {"新的一点"}}},
                                               {{"op", "set_notes"}, {"index", 0}, {"object_id", notes}, {"text", "讲稿"}}})
                                      .dump());
  // The caller gave no hash. The edit is pinned to the bytes the patch was resolved against, so a
  // deck changed in between can be told apart.
  EXPECT_EQ(params["expected_sha256"], oxv::crypto::sha256_hex(oxv::fs::read_file(deck).value()));
  // The patch is taken out once its ops are in place; parameters holding both would be refused if
  // they came through here again.
  EXPECT_FALSE(params.contains("deck_patch"));
  EXPECT_TRUE(params["resolved_params"]["outline"].is_array());
  // An ordinary edit without a deck_patch is passed over: the call succeeds and the optional is
  // empty.
  Json nothing = {{"target", "deck.pptx"}, {"ops", Json::array()}};
  EXPECT_FALSE(*materialize(nothing));
}

TEST(DeckPatchRebuilds, VisualsAreRebuiltAfterTheOtherOpsInPageOrder) {
  oxv::testing::ToolWorkspace w;
  // The engine places this picture in the deck, so it has to be a real PNG; the stream is closed
  // at the end of the statement, before the engine reads the file.
  std::ofstream(w.ws / "pic.png", std::ios::binary)
      << oxv::testing::png_of(oxv::testing::pattern_pixels(160, 90, 3), 160, 90, 3);
  Json outline = Json::array();
  for (const char* type : {"content", "content", "content"})
    outline.push_back({{"page_type", type}, {"title", "图文"}, {"bullets", {"一点"}}, {"notes", "讲稿"},
                       {"visual", {{"path", (w.ws / "pic.png").string()}, {"asset_type", "photo"}}}});
  const stdfs::path deck = w.ws / "pics.pptx";
  ASSERT_TRUE(office_engine::run_ppt_create({{"save_path", deck.string()}, {"outline", outline}}, nullptr, nullptr));
  const Json sidecar = oxv::json::parse(oxv::fs::read_file(office_engine::resolved_sidecar_path(deck)).value()).value();
  // The same lookup as in the fixture above; this test builds its own deck with pictures and does
  // not use that fixture.
  auto find = [&](std::size_t slide, const std::string& role) {
    for (const Json& o : sidecar["slide_object_manifest"]["slides"][slide]["objects"])
      if (o.value("role", "") == role) return o.value("object_id", "");
    return std::string();
  };
  const std::string v3 = find(2, "visual"), v1 = find(0, "visual"), n2 = find(1, "notes");
  ASSERT_FALSE(v3.empty() || v1.empty() || n2.empty()) << sidecar["slide_object_manifest"].dump().substr(0, 1500);
  const Json visual = {{"path", (w.ws / "pic.png").string()}, {"asset_type", "photo"}, {"fit", "contain"}};
  // The patch goes against page order and names the visual of the third page twice.
  Json params = {{"target", "pics.pptx"},
                 {"deck_patch", {{{"op", "replace_visual"}, {"object_id", v3}, {"visual", visual}},
                                 {{"op", "set_notes"}, {"object_id", n2}, {"notes", "新讲稿"}},
                                 {{"op", "replace_visual"}, {"object_id", v1}, {"visual", visual}},
                                 {{"op", "replace_visual"}, {"object_id", v3}, {"visual", visual}}}}};
  auto done = office::materialize_deck_patch(params, w.context);
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::string> ops;
  for (const Json& op : params["ops"]) ops.push_back(op["op"].get<std::string>() + ":" + op["index"].dump());
  // The four patches become three ops: the notes come first, then the rebuilds by page, and both
  // replacements on the third page end in one rebuild of it.
  EXPECT_EQ(ops, (std::vector<std::string>{"set_notes:1", "rebuild_slide:0", "rebuild_slide:2"}));
  // The rebuild carries the slide's content together with the new visual, here seen by its
  // "contain" fit.
  EXPECT_EQ(params["ops"][1]["slide"]["visual"]["fit"], "contain");
}

TEST_F(DeckPatchMaterialization, BadInputIsRefusedAndLeavesTheParameters) {
  const std::string notes = object(0, "notes");
  // Builds one valid notes op of a chosen length, so that the rows differ only in the text or the
  // number of ops.
  auto notes_patch = [&](const std::string& text) { return Json{{"op", "set_notes"}, {"object_id", notes}, {"notes", text}}; };
  Json many = Json::array();
  // One op over the limit of 256.
  for (int i = 0; i < 257; ++i) many.push_back(notes_patch("x"));
  // The text alone is one byte over the limit for the whole patch. The op also aims
  // set_object_text at a notes object, but the size is what gets reported.
  Json big = Json::array({{{"op", "set_object_text"}, {"object_id", notes}, {"text", std::string(524289, 'a')}}});
  struct Case {
    Json params;
    std::string message;
    std::string code;  // empty: a plain refusal
  };
  // A null does not count as absent: a null deck_patch is a type error, and a null "ops" still
  // clashes with a patch. The blank comment is refused for its text although there is no session
  // either, so the content is checked before the session. The last row shows that notes have a
  // limit of their own, far below that of the whole patch.
  const Case cases[] = {
      {{{"target", "deck.pptx"}, {"deck_patch", nullptr}}, "deck_patch 参数无效：invalid type: null, expected a sequence",
       "deck_patch_invalid"},
      {{{"target", "deck.pptx"}, {"ops", nullptr}, {"deck_patch", {notes_patch("x")}}},
       "deck_patch 不能与传统 ops 同时使用，请只提交一组局部修改", ""},
      {{{"target", "active"}, {"deck_patch", {notes_patch("x")}}}, "deck_patch 当前只支持文件目标", ""},
      {{{"target", "deck.pptx"}, {"deck_patch", Json::array()}}, "deck_patch 至少需要一个局部修改", "deck_patch_invalid"},
      {{{"target", "deck.pptx"}, {"deck_patch", many}}, "deck_patch 最多支持 256 个操作", "deck_patch_too_many_items"},
      {{{"target", "deck.pptx"}, {"deck_patch", big}}, "deck_patch 不得超过 524288 字节", "deck_patch_too_large"},
      {{{"target", "deck.pptx"},
        {"deck_patch", {{{"op", "add_comment"}, {"id", "c1"}, {"slide_id", slide_id(0)}, {"text", "   "}}}}},
       "批注内容不能为空、不能包含控制字符且不得超过 1000 字符", "deck_patch_invalid"},
      {{{"target", "deck.pptx"}, {"deck_patch", {{{"op", "move_slide"}, {"slide_id", slide_id(2)}, {"to_index", 0}}}}},
       "AddComment、ResolveComment 和 MoveSlide 必须绑定当前 office session 才能提交", "deck_patch_session_required"},
      {{{"target", "deck.pptx"}, {"deck_patch", {notes_patch(std::string(16385, 'n'))}}}, "讲稿内容超出大小限制",
       "deck_patch_too_large"},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    auto refused = materialize(params);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    // A plain refusal has no details at all, so the code may only be read in the other branch.
    if (c.code.empty()) EXPECT_FALSE(refused.error().details) << c.message;
    else EXPECT_EQ((*refused.error().details)["code"], c.code) << c.message;
    // A refusal leaves no half-made edit: no ops, hash or transaction has been added, and the
    // patch is still there.
    EXPECT_EQ(params, c.params) << c.message;
  }
  // The id has the right form but is not in the deck's manifest. Only the code is fixed here, not
  // the wording.
  Json unknown = {{"target", "deck.pptx"}, {"deck_patch", {{{"op", "set_notes"}, {"object_id", "nope:notes"}, {"notes", "x"}}}}};
  auto missing = materialize(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ((*missing.error().details)["code"], "deck_patch_missing_object") << missing.error().message;
}

TEST_F(DeckPatchMaterialization, SessionPatchesPrepareATransaction) {
  context.identity.session_id = "session-1";
  // The session's state and the file have to agree on this hash, otherwise the patch is refused as
  // an outside change.
  const std::string revision = oxv::crypto::sha256_hex(oxv::fs::read_file(deck).value());
  office_store::OfficeArtifactState state;
  state.output_path = deck.string();
  state.artifact_revision = revision;
  state.resolved_params = made["resolved_params"];
  // The number comes back as expected_state_revision, the value the state must still have when the
  // transaction is committed.
  state.state_revision = 4;
  state.canvas_mode = "editable";
  store->state = state;
  // The two ops take different roads: the comment changes only the session's state, while the move
  // also needs the engine. The empty author is accepted.
  const Json patch = {{{"op", "add_comment"}, {"id", "c-1"}, {"slide_id", slide_id(0)}, {"text", "补数据"}, {"author", ""}},
                      {{"op", "move_slide"}, {"slide_id", slide_id(2)}, {"to_index", 0}}};
  // The hash is given in capitals and still matches; the parameters end up with the lower-case
  // form.
  Json params = {{"target", "deck.pptx"}, {"expected_sha256", oxv::text::ascii_upper(revision)}, {"deck_patch", patch}};
  auto done = materialize(params);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE((*done)->transaction);
  const Json& t = *(*done)->transaction;
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  // The order of the keys is part of the check, so a new field in the transaction has to be added
  // here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "kind", "status", "commit_policy", "session_id", "output_path",
                                            "expected_state_revision", "expected_artifact_revision", "operations",
                                            "engine_ops", "next_state"}));
  EXPECT_EQ(t["status"], "prepared");
  EXPECT_EQ(t["output_path"], deck.string());
  EXPECT_EQ(t["expected_state_revision"], 4);
  // Only the move is listed, as a comment does not touch the file.
  EXPECT_EQ(t["engine_ops"], Json::array({"move_slide"}));
  // The summary of an operation leaves out the comment's text and author. object_id is null
  // because the comment hangs on the whole slide.
  EXPECT_EQ(t["operations"][0].dump(),
            Json({{"op", "add_comment"}, {"id", "c-1"}, {"slide_id", slide_id(0)}, {"object_id", nullptr}}).dump());
  // The comment is already part of the next state, which stays a proposal: the status is
  // "prepared", not committed.
  EXPECT_EQ(t["next_state"]["annotations"][0]["id"], "c-1");
  // The patch names the slide by its id; from_index 2 is where that slide stands in the deck now.
  EXPECT_EQ(params["ops"], Json::array({{{"op", "move_slide"}, {"from_index", 2}, {"to_index", 0}}}));
  EXPECT_EQ(params["expected_sha256"], revision);
  // The transaction also travels with the parameters, so the edit that follows has the state it is
  // to commit.
  EXPECT_EQ(params["state_transaction"], t);

  // A stale revision; a page move on a canvas that is not fully editable; a deck that is not the session's.
  Json stale = {{"target", "deck.pptx"}, {"expected_sha256", std::string(64, '0')}, {"deck_patch", patch}};
  auto conflict = materialize(stale);
  ASSERT_FALSE(conflict);
  // The conflict still reports a transaction, marked "aborted" and naming its session, so the
  // caller can tell which attempt ended.
  EXPECT_EQ((*conflict.error().details)["code"], "deck_patch_external_conflict");
  EXPECT_EQ((*conflict.error().details)["state_transaction"]["status"], "aborted");
  EXPECT_EQ((*conflict.error().details)["state_transaction"]["session_id"], "session-1");
  // Only the store's copy is changed. The local state keeps "editable" and restores the store
  // further down.
  store->state->canvas_mode = "editable_ooxml";
  Json moving = {{"target", "deck.pptx"}, {"deck_patch", patch}};
  EXPECT_EQ((*materialize(moving).error().details)["code"], "deck_patch_read_write_denied");
  // The same canvas still takes a comment, since that needs no change to the pages.
  Json comment_only = {{"target", "deck.pptx"}, {"deck_patch", {patch[0]}}};
  EXPECT_TRUE(materialize(comment_only));
  // The copy has the same bytes and hash as the session's deck, so only its path can show that it
  // is another file.
  stdfs::copy_file(deck, ws / "other.pptx");
  Json other = {{"target", "other.pptx"}, {"deck_patch", {patch[0]}}};
  EXPECT_EQ((*materialize(other).error().details)["code"], "deck_patch_target_conflict");
  // The session id is still set, so this is a session without a recorded deck, which differs from
  // having no session at all.
  store->state.reset();
  Json stateless = {{"target", "deck.pptx"}, {"deck_patch", {patch[0]}}};
  EXPECT_EQ((*materialize(stateless).error().details)["code"], "deck_patch_state_required");
  // The write check neither creates nor follows a link.
  store->state = state;
  // The link leads to the session's own deck, so the target counts as that deck and the patch goes
  // through.
  stdfs::create_symlink(deck, ws / "link.pptx");
  Json linked = {{"target", "link.pptx"}, {"deck_patch", {patch[0]}}};
  EXPECT_TRUE(materialize(linked));
  ::chmod(deck.c_str(), 0444);
  Json readonly = {{"target", "deck.pptx"}, {"deck_patch", {patch[0]}}};
  // The file's mode is put back before anything is asserted: a failing ASSERT leaves the test at
  // once and would keep the deck read-only.
  auto denied = materialize(readonly);
  ::chmod(deck.c_str(), 0644);
  ASSERT_FALSE(denied);
  EXPECT_EQ((*denied.error().details)["code"], "deck_patch_read_write_denied");
  // The code is the same as for the canvas refusal above, so only the message tells that here the
  // file is not writable.
  EXPECT_EQ(denied.error().message, "PPTX 目标不可写：" + deck.string());
}

// ---- report_create

class ReportCreateTool : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  // The size of 40 by 30 matters: the claim in spec() is verified against it, and the tests make a
  // claim fail by asking for 41 or 2.
  ReportCreateTool() {
    std::ofstream(ws / "chart.png", std::ios::binary)
        << oxv::testing::png_of(oxv::testing::pattern_pixels(40, 30, 3), 40, 30, 3);
  }
  // The smallest spec that passes: one source, one section and one claim, which refer to each
  // other by "img", "s" and "c1". The hash is left out when empty, as a source need not declare
  // one.
  Json spec(const std::string& sha = "") const {
    Json source = {{"path", "chart.png"}};
    if (!sha.empty()) source["sha256"] = sha;
    return {{"title", "简报"},
            {"sources", {{"img", source}}},
            {"sections", {{{"id", "s"}, {"heading", "图"}, {"claims", {"c1"}}}}},
            {"claims", {{{"id", "c1"}, {"section", "s"}, {"statement", "图为 40×30"}, {"source", "img"},
                         {"locator", {{"kind", "image"}, {"width", 40}, {"height", 30}}}}}}};
  }
  agent::tools::report::ReportCreateTool tool;
};

TEST_F(ReportCreateTool, OutputStaysInTheWorkspace) {
  const std::string digest = oxv::crypto::sha256_hex(oxv::fs::read_file(ws / "chart.png").value());
  stdfs::create_directories(root / "elsewhere");
  // The spec names no output folder, so the report would go to "reports", which here leads out of
  // the workspace.
  stdfs::create_directory_symlink(root / "elsewhere", ws / "reports");
  // A link at the output folder is met below the workspace held open and refused by name.
  EXPECT_EQ(tool.execute({{"spec", spec()}}, context).error().message,
            "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：" + (ws / "reports").string() + "（工作区根 " +
                ws.string() + "）");
  EXPECT_EQ(tool.execute({{"spec", spec()}, {"output", {{"dir", "../x"}}}}, context).error().message,
            "report_output_escape: 输出路径超出工作区");
  // Neither attempt left a trace outside: nothing came through the link, and "../x" was not even
  // created as a folder.
  EXPECT_TRUE(stdfs::is_empty(root / "elsewhere"));
  EXPECT_FALSE(stdfs::exists(root / "x"));
  // The declared hash is compared as written: the right digest in capitals is a mismatch, while
  // the lower-case form passes below.
  EXPECT_EQ(tool.execute({{"spec", spec(oxv::text::ascii_upper(digest))}}, context).error().message,
            "report_source_sha_mismatch: 来源 img 的 SHA-256 与磁盘不一致");
  // A missing spec and a null one are refused differently: the first by the argument reader, the
  // second by the check of the spec.
  EXPECT_EQ(tool.execute(Json::object(), context).error().message, "参数无效：missing field `spec`");
  EXPECT_EQ(tool.execute({{"spec", nullptr}}, context).error().message.rfind("report_spec_invalid: ", 0), 0u);
  // An ordinary open of a pipe for reading waits until someone writes to it. Nobody does here, so
  // a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  Json piped = spec();
  piped["sources"]["img"]["path"] = "pipe.png";
  EXPECT_EQ(tool.execute({{"spec", piped}}, context).error().message.rfind("report_source_unreadable: ", 0), 0u);

  // The files are written before the scope checks, under the cleaned name.
  auto unscoped = tool.execute({{"spec", spec(digest)}, {"output", {{"dir", "out/deep"}, {"name", "季度 Q3 报告-final"}}}}, context);
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().message, "report_create 需要项目作用域（当前运行未绑定项目）");
  // "季度 Q3 报告-final" comes out as "Q3-final" for all three files, and the nested folder "out/deep"
  // is created on the way.
  for (const char* name : {"Q3-final.md", "Q3-final.docx", "Q3-final.manifest.json"})
    EXPECT_TRUE(stdfs::is_regular_file(ws / "out" / "deep" / name)) << name;
  context.project_id = "project-1";
  // With the project set, the session is the next scope missed; the files are again written before
  // that refusal.
  EXPECT_EQ(tool.execute({{"spec", spec()}, {"output", {{"dir", "named"}, {"name", ".."}}}}, context).error().message,
            "report_create 需要会话作用域（当前运行未绑定会话）");
  // Nothing usable is left of the name "..", so the report falls back to "report" and stays in the
  // folder asked for.
  EXPECT_TRUE(stdfs::is_regular_file(ws / "named" / "report.md"));
  EXPECT_TRUE(stdfs::is_empty(root / "elsewhere"));
}

// The spec's limits are checked before any source is read or any claim verified: each row would, without
// that, read and verify first and end with another message (or take minutes).
TEST_F(ReportCreateTool, OversizedSpecsAreRefusedBeforeAnyClaimIsVerified) {
  Json many_claims = spec();
  Json claims = Json::array();
  // 5001 claims are one over the limit. Each also gives a size of 1 by 1 that does not fit the
  // picture, so reaching the verification would end in another message.
  for (int i = 0; i < 5001; ++i)
    claims.push_back({{"id", "c" + std::to_string(i)}, {"section", "s"}, {"statement", "图"}, {"source", "img"},
                      {"locator", {{"kind", "image"}, {"width", 1}, {"height", 1}}}});
  many_claims["claims"] = claims;
  Json many_sources = spec();
  // With "img" that makes 101 sources. The added ones name a file that does not exist, so reading
  // them first would report an unreadable source.
  for (int i = 0; i < 100; ++i) many_sources["sources"]["missing" + std::to_string(i)] = {{"path", "none.png"}};
  Json long_statement = spec();
  long_statement["claims"][0]["statement"] = std::string(20001, 'x');
  // The wrong width would fail the verification, so the message about the length proves that the
  // limit is checked earlier.
  long_statement["claims"][0]["locator"]["width"] = 2;
  Json bad_section = spec();
  bad_section["claims"][0]["section"] = "nowhere";
  bad_section["claims"][0]["locator"]["width"] = 2;  // would fail verification, were it reached
  const struct {
    const char* name;
    Json spec;
    std::string error;
  } cases[] = {
      {"5001 claims", many_claims, "report_too_many_claims: 声明数超过上限 5000"},
      {"101 sources", many_sources, "report_too_many_sources: 来源数超过上限 100"},
      {"long statement", long_statement, "report_field_too_long: 声明 c1 内容超长"},
      {"unknown section", bad_section, "report_section_missing: 声明 c1 引用了不存在的章节 nowhere"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool.execute({{"spec", c.spec}}, context).error().message, c.error) << c.name;
  EXPECT_FALSE(stdfs::exists(ws / "reports"));
}

// Which claims failed, and why, not only how many: the message names them, the details list each one
// with its place in "claims".
TEST_F(ReportCreateTool, FailedClaimsAreNamed) {
  Json failing = spec();
  // The section lists all three claims, so the spec itself is in order and only the locators can
  // fail.
  failing["sections"][0]["claims"] = {"c1", "wide", "paged"};
  // The width is 41 and the picture is 40 wide: the locator has the right kind but does not match.
  failing["claims"].push_back({{"id", "wide"}, {"section", "s"}, {"statement", "宽"}, {"source", "img"},
                               {"locator", {{"kind", "image"}, {"width", 41}, {"height", 30}}}});
  // A page locator does not suit an image source, so this claim fails on the kind and its reason
  // carries a code of its own.
  failing["claims"].push_back({{"id", "paged"}, {"section", "s"}, {"statement", "页"}, {"source", "img"},
                               {"locator", {{"kind", "page"}, {"page", 2}}}});
  auto refused = tool.execute({{"spec", failing}}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "report_locator_verification_failed: 2 条定位符未通过复核：wide 在 img 的定位符 41×30 处未找到引用文本；"
            "paged: report_locator_kind_mismatch: 来源类型 image 与定位符 第2页 不匹配");
  ASSERT_TRUE(refused.error().details);
  // The index is the position in "claims". It starts at 1 here because c1, at 0, passed and is not
  // listed.
  EXPECT_EQ(*refused.error().details,
            Json::parse(R"({"failures":[{"index":1,"claim_id":"wide","reason":"在 img 的定位符 41×30 处未找到引用文本"},)"
                        R"({"index":2,"claim_id":"paged","reason":"report_locator_kind_mismatch: 来源类型 image 与定位符 第2页 不匹配"}]})"));
  EXPECT_FALSE(stdfs::exists(ws / "reports"));

  // Past twenty failures the rest is counted, not listed.
  Json crowded = spec();
  crowded["claims"] = Json::array();
  for (int i = 0; i < 25; ++i)
    crowded["claims"].push_back({{"id", "k" + std::to_string(i)}, {"section", "s"}, {"statement", "图"}, {"source", "img"},
                                 {"locator", {{"kind", "image"}, {"width", 41}, {"height", 30}}}});
  // The section lists no claims while 25 claims name it, and the run still reaches the
  // verification.
  crowded["sections"][0]["claims"] = Json::array();
  auto counted = tool.execute({{"spec", crowded}}, context);
  ASSERT_FALSE(counted);
  // k0 to k19 are the twenty named in the message, which leaves 25 - 20 = 5 as the rest.
  EXPECT_TRUE(counted.error().message.ends_with("k19 在 img 的定位符 41×30 处未找到引用文本；另有 5 条未列出"))
      << counted.error().message;
  // The cut applies only to the message; the details hold all 25 failures.
  EXPECT_EQ(counted.error().details->at("failures").size(), 25u);
}

// A source is read under the document readers' cap, and a cancelled run verifies nothing.
TEST_F(ReportCreateTool, SourceCapAndCancel) {
  {
    std::ofstream(ws / "huge.png", std::ios::binary).put('x');
  }
  // The size is 128 MiB plus one byte, the first length over the cap.
  stdfs::resize_file(ws / "huge.png", (uint64_t{128} << 20) + 1);  // sparse: costs no disk
  Json huge = spec();
  huge["sources"]["img"]["path"] = "huge.png";
  EXPECT_EQ(tool.execute({{"spec", huge}}, context).error().message,
            "report_source_unreadable: " + (ws / "huge.png").string() + " (File too large)");

  // The cancel stays set in the fixture's context, so this case has to come last. The spec is
  // valid, so only the cancel can stop the run.
  context.cancel.cancel();
  EXPECT_EQ(tool.execute({{"spec", spec()}}, context).error().message, "agent_cancelled");
  EXPECT_FALSE(stdfs::exists(ws / "reports"));
}

// Sources against their declared kind and the total of what is held: a 100 MB file of zeros named as a
// PDF is refused by name from its first bytes; sources no claim cites are hashed without being held, so
// twelve of them on one large file stay far below the memory that holding them would take; cited sources
// together above the total cap are refused before any is read. The large files are sparse.
TEST_F(ReportCreateTool, SourcesOfTheirKindWithinTheTotal) {
  const uint64_t size = uint64_t{100} << 20;
  {
    std::ofstream(ws / "pad.pdf", std::ios::binary).put('\0');
    // The file has a PDF header and, once enlarged, only zeros after it. That is enough for the
    // check of the kind but not for reading a page.
    std::ofstream(ws / "big.pdf", std::ios::binary) << "%PDF-1.4\n";
  }
  stdfs::resize_file(ws / "pad.pdf", size);
  stdfs::resize_file(ws / "big.pdf", size);
  // Adds `count` sources named pad0, pad1 and so on, all on the same file, and a page claim for
  // the first `cited` of them. cited must not exceed count, or a claim would name a source that
  // does not exist. The valid image claim of spec() stays in front.
  const auto with_sources = [&](const std::string& file, int count, int cited) {
    Json padded = spec();
    for (int i = 0; i < count; ++i) padded["sources"]["pad" + std::to_string(i)] = {{"path", file}};
    for (int i = 0; i < cited; ++i)
      padded["claims"].push_back({{"id", "p" + std::to_string(i)}, {"section", "s"}, {"statement", "页"},
                                  {"source", "pad" + std::to_string(i)}, {"locator", {{"kind", "page"}, {"page", 1}}}});
    return padded;
  };
  // ru_maxrss is the highest memory use of the process so far, in KiB on Linux. It never falls, so
  // the difference taken at the end is the growth past the earlier peak.
  const auto peak_rss_kib = [] {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peak_rss_kib();
  // No claim cites these sources and they are refused all the same: the content must match the
  // declared kind whether a source is used or not.
  EXPECT_EQ(tool.execute({{"spec", with_sources("pad.pdf", 12, 0)}}, context).error().message,
            "report_source_kind_mismatch: 来源 pad0 的文件内容不是 pdf 类型：" + (ws / "pad.pdf").string());
  EXPECT_EQ(tool.execute({{"spec", with_sources("pad.pdf", 12, 1)}}, context).error().message,
            "report_source_kind_mismatch: 来源 pad0 的文件内容不是 pdf 类型：" + (ws / "pad.pdf").string());
  // Three cited files of 100 MiB make 300 MiB, over the cap of 256 MiB, though each alone is below
  // the cap for a single source.
  EXPECT_EQ(tool.execute({{"spec", with_sources("big.pdf", 3, 3)}}, context).error().message,
            "report_sources_too_large: 被引用来源合计超过 256 MiB 上限");
  // Twelve uncited sources on the PDF are hashed for the manifest and the report is refused only for the
  // one claim on it, whose page cannot be read.
  auto hashed = tool.execute({{"spec", with_sources("big.pdf", 12, 1)}}, context);
  ASSERT_FALSE(hashed);
  // Only the one cited page fails. The count of 1 also shows that the image claim passed and that
  // the uncited sources added no failure.
  EXPECT_EQ(hashed.error().message, "report_locator_verification_failed: 1 条定位符未通过复核：p0: pdf_missing_trailer");
  // The bound is 600 MiB in KiB. One cited file of 100 MiB fits below it, twelve held at once
  // would not.
  EXPECT_LT(peak_rss_kib() - before, 600L * 1024) << "holding every source would take 1.2 GB";
  EXPECT_FALSE(stdfs::exists(ws / "reports"));
}

TEST(TemplateProbeToolInProcess, RefusalsBeforeAnyFileIsOpened) {
  oxv::testing::ToolWorkspace w;
  office::TemplateProbeTool tool;
  EXPECT_EQ(tool.execute(Json::object(), w.context).error().message, "参数无效：missing field `path`");
  EXPECT_EQ(tool.execute({{"path", 3}}, w.context).error().message.rfind("参数无效：", 0), 0u);
  // No brand.docx exists in the workspace, so the answer comes from the extension alone.
  EXPECT_EQ(tool.execute({{"path", "brand.docx"}}, w.context).error().message,
            "template.path 必须指向 .pptx / .potx 模板文件");
}

// The .potx the description offers is probed like the .pptx of the same template: its presentation part is
// typed as a template, and the report and the contract are the same but for the file they name.
TEST(TemplateProbeToolInProcess, PotxIsProbedLikeThePptxOfTheSameTemplate) {
  oxv::testing::ToolWorkspace w;
  office::TemplateProbeTool tool;
  template_test::TemplatePackage pkg = template_test::cover_and_content_package();
  oxv::testing::write_file(w.ws / "brand.pptx", pkg.bytes());
  // The first package's bytes are already written, so from here on the two files differ only in
  // the type of the presentation part and in their names.
  pkg.presentation_content_type = template_test::kTemplatePresentationType;
  oxv::testing::write_file(w.ws / "brand.potx", pkg.bytes());

  std::vector<Json> reports;
  for (const char* name : {"brand.pptx", "brand.potx"}) {
    auto probed = tool.execute({{"path", name}}, w.context);
    ASSERT_TRUE(probed) << name << ": " << probed.error().message;
    reports.push_back(probed->structured);
  }
  // The reference is taken after the last push_back, since growing the vector would leave it
  // dangling.
  const Json& potx = reports[1];
  EXPECT_EQ(potx["schema"], "oxvantis.template_profile.v1");
  EXPECT_EQ(potx["source_slides"].size(), 2u);
  const Json& contract = potx["template_contract"];
  EXPECT_EQ(contract["schema"], "oxvantis.template_contract.v1");
  // The template was named by a relative path; the contract records the canonical one, which is
  // why the contracts are compared by their pages and not as a whole.
  EXPECT_EQ(contract["source"]["path"], stdfs::canonical(w.ws / "brand.potx").string());
  EXPECT_EQ(contract["source"]["slide_count"], 2);
  EXPECT_EQ(contract["source_pages"], reports[0]["template_contract"]["source_pages"]);
  EXPECT_EQ(potx["source_slides"], reports[0]["source_slides"]);
}

// A template whose theme, in UTF-32 of either byte order with or without a byte order mark, declares
// nested entities is refused by the probe with the loader's reason.
TEST(TemplateProbeToolInProcess, RefusesADeclarationInAUtf32Theme) {
  oxv::testing::ToolWorkspace w;
  office::TemplateProbeTool tool;
  const std::string declared = template_test::with_dtd(pptx_test::theme_xml());
  for (const bool little_endian : {true, false})
    for (const bool bom : {true, false}) {
      template_test::TemplatePackage pkg = template_test::cover_and_content_package();
      // The finished parts are changed and zipped here directly, so the theme goes into the file
      // with exactly these bytes.
      auto parts = pkg.finished();
      parts["ppt/theme/theme1.xml"] = template_test::utf32(declared, little_endian, bom);
      oxv::testing::write_file(w.ws / "brand.pptx",
                               pptx_test::zip_of(std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end())));
      auto probed = tool.execute({{"path", "brand.pptx"}}, w.context);
      ASSERT_FALSE(probed) << little_endian << bom;
      // The reason is the same in all four rounds, so the encoding is recognised from the bytes
      // even without a byte order mark, and the declaration is found in either byte order.
      EXPECT_EQ(probed.error().message, "模板分析失败：ooxml_dtd_rejected: ppt/theme/theme1.xml 包含 DTD")
          << little_endian << bom;
    }
}

}  // namespace office_production_tools_test
