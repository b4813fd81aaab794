/*
 * Gives the model two tools over a shared manager: one reports, saves and removes the user's
 * server configurations, the other starts a configured server. Each change follows one path: check
 * the arguments, prepare the exact configuration, show it for consent, look at cancellation again,
 * and only then call the manager. The object the user was shown is the one acted on, so
 * preparation must come before consent. A save does not connect; its output names the connect tool
 * as the next step.
 */
#include "mcp/manage_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/brokers/approval.h"
#include "common/crypto.h"
#include "common/text.h"
#include "mcp/manager.h"
#include "mcp/state.h"
#include "mcp/user_config.h"
#include "mcp/user_prepare.h"

namespace mcp::manage_tools {

namespace {

using agent::tool::Danger;
using agent::tool::ToolContext;
using agent::tool::ToolDangerClass;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;
using oxv::Json;

constexpr const char* kManageDescription =
    "管理沃凡缇自己的 MCP 扩展。status 返回配置位置、服务和状态；save/remove 由本工具展示精确配置并等待 Host "
    "审批，直接调用，不要再要求用户文字确认。server 参数有完整 schema；command 可用 node/npx，Host 负责定位、"
    "解析符号链接和补齐 PATH，不传 env 明文。保存不等于连接；用户要求安装接入时继续调用 mcp_connect，只有用户"
    "要求仅保存才停止。tools 是精确远端 ID 策略，空数组可发现但不授权调用。不要运行其他客户端 setup 或索要配置截图。";
constexpr const char* kConnectDescription =
    "连接当前目录中的精确 MCP 服务。直接调用本工具；Host 自动计算可执行文件 SHA-256、展示服务 ID/命令/完整参数"
    "并等待用户审批，批准后继续连接。不要自行读取哈希、要求先回复确认连接或绕过审批。拒绝、取消或真实连接错误时报告原因。";
constexpr const char* kChangeCancelled = "MCP 配置修改已取消";
constexpr const char* kConnectCancelled = "MCP 连接已取消";

// One minimum serves all the fields of a call; only the maximum varies. {"startup_ms", 300000}
// with minimum 100 becomes an integer property from 100 to 300000. The limits use minimum 0,
// because 0 there means unlimited.
Json manage_bounded_integers(std::initializer_list<std::pair<const char*, std::uint64_t>> fields, std::uint64_t minimum) {
  Json properties = Json::object();
  for (const auto& [name, maximum] : fields) {
    properties[name] = Json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
  }
  return properties;
}

// Deliberately narrower than the configuration record: startup offers only on_demand and approval
// only ask, though the record has more values, and a secret can only be an environment reference.
// Closing each object with additionalProperties keeps out unknown keys such as a plain "env".
Json manage_server_object_schema() {
  Json secret_ref{{"oneOf", Json::array({Json{{"type", "object"},
                                              {"properties", Json{{"source", Json{{"const", "environment"}}},
                                                                  {"name", Json{{"type", "string"}}}}},
                                              {"required", Json::array({"source", "name"})},
                                              {"additionalProperties", false}}})}};
  Json variable{{"type", "object"},
                {"properties", Json{{"name", Json{{"type", "string"}}}, {"value", secret_ref}}},
                {"required", Json::array({"name", "value"})},
                {"additionalProperties", false}};
  Json tool_policy{{"type", "object"},
                   {"properties", Json{{"id", Json{{"type", "string"}}},
                                       {"approval", Json{{"type", Json::array({"string", "null"})},
                                                         {"enum", Json::array({"ask", nullptr})}}}}},
                   {"required", Json::array({"id"})},
                   {"additionalProperties", false}};
  Json properties = Json::object();
  properties["id"] = Json{{"type", "string"}, {"description", "服务 ID，如 user.rea；原生配置也可用外层 server_id 提供"}};
  properties["transport"] = Json{{"type", "string"}, {"enum", Json::array({"stdio"})}};
  properties["command"] =
      Json{{"type", "string"}, {"description", "可执行文件绝对路径或程序名，例如 npx；Host 自动定位并解析符号链接"}};
  properties["args"] = Json{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  properties["cwd"] = Json{{"type", Json::array({"string", "null"})}};
  properties["startup"] = Json{{"type", "string"}, {"enum", Json::array({"on_demand"})}};
  properties["approval"] = Json{{"type", "string"}, {"enum", Json::array({"ask"})}};
  properties["timeouts"] =
      Json{{"type", "object"},
           {"properties", manage_bounded_integers({{"startup_ms", 300000}, {"call_ms", 3600000}, {"shutdown_ms", 60000}}, 100)},
           {"additionalProperties", false}};
  properties["environment"] = Json{
      {"type", "object"},
      {"description", "通常省略，Host 自动补齐运行时 PATH；禁止 env 明文凭据"},
      {"properties",
       Json{{"inherit", Json{{"type", "array"},
                             {"items", Json{{"type", "string"}}},
                             {"description", "非敏感环境变量名称数组，例如 [PATH,LANG]，不能是布尔值"}}},
            {"variables", Json{{"type", "array"},
                               {"items", variable},
                               {"description",
                                "引用数组，例如 [{name:API_KEY,value:{source:environment,name:REA_API_KEY}}]；禁止明文值"}}}}},
      {"additionalProperties", false}};
  properties["limits"] = Json{
      {"type", "object"},
      {"description", "可选资源上限，省略用默认（内存 4096MB、Windows 进程数 64、Unix 文件句柄 1024、CPU 不限）；0 表示不限"},
      {"properties", manage_bounded_integers({{"memory_mb", 1048576},
                                       {"cpu_seconds", 2592000},
                                       {"max_processes", 4096},
                                       {"max_open_files", 65536}},
                                      0)},
      {"additionalProperties", false}};
  properties["tools"] = Json{{"type", "array"},
                             {"description", "精确获授权远端工具 ID；空数组可连接和发现，但不会授权调用"},
                             {"items", tool_policy}};
  // Only the command is required. The id may be absent because save can fill it in from the outer
  // server_id.
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Json::array({"command"})},
              {"additionalProperties", false}};
}

// The server may be given directly or inside an "mcpServers" object. That object is limited to
// exactly one entry, since one call saves, and asks consent for, one server.
Json manage_schema() {
  const Json server = manage_server_object_schema();
  Json wrapper{{"type", "object"},
               {"properties", Json{{"mcpServers", Json{{"type", "object"},
                                                       {"minProperties", 1},
                                                       {"maxProperties", 1},
                                                       {"additionalProperties", server}}}}},
               {"required", Json::array({"mcpServers"})},
               {"additionalProperties", false}};
  Json properties = Json::object();
  properties["action"] = Json{{"type", "string"}, {"enum", Json::array({"status", "save", "remove"})}};
  properties["server"] = Json{
      {"description", "save 必填。推荐 {id:user.rea,command:npx,args:[-y,rea-agents@6.4.0,mcp],tools:[]}；也可单个 mcpServers 导入，不传 env"},
      {"anyOf", Json::array({server, std::move(wrapper)})}};
  properties["server_id"] =
      Json{{"type", "string"}, {"description", "remove 必填；save 可提供服务 ID，必须与 server 中的服务 ID 一致"}};
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Json::array({"action"})},
              {"additionalProperties", false}};
}

