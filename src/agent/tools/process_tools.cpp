/*
 * Lets the model start, poll, feed, read and cancel supervised processes held in a task registry.
 * The calls on an existing task share one path: decode the arguments, check the task id, find the
 * registry and the owner, call the registry, then encode its record or turn its error into text. A
 * start instead works out the identity of the command first and puts it on an approval card; the
 * registry is reached only after consent. Input to a task that reads it as code needs consent too.
 * The tools keep no state of their own between calls, so the task id and the owner link one call
 * to the next.
 */
#include "agent/tools/process_tools.h"

#include <fmt/format.h>

#include "agent/brokers/approval.h"
#include "agent_records/service_registry.h"
#include "common/fs.h"
#include "common/redaction.h"
#include "common/text.h"
#include "office_store/session.h"
#include "process/launch.h"

namespace agent::tools::process {
namespace {

using oxv::Json;
using agent_records::tool::tool_error;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;

// The name the registry is resolved by among the context's services; the host has to register it
// under the same one.
constexpr std::string_view kServiceId = "service.process_tasks";

Json pt_task_id_property() { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxTaskIdBytes}}; }

// Closes the object to undeclared properties, in line with the parameter records of this
// namespace, which refuse unknown keys when decoding.
Json pt_schema(Json properties, std::vector<std::string> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

// Takes the arguments by const reference, so a caller can still look at the raw JSON after
// decoding. ProcessStartTool::execute relies on this to see whether a timeout was given.
template <class T>
ToolResult<T> pt_decode(const Json& args) {
  auto decoded = oxv::decode<T>(args);
  if (!decoded) return tool_error("进程任务参数无效：" + decoded.error());
  return std::move(*decoded);
}

std::unexpected<agent_records::tool::ToolError> pt_registry_error(const process_task::ProcessTaskError& error) {
  return tool_error(error.display());
}

// Encoding can throw, and the catch turns that into an ordinary tool error, so that the exception
// does not leave the tool's execute.
template <class Record>
ToolResult<ToolOutput> pt_output(const Record& record) {
  ToolOutput out;
  try {
    out.structured = oxv::encode(record);
  } catch (const std::exception& e) {
    return tool_error(std::string("进程任务结果编码失败：") + e.what());
  }
  return out;
}

ToolOutput pt_value(Json value) {
  ToolOutput out;
  out.structured = std::move(value);
  return out;
}

// Decode, check the id, then find the registry and the owner: the steps every task tool shares.
struct TaskCall {
  std::shared_ptr<process_task::ProcessTaskRegistry> registry;
  process_task::ProcessTaskOwner owner;
};

// The registry comes first, so when it is unavailable the session lookup in task_owner is not
// made.
ToolResult<TaskCall> pt_task_call(const tool::ToolContext& context) {
  auto registry = process_registry(context);
  if (!registry) return tool_error(registry.error());
  return TaskCall{std::move(*registry), task_owner(context)};
}

// For text shown to the user or put into JSON: a path on disk may hold bytes that are not valid
// UTF-8.
std::string pt_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// Arguments that lead through a link to something outside the workspace: shown as what they reach,
// since the text alone would not tell the user.
std::string pt_link_lines(const process_task::ProcessStartRequest& request, const std::filesystem::path& workspace) {
  // The workspace is resolved first because the targets below are canonical too; comparing them
  // with a root that itself leads through a link would make inner files look like outer ones. If
  // it cannot be resolved, no lines are added.
  auto root = oxv::fs::canonical(workspace);
  if (!root) return {};
  std::filesystem::path workdir = *root;
  // A workdir that does not resolve leaves the root as the base, and this function reports no
  // error for it.
  if (auto resolved = process_task::resolve_workdir(*root, request.workdir)) workdir = *resolved;
  std::string lines;
  for (std::size_t i = 0; i < request.args.size(); ++i) {
    const std::string& arg = request.args[i];
    if (arg.empty()) continue;
    // A relative argument is tried from the working directory. Arguments are not known to be
    // paths: one such as "-v" becomes a file name there, and when no such file exists the
    // canonical lookup fails and the argument is skipped.
    const std::filesystem::path candidate = arg.starts_with('/') ? std::filesystem::path(arg) : workdir / arg;
    auto target = oxv::fs::canonical(candidate);
    if (!target || oxv::fs::is_within(*target, *root)) continue;
    // With the workspace at /w and "out" a link to /data/x, the candidate /w/out differs from its
    // target and is reported. The argument "/data/x" equals its target, and "../x" normalises to
    // /x, so both are left out when no link is on the way: the argument list already shows where
    // they lead.
    if (*target == oxv::fs::normalize_lexical(candidate)) continue;  // named as it is, no link on the way
    lines += fmt::format("\n参数 {} 经链接指向工作区外：{} → {}", i + 1, oxv::text::quoted(arg),
                         oxv::text::quoted(pt_display(*target)));
  }
  return lines;
}

// Every variable the request passes, a secret-looking one's value masked; a PATH of its own said
// apart, and what the program itself sets said not to be the request's.
std::string pt_environment_lines(const std::map<std::string, std::string>& environment) {
  std::string lines = "\n传入的环境变量：";
  if (environment.empty()) lines += "无";
  bool first = true;
  for (const auto& [name, value] : environment) {
    // Either test is enough to mask the value. The name is still shown, so the user sees that such
    // a variable is passed.
    const bool secret = process_task::is_credential_environment_name(name) || oxv::redaction::name_looks_secret(name);
    // Quoted: a value with a line feed cannot pass for another line of the card.
    lines += fmt::format("{}{}={}", first ? "" : "；", name, secret ? "***" : oxv::text::quoted(value));
    first = false;
  }
  // Compared with the PATH that an empty request would get. When that default cannot be worked
  // out, the line is shown all the same with an empty default, rather than leaving the difference
  // unsaid.
  if (auto path = environment.find("PATH"); path != environment.end()) {
    auto standard = process_task::sanitized_environment({});
    if (!standard || (*standard)["PATH"] != path->second)
      lines += fmt::format("\nPATH 与程序默认的不同：{}（默认 {}）", oxv::text::quoted(path->second),
                           standard ? (*standard)["PATH"] : std::string());
  }
  lines += "\n程序自己为命令设置的变量（默认的 PATH、TMPDIR、LANG、LC_ALL、LC_CTYPE、TZ 及隔离中的临时主目录）不属于本次请求";
  return lines;
}

// The card of one write to a task whose standard input is code: the task, its program, the bytes as
// they will be written (escaped, so that nothing in them reads as another line of the card), and whether
// the write closes the input.
std::string pt_input_detail(const std::string& task_id, const process_task::ProcessInputTarget& target,
                            const InputParams& params) {
  // ProcessInputTool::execute asks for this card only when there is data or the input is to be
  // closed. The text therefore has three cases: content alone, content followed by closing, and
  // closing alone, where no content line appears but the interpreter may still run what it has
  // already read.
  std::string detail = fmt::format("任务：{}\n程序：{}", task_id, process_task::code_shown(target.program));
  if (!params.data.empty())
    detail += fmt::format("\n将写入标准输入并作为代码运行的内容（{} 字节）：{}", params.data.size(),
                          process_task::code_shown(params.data));
  // Closing is stated even without data, because the end of input can be what sets the code read
  // so far running.
  if (params.eof)
    detail += params.data.empty() ? "\n将关闭标准输入（不写入内容）：解释器随即运行它已读到的代码"
                                  : "\n写入后关闭标准输入：解释器随即运行它已读到的代码";
  else
    detail += "\n写入后标准输入保持打开";
  return detail;
}

}  // namespace

