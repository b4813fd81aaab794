// The nine process task commands over the headless line protocol, in the product (its start-up, its
// composed plugin host offering "service.process_tasks", its shutdown) with a running run of a project
// made with the product's commands: start, poll, status, input, cancel, result, list, detach and
// attach, their refusals, the stop of a run's tasks when the run is cancelled, and the shutdown at the
// end of input that leaves no child behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "support/headless.h"
#include "support/process_probe.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;
using std::chrono::milliseconds;

HeadlessAppOptions ptc_fixture() {
  HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/broker_park_app";
  return options;
}

Json ptc_sh(const std::string& script, Json extra = Json::object()) {
  Json request{{"program", "/bin/sh"}, {"args", {"-c", script}}};
  for (auto& [key, value] : extra.items()) request[key] = value;
  return request;
}

// A session in a project folder of the app's home and a running run of it, made with the commands.
struct PtcRun {
  std::filesystem::path folder;
  std::string session_id;
  std::string project_id;
  std::string run_id;
};

PtcRun ptc_project_run(HeadlessApp& app) {
  PtcRun out;
  out.folder = oxv::fs::canonical(app.home().root()).value() / "project";
  std::filesystem::create_directories(out.folder);
  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", out.folder.string()}});
  out.session_id = session.value("id", "");
  out.project_id = session.value("project_id", "");
  out.run_id = app.ok("fixture_begin_run", {{"sessionId", out.session_id}, {"projectId", out.project_id}});
  return out;
}

