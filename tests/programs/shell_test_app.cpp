// A stand-in application for end-to-end tests of the shell frame: the product's start-up guard, shell,
// dispatcher and handlers with a small command table and start-up step of its own, so that tests can
// drive decoding errors, async commands, failing jobs and failing or crashing start-ups through a real
// process. Its switches exist only here:
//   --fail-startup    start-up returns an error before the shell is built
//   --crash-startup   start-up throws
//   --crash-in-tray   the tray handler throws (after start-up)
//   --fail-setup      the setup hook fails
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "agent/run/worker_guard.h"
#include "common/fault.h"
#include "common/runtime.h"
#include "main/app.h"
#include "main/dispatch.h"
#include "main/quit.h"
#include "main/run_events.h"
#include "main/setup.h"
#include "main/startup.h"
#include "platform/shell.h"

namespace {

using main_app::CommandCall;
using main_app::CommandKind;
using oxv::Json;

// Builds the command table the tests drive. Each handler answers with a Result, so an argument
// that does not decode leaves through OXV_TRY as an error before the rest of that handler runs.
main_app::Dispatcher test_app_commands() {
  std::vector<main_app::Command> table;
  // A missing "times" counts as 1, while an explicit 0 gives an empty string: "ab" with 3 answers
  // "ababab".
  table.push_back({"echo", CommandKind::kSync, [](const CommandCall& c) -> oxv::Result<Json> {
                     OXV_TRY(auto text, main_app::arg<std::string>(c, "text"));
                     OXV_TRY(auto times, main_app::arg<std::optional<uint32_t>>(c, "times"));
                     std::string out;
                     for (uint32_t i = 0; i < times.value_or(1); ++i) out += text;
                     return Json(out);
                   }});
  table.push_back({"nothing", CommandKind::kSync, [](const CommandCall&) -> oxv::Result<Json> { return Json(); }});
  // The job captures ms by value, so it holds nothing that belongs to the handler's own stack
  // frame.
  table.push_back({"sleep_async", CommandKind::kAsync, [](const CommandCall& c) -> oxv::Result<Json> {
                     OXV_TRY(auto ms, main_app::arg<uint64_t>(c, "ms"));
                     return main_app::run_blocking([ms]() -> oxv::Result<Json> {
                       std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                       return Json{{"slept", ms}};
                     });
                   }});
  // The job throws a plain std::runtime_error instead of returning an error, which exercises the
  // exception path of run_blocking.
  table.push_back({"broken_job", CommandKind::kAsync, [](const CommandCall&) -> oxv::Result<Json> {
                     return main_app::run_blocking([]() -> oxv::Result<Json> { throw std::runtime_error("job fell over"); });
                   }});
  // A child-run worker whose body crashes, contained by the worker guard on a pool thread.
  table.push_back({"worker_crash", CommandKind::kAsync, [](const CommandCall&) -> oxv::Result<Json> {
                     return main_app::run_blocking([]() -> oxv::Result<Json> {
                       agent::run::ChildWorkerInputs inputs;
                       inputs.replacement_runner = [](agent::run::ChildWorkerInputs&) -> agent::run::WorkerResult {
                         oxv::fault("child worker broke");
                       };
                       // The guard's error text becomes the command's ordinary answer, so a
                       // contained crash reaches the caller as a successful string. "finished"
                       // would mean that the fault did not surface.
                       auto result = agent::run::catch_worker_panic(std::move(inputs));
                       return Json(result ? std::string("finished") : result.error());
                     });
                   }});
  // The outcome of emit_to is discarded on purpose: the command answers null even when the event
  // could not be delivered.
  table.push_back({"emit", CommandKind::kSync, [](const CommandCall& c) -> oxv::Result<Json> {
                     OXV_TRY(auto name, main_app::arg<std::string>(c, "name"));
                     (void)c.app.emit_to("main", name, Json{{"n", 1}});
                     return Json();
                   }});
  return main_app::Dispatcher(std::move(table));
}

// Matches whole arguments only, so "--fail-setup=1" does not turn on "--fail-setup".
bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// The switches are checked in a fixed order: with both start-up switches given, --fail-startup
// returns first and the crash is not reached. The log line is written before either, so failed
// starts leave it too.
oxv::Result<int> test_app_run(const std::vector<std::string>& args) {
  main_app::append_startup_log("starting shell test app");
  if (has_switch(args, "--fail-startup")) return oxv::fail("host kernel composition failed: missing_dependency: no such plugin");
  if (has_switch(args, "--crash-startup")) oxv::fault("state already managed");

  auto shell = platform::make_headless_shell(args);
  // Shared ownership lets the invoke handler keep the command table alive by itself after the
  // handlers have been moved into the shell.
  auto dispatcher = std::make_shared<const main_app::Dispatcher>(test_app_commands());
  platform::AppHandlers handlers;
  handlers.on_menu = main_app::on_menu_event;
  handlers.on_tray = main_app::on_tray_event;
  if (has_switch(args, "--crash-in-tray")) {
    // Replaces the product handler assigned just above, so this has to stay after that assignment.
    handlers.on_tray = [](platform::AppHandle&, const platform::TrayEvent&) { oxv::fault("tray handler broke"); };
  }
  bool fail_setup = has_switch(args, "--fail-setup");
  // With the switch on, the hook returns before main_app::setup is called, so none of the
  // product's own setup has run when the failure is reported.
  handlers.setup = [fail_setup](platform::AppHandle& app) -> oxv::Status {
    if (fail_setup) return oxv::fail("setup refused");
    return main_app::setup(app, {});
  };
  handlers.invoke = [dispatcher](platform::AppHandle& app, platform::Invocation invocation) {
    dispatcher->invoke(app, std::move(invocation));
  };
  handlers.on_run_event = main_app::on_run_event;
  // Consumes the handlers. On success the value inside the status is the exit code that main hands
  // to _exit.
  auto status = shell->build_and_run(main_app::app_config(), std::move(handlers));
  if (!status) return oxv::fail("error while building oxvantis app: " + status.error());
  return *status;
}

}  // namespace

// The logger and the crash hook are installed before the guarded run, so they are already in place
// when start-up fails or throws. Logging goes to standard error, which keeps it out of standard
// output.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt("shell_test_app"));
  oxv::runtime::set_current_thread_name("main");
  main_app::install_crash_hook();
  int status = main_app::run_startup_guarded([&] { return test_app_run(args); });
  // _exit runs neither atexit handlers nor static destructors and does not flush stdio, so
  // buffered output would be lost without this call.
  std::fflush(nullptr);
  ::_exit(status);
}