const oxv::Record<PollParams>& record_fields(oxv::Of<PollParams>) {
  using P = PollParams;
  // A first poll needs the task id alone, as both cursors default to 0. Since unknown keys are
  // refused, a misspelt cursor gives an error instead of silently reading from the start again.
  static const oxv::Record<P> record("PollParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("task_id", &P::task_id),
                                     oxv::defaulted("stdout_cursor", &P::stdout_cursor, uint64_t{0}),
                                     oxv::defaulted("stderr_cursor", &P::stderr_cursor, uint64_t{0}),
                                     oxv::defaulted("max_bytes_per_stream", &P::max_bytes_per_stream,
                                                    process_task::kDefaultPollBytes));
  return record;
}

const oxv::Record<InputParams>& record_fields(oxv::Of<InputParams>) {
  using P = InputParams;
  // Data and eof may both be left out; the call then goes to the registry as an empty write that
  // keeps the input open.
  static const oxv::Record<P> record("InputParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("task_id", &P::task_id),
                                     oxv::defaulted("data", &P::data, std::string()),
                                     oxv::defaulted("eof", &P::eof, false));
  return record;
}

const oxv::Record<TaskParams>& record_fields(oxv::Of<TaskParams>) {
  using P = TaskParams;
  static const oxv::Record<P> record("TaskParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("task_id", &P::task_id));
  return record;
}

// Accepts ASCII letters, digits, "-" and "_" only, so "task-1_a" passes while "a/b" and an empty
// id fail. The schema limits just the length, and in characters, whereas this counts bytes, so the
// tools check here before asking the registry.
agent_records::tool::ToolResult<void> validate_task_id(std::string_view task_id) {
  bool ok = !task_id.empty() && task_id.size() <= kMaxTaskIdBytes;
  for (char c : task_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return tool_error("task_id 无效");
  return {};
}

// Without a service container the shared registry is used. With one, a missing service is an error
// and not a reason to fall back: tasks would otherwise land in a registry other than the one the
// host provides.
oxv::Result<std::shared_ptr<process_task::ProcessTaskRegistry>> process_registry(const tool::ToolContext& context) {
  if (!context.services) return process_task::shared_registry();
  if (auto registry = context.services->resolve<process_task::ProcessTaskRegistry>(kServiceId)) return registry;
  return oxv::fail(fmt::format("service {} unavailable; the desktop host must compose the kernel", kServiceId));
}

// Built anew from the context for each call and passed to the registry along with the task id. The
// project id is set only when the session is found and names a project; a failed lookup leaves it
// unset and does not fail the call.
process_task::ProcessTaskOwner task_owner(const tool::ToolContext& context) {
  process_task::ProcessTaskOwner owner;
  owner.run_id = context.identity.run_id;
  owner.session_id = context.identity.session_id;
  if (owner.session_id) {
    auto session = office_store::office_session_get(*owner.session_id);
    if (session && !session->project_id.empty()) owner.project_id = session->project_id;
  }
  return owner;
}

Json task_id_params_schema() { return pt_schema(Json{{"task_id", pt_task_id_property()}}, {"task_id"}); }

// ---- process_start -----------------------------------------------------------------------------------

std::string ProcessStartTool::description() const {
  return "在当前工作区启动受监督长任务，立即返回 task_id；输出有界，超时或取消会终止完整进程树。";
}

Json ProcessStartTool::params_schema() const {
  Json properties = Json::object();
  properties["program"] = Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 4096}};
  properties["args"] = Json{{"type", "array"}, {"maxItems", 256}, {"items", {{"type", "string"}, {"maxLength", 65536}}}};
  properties["workdir"] = Json{{"type", "string"},
                               {"maxLength", 4096},
                               {"description", "工作区内相对路径或规范化后仍在工作区内的绝对路径"}};
  properties["environment"] = Json{
      {"type", "object"}, {"maxProperties", 128}, {"additionalProperties", {{"type", "string"}, {"maxLength", 65536}}}};
  // The default named here is what the model is told; when it leaves the timeout out, a timeout in
  // the project's policy takes its place in execute.
  properties["timeout_ms"] =
      Json{{"type", "integer"}, {"minimum", 1}, {"maximum", process_task::kMaxTimeoutMs}, {"default", process_task::kDefaultTimeoutMs}};
  properties["interactive"] = Json{{"type", "boolean"}, {"default", false}};
  properties["cpu_time_limit_ms"] = Json{{"type", "integer"},
                                         {"minimum", 1},
                                         {"maximum", process_task::kMaxTimeoutMs},
                                         {"description", "可选：直接子进程的 CPU 时间预算（毫秒），缺省时用项目策略"}};
  properties["memory_limit_bytes"] = Json{{"type", "integer"},
                                          {"minimum", 1},
                                          {"maximum", uint64_t{1099511627776}},
                                          {"description", "可选：进程地址空间/内存预算（字节），缺省时用项目策略"}};
  return pt_schema(std::move(properties), {"program"});
}