// Folds the code into the text as "code: message". The connect tool uses coded_failure instead,
// which keeps the code and the retry flag as separate data.
std::unexpected<agent_records::tool::ToolError> manage_failure(const McpError& error) {
  return agent_records::tool::tool_error(error.to_string());
}

// Keeps no configuration of its own: each status, save or remove asks the manager again, so one
// instance can serve many calls without going stale.
class McpManageTool : public agent::tool::Tool {
 public:
  explicit McpManageTool(std::shared_ptr<const manager::McpManager> manager) : manager_(std::move(manager)) {}

  std::string name() const override { return "mcp_manage"; }
  std::string description() const override { return kManageDescription; }
  Json params_schema() const override {
    // Built once: the schema depends on nothing that changes while the program runs.
    static const Json cached = manage_schema();
    return cached;
  }
  Danger danger() const override { return Danger::safe; }
  std::string provider_module_id() const override { return std::string(kMcpProvider); }
  std::optional<std::string> provider_digest() const override { return std::nullopt; }
  std::optional<std::string> provider_version() const override { return std::nullopt; }
  std::vector<std::string> permissions() const override { return {"external_side_effect"}; }
  // Consent is not left to this class alone: save and remove ask for it themselves through
  // approve, while status runs without asking.
  ToolDangerClass danger_class() const override { return ToolDangerClass::privileged; }

