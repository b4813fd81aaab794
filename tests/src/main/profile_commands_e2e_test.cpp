// The agent-host profile commands through `oxvantis --headless`, signed in with OXVANTIS_SESSION_TOKEN
// and with a loopback model catalog: every command answers its record, the files are read back the
// way the hosts' own tooling reads them (tomllib, yaml.safe_load, json, sqlite3), every file holding
// a token or key is private, and no token or key reaches a reply, a log or standard error.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "common/settings.h"
#include "../profiles/profile_files_readback.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"

namespace {

namespace rb = profile_readback;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::ScriptedGateway;

constexpr const char* kPcToken = "tok-PROFILE-e2e-77f1";
constexpr const char* kPcKey = "sk-PROFILE-user-4d2c";
constexpr const char* kPcCatalogPath = "/api/oxvantis/model-catalog";

// The places a host's configuration could come from on the machine running the tests, hidden.
struct PcHiddenHomes {
  oxv::settings::ScopedOverrides env;
  PcHiddenHomes() {
    for (const char* name : {"OXVANTIS_CODEX_HOME", "OXVANTIS_CCSWITCH_HOME", "OXVANTIS_CLAUDE_CODE_HOME",
                             "OXVANTIS_HERMES_AGENT_HOME", "OXVANTIS_ZERAK_HOME", "OXVANTIS_ZERAK_OPENCODE_CONFIG_HOME",
                             "OXVANTIS_ZERAK_OPENCODE_DATA_HOME", "OXVANTIS_OPENCLAW_HOME", "OXVANTIS_ANTHROPIC_BASE_URL",
                             "CODEX_HOME", "LOCALAPPDATA", "APPDATA", "USERPROFILE"}) {
      env.set(name, std::nullopt);
    }
  }
};

HeadlessApp pc_app(const ScriptedGateway& gw, bool signed_in) {
  oxv::testing::HeadlessAppOptions options;
  const std::string origin = "http://127.0.0.1:" + std::to_string(gw.port());
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gw.base_url(), "OXVANTIS_MODEL_CATALOG_URL=" + origin + kPcCatalogPath,
                 "OXVANTIS_MODEL_LIST_URL=" + origin + "/v1/models", "OXVANTIS_MODEL_CATALOG_SOURCE="};
  if (signed_in) options.env.push_back(std::string("OXVANTIS_SESSION_TOKEN= ") + kPcToken + " ");
  return HeadlessApp(std::move(options));
}

Json pc_catalog() {
  Json models = Json::array();
  for (auto [id, enabled] : {std::pair{"m1", true}, {"m2", true}, {"m-off", false}}) {
    models.push_back({{"id", id}, {"label", std::string("Model ") + id}, {"description", "d"}, {"enabled", enabled},
                      {"is_default", std::string(id) == "m1"}});
  }
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

struct PcPlaces {
  std::filesystem::path home;
  std::filesystem::path codex() const { return home / ".oxvantis" / "codex"; }
  std::filesystem::path cc() const { return home / ".oxvantis" / ".cc-switch"; }
  std::filesystem::path claude() const { return home / ".claude" / "settings.json"; }
  std::filesystem::path hermes() const { return home / ".hermes"; }
  std::filesystem::path opencode() const { return home / ".config" / "opencode" / "opencode.json"; }
  std::filesystem::path opencode_auth() const { return home / "AppData" / "Roaming" / "opencode" / "auth.json"; }
  std::filesystem::path zerak_profile() const { return home / ".oxvantis" / "zerak" / "oxvantis-profile.json"; }
  std::filesystem::path openclaw() const { return home / ".openclaw" / "openclaw.json"; }
  std::filesystem::path openclaw_models() const { return home / ".openclaw" / "agents" / "main" / "agent" / "models.json"; }
};

// Every file below `root` whose name ends in ".log".
std::vector<std::filesystem::path> pc_logs(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().string().ends_with(".log")) logs.push_back(entry.path());
  }
  return logs;
}

// No secret in a reply line, on standard error or in a log file.
void pc_expect_no_secret(HeadlessApp& app, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    EXPECT_EQ(app.stderr_text().find(secret), std::string::npos) << secret;
    for (const auto& line : app.lines()) EXPECT_EQ(oxv::json::compact(line).find(secret), std::string::npos) << secret;
    for (const auto& log : pc_logs(app.home().root())) {
      EXPECT_EQ(rb::read_text(log).find(secret), std::string::npos) << log << " holds " << secret;
    }
  }
}

