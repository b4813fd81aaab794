// The five process tools and the bash tool: their descriptors, argument and task id checks, the
// approval card of process_start through the real broker (deny, a program changed while the card is
// open), the run's process policy, and the bash tool's command policy, output, time-out and cancel.
#include "agent/tools/process_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/command_policy.h"
#include "agent/tools/bash.h"
#include "agent_records/service_registry.h"
#include "common/fs.h"
#include "common/record.h"
#include "common/settings.h"
#include "process/launch.h"
#include "process/local_exec.h"
#include "support/process_probe.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace stdfs = std::filesystem;
using agent::approval::ApprovalDecision;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;
using oxv::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The lines every process card ends with when the request passes no environment; the scope digest is
// the card's own (64 hex digits). These tests configure no namespace for the commands, so the card says
// that the task's files are not confined.
std::string pt_card_end(const Json& card) {
  const std::string detail = card["detail"].get<std::string>();
  const std::string marker = "\n批准范围 SHA-256：";
  const auto at = detail.rfind(marker);
  const std::string digest = at == std::string::npos ? "" : detail.substr(at + marker.size());
  EXPECT_EQ(digest.size(), 64u) << detail;
  return "\n传入的环境变量：无"
         "\n程序自己为命令设置的变量（默认的 PATH、TMPDIR、LANG、LC_ALL、LC_CTYPE、TZ 及隔离中的临时主目录）不属于本次请求"
         "\n未固定：脚本读取、引入（source）或启动的其他文件不在批准范围内，运行时按当时内容使用（不受命令隔离："
         "命令没有在独立的命名空间中运行（程序未为命令配置隔离）；它们能读写当前用户可访问的任何位置）" +
         marker + digest;
}

std::string pt_text(const ToolResult<ToolOutput>& result) {
  return result ? result->to_model_string() : "error: " + result.error().message;
}

// A workspace whose run asks a real approval broker; the test answers the cards.
class ProcessToolsTest : public ::testing::Test, public oxv::testing::RecordingToolWorkspace {
 protected:
  ProcessToolsTest() : RecordingToolWorkspace(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    broker = std::make_shared<agent::approval::ApprovalBroker>();
    context.approvals = broker;
  }
  ~ProcessToolsTest() override {
    // Tasks this run left behind stop with it, as at the end of a run.
    process_task::shared_registry()->cancel_owner(agent::tools::process::task_owner(context));
  }

  std::future<ToolResult<ToolOutput>> park(const agent::tool::Tool& tool, Json args) {
    return std::async(std::launch::async, [&tool, args, ctx = context] { return tool.execute(args, ctx); });
  }

  // The next card, answered with `decision`.
  Json answer(ApprovalDecision decision) {
    auto cards = app.wait_events("agent://approval", ++cards_seen);
    if (cards.size() < cards_seen) return Json();
    Json card = cards.back().payload;
    EXPECT_TRUE(broker->resolve(card["id"].get<std::string>(), decision));
    return card;
  }

  Json value(const ToolResult<ToolOutput>& result) {
    EXPECT_TRUE(result) << pt_text(result);
    return result ? result->structured : Json();
  }

  std::shared_ptr<agent::approval::ApprovalBroker> broker;
  std::size_t cards_seen = 0;
};

