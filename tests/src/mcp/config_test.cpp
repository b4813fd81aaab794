// MCP server configuration: every validation rule in order with its path, code and message; the strict
// reader and the fixed writer; the manual file and the dev-mode switch; the user server file's rules and
// a failed save that leaves the old file byte for byte; exposed tool names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/settings.h"
#include "mcp/config.h"
#include "mcp/state.h"
#include "mcp/user_config.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using mcp::config::McpApprovalPolicy;
using mcp::config::McpConfig;
using mcp::config::McpStdioServerConfig;
using oxv::Json;
namespace fs = std::filesystem;

// Gives the two fields that a server needs; whatever a case leaves out takes the reader's default.
// The default id "srv" is also quoted in expected messages, such as the duplicate tool case, so
// changing it breaks those texts.
Json server(std::string id = "srv") { return {{"id", id}, {"command", "/bin/true"}}; }

// Works on a copy, so the argument is untouched. The merge is shallow: a patch with "tools" or
// "args" replaces the whole top-level value instead of extending it.
Json patched(Json value, const Json& patch) {
  value.update(patch);
  return value;
}

// Sends the config through text, so a case runs the strict reader first and the validation rules
// after it, as a real file would. Success becomes "ok", which lets accepted and refused
// configurations share one table.
std::string config_error(const Json& config) {
  auto read = McpConfig::from_json_str(oxv::json::compact(config));
  return read ? std::string("ok") : read.error().to_string();
}

