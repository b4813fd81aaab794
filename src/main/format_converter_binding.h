// A run's hold on the format converter server: made when the run start binds the server to the run,
// owned by the run's job, and releasing the binding exactly once when it goes away, however the run
// (or the start before it) ended.
#pragma once
#include <memory>

#include "mcp/manager.h"

namespace main_app {

class FormatConverterBinding {
 public:
  explicit FormatConverterBinding(std::shared_ptr<mcp::manager::McpManager> manager) : manager_(std::move(manager)) {}
  ~FormatConverterBinding() {
    // A failed disconnect does not keep the binding: the release has already ended it.
    if (manager_) (void)manager_->release_format_converter_run_launch();
  }
  FormatConverterBinding(const FormatConverterBinding&) = delete;
  FormatConverterBinding& operator=(const FormatConverterBinding&) = delete;

 private:
  std::shared_ptr<mcp::manager::McpManager> manager_;
};

}  // namespace main_app