TEST(ProcessToolDescriptors, PinnedForAllSixTools) {
  agent::tools::process::ProcessStartTool start;
  agent::tools::process::ProcessPollTool poll;
  agent::tools::process::ProcessInputTool input;
  agent::tools::process::ProcessResultTool result;
  agent::tools::process::ProcessCancelTool cancel;
  agent::tools::bash::BashTool bash;
  const std::string task_id = R"("task_id":{"type":"string","minLength":1,"maxLength":160})";
  struct Case {
    const agent::tool::Tool& tool;
    std::string description;
    std::string schema;
    std::string descriptor;
  } cases[] = {
      {start, "在当前工作区启动受监督长任务，立即返回 task_id；输出有界，超时或取消会终止完整进程树。",
       R"({"type":"object","additionalProperties":false,"properties":{"program":{"type":"string","minLength":1,"maxLength":4096},"args":{"type":"array","maxItems":256,"items":{"type":"string","maxLength":65536}},"workdir":{"type":"string","maxLength":4096,"description":"工作区内相对路径或规范化后仍在工作区内的绝对路径"},"environment":{"type":"object","maxProperties":128,"additionalProperties":{"type":"string","maxLength":65536}},"timeout_ms":{"type":"integer","minimum":1,"maximum":86400000,"default":120000},"interactive":{"type":"boolean","default":false},"cpu_time_limit_ms":{"type":"integer","minimum":1,"maximum":86400000,"description":"可选：直接子进程的 CPU 时间预算（毫秒），缺省时用项目策略"},"memory_limit_bytes":{"type":"integer","minimum":1,"maximum":1099511627776,"description":"可选：进程地址空间/内存预算（字节），缺省时用项目策略"}},"required":["program"]})",
       R"({"capabilities":["process_execution","long_running_task"],"permissions":["process_spawn"],"danger":"privileged","supports_cancel":true,"supports_progress":true})"},
      {poll, "按单调游标读取受监督任务的有界 stdout/stderr，并返回权威状态。",
       R"({"type":"object","additionalProperties":false,"properties":{)" + task_id +
           R"(,"stdout_cursor":{"type":"integer","minimum":0,"default":0},"stderr_cursor":{"type":"integer","minimum":0,"default":0},"max_bytes_per_stream":{"type":"integer","minimum":1,"maximum":65536,"default":32768}},"required":["task_id"]})",
       R"({"capabilities":["process_execution","long_running_task"],"permissions":[],"danger":"safe_read","supports_cancel":true,"supports_progress":true})"},
      {input, "向显式 interactive 的当前 run 长任务写入有界 stdin，或关闭 stdin。",
       R"({"type":"object","additionalProperties":false,"properties":{)" + task_id +
           R"(,"data":{"type":"string","maxLength":65536,"default":""},"eof":{"type":"boolean","default":false}},"required":["task_id"]})",
       R"({"capabilities":["process_execution","long_running_task"],"permissions":["process_spawn"],"danger":"external_side_effect","supports_cancel":true,"supports_progress":false})"},
      {result, "读取当前 run 长任务的终态结果；仍在运行时返回 status=running。",
       R"({"type":"object","additionalProperties":false,"properties":{)" + task_id + R"(},"required":["task_id"]})",
       R"({"capabilities":["process_execution","long_running_task"],"permissions":[],"danger":"safe_read","supports_cancel":false,"supports_progress":true})"},
      {cancel, "取消当前 run 拥有的长任务并终止完整进程树。",
       R"({"type":"object","additionalProperties":false,"properties":{)" + task_id + R"(},"required":["task_id"]})",
       R"({"capabilities":["process_execution","long_running_task"],"permissions":[],"danger":"safe_read","supports_cancel":true,"supports_progress":false})"},
      {bash,
       "执行一条 shell 命令（高危，默认关闭）。params: {command, workdir?, timeout_ms?} "
       "命令启动的后台进程（nohup、setsid、& 等）在命令结束时随之结束；需要持续运行的服务器请用 process_start "
       "作为进程任务启动。",
       R"({"type":"object","properties":{"command":{"type":"string"},"workdir":{"type":"string","description":"工作目录，默认工作区根"},"timeout_ms":{"type":"integer","default":120000}},"required":["command"]})",
       R"({"capabilities":["process_execution"],"permissions":["process_spawn"],"danger":"privileged","supports_cancel":true,"supports_progress":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool.description(), c.description) << c.tool.name();
    EXPECT_EQ(oxv::json::compact(c.tool.params_schema()), c.schema) << c.tool.name();
    Json d = c.tool.descriptor().to_json();
    EXPECT_EQ(d["schema_version"], "1.0.0");
    EXPECT_EQ(d["provider_module_id"], "com.oxvantis.core.desktop");
    Json picked{{"capabilities", d["capabilities"]}, {"permissions", d["permissions"]}, {"danger", d["danger"]},
                {"supports_cancel", d["supports_cancel"]}, {"supports_progress", d["supports_progress"]}};
    EXPECT_EQ(oxv::json::compact(picked), c.descriptor) << c.tool.name();
    const bool shell = c.tool.name() == "bash" || c.tool.name() == "process_start" || c.tool.name() == "process_input";
    EXPECT_EQ(c.tool.allow_requirements(), (agent::tool::AllowRequirements{false, shell, false, false, false}));
  }
}

TEST_F(ProcessToolsTest, TaskToolsCheckArgumentsAndIds) {
  agent::tools::process::ProcessPollTool poll;
  agent::tools::process::ProcessResultTool result;
  const std::string not_found = "error: process_task_not_found: 任务不存在、已过期或不属于当前 run/session/project";
  EXPECT_EQ(pt_text(poll.execute(Json{{"task_id", "a b"}}, context)), "error: task_id 无效");
  EXPECT_EQ(pt_text(poll.execute(Json{{"task_id", " process_1"}}, context)), "error: task_id 无效");
  EXPECT_EQ(pt_text(poll.execute(Json{{"task_id", std::string(161, 'a')}}, context)), "error: task_id 无效");
  EXPECT_EQ(pt_text(poll.execute(Json{{"task_id", std::string(160, 'a')}}, context)), not_found);
  EXPECT_EQ(pt_text(result.execute(Json{{"task_id", ""}}, context)), "error: task_id 无效");
  EXPECT_TRUE(pt_text(poll.execute(Json{{"task_id", "p"}, {"cursor", 1}}, context))
                  .starts_with("error: 进程任务参数无效：unknown field `cursor`"));
  EXPECT_EQ(pt_text(result.execute(Json::object(), context)), "error: 进程任务参数无效：missing field `task_id`");
  agent::tools::process::ProcessStartTool start;
  EXPECT_TRUE(pt_text(start.execute(Json{{"program", "x"}, {"env", Json::object()}}, context))
                  .starts_with("error: 进程任务参数无效：unknown field `env`"));
  EXPECT_EQ(pt_text(start.execute(Json{{"program", "x"}, {"timeout_ms", nullptr}}, context)),
            "error: 进程任务参数无效：invalid type: null, expected u64");
  // A program that does not resolve is refused before anybody is asked.
  EXPECT_EQ(pt_text(start.execute(Json{{"program", "no-such-program-here"}}, context)),
            "error: process_program_unresolvable: 无法定位程序 \"no-such-program-here\"（工作区或 PATH 中均不存在）");
  EXPECT_TRUE(app.events("agent://approval").empty());
}

TEST_F(ProcessToolsTest, StartAfterApprovalThenPollResultAndCancel) {
  agent::tools::process::ProcessStartTool start;
  auto started = park(start, Json{{"program", "/bin/sh"}, {"args", {"-c", "echo ready; sleep 30"}}});
  Json card = answer(ApprovalDecision::approve);
  EXPECT_EQ(card["kind"], "process");
  EXPECT_EQ(card["title"], "运行进程？");
  const std::string sh = oxv::fs::canonical("/bin/sh").value().string();
  EXPECT_EQ(card["detail"], "将在工作区 " + ws.string() + " 运行：\n程序（规范路径）：" + sh +
                                "\n命令文件 SHA-256：" + process_task::program_sha256(sh).value() +
                                "\n完整参数：-c echo ready; sleep 30"
                                "\n未固定：解释器运行参数中给出的代码（-c）：\"echo ready; sleep 30\"" +
                                pt_card_end(card));
  Json handle = value(started.get());
  const std::string id = handle.value("task_id", "");
  EXPECT_EQ(handle, (Json{{"task_id", id}}));

  agent::tools::process::ProcessPollTool poll;
  agent::tools::process::ProcessResultTool result;
  agent::tools::process::ProcessCancelTool cancel;
  Json polled;
  for (int i = 0; i < 500; ++i) {
    polled = value(poll.execute(Json{{"task_id", id}}, context));
    if (polled["stdout"]["data"] == "ready\n") break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(polled["stdout"]["data"], "ready\n");
  EXPECT_EQ(polled["task"]["owner"], (Json{{"run_id", context.identity.run_id}}));
  EXPECT_EQ(polled["task"]["workdir"], ws.string());
  EXPECT_EQ(value(result.execute(Json{{"task_id", id}}, context)), (Json{{"task_id", id}, {"status", "running"}}));
  auto other = context;
  other.identity.run_id = "run_other";
  const std::string not_found = "error: process_task_not_found: 任务不存在、已过期或不属于当前 run/session/project";
  EXPECT_EQ(pt_text(poll.execute(Json{{"task_id", id}}, other)), not_found);
  EXPECT_EQ(pt_text(cancel.execute(Json{{"task_id", id}}, other)), not_found);
  EXPECT_EQ(pt_text(agent::tools::process::ProcessInputTool().execute(Json{{"task_id", id}, {"data", "x"}}, context)),
            "error: process_not_interactive: 该任务未显式启用 interactive，stdin 已关闭");

  EXPECT_EQ(value(cancel.execute(Json{{"task_id", id}}, context)), (Json{{"task_id", id}, {"cancel_requested", true}}));
  EXPECT_EQ(value(cancel.execute(Json{{"task_id", id}}, context))["cancel_requested"], false);
  Json final;
  for (int i = 0; i < 500; ++i) {
    final = value(result.execute(Json{{"task_id", id}}, context));
    if (final["status"] != "running") break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(final["status"], "cancelled");
  EXPECT_EQ(final["tree_terminated"], true);
}

// A script's card names its interpreter after the lines every card has, with the interpreter's digest,
// the way "#!/usr/bin/env NAME" finds it on the task's PATH too.
TEST_F(ProcessToolsTest, AScriptsCardNamesItsInterpreter) {
  const std::string sh = oxv::fs::canonical("/bin/sh").value().string();
  const std::string env_sh = oxv::fs::canonical("/usr/bin/sh").value().string();
  struct Case {
    std::string line;
    std::string interpreter;
  } cases[] = {{"#!/bin/sh", sh}, {"#!/usr/bin/env sh", env_sh}};
  for (const auto& c : cases) {
    oxv::testing::write_file(ws / "card.sh", c.line + "\necho hi\n");
    ::chmod((ws / "card.sh").c_str(), 0755);
    agent::tools::process::ProcessStartTool start;
    auto started = park(start, Json{{"program", "./card.sh"}});
    Json card = answer(ApprovalDecision::approve);
    const std::string script = (ws / "card.sh").string();
    EXPECT_EQ(card["detail"], "将在工作区 " + ws.string() + " 运行：\n程序（规范路径）：" + script +
                                  "\n命令文件 SHA-256：" + process_task::program_sha256(script).value() +
                                  "\n完整参数：\n解释器：" + c.interpreter +
                                  "\n解释器 SHA-256：" + process_task::program_sha256(c.interpreter).value() +
                                  pt_card_end(card))
        << c.line;
    EXPECT_TRUE(value(started.get()).contains("task_id")) << c.line;
  }
}

// An interpreter started on code from its standard input: the start card says so, and each write is
// asked for with its bytes; a denied one writes nothing. Input to other tasks is not asked for.
TEST_F(ProcessToolsTest, InputAnInterpreterRunsAsCodeIsAskedForEachTime) {
  ASSERT_TRUE(stdfs::exists("/usr/bin/python3")) << "apt-get install python3";
  agent::tools::process::ProcessStartTool start;
  agent::tools::process::ProcessInputTool input;
  agent::tools::process::ProcessResultTool result;
  auto started = park(start, Json{{"program", "/usr/bin/python3"}, {"args", {"-"}}, {"interactive", true}});
  Json card = answer(ApprovalDecision::approve);
  EXPECT_NE(card["detail"].get<std::string>().find(
                "\n完整参数：-\n未固定：解释器从标准输入读取要运行的代码，之后写入其标准输入的内容就是代码"
                "\n之后每次写入其标准输入都会先单独询问，并显示要写入的内容\n"),
            std::string::npos)
      << card["detail"];
  const std::string id = value(started.get()).value("task_id", "");
  const std::string python = oxv::fs::canonical("/usr/bin/python3").value().string();

  const std::string denied_code = "open('denied.txt', 'w').write('no')\n";
  auto denied = park(input, Json{{"task_id", id}, {"data", denied_code}});
  card = answer(ApprovalDecision::deny);
  EXPECT_EQ(card["kind"], "process");
  EXPECT_EQ(card["title"], "向进程写入代码？");
  EXPECT_EQ(card["detail"], "任务：" + id + "\n程序：\"" + python + "\"\n将写入标准输入并作为代码运行的内容（" +
                                std::to_string(denied_code.size()) + " 字节）：" +
                                process_task::code_shown(denied_code) + "\n写入后标准输入保持打开");
  EXPECT_TRUE(pt_text(denied.get()).starts_with("error: 用户拒绝了这个操作。"));

  auto approved = park(input, Json{{"task_id", id}, {"data", "open('ran.txt', 'w').write('ok')\n"}, {"eof", true}});
  card = answer(ApprovalDecision::approve);
  EXPECT_TRUE(card["detail"].get<std::string>().ends_with("\n写入后关闭标准输入：解释器随即运行它已读到的代码"))
      << card["detail"];
  EXPECT_EQ(value(approved.get())["stdin_closed"], true);
  Json final;
  for (int i = 0; i < 1000; ++i) {
    final = value(result.execute(Json{{"task_id", id}}, context));
    if (final["status"] != "running") break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(final["status"], "succeeded") << final;
  EXPECT_EQ(oxv::testing::read_file(ws / "ran.txt"), "ok");
  EXPECT_FALSE(stdfs::exists(ws / "denied.txt"));

  // A program that is no interpreter takes its input unasked; one started without a standard input
  // refuses it as ever, before any card.
  auto cat = park(start, Json{{"program", "/bin/cat"}, {"interactive", true}});
  answer(ApprovalDecision::approve);
  const std::string cat_id = value(cat.get()).value("task_id", "");
  EXPECT_EQ(value(input.execute(Json{{"task_id", cat_id}, {"data", "x"}, {"eof", true}}, context))["accepted_bytes"], 1);
  auto quiet = park(start, Json{{"program", "/usr/bin/python3"}, {"args", {"-"}}});
  card = answer(ApprovalDecision::approve);
  EXPECT_EQ(card["detail"].get<std::string>().find("先单独询问"), std::string::npos);
  const std::string quiet_id = value(quiet.get()).value("task_id", "");
  EXPECT_EQ(pt_text(input.execute(Json{{"task_id", quiet_id}, {"data", "print(1)"}}, context)),
            "error: process_not_interactive: 该任务未显式启用 interactive，stdin 已关闭");
  EXPECT_EQ(app.events("agent://approval").size(), cards_seen);
}

TEST_F(ProcessToolsTest, RefusalsAndAProgramChangedWhileAsking) {
  agent::tools::process::ProcessStartTool start;
  auto denied = park(start, Json{{"program", "/bin/true"}});
  answer(ApprovalDecision::deny);
  EXPECT_EQ(pt_text(denied.get()),
            "error: 用户拒绝了这个操作。不要重试同一条命令，请换一种不需要该权限的做法，或先说明你为什么需要它。");
  EXPECT_TRUE(process_task::shared_registry()->tasks_for_run(context.identity.run_id).empty());

  auto no_channel = context;
  no_channel.approvals.reset();
  EXPECT_EQ(pt_text(start.execute(Json{{"program", "/bin/true"}}, no_channel)),
            "error: 没有可用的确认通道，按最保守处理：操作未执行。");

  std::ofstream(ws / "job.sh") << "#!/bin/sh\necho one\n";
  ::chmod((ws / "job.sh").c_str(), 0755);
  auto changed = park(start, Json{{"program", "./job.sh"}});
  app.wait_events("agent://approval", cards_seen + 1);
  std::ofstream(ws / "job.sh") << "#!/bin/sh\necho two\n";
  answer(ApprovalDecision::approve);
  // Refused where the file is opened for the start, from the digest on the card.
  EXPECT_EQ(pt_text(changed.get()), "error: process_binary_changed: 程序文件 " +
                                        oxv::fs::canonical(ws / "job.sh").value().string() +
                                        " 在批准后被修改，已拒绝启动");
  EXPECT_TRUE(process_task::shared_registry()->tasks_for_run(context.identity.run_id).empty());
}

TEST_F(ProcessToolsTest, ARunWithHostServicesReachesTheirRegistry) {
  // The run's copy of the host's services holds its own registry: the tools reach only that one.
  auto registry = std::make_shared<process_task::ProcessTaskRegistry>();
  process_task::ProcessStartRequest request;
  request.program = "/bin/true";
  const auto owner = agent::tools::process::task_owner(context);
  auto started = registry->start(owner, ws, request);
  ASSERT_TRUE(started) << started.error().display();
  agent::tools::process::ProcessPollTool poll;
  const Json args{{"task_id", started->task_id}};
  const std::string not_found = "error: process_task_not_found: 任务不存在、已过期或不属于当前 run/session/project";
  EXPECT_EQ(pt_text(poll.execute(args, context)), not_found);

  auto hosted = context;
  hosted.services = std::make_shared<agent_records::ServiceRegistry>();
  EXPECT_EQ(pt_text(poll.execute(args, hosted)),
            "error: service service.process_tasks unavailable; the desktop host must compose the kernel");
  ASSERT_TRUE(hosted.services->register_owned("service.process_tasks", "host.shared-services", registry));
  EXPECT_EQ(value(poll.execute(args, hosted))["task"]["task_id"], started->task_id);
  registry->cancel_owner(owner);
}

// Approves every card, and cancels the run while doing so.
class CancellingBroker : public agent::approval::ApprovalBroker {
 public:
  agent::approval::ApprovalOutcome ask(platform::AppHandle*, const run_records::RunIdentity&, std::string_view,
                                       std::string_view, std::string_view, const agent_records::CancelToken& cancel) override {
    if (cancel_run) cancel.cancel();
    return agent::approval::ApprovalOutcome::approved;
  }
  bool cancel_run = false;
};

TEST_F(ProcessToolsTest, ProjectPolicyFillsWhatTheModelLeftOut) {
  auto approving = std::make_shared<CancellingBroker>();
  context.approvals = approving;
  context.process_policy = agent_records::run::ProcessPolicy{300000, 1500, std::nullopt};
  agent::tools::process::ProcessStartTool start;
  agent::tools::process::ProcessPollTool poll;
  auto timeout_of = [&](Json args) {
    Json handle = value(start.execute(args, context));
    Json status = value(poll.execute(Json{{"task_id", handle.value("task_id", "")}}, context));
    return status["task"]["timeout_ms"];
  };
  EXPECT_EQ(timeout_of(Json{{"program", "/bin/true"}}), 300000);
  EXPECT_EQ(timeout_of(Json{{"program", "/bin/true"}, {"timeout_ms", 120000}}), 120000);
  // The policy's CPU budget reaches the child: 1500 ms rounds up to 2 s.
  Json handle = value(start.execute(Json{{"program", "/bin/sh"}, {"args", {"-c", "ulimit -t"}}}, context));
  std::string out;
  for (int i = 0; i < 500 && out.empty(); ++i) {
    out = value(poll.execute(Json{{"task_id", handle.value("task_id", "")}}, context))["stdout"]["data"];
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(out, "2\n");
  approving->cancel_run = true;
  EXPECT_EQ(pt_text(start.execute(Json{{"program", "/bin/true"}}, context)), "error: 运行已取消");
}

// ---- bash --------------------------------------------------------------------------------------------

TEST(BashToolText, ExitLineStderrAndCut) {
  using agent::tools::bash::command_result_text;
  EXPECT_EQ(command_result_text(0, "hi\n", ""), "exit=0\nhi\n");
  EXPECT_EQ(command_result_text(2, "", "oops\n"), "exit=2\n[stderr] oops\n");
  EXPECT_EQ(command_result_text(1, "out\n", "err"), "exit=1\nout\n\n[stderr] err");
  EXPECT_EQ(command_result_text(-1, "\xff", ""), "exit=-1\n\xEF\xBF\xBD");
  std::string wide;
  for (int i = 0; i < 1048576; ++i) wide += "é";  // 2 MiB of two-byte characters
  const std::string cut = command_result_text(0, wide, "");
  EXPECT_EQ(cut.size(), std::string("exit=0\n").size() + 1048576 + std::string("\n…（输出已截断到 1MB）").size());
  EXPECT_TRUE(cut.ends_with("é\n…（输出已截断到 1MB）"));
  const std::string odd = command_result_text(0, "a" + wide, "");
  EXPECT_TRUE(odd.ends_with("é\n…（输出已截断到 1MB）"));  // 1048575 bytes kept: no half character
  EXPECT_EQ(odd.size(), cut.size() - 1);
}

class BashToolTest : public ProcessToolsTest {
 protected:
  agent::tools::bash::BashTool bash;

  std::string run(Json args) {
    auto parked = park(bash, std::move(args));
    answer(ApprovalDecision::approve);
    return pt_text(parked.get());
  }

  // The output files this process has left in the private temporary folder.
  std::size_t leftover_files() {
    std::size_t n = 0;
    const std::string prefix = "oxvantis-agent-bash-" + std::to_string(::getpid()) + "-";
    for (const auto& e : stdfs::directory_iterator(oxv::fs::instance_private_dir().value()))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }
};

TEST_F(BashToolTest, RunsAfterTheCardAndReportsTheExit) {
  std::filesystem::create_directories(ws / "sub");
  auto parked = park(bash, Json{{"command", "  echo hi  "}, {"workdir", "sub"}, {"extra", 1}});
  Json card = answer(ApprovalDecision::approve);
  EXPECT_EQ(card["kind"], "bash");
  EXPECT_EQ(card["title"], "执行命令");
  EXPECT_EQ(card["detail"], "echo hi\n\n工作目录：" + (ws / "sub").string());
  EXPECT_EQ(pt_text(parked.get()), "exit=0\nhi\n");

  EXPECT_EQ(run(Json{{"command", "echo oops >&2; exit 4"}}), "exit=4\n[stderr] oops\n");
  EXPECT_EQ(run(Json{{"command", "echo before; kill -9 $$"}}), "exit=-1\nbefore\n");
  // Output goes to private files of this user only, in the instance's own area that no command sees.
  const std::string where = run(Json{{"command", "p=$(readlink /proc/$$/fd/1); stat -c %a \"$p\"; dirname \"$p\""}});
  EXPECT_EQ(where, "exit=0\n600\n" + oxv::fs::canonical(oxv::fs::instance_private_dir().value()).value().string() + "\n");
  EXPECT_EQ(leftover_files(), 0u);

  oxv::settings::ScopedOverrides env;
  env.set("OXV_TOKEN", "secret-token");
  env.set("Cookie", "secret-cookie");
  env.set("OXV_PLAIN", "visible");
  const std::string shown = run(Json{{"command", "env"}});
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_NE(shown.find("OXV_PLAIN=visible"), std::string::npos);

  // 1 MiB of output, read through the pipes; what was not kept is counted.
  const std::string big = run(Json{{"command", "head -c 3000000 /dev/zero | tr '\\0' a"}});
  const std::string dropped = "\n…（未保留的输出：stdout 1951423 字节，stderr 0 字节）";
  EXPECT_TRUE(big.ends_with("a\n…（输出已截断到 1MB）" + dropped));
  EXPECT_EQ(big.size(),
            std::string("exit=0\n").size() + 1048576 + std::string("\n…（输出已截断到 1MB）").size() + dropped.size());
}

// A flood runs to its own end while the tool keeps only the start of each stream: nothing of it reaches
// the disk, and the result counts what was not kept.
TEST_F(BashToolTest, AFloodIsCountedNotStored) {
  const std::string prefix = "oxvantis-agent-bash-" + std::to_string(::getpid()) + "-";
  const stdfs::path spool = oxv::fs::private_temp_dir().value();
  const std::string exit7 = "exit=7\n";
  const std::string cut = "\n…（输出已截断到 1MB）";
  constexpr uint64_t kMiB = 1ull << 20;
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    std::string command;
    std::string head;  // the result starts with it
    uint64_t out_dropped;
    uint64_t err_dropped;
  } cases[] = {
      {"yes | head -c 1G; exit 7", exit7 + "y\ny\n", kGiB - 1048577, 0},
      {"yes | head -c 256M >&2; exit 7", exit7 + "[stderr] y\ny\n", 0, 256 * kMiB - 1048577},
      {"yes | head -c 64M; yes n | head -c 128M >&2; exit 7", exit7 + "y\ny\n", 64 * kMiB - 1048577,
       128 * kMiB - 1048577},
      // Exactly what the result can show and one byte more: kept whole, nothing dropped; then one over.
      {"head -c 1048577 /dev/zero | tr '\\0' a; exit 7", exit7 + "aaa", 0, 0},
      {"head -c 1048578 /dev/zero | tr '\\0' a; exit 7", exit7 + "aaa", 1, 0},
  };
  for (const auto& c : cases) {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> largest{0};
    std::thread watcher([&] {
      while (running) {
        std::error_code ec;
        for (stdfs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
          if (!it->path().filename().string().starts_with(prefix)) continue;
          std::error_code size_ec;
          const uint64_t size = it->is_regular_file(size_ec) ? stdfs::file_size(it->path(), size_ec) : 0;
          if (!size_ec && size > largest) largest = size;
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    const std::string shown = run(Json{{"command", c.command}});
    running = false;
    watcher.join();
    EXPECT_TRUE(shown.starts_with(c.head)) << c.command;
    std::string tail = cut;
    if (c.out_dropped + c.err_dropped > 0)
      tail += "\n…（未保留的输出：stdout " + std::to_string(c.out_dropped) + " 字节，stderr " +
              std::to_string(c.err_dropped) + " 字节）";
    EXPECT_TRUE(shown.ends_with(tail)) << c.command << ": " << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 200));
    EXPECT_EQ(shown.size(), exit7.size() + 1048576 + tail.size()) << c.command;
    EXPECT_LE(largest.load(), 1048577u) << c.command;
    EXPECT_EQ(leftover_files(), 0u);
  }
}

TEST_F(BashToolTest, RefusalsBeforeAnythingRuns) {
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "   "}}, context)), "error: command 不能为空");
  EXPECT_EQ(pt_text(bash.execute(Json{{"workdir", "x"}}, context)), "error: 参数无效：missing field `command`");
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "touch x"}, {"workdir", "../.."}}, context)).rfind("error: 路径超出工作区范围", 0), 0u);
  EXPECT_TRUE(app.events("agent://approval").empty());

  auto denied = park(bash, Json{{"command", "touch made"}});
  answer(ApprovalDecision::deny);
  EXPECT_TRUE(pt_text(denied.get()).starts_with("error: 用户拒绝了这个操作。"));
  EXPECT_FALSE(stdfs::exists(ws / "made"));

  // With the command policy on, harmless commands run unasked and refused ones never run.
  agent::command_policy::set_enabled(true);
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "ls"}}, context)), "exit=0\n");
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "sudo ls"}}, context)), "error: 命令被策略拒绝（refused），未执行");
  agent::command_policy::set_enabled(false);
  EXPECT_TRUE(app.events("agent://approval").size() == cards_seen);
}