  ToolResult<ToolOutput> execute(Json args, const ToolContext& context) const override {
    // Arguments that are not an object are treated like a missing action, so the save and remove
    // paths can rely on having an object.
    const Json* action_value = args.is_object() && args.contains("action") ? &args["action"] : nullptr;
    if (action_value == nullptr || !action_value->is_string()) return agent_records::tool::tool_error("缺少 action");
    const std::string action = action_value->get<std::string>();
    // Status changes nothing, so it works in read-only mode and after a cancellation. An unknown
    // action passes through these checks too, and in read-only mode gets that refusal rather than
    // the "unknown" message.
    if (action != "status") {
      if (context.approval_mode == agent::registry::AgentMode::read_only) {
        return agent_records::tool::tool_error("只读模式不允许修改 MCP 配置");
      }
      if (context.cancel.is_cancelled()) return agent_records::tool::tool_error(kChangeCancelled);
    }
    if (action == "status") return status_output(std::nullopt);
    if (action == "save") return save(args, context);
    if (action == "remove") return remove(args, context);
    return agent_records::tool::tool_error("未知 MCP 操作");
  }

 private:
  // Nothing is written until the server has been prepared, its id checked and the user has agreed.
  // The value passed to the manager is the prepared one, not the model's raw input.
  ToolResult<ToolOutput> save(const Json& args, const ToolContext& context) const {
    if (!args.contains("server")) return agent_records::tool::tool_error("缺少 server");
    Json server = args["server"];
    std::optional<std::string> given;
    if (auto it = args.find("server_id"); it != args.end() && it->is_string()) given = it->get<std::string>();
    // The outer id is filled in only for a bare server object without an id. An "mcpServers"
    // import carries its own name, and an explicit id is left alone, so that a contradiction
    // reaches the check below instead of being overwritten.
    if (given && server.is_object() && !server.contains("mcpServers") && !server.contains("id")) {
      server["id"] = user_config::user_server_id(*given);
    }
    auto prepared = user_config::prepare_user_server(server);
    if (!prepared) return manage_failure(prepared.error());
    // Both sides are compared in the form user_server_id produces, so an outer id in its raw form
    // is not refused merely for being written differently from the prepared one.
    if (given && user_config::user_server_id(*given) != prepared->id) {
      return manage_failure(user_config::invalid_user_config("server_id 必须与 server 中的服务 ID 一致"));
    }
    // The user sees the prepared configuration, including whatever preparation changed in it. Its
    // hash is part of the approval scope, so changing a single argument gives another scope, and
    // consent to one configuration does not cover the other.
    const std::string text = oxv::json::pretty(prepared->to_json_value());
    if (auto refused = approve("mcp.config.save:" + oxv::crypto::sha256_hex(text), "保存沃凡缇 MCP 扩展", text, context)) {
      return std::unexpected(std::move(*refused));
    }
    if (auto saved = manager_->save_user_server(*prepared); !saved) return manage_failure(saved.error());
    auto output = status_output(prepared->id);
    // Said beside the next step, so the model does not report a connected server as usable when its
    // configuration authorises none of its tools.
    if (output && prepared->tools.empty()) {
      output->structured["warnings"] = Json::array({std::string(manager::kNoToolsWarning)});
    }
    return output;
  }

  // The id must equal a stored one exactly; unlike save, this path does not convert it first.
  ToolResult<ToolOutput> remove(const Json& args, const ToolContext& context) const {
    auto it = args.find("server_id");
    if (it == args.end() || !it->is_string()) return agent_records::tool::tool_error("缺少 server_id");
    const std::string id = it->get<std::string>();
    auto users = manager_->user_servers();
    if (!users) return manage_failure(users.error());
    const auto found = std::find_if(users->servers.begin(), users->servers.end(),
                                    [&](const config::McpStdioServerConfig& s) { return s.id == id; });
    // The search covers only the user's servers, so an id from elsewhere is refused here, before a
    // dialog opens.
    if (found == users->servers.end()) return agent_records::tool::tool_error("只能移除用户添加的 MCP 服务");
    // Consent is asked for the configuration as stored now, not for the bare id. If the entry is
    // edited later its text has another hash, and so another scope.
    const std::string text = oxv::json::pretty(found->to_json_value());
    if (auto refused = approve("mcp.config.remove:" + oxv::crypto::sha256_hex(text), "移除沃凡缇 MCP 扩展", text, context)) {
      return std::unexpected(std::move(*refused));
    }
    if (auto removed = manager_->remove_user_server(id); !removed) return manage_failure(removed.error());
    return status_output(std::nullopt);
  }

