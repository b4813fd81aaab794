// The product application (the start-up routine, its shared state and its dispatcher, unchanged) with two
// commands of its own in front of the dispatcher, so that end-to-end tests can park a run's thread in a
// broker before any product command starts runs:
//   "fixture_park" {"broker": "approval" | "question" | "checkpoint", "runId", "sessionId"?, "args"}
//       starts a thread on the blocking pool that asks the broker registered at start-up (the question
//       through the ask_user_question tool) and replies null at once; when the ask returns, the thread
//       emits "fixture://run_continued" to the main window with what the run got back.
//   "fixture_cancel" {"runId"} sets that run's cancel token.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "agent/approval.h"
#include "agent/checkpoint.h"
#include "agent/tools/ask_question.h"
#include "common/record.h"
#include "common/runtime.h"
#include "main/app.h"
#include "main/startup.h"
#include "platform/shell.h"

namespace {

using oxv::Json;

struct ParkedRuns {
  std::mutex mutex;
  std::map<std::string, agent::CancelToken> tokens;

  agent::CancelToken token(const std::string& run_id) {
    std::lock_guard lock(mutex);
    return tokens[run_id];
  }
};

Json park_approval(platform::AppHandle& app, const agent::run::RunIdentity& identity, const Json& args,
                   const agent::CancelToken& cancel) {
  auto* registered = app.state().try_get<std::shared_ptr<agent::approval::ApprovalBroker>>();
  if (registered == nullptr) return Json{{"error", "approval broker not registered"}};
  std::optional<agent::approval::McpToolGrant> offer;
  if (args.contains("mcp")) {
    offer = agent::approval::McpToolGrant{args["mcp"]["server_id"], args["mcp"]["tools"].get<std::vector<std::string>>()};
  }
  const auto outcome = (*registered)->ask_with_mcp(&app, identity, args.value("kind", std::string("bash")),
                                                   args.value("title", std::string("运行命令")),
                                                   args.value("detail", std::string("ls")), cancel, offer);
  const auto name = agent::approval::outcome_name(outcome);
  Json out{{"outcome", name ? std::string(*name) : std::string("no_channel")}};
  if (!agent::approval::is_consent(outcome)) out["refusal"] = std::string(agent::approval::refusal_text(outcome));
  return out;
}

Json park_question(platform::AppHandle& app, const agent::run::RunIdentity& identity, const Json& args,
                   const agent::CancelToken& cancel) {
  agent::tool::ToolContext context;
  context.app = &app;
  context.identity = identity;
  context.cancel = cancel;
  if (auto* registered = app.state().try_get<std::shared_ptr<agent::approval::ApprovalBroker>>()) {
    context.approvals = *registered;
  }
  auto result = agent::tools::ask_question::AskUserQuestionTool().execute(args, context);
  if (!result) return Json{{"error", result.error().message}};
  return Json{{"result", result->structured}};
}

Json park_checkpoint(platform::AppHandle& app, const agent::run::RunIdentity& identity, const Json& args,
                     const agent::CancelToken& cancel) {
  auto* registered = app.state().try_get<std::shared_ptr<agent::checkpoint::DesignCheckpointBroker>>();
  if (registered == nullptr) return Json{{"error", "checkpoint broker not registered"}};
  auto outcome = (*registered)->ask(&app, identity, args, cancel);
  return Json{{"status", std::string(outcome.status_name())},
              {"reason", outcome.reason},
              {"edits", outcome.edits},
              {"run_cancelled", cancel.is_cancelled()}};
}

bool fixture_command(platform::AppHandle& app, platform::Invocation& call, ParkedRuns& runs) {
  const Json& args = call.args();
  if (call.command() == "fixture_cancel") {
    runs.token(args.value("runId", std::string())).cancel();
    call.resolve(nullptr);
    return true;
  }
  if (call.command() != "fixture_park") return false;
  agent::run::RunIdentity identity;
  identity.run_id = args.value("runId", std::string());
  if (args.contains("sessionId")) identity.session_id = args["sessionId"].get<std::string>();
  const std::string broker = args.value("broker", std::string());
  const Json park_args = args.value("args", Json::object());
  const agent::CancelToken cancel = runs.token(identity.run_id);
  // A run's tool call holds a pool thread for as long as it is parked.
  auto job = oxv::runtime::spawn_blocking([&app, identity, broker, park_args, cancel] {
    Json got = broker == "approval"   ? park_approval(app, identity, park_args, cancel)
               : broker == "question" ? park_question(app, identity, park_args, cancel)
                                      : park_checkpoint(app, identity, park_args, cancel);
    got["run_id"] = identity.run_id;
    (void)app.emit_to("main", "fixture://run_continued", got);
  });
  (void)job;
  call.resolve(nullptr);
  return true;
}

// The headless shell with the fixture's commands in front of the application's own dispatcher.
class BrokerParkShell : public platform::Shell {
 public:
  explicit BrokerParkShell(std::unique_ptr<platform::Shell> inner) : inner_(std::move(inner)) {}

  platform::StateRegistry& state() override { return inner_->state(); }
  platform::AppHandle& handle() override { return inner_->handle(); }

  oxv::Result<int> build_and_run(platform::AppConfig config, platform::AppHandlers handlers) override {
    auto product = std::move(handlers.invoke);
    auto runs = std::make_shared<ParkedRuns>();
    handlers.invoke = [product, runs](platform::AppHandle& app, platform::Invocation invocation) {
      if (fixture_command(app, invocation, *runs)) return;
      product(app, std::move(invocation));
    };
    return inner_->build_and_run(std::move(config), std::move(handlers));
  }

 private:
  std::unique_ptr<platform::Shell> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt("broker_park_app"));
  oxv::runtime::set_current_thread_name("main");
  main_app::install_crash_hook();
  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    BrokerParkShell shell(platform::make_headless_shell(args));
    return main_app::run(shell);
  });
  std::fflush(nullptr);
  ::_exit(status);
}
