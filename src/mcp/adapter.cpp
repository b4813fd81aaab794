/*
 * Presents one tool of an MCP server as an agent tool. A call passes the local policy, argument
 * check and user approval, then goes through the manager to the server; its result is redacted and
 * converted into tool output. Browser tools take extra steps around the remote call: prepared
 * arguments, a possible second call after the user confirms a final action, and registration of
 * downloads and screenshots. A successful format conversion is also announced to the main window.
 * Cancellation is checked again after each wait for the user, before anything is sent.
 */
#include "mcp/adapter.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/builtin_tools.h"
#include "agent/tool_grants.h"
#include "common/text.h"
#include "mcp/browser_calls.h"
#include "mcp/content.h"
#include "mcp/manager.h"
#include "platform/shell.h"

namespace mcp::adapter {

namespace {

using agent::tool::AllowRequirements;
using agent::tool::Danger;
using agent::tool::ToolContext;
using agent::tool::ToolDangerClass;
using agent_records::tool::ToolError;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;
using config::McpApprovalPolicy;

constexpr const char* kCancelled = "MCP 工具调用已取消";

// Holds its own copy of the tool description, so the approval policy, schema and digest stay as
// they were when the adapter was made. The shared pointer keeps the manager alive as long as the
// adapter.
class McpToolAdapter : public agent::tool::Tool {
 public:
  McpToolAdapter(manager::ExposedMcpTool tool, std::shared_ptr<const manager::McpManager> manager)
      : tool_(std::move(tool)), manager_(std::move(manager)) {}

  std::string name() const override { return tool_.exposed_name; }
  std::string description() const override { return tool_.description; }
  oxv::Json params_schema() const override { return tool_.input_schema; }
  // Depends on the approval policy through access(), and so do the permissions and the danger
  // class below.
  Danger danger() const override { return agent::tool::mcp_tool_danger(access()); }
  std::string provider_module_id() const override { return tool_.provider_module_id; }
  std::optional<std::string> provider_digest() const override { return tool_.provider_digest; }
  std::optional<std::string> provider_version() const override { return std::nullopt; }
  std::vector<std::string> capabilities() const override {
    return agent::tool::mcp_tool_capabilities(tool_.server_id, tool_.remote_name);
  }
  std::vector<std::string> permissions() const override {
    return agent::tool::mcp_tool_permissions(tool_.server_id, danger());
  }
  ToolDangerClass danger_class() const override { return agent::tool::mcp_tool_danger_class(access()); }
  AllowRequirements allow_requirements() const override {
    return agent::tool::mcp_tool_allow_requirements(tool_.server_id);
  }
  // The context's cancel token is passed on to the manager's call, and so is a progress context.
  bool supports_cancel() const override { return true; }
  bool supports_progress() const override { return true; }
  // Null stands for a call without arguments and becomes an empty object; arrays, strings and
  // numbers are refused. An object passes unchanged, so running this again in execute does no harm
  // to arguments already prepared.
  ToolResult<oxv::Json> prepare_args(oxv::Json args, const ToolContext&) const override {
    if (args.is_null()) return oxv::Json::object();
    if (args.is_object()) return args;
    return agent_records::tool::tool_error("MCP 工具参数必须是 JSON 对象");
  }