  // An empty result means go ahead; a value is the refusal to hand back. Save and remove both pass
  // through here right before their write.
  static std::optional<agent_records::tool::ToolError> approve(const std::string& kind, std::string_view title,
                                                       const std::string& text, const ToolContext& context) {
    const auto outcome = context.confirm(kind, title, text);
    if (!agent::approval::is_consent(outcome)) {
      return agent_records::tool::ToolError(std::string(agent::approval::refusal_text(outcome)));
    }
    // The dialog can stay open for long and the run may be cancelled meanwhile, so consent alone
    // is not enough to go on.
    if (context.cancel.is_cancelled()) return agent_records::tool::ToolError(kChangeCancelled);
    return std::nullopt;
  }

  // The common answer of all three actions. It reads the user's servers again, so after a save or
  // a removal it shows what the manager now holds, not what the call asked for. If that read fails
  // after a successful change, the call returns an error although the change was made.
  ToolResult<ToolOutput> status_output(const std::optional<std::string>& saved) const {
    auto users = manager_->user_servers();
    if (!users) return manage_failure(users.error());
    Json statuses = Json::array();
    for (const auto& status : manager_->statuses()) statuses.push_back(status.to_json());
    Json discovered = Json::object();
    for (const auto& [id, names] : manager_->user_discovered_tools()) discovered[id] = names;
    Json out = Json::object();
    // A Linux path may hold arbitrary bytes, while a JSON string has to be valid UTF-8.
    out["config_path"] = oxv::text::to_valid_utf8(user_config::user_config_path().string());
    out["config"] = users->to_json_value();
    out["statuses"] = std::move(statuses);
    out["discovered_tools"] = std::move(discovered);
    // These three entries are constant, whichever action ran. They tell the model when a change
    // becomes visible, so it does not expect new tools within the same step.
    out["catalog_refresh"] = "next_agent_step";
    out["new_provider_grants"] = "next_agent_run";
    out["saved_does_not_mean_connected"] = true;
    // With no saved id, both this entry and next_action are null, so status and remove do not
    // steer the model towards connecting anything.
    out["saved_server_id"] = saved ? Json(*saved) : Json();
    out["next_action"] =
        saved ? Json{{"tool", "mcp_connect"},
                     {"arguments", Json{{"server_id", *saved}}},
                     {"approval", "host_tool"},
                     {"instruction",
                      "用户要求安装或接入时继续调用此工具；Host 自动核对 SHA-256 并等待审批，不要手动读取哈希或另要文字确认。用户要求只保存时不连接。"}}
              : Json();
    ToolOutput output;
    output.structured = std::move(out);
    return output;
  }

  std::shared_ptr<const manager::McpManager> manager_;
};

// The servers it may start are fixed when it is built. The same list feeds the schema's enum and
// the check in execute, so what is offered and what is accepted cannot drift apart.
class McpConnectTool : public agent::tool::Tool {
 public:
  McpConnectTool(std::shared_ptr<const manager::McpManager> manager, std::vector<std::string> connectable)
      : manager_(std::move(manager)), connectable_(std::move(connectable)) {}

  std::string name() const override { return "mcp_connect"; }
  std::string description() const override { return kConnectDescription; }
  Json params_schema() const override {
    // Built on each call, unlike the manage tool's cached schema: the enum belongs to this
    // instance, and a static copy would show the first instance's servers to all the others.
    return Json{{"type", "object"},
                {"properties", Json{{"server_id", Json{{"type", "string"},
                                                       {"enum", connectable_},
                                                       {"description", "当前 Host 配置中已启用且尚未连接的精确 MCP server ID"}}}}},
                {"required", Json::array({"server_id"})},
                {"additionalProperties", false}};
  }
  Danger danger() const override { return Danger::safe; }
  std::string provider_module_id() const override { return std::string(kMcpProvider); }
  std::optional<std::string> provider_digest() const override { return std::nullopt; }
  std::optional<std::string> provider_version() const override { return std::nullopt; }
  std::vector<std::string> permissions() const override { return {"process_spawn"}; }
  ToolDangerClass danger_class() const override { return ToolDangerClass::privileged; }
  bool supports_cancel() const override { return true; }
  bool supports_progress() const override { return false; }

