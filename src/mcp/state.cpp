/*
 * Decides whether the outcome of a connection attempt may still change a server's entries, and
 * turns the tool list a server reports into the redacted, renamed tools offered to runs. A caller
 * passes the generation it works for; the functions ending in _if_current compare it with the
 * table and change nothing when it no longer matches. They keep the generations lock until their
 * last table is written, so no bump can slip in between the check and the change. A failure clears
 * the server's tools and redactor, a success replaces its tools, and both finish by setting the
 * status.
 */
#include "mcp/state.h"

#include <limits>

#include <fmt/format.h>

#include "agent/brokers/approval.h"
#include "common/crypto.h"
#include "common/text.h"
#include "mcp/client.h"

namespace mcp::manager {

std::string_view state_name(McpServerState state) {
  switch (state) {
    case McpServerState::disabled: return "disabled";
    case McpServerState::disconnected: return "disconnected";
    case McpServerState::connecting: return "connecting";
    case McpServerState::connected: return "connected";
    case McpServerState::failed: return "failed";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state is left out.
  return "failed";
}

oxv::Json McpServerStatus::to_json() const {
  oxv::Json out{{"id", id}, {"state", state_name(state)}, {"tool_count", tool_count}};
  if (protocol_version) out["protocol_version"] = *protocol_version;
  if (server_name) out["server_name"] = *server_name;
  if (error) out["error"] = *error;
  if (warning) out["warning"] = *warning;
  return out;
}

McpServerStatus McpServerStatus::initial(const config::McpStdioServerConfig& config) {
  McpServerStatus status;
  status.id = config.id;
  status.state = config.startup == config::McpStartupMode::disabled ? McpServerState::disabled
                                                                    : McpServerState::disconnected;
  if (config.tools.empty()) status.warning = std::string(kNoToolsWarning);
  return status;
}

void ManagerState::track(const std::shared_ptr<client::StdioClient>& client) {
  std::lock_guard lock(live_mutex);
  // Expired entries are dropped on each registration, which keeps the list from growing with every
  // reconnect.
  std::erase_if(live_clients, [](const auto& weak) { return weak.expired(); });
  live_clients.push_back(client);
}

// Strong pointers are collected under the lock and closed after it is released: a slow close then
// does not block track(), and no client can be destroyed halfway through the loop.
void ManagerState::kill_live_clients() {
  std::vector<std::shared_ptr<client::StdioClient>> alive;
  {
    std::lock_guard lock(live_mutex);
    for (const auto& weak : live_clients) {
      if (auto client = weak.lock()) alive.push_back(std::move(client));
    }
  }
  for (const auto& client : alive) client->close();
}

std::uint64_t bump_connection_generation(ManagerState& state, const std::string& id) {
  auto table = state.generations.write_ignoring_poison();
  // A server seen for the first time starts at 0, so its first bump returns 1. At the maximum the
  // value stays put, since wrapping to 0 would make old generations look current again.
  std::uint64_t& value = (*table)[id];
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
  return value;
}

// The answer can be outdated as soon as the lock is released. A change that depends on it belongs
// in one of the _if_current functions, which hold the lock throughout.
bool is_connection_generation_current(ManagerState& state, const std::string& id, std::uint64_t generation) {
  auto table = state.generations.read_ignoring_poison();
  auto it = table->find(id);
  return it != table->end() && it->second == generation;
}

// The change runs under the statuses write lock, so it must not reach for that table itself. The
// returned status is a copy made under the same lock.
McpServerStatus set_status(ManagerState& state, const std::string& id,
                           const std::function<void(McpServerStatus&)>& change) {
  auto table = state.statuses.write_ignoring_poison();
  auto it = table->find(id);
  if (it == table->end()) {
    McpServerStatus fresh;
    fresh.id = id;
    it = table->emplace(id, std::move(fresh)).first;
  }
  change(it->second);
  return it->second;
}

std::optional<McpServerStatus> set_status_if_current(ManagerState& state, const std::string& id,
                                                     std::uint64_t generation,
                                                     const std::function<void(McpServerStatus&)>& change) {
  // A read lock is enough here: it keeps out bumps, which need the write lock, while set_status
  // takes the lock of its own table.
  auto generations = state.generations.read_ignoring_poison();
  auto it = generations->find(id);
  if (it == generations->end() || it->second != generation) return std::nullopt;
  return set_status(state, id, change);
}

bool fail_connection_if_current(ManagerState& state, const std::string& id, std::uint64_t generation,
                                const std::string& message) {
  auto generations = state.generations.write_ignoring_poison();
  auto it = generations->find(id);
  if (it == generations->end() || it->second != generation) return false;
  // Using up the generation makes the first failure final for this attempt: if 7 fails, the table
  // moves to 8, and a later report for 7, good or bad, is ignored.
  if (it->second != std::numeric_limits<std::uint64_t>::max()) ++it->second;
  clear_server_tools(state, id);
  clear_server_redactor(state, id);
  set_status(state, id, [&](McpServerStatus& s) {
    s.state = McpServerState::failed;
    s.tool_count = 0;
    s.error = message;
  });
  return true;
}

// Approvals are revoked before the table lock is taken, so the broker is not called with
// exposed_tools locked. The table is keyed by exposed name, hence the scan by server id.
void clear_server_tools(ManagerState& state, const std::string& id) {
  agent::approval::shared_broker()->revoke_mcp_server(id);
  auto table = state.exposed_tools.write_ignoring_poison();
  std::erase_if(*table, [&](const auto& entry) { return entry.second.server_id == id; });
}

void set_server_redactor(ManagerState& state, const std::string& id, oxv::redaction::SecretRedactor redactor) {
  (*state.redactors.write_ignoring_poison())[id] = std::move(redactor);
}

void clear_server_redactor(ManagerState& state, const std::string& id) { state.redactors.write_ignoring_poison()->erase(id); }

// Returns a copy usable after the lock is gone; a server without an entry gets a
// default-constructed redactor.
oxv::redaction::SecretRedactor server_redactor(ManagerState& state, const std::string& id) {
  auto table = state.redactors.read_ignoring_poison();
  auto it = table->find(id);
  return it == table->end() ? oxv::redaction::SecretRedactor() : it->second;
}

namespace {

std::string sanitize_tool_name_part(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      // Setting bit 0x20 lowers an ASCII capital ('A' 0x41 becomes 'a' 0x61) and leaves small
      // letters as they are.
      out.push_back(letter ? static_cast<char>(c | 0x20) : static_cast<char>(c));
      in_run = false;
    } else if (c >= 0x80 && c < 0xC0) {
      // A continuation byte belongs to the character that began the run.
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  // Outer underscores are trimmed, so "-Get Info!" gives "get_info"; a text with no ASCII letter
  // or digit gives an empty part.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string exposed_tool_name(std::string_view server_id, std::string_view tool_name) {
  std::string key(server_id);
  // The zero byte marks where the id ends, so "ab" + "c" and "a" + "bc" hash differently. The
  // digest covers the unsanitized names and thus separates tools whose readable parts come out
  // equal.
  key.push_back('\0');
  key.append(tool_name);
  const std::string digest = oxv::crypto::sha256_hex(key);
  const std::string suffix = "__" + digest.substr(0, 10);
  std::string base = "mcp__" + sanitize_tool_name_part(server_id) + "__" + sanitize_tool_name_part(tool_name);
  // The suffix takes 12 bytes, which leaves 52 for the base and 64 for the whole name. Cutting by
  // bytes is harmless because the base is pure ASCII.
  if (base.size() > 64 - suffix.size()) base.resize(64 - suffix.size());
  return base + suffix;
}

ExposedProvider exposed_tool_provider(ManagerState& state, const std::string& server_id) {
  ExposedProvider out{"mcp:" + server_id, std::nullopt};
  {
    // The inner scope releases this lock before the digests lock is taken, so the two are never
    // held together here.
    auto owners = state.market_owners.read_ignoring_poison();
    if (auto owner = owners->find(server_id); owner != owners->end()) out.module_id = "mcp:" + owner->second;
  }
  auto digests = state.provider_digests.read_ignoring_poison();
  if (auto digest = digests->find(server_id); digest != digests->end()) out.digest = digest->second;
  return out;
}

InstallResult replace_server_tools_if_current(ManagerState& state, const config::McpStdioServerConfig& config,
                                              std::uint64_t generation, const std::vector<oxv::Json>& tools,
                                              const oxv::redaction::SecretRedactor& redactor) {
  auto generations = state.generations.read_ignoring_poison();
  auto current = generations->find(config.id);
  if (current == generations->end() || current->second != generation) return {};
  std::vector<std::string> names;
  // Every reported tool is recorded here, including those the loop below leaves out, with secrets
  // masked in the name.
  for (const auto& tool : tools) names.push_back(redactor.redact_text(tool.value("name", std::string())));
  (*state.discovered_tool_names.write_ignoring_poison())[config.id] = std::move(names);
  std::uint64_t count = 0;
  {
    auto exposed = state.exposed_tools.write_ignoring_poison();
    std::erase_if(*exposed, [&](const auto& entry) { return entry.second.server_id == config.id; });
    const ExposedProvider provider = exposed_tool_provider(state, config.id);
    for (const auto& tool : tools) {
      const std::string remote = tool.value("name", std::string());
      // A name that redaction would alter contains a secret. It cannot be shown as it is, and a
      // masked name would not match the remote tool, so the tool is left out.
      if (redactor.redact_text(remote) != remote) continue;
      const config::McpApprovalPolicy policy = config.policy_for_tool(remote);
      if (policy == config::McpApprovalPolicy::deny) continue;
      oxv::Json schema = tool.value("inputSchema", oxv::Json::object());
      redactor.redact_value(schema);
      // The size is measured after redaction, on the compact form; exactly 262144 bytes still
      // passes.
      if (oxv::json::compact(schema).size() > 262144) continue;
      std::string text;
      if (tool.contains("description") && tool["description"].is_string()) {
        text = tool["description"].get<std::string>();
      } else if (tool.contains("title") && tool["title"].is_string()) {
        text = tool["title"].get<std::string>();
      } else {
        text = fmt::format("MCP 工具 {}", remote);
      }
      text = redactor.redact_text(text);
      std::string description(oxv::text::first_chars(fmt::format("远端 MCP 动作 `{}`。{}", remote, text), 4096));
      const std::string name = exposed_tool_name(config.id, remote);
      // When a server lists the same tool twice, the first entry wins and the count does not rise.
      if (exposed->contains(name)) continue;
      ExposedMcpTool entry;
      entry.exposed_name = name;
      entry.server_id = config.id;
      entry.remote_name = remote;
      entry.description = std::move(description);
      entry.provider_module_id = provider.module_id;
      entry.provider_digest = provider.digest;
      entry.input_schema = std::move(schema);
      entry.approval = policy;
      exposed->emplace(name, std::move(entry));
      ++count;
    }
  }
  // The count covers offered tools, not discovered ones: five reported with two denied gives 3.
  // Clearing the error removes what an earlier failed attempt left; the warning stays.
  set_status(state, config.id, [&](McpServerStatus& s) {
    s.state = McpServerState::connected;
    s.tool_count = count;
    s.error.reset();
  });
  return {true, count};
}

}  // namespace mcp::manager
