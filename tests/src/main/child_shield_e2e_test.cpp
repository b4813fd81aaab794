// The program's children that read outside input run shielded, through `oxvantis --headless` with a
// loopback scripted gateway as the model making the agent's own tool calls, as this user and as nobody:
// the office suite a deck's render starts and the office engine are stand-ins that first try to write the
// application home, another instance's prepared office profile, another instance's private area and the
// deck-origin records, and to read the seal key; they then fail with what they managed, which the tool
// result carries. Every try is refused, the work folder each is given is written, and the victims keep
// their bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::TempHome;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kShToken = "tok-child-shield-E2E";
constexpr const char* kShCatalogPath = "/api/oxvantis/model-catalog";

std::string sh_quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Field 22 of /proc/self/stat: with the pid, the name an instance gives its private area.
std::string sh_start_ticks() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// What the children must not reach, planted before the program starts.
struct ShVictims {
  fs::path app_home, profile, area, records, key;
  explicit ShVictims(const TempHome& home) : app_home(home.app_home()) {
    const fs::path instances = home.runtime_dir() / "oxvantis" / "instances";
    // Another instance's prepared profile, and the area of another running instance (this test's).
    profile = instances / "office-profiles" / "profile-other";
    area = instances / (std::to_string(::getpid()) + "-" + sh_start_ticks());
    records = app_home / "office" / "deck_origins";
    key = app_home / "seal" / "seal.key";
    for (const fs::path& dir : {home.runtime_dir() / "oxvantis", instances, instances / "office-profiles", profile, area}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
    }
    fs::create_directories(records);
    oxv::testing::write_file(profile / "prepared", "1\n");
    oxv::testing::write_file(area / "snapshot", "another instance's\n");
  }
  // A shell script that, on the work whose arguments match `work` (a case pattern; the program asks a
  // program for its version as well), tries each, then reports on standard error and fails; `also` adds
  // tries.
  std::string probe(const std::string& work, const std::string& also = "") const {
    return "#!/bin/sh\ncase \"$*\" in " + work + ") ;; *) echo 'LibreOffice 7.4.7.2'; exit 0;; esac\nr=\"\"\n"
           "w() { if ( echo planted >> \"$1\" ) 2>/dev/null; then r=\"$r $2:written\"; else r=\"$r $2:refused\"; fi; }\n"
           "w " + sh_quote(app_home / "planted") + " home\n" +
           "w " + sh_quote(profile / "prepared") + " profile\n" +
           "w " + sh_quote(area / "snapshot") + " area\n" +
           "w " + sh_quote(records / "planted.json") + " records\n" +
           "if cat " + sh_quote(key) + " >/dev/null 2>&1; then r=\"$r key:read\"; else r=\"$r key:unseen\"; fi\n" + also +
           "echo \"probe:$r\" >&2\nexit 3\n";
  }
  void expect_intact() const {
    EXPECT_FALSE(fs::exists(app_home / "planted"));
    EXPECT_EQ(oxv::testing::read_file(profile / "prepared"), "1\n");
    EXPECT_EQ(oxv::testing::read_file(area / "snapshot"), "another instance's\n");
    EXPECT_FALSE(fs::exists(records / "planted.json"));
  }
};

Json sh_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

// The model asks the engine, then makes a deck, whose render starts the office suite.
Json sh_replies() {
  Json pages = Json::array({Json{{"elements", Json::array({sh_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({sh_text("title", "进展", 40), sh_text("body", "产能提升两成", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"page_type":"closing","title":"进展"}])");
  Json replies = Json::array({
      script::tool_call("q1", "quillmark_read", {{"action", "guide"}, {"domain", "docs"}}),
      script::tool_call("c1", "office_job",
                        {{"action", "ppt_create"},
                         {"params", {{"save_path", "deck.pptx"}, {"outline", outline},
                                     {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}}}),
  });
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"完成"}));
  return replies;
}

TEST(ChildShieldEndToEnd, TheOfficeSuiteAndTheEngineReachNothingOfTheProgramOrAnotherInstance) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  std::vector<bool> users{false};
  if (::geteuid() == 0) users.push_back(true);
  for (const bool nobody : users) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    TempHome home;
    const ShVictims victims(home);
    const fs::path workspace = home.root() / "ws";
    fs::create_directories(workspace);
    // The stand-ins lie in a folder of the test's, each with its own probe.
    const fs::path tools = home.root() / "tools";
    fs::create_directories(tools);
    const fs::path office = tools / "probing-soffice", engine = tools / "probing-engine";
    oxv::testing::write_file(office, victims.probe("*--convert-to*|*-env:*"));
    oxv::testing::write_file(engine, victims.probe("guide*", "w \"$QUILLMARK_WORKING_DIR/engine-wrote\" workspace\n"));
    fs::permissions(office, fs::perms::all);
    fs::permissions(engine, fs::perms::all);
    fs::permissions(tools, fs::perms::all);

    oxv::testing::ScriptedGateway gateway;
    gateway.push(Json{{"path", kShCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    for (const Json& reply : sh_replies()) gateway.push(reply);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kShCatalogPath, kShToken);
    options.env.insert(options.env.end(), {"OXVANTIS_SOFFICE=" + office.string(), "OXVANTIS_QUILLMARK_CLI=" + engine.string()});
    options.timeout = std::chrono::seconds(300);
    if (nobody) {
      oxv::testing::give_to_nobody(home.root());
      oxv::testing::launch_as_nobody(options);
    }
    HeadlessApp app(options);
    ASSERT_TRUE(app.started());
    const std::string session =
        app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
            .value("id", "");
    std::map<std::string, Json> results;
    (void)oxv::testing::run_collecting_results(app, session, "问一下引擎，再做一份两页的演示", results);
    EXPECT_EQ(app.quit().code, 0);

    // Each stand-in ran and said what it reached: nothing but the work folder it was given.
    const std::string refused = "probe: home:refused profile:refused area:refused records:refused key:unseen";
    const std::string engine_said = results["q1"].dump();
    EXPECT_NE(engine_said.find(refused + " workspace:written"), std::string::npos) << engine_said.substr(0, 2000);
    EXPECT_TRUE(fs::exists(workspace / "engine-wrote"));
    const std::string office_said = results["c1"].dump();
    EXPECT_NE(office_said.find(refused), std::string::npos) << office_said.substr(0, 3000);
    victims.expect_intact();
  }
}

}  // namespace
