// One batch of native text edits on a version of a native edit project, published as the next version
// folder or not at all: the batch is checked against the binding, applied in memory, re-packaged so that
// every untouched ZIP entry is copied byte for byte, read back, staged and published by one no-replace
// rename. A batch already published (same input deck, same operations) is answered from its receipt.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/native_edit/project.h"

namespace pptx_gen::native_edit {

inline constexpr std::size_t kMaxNativeOps = 256;

// `request` holds "expected_sha256" and "ops" (1 to 256 of {"index", "object_id", "op", "text" or
// "notes", "runs", "color"}). The result object of the new version; a recovered batch adds
// "recovered_transaction": true.
oxv::Result<oxv::Json> patch_existing(const std::filesystem::path& pptx_path, const oxv::Json& request,
                                      const CancelCheck& cancel = {});

// Why the canvas refuses the operation `op` of a request on the deck described by `params`, judged from
// the operation and the object manifest alone (nothing is read or applied): an operation the canvas
// has no capability for, a missing index, object id or op name, an object the manifest does not list,
// or one that does not offer the operation. None when the canvas would attempt it.
std::optional<std::string> op_refusal(const oxv::Json& params, const oxv::Json& op);

// The result of the version already published for this transaction, when its receipt matches;
// otherwise "native_pptx_transaction_receipt_conflict".
oxv::Result<oxv::Json> recover_transaction_receipt(const std::filesystem::path& version_folder,
                                                   const oxv::Json& current_params, const std::string& input_digest,
                                                   const oxv::Json& ops, const std::string& transaction_id);

}  // namespace pptx_gen::native_edit
