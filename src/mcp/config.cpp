/*
 * Turns MCP server configuration text into checked settings, and a refusal into an error with a
 * code, a place and a message. A file or an inline string passes a size check, a strict decode
 * driven by the record_fields and enum_words tables, and then validate(), which stops at the first
 * broken rule. A decoded config answers two later questions: effective() fills in resource limits,
 * and policy_for_tool() picks the approval for a tool. Neither repeats the range or duplicate
 * checks, so a config built another way has to go through validate() first. The SecretRef codec at
 * the end feeds the same decode, and validate() decides afterwards which references may be used.
 */
#include "mcp/config.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "common/redaction.h"
#include "common/settings.h"
#include "common/text.h"
#include "process/launch.h"

namespace mcp {

// Builds the error through the ordinary constructor and then sets the flag, so a caller gets a
// retryable error in one expression.
McpError retryable_error(std::string code, std::string message) {
  McpError error(std::move(code), std::move(message));
  error.retryable = true;
  return error;
}

// Read, parse and size errors have one fixed code each, while a validation error carries the code
// of the rule that failed. Callers can branch on this instead of the text of to_string().
std::string McpConfigError::code() const {
  struct V {
    std::string operator()(const Read&) const { return "mcp_config_io"; }
    std::string operator()(const JsonText&) const { return "mcp_config_json"; }
    std::string operator()(const TooLarge&) const { return "mcp_config_too_large"; }
    std::string operator()(const Validation& v) const { return v.code; }
  };
  // The visitor has no catch-all overload, so a new alternative in form_ fails to compile until it
  // is given a code here and a text in to_string().
  return std::visit(V{}, form_);
}

// Builds the text for people. A validation error names the field's place and its code, as in
// "invalid MCP config at servers[0].id [mcp_config_invalid_server_id]: ...", while the other forms
// name the file or "<inline>".
std::string McpConfigError::to_string() const {
  struct V {
    std::string operator()(const Read& r) const { return fmt::format("failed to read MCP config {}: {}", r.path, r.error); }
    std::string operator()(const JsonText& j) const { return fmt::format("invalid MCP config JSON in {}: {}", j.source, j.error); }
    std::string operator()(const TooLarge& t) const {
      return fmt::format("MCP config {} is too large ({} bytes; maximum {})", t.source, t.size, t.maximum);
    }
    std::string operator()(const Validation& v) const {
      return fmt::format("invalid MCP config at {} [{}]: {}", v.path, v.code, v.message);
    }
  };
  return std::visit(V{}, form_);
}

}  // namespace mcp