  ToolResult<ToolOutput> execute(oxv::Json args, const ToolContext& context) const override {
    // Comes first, so a denied tool never prompts the user or reaches the server.
    if (tool_.approval == McpApprovalPolicy::deny) return agent_records::tool::tool_error("该 MCP 工具已被本地策略禁用");
    if (context.cancel.is_cancelled()) return agent_records::tool::tool_error(kCancelled);
    auto prepared = prepare_args(std::move(args), context);
    if (!prepared) return std::unexpected(prepared.error());
    oxv::Json arguments = std::move(*prepared);
    // "ask" prompts in every mode, "trusted" prompts unless the agent runs in full mode, and the
    // read-only policy does not prompt.
    const bool asks = tool_.approval == McpApprovalPolicy::ask ||
                      (tool_.approval == McpApprovalPolicy::trusted &&
                       context.approval_mode != agent::registry::AgentMode::full);
    if (asks) {
      if (auto refused = approve(arguments, context)) return std::unexpected(ToolError(*refused));
    }
    // The approval can wait a long time for the user, so a run cancelled meanwhile must be caught
    // here, before the remote call.
    if (context.cancel.is_cancelled()) return agent_records::tool::tool_error(kCancelled);
    const std::string trimmed(oxv::text::trim(context.tool_call_id));
    // Trimming serves only the emptiness test; a usable id is passed on untouched. A blank one is
    // replaced by the server and tool name, as in "mcp:user.files:read".
    const std::string call_id =
        trimmed.empty() ? fmt::format("mcp:{}:{}", tool_.server_id, tool_.remote_name) : context.tool_call_id;
    // Having a value marks this as a conversion call, even when the value is empty. A missing or
    // non-string plan_id therefore still leads to an announcement, under a plan id made up later.
    std::optional<std::string> converter_plan;
    if (tool_.server_id == kFormatConverterServerId && tool_.remote_name == "format_convert") {
      auto plan = arguments.find("plan_id");
      converter_plan = plan != arguments.end() && plan->is_string() ? plan->get<std::string>() : std::string();
    }
    // Built for this server before the call, because both error messages and results pass through
    // it.
    const oxv::redaction::SecretRedactor redactor = manager::server_redactor(manager_->state(), tool_.server_id);
    manager::ProgressContext progress{context.app, context.identity, tool_.exposed_name, tool_.server_id};
    const bool browser = tool_.server_id == kBrowserServerId;
    std::optional<browser_calls::BrowserCall> browser_call;
    if (browser) {
      auto prepared_call = browser_calls::prepare_browser_call(*manager_, tool_.server_id, tool_.remote_name, arguments, context);
      if (!prepared_call) return std::unexpected(prepared_call.error());
      // From here on the prepared arguments go to the server, while the call record also serves
      // the confirmation and the artifact registration.
      browser_call = std::move(*prepared_call);
    }
    auto result = call_remote(call_id, browser_call ? browser_call->arguments : arguments, progress, redactor, context);
    if (!result) return std::unexpected(result.error());
    // Only the browser tool pack's own results may ask for a final-action confirmation: the card and its
    // standing grant speak for the real browser, so any other server's result goes on unchanged.
    if (browser) {
      if (auto confirmed = confirm_final_action(*result, call_id, *browser_call, progress, redactor, context); !confirmed) {
        return std::unexpected(confirmed.error());
      }
      // Must follow the confirmation, which may have replaced the result: the artifact registered
      // is that of the final call. A failed registration fails the whole tool call.
      if (tool_.remote_name == "browser_download" || tool_.remote_name == "browser_screenshot") {
        auto registered = browser_calls::register_browser_artifact(*result, browser_call->run, tool_.remote_name,
                                                                   tool_.provider_module_id, tool_.provider_digest, context);
        if (!registered) return std::unexpected(registered.error());
      }
    }
    // Conversion with redaction comes last, so the browser steps above work on the unredacted
    // result and the announcement below on the converted output.
    auto output = content::into_tool_output_with_redactor(*result, redactor);
    if (output && converter_plan) announce_conversion(*output, *converter_plan, call_id, context);
    return output;
  }

 private:
  // The format converter's result event: only for an "ok" result with a trace id of 1 to 128 bytes.
  void announce_conversion(const ToolOutput& output, const std::string& plan_argument, const std::string& call_id,
                           const ToolContext& context) const {
    const oxv::Json& data = output.structured;
    // A missing "ok" reads as null and so counts as not successful.
    if (!data.is_object() || data.value("ok", oxv::Json()) != true) return;
    auto trace = data.find("trace_id");
    if (trace == data.end() || !trace->is_string()) return;
    const std::string trace_id(oxv::text::trim(trace->get<std::string>()));
    if (trace_id.empty() || trace_id.size() > 128) return;
    std::string plan_id(oxv::text::trim(plan_argument));
    // An empty plan id or one over 128 bytes is replaced, not shortened. Run "r1" with call "c7"
    // gives "agent:r1:c7".
    if (plan_id.empty() || plan_id.size() > 128) plan_id = fmt::format("agent:{}:{}", context.identity.run_id, call_id);
    if (context.app == nullptr) return;
    oxv::Json payload{{"schema_version", "oxformat-conversion-result/v1"},
                      {"plan_id", plan_id},
                      {"trace_id", trace_id},
                      {"tool_call_id", call_id},
                      {"result", data}};
    (void)context.app->emit_to("main", "agent://format_conversion_result", context.identity.stamp(std::move(payload)));
  }

  ToolResult<oxv::Json> call_remote(const std::string& call_id, const oxv::Json& arguments,
                                    const manager::ProgressContext& progress,
                                    const oxv::redaction::SecretRedactor& redactor, const ToolContext& context) const {
    auto result = manager_->call_tool(call_id, tool_.server_id, tool_.remote_name, arguments, progress, context.cancel);
    if (!result) {
      // The server's message is redacted before it becomes the tool error; code, retryable flag,
      // server id and tool name go into the details, so a caller can tell failures apart without
      // reading the text.
      ToolError error(redactor.redact_text(result.error().message));
      error.details = oxv::Json{{"code", result.error().code},
                                {"retryable", result.error().retryable},
                                {"server_id", tool_.server_id},
                                {"tool", tool_.remote_name}};
      return std::unexpected(std::move(error));
    }
    return std::move(*result);
  }