TEST_F(BashToolTest, TimeOutAndCancelStopTheWholeGroup) {
  auto approving = std::make_shared<CancellingBroker>();
  context.approvals = approving;
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "sleep 5"}, {"timeout_ms", 0}}, context)),
            "error: 命令超时，已终止进程");
  // TERM ignored by the shell and its child: KILL follows after the grace.
  const auto began = Clock::now();
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "trap '' TERM; sleep 30 & echo $! > bg.pid; wait"}, {"timeout_ms", 1500}},
                                 context)),
            "error: 命令超时，已终止进程");
  // The limit leaves a loaded machine time to start the shell and write the pid file before it.
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
  EXPECT_GE(took, 1650);
  EXPECT_LT(took, 6000);
  int bg = 0;
  std::ifstream(ws / "bg.pid") >> bg;
  ASSERT_GT(bg, 0);
  EXPECT_FALSE(oxv::testing::process_is_running(bg));
  EXPECT_EQ(leftover_files(), 0u);

  auto cancel = context.cancel;
  auto parked = std::async(std::launch::async, [&] {
    return bash.execute(Json{{"command", "sleep 30 & echo $! > cancel.pid; wait"}}, context);
  });
  for (int i = 0; i < 500 && !stdfs::exists(ws / "cancel.pid"); ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(50));
  const auto asked = Clock::now();
  cancel.cancel();
  EXPECT_EQ(pt_text(parked.get()), "error: 命令已取消");
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count(), 1000);
  std::ifstream(ws / "cancel.pid") >> bg;
  EXPECT_FALSE(oxv::testing::process_is_running(bg));
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "true"}}, context)), "error: 命令已取消");
}