TEST(ProfileCommandsEndToEnd, SignedOutWritesNothing) {
  PcHiddenHomes hidden;
  ScriptedGateway gw;
  HeadlessApp app = pc_app(gw, false);
  EXPECT_EQ(app.ok("codex_route_status")["provider_id"], "未配置");
  const auto before = rb::files_below(app.home().root());
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"apply_codex_profile", {{"profile", "plus"}}},
           {"apply_current_codex_profile", Json::object()},
           {"apply_vantis_codex_model", {{"model", "m1"}}},
           {"apply_current_openclaw_profile", Json::object()},
           {"apply_current_market_profile", {{"appId", "claude_code"}}},
           {"external_app_configure", {{"appId", "hermes"}, {"configuration", {{"source", "official"}}}}},
       }) {
    EXPECT_EQ(app.err(cmd, args), "please login first") << cmd;
  }
  EXPECT_EQ(app.ok("auto_maintain_profiles")["authenticated"], false);
  EXPECT_EQ(app.ok("codex_route_status")["provider_id"], "未配置");
  EXPECT_EQ(gw.request_count(), 0u);
  std::vector<std::string> after = rb::files_below(app.home().root());
  std::erase_if(after, [](const std::string& file) { return file.ends_with(".log"); });
  std::vector<std::string> was = before;
  std::erase_if(was, [](const std::string& file) { return file.ends_with(".log"); });
  EXPECT_EQ(after, was);
  EXPECT_EQ(app.quit().code, 0);
}