// The order matters: the limits are settled, the command is identified, the card is built from
// both, and only consent leads to the registry. The request and the identity that the card
// describes are the same objects handed to the start, so a change to either after the card would
// have to be weighed against what the user agreed to.
ToolResult<ToolOutput> ProcessStartTool::execute(Json args, const tool::ToolContext& context) const {
  OXV_TRY(process_task::ProcessStartRequest request, pt_decode<process_task::ProcessStartRequest>(args));
  // The project's limits fill what the model left out; what it gave always wins.
  if (const auto& policy = context.process_policy) {
    // The raw arguments tell whether a timeout was given, because the decoded field would not
    // distinguish an omitted one from the default. With a policy of 60000, an omitted timeout
    // becomes 60000 and a given 5000 stays. The other two limits are optional fields, so an empty
    // one already means "not given".
    if (!(args.is_object() && args.contains("timeout_ms")) && policy->timeout_ms) request.timeout_ms = *policy->timeout_ms;
    if (!request.cpu_time_limit_ms) request.cpu_time_limit_ms = policy->cpu_time_limit_ms;
    if (!request.memory_limit_bytes) request.memory_limit_bytes = policy->memory_limit_bytes;
  }
  // Identified before any question is asked: a command that cannot be identified ends here with
  // the registry's error and shows no card.
  auto approved = process_task::command_identity_for_request(request, context.workspace);
  if (!approved) return pt_registry_error(approved.error());

  std::string joined_args;
  for (const auto& arg : request.args) {
    if (!joined_args.empty()) joined_args.push_back(' ');
    joined_args += process_task::argument_shown(arg);
  }
  std::string detail = fmt::format("将在工作区 {} 运行：\n程序（规范路径）：{}\n命令文件 SHA-256：{}\n完整参数：{}",
                                   pt_display(context.workspace), pt_display(approved->path), approved->sha256,
                                   joined_args);
  // A script runs what its interpreter is: that file is approved with it, and a changed one is refused
  // at the start like a changed script.
  if (!approved->interpreter.path.empty())
    detail += fmt::format("\n解释器：{}\n解释器 SHA-256：{}", pt_display(approved->interpreter.path),
                          approved->interpreter.sha256);
  // The interpreter above counts as the first layer, so index 0 of the later ones is shown as
  // layer 2.
  for (std::size_t i = 0; i < approved->later_interpreters.size(); ++i)
    detail += fmt::format("\n第 {} 层解释器：{}\n第 {} 层解释器 SHA-256：{}", i + 2,
                          pt_display(approved->later_interpreters[i].path), i + 2,
                          approved->later_interpreters[i].sha256);
  if (const auto& runs = approved->scripts.env_runs)
    detail += fmt::format("\nenv 运行的程序：{}\nenv 运行的程序 SHA-256：{}", pt_display(runs->path), runs->sha256);
  for (const auto& script : approved->scripts.scripts)
    detail += fmt::format("\n解释器运行的脚本：{}\n脚本 SHA-256：{}", pt_display(script.path), script.sha256);
  detail += process_task::unpinned_code_lines(approved->scripts, request.interactive);
  detail += process_task::origin_library_lines(approved->libraries);
  detail += pt_link_lines(request, context.workspace);
  detail += pt_environment_lines(request.environment);
  detail += "\n" + process_task::unpinned_files_notice(process_task::command_scope_bound());
  // Taken while the request still holds the program as the model wrote it, with the policy's
  // limits filled in. It is stored on the identity as well as shown, so the start receives the
  // very digest that was on the card.
  approved->scope_sha256 = process_task::approval_scope_sha256(*approved, request);
  detail += "\n批准范围 SHA-256：" + approved->scope_sha256;
  const auto outcome = context.confirm("process", "运行进程？", detail);
  // Whatever is not consent ends the call with the text for that outcome, before a registry is
  // even looked up.
  if (!approval::is_consent(outcome)) return tool_error(std::string(approval::refusal_text(outcome)));

  // The user may take any time to answer. The approved identity goes with the request to the spawn,
  // which opens the file once and starts only bytes with the digest on the card: a file changed at any
  // moment from the card to the exec is refused there ("process_binary_changed"), never run. A check
  // of the path here would only open another window between it and the exec.
  request.program = pt_display(approved->path);
  // Checked after the answer because the run may have been cancelled while the card was open;
  // consent alone does not start a process for a cancelled run.
  if (context.cancel.is_cancelled()) return tool_error("运行已取消");

  OXV_TRY(TaskCall call, pt_task_call(context));
  auto handle = call.registry->start(call.owner, context.workspace, request, *approved);
  if (!handle) return pt_registry_error(handle.error());
  return pt_output(*handle);
}