// Compares complete error texts, so a change to a path, a code or a single word of a message fails
// here.
TEST(McpConfig, ValidationRulesInOrder) {
  // Wraps a single server, which is why the expected paths of these cases start at servers[0].
  // Json::array is spelled out because a bare brace list of pairs would be taken for an object.
  const auto with = [](Json s) { return Json{{"servers", Json::array({std::move(s)})}}; };
  // Writes through a JSON pointer, and a missing parent is created on the way: "/limits/memory_mb"
  // on a plain server first makes the "limits" object. Taking and returning by value lets calls
  // nest, the inner change applied first.
  const auto set = [](Json s, const std::string& pointer, Json value) {
    s[Json::json_pointer(pointer)] = std::move(value);
    return s;
  };
  // One server over the limit of 64, all with different ids so that no duplicate can be reported.
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back(server("s" + std::to_string(i)));
  // Adds a second fault, an uppercase id. The expected answer is still the count error at
  // "servers", which shows that the number of servers is checked before any single server is
  // looked at.
  many[0]["id"] = "BAD";
  // One argument over the limit of 256; the arguments themselves are harmless, so only their
  // number can be refused.
  Json args = Json::array();
  for (int i = 0; i < 257; ++i) args.push_back("a");
  // Together with the 29 variables below this makes 129 entries, one over the limit of 128.
  // Neither list passes the limit alone, so the case fails unless the validation adds the two.
  Json inherit = Json::array();
  for (int i = 0; i < 100; ++i) inherit.push_back("X" + std::to_string(i));
  Json variables = Json::array();
  for (int i = 0; i < 29; ++i) variables.push_back({{"name", "V" + std::to_string(i)}, {"value", {{"source", "environment"}, {"name", "E"}}}});
  // Shared by four cases: an uppercase letter, two dots in a row, a leading '-' and 65 bytes.
  // "a..b" uses only permitted characters and is still refused with this text.
  const std::string id_message =
      "must be 1-64 ASCII bytes, start with an alphanumeric character, and use only letters, numbers, '.', '-' or "
      "'_'; uppercase letters are not allowed";
  struct Case {
    Json config;
    std::string text;
  };
  // Numeric cases sit right at a bound: memory 63 is refused while 0 passes as unlimited, and 4097
  // processes are refused while 4096 pass. Environment names are compared without regard to case,
  // within inherit (PATH, path) and between inherit and variables (LANG, lang). For a
  // credential_store reference the id's form is checked first: "/x" reports a bad reference, while
  // the well-formed "vault/a:b" reports the unsupported source.
  const std::vector<Case> cases = {
      {{{"schema_version", 2}}, "invalid MCP config at schema_version [mcp_config_schema_version]: expected schema version 1, got 2"},
      {{{"servers", many}}, "invalid MCP config at servers [mcp_config_too_many_servers]: at most 64 servers are allowed"},
      {with(server("Srv")), "invalid MCP config at servers[0].id [mcp_config_invalid_server_id]: " + id_message},
      {with(server("a..b")), "invalid MCP config at servers[0].id [mcp_config_invalid_server_id]: " + id_message},
      {with(server("-a")), "invalid MCP config at servers[0].id [mcp_config_invalid_server_id]: " + id_message},
      {with(server(std::string(65, 'a'))), "invalid MCP config at servers[0].id [mcp_config_invalid_server_id]: " + id_message},
      {{{"servers", Json::array({server("a"), server("a")})}},
       "invalid MCP config at servers[1].id [mcp_config_duplicate_server_id]: server id \"a\" is declared more than once"},
      {with(set(server(), "/limits/memory_mb", 63)),
       "invalid MCP config at servers[0].limits.memory_mb [mcp_config_invalid_limit]: must be 0 (unlimited) or between 64 and 1048576"},
      {with(set(server(), "/limits/max_processes", 4097)),
       "invalid MCP config at servers[0].limits.max_processes [mcp_config_invalid_limit]: must be 0 (unlimited) or between 1 and 4096"},
      {with(set(server(), "/command", "node")),
       "invalid MCP config at servers[0].command [mcp_config_path_not_absolute]: must be an absolute path"},
      {with(set(server(), "/command", "/usr/../bin/node")),
       "invalid MCP config at servers[0].command [mcp_config_path_not_normalized]: must not contain '.' or '..' components"},
      {with(set(server(), "/cwd", "/a/./b")),
       "invalid MCP config at servers[0].cwd [mcp_config_path_not_normalized]: must not contain '.' or '..' components"},
      {with(set(server(), "/args", args)), "invalid MCP config at servers[0].args [mcp_config_too_many_arguments]: at most 256 arguments are allowed"},
      {with(set(server(), "/args", Json::array({"a", "b", std::string(32769, 'x')}))),
       "invalid MCP config at servers[0].args[2] [mcp_config_invalid_argument]: must be at most 32768 bytes and contain no NUL byte"},
      {with(set(server(), "/timeouts/call_ms", 3600001)),
       "invalid MCP config at servers[0].timeouts.call_ms [mcp_config_invalid_timeout]: must be between 100 and 3600000 milliseconds"},
      {with(set(server(), "/timeouts/startup_ms", 99)),
       "invalid MCP config at servers[0].timeouts.startup_ms [mcp_config_invalid_timeout]: must be between 100 and 300000 milliseconds"},
      {with(set(set(server(), "/environment/inherit", inherit), "/environment/variables", variables)),
       "invalid MCP config at servers[0].environment [mcp_config_too_many_environment_entries]: at most 128 environment entries are allowed"},
      {with(set(server(), "/environment/inherit", Json::array({"1A"}))),
       "invalid MCP config at servers[0].environment.inherit[0] [mcp_config_invalid_environment_name]: must be a portable environment variable name"},
      {with(set(server(), "/environment/inherit", Json::array({"Authorization"}))),
       "invalid MCP config at servers[0].environment.inherit[0] [mcp_config_reserved_environment]: \"Authorization\" is host-sensitive and cannot be exposed to an MCP server"},
      {with(set(server(), "/environment/inherit", Json::array({"HOME"}))),
       "invalid MCP config at servers[0].environment.inherit[0] [mcp_config_unsafe_inherited_environment]: environment variable \"HOME\" is not in the non-sensitive inheritance allowlist; use environment.variables with SecretRef"},
      {with(set(server(), "/environment/inherit", Json::array({"PATH", "path"}))),
       "invalid MCP config at servers[0].environment.inherit[1] [mcp_config_duplicate_environment_variable]: environment variable \"path\" is declared more than once"},
      {with(set(set(server(), "/environment/inherit", Json::array({"LANG"})), "/environment/variables",
                Json::array({{{"name", "lang"}, {"value", {{"source", "environment"}, {"name", "X"}}}}}))),
       "invalid MCP config at servers[0].environment.variables[0].name [mcp_config_duplicate_environment_variable]: environment variable \"lang\" conflicts with another environment entry"},
      {with(set(server(), "/environment/variables",
                Json::array({{{"name", "K"}, {"value", {{"source", "environment"}, {"name", "OXVANTIS_TOKEN"}}}}}))),
       "invalid MCP config at servers[0].environment.variables[0].value.name [mcp_config_reserved_environment]: \"OXVANTIS_TOKEN\" is host-sensitive and cannot be exposed to an MCP server"},
      {with(set(server(), "/environment/variables",
                Json::array({{{"name", "K"}, {"value", {{"source", "credential_store"}, {"id", "/x"}}}}}))),
       "invalid MCP config at servers[0].environment.variables[0].value.id [mcp_config_invalid_secret_ref]: must be a safe 1-256 byte credential reference"},
      {with(set(server(), "/environment/variables",
                Json::array({{{"name", "K"}, {"value", {{"source", "credential_store"}, {"id", "vault/a:b"}}}}}))),
       "invalid MCP config at servers[0].environment.variables[0].value [mcp_config_credential_store_unsupported]: source \"credential_store\" is not supported yet; use {\"source\":\"environment\",\"name\":...}"},
      {with(set(server(), "/tools", Json::array({{{"id", "a..b"}}}))),
       "invalid MCP config at servers[0].tools[0].id [mcp_config_invalid_tool_id]: must be 1-128 ASCII bytes, start with an alphanumeric character, and use only letters, numbers, '.', '-' or '_'"},
      {with(set(server(), "/tools", Json::array({{{"id", "t"}}, {{"id", "t"}}}))),
       "invalid MCP config at servers[0].tools[1].id [mcp_config_duplicate_tool_id]: tool id \"t\" is declared more than once for server \"srv\""},
      {with(set(set(server(), "/approval", "read_only"), "/tools", Json::array({{{"id", "t"}, {"approval", "ask"}}}))),
       "invalid MCP config at servers[0].tools[0].approval [mcp_config_policy_escalation]: tool policy Ask exceeds server policy ReadOnly"},
      // Passing forms: a doubled and a trailing "/", mixed-case allow-listed names, an ask server with a trusted tool.
      {with(set(set(set(server("a1.b_c-d"), "/command", "//usr/bin/"), "/environment/inherit", Json::array({"path", "LC_ALL", "lc_ctype"})),
                "/tools", Json::array({{{"id", "Read.File"}, {"approval", "trusted"}}}))),
       "ok"},
      {with(set(set(server(), "/limits/memory_mb", 0), "/limits/max_processes", 4096)), "ok"},
  };
  // The dump is cut to 300 bytes because some configurations carry 65 servers or an argument of
  // 32769 bytes, which would bury the failure message.
  for (const auto& c : cases) EXPECT_EQ(config_error(c.config), c.text) << c.config.dump().substr(0, 300);
}

