// `oxvantis --headless` driven line by line from a benchmark: one process per shell, requests written as
// {"id", "cmd", "args"} lines, replies and events read back. Every wait is bounded by the process ending;
// a process that cannot start or ends early skips the benchmark with the reason.
#pragma once
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"

namespace bench_headless {

// The program next to the benchmark binaries: build/src/oxvantis.
inline std::filesystem::path program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "oxvantis";
}

class Shell {
 public:
  Shell(const std::vector<std::string>& env, benchmark::State& state) : state_(state) {
    oxv::process::SpawnOptions options;
    options.environment = env;
    options.stdin_mode = oxv::process::Stdio::piped;
    options.stderr_mode = oxv::process::Stdio::null;
    auto child = oxv::process::spawn({program().string(), "--headless"}, options);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    child_.emplace(std::move(*child));
  }
  ~Shell() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  bool alive() const { return child_.has_value(); }

  int send(const std::string& cmd, const oxv::Json& args) {
    const int id = next_id_++;
    (void)child_->write_stdin(oxv::json::compact(oxv::Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n");
    return id;
  }
  // The reply to `id` ({"ok"} or {"err"}); null when the process ended first.
  oxv::Json reply(int id) {
    return next([id](const oxv::Json& line) { return line.contains("id") && line["id"] == id; });
  }
  oxv::Json call(const std::string& cmd, const oxv::Json& args) { return reply(send(cmd, args)); }
  // The "ok" value; a skip with the reply when it is an error.
  oxv::Json ok(const std::string& cmd, const oxv::Json& args) {
    oxv::Json answer = call(cmd, args);
    if (!answer.contains("ok")) {
      state_.SkipWithError((cmd + " replied " + oxv::json::compact(answer)).c_str());
      return oxv::Json();
    }
    return answer["ok"];
  }
  // The next line that matches; null when the process ended first.
  oxv::Json next(const std::function<bool(const oxv::Json&)>& match) {
    for (;;) {
      const auto newline = out_.find('\n');
      if (newline != std::string::npos) {
        auto line = oxv::json::parse(out_.substr(0, newline));
        out_.erase(0, newline + 1);
        if (line && line->is_object() && match(*line)) return *line;
        continue;
      }
      char buffer[65536];
      auto n = child_->read_stdout(buffer);
      if (!n || *n == 0) {
        state_.SkipWithError("oxvantis ended early");
        return oxv::Json();
      }
      out_.append(buffer, *n);
    }
  }

 private:
  benchmark::State& state_;
  std::optional<oxv::process::Child> child_;
  std::string out_;
  int next_id_ = 1;
};

}  // namespace bench_headless
