// Claim verification: before a report is written, every claim's quoted text is looked for at the place
// it cites in the bytes of its source (a PDF page, a DOCX block, cells of a workbook range, or an image's
// pixel size). Everything is read in memory from the bytes the caller hands over; nothing is written,
// logged or run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "report_writer/report_spec.h"

namespace report_writer {

// The claim behind one entry of `failures`: its position in the spec's "claims" (from 0), its id and
// why it did not pass (the entry without the claim id in front).
struct ClaimFailure {
  std::size_t index = 0;
  std::string claim_id;
  std::string reason;
};

struct ClaimVerification {
  std::vector<std::string> failures;  // one per claim check that did not pass, in the order found
  std::vector<ClaimFailure> failed_claims;  // one per entry of `failures`, in the same order
  uint64_t total_claims = 0;
  uint64_t verified_claims = 0;
};

// Asked between claims; true ends the verification with kVerificationCancelled. May be empty.
using CancelCheck = std::function<bool()>;
inline constexpr std::string_view kVerificationCancelled = "agent_cancelled";

// The bytes of each source, by source id.
using SourceBytes = std::map<std::string, std::string, std::less<>>;

// Every claim of `spec` that cites `source_id` at a locator equal to `locator`, checked against `bytes`.
// The locator is looked up in the bytes afresh on every call (once, for all of its claims: they differ
// only in their quotes). Fails only when the source is not in the spec or its kind cannot be told;
// everything that goes wrong for a claim is one of `failures`.
oxv::Result<ClaimVerification> verify_locator(const ReportSpec& spec, std::string_view source_id,
                                              std::string_view bytes, const ClaimLocator& locator,
                                              const CancelCheck& cancelled = {});

// Each claim checked exactly once, in spec order; fails with the first source that has no bytes, and with
// the failures of verify_locator. A spec may carry thousands of claims, each costing a parse of its
// source, so `cancelled` is asked before every claim.
oxv::Result<ClaimVerification> verify_all_claims(const ReportSpec& spec, const SourceBytes& bytes,
                                                 const CancelCheck& cancelled = {});

// The text split at white space and joined with single spaces.
std::string normalise_whitespace(std::string_view text);

// The page texts of a PDF as the page locator reads them: from the page tree of the trailer's "/Root",
// each page's "/Contents" decoded through one map of all the file's ToUnicode CMaps; the whole text as
// the only page when the tree's "/Kids" is empty. Fails with "pdf_missing_trailer", "pdf_missing_root",
// "pdf_root_body_missing", "pdf_missing_pages" or "pdf_pages_body_missing".
oxv::Result<std::vector<std::string>> pdf_page_texts(std::string_view bytes);

}  // namespace report_writer
