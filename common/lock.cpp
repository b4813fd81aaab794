/*
 * Formats the error that callers of a poisoned lock receive.
 */
#include "common/lock.h"

#include <fmt/format.h>

namespace oxv::lock_detail {

std::string PoisonState::poisoned_error() const { return fmt::format("{} lock poisoned", name_); }

}  // namespace oxv::lock_detail