TEST(ProfileCommandsEndToEnd, CodexRowsAndRoutes) {
  PcHiddenHomes hidden;
  ScriptedGateway gw;
  gw.push(Json{{"path", kPcCatalogPath}, {"json", pc_catalog()}, {"times", 10}});
  HeadlessApp app = pc_app(gw, true);
  const PcPlaces at{app.home().home()};

  EXPECT_EQ(app.err("apply_codex_profile"),
            "invalid args `profile` for command `apply_codex_profile`: command apply_codex_profile missing required "
            "key profile");
  const Json applied = app.ok("apply_codex_profile", {{"profile", "anything"}});
  EXPECT_EQ(applied.size(), 27u);
  EXPECT_EQ(applied["plan"], "free");
  EXPECT_EQ(applied["model"], "oxvantis");
  EXPECT_EQ(applied["codex_home"], at.codex().string());
  EXPECT_EQ(applied["cc_switch_database_path"], (at.cc() / "cc-switch.db").string());
  const Json toml = rb::toml_file(at.codex() / "config.toml");
  EXPECT_EQ(toml["model_provider"], "oxvantis");
  EXPECT_EQ(toml["model_providers"]["oxvantis"]["base_url"], gw.base_url());
  EXPECT_EQ(rb::json_file(at.codex() / "auth.json")["OPENAI_API_KEY"], kPcToken);
  EXPECT_EQ(rb::sqlite_rows(at.cc() / "cc-switch.db", "SELECT id, is_current FROM providers WHERE app_type='codex'"),
            Json::parse(R"([["oxvantis",1]])"));
  EXPECT_EQ(rb::sqlite_rows(at.cc() / "cc-switch.db", "SELECT count(*) FROM settings"), Json::parse("[[5]]"));
  EXPECT_EQ(rb::sqlite_rows(at.cc() / "cc-switch.db", "PRAGMA user_version"), Json::parse("[[10]]"));
  for (const auto& file : {at.codex() / "config.toml", at.codex() / "auth.json", at.cc() / "cc-switch.db",
                           at.cc() / "config.json", at.cc() / "settings.json"}) {
    EXPECT_EQ(rb::file_mode(file), 0600u) << file;
  }
  const Json route = app.ok("codex_route_status");
  EXPECT_EQ(route["provider_id"], "oxvantis");
  EXPECT_EQ(route["managed_by_oxvantis"], true);
  EXPECT_EQ(route["is_oxvantis_gateway"], true);
  EXPECT_EQ(app.ok("apply_current_codex_profile")["model"], "oxvantis");

  // A model of the catalog: enabled and space-padded, disabled, absent.
  const Json switched = app.ok("apply_vantis_codex_model", {{"model", " m2 "}});
  EXPECT_EQ(switched["model"], "m2");
  EXPECT_EQ(rb::toml_file(at.codex() / "config.toml")["model"], "m2");
  EXPECT_EQ(app.err("apply_vantis_codex_model", {{"model", "m-off"}}), "unsupported OXVANTIS Codex model: m-off");
  EXPECT_EQ(app.err("apply_vantis_codex_model", {{"model", " nope "}}), "unsupported OXVANTIS Codex model: nope");
  EXPECT_EQ(app.err("apply_vantis_codex_model"),
            "invalid args `model` for command `apply_vantis_codex_model`: command apply_vantis_codex_model missing "
            "required key model");
  EXPECT_EQ(rb::toml_file(at.codex() / "config.toml")["model"], "m2");

  // A custom provider, then the route it gives; the upkeep leaves it alone.
  const Json custom = app.ok("apply_custom_codex_profile", {{"providerId", "Corp-Proxy"}, {"providerName", "Corp"},
                                                           {"model", "gpt-x"}, {"baseUrl", "https://corp.example/v1/"},
                                                           {"apiKey", kPcKey}, {"protocol", "OpenAI"}});
  EXPECT_EQ(custom["provider_id"], "corp_proxy");
  ASSERT_TRUE(custom["backup_path"].is_string());
  EXPECT_EQ(rb::toml_file(std::filesystem::path(custom["backup_path"].get<std::string>()) / "config.toml")["model"], "m2");
  EXPECT_EQ(rb::toml_file(at.codex() / "config.toml")["model_providers"]["corp_proxy"]["experimental_bearer_token"], kPcKey);
  EXPECT_EQ(rb::file_mode(at.codex() / "config.toml"), 0600u);
  const Json custom_route = app.ok("codex_route_status");
  EXPECT_EQ(oxv::json::compact(custom_route),
            R"({"provider_id":"corp_proxy","provider_name":"Corp","model":"gpt-x","base_url":"https://corp.example/v1",)"
            R"("protocol":"responses","config_path":")" + (at.codex() / "config.toml").string() +
                R"(","managed_by_oxvantis":true,"is_oxvantis_gateway":false,"api_key_visible":false})");
  EXPECT_EQ(app.ok("auto_maintain_profiles")["authenticated"], true);
  EXPECT_EQ(app.ok("codex_route_status")["provider_id"], "corp_proxy");
  EXPECT_EQ(app.err("apply_custom_codex_profile", {{"providerId", "oxvantis"}, {"providerName", ""}, {"model", "m"},
                                                   {"baseUrl", "https://x"}, {"apiKey", "k"}, {"protocol", "responses"}}),
            "custom Codex provider id cannot be oxvantis");

  // external_app_configure: "custom" for Codex passes the provider id as its name too.
  const Json configured = app.ok("external_app_configure",
                                 {{"appId", " CODEX "},
                                  {"configuration", Json::array({"Custom", "team", "m9", "http://127.0.0.1:1", kPcKey, "responses"})}});
  EXPECT_EQ(configured["provider_id"], "team");
  EXPECT_EQ(configured["provider_name"], "team");
  // Missing trailing fields are empty and passed on as such.
  EXPECT_EQ(app.err("external_app_configure",
                    {{"appId", "codex"}, {"configuration", Json::array({"custom", "team", "m9", "http://127.0.0.1:1", kPcKey})}}),
            "Codex currently requires an OpenAI Responses compatible endpoint");
  EXPECT_EQ(app.err("external_app_configure", {{"appId", "codex"}, {"configuration", Json::object({{"source", "x"}})}}),
            "external app configuration source must be oxvantis or custom");
  EXPECT_EQ(app.err("external_app_configure", {{"appId", "vim"}, {"configuration", {{"source", "custom"}}}}),
            "unknown external app: vim");
  EXPECT_EQ(app.err("external_app_configure", {{"appId", "codex"}, {"configuration", Json::array()}}),
            "invalid args `configuration` for command `external_app_configure`: invalid length 0, expected struct "
            "ExternalAppConfigureInput with 6 elements");
  EXPECT_EQ(app.err("external_app_configure", {{"appId", "codex"}, {"configuration", {{"source", nullptr}}}}),
            "invalid args `configuration` for command `external_app_configure`: invalid type: null, expected a string");

  EXPECT_EQ(app.quit().code, 0);
  bool logged = false;
  for (const auto& log : pc_logs(app.home().root())) {
    if (rb::read_text(log).find("switch-core applied OXVANTIS model=m2 provider=oxvantis plan=free config=" +
                                (at.codex() / "config.toml").string()) != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  pc_expect_no_secret(app, {kPcToken, kPcKey});
}

TEST(ProfileCommandsEndToEnd, MarketAppsAndOpenClaw) {
  PcHiddenHomes hidden;
  ScriptedGateway gw;
  HeadlessApp app = pc_app(gw, true);
  const PcPlaces at{app.home().home()};
  // The user's own files, written before the product touches them.
  const std::string own_claude = R"({"theme": "dark", "env": {"MINE": "1"}})";
  const std::string own_env = "MY_SECRET=keep\n";
  const std::string own_opencode = R"({"provider": {"other": {"name": "Other"}}, "model": "other/x"})";
  const std::string own_openclaw = R"({"gateway": {"port": 18789}})";
  rb::write_text(at.claude(), own_claude);
  rb::write_text(at.hermes() / ".env", own_env);
  rb::write_text(at.opencode(), own_opencode);
  rb::write_text(at.openclaw(), own_openclaw);

  const Json claude = app.ok("apply_current_market_profile", {{"appId", "claude-code"}});
  EXPECT_EQ(claude["app_id"], "claude_code");
  EXPECT_EQ(claude["command_ready"], false);
  EXPECT_FALSE(claude.contains("managed_command"));
  const Json settings = rb::json_file(at.claude());
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(settings["env"]["MINE"], "1");
  EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], kPcToken);

  const Json hermes = app.ok("external_app_configure", {{"appId", "hermes"}, {"configuration", {{"source", "Official"}}}});
  EXPECT_EQ(hermes["app_id"], "hermes_agent");
  EXPECT_EQ(rb::yaml_file(at.hermes() / "config.yaml")["model"]["base_url"], gw.base_url());
  EXPECT_EQ(rb::read_text(at.hermes() / ".env").find("MY_SECRET"), std::string::npos);

  const Json zerak = app.ok("apply_current_market_profile", {{"appId", "zerak"}});
  EXPECT_EQ(zerak["files"].size(), 3u);
  const Json opencode = rb::json_file(at.opencode());
  EXPECT_EQ(opencode["provider"]["other"]["name"], "Other");
  EXPECT_EQ(opencode["enabled_providers"], Json::array({"zerak-ai"}));
  EXPECT_EQ(rb::json_file(at.opencode_auth())["zerak-ai"]["key"], kPcToken);

  const Json claw = app.ok("apply_current_openclaw_profile");
  EXPECT_EQ(claw["provider_id"], "oxvantis");
  EXPECT_EQ(rb::json_file(at.openclaw())["models"]["providers"]["oxvantis"]["apiKey"], kPcToken);
  EXPECT_EQ(rb::json_file(at.openclaw_models())["defaults"]["model"]["primary"], "oxvantis/oxvantis");

  // Each user file was kept once, privately, under "oxvantis-backup" in its home.
  for (const auto& [dir, content] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {at.claude().parent_path(), own_claude},
           {at.hermes(), own_env},
           {at.opencode().parent_path(), own_opencode},
           {at.openclaw().parent_path(), own_openclaw}}) {
    const auto kept = rb::files_below(dir / "oxvantis-backup");
    ASSERT_EQ(kept.size(), 1u) << dir;
    EXPECT_EQ(rb::read_text(dir / "oxvantis-backup" / kept[0]), content);
    EXPECT_EQ(rb::file_mode(dir / "oxvantis-backup" / kept[0]), 0600u);
  }

  // Custom profiles.
  const Json custom_claw = app.ok("apply_custom_openclaw_profile", {{"providerId", "proxy"}, {"model", "m1"},
                                                                   {"baseUrl", "https://p.example"}, {"apiKey", kPcKey},
                                                                   {"apiMode", "openai"}});
  EXPECT_EQ(custom_claw["provider_id"], "proxy");
  EXPECT_EQ(rb::json_file(at.openclaw())["models"]["mode"], "replace");
  EXPECT_EQ(app.err("apply_custom_openclaw_profile",
                    {{"providerId", "p"}, {"model", "m"}, {"baseUrl", "https://x"}, {"apiKey", "k"}}),
            "invalid args `apiMode` for command `apply_custom_openclaw_profile`: command apply_custom_openclaw_profile "
            "missing required key apiMode");
  const Json custom_hermes = app.ok("apply_custom_market_profile",
                                    {{"appId", "hermes_agent"}, {"providerId", "corp"}, {"model", "m1"},
                                     {"baseUrl", "https://corp.example/v1"}, {"apiKey", kPcKey}, {"protocol", ""}});
  EXPECT_EQ(custom_hermes["env_keys"].size(), 5u);
  EXPECT_EQ(rb::yaml_file(at.hermes() / "config.yaml")["custom_providers"][0]["name"], "corp");
  EXPECT_EQ(app.err("apply_custom_market_profile", {{"appId", "claude_code"}, {"providerId", "p"}, {"model", "m"},
                                                    {"baseUrl", "https://x"}, {"apiKey", "k"}, {"protocol", "OpenAI"}}),
            "unsupported protocol: OpenAI");
  EXPECT_EQ(app.err("apply_current_market_profile", {{"appId", "claude"}}), "unsupported market profile app: claude");

  // The upkeep re-applies the managed profiles only: Claude Code's stale token is renewed, Hermes
  // Agent's and OpenClaw's custom profiles stay.
  Json stale = rb::json_file(at.claude());
  stale["env"]["ANTHROPIC_AUTH_TOKEN"] = "stale";
  rb::write_text(at.claude(), stale.dump());
  const std::string hermes_custom_env = rb::read_text(at.hermes() / ".env");
  const std::string claw_custom = rb::read_text(at.openclaw());
  EXPECT_EQ(app.ok("auto_maintain_profiles")["authenticated"], true);
  EXPECT_EQ(rb::json_file(at.claude())["env"]["ANTHROPIC_AUTH_TOKEN"], kPcToken);
  EXPECT_EQ(rb::read_text(at.hermes() / ".env"), hermes_custom_env);
  EXPECT_EQ(rb::read_text(at.openclaw()), claw_custom);

  for (const auto& file : {at.claude(), at.hermes() / ".env", at.hermes() / "config.yaml", at.opencode(),
                           at.opencode_auth(), at.zerak_profile(), at.openclaw(), at.openclaw_models()}) {
    EXPECT_EQ(rb::file_mode(file), 0600u) << file;
  }
  EXPECT_EQ(app.quit().code, 0);
  pc_expect_no_secret(app, {kPcToken, kPcKey});
}

