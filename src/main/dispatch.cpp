#include "main/dispatch.h"

#include <memory>
#include <utility>

#include "main/setting_hints.h"

namespace main_app {
namespace {

// A body's reply, with the missing setting named when one explains its error.
oxv::Result<oxv::Json> hinted_reply(oxv::Result<oxv::Json> reply) {
  if (!reply) return oxv::fail(with_setting_hint(std::move(reply).error()));
  return reply;
}

}  // namespace

Dispatcher::Dispatcher(std::vector<Command> table) : table_(std::move(table)) {}

Dispatcher Dispatcher::from_bodies(const std::map<std::string, CommandBody, std::less<>>& bodies) {
  std::vector<Command> table;
  for (const auto& entry : command_names()) {
    auto it = bodies.find(entry.name);
    if (it != bodies.end()) table.push_back(Command{std::string(entry.name), entry.kind, it->second});
  }
  return Dispatcher(std::move(table));
}

const Command* Dispatcher::find(std::string_view name) const {
  for (const auto& command : table_) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void Dispatcher::invoke(platform::AppHandle& app, platform::Invocation invocation) const {
  const Command* command = find(invocation.command());
  if (command == nullptr) {
    invocation.reject(fmt::format("command {} not found", invocation.command()));
    return;
  }
  if (command->kind == CommandKind::kSync) {
    CommandCall call{app, invocation.command(), invocation.args()};
    invocation.reply(hinted_reply(command->body(call)));
    return;
  }
  // The task owns the invocation; the dispatcher keeps nothing and never waits. A body that ends by an
  // exception drops the invocation, which then answers an error of its own.
  auto owned = std::make_shared<platform::Invocation>(std::move(invocation));
  CommandBody body = command->body;
  auto started = oxv::runtime::spawn([&app, owned, body]() {
    CommandCall call{app, owned->command(), owned->args()};
    owned->reply(hinted_reply(body(call)));
  });
  (void)started;
}

}  // namespace main_app
