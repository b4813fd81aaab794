/*
 * The release store pairs with the acquire load, so a thread that sees the flag also sees what was
 * written before cancel().
 */
#include "agent/cancel.h"

namespace agent {

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

void CancelToken::cancel() const { flag_->store(true, std::memory_order_release); }

bool CancelToken::is_cancelled() const { return flag_->load(std::memory_order_acquire); }

}  // namespace agent