// The emergency stop of local execution (the stop shortcut) ends a running command's whole group; a
// command started after the stop runs as usual.
TEST_F(BashToolTest, TheEmergencyStopEndsTheCommand) {
  context.approvals = std::make_shared<CancellingBroker>();
  auto parked = std::async(std::launch::async, [&] {
    return bash.execute(Json{{"command", "sleep 30 & echo $! > stop.pid; wait"}}, context);
  });
  for (int i = 0; i < 1000 && !stdfs::exists(ws / "stop.pid"); ++i) std::this_thread::sleep_for(milliseconds(10));
  int bg = 0;
  for (int i = 0; i < 100 && bg == 0; ++i) {
    std::ifstream(ws / "stop.pid") >> bg;
    if (bg == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(bg, 0);
  local_exec::stop();
  ASSERT_EQ(parked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(pt_text(parked.get()), "error: 命令已取消");
  EXPECT_FALSE(oxv::testing::process_is_running(bg));
  EXPECT_EQ(pt_text(bash.execute(Json{{"command", "echo after"}}, context)), "exit=0\nafter\n");
  EXPECT_EQ(leftover_files(), 0u);
}

// The threads of this process named `name` (as the system keeps it, cut to 15 bytes).
std::size_t bash_threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name.substr(0, 15)) ++n;
  }
  return n;
}

