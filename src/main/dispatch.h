// The one entry of every IPC call: match the command name in table order, decode the arguments by their
// camelCase keys, run the command (inline on the main thread when sync, as a task of the runtime when
// async) and answer the call exactly once with a JSON value or an error text.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "common/runtime.h"
#include "main/commands.h"
#include "platform/shell.h"

namespace main_app {

// What a command body gets for one call.
struct CommandCall {
  platform::AppHandle& app;
  const std::string& command;
  const oxv::Json& args;
};

// A command's body: its reply value (a command without a result answers null) or its error text.
using CommandBody = std::function<oxv::Result<oxv::Json>(const CommandCall&)>;

struct Command {
  std::string name;
  CommandKind kind = CommandKind::kSync;
  CommandBody body;
};

class Dispatcher {
 public:
  // A table in dispatch order; names are compared by length, then bytes.
  explicit Dispatcher(std::vector<Command> table);

  // The table of the product: every name of the fixed command table that has a body in `bodies`.
  static Dispatcher from_bodies(const std::map<std::string, CommandBody, std::less<>>& bodies);

  // Answers the invocation: "command <name> not found", a decoding error, or the body's reply (an error
  // with the missing setting that explains it named after it, main/setting_hints.h).
  void invoke(platform::AppHandle& app, platform::Invocation invocation) const;

  const Command* find(std::string_view name) const;
  size_t size() const { return table_.size(); }

 private:
  std::vector<Command> table_;
};

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// One parameter by its key. A parameter whose type is std::optional treats an absent key and null as
// none; any other absent key fails with "command <command> missing required key <key>".
template <class T>
oxv::Result<T> arg(const CommandCall& call, std::string_view key) {
  const oxv::Json* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (oxv::record_detail::kIsOptional<T>) {
      return T{};
    } else {
      return oxv::fail(invalid_args(key, call.command,
                                    fmt::format("command {} missing required key {}", call.command, key)));
    }
  }
  auto decoded = oxv::decode<T>(*value);
  if (!decoded) return oxv::fail(invalid_args(key, call.command, decoded.error()));
  return decoded;
}

// A reply listing records: each one's JSON value, in order.
template <class T>
oxv::Json json_list(const std::vector<T>& items) {
  oxv::Json out = oxv::Json::array();
  for (const auto& item : items) out.push_back(item.to_json_value());
  return out;
}

// Runs `job` on the blocking pool and waits for it. A job that ended by an exception answers
// "blocking_task_join_failed: <message>".
template <class F>
auto run_blocking(F&& job) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto joined = oxv::runtime::spawn_blocking(std::forward<F>(job)).join();
  if (!joined) return R(oxv::fail("blocking_task_join_failed: " + joined.error()));
  return std::move(*joined);
}

}  // namespace main_app
