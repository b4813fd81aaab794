// Claim verification: before a report is written, every claim's quoted text is looked for at the place
// it cites in the bytes of its source (a PDF page, a DOCX block, cells of a workbook range, or an image's
// pixel size). Everything is read in memory from the bytes the caller hands over; nothing is written,
// logged or run. Within one pass each source is parsed at most once (its page texts, blocks, workbook
// package or image size kept for the claims that follow), and quotes are found by a search linear in the
// text and the quote, which asks the pass's cancel check and deadline as it goes.
#pragma once
#include <chrono>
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

// Asked between claims and every so often inside a long search; true ends the verification with
// kVerificationCancelled. May be empty.
using CancelCheck = std::function<bool()>;
inline constexpr std::string_view kVerificationCancelled = "agent_cancelled";

// How long one report call may spend reading its sources and verifying its claims; past it the pass ends
// with kVerificationTimedOutText.
inline constexpr std::chrono::seconds kVerificationBudget{120};
inline constexpr std::string_view kVerificationTimedOutText =
    "report_verification_timeout: 来源读取与声明复核超过 120 秒时限，已停止";

// What ends a pass early: the cancel check and a deadline (none by default).
struct VerifyBounds {
  CancelCheck cancelled;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // kVerificationCancelled or kVerificationTimedOutText when the pass must stop, else empty. Once it has
  // answered a stop it gives the same answer again without asking the cancel check: the layers a stop
  // unwinds through each look again.
  std::string_view stop() const;
  mutable std::string_view stopped = {};
};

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
// the failures of verify_locator. The failures of the claims sharing a source and locator come together,
// where the first of them stands. Each source is parsed once for the whole pass; `cancelled` is asked
// before every claim and inside long searches.
oxv::Result<ClaimVerification> verify_all_claims(const ReportSpec& spec, const SourceBytes& bytes,
                                                 const CancelCheck& cancelled = {});
oxv::Result<ClaimVerification> verify_all_claims(const ReportSpec& spec, const SourceBytes& bytes,
                                                 const VerifyBounds& bounds);

// Whether the first bytes of a file (up to kSourceHeadBytes) can be a document of `kind`: "%PDF-" within
// them for a pdf; a ZIP entry ("PK\x03\x04") or an OLE compound file (an encrypted Office file, which the
// claim check then names) for docx and xlsx; an image signature the image reader knows for an image.
inline constexpr std::size_t kSourceHeadBytes = 1024;
bool source_head_matches(SourceKind kind, std::string_view head);

// Where `needle` first stands in `haystack` (npos when nowhere; 0 for an empty needle), in time linear in
// both lengths whatever they hold. Asks `bounds` every so often; a stop ends the search with its text.
oxv::Result<std::size_t> find_linear(std::string_view haystack, std::string_view needle, const VerifyBounds& bounds);

// The text split at white space and joined with single spaces.
std::string normalise_whitespace(std::string_view text);

// The page texts of a PDF as the page locator reads them: the pages of the page tree of the trailer's
// "/Root", walked through its intermediate nodes (each node once, to a bounded depth), each page's
// "/Contents" decoded through one map of all the file's ToUnicode CMaps (a stream listed twice counts
// once); the whole text as the only page when the root's "/Kids" is empty. Fails with
// "pdf_missing_trailer", "pdf_missing_root", "pdf_root_body_missing", "pdf_missing_pages" or
// "pdf_pages_body_missing", and with "report_pdf_too_large: …" when inflating and decoding the file
// would produce more than one file's inflate budget (kPdfInflateFileLimit).
oxv::Result<std::vector<std::string>> pdf_page_texts(std::string_view bytes);

}  // namespace report_writer
