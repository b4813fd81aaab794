// Template trust on real files: names relative to folder and file roots, ".." refused, a link out of
// the roots refused, the template library under the office home, the agent handle (a link refused), and
// every refusal text.
#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "office_engine/template_trust.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace oe = office_engine;
using oxv::Json;

// One temporary tree for the tests. The files hold a single x, so an accepted template here is
// judged by its name and place, not by its contents.
struct TrustFixture {
  // Stays the first member: the paths below are built from home.root(), and members are
  // initialised in the order they are declared.
  oxv::testing::TempHome home;
  stdfs::path workspace = home.root() / "work";
  stdfs::path refs = home.root() / "refs";
  stdfs::path outside = home.root() / "outside";

  TrustFixture() {
    for (const auto& dir : {workspace / "sub", refs, outside, home.app_home() / "office" / "templates"})
      stdfs::create_directories(dir);
    for (const auto& file : {workspace / "deck.pptx", workspace / "sub" / "brand.PPTX", refs / "brand.potx",
                             outside / "far.pptx", home.app_home() / "office" / "templates" / "lib.potx",
                             workspace / "notes.docx"})
      std::ofstream(file) << "x";
    // The link has an allowed name inside the workspace and a target outside it, so it passes as a
    // name and must be refused by where it resolves.
    stdfs::create_symlink(outside / "far.pptx", workspace / "link.pptx");
  }

  // One folder root and one file root. canonical() throws on a missing path, so this works after
  // the constructor has made the files.
  std::vector<stdfs::path> roots() const { return {stdfs::canonical(workspace), stdfs::canonical(refs / "brand.potx")}; }
};

Json tt_params(const Json& path) { return {{"template", {{"path", path}, {"mode", "clone"}}}}; }

TEST(TemplateTrust, SessionRoots) {
  TrustFixture f;
  const auto roots = f.roots();
  struct Case {
    Json path;
    // No roots at all is different from a list of roots: in the row without them lib.potx is found
    // in the template library.
    std::optional<std::vector<stdfs::path>> roots;
    std::variant<stdfs::path, std::string> outcome;  // the accepted canonical path, or the error
  } cases[] = {
      {"brand.potx", roots, stdfs::canonical(f.refs / "brand.potx")},
      {"deck.pptx", roots, stdfs::canonical(f.workspace / "deck.pptx")},
      {" sub/brand.PPTX ", roots, stdfs::canonical(f.workspace / "sub" / "brand.PPTX")},
      {(f.workspace / "deck.pptx").string(), roots, stdfs::canonical(f.workspace / "deck.pptx")},
      {"lib.potx", std::nullopt, stdfs::canonical(f.home.app_home() / "office" / "templates" / "lib.potx")},
      {"../x.pptx", roots, std::string("template.path 不允许包含相对路径穿越")},
      {"sub/../deck.pptx", roots, std::string("template.path 不允许包含相对路径穿越")},
      {".docx", roots, std::string("template.path 只允许现有的 .pptx / .potx 文件")},
      {(f.workspace / "notes.docx").string(), roots, std::string("template.path 只允许现有的 .pptx / .potx 文件")},
      {(f.outside / "far.pptx").string(), roots, std::string("template.path 不在当前会话的模板库、任务工作区或引用根中")},
      {"link.pptx", roots, std::string("template.path 不在当前会话的模板库、任务工作区或引用根中")},
      {"refs/brand.potx", std::vector<stdfs::path>{roots[1]},
       std::string("template.path 无法在当前会话或模板库中解析 refs/brand.potx")},
      {"none.pptx", roots, std::string("template.path 无法在当前会话或模板库中解析 none.pptx")},
  };
  // A file root answers to its bare file name: brand.potx resolves through roots[1], while
  // refs/brand.potx does not, although the file lies in a folder of that name.
  for (const auto& c : cases) {
    Json params = tt_params(c.path);
    auto status = oe::resolve_session_template_path(params, c.roots);
    if (auto* accepted = std::get_if<stdfs::path>(&c.outcome)) {
      ASSERT_TRUE(status) << c.path << ": " << status.error();
      EXPECT_EQ(params["template"]["path"], accepted->string()) << c.path;
      EXPECT_EQ(params["template"]["mode"], "clone");
    } else {
      ASSERT_FALSE(status) << c.path;
      EXPECT_EQ(status.error(), std::get<std::string>(c.outcome)) << c.path;
      // Parameters are edited in place, so a refusal has to leave them exactly as they came.
      EXPECT_EQ(params, tt_params(c.path)) << "params changed on failure";
    }
  }
  // An absolute path that does not exist reports the system error, unlike the relative none.pptx,
  // which reports that it could not be resolved.
  const std::string missing = (f.workspace / "gone.pptx").string();
  Json params = tt_params(missing);
  EXPECT_EQ(oe::resolve_session_template_path(params, roots).error(),
            "template.path 无法访问 " + missing + ": No such file or directory");
  // No template, a blank path and a path that is not a string count as nothing to resolve:
  // success, with no edits.
  for (const Json& none : {Json::object(), tt_params("  "), tt_params(42)}) {
    Json same = none;
    EXPECT_TRUE(oe::resolve_session_template_path(same, roots)) << none;
    EXPECT_EQ(same, none);
  }
}

