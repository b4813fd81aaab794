// The cloud bot's pending notifications as the tray shows them: how many items wait for the user, the
// tray tooltip and the badge beside the icon. The bot context publishing of the application resets the
// state when the context changes and sets the tray from the count.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bot_notify {

// The empty default has nothing pending and no task.
struct NotifyState {
  std::vector<std::string> pending;  // ids of the notifications that wait for the user
  std::optional<std::string> task_id;

  std::size_t pending_count() const { return pending.size(); }
};

// "沃凡缇" for 0, else "沃凡缇 · <count> 项等你处理".
std::string tooltip(std::size_t count);

// The tray title: empty for 0, the count from 1 to 99, "99+" from 100 on.
std::string badge_text(std::size_t count);

}  // namespace bot_notify