  // The order matters: membership, preparation, grants, consent, then the connect. The grants come
  // before the dialog so that the user is not asked about a server this run could not use.
  ToolResult<ToolOutput> execute(Json args, const ToolContext& context) const override {
    const Json* value = args.is_object() && args.contains("server_id") ? &args["server_id"] : nullptr;
    if (value == nullptr || !value->is_string()) return agent_records::tool::tool_error("server_id 必须是当前列表中的字符串");
    const std::string id = value->get<std::string>();
    // The enum in the schema only describes the choice; this check enforces it for whatever id
    // arrives. With an empty list every id is refused.
    if (std::find(connectable_.begin(), connectable_.end(), id) == connectable_.end()) {
      return agent_records::tool::tool_error("该 MCP 服务不在当前可连接列表中");
    }
    if (context.cancel.is_cancelled()) return agent_records::tool::tool_error(kConnectCancelled);
    auto preparation = manager_->prepare_connect(id);
    if (!preparation) return coded_failure(preparation.error());
    if (auto refused = refusal_by_grants(*preparation, context)) return coded_failure(*refused);
    // Scope and detail come from the same preparation that connect_prepared receives below, which
    // ties the consent to what is started. Preparing again after the dialog would break that tie.
    const auto outcome = context.confirm(preparation->scope, "启动本地 MCP 服务", preparation->detail);
    if (!agent::approval::is_consent(outcome)) {
      return agent_records::tool::tool_error(std::string(agent::approval::refusal_text(outcome)));
    }
    // Second look at the cancellation: the first spares a cancelled run the preparation and the
    // dialog, this one keeps a run cancelled during the dialog from starting a process.
    if (context.cancel.is_cancelled()) return agent_records::tool::tool_error(kConnectCancelled);
    auto status = manager_->connect_prepared(*preparation);
    if (!status) return coded_failure(status.error());
    ToolOutput output;
    output.structured =
        Json{{"connected", true}, {"server", status->to_json()}, {"catalog_refresh", "next_agent_step"}};
    return output;
  }

 private:
  // A server none of whose authorised tools the run's grants admit would start (after the user approved
  // it) only to stay unusable in this run; the call says so before the user is asked. The grants are
  // read with the user's servers as they are now, as the run reads them after the connect, and the
  // tools' names and provider as the host will expose them. A configuration that authorises no tool
  // connects for discovery as before.
  std::optional<McpError> refusal_by_grants(const manager::McpConnectPreparation& preparation,
                                            const ToolContext& context) const {
    // A context without grants sets no restriction here, so the connect goes on to the consent
    // dialog.
    if (context.tool_grants == nullptr) return std::nullopt;
    const agent::registry::ToolGrantPolicy grants = context.tool_grants->with_current_user_mcp_providers();
    const config::McpStdioServerConfig& server = preparation.configuration;
    const manager::ExposedProvider provider = manager::exposed_tool_provider(manager_->state(), server.id);
    std::optional<std::string_view> reason;
    // One admitted tool is enough to connect. With tool a set to deny, b refused by the grants and
    // c admitted, a is skipped, b leaves a reason, and c ends the search with no refusal. Were c
    // refused as well, its reason would be the one reported, as the last one found.
    for (const auto& tool : server.tools) {
      if (server.policy_for_tool(tool.id) == config::McpApprovalPolicy::deny) continue;
      reason = grants.denial_reason(manager::exposed_tool_name(server.id, tool.id), provider.module_id, provider.digest);
      if (!reason) return std::nullopt;
    }
    // Reached without a reason only if no tool is listed or each one is set to deny; such a server
    // may still be connected for discovery.
    if (!reason) return std::nullopt;
    return McpError("mcp_connect_not_granted",
                    fmt::format("当前项目的工具授权不允许使用 MCP 服务 {} 的工具（{}），未启动该服务", server.id, *reason));
  }

  // The text holds the message alone; the code and the retry flag travel in the details, where a
  // caller can read them without parsing the text.
  static std::unexpected<agent_records::tool::ToolError> coded_failure(const McpError& error) {
    agent_records::tool::ToolError out(error.message);
    out.details = Json{{"code", error.code}, {"retryable", error.retryable}};
    return std::unexpected(std::move(out));
  }

  std::shared_ptr<const manager::McpManager> manager_;
  // A snapshot taken at construction: it does not follow later connects or saves, so a changed
  // list needs a new tool object.
  std::vector<std::string> connectable_;
};

}  // namespace

agent::registry::ToolPtr make_manage_tool(std::shared_ptr<const manager::McpManager> manager) {
  return std::make_shared<McpManageTool>(std::move(manager));
}

agent::registry::ToolPtr make_connect_tool(std::shared_ptr<const manager::McpManager> manager,
                                           std::vector<std::string> connectable) {
  return std::make_shared<McpConnectTool>(std::move(manager), std::move(connectable));
}

}  // namespace mcp::manage_tools