// ---- process_poll ------------------------------------------------------------------------------------

std::string ProcessPollTool::description() const { return "按单调游标读取受监督任务的有界 stdout/stderr，并返回权威状态。"; }

Json ProcessPollTool::params_schema() const {
  Json properties = Json::object();
  properties["task_id"] = pt_task_id_property();
  properties["stdout_cursor"] = Json{{"type", "integer"}, {"minimum", 0}, {"default", 0}};
  properties["stderr_cursor"] = Json{{"type", "integer"}, {"minimum", 0}, {"default", 0}};
  properties["max_bytes_per_stream"] =
      Json{{"type", "integer"}, {"minimum", 1}, {"maximum", process_task::kMaxPollBytes}, {"default", process_task::kDefaultPollBytes}};
  return pt_schema(std::move(properties), {"task_id"});
}

ToolResult<ToolOutput> ProcessPollTool::execute(Json args, const tool::ToolContext& context) const {
  OXV_TRY(PollParams params, pt_decode<PollParams>(args));
  OXV_TRY_VOID(validate_task_id(params.task_id));
  OXV_TRY(TaskCall call, pt_task_call(context));
  // The two streams are read from separate cursors, while one byte limit applies to each of them.
  auto poll = call.registry->poll(params.task_id, call.owner,
                                  {params.stdout_cursor, params.stderr_cursor, params.max_bytes_per_stream});
  if (!poll) return pt_registry_error(poll.error());
  return pt_output(*poll);
}

