#include "cloud_bot/bot_notify.h"

namespace bot_notify {

std::string tooltip(std::size_t count) {
  if (count == 0) return "沃凡缇";
  return "沃凡缇 · " + std::to_string(count) + " 项等你处理";
}

std::string badge_text(std::size_t count) {
  if (count == 0) return {};
  // The badge has room for two digits.
  if (count >= 100) return "99+";
  return std::to_string(count);
}

}  // namespace bot_notify
