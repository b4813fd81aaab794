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
  // `program_path`: another build of the program; empty: program().
  Shell(const std::vector<std::string>& env, benchmark::State& state, const std::string& program_path = {})
      : state_(state) {
    oxv::process::SpawnOptions options;
    options.environment = env;
    options.stdin_mode = oxv::process::Stdio::piped;
    options.stderr_mode = oxv::process::Stdio::null;
    auto child = oxv::process::spawn({program_path.empty() ? program().string() : program_path, "--headless"}, options);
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
  // Follows run `run_id` of `session` to its "agent://done", continuing its design checkpoints and
  // approving its approval cards at once; every other event goes to `seen` (event name, payload). The
  // done event's payload; null when the process ended first.
  oxv::Json follow_run(const std::string& run_id, const std::string& session,
                       const std::function<void(const std::string&, const oxv::Json&)>& seen = {}) {
    for (;;) {
      const oxv::Json line = next([](const oxv::Json& l) { return l.contains("event"); });
      if (line.is_null()) return oxv::Json();
      const std::string event = line.value("event", "");
      const oxv::Json& payload = line["payload"];
      if (event == "agent://ppt_checkpoint") {
        send("agent_ppt_checkpoint_resolve", {{"requestId", payload["request_id"]}, {"runId", run_id},
                                              {"sessionId", session}, {"decision", "continue"}});
      } else if (event == "agent://approval") {
        send("agent_approve", {{"requestId", payload["id"]}, {"decision", "approve"}});
      } else if (event == "agent://done" && payload.value("run_id", "") == run_id) {
        return payload;
      } else if (seen) {
        seen(event, payload);
      }
    }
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