namespace mcp::config {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The other enum and record tables below work the same way.
const oxv::EnumWords<McpTransport>& enum_words(oxv::Of<McpTransport>) {
  static const oxv::EnumWords<McpTransport> words{{McpTransport::stdio, "stdio"}};
  return words;
}
const oxv::EnumWords<McpStartupMode>& enum_words(oxv::Of<McpStartupMode>) {
  static const oxv::EnumWords<McpStartupMode> words{
      {McpStartupMode::eager, "eager"}, {McpStartupMode::on_demand, "on_demand"}, {McpStartupMode::disabled, "disabled"}};
  return words;
}
// These lower-case words are the spelling in the JSON. display_name() gives a different spelling
// that appears only in messages, so the two must not be swapped.
const oxv::EnumWords<McpApprovalPolicy>& enum_words(oxv::Of<McpApprovalPolicy>) {
  static const oxv::EnumWords<McpApprovalPolicy> words{{McpApprovalPolicy::deny, "deny"},
                                                       {McpApprovalPolicy::read_only, "read_only"},
                                                       {McpApprovalPolicy::ask, "ask"},
                                                       {McpApprovalPolicy::trusted, "trusted"}};
  return words;
}

std::string_view display_name(McpApprovalPolicy policy) {
  switch (policy) {
    case McpApprovalPolicy::deny: return "Deny";
    case McpApprovalPolicy::read_only: return "ReadOnly";
    case McpApprovalPolicy::ask: return "Ask";
    case McpApprovalPolicy::trusted: return "Trusted";
  }
  // Reached only by a value outside the enumeration, for instance one made by a cast. The switch
  // has no default, which lets the compiler warn when a new policy lacks a name.
  return "Ask";
}

// Missing time-outs take these defaults, and all three lie inside the ranges validate() accepts.
// Unknown keys are refused, so a misspelt "startup_msec" is an error and does not silently leave
// the default in place.
const oxv::Record<McpTimeoutConfig>& record_fields(oxv::Of<McpTimeoutConfig>) {
  using T = McpTimeoutConfig;
  static const oxv::Record<T> record("McpTimeoutConfig", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::defaulted("startup_ms", &T::startup_ms, std::uint64_t{15000}),
                                     oxv::defaulted("call_ms", &T::call_ms, std::uint64_t{120000}),
                                     oxv::defaulted("shutdown_ms", &T::shutdown_ms, std::uint64_t{3000}));
  return record;
}

// The limits stay optional here so that "not given" remains distinct from an explicit 0:
// effective() gives the first a default and reads the second as unlimited.
const oxv::Record<McpResourceLimits>& record_fields(oxv::Of<McpResourceLimits>) {
  using T = McpResourceLimits;
  static const oxv::Record<T> record("McpResourceLimits", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::optional("memory_mb", &T::memory_mb),
                                     oxv::optional("cpu_seconds", &T::cpu_seconds),
                                     oxv::optional("max_processes", &T::max_processes),
                                     oxv::optional("max_open_files", &T::max_open_files),
                                     oxv::optional("writable_dirs", &T::writable_dirs));
  return record;
}

// An absent limit takes the default (4096 MB, 64 processes, 1024 files), and an explicit 0 leaves
// the output field untouched, which means unlimited. CPU time has no default, so absent and 0 come
// to the same thing there.
McpEffectiveLimits McpResourceLimits::effective() const {
  McpEffectiveLimits out;
  const std::uint64_t mb = memory_mb.value_or(4096);
  if (mb != 0) {
    // Megabytes times 2^20 reaches 2^64 once the value is 2^44, so from there on the result is
    // pinned to the largest number instead of wrapping round to a small limit. The default of 4096
    // gives 4294967296 bytes.
    out.memory_bytes = mb >= (std::uint64_t{1} << 44) ? std::numeric_limits<std::uint64_t>::max() : mb * 1048576u;
  }
  if (cpu_seconds && *cpu_seconds != 0) out.cpu_seconds = *cpu_seconds;
  const std::uint32_t processes = max_processes.value_or(64);
  if (processes != 0) out.max_processes = processes;
  const std::uint64_t files = max_open_files.value_or(1024);
  if (files != 0) out.max_open_files = files;
  return out;
}

const oxv::Record<McpEnvironmentVariable>& record_fields(oxv::Of<McpEnvironmentVariable>) {
  using T = McpEnvironmentVariable;
  static const oxv::Record<T> record("McpEnvironmentVariable", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("name", &T::name), oxv::required("value", &T::value));
  return record;
}

const oxv::Record<McpEnvironmentConfig>& record_fields(oxv::Of<McpEnvironmentConfig>) {
  using T = McpEnvironmentConfig;
  static const oxv::Record<T> record("McpEnvironmentConfig", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::defaulted("inherit", &T::inherit),
                                     oxv::defaulted("variables", &T::variables));
  return record;
}

// A tool entry without "approval" is still meaningful: policy_for_tool() then hands out the
// server's own policy, whereas a tool with no entry is denied.
const oxv::Record<McpToolPolicyConfig>& record_fields(oxv::Of<McpToolPolicyConfig>) {
  using T = McpToolPolicyConfig;
  static const oxv::Record<T> record("McpToolPolicyConfig", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("id", &T::id), oxv::optional("approval", &T::approval));
  return record;
}

// Only "id" and "command" must be present. The rest fall back to the values of a
// default-constructed member, or stay empty when optional.
const oxv::Record<McpStdioServerConfig>& record_fields(oxv::Of<McpStdioServerConfig>) {
  using T = McpStdioServerConfig;
  static const oxv::Record<T> record(
      "McpStdioServerConfig", {.unknown = oxv::UnknownKeys::kRefuse}, oxv::required("id", &T::id),
      oxv::defaulted("transport", &T::transport), oxv::required("command", &T::command),
      oxv::defaulted("args", &T::args), oxv::optional("cwd", &T::cwd), oxv::defaulted("startup", &T::startup),
      oxv::defaulted("approval", &T::approval), oxv::defaulted("timeouts", &T::timeouts),
      oxv::defaulted("environment", &T::environment), oxv::defaulted("tools", &T::tools),
      oxv::defaulted("limits", &T::limits));
  return record;
}

const oxv::Record<McpConfig>& record_fields(oxv::Of<McpConfig>) {
  using T = McpConfig;
  // A file without "schema_version" counts as version 1, the only version validate() lets through.
  static const oxv::Record<T> record("McpConfig", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::defaulted("schema_version", &T::schema_version, std::uint32_t{1}),
                                     oxv::defaulted("servers", &T::servers));
  return record;
}

oxv::Json McpStdioServerConfig::to_json_value() const {
  oxv::Json out = oxv::encode(*this);
  // limits only when one is set.
  if (limits.is_default()) out.erase("limits");
  return out;
}

// Goes through each server's own to_json_value() rather than encoding the whole record at once,
// because that is where untouched limits are dropped.
oxv::Json McpConfig::to_json_value() const {
  oxv::Json servers_json = oxv::Json::array();
  for (const auto& server : servers) servers_json.push_back(server.to_json_value());
  return oxv::Json{{"schema_version", schema_version}, {"servers", std::move(servers_json)}};
}

// A listed tool gets its own approval or, without one, the server's. An unlisted tool is denied
// whatever the server's policy says, so a server marked trusted with an empty tool list can still
// run nothing.
McpApprovalPolicy McpStdioServerConfig::policy_for_tool(std::string_view tool) const {
  for (const auto& entry : tools) {
    if (entry.id == tool) return entry.approval.value_or(approval);
  }
  return McpApprovalPolicy::deny;
}

// Only the exact value "1" switches this on; "true" or "yes" does not. It guards from_json_path()
// alone, and text handed to from_json_str() is read either way.
bool manual_config_dev_mode_enabled() { return oxv::settings::get("OXVANTIS_MCP_DEV_MODE") == "1"; }

// Decodes the shape only. Ranges, paths, names and duplicates are not looked at here, so a caller
// that needs those rules must put the server into a McpConfig and call validate().
oxv::Result<McpStdioServerConfig> server_from_json_value(const oxv::Json& value) {
  return oxv::decode<McpStdioServerConfig>(value);
}

std::expected<McpConfig, McpConfigError> McpConfig::from_json_path(const std::filesystem::path& path) {
  // With the mode off the file is not even looked at: a missing or broken file gives the default
  // config and no error.
  if (!manual_config_dev_mode_enabled()) return McpConfig{};
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(McpConfigError(McpConfigError::Read{path.string(), ec.message()}));
  // Refuses by the size on disk, before the content is brought into memory. The text is measured
  // again in from_json_str_with_source(), which also covers a file that grew in between.
  if (size > kMaxConfigBytes) {
    return std::unexpected(McpConfigError(McpConfigError::TooLarge{path.string(), size, kMaxConfigBytes}));
  }
  std::ifstream in(path, std::ios::binary);
  // Knowing the size does not mean the file can be read: a file without read permission passes
  // file_size() and fails here.
  if (!in) return std::unexpected(McpConfigError(McpConfigError::Read{path.string(), "cannot open file"}));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  // Bad encoding is reported as a read error with its own wording, before the JSON decoder sees
  // the bytes.
  if (!oxv::text::is_valid_utf8(text)) {
    return std::unexpected(McpConfigError(McpConfigError::Read{path.string(), "stream did not contain valid UTF-8"}));
  }
  return from_json_str_with_source(text, path.string());
}

std::expected<McpConfig, McpConfigError> McpConfig::from_json_str(std::string_view text) {
  return from_json_str_with_source(text, "<inline>");
}

// The common end of both entry points. The source goes only into error texts. The order matters:
// the size is bounded before parsing, and validate() needs a decoded config.
std::expected<McpConfig, McpConfigError> McpConfig::from_json_str_with_source(std::string_view text,
                                                                              std::string_view source) {
  if (text.size() > kMaxConfigBytes) {
    return std::unexpected(McpConfigError(McpConfigError::TooLarge{std::string(source), text.size(), kMaxConfigBytes}));
  }
  auto config = oxv::decode_text<McpConfig>(text);
  // This covers wrong types, unknown keys and missing fields as well as broken syntax, so all of
  // them carry the code "mcp_config_json".
  if (!config) return std::unexpected(McpConfigError(McpConfigError::JsonText{std::string(source), config.error()}));
  if (auto valid = config->validate(); !valid) return std::unexpected(valid.error());
  // The value sits inside the expected, so it has to be moved out by hand; returning *config would
  // copy the whole server list.
  return std::move(*config);
}

// ---- validation ----

namespace {

using Fail = std::unexpected<McpConfigError>;

// The arguments come as path, code, message, but the Validation form is filled as path, message,
// code. All three are strings, so a mix-up would compile. The returned type converts to an
// expected of any value type, which lets the void checks return it directly.
Fail invalid(std::string path, std::string code, std::string message) {
  return Fail(McpConfigError(McpConfigError::Validation{std::move(path), std::move(message), std::move(code)}));
}

// Writes the name as a JSON string, so quotes and control characters in it arrive escaped and
// cannot break up the message.
std::string quote_name(std::string_view text) { return oxv::json::compact(oxv::Json(std::string(text))); }

// ASCII ranges only. std::isalnum depends on the locale and is undefined for negative char values,
// which the bytes of non-ASCII text can be.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts "files-v1.2" and refuses "-files", "a..b" and the empty string. Servers are checked with
// allow_upper false, so ids that differ only in case cannot both exist; tool ids may use capitals.
// The text in identifier_message() must follow any change here.
bool identifier_ok(std::string_view id, std::size_t max, bool allow_upper) {
  if (id.empty() || id.size() > max || !is_alnum(id[0])) return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    if (!allow_upper && c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::string identifier_message(std::size_t max, bool server) {
  return fmt::format(
      "must be 1-{} ASCII bytes, start with an alphanumeric character, and use only letters, numbers, '.', '-' or '_'{}",
      max, server ? "; uppercase letters are not allowed" : "");
}

// A letter or underscore first, then letters, digits and underscores, 128 bytes at most. This also
// shuts out '=', which would split a NAME=value entry in the wrong place.
bool env_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  const char first = name[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  for (char c : name) {
    if (!is_alnum(c) && c != '_') return false;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale, so the comparisons of names built on it give
// the same answer on every machine.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool reserved_name(std::string_view name) {
  static const std::unordered_set<std::string> kReserved = {
      "AUTHORIZATION", "PROXY_AUTHORIZATION", "COOKIE", "SET_COOKIE",
      "OXV_TOKEN",     "OXVANTIS_TOKEN",      "OXVANTIS_SESSION_TOKEN", "OXVANTIS_GATEWAY_TOKEN"};
  // Names are compared in upper case, so "oxv_token" is caught just like "OXV_TOKEN".
  const std::string u = upper(name);
  if (kReserved.contains(u)) return true;
  // The program's own credentials (account session, gateway, image and search keys, the browser
  // bridge token) authenticate this program only: no server may be handed one, under any name.
  return (u.starts_with("OXV_") || u.starts_with("OXVANTIS_")) && oxv::redaction::name_looks_secret(u);
}

// An allowlist: a name not found here is refused for inheritance, and the user has to declare it
// under environment.variables. The prefix admits the locale family, such as LC_ALL and LC_CTYPE.
bool inheritable(std::string_view name) {
  static const std::unordered_set<std::string> kAllowed = {"PATH", "PATHEXT", "SYSTEMROOT", "WINDIR", "COMSPEC",
                                                           "PSMODULEPATH", "TEMP", "TMP", "TMPDIR", "LANG",
                                                           "LANGUAGE", "TZ"};
  const std::string u = upper(name);
  return kAllowed.contains(u) || u.starts_with("LC_");
}

// Used for names the server will receive and also for the name a secret is read from. The form is
// checked first, so the message about reserved names only ever quotes a well-formed name.
std::expected<void, McpConfigError> check_env_name(std::string_view name, const std::string& path) {
  if (!env_name_ok(name)) {
    return invalid(path, "mcp_config_invalid_environment_name", "must be a portable environment variable name");
  }
  if (reserved_name(name)) {
    return invalid(path, "mcp_config_reserved_environment",
                   fmt::format("{} is host-sensitive and cannot be exposed to an MCP server", quote_name(name)));
  }
  return {};
}

// Checks the text only and never asks the file system, so a path that does not exist passes, and
// symbolic links are not followed.
std::expected<void, McpConfigError> check_path(std::string_view value, const std::string& path) {
  if (value.empty() || value[0] != '/') return invalid(path, "mcp_config_path_not_absolute", "must be an absolute path");
  std::size_t start = 0;
  // Runs up to and including the end so that the last component is seen too. For "/a/.." the parts
  // are "", "a" and "..": the third starts at 3, find() returns npos, min() makes that 5, and ".."
  // is refused.
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find('/', start), value.size());
    const std::string_view part = value.substr(start, end - start);
    if (part == "." || part == "..") {
      return invalid(path, "mcp_config_path_not_normalized", "must not contain '.' or '..' components");
    }
    start = end + 1;
  }
  if (value.find('\0') != std::string_view::npos) {
    return invalid(path, "mcp_config_path_contains_nul", "must not contain a NUL byte");
  }
  return {};
}

// Slashes may divide the reference but not begin, end or double up, so "team/db:main" passes while
// "/team", "team/" and "team//db" do not.
bool credential_ref_ok(std::string_view id) {
  if (id.empty() || id.size() > 256 || id.front() == '/' || id.back() == '/') return false;
  if (id.find("..") != std::string_view::npos || id.find("//") != std::string_view::npos) return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_' && c != '/' && c != ':') return false;
  }
  return true;
}

// True when the tool's policy allows more than the server's. Only deny and read_only cap their
// tools: under read_only a tool may be deny or read_only, and under the other two any tool policy
// is accepted.
bool escalates(McpApprovalPolicy server, McpApprovalPolicy tool) {
  switch (server) {
    case McpApprovalPolicy::deny: return tool != McpApprovalPolicy::deny;
    case McpApprovalPolicy::read_only: return tool != McpApprovalPolicy::deny && tool != McpApprovalPolicy::read_only;
    default: return false;
  }
}

// One row of the limits table in validate(). An empty value means the limit was not given, and 0
// skips the range because it stands for unlimited.
struct LimitRule {
  const char* key;
  std::optional<std::uint64_t> value;
  std::uint64_t lowest;
  std::uint64_t highest;
};

}  // namespace

// Returns the first problem found, in the order of the checks below, and changes nothing. Paths in
// errors follow the JSON, with indexes counted from 0, as in "servers[2].timeouts.call_ms".
std::expected<void, McpConfigError> McpConfig::validate() const {
  if (schema_version != 1) {
    return invalid("schema_version", "mcp_config_schema_version",
                   fmt::format("expected schema version {}, got {}", 1, schema_version));
  }
  if (servers.size() > 64) {
    return invalid("servers", "mcp_config_too_many_servers", fmt::format("at most {} servers are allowed", 64));
  }
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const McpStdioServerConfig& server = servers[i];
    const std::string s = fmt::format("servers[{}]", i);
    if (!identifier_ok(server.id, 64, false)) {
      return invalid(s + ".id", "mcp_config_invalid_server_id", identifier_message(64, true));
    }
    if (!ids.insert(server.id).second) {
      return invalid(s + ".id", "mcp_config_duplicate_server_id",
                     fmt::format("server id {} is declared more than once", quote_name(server.id)));
    }
    const auto& l = server.limits;
    const LimitRule limits[] = {
        {"memory_mb", l.memory_mb, 64, 1048576},
        {"cpu_seconds", l.cpu_seconds, 1, 2592000},
        {"max_processes", l.max_processes ? std::optional<std::uint64_t>(*l.max_processes) : std::nullopt, 1, 4096},
        {"max_open_files", l.max_open_files, 64, 65536},
    };
    for (const auto& rule : limits) {
      // For memory_mb, 0 passes as unlimited, 63 is refused, and 64 to 1048576 pass. The upper
      // bound is far below the point where effective() would have to pin the byte count.
      if (rule.value && *rule.value != 0 && (*rule.value < rule.lowest || *rule.value > rule.highest)) {
        return invalid(s + ".limits." + rule.key, "mcp_config_invalid_limit",
                       fmt::format("must be 0 (unlimited) or between {} and {}", rule.lowest, rule.highest));
      }
    }
    if (l.writable_dirs) {
      for (std::size_t j = 0; j < l.writable_dirs->size(); ++j)
        if (auto ok = check_path((*l.writable_dirs)[j], fmt::format("{}.limits.writable_dirs[{}]", s, j)); !ok) return ok;
    }
    if (auto ok = check_path(server.command, s + ".command"); !ok) return ok;
    if (server.cwd) {
      if (auto ok = check_path(*server.cwd, s + ".cwd"); !ok) return ok;
    }
    if (server.args.size() > 256) {
      return invalid(s + ".args", "mcp_config_too_many_arguments", fmt::format("at most {} arguments are allowed", 256));
    }
    for (std::size_t j = 0; j < server.args.size(); ++j) {
      const std::string& arg = server.args[j];
      // Program arguments are passed as C strings, so a NUL would silently cut the rest off.
      if (arg.size() > 32768 || arg.find('\0') != std::string::npos) {
        return invalid(fmt::format("{}.args[{}]", s, j), "mcp_config_invalid_argument",
                       fmt::format("must be at most {} bytes and contain no NUL byte", 32768));
      }
    }
    const struct {
      const char* key;
      std::uint64_t value;
      std::uint64_t highest;
    } timeouts[] = {{"startup_ms", server.timeouts.startup_ms, 300000},
                    {"call_ms", server.timeouts.call_ms, 3600000},
                    {"shutdown_ms", server.timeouts.shutdown_ms, 60000}};
    for (const auto& t : timeouts) {
      // Unlike the resource limits, 0 does not mean "no limit" here: it is below 100 and is
      // refused.
      if (t.value < 100 || t.value > t.highest) {
        return invalid(s + ".timeouts." + t.key, "mcp_config_invalid_timeout",
                       fmt::format("must be between {} and {} milliseconds", 100, t.highest));
      }
    }
    const auto& env = server.environment;
    // Both lists share one allowance: 100 inherited names and 28 variables pass, one more of
    // either is refused.
    if (env.inherit.size() + env.variables.size() > 128) {
      return invalid(s + ".environment", "mcp_config_too_many_environment_entries",
                     fmt::format("at most {} environment entries are allowed", 128));
    }
    // One set serves both lists below, so a name cannot be inherited and also given a value.
    std::unordered_set<std::string> names;
    for (std::size_t k = 0; k < env.inherit.size(); ++k) {
      const std::string& name = env.inherit[k];
      const std::string p = fmt::format("{}.environment.inherit[{}]", s, k);
      if (auto ok = check_env_name(name, p); !ok) return ok;
      if (!inheritable(name)) {
        return invalid(p, "mcp_config_unsafe_inherited_environment",
                       fmt::format("environment variable {} is not in the non-sensitive inheritance allowlist; use "
                                   "environment.variables with SecretRef",
                                   quote_name(name)));
      }
      // Stored in upper case, so "Path" and "PATH" count as the same variable.
      if (!names.insert(upper(name)).second) {
        return invalid(p, "mcp_config_duplicate_environment_variable",
                       fmt::format("environment variable {} is declared more than once", quote_name(name)));
      }
    }
    for (std::size_t k = 0; k < env.variables.size(); ++k) {
      const McpEnvironmentVariable& variable = env.variables[k];
      const std::string v = fmt::format("{}.environment.variables[{}]", s, k);
      if (auto ok = check_env_name(variable.name, v + ".name"); !ok) return ok;
      // The same names a process task may not be given: whatever value they carry, the server's
      // runtime would load or run the code it names.
      if (process_task::is_code_loading_environment_name(variable.name)) {
        return invalid(v + ".name", "mcp_config_unsafe_inherited_environment",
                       fmt::format("environment variable {} makes the server load or run code it was not started "
                                   "with and cannot be passed to an MCP server",
                                   quote_name(variable.name)));
      }
      // The set already holds the inherited names: with "TZ" in inherit, a variable called "tz" is
      // refused here.
      if (!names.insert(upper(variable.name)).second) {
        return invalid(v + ".name", "mcp_config_duplicate_environment_variable",
                       fmt::format("environment variable {} conflicts with another environment entry",
                                   quote_name(variable.name)));
      }
      if (variable.value.source == SecretRef::Source::environment) {
        // The name a value is read from obeys the same rules as the name the server sees. Without
        // this, a reserved variable could reach the server under a harmless name.
        if (auto ok = check_env_name(variable.value.key, v + ".value.name"); !ok) return ok;
      } else {
        // A malformed reference gets its own error first. A well-formed one still ends in the
        // refusal below, so a config that passes validate() holds only environment references.
        if (!credential_ref_ok(variable.value.key)) {
          return invalid(v + ".value.id", "mcp_config_invalid_secret_ref",
                         fmt::format("must be a safe 1-{} byte credential reference", 256));
        }
        return invalid(v + ".value", "mcp_config_credential_store_unsupported",
                       "source \"credential_store\" is not supported yet; use {\"source\":\"environment\",\"name\":...}");
      }
    }
    if (server.tools.size() > 512) {
      return invalid(s + ".tools", "mcp_config_too_many_tool_policies",
                     fmt::format("at most {} tool policies are allowed", 512));
    }
    // Tool ids are compared exactly, so "Read" and "read" are two tools. Since policy_for_tool()
    // takes the first match, a repeated id would make the result depend on the order of entries.
    std::unordered_set<std::string> tool_ids;
    for (std::size_t j = 0; j < server.tools.size(); ++j) {
      const McpToolPolicyConfig& tool = server.tools[j];
      const std::string t = fmt::format("{}.tools[{}]", s, j);
      if (!identifier_ok(tool.id, 128, true)) {
        return invalid(t + ".id", "mcp_config_invalid_tool_id", identifier_message(128, false));
      }
      if (!tool_ids.insert(tool.id).second) {
        return invalid(t + ".id", "mcp_config_duplicate_tool_id",
                       fmt::format("tool id {} is declared more than once for server {}", quote_name(tool.id),
                                   quote_name(server.id)));
      }
      // Only an explicit approval can exceed the server's; without one the tool takes the server's
      // policy.
      if (tool.approval && escalates(server.approval, *tool.approval)) {
        return invalid(t + ".approval", "mcp_config_policy_escalation",
                       fmt::format("tool policy {} exceeds server policy {}", display_name(*tool.approval),
                                   display_name(server.approval)));
      }
    }
  }
  return {};
}

}  // namespace mcp::config