// What a command started is ended before its result comes back: a sleeper that puts itself in a session
// of its own as the shell ends, one that ignores SIGTERM, and one that floods the output it shares; the
// result says that they were ended. Nothing keeps reading that output afterwards.
TEST_F(BashToolTest, NothingTheCommandStartedOutlivesIt) {
  auto approving = std::make_shared<CancellingBroker>();
  context.approvals = approving;
  const std::string tag = std::to_string(::getpid());
  const std::string sleeper = "600." + tag;  // sleep takes it as its time, and it marks the process
  const std::string stubborn = "stubborn-" + tag;
  const std::string flooder = "flooder-" + tag;
  const std::string commands[] = {
      "setsid sleep " + sleeper + " & echo started",
      "setsid sh -c 'trap \"\" TERM; while :; do sleep 1; done' " + stubborn + " & echo started",
      // It says "started" before the flood begins, so that nothing the flood writes comes first.
      "echo started; setsid sh -c 'while :; do echo x; done' " + flooder + " &",
  };
  for (const auto& command : commands) {
    const std::string shown = pt_text(bash.execute(Json{{"command", command}}, context));
    EXPECT_TRUE(shown.starts_with("exit=0\nstarted\n")) << command << ": " << shown.substr(0, 200);
    // The model learns that the sleeper, the stubborn one and the flooder are gone.
    EXPECT_NE(shown.find("\n[后台] 命令结束时仍在运行的 "), std::string::npos) << command;
    for (const auto& marker : {sleeper, stubborn, flooder})
      EXPECT_EQ(oxv::testing::processes_with_argument(marker), std::vector<pid_t>()) << command;
  }
  for (int i = 0; i < 500 && bash_threads_named("bash-output-drain") > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(bash_threads_named("bash-output-drain"), 0u);
  EXPECT_EQ(leftover_files(), 0u);
  for (const auto& marker : {sleeper, stubborn, flooder})
    for (pid_t pid : oxv::testing::processes_with_argument(marker)) ::kill(pid, SIGKILL);
}

}  // namespace
