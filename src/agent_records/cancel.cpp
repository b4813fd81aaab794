#include "agent_records/cancel.h"

namespace agent_records {

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

// Sequentially consistent, so a flag set on one thread is seen by the next read on any other.
bool CancelToken::cancel() const { return flag_->exchange(true, std::memory_order_seq_cst); }

bool CancelToken::is_cancelled() const { return flag_->load(std::memory_order_seq_cst); }

}  // namespace agent_records
