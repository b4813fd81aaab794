// The pure parts of a deck review run's batches: which pages are reviewed, how they are split into
// requests that fit the budgets, what one request carries, and how a reply becomes page results or a
// batch error. The run itself (rendering, the gateway call, the evidence records) lives with the tool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace agent::tools::inspect_deck {

inline constexpr std::uint64_t kMaxReviewedPages = 60;
inline constexpr std::size_t kBatchPages = 6;
inline constexpr std::size_t kBatchPagesWithBaseline = 3;
inline constexpr std::uint64_t kPageWeightOverhead = 512;
inline constexpr std::uint64_t kBatchWeightBudget = 0x90000;  // 589,824
inline constexpr std::uint64_t kRequestBodyBudget = 786432;
inline constexpr std::uint64_t kLineEvidenceBudget = 65536;
inline constexpr std::uint64_t kLineEvidenceReserve = 1024;
inline constexpr std::size_t kRawPreviewChars = 500;
// How often one batch is asked for when the model's reply cannot be read as the verdict array at all.
inline constexpr std::uint64_t kUnreadableReplyAttempts = 3;

// Zero-based page indexes to review, ascending: all pages when the limit covers them, else `max_pages`
// (1 to 60; 0 counts as 1) samples spread evenly from the first page to the last.
std::vector<std::uint64_t> select_pages(std::uint64_t page_count, std::optional<std::uint64_t> max_pages);

// One selected page and its cost: the length of its data URL plus, with a baseline, that of the
// baseline data URL.
struct PageCost {
  std::uint64_t index = 0;
  std::uint64_t cost = 0;
};

// Splits the pages, in order, into batches of at most 6 pages (3 with a baseline) and at most 589,824
// bytes of weight, a page weighing its cost plus 512. Fails with "审校图大小溢出" or
// "单页或基准图对超过审校图请求预算".
oxv::Result<std::vector<std::vector<std::uint64_t>>> plan_batches(const std::vector<PageCost>& pages,
                                                                  bool with_baseline);

// The batch's share of the rendered text audit ("oxvantis.rendered_line_evidence.v1"), kept within
// 65,536 bytes of counted compact JSON; what does not fit is counted, not listed.
oxv::Json rendered_line_evidence(const oxv::Json& audit, const std::vector<std::uint64_t>& batch_indexes);

// One page of a batch request.
struct BatchPage {
  std::uint64_t index = 0;                          // zero-based
  std::string data_url;                             // the current page's JPEG data URL
  std::optional<std::uint64_t> baseline_page;       // one-based, only with a baseline
  std::string baseline_data_url;
  bool hidden = false;                              // a hidden slide: its label says so
};

struct BatchRequestInput {
  std::string_view review_prompt;                   // build_review_prompt of the objective
  std::uint64_t batch = 1;                          // one-based
  std::uint64_t batch_count = 1;
  std::uint64_t page_count = 0;                     // rendered pages of the deck
  const std::vector<BatchPage>* pages = nullptr;
  const oxv::Json* visual_diff = nullptr;           // only with a baseline
  const oxv::Json* line_evidence = nullptr;
};

oxv::Json text_part(std::string text);
oxv::Json image_part(std::string data_url);

// The leading text parts of a batch request: the prompt with the batch position, the baseline pixel
// comparison of this batch's pages (only with a visual diff) and the rendered-line evidence.
oxv::Json batch_lead_parts(const BatchRequestInput& input);
// The parts of one page: with a baseline its label and image first, then the page label and image. The
// label of a hidden slide tells the reviewer it is one, so that it is judged as the page it is.
oxv::Json batch_page_parts(const BatchPage& page, std::uint64_t page_count);
// All parts of the request, in order.
oxv::Json batch_content_parts(const BatchRequestInput& input);

// {"model", "messages": [{"role": "user", "content"}], "stream": true, "stream_options": {...}}.
oxv::Json chat_request_body(std::string_view model_id, oxv::Json content);

// The failure object for a body longer than 786,432 bytes of compact JSON, else nothing.
std::optional<oxv::Json> request_budget_failure(std::string_view body_text);

// The failure object of a gateway error other than cancellation in batch `batch` of `batch_count`.
oxv::Json gateway_failure_result(std::uint64_t batch, std::uint64_t batch_count, std::string_view error_text,
                                 std::uint32_t gateway_attempts);

// Adds attempts, holding at the largest 32-bit value.
std::uint32_t add_gateway_attempts(std::uint32_t total, std::uint64_t more);

// The "agent://tool_progress" payload of a batch before the run identity is stamped on it.
oxv::Json tool_progress_payload(std::string_view tool_call_id, std::uint64_t batch, std::uint64_t batch_count,
                                const std::vector<std::uint64_t>& batch_indexes);

// The reply text parsed as JSON: as a whole after trimming, else the trimmed text between the first
// two ``` fences with a leading "json" dropped. Nothing when neither parses.
std::optional<oxv::Json> parse_review_reply(std::string_view reply_text);

// {"batch", "pages", "error": "response_not_json", "raw_preview": the first 500 characters}.
oxv::Json response_not_json_error(std::uint64_t batch, const std::vector<std::uint64_t>& batch_indexes,
                                  std::string_view reply_text);

enum class ReplyKind { not_json, invalid, accepted };

struct ClassifiedReply {
  ReplyKind kind = ReplyKind::not_json;
  // not_json: nothing. invalid: the parsed reply. accepted: the annotated reply.
  std::optional<oxv::Json> analysis;
  // not_json and invalid: the batch error record.
  std::optional<oxv::Json> error;
};

// Sorts a reply text into not JSON, invalid (verdicts, then claims against `line_evidence`) or accepted
// (annotated). Never fails itself.
ClassifiedReply classify_reply(std::string_view reply_text, std::uint64_t batch,
                               const std::vector<std::uint64_t>& batch_indexes, std::uint64_t page_count,
                               const oxv::Json& line_evidence);

// Whether the reply is not the verdict array at all (no JSON, or JSON that is not an array), as opposed
// to an array whose verdicts or claims were refused.
bool reply_unreadable(const ClassifiedReply& classified);

// The error that ends a review whose model answered batch `batch` of `batch_count` `attempts` times in a
// form that cannot be read; it starts with kReviewUnreadableLead and names the model.
std::string unreadable_review_message(std::string_view model, std::uint64_t batch, std::uint64_t batch_count,
                                      const std::vector<std::uint64_t>& batch_indexes, std::uint64_t attempts);

}  // namespace agent::tools::inspect_deck
