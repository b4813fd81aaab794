/*
 * Normalises a copy of the JSON for one server, has the config reader parse it, resolves its
 * command against the disk and validates the result as a configuration of one server.
 * prepare_user_server drives the rest: resolve_command finds the program, then
 * canonical_command_file follows its links. The id and time-out are settled in the JSON before
 * parsing; the command, arguments and inherit list are settled on the parsed struct afterwards.
 * The first failure is returned at once.
 */
#include "mcp/user_prepare.h"

#include <sys/stat.h>

#include <array>

#include "common/settings.h"
#include "common/text.h"
#include "mcp/user_config.h"

namespace mcp::user_config {

namespace {

constexpr std::array<const char*, 3> kPrepareFallbackFolders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
constexpr std::array<const char*, 7> kPrepareDefaultInherit{"PATH", "PATHEXT", "SYSTEMROOT", "TEMP", "TMP", "TMPDIR", "LANG"};

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
// Links are followed, so a link to a regular file passes.
bool prepare_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::filesystem::path> command_search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto path = oxv::settings::get("PATH")) {
    std::size_t start = 0;
    for (;;) {
      const auto end = path->find(':', start);
      // "/a::/b" gives "/a", an empty entry and "/b"; a PATH that is set but empty gives one empty
      // entry.
      folders.emplace_back(path->substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const char* folder : kPrepareFallbackFolders) folders.emplace_back(folder);
  return folders;
}

std::expected<std::filesystem::path, McpError> resolve_command(const std::string& command) {
  if (!command.empty() && command.front() == '/') return std::filesystem::path(command);
  // "." and ".." hold no slash, yet name folders, so they need their own test.
  if (command.empty() || command == "." || command == ".." || command.find('/') != std::string::npos) {
    return std::unexpected(invalid_user_config("命令必须是绝对路径或 PATH 中的程序名"));
  }
  for (const auto& folder : command_search_folders()) {
    const auto candidate = folder / command;
    if (prepare_regular_file(candidate)) return candidate;
  }
  return std::unexpected(invalid_user_config("未找到程序 " + command + "；请安装相应运行时，或填写可执行文件绝对路径"));
}

std::expected<std::filesystem::path, McpError> canonical_command_file(const std::filesystem::path& path) {
  struct stat info{};
  // stat follows links, so a dangling link also comes back unchanged.
  if (::stat(path.c_str(), &info) != 0) return path;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(invalid_user_config(ec.message()));
  if (!prepare_regular_file(canonical)) return std::unexpected(invalid_user_config("MCP 命令路径不是普通文件"));
  return canonical;
}

std::expected<config::McpStdioServerConfig, McpError> prepare_user_server(const oxv::Json& value) {
  oxv::Json server;
  if (value.is_object() && value.contains("mcpServers")) {
    const auto& servers = value["mcpServers"];
    if (!servers.is_object()) return std::unexpected(invalid_user_config("mcpServers 必须是对象"));
    if (servers.size() != 1) return std::unexpected(invalid_user_config("请一次添加一个 MCP 服务"));
    const auto entry = servers.begin();
    if (!entry.value().is_object()) return std::unexpected(invalid_user_config("MCP 服务必须是对象"));
    if (entry.value().contains("env")) {
      return std::unexpected(invalid_user_config("请将 env 明文改为 environment.variables 的 SecretRef 引用"));
    }
    server = entry.value();
    // The key under mcpServers decides the id, replacing any "id" inside the entry.
    server["id"] = user_server_id(entry.key());
  } else {
    if (!value.is_object()) return std::unexpected(invalid_user_config("MCP 配置必须是 JSON 对象"));
    server = value;
  }
  // Applies only when the whole member is absent; a timeouts object without startup_ms stays as
  // given.
  if (!server.contains("timeouts")) server["timeouts"] = oxv::Json{{"startup_ms", 120000}};
  if (auto id = server.find("id"); id != server.end() && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    // "notes" becomes "user.notes", while "user.notes" is kept, so preparing twice does not stack
    // the prefix.
    if (!text.starts_with("user.")) *id = "user." + text;
  }
  auto read = config::server_from_json_value(server);
  if (!read) return std::unexpected(invalid_user_config(read.error()));
  config::McpStdioServerConfig prepared = std::move(*read);

  auto resolved = resolve_command(prepared.command);
  if (!resolved) return std::unexpected(resolved.error());
  // The stem is taken before links are followed: npx is often a link to npx-cli.js, whose stem
  // would not match.
  const std::string stem = oxv::text::to_valid_utf8(resolved->stem().string());
  if (stem == "npx" || stem == "npm") {
    // The node beside npx is preferred, which keeps both from one installation; the search by name
    // is the fallback.
    std::filesystem::path node = resolved->parent_path() / "node";
    if (!prepare_regular_file(node)) {
      auto found = resolve_command("node");
      if (!found) return std::unexpected(found.error());
      node = *found;
    }
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*resolved, ec);
    if (ec) return std::unexpected(invalid_user_config(ec.message()));
    // A link ending at npx-cli.js gives the script directly. Otherwise /x/bin/npx leads to
    // /x/bin/node_modules/npm/bin/npx-cli.js.
    const std::filesystem::path script = canonical.extension() == ".js"
                                             ? canonical
                                             : resolved->parent_path() / "node_modules/npm/bin" / (stem + "-cli.js");
    if (!prepare_regular_file(script)) {
      return std::unexpected(invalid_user_config("找不到 npm/npx 的 JS 入口，请填写 node 与已安装 MCP 入口脚本"));
    }
    auto command = canonical_command_file(node);
    if (!command) return std::unexpected(command.error());
    prepared.command = command->string();
    // Node takes its script as first argument, so ["-y", "pkg"] becomes [script, "-y", "pkg"].
    prepared.args.insert(prepared.args.begin(), oxv::text::to_valid_utf8(script.string()));
  } else {
    auto command = canonical_command_file(*resolved);
    if (!command) return std::unexpected(command.error());
    prepared.command = command->string();
  }
  if (prepared.environment.inherit.empty()) {
    for (const char* name : kPrepareDefaultInherit) prepared.environment.inherit.emplace_back(name);
  }
  config::McpConfig single;
  single.schema_version = 1;
  // Pushed as a copy, since prepared is still returned after validation.
  single.servers.push_back(prepared);
  if (auto valid = validate_user_config(single); !valid) return std::unexpected(valid.error());
  return prepared;
}

}  // namespace mcp::user_config