  // When the result asks for it: the user confirms the final action and the tool is called again with
  // the confirmation; the confirmed result replaces the first one.
  ToolResult<void> confirm_final_action(oxv::Json& result, const std::string& call_id,
                                        const browser_calls::BrowserCall& call, const manager::ProgressContext& progress,
                                        const oxv::redaction::SecretRedactor& redactor, const ToolContext& context) const {
    const auto request = browser_calls::confirmation_request(result);
    // No request in the result means the first result stands as it is.
    if (!request) return {};
    const auto outcome = context.confirm("browser_external_side_effect", "确认浏览器最终操作", request->text);
    if (!agent::approval::is_consent(outcome)) {
      // A refusal turns the call into an error, and the first result is not returned.
      return agent_records::tool::tool_error(std::string(agent::approval::refusal_text(outcome)));
    }
    if (context.cancel.is_cancelled()) return agent_records::tool::tool_error("浏览器操作已取消");
    const auto launch = manager_->browser_launch(tool_.server_id);
    if (!launch) return agent_records::tool::tool_error("Browser Tool Pack Host bridge is unavailable");
    if (!call.resolver) return agent_records::tool::tool_error("Browser artifact resolver is unavailable");
    // Starts again from the model's own arguments rather than those prepared for the first call,
    // and adds the confirmation id that the server gave in its result.
    auto prepared = launch->prepare_tool_arguments(tool_.remote_name, call.model_arguments, call.resolver.get(),
                                                   request->confirmation_id);
    if (!prepared) {
      ToolError error(prepared.error().message);
      error.details = oxv::Json{{"code", prepared.error().code}};
      return std::unexpected(std::move(error));
    }
    // The suffix gives the second call an id of its own, such as "c7:confirmed". Its result is not
    // searched for another request, so there is at most one confirmation per tool call.
    auto confirmed = call_remote(call_id + ":confirmed", *prepared, progress, redactor, context);
    if (!confirmed) return std::unexpected(confirmed.error());
    result = std::move(*confirmed);
    return {};
  }

  // Only the read-only policy counts as read access. A trusted tool still counts as having outside
  // effects: trust affects the prompting, not the danger class.
  agent::tool::McpToolAccess access() const {
    return tool_.approval == McpApprovalPolicy::read_only ? agent::tool::McpToolAccess::read_only
                                                          : agent::tool::McpToolAccess::external_side_effect;
  }

  // The refusal text, or nothing when the user approved.
  std::optional<std::string> approve(const oxv::Json& arguments, const ToolContext& context) const {
    std::vector<std::string> names;
    for (auto it = arguments.begin(); it != arguments.end() && names.size() < 12; ++it) names.push_back(it.key());
    // Gives the field names in the prompt an alphabetical order, whatever order the object
    // iterates in.
    std::sort(names.begin(), names.end());
    std::string text;
    if (names.empty()) {
      text = fmt::format("MCP 服务：{}\n工具：{}\n参数：无", tool_.server_id, tool_.remote_name);
    } else {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      text = fmt::format("MCP 服务：{}\n工具：{}\n参数字段：{}", tool_.server_id, tool_.remote_name, joined);
    }
    const std::string kind = fmt::format("mcp:{}:{}", tool_.server_id, tool_.remote_name);
    // Without an approval channel nobody can consent, so the call is refused rather than let
    // through.
    if (!context.approvals) return std::string(agent::approval::refusal_text(agent::approval::ApprovalOutcome::no_channel));
    std::optional<agent::approval::McpToolGrant> grant;
    // Only servers whose id begins with "user." come with an offer for a grant over the server's
    // tools; for others the prompt covers this call alone. Denied tools are left out of the offer.
    if (tool_.server_id.starts_with("user.")) {
      agent::approval::McpToolGrant offer;
      offer.server_id = tool_.server_id;
      // The guard on the exposed tools ends with this block. It must not reach the prompt below,
      // which may wait for the user while others need the table.
      auto exposed = manager_->state().exposed_tools.read_ignoring_poison();
      for (const auto& [name, entry] : *exposed) {
        if (entry.server_id == tool_.server_id && entry.approval != McpApprovalPolicy::deny) offer.tools.push_back(entry.remote_name);
      }
      grant = std::move(offer);
    }
    const auto outcome = context.approvals->ask_with_mcp(context.app, context.identity, kind, "调用外部 MCP 工具", text,
                                                         context.cancel, std::move(grant));
    if (agent::approval::is_consent(outcome)) return std::nullopt;
    return std::string(agent::approval::refusal_text(outcome));
  }

  manager::ExposedMcpTool tool_;
  std::shared_ptr<const manager::McpManager> manager_;
};

}  // namespace

agent::registry::ToolPtr make_tool_adapter(manager::ExposedMcpTool tool,
                                           std::shared_ptr<const manager::McpManager> manager) {
  return std::make_shared<McpToolAdapter>(std::move(tool), std::move(manager));
}

}  // namespace mcp::adapter
