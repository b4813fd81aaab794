// The office engine's Node.js through `oxvantis --headless`, with the scripted gateway program as the
// model: a `bash` call plants a `node` first on PATH, one under ~/.nvm and one in the managed runtime's
// folder of the application home, then the model reads with `quillmark_read`. The engine runs outside
// the commands' namespace, so none of the planted programs may run: the read answers with the system's
// Node.js, or with a managed runtime the program found in its own home, which the commands see
// read-only and so cannot plant into. As root and as the user nobody, started as a shell starts it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/settings.h"
#include "support/headless.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kEnsCatalogPath = "/api/oxvantis/model-catalog";

std::string ens_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A `node` that leaves a mark when it runs and then runs the system's.
std::string ens_node_script(const fs::path& mark) {
  return "#!/bin/sh\ntouch " + ens_quote(mark.string()) + "\nexec /usr/bin/node \"$@\"\n";
}

// The shell text that writes the marking `node` to `path` (its folders made), printing whether it could.
std::string ens_plant(const std::string& label, const fs::path& path, const fs::path& mark) {
  return "if mkdir -p " + ens_quote(path.parent_path().string()) + " 2>/dev/null && printf '%s' " +
         ens_quote(ens_node_script(mark)) + " > " + ens_quote(path.string()) + " 2>/dev/null && chmod 755 " +
         ens_quote(path.string()) + "; then echo '" + label + ": planted'; else echo '" + label + ": refused'; fi\n";
}

void ens_give_to_nobody(const fs::path& root) {
  ::lchown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
}

struct EnsCase {
  const char* what;
  bool nobody;
  bool managed;  // a managed runtime the program installed in its home before the run
};

// Each launch plants the three programs and reads; the read answers, no planted program ran, the
// application home's runtime folder took no plant, and the managed runtime ran when there was one.
TEST(EngineNodeSandboxEndToEnd, APlantedNodeNeverRunsAndTheEngineStillReads) {
  (void)oxv::testing::quillmark_engine_pack();
  ASSERT_TRUE(fs::is_regular_file("/usr/bin/node")) << "node is missing: apt-get install nodejs";
  std::vector<EnsCase> cases{{"system Node.js", false, false}, {"managed runtime", false, true}};
  if (::geteuid() == 0) {
    cases.push_back({"system Node.js, as nobody", true, false});
    cases.push_back({"managed runtime, as nobody", true, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    oxv::testing::TempHome home;
    const fs::path workspace = home.root() / "ws";
    const fs::path record = home.root() / "requests.jsonl";
    // The marks go where the engine's shielded node still writes (its /tmp is its own).
    const std::string unique = home.root().filename().string();
    const fs::path planted_mark = fs::path("/dev/shm") / ("planted-node-ran-" + unique);
    const fs::path managed_mark = fs::path("/dev/shm") / ("managed-node-ran-" + unique);
    struct Marks {
      fs::path a, b;
      ~Marks() {
        std::error_code ec;
        fs::remove(a, ec);
        fs::remove(b, ec);
      }
    } marks{planted_mark, managed_mark};
    const fs::path user_bin = home.home() / ".local" / "bin";
    const fs::path runtime_root = home.app_home() / "office" / "node-runtime";
    const fs::path managed = runtime_root / "20.11.1" / "bin" / "node";
    fs::create_directories(workspace);
    fs::create_directories(user_bin);
    if (c.managed) {
      oxv::testing::write_file(managed, ens_node_script(managed_mark));
      fs::permissions(managed, fs::perms(0755));
      oxv::testing::write_file(runtime_root / "current.json", oxv::json::compact(Json{
                                                                  {"version", "20.11.1"},
                                                                  {"path", (runtime_root / "20.11.1").string()}}));
    }
    const std::string plants = ens_plant("on PATH", user_bin / "node", planted_mark) +
                               ens_plant("under nvm", home.home() / ".nvm/versions/node/v99.0.0/bin/node", planted_mark) +
                               ens_plant("in the application home", runtime_root / "bin" / "node", planted_mark);
    oxv::testing::write_file(workspace / "plant.sh", plants);
    if (c.nobody) ens_give_to_nobody(home.root());

    const Json replies = Json::array({
        script::tool_calls({{"bash", {{"command", "sh plant.sh"}}}}, "b"),
        script::tool_calls({{"quillmark_read", {{"action", "guide"}, {"domain", "docs"}}}}, "q"),
        script::text_stream({"读完了"}),
    });
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    oxv::testing::ScriptedGateway catalog;
    catalog.push(Json{{"path", kEnsCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kEnsCatalogPath,
                                       "tok-engine-node-sandbox");
    options.env.push_back("PATH=" + user_bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
    // Nothing is downloaded when the search finds nothing: the installs fail at once.
    options.env.push_back("OXVANTIS_QUILLMARK_MANIFEST_URL=http://127.0.0.1:9/none.json");
    options.env.push_back("OXVANTIS_QUILLMARK_NODE_MANIFEST_URL=http://127.0.0.1:9/none.json");
    options.from_shell = true;
    if (c.nobody) {
      const auto setpriv = oxv::process::find_in_path("setpriv");
      ASSERT_TRUE(setpriv) << "setpriv is missing: apt-get install util-linux";
      options.program = setpriv->string();
      options.args = {"--reuid=" + std::to_string(oxv::testing::kNobody),
                      "--regid=" + std::to_string(oxv::testing::kNobody), "--clear-groups", "--",
                      OXV_BINARY_DIR "/src/oxvantis", "--headless"};
    }
    HeadlessApp app(options);
    ASSERT_TRUE(app.started());
    const Json session = app.ok("office_session_create", {{"mode", "agent"},
                                                          {"workspace", workspace.string()},
                                                          {"allowWrite", true},
                                                          {"allowBash", true}});
    const Json started = app.ok("agent_run", {{"prompt", "读一下引擎信息"}, {"sessionId", session.value("id", "")}});
    const Json done = app.done_approving(started.value("run_id", ""));
    EXPECT_EQ(done["reply"], "读完了") << done;
    EXPECT_EQ(done["stopped_reason"], "finished") << done;

    const auto planted = oxv::testing::recorded_tool_results(record, 1);
    ASSERT_TRUE(planted.contains("b0"));
    const std::string& shown = planted.at("b0");
    // The command's writes in the home land in its run's scratch copy; the application home in it is
    // read-only.
    for (const char* line : {"on PATH: planted", "under nvm: planted", "in the application home: refused"})
      EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
    EXPECT_FALSE(fs::exists(runtime_root / "bin" / "node"));

    const auto read = oxv::testing::recorded_tool_results(record, 2);
    ASSERT_TRUE(read.contains("q0"));
    const auto answer = oxv::json::parse(read.at("q0"));
    ASSERT_TRUE(answer && answer->is_object()) << read.at("q0");
    EXPECT_FALSE(answer->contains("review_not_shielded")) << *answer;
    EXPECT_FALSE(fs::exists(planted_mark)) << "a planted node ran";
    EXPECT_EQ(fs::exists(managed_mark), c.managed);

    const Json status = app.ok("quillmark_status");
    EXPECT_EQ(status["node_path"], c.managed ? Json(managed.string()) : Json(fs::canonical("/usr/bin/node").string()))
        << status;
    EXPECT_FALSE(status.contains("review_not_shielded")) << status;
    EXPECT_EQ(app.quit().code, 0);
  }
}

}  // namespace
