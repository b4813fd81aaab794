// A small application on the headless shell, for the tests of the shell and of the test harness as a
// real child process on standard input and output.
//   headless_fixture [args...]
// Commands: "echo" (answers its arguments), "fail" (answers the error `text`), "emit" (emits `event`
// with `payload` to all windows), "print" (writes `text` with puts, which must not reach the protocol
// output), "args" (the start-up arguments), "exit_process" (emits `count` "pending" events, then ends
// the process with `code`), "block" (never returns). The exit run event is reported as "exiting".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "support/fixture_app.h"

namespace {

void headless_fixture_invoke(platform::AppHandle& app, platform::Invocation call) {
  const oxv::Json& args = call.args();
  const std::string& cmd = call.command();
  if (cmd == "echo") return call.resolve(args);
  if (cmd == "fail") return call.reject(args.value("text", std::string("failed")));
  if (cmd == "emit") {
    auto sent = app.emit_all(args.value("event", std::string("event")), args.value("payload", oxv::Json()));
    return sent ? call.resolve(nullptr) : call.reject(sent.error());
  }
  if (cmd == "print") {
    std::puts(args.value("text", std::string()).c_str());
    std::fflush(stdout);
    return call.resolve(nullptr);
  }
  if (cmd == "args") return call.resolve(oxv::Json(app.startup_args()));
  if (cmd == "exit_process") {
    const int count = args.value("count", 0);
    for (int i = 0; i < count; ++i) (void)app.emit_all("pending", oxv::Json{{"seq", i}});
    app.exit_process(args.value("code", 0));
  }
  if (cmd == "block") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  call.reject("command " + cmd + " not found");
}

}  // namespace

int main(int argc, char** argv) {
  auto shell = platform::make_headless_shell(std::vector<std::string>(argv, argv + argc));

  platform::AppConfig config = oxv::testing::fixture_app_config();

  platform::AppHandlers handlers;
  handlers.invoke = headless_fixture_invoke;
  handlers.on_run_event = [](platform::AppHandle& app, platform::RunEvent& event) {
    if (event.kind == platform::RunEvent::Kind::kExitRequested) (void)app.emit_all("exiting", nullptr);
  };

  auto result = shell->build_and_run(std::move(config), std::move(handlers));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