TEST(TemplateTrust, AgentHandle) {
  TrustFixture f;
  const stdfs::path handle = stdfs::canonical(f.workspace / "deck.pptx");
  // The handle decides: the text the parameters carry is replaced by its path, even when that text
  // names no file.
  Json params = tt_params("whatever the model said.pptx");
  ASSERT_TRUE(oe::verify_agent_template_handle(params, handle));
  EXPECT_EQ(params["template"]["path"], handle.string());

  // A blank path and a handle contradict each other, but a blank path with no handle is a request
  // without a template.
  Json blank = tt_params(" ");
  EXPECT_EQ(oe::verify_agent_template_handle(blank, handle).error(), "Agent 受信模板路径与参数不一致");
  EXPECT_TRUE(oe::verify_agent_template_handle(blank, std::nullopt));
  Json given = tt_params("deck.pptx");
  EXPECT_EQ(oe::verify_agent_template_handle(given, std::nullopt).error(),
            "Agent template.path 缺少当前 ToolContext 生成的受信路径句柄");
  EXPECT_EQ(oe::verify_agent_template_handle(given, f.workspace / "link.pptx").error(),
            "Agent 受信 template.path 已失效或不再是演示模板");
  EXPECT_EQ(oe::verify_agent_template_handle(given, stdfs::canonical(f.workspace / "notes.docx")).error(),
            "Agent 受信 template.path 已失效或不再是演示模板");
  const stdfs::path gone = f.workspace / "gone.pptx";
  EXPECT_EQ(oe::verify_agent_template_handle(given, gone).error(),
            "Agent 受信 template.path 无法访问 " + gone.string() + ": No such file or directory");
}

TEST(TemplateTrust, LibraryFolderMustStayInsideTheOfficeHome) {
  TrustFixture f;
  EXPECT_EQ(oe::office_templates_dir(), stdfs::canonical(f.home.app_home() / "office" / "templates"));
  // The real folder must go first, because creating a link over an existing entry fails. The new
  // link keeps the expected name and points to a real folder, so the refusal comes from its
  // resolved place.
  stdfs::remove_all(f.home.app_home() / "office" / "templates");
  stdfs::create_directory_symlink(f.outside, f.home.app_home() / "office" / "templates");
  EXPECT_EQ(oe::office_templates_dir(), std::nullopt);
  EXPECT_TRUE(oe::is_pptx_or_potx_path("a.PoTx"));
  EXPECT_FALSE(oe::is_pptx_or_potx_path("a.ppt"));
}

}  // namespace
