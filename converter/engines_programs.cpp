/*
 * Finds outside programs, runs them and turns their exit and output into a result or a readable
 * error. A look-up is one call with fixed limits, while a conversion is a loop that checks the
 * cancel flag, the deadline and the child in turn and then reads its pipes. Both build their
 * failure messages with the same helpers, which quote the end of the error output or, if that is
 * blank, of the standard output.
 */
#include "converter/engines_programs.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/process.h"
#include "common/settings.h"

namespace converter::engines {
namespace {

// What a conversion program writes is kept only at its end: enough for an error message, bounded so a
// chatty program cannot grow the converter's memory.
constexpr std::size_t kKeptOutput = 64 * 1024;
// While the program is silent, this is about the longest a cancel or a passed deadline goes
// unnoticed, as each turn of the loop in run_controlled waits at most one step.
constexpr std::chrono::milliseconds kPollStep{100};

std::string program_name(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string("program") : std::filesystem::path(argv.front()).filename().string();
}

// With 65000 bytes kept and 16384 more arriving, the first 15848 are erased and 65536 remain.
void keep_tail(std::string& kept, std::string_view more) {
  kept.append(more);
  if (kept.size() > kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
}

// A status without an exit code is described by the signal that ended the program.
std::string exit_text(const oxv::process::ExitStatus& status) {
  if (status.code) return fmt::format("exit code {}", *status.code);
  return fmt::format("signal {}", status.signal.value_or(0));
}

std::string failure_text(const std::string& program, const std::string& how, const std::string& out,
                         const std::string& err) {
  // output_tail trims, so error output of nothing but white space counts as empty and standard
  // output is quoted instead.
  std::string tail = output_tail(err);
  if (tail.empty()) tail = output_tail(out);
  if (tail.empty()) return fmt::format("{} failed ({})", program, how);
  return fmt::format("{} failed ({}): {}", program, how, tail);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view setting, std::string_view name) {
  if (auto configured = oxv::settings::get_trimmed(setting)) return oxv::process::find_in_path(*configured);
  return oxv::process::find_in_path(name);
}

std::string output_tail(std::string_view text, std::size_t limit) {
  if (text.size() > limit) {
    text.remove_prefix(text.size() - limit);
    const auto line = text.find('\n');
    // The cut usually falls inside a line. With a limit of 2000, the broken first line is dropped
    // only if it ends within the first 500 bytes; a longer one stays, as dropping it would lose
    // too much of the tail.
    if (line != std::string_view::npos && line < limit / 4) text.remove_prefix(line + 1);
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

oxv::Result<std::string> lookup_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                       const std::optional<std::filesystem::path>& working_dir) {
  oxv::process::RunOptions options;
  options.working_dir = working_dir;
  options.timeout = timeout;
  options.stdout_limit = 4u << 20;
  options.stderr_limit = kKeptOutput;
  OXV_TRY(auto output, oxv::process::run(argv, options));
  const std::string program = program_name(argv);
  // Tested before the exit status, so a run that hit the limit is reported as a time-out and not
  // by the way it ended.
  if (output.timed_out) return oxv::fail(fmt::format("{} did not answer within {} s", program, timeout.count() / 1000));
  if (!output.status.success()) {
    return oxv::fail(failure_text(program, exit_text(output.status), output.out, output.err));
  }
  // The explicit move is needed because a member of a local object is not moved from by a plain
  // return.
  return std::move(output.out);
}

std::expected<std::string, RunFailure> run_controlled(const std::vector<std::string>& argv,
                                               const std::filesystem::path& working_dir,
                                               const RunControl& control,
                                               oxv::process::SpawnOptions options) {
  const std::string program = program_name(argv);
  // A null flag means that the run cannot be cancelled.
  const auto cancelled = [&] { return control.cancelled != nullptr && control.cancelled->load(); };
  // A deadline left at its zero value means none was set.
  const bool has_deadline = control.deadline != std::chrono::steady_clock::time_point{};
  const auto past_deadline = [&] { return has_deadline && std::chrono::steady_clock::now() >= control.deadline; };
  // Both conditions are checked before the spawn, so a job already cancelled or late starts no
  // process. Here and in the loop, cancelling takes precedence over the deadline.
  if (cancelled()) return std::unexpected(RunFailure{RunFailure::Kind::cancelled, "the conversion was cancelled"});
  if (past_deadline()) {
    return std::unexpected(RunFailure{RunFailure::Kind::timed_out, fmt::format("{} was not started: the deadline has passed", program)});
  }

  // Replaces any working folder the caller put into the options.
  options.working_dir = working_dir;
  auto spawned = oxv::process::spawn(argv, options);
  if (!spawned) return std::unexpected(RunFailure{RunFailure::Kind::failed, spawned.error()});
  oxv::process::Child child = std::move(*spawned);

  std::string out;
  std::string err;
  std::array<char, 16384> buffer{};
  // Reads what the pipes hold; false once both are at their end.
  const auto pump = [&](std::chrono::milliseconds wait) {
    // The descriptors are asked for anew on each call, because a pipe may have been closed in the
    // last one; poll skips negative entries.
    std::array<pollfd, 2> fds{pollfd{child.stdout_fd(), POLLIN, 0}, pollfd{child.stderr_fd(), POLLIN, 0}};
    const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (!open) return false;
    // A quiet step or an interrupted poll is not the end of the output, so the caller is told to
    // go on.
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up must lead to a read as well: data may still be waiting, and only a read without
      // data or with an error closes the pipe below. Both pipes are served, since a program blocks
      // once a pipe nobody reads is full.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      auto got = i == 0 ? child.read_stdout(buffer) : child.read_stderr(buffer);
      if (got && *got > 0) {
        keep_tail(i == 0 ? out : err, std::string_view(buffer.data(), *got));
      } else if (i == 0) {
        ::close(child.take_stdout_fd());
      } else {
        ::close(child.take_stderr_fd());
      }
    }
    return true;
  };

  while (true) {
    if (cancelled()) {
      // The wait after the kill collects the ended child, so it does not stay behind as a zombie.
      child.kill();
      (void)child.wait();
      return std::unexpected(RunFailure{RunFailure::Kind::cancelled, "the conversion was cancelled"});
    }
    if (past_deadline()) {
      child.kill();
      (void)child.wait();
      return std::unexpected(RunFailure{RunFailure::Kind::timed_out,
                                        fmt::format("{} did not finish before the conversion's deadline", program)});
    }
    auto status = child.try_wait();
    if (!status) return std::unexpected(RunFailure{RunFailure::Kind::failed, status.error()});
    // An empty inner value means that the program is still running.
    if (*status) {
      // The program has ended and with it everything it started, so the pipes reach their end; the
      // bound only keeps a pipe someone else holds open from stalling the run.
      const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (pump(kPollStep) && std::chrono::steady_clock::now() < drain_until) {
      }
      if (!(*status)->success()) {
        return std::unexpected(RunFailure{RunFailure::Kind::failed, failure_text(program, exit_text(**status), out, err)});
      }
      std::string tail = output_tail(err);
      return tail.empty() ? output_tail(out) : tail;
    }
    if (!pump(kPollStep)) {
      // Both pipes are closed while the program runs on: wait for it in steps.
      auto ended = child.wait_for(kPollStep);
      if (!ended) return std::unexpected(RunFailure{RunFailure::Kind::failed, ended.error()});
    }
  }
}

}  // namespace converter::engines