// Waits until the task has finished and returns its result.
Json ptc_result(HeadlessApp& app, const std::string& run, const std::string& task) {
  for (int i = 0; i < 1000; ++i) {
    Json result = app.ok("process_task_result", {{"runId", run}, {"taskId", task}});
    if (!result.is_null()) return result;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ADD_FAILURE() << "task " << task << " did not finish";
  return Json();
}

TEST(ProcessTaskCommandsEndToEnd, ScriptsInputCancelListDetachAndShutdown) {
  HeadlessApp app(ptc_fixture());
  const PtcRun made = ptc_project_run(app);
  const auto& folder = made.folder;
  const std::string &sid = made.session_id, &pid = made.project_id, &run = made.run_id;

  // A script polled to its end.
  const std::string script = app.ok("process_task_start", {{"runId", run}, {"request", ptc_sh("echo hi; pwd; echo e >&2")}})["task_id"];
  EXPECT_TRUE(script.starts_with("process_"));
  Json result = ptc_result(app, run, script);
  EXPECT_EQ(result["status"], "succeeded");
  EXPECT_EQ(result["owner"], (Json{{"run_id", run}, {"session_id", sid}, {"project_id", pid}}));
  Json poll = app.ok("process_task_poll", {{"runId", run}, {"taskId", script}, {"request", Json::object()}});
  EXPECT_EQ(poll["stdout"]["data"], "hi\n" + folder.string() + "\n");
  EXPECT_EQ(poll["stdout"]["eof"], true);
  EXPECT_EQ(poll["stderr"]["data"], "e\n");
  EXPECT_EQ(app.ok("process_task_poll", {{"runId", run}, {"taskId", script}, {"request", {3, 0, 0}}})["stdout"]["data"],
            folder.string().substr(0, 1));
  EXPECT_EQ(app.ok("process_task_status", {{"runId", run}, {"taskId", script}})["workspace_root"], folder.string());

  // An interactive cat, fed and closed.
  const std::string cat = app.ok("process_task_start", {{"runId", run}, {"request", {{"program", "cat"}, {"interactive", true}}}})["task_id"];
  EXPECT_EQ(app.ok("process_task_input", {{"runId", run}, {"taskId", cat}, {"request", {{"data", "hello\n"}}}}),
            (Json{{"accepted_bytes", 6}, {"stdin_closed", false}}));
  EXPECT_EQ(app.ok("process_task_input", {{"runId", run}, {"taskId", cat}, {"request", {{"eof", true}}}})["stdin_closed"], true);
  EXPECT_EQ(ptc_result(app, run, cat)["status"], "succeeded");
  EXPECT_EQ(app.ok("process_task_poll", {{"runId", run}, {"taskId", cat}, {"request", Json::object()}})["stdout"]["data"], "hello\n");

  // Cancel, then the list in start order.
  const std::string sleeper = app.ok("process_task_start", {{"runId", run}, {"request", ptc_sh("sleep 30")}})["task_id"];
  EXPECT_EQ(app.ok("process_task_cancel", {{"runId", run}, {"taskId", sleeper}}), true);
  EXPECT_EQ(app.ok("process_task_cancel", {{"runId", run}, {"taskId", sleeper}}), false);
  EXPECT_EQ(ptc_result(app, run, sleeper)["status"], "cancelled");
  Json listed = app.ok("process_task_list", {{"runId", run}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["task_id"], script);
  EXPECT_EQ(listed[2]["task_id"], sleeper);
  EXPECT_EQ(app.ok("process_task_list", {{"runId", "run_unknown"}}), Json::array());

  // Artifacts: one entry per id; blank and over-long ids refused.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(app.ok("process_task_attach_artifact", {{"runId", run}, {"taskId", script}, {"artifactId", "art_1"}}), nullptr);
  const std::string invalid = "process_artifact_id_invalid: artifact_id 不能为空且不能超过 256 字节";
  EXPECT_EQ(app.err("process_task_attach_artifact", {{"runId", run}, {"taskId", script}, {"artifactId", "   "}}), invalid);
  EXPECT_EQ(app.err("process_task_attach_artifact", {{"runId", run}, {"taskId", script}, {"artifactId", std::string(257, 'a')}}),
            invalid);
  EXPECT_EQ(ptc_result(app, run, script)["artifact_ids"], Json::array({"art_1"}));

  // Cancelling the run stops its tasks that are not detached.
  const std::string kept = app.ok("process_task_start", {{"runId", run}, {"request", ptc_sh("sleep 30")}})["task_id"];
  const std::string stopped = app.ok("process_task_start", {{"runId", run}, {"request", ptc_sh("sleep 30")}})["task_id"];
  EXPECT_EQ(app.ok("process_task_detach", {{"runId", run}, {"taskId", kept}}), nullptr);
  EXPECT_EQ(app.ok("agent_cancel", {{"runId", run}}), nullptr);
  Json owner_cancelled = ptc_result(app, run, stopped);
  EXPECT_EQ(owner_cancelled["status"], "cancelled");
  EXPECT_EQ(app.ok("process_task_status", {{"runId", run}, {"taskId", stopped}})["cancellation_reason"], "owner_cancel");
  Json detached = app.ok("process_task_status", {{"runId", run}, {"taskId", kept}});
  EXPECT_EQ(detached["status"], "running");
  EXPECT_EQ(detached["detached"], true);
  std::vector<int> pids;
  for (const auto& task : app.ok("process_task_list", {{"runId", run}})) pids.push_back(task["pid"]);
  ASSERT_EQ(pids.size(), 5u);

  // The end of input stops the detached task too and logs how many stops it asked for.
  EXPECT_EQ(app.quit().code, 0);
  std::ifstream log(app.home().state_dir() / "oxvantis" / "logs" / "startup-crash.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("] shutdown stopped 1 process task(s)\n"), std::string::npos) << text;
  for (int pid : pids) EXPECT_FALSE(oxv::testing::process_is_running(pid)) << pid;
}

// What a task's command started ends with the task, also what puts itself in a session of its own as
// the command ends; what a task still running at the quit started ends with the program.
TEST(ProcessTaskCommandsEndToEnd, NothingATaskStartedOutlivesItOrTheProgram) {
  HeadlessApp app(ptc_fixture());
  const PtcRun made = ptc_project_run(app);
  const std::string tag = std::to_string(::getpid());
  const std::string sleeper = "600." + tag, flooder = "flooder-" + tag, running = "601." + tag;
  const std::string stubborn = "stubborn-" + tag;
  const std::string ended = app.ok("process_task_start", {{"runId", made.run_id}, {"request", ptc_sh("setsid sleep " + sleeper + " & echo started")}})["task_id"];
  EXPECT_EQ(ptc_result(app, made.run_id, ended)["status"], "succeeded");
  EXPECT_EQ(oxv::testing::processes_with_argument(sleeper), std::vector<pid_t>());
  // At the quit: a flood and a sleeper outside the group, and a task whose command and escapee both
  // shrug off SIGTERM, so that its group is killed and the escapee comes to the program.
  const std::string scripts[] = {
      "setsid sh -c 'while :; do echo x; done' " + flooder + " & setsid sleep " + running + " & echo started; sleep 321",
      "trap '' TERM; setsid sh -c 'trap \"\" TERM; while :; do sleep 1; done' " + stubborn + " & sleep 321",
  };
  for (const auto& script : scripts)
    EXPECT_TRUE(app.ok("process_task_start", {{"runId", made.run_id}, {"request", ptc_sh(script)}}).contains("task_id"));
  for (const auto& marker : {running, stubborn})
    for (int i = 0; i < 500 && oxv::testing::processes_with_argument(marker).empty(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(app.quit().code, 0);
  for (const auto& marker : {sleeper, flooder, running, stubborn}) {
    EXPECT_EQ(oxv::testing::processes_with_argument(marker), std::vector<pid_t>()) << marker;
    for (pid_t pid : oxv::testing::processes_with_argument(marker)) ::kill(pid, SIGKILL);
  }
}

TEST(ProcessTaskCommandsEndToEnd, RefusalsWithTheirTexts) {
  HeadlessApp app(ptc_fixture());
  const PtcRun made = ptc_project_run(app);
  const auto& folder = made.folder;
  const std::string &pid = made.project_id, &run = made.run_id;
  const std::string other = app.ok("fixture_begin_run", {{"sessionId", "ses_other"}, {"projectId", pid}});
  const std::string no_project = app.ok("fixture_begin_run", {{"sessionId", "ses_loose"}, {"projectId", nullptr}});
  const std::string lost_project = app.ok("fixture_begin_run", {{"sessionId", "ses_lost"}, {"projectId", "prj_missing"}});
  const Json request = ptc_sh("true");

  struct Case {
    Json args;
    std::string error;
  } starts[] = {
      {{{"runId", "run_unknown"}, {"request", request}}, "agent run not found or expired"},
      {{{"runId", no_project}, {"request", request}}, "process tasks require a project-owned run"},
      {{{"runId", lost_project}, {"request", request}}, "process task project not found"},
      {{{"runId", run}, {"request", ptc_sh("true", {{"timeout_ms", 0}})}},
       "process_timeout_invalid: timeout_ms 必须在 1..=86400000 范围内"},
      {{{"runId", run}, {"request", ptc_sh("true", {{"timeout_ms", nullptr}})}},
       "invalid args `request` for command `process_task_start`: invalid type: null, expected u64"},
      {{{"runId", run}, {"request", ptc_sh("true", {{"workdir", "../.."}})}},
       "process_workdir_outside_workspace: workdir 必须是 workspace 内的真实目录：" + folder.parent_path().parent_path().string() +
           "（workspace " + folder.string() + "）"},
      {{{"runId", run}}, "invalid args `request` for command `process_task_start`: command process_task_start missing required key request"},
  };
  for (const auto& c : starts) EXPECT_EQ(app.err("process_task_start", c.args), c.error) << c.args.dump();
  const std::string unknown_key = app.err("process_task_start", {{"runId", run}, {"request", ptc_sh("true", {{"env", Json::object()}})}});
  EXPECT_TRUE(unknown_key.starts_with("invalid args `request` for command `process_task_start`: unknown field `env`, expected one of"))
      << unknown_key;

  const std::string task = app.ok("process_task_start", {{"runId", run}, {"request", ptc_sh("sleep 30")}})["task_id"];
  EXPECT_EQ(app.err("process_task_status", {{"runId", other}, {"taskId", task}}),
            "process task does not belong to the supplied run");
  EXPECT_EQ(app.err("process_task_status", {{"runId", run}, {"taskId", "process_1_999"}}),
            "process_task_not_found: 任务不存在或已过期");
  EXPECT_EQ(app.err("process_task_poll", {{"runId", run}, {"taskId", task}, {"request", {{"cursor", 0}}}})
                .starts_with("invalid args `request` for command `process_task_poll`: unknown field `cursor`"),
            true);
  EXPECT_EQ(app.err("process_task_input", {{"runId", run}, {"taskId", task}, {"request", {{"data", "x"}}}}),
            "process_not_interactive: 该任务未显式启用 interactive，stdin 已关闭");
  EXPECT_EQ(app.err("process_task_poll", {{"runId", run}, {"taskId", task}, {"request", {{"stdout_cursor", 5}}}}),
            "process_cursor_ahead: 输出游标 5 超过当前末尾游标 0");

  // A run that finished can start nothing more.
  app.ok("fixture_finish_run", {{"runId", other}});
  EXPECT_EQ(app.err("process_task_start", {{"runId", other}, {"request", request}}),
            "process tasks can only start for a running agent run");
  EXPECT_EQ(app.ok("process_task_cancel", {{"runId", run}, {"taskId", task}}), true);
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
