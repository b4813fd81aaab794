/*
 * Finds the background flag by exact match, so "--background=1" does not count.
 */
#include "platform/autostart.h"

#include <algorithm>

namespace autostart {

bool started_in_background(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kBackgroundArg) != args.end();
}

}  // namespace autostart