// A FIFO where the hosts' configuration files belong: every command that reads one answers at once with
// an error naming the file (the upkeep names each host's refusal; the route status leaves that host
// alone), and the end of
// input still ends the program normally.
TEST(ProfileCommandsEndToEnd, FifoConfigFilesAnswerAndQuit) {
  PcHiddenHomes hidden;
  ScriptedGateway gw;
  HeadlessApp app = pc_app(gw, true);
  const PcPlaces at{app.home().home()};
  const auto fifo = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
  fifo(at.claude());
  fifo(at.codex() / "config.toml");
  fifo(at.openclaw());
  const std::string refused = ": not a regular file";
  struct Case {
    std::string cmd;
    Json args;
    std::filesystem::path file;
  } cases[] = {
      {"apply_current_market_profile", {{"appId", "claude_code"}}, at.claude()},
      {"external_app_configure", {{"appId", "claude-code"}, {"configuration", {{"source", "oxvantis"}}}}, at.claude()},
      {"apply_current_codex_profile", Json::object(), at.codex() / "config.toml"},
      {"apply_current_openclaw_profile", Json::object(), at.openclaw()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.err(c.cmd, c.args), "failed to read " + c.file.string() + refused) << c.cmd;
  }
  EXPECT_EQ(app.ok("codex_route_status")["provider_id"], "未配置");
  // The upkeep goes through every host and names each refusal.
  EXPECT_EQ(app.err("auto_maintain_profiles"),
            "codex: failed to read " + (at.codex() / "config.toml").string() + refused +
                "; openclaw: failed to read " + at.openclaw().string() + refused +
                "; claude_code: failed to read " + at.claude().string() + refused);
  EXPECT_EQ(app.ok("get_status")["authenticated"], true);
  EXPECT_EQ(app.quit().code, 0);
  for (const auto& file : {at.claude(), at.codex() / "config.toml", at.openclaw()}) {
    EXPECT_TRUE(std::filesystem::is_fifo(file)) << file;
  }
}

}  // namespace