// Concerns the name a variable has inside the server process, not the host variable its value
// comes from; the next test covers that other side.
TEST(McpConfig, NoVariableMakesTheServerLoadOtherCode) {
  // Puts the name under test second, behind a harmless LANG, so the expected path has to say
  // variables[1] and a fixed index of 0 would be noticed. The source name stays neutral, so a
  // refusal can only come from the target name.
  const auto named = [](const std::string& name) {
    Json config{{"servers", Json::array({{{"id", "srv"}, {"command", "/bin/sh"}}})}};
    // Indexing creates the missing "environment" object, since the server above is built with id
    // and command alone.
    config["servers"][0]["environment"]["variables"] =
        Json::array({{{"name", "LANG"}, {"value", {{"source", "environment"}, {"name", "LANG"}}}},
                     {{"name", name}, {"value", {{"source", "environment"}, {"name", "SOME_VALUE"}}}}});
    return config;
  };
  // "ld_audit" is in lower case to show that matching ignores case, while the message repeats the
  // name as it was written.
  for (const char* name : {"LD_PRELOAD", "ld_audit", "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "PYTHONPATH",
                           "PYTHONSTARTUP", "PYTHONINSPECT", "NODE_OPTIONS", "NODE_PATH", "PERL5OPT", "RUBYOPT",
                           "BASH_ENV"}) {
    EXPECT_EQ(config_error(named(name)),
              fmt::format("invalid MCP config at servers[0].environment.variables[1].name "
                          "[mcp_config_unsafe_inherited_environment]: environment variable \"{}\" makes the server "
                          "load or run code it was not started with and cannot be passed to an MCP server",
                          name));
  }
  // Near misses that must pass. PYTHONUNBUFFERED and NODE_ENV share a beginning with refused
  // names, and LDFLAGS starts with LD but lacks the underscore, so a test on a short prefix such
  // as "PYTHON", "NODE_" or "LD" would refuse too much.
  for (const char* name : {"NOTES_TOKEN", "PYTHONUNBUFFERED", "NODE_ENV", "GITHUB_TOKEN", "LDFLAGS"})
    EXPECT_EQ(config_error(named(name)), "ok") << name;
}

