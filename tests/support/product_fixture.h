// The product application as a test program runs it: the start-up routine, its shared state and its
// dispatcher unchanged, on the headless shell, with a handler of the program in front of the dispatcher
// for commands no product command gives yet. Header only, as those programs link no support sources.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/runtime.h"
#include "main/app.h"
#include "main/startup.h"
#include "platform/shell.h"

namespace oxv::testing {

// Takes a call (true) or leaves it to the product (false).
using FrontCommand = std::function<bool(platform::AppHandle& app, platform::Invocation& call)>;

class FrontCommandShell : public platform::Shell {
 public:
  FrontCommandShell(std::unique_ptr<platform::Shell> inner, FrontCommand front)
      : inner_(std::move(inner)), front_(std::move(front)) {}

  platform::StateRegistry& state() override { return inner_->state(); }
  platform::AppHandle& handle() override { return inner_->handle(); }

  oxv::Result<int> build_and_run(platform::AppConfig config, platform::AppHandlers handlers) override {
    handlers.invoke = [front = front_, product = std::move(handlers.invoke)](platform::AppHandle& app,
                                                                             platform::Invocation invocation) {
      if (front(app, invocation)) return;
      product(app, std::move(invocation));
    };
    return inner_->build_and_run(std::move(config), std::move(handlers));
  }

 private:
  std::unique_ptr<platform::Shell> inner_;
  FrontCommand front_;
};

// The program's main: the product's crash hook and start-up guard around the product on the shell.
inline int run_product_with_front(int argc, char** argv, const std::string& logger, FrontCommand front) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt(logger));
  oxv::runtime::set_current_thread_name("main");
  main_app::install_crash_hook();
  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    // Never destroyed, as in the product: runs still finishing emit through it while the program ends.
    auto* shell = new FrontCommandShell(platform::make_headless_shell(args), std::move(front));
    return main_app::run(*shell);
  });
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace oxv::testing
