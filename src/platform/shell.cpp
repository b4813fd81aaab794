#include "platform/shell.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace platform {

Invocation::Invocation(std::string command, oxv::Json args, std::string window_label, Reply reply)
    : command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      reply_(std::move(reply)) {}

// The moved-from invocation must not answer: the reply travels with the call.
Invocation::Invocation(Invocation&& other) noexcept
    : command_(std::move(other.command_)),
      args_(std::move(other.args_)),
      window_label_(std::move(other.window_label_)),
      reply_(std::exchange(other.reply_, nullptr)) {}

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this == &other) return *this;
  // The call held here would otherwise be lost without an answer.
  if (reply_) {
    try {
      reply(oxv::fail(fmt::format("command {} was dropped without a reply", command_)));
    } catch (...) {
      spdlog::error("reply to dropped command {} failed", command_);
    }
  }
  command_ = std::move(other.command_);
  args_ = std::move(other.args_);
  window_label_ = std::move(other.window_label_);
  reply_ = std::exchange(other.reply_, nullptr);
  return *this;
}

Invocation::~Invocation() {
  if (!reply_) return;
  try {
    reply(oxv::fail(fmt::format("command {} was dropped without a reply", command_)));
  } catch (...) {
    // A destructor must not throw; the caller has lost its answer either way.
    spdlog::error("reply to dropped command {} failed", command_);
  }
}

void Invocation::resolve(oxv::Json value) { reply(oxv::Result<oxv::Json>(std::move(value))); }

void Invocation::reject(std::string error) { reply(oxv::fail(std::move(error))); }

void Invocation::reply(oxv::Result<oxv::Json> result) {
  if (!reply_) {
    spdlog::warn("command {} replied more than once; the later reply is dropped", command_);
    return;
  }
  // Taken out first, so that the invocation counts as answered even if the reply function throws.
  Reply deliver = std::exchange(reply_, nullptr);
  deliver(std::move(result));
}

}  // namespace platform
