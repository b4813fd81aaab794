// One batch of native text edits on a version of a native edit project, published as the next version
// folder or not at all: the batch is checked against the binding, applied in memory, re-packaged so that
// every untouched ZIP entry is copied byte for byte, read back, staged and published by one no-replace
// rename. A batch already published (same input deck, same operations) is answered from its receipt.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/native_edit/project.h"

namespace pptx_gen::native_edit {

inline constexpr std::size_t kMaxNativeOps = 256;

// An operation of a batch that could not be applied: its place in the batch and its failure text.
struct RefusedOp {
  std::size_t position = 0;
  std::string reason;
};

// `request` holds "expected_sha256" and "ops" (1 to 256 of {"index", "object_id", "op", "text" or
// "notes", "runs", "color"}). The result object of the new version; a recovered batch adds
// "recovered_transaction": true.
// An operation that fails does not stop the others from being tried (each on the document as the
// operations before it that succeeded left it), so that each is answered for itself; the batch is then
// refused whole with the first failure's text, nothing published, and every failed operation is listed
// in `refused` when given. A failure of the batch as such (the deck, its binding, the package) lists none.
oxv::Result<oxv::Json> patch_existing(const std::filesystem::path& pptx_path, const oxv::Json& request,
                                      const CancelCheck& cancel = {}, std::vector<RefusedOp>* refused = nullptr);

// The object an operation names as the user sees it on its slide: "标题「…」", "副标题「…」",
// "表格第 2 行第 3 列单元格「…」", "讲稿「…」" or "正文「…」", the quote being the object's text now
// (shortened); `document` (the deck as read) tells titles by their placeholder. None when the manifest
// of `params` does not list the object.
std::optional<std::string> object_shown(const oxv::Json& params, const oxv::Json& op, const PptxDocument* document = nullptr);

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