// ---- process_input -----------------------------------------------------------------------------------

std::string ProcessInputTool::description() const { return "向显式 interactive 的当前 run 长任务写入有界 stdin，或关闭 stdin。"; }

Json ProcessInputTool::params_schema() const {
  Json properties = Json::object();
  properties["task_id"] = pt_task_id_property();
  properties["data"] = Json{{"type", "string"}, {"maxLength", process_task::kMaxInputBytes}, {"default", ""}};
  properties["eof"] = Json{{"type", "boolean"}, {"default", false}};
  return pt_schema(std::move(properties), {"task_id"});
}

ToolResult<ToolOutput> ProcessInputTool::execute(Json args, const tool::ToolContext& context) const {
  OXV_TRY(InputParams params, pt_decode<InputParams>(args));
  OXV_TRY_VOID(validate_task_id(params.task_id));
  OXV_TRY(TaskCall call, pt_task_call(context));
  // What an interpreter reads as its code is asked for each time, like its start. Input the task would
  // not take is refused by the registry as ever, without a card first.
  if (!params.data.empty() || params.eof) {
    // Asked with the owner, so a task the registry will not give to this owner ends in its error
    // before any card appears.
    auto target = call.registry->input_target(params.task_id, call.owner);
    if (!target) return pt_registry_error(target.error());
    // A card needs all three conditions. Input that is not code goes straight to the registry, and
    // so does data over the size limit or for a task that takes none, which spares the user a
    // question about a write that would be refused.
    if (target->input_is_code && target->accepts_input && params.data.size() <= process_task::kMaxInputBytes) {
      const auto outcome = context.confirm("process", "向进程写入代码？", pt_input_detail(params.task_id, *target, params));
      if (!approval::is_consent(outcome)) return tool_error(std::string(approval::refusal_text(outcome)));
      if (context.cancel.is_cancelled()) return tool_error("运行已取消");
    }
  }
  // The data is moved only here, after the card has been built from it, so the bytes shown are the
  // bytes passed on.
  auto receipt = call.registry->input(params.task_id, call.owner, {std::move(params.data), params.eof});
  if (!receipt) return pt_registry_error(receipt.error());
  return pt_output(*receipt);
}

// ---- process_result ----------------------------------------------------------------------------------

std::string ProcessResultTool::description() const { return "读取当前 run 长任务的终态结果；仍在运行时返回 status=running。"; }

Json ProcessResultTool::params_schema() const { return task_id_params_schema(); }

ToolResult<ToolOutput> ProcessResultTool::execute(Json args, const tool::ToolContext& context) const {
  OXV_TRY(TaskParams params, pt_decode<TaskParams>(args));
  OXV_TRY_VOID(validate_task_id(params.task_id));
  OXV_TRY(TaskCall call, pt_task_call(context));
  // The result has two layers: the outer one carries a registry error, the inner one is empty
  // while the task has not ended.
  auto result = call.registry->process_result(params.task_id, call.owner);
  if (!result) return pt_registry_error(result.error());
  // A running task is a normal answer and not an error, so the model can simply ask again later.
  if (!*result) return pt_value(Json{{"task_id", params.task_id}, {"status", "running"}});
  return pt_output(**result);
}

// ---- process_cancel ----------------------------------------------------------------------------------

std::string ProcessCancelTool::description() const { return "取消当前 run 拥有的长任务并终止完整进程树。"; }

Json ProcessCancelTool::params_schema() const { return task_id_params_schema(); }

ToolResult<ToolOutput> ProcessCancelTool::execute(Json args, const tool::ToolContext& context) const {
  OXV_TRY(TaskParams params, pt_decode<TaskParams>(args));
  OXV_TRY_VOID(validate_task_id(params.task_id));
  Json answer = Json::object();
  answer["task_id"] = params.task_id;
  OXV_TRY(TaskCall call, pt_task_call(context));
  auto requested = call.registry->cancel(params.task_id, call.owner);
  if (!requested) return pt_registry_error(requested.error());
  // Tells what the registry answered to the request, not that the processes are gone; the end of
  // the task is read through process_poll or process_result.
  answer["cancel_requested"] = *requested;
  return pt_value(std::move(answer));
}

}  // namespace agent::tools::process
