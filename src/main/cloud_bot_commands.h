// The IPC commands of the cloud bot: the cloud session send and the bot panel's actions, which answer
// "敬请期待" once their arguments are decoded because the public bot route is closed, and the panel's
// configuration with the account's bot context. The start-up routine adds them to the dispatcher.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "main/dispatch.h"

namespace main_app {

// What the front end sends to a cloud session; decoded in full before the route refuses it.
struct CloudSendRequest {
  std::string session_id;
  std::string idempotency_key;
  std::string prompt;
  std::optional<std::string> title;
  std::optional<int64_t> deadline_seconds;
  std::optional<std::string> body;
};
const oxv::Record<CloudSendRequest>& record_fields(oxv::Of<CloudSendRequest>);

void add_cloud_bot_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