TEST(McpConfig, TheProgramsOwnCredentialsAreNeverHandedToAServer) {
  // Here the checked name is the host variable that is read. The target is a plain "K", so
  // renaming a credential on its way to the server does not get it past the rule, and the error
  // points at value.name.
  const auto source = [](const std::string& name) {
    Json config{{"servers", Json::array({{{"id", "srv"}, {"command", "/bin/sh"}}})}};
    config["servers"][0]["environment"]["variables"] =
        Json::array({{{"name", "K"}, {"value", {{"source", "environment"}, {"name", name}}}}});
    return config;
  };
  // The path is relative to servers[0].environment, so one helper serves both the variables and
  // the inherit form.
  const auto refused = [](const std::string& path, const std::string& name) {
    return "invalid MCP config at servers[0].environment." + path +
           " [mcp_config_reserved_environment]: \"" + name + "\" is host-sensitive and cannot be exposed to an MCP server";
  };
  const std::string value_name = "variables[0].value.name";
  // The lower-case entry shows that reserved names match in any case. The accepted
  // OXVANTIS_MARKET_PUBLIC_KEY shows that the program's prefix alone is not enough for a refusal.
  const struct {
    Json config;
    std::string text;
  } cases[] = {
      {source("OXV_IMAGE_API_KEY"), refused(value_name, "OXV_IMAGE_API_KEY")},
      {source("OXVANTIS_SEARCH_TOKEN"), refused(value_name, "OXVANTIS_SEARCH_TOKEN")},
      {source("oxvantis_search_auth_header"), refused(value_name, "oxvantis_search_auth_header")},
      {source("OXVANTIS_API_KEY"), refused(value_name, "OXVANTIS_API_KEY")},
      {source("OXVANTIS_SESSION_TOKEN"), refused(value_name, "OXVANTIS_SESSION_TOKEN")},
      {source("OXVANTIS_GATEWAY_TOKEN"), refused(value_name, "OXVANTIS_GATEWAY_TOKEN")},
      {source("OXVANTIS_BROWSER_BRIDGE_TOKEN"), refused(value_name, "OXVANTIS_BROWSER_BRIDGE_TOKEN")},
      {[] {
         // The same credential asked for through inherit. It must be reported as reserved, not
         // with the allow-list error that HOME gets in the first test. The lambda is called on the
         // spot because setting a nested field takes statements inside the table.
         Json config{{"servers", Json::array({{{"id", "srv"}, {"command", "/bin/sh"}}})}};
         config["servers"][0]["environment"]["inherit"] = Json::array({"OXV_IMAGE_API_KEY"});
         return config;
       }(),
       refused("inherit[0]", "OXV_IMAGE_API_KEY")},
      // The user's own keys, and the program's settings that are no credential, pass.
      {source("OPENAI_API_KEY"), "ok"},
      {source("OXVANTIS_MARKET_PUBLIC_KEY"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_error(c.config), c.text) << c.config.dump();
}

TEST(McpConfig, ReaderDefaultsRefusalsAndWriter) {
  // Sets one of the three timeouts on purpose: a partly filled object must keep the defaults for
  // its other members, not reset them to zero.
  auto read = McpConfig::from_json_str(R"({"servers":[{"id":"a","command":"/bin/x","timeouts":{"call_ms":500}}]})");
  ASSERT_TRUE(read) << read.error().to_string();
  // Refers into the result above, so it stays valid only as long as `read` lives and its servers
  // are not changed.
  const McpStdioServerConfig& s = read->servers[0];
  EXPECT_EQ(s.timeouts.startup_ms, 15000u);
  EXPECT_EQ(s.timeouts.call_ms, 500u);
  EXPECT_EQ(s.timeouts.shutdown_ms, 3000u);
  EXPECT_EQ(s.approval, McpApprovalPolicy::ask);
  // Pins the writer's key order and its habit of writing defaults out. An unset cwd appears as
  // null, whereas unset limits leave no key at all.
  EXPECT_EQ(oxv::json::compact(s.to_json_value()),
            R"({"id":"a","transport":"stdio","command":"/bin/x","args":[],"cwd":null,"startup":"on_demand","approval":"ask",)"
            R"("timeouts":{"startup_ms":15000,"call_ms":500,"shutdown_ms":3000},"environment":{"inherit":[],"variables":[]},"tools":[]})");
  // Reading back what was written must give an equal value, so no field may be lost or altered by
  // the writer or its defaults.
  EXPECT_EQ(McpConfig::from_json_str(oxv::json::compact(read->to_json_value())).value(), *read);

  // Each text breaks the reader, not a validation rule: unknown keys, a wrongly cased or
  // unsupported enumeration value, an explicit null for limits, a repeated key, and an "id" where
  // an environment source takes "name". They are raw text because a Json object cannot hold the
  // same key twice; a plain parse would quietly keep one of the two ids.
  for (const char* bad : {R"({"servers":[{"id":"a","command":"/x","env":{}}]})",
                          R"({"servers":[{"id":"a","command":"/x","approval":"Ask"}]})",
                          R"({"servers":[{"id":"a","command":"/x","transport":"http"}]})",
                          R"({"servers":[{"id":"a","command":"/x","limits":null}]})",
                          R"({"servers":[{"id":"a","command":"/x","tools":[{"id":"t","type":1}]}]})",
                          R"({"servers":[{"id":"a","id":"b","command":"/x"}]})",
                          R"({"servers":[{"id":"a","command":"/x","environment":{"variables":[{"name":"K","value":{"source":"environment","id":"x"}}]}}]})"}) {
    auto refused = McpConfig::from_json_str(bad);
    ASSERT_FALSE(refused) << bad;
    // One code covers every shape error, and "<inline>" stands where a file would be named, since
    // the input came from a string.
    EXPECT_EQ(refused.error().code(), "mcp_config_json") << bad;
    EXPECT_TRUE(refused.error().to_string().starts_with("invalid MCP config JSON in <inline>: ")) << refused.error().to_string();
  }
  // The enumeration's object form, and the array form of a server.
  auto startup = mcp::config::server_from_json_value(Json{{"id", "a"}, {"command", "/x"}, {"startup", {{"eager", nullptr}}}});
  ASSERT_TRUE(startup) << startup.error();
  EXPECT_EQ(startup->startup, mcp::config::McpStartupMode::eager);
  // A bare number is not accepted as a startup mode.
  EXPECT_FALSE(mcp::config::server_from_json_value(Json{{"id", "a"}, {"command", "/x"}, {"startup", 1}}));
  // In array form the values go by position: id, transport, command. The fields after them may be
  // left off.
  EXPECT_TRUE(mcp::config::server_from_json_value(Json::array({"a", "stdio", "/x"})));
}

TEST(McpConfig, LimitsPoliciesAndManualFile) {
  // Nothing set means defaults, not "no limit": memory becomes 4096 MB, that is 4096 * 1048576 =
  // 4294967296 bytes. CPU time is the exception and stays without a limit.
  const auto none = mcp::config::McpResourceLimits{}.effective();
  EXPECT_EQ(none.memory_bytes, 4294967296u);
  EXPECT_FALSE(none.cpu_seconds);
  EXPECT_EQ(none.max_processes, 64u);
  EXPECT_EQ(none.max_open_files, 1024u);
  // An explicit 0 lifts the limit and must come out as an empty optional. The check below tests
  // presence, so an optional holding 0 would count as set and fail it.
  const auto zeros = mcp::config::McpResourceLimits{0, 0, 0, 0, std::nullopt}.effective();
  EXPECT_FALSE(zeros.memory_bytes || zeros.cpu_seconds || zeros.max_processes || zeros.max_open_files);

  McpStdioServerConfig s;
  s.approval = McpApprovalPolicy::trusted;
  // A tool that is not listed is denied even though the server is trusted; the server's policy
  // reaches listed tools only.
  EXPECT_EQ(s.policy_for_tool("search"), McpApprovalPolicy::deny);
  // Listed without an approval of its own, so it takes the server's. The lookup is exact, and
  // "Search" remains denied.
  s.tools.push_back({"search", std::nullopt});
  EXPECT_EQ(s.policy_for_tool("search"), McpApprovalPolicy::trusted);
  EXPECT_EQ(s.policy_for_tool("Search"), McpApprovalPolicy::deny);

  oxv::testing::TempHome home;
  const fs::path file = home.root() / "servers.json";
  // One byte over the limit and blank, hence no valid JSON either. While the switch is off the
  // result must be an empty configuration without an error, so neither the size nor the content
  // may matter.
  oxv::testing::write_file(file, std::string(1048577, ' '));
  // Only the exact text "1" turns the mode on: "true" does not count, and spaces around the digit
  // are not trimmed.
  for (const char* off : {"", "0", "true", " 1", "1 "}) {
    oxv::settings::set_override("OXVANTIS_MCP_DEV_MODE", std::string(off));
    EXPECT_TRUE(McpConfig::from_json_path(file).value().servers.empty()) << off;
  }
  oxv::settings::set_override("OXVANTIS_MCP_DEV_MODE", std::string("1"));
  // The same file now fails, and on its size rather than on its blank content, so the size is
  // checked before parsing.
  EXPECT_EQ(McpConfig::from_json_path(file).error().to_string(),
            "MCP config " + file.string() + " is too large (1048577 bytes; maximum 1048576)");
  std::string exact = R"({"servers":[]})";
  // Trailing spaces are valid after a JSON document, so this fills the file to exactly the 1048576
  // bytes that are still allowed.
  exact.resize(1048576, ' ');
  oxv::testing::write_file(file, exact);
  EXPECT_TRUE(McpConfig::from_json_path(file));
  // With the mode on, a missing manual file is an error. The user server file differs: there a
  // missing file loads as an empty configuration.
  EXPECT_EQ(McpConfig::from_json_path(home.root() / "none.json").error().code(), "mcp_config_io");
  // The override is set through a free function and not tied to this test's scope, so it is
  // removed to keep later tests from seeing the mode on.
  oxv::settings::clear_override("OXVANTIS_MCP_DEV_MODE");
}

TEST(McpUserConfig, RulesAndAFailedSaveKeepsTheOldFile) {
  oxv::testing::TempHome home;
  const fs::path path = mcp::user_config::user_config_path();
  EXPECT_EQ(path, home.app_home() / "mcp" / "user-servers.json");
  EXPECT_TRUE(mcp::user_config::load_user_config(path).value().servers.empty());
  // Loading must leave no trace: the folder is not created just because someone looked for the
  // file.
  EXPECT_FALSE(fs::exists(path.parent_path()));

  // Builds each configuration through the general reader and its rules first, so whatever error
  // follows comes from the user rules alone.
  const auto user = [](Json s) { return McpConfig::from_json_str(oxv::json::compact(Json{{"servers", Json::array({s})}})).value(); };
  // Expected for an eager start, a trusted server and a tool set to trusted or to deny. Even the
  // stricter deny is refused, because a tool's own approval may only be ask.
  const std::string on_demand = "mcp_user_config_invalid: 用户 MCP 必须按需启动，工具使用 ask 审批策略";
  struct Case {
    Json server;
    std::string error;
  };
  // "user." passes the general id rules but has nothing after the prefix, so it is refused like an
  // id without one. The last case shows that a disabled server is accepted alongside on-demand
  // ones, and that a tool may leave its approval out.
  const std::vector<Case> cases = {
      {server("user."), "mcp_user_config_invalid: 用户 MCP 服务 ID 必须以 user. 开头，例如 user.rea"},
      {server("rea"), "mcp_user_config_invalid: 用户 MCP 服务 ID 必须以 user. 开头，例如 user.rea"},
      {patched(server("user.a"), {{"startup", "eager"}}), on_demand},
      {patched(server("user.a"), {{"approval", "trusted"}}), on_demand},
      {patched(server("user.a"), {{"tools", Json::array({{{"id", "t"}, {"approval", "trusted"}}})}}), on_demand},
      {patched(server("user.a"), {{"tools", Json::array({{{"id", "t"}, {"approval", "deny"}}})}}), on_demand},
      {patched(server("user.a"), {{"args", Json::array({"--token=abc"})}}),
       "mcp_user_config_invalid: 启动参数不能包含凭据，请使用 environment.variables 的 SecretRef"},
      {patched(server("user.a"), {{"startup", "disabled"}, {"tools", Json::array({{{"id", "t"}}})}}), ""},
  };
  for (const auto& c : cases) {
    auto valid = mcp::user_config::validate_user_config(user(c.server));
    EXPECT_EQ(valid ? std::string() : valid.error().to_string(), c.error) << c.server;
  }
  // Adds the prefix only where it is missing, so applying it twice changes nothing. The comparison
  // is case-sensitive: "User.x" does not count as prefixed and becomes "user.User.x".
  EXPECT_EQ(mcp::user_config::user_server_id("rea"), "user.rea");
  EXPECT_EQ(mcp::user_config::user_server_id("user.rea"), "user.rea");
  EXPECT_EQ(mcp::user_config::user_server_id("User.x"), "user.User.x");

  // The folder did not exist a moment ago, so a successful save also proves that it creates the
  // missing parent.
  ASSERT_TRUE(mcp::user_config::save_user_config(path, user(server("user.a"))));
  // Kept as the reference for the byte comparison after the refused save further down.
  const std::string before = oxv::testing::read_file(path);
  EXPECT_EQ(before.back(), '}');
  // Readable and writable by the owner only; the mask drops the file type bits that the mode may
  // carry.
  EXPECT_EQ(oxv::testing::file_mode(path) & 0777, 0600u);
  // A rename that cannot replace the target (a non-empty folder now stands there) fails the save.
  const fs::path blocked = home.root() / "blocked" / "user-servers.json";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(mcp::user_config::save_user_config(blocked, user(server("user.b"))));
  EXPECT_TRUE(fs::is_directory(blocked));
  // The leftover shows the order of a save: the new content goes to a ".pending" file beside the
  // target and is then renamed over it. The target is touched only by that last step, so a failure
  // before it leaves the old content whole.
  EXPECT_TRUE(fs::exists(home.root() / "blocked" / "user-servers.json.pending"));
  // A refused configuration writes nothing at all.
  EXPECT_FALSE(mcp::user_config::save_user_config(path, user(server("user."))));
  EXPECT_EQ(oxv::testing::read_file(path), before);

  std::string big = before;
  // Valid JSON padded with spaces to one byte over the limit, so the size is the only reason left
  // to refuse it.
  big.resize(1048577, ' ');
  oxv::testing::write_file(path, big);
  EXPECT_EQ(mcp::user_config::load_user_config(path).error().to_string(), "mcp_user_config_invalid: MCP 配置超过 1 MB");
}

TEST(McpExposure, ExposedToolNames) {
  using mcp::manager::exposed_tool_name;
  // Letters go to lower case, and the dot and the space become "_". The "!" leaves nothing behind
  // at the end of the tool part, and ten hex digits close the name.
  EXPECT_EQ(exposed_tool_name("user.git", "Read File!"), "mcp__user_git__read_file__cf7838f6ab");
  // No character of this tool name can be kept, so its part is empty and the two separators meet
  // as four underscores. The hex tail is then all that identifies the tool.
  EXPECT_EQ(exposed_tool_name("fs", "读取"), "mcp__fs____e24d440d3d");
  const std::string long_name = exposed_tool_name("user.a", std::string(80, 'x'));
  // The length adds up to 64: 13 for "mcp__user_a__", 39 kept of the 80 x, 2 for the separator and
  // 10 hex digits. The tool part is what gets shortened; the tail stays whole.
  EXPECT_EQ(long_name, "mcp__user_a__" + std::string(39, 'x') + "__41433eae50");
  EXPECT_EQ(long_name.size(), 64u);
}

}  // namespace