namespace oxv::record_detail {

using mcp::config::SecretRef;

// Accepts two shapes, the object {"source":"environment","name":"HOME"} and the array
// ["environment","HOME"]. The source decides whether the second field is called "name" or "id", so
// it has to be read first.
Status Codec<SecretRef>::read(Source s, SecretRef& out, std::string_view) {
  const Json value = read_free(s);
  const auto source_of = [](const Json& v) -> Result<SecretRef::Source> {
    if (!v.is_string()) return fail(invalid_type(v, "string"));
    const std::string& word = v.get_ref<const std::string&>();
    if (word == "environment") return SecretRef::Source::environment;
    if (word == "credential_store") return SecretRef::Source::credential_store;
    return fail(fmt::format("unknown variant `{}`, expected `environment` or `credential_store`", word));
  };
  if (value.is_array()) {
    if (value.empty()) return fail("missing field `source`");
    OXV_TRY(out.source, source_of(value[0]));
    const char* key = out.source == SecretRef::Source::environment ? "name" : "id";
    if (value.size() < 2) return fail(fmt::format("missing field `{}`", key));
    // Too short and too long are told apart: a one-element array names the field that is missing,
    // while three elements report the length.
    if (value.size() > 2) return fail(fmt::format("invalid length {}, expected 2 elements", value.size()));
    OXV_TRY_VOID(read_text(value[1], out.key));
    return {};
  }
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum SecretRef"));
  auto source = value.find("source");
  // Looked up before the loop, so the keys may come in any order in the object.
  if (source == value.end()) return fail("missing field `source`");
  OXV_TRY(out.source, source_of(*source));
  const char* key = out.source == SecretRef::Source::environment ? "name" : "id";
  bool seen = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "source") continue;
    // The key of the other source counts as unknown: "id" next to "environment" is refused instead
    // of being taken as the name.
    if (it.key() != key) return fail(fmt::format("unknown field `{}`, expected `{}`", it.key(), key));
    OXV_TRY_VOID(read_text(it.value(), out.key));
    seen = true;
  }
  // An object holding nothing but "source" goes through the loop without an error, so the missing
  // key has to be caught here.
  if (!seen) return fail(fmt::format("missing field `{}`", key));
  return {};
}

// Writes the object shape in both cases, so a reference read from an array comes back as an
// object. It holds the name or id of the secret and not its value.
Json Codec<SecretRef>::write(const SecretRef& v) {
  if (v.source == SecretRef::Source::environment) return Json{{"source", "environment"}, {"name", v.key}};
  return Json{{"source", "credential_store"}, {"id", v.key}};
}

}  // namespace oxv::record_detail
