/*
 * Prepares the requests of a page-by-page visual review and sorts the replies, leaving the sending
 * to its caller. Page selection yields zero-based indexes, batch planning groups them by count and
 * weight, and the request builders turn one group into labelled text and image parts inside a
 * streaming chat body. The line evidence appears on both sides: it is quoted in the request and it
 * is what claims in the reply are checked against. Indexes stay zero-based between the functions,
 * while audit entries, labels, messages and error records count pages from one. Nothing is
 * remembered from one call to the next.
 */
#include "agent/tools/inspect_deck/batches.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "agent/run/ppt_state.h"
#include "agent/tools/inspect_deck/json_fields.h"
#include "agent/tools/inspect_deck/repair.h"
#include "agent/tools/inspect_deck/report.h"
#include "agent/tools/inspect_deck/review_claims.h"
#include "agent/tools/inspect_deck/taxonomy.h"
#include "common/text.h"

namespace agent::tools::inspect_deck {

namespace {

using oxv::Json;

constexpr std::uint64_t kBatchU64Max = std::numeric_limits<std::uint64_t>::max();

// The test subtracts because a + b would already have wrapped by the time it could be compared.
// The maximum therefore stands for "too large to count", and the evidence budget refuses it.
std::uint64_t batch_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kBatchU64Max - b ? kBatchU64Max : a + b;
}

// Turns internal indexes into the page numbers people see: {0, 4} becomes {1, 5}. Order and
// duplicates are kept.
std::vector<std::uint64_t> batch_one_based(const std::vector<std::uint64_t>& indexes) {
  std::vector<std::uint64_t> pages;
  pages.reserve(indexes.size());
  for (auto index : indexes) pages.push_back(index + 1);
  return pages;
}

// The entries of the audit list `key`, a missing or non-array list counting as empty.
const Json& batch_audit_list(const Json& audit, std::string_view key) {
  // Static because a reference is returned; a local array would be gone before the caller's loop
  // starts.
  static const Json empty = Json::array();
  const Json& list = member_or_null(audit, key);
  return list.is_array() ? list : empty;
}

// The number counts from one, so it has to be compared with index + 1. An entry without a usable
// page yields nothing and then belongs to no batch.
std::optional<std::uint64_t> batch_entry_page(const Json& entry) {
  const Json& page = member_or_null(entry, "page");
  if (page.is_null()) return std::nullopt;
  return oxv::json::as_u64(page);
}

// The parser's reason is dropped, since callers only need to know whether this reading of the text
// worked.
std::optional<Json> batch_parse(std::string_view text) {
  auto parsed = oxv::json::parse(oxv::text::trim(text));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::vector<std::uint64_t> select_pages(std::uint64_t page_count, std::optional<std::uint64_t> max_pages) {
  std::vector<std::uint64_t> selected;
  if (page_count == 0) return selected;
  std::uint64_t limit = max_pages.value_or(page_count);
  // The clamp also applies when no maximum is given: a deck of 80 pages gets a limit of 60 and is
  // sampled. Raising 0 to 1 keeps limit - 1 below from wrapping.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxReviewedPages);
  if (limit >= page_count) {
    for (std::uint64_t i = 0; i < page_count; ++i) selected.push_back(i);
    return selected;
  }
  // Sample i is i * (page_count - 1) / (limit - 1), rounded to the nearest index by adding half
  // the divisor first. With 10 pages and a limit of 4, the divisor is 3 and the offset 1, so 1/3,
  // 10/3, 19/3 and 28/3 give indexes 0, 3, 6 and 9. A limit of 1 would divide by zero, so it uses
  // 1 and picks index 0.
  const std::uint64_t divisor = limit > 1 ? limit - 1 : 1;
  const std::uint64_t offset = (limit - 1) / 2;
  std::set<std::uint64_t> taken;
  for (std::uint64_t i = 0; i < limit; ++i) {
    // page_count is below the limit of 60 here, so the products stay small.
    const std::uint64_t index = (offset + i * (page_count - 1)) / divisor;
    if (taken.insert(index).second) selected.push_back(index);
  }
  return selected;
}

// Greedy in the given order: a page joins the open batch or closes it, and a closed batch is not
// reopened for a smaller page later. Two pages costing 300,000 each weigh 601,024 together with
// their overheads, so they land in separate batches. No pages give no batches.
oxv::Result<std::vector<std::vector<std::uint64_t>>> plan_batches(const std::vector<PageCost>& pages,
                                                                  bool with_baseline) {
  const std::size_t batch_size = with_baseline ? kBatchPagesWithBaseline : kBatchPages;
  std::vector<std::vector<std::uint64_t>> batches;
  std::vector<std::uint64_t> current;
  std::uint64_t weight = 0;
  for (const auto& page : pages) {
    // Tested before the overhead is added, because a wrapped sum would look like a very light page
    // and pass the next check.
    if (page.cost > kBatchU64Max - kPageWeightOverhead) return oxv::fail("审校图大小溢出");
    const std::uint64_t page_weight = page.cost + kPageWeightOverhead;
    // One page that is too heavy fails the whole plan; the highest cost accepted is 589,312.
    // Without this check such a page would slip into an empty batch, where the weight is not
    // tested.
    if (page_weight > kBatchWeightBudget) return oxv::fail("单页或基准图对超过审校图请求预算");
    // Both weights are at most the budget, so the sum cannot overflow.
    if (!current.empty() && (current.size() >= batch_size || weight + page_weight > kBatchWeightBudget)) {
      batches.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is emptied before the page that did
      // not fit goes in.
      current.clear();
      weight = 0;
    }
    current.push_back(page.index);
    weight += page_weight;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// All lists draw on one budget in the order they are processed, so that order is a ranking:
// verified slots come first, and a long early list can leave no room for contrast or typography
// entries.
Json rendered_line_evidence(const Json& audit, const std::vector<std::uint64_t>& batch_indexes) {
  std::set<std::uint64_t> pages;
  for (auto index : batch_indexes) pages.insert(index + 1);
  auto on_batch_page = [&](const Json& entry) {
    auto page = batch_entry_page(entry);
    return page && pages.contains(*page);
  };

  // The count starts at the reserve because the object's own keys, counters and brackets are not
  // measured. That leaves 65,536 - 1,024 = 64,512 bytes for entries.
  std::uint64_t size = kLineEvidenceReserve;
  // Books the cost only if it fits, so a refused entry uses no room and a smaller one after it can
  // still be listed.
  auto fits = [&](std::uint64_t cost) {
    const std::uint64_t total = batch_saturating_add(size, cost);
    if (total == kBatchU64Max || total > kLineEvidenceBudget) return false;
    size = total;
    return true;
  };
  auto json_size = [](const Json& value) { return static_cast<std::uint64_t>(oxv::json::compact(value).size()); };

  Json verified = Json::array();
  Json findings = Json::array();
  std::uint64_t omitted_verified = 0;
  const Json& audit_findings = batch_audit_list(audit, "findings");
  for (const auto& slot : batch_audit_list(audit, "verified_slots")) {
    if (!on_batch_page(slot)) continue;
    // A slot and the findings with its page and key are charged and kept as a unit. Charging them
    // separately could list the slot as verified while its findings were cut. If the unit does not
    // fit, it counts as one omitted slot.
    Json slot_findings = Json::array();
    const Json& key = member_or_null(slot, "replacement_key");
    for (const auto& finding : audit_findings) {
      if (!finding.is_object()) continue;
      if (member_or_null(finding, "page") == member_or_null(slot, "page") &&
          member_or_null(finding, "replacement_key") == key)
        slot_findings.push_back(finding);
    }
    // An empty findings array still measures two bytes, so a 400-byte slot without findings is
    // charged 400 + 2 + 32 = 434.
    const std::uint64_t cost = batch_saturating_add(batch_saturating_add(json_size(slot), json_size(slot_findings)), 32);
    if (fits(cost)) {
      verified.push_back(slot);
      for (auto& finding : slot_findings) findings.push_back(std::move(finding));
    } else {
      ++omitted_verified;
    }
  }

  // Entries of other pages are skipped before counting, so the omitted number tells only what the
  // budget cut from this batch.
  auto take = [&](std::string_view key, std::uint64_t& omitted) {
    Json kept = Json::array();
    for (const auto& entry : batch_audit_list(audit, key)) {
      if (!on_batch_page(entry)) continue;
      if (fits(batch_saturating_add(json_size(entry), 16)))
        kept.push_back(entry);
      else
        ++omitted;
    }
    return kept;
  };
  // Boxes whose rendered lines are not the written ones, or leave the box: outside the exact-match scope
  // above, and each one fails its page, so they come before the rest.
  std::uint64_t omitted_mismatches = 0;
  Json mismatches = take("rendered_line_mismatches", omitted_mismatches);
  // Boxes whose page shows other words than the deck wrote fail their page too.
  std::uint64_t omitted_words = 0;
  Json words = take("rendered_word_mismatches", omitted_words);
  std::uint64_t omitted_contrast = 0;
  std::uint64_t omitted_typography = 0;
  Json contrast = take("contrast_findings", omitted_contrast);
  Json typography = take("verified_typography_slots", omitted_typography);

  Json evidence = Json::object();
  evidence["schema"] = "oxvantis.rendered_line_evidence.v1";
  evidence["status"] = member_or_null(audit, "status");
  evidence["basis"] = member_or_null(audit, "basis");
  evidence["verified_slots"] = std::move(verified);
  evidence["findings"] = std::move(findings);
  evidence["contrast_findings"] = std::move(contrast);
  // The omitted counts let a reader tell a list that is empty from one that was cut short.
  evidence["omitted_contrast_findings"] = omitted_contrast;
  evidence["verified_typography_slots"] = std::move(typography);
  evidence["omitted_typography_slots"] = omitted_typography;
  evidence["omitted_verified_slots"] = omitted_verified;
  evidence["scope"] = "only_complete_exact_text_and_geometry_matches";
  evidence["authorizes_font_or_host_gate"] = false;
  evidence["rendered_line_mismatches"] = std::move(mismatches);
  evidence["omitted_rendered_line_mismatches"] = omitted_mismatches;
  evidence["rendered_word_mismatches"] = std::move(words);
  evidence["omitted_rendered_word_mismatches"] = omitted_words;
  return evidence;
}

Json text_part(std::string text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

Json image_part(std::string data_url) {
  Json image = Json::object();
  image["url"] = std::move(data_url);
  image["detail"] = "high";
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(image);
  return part;
}

Json batch_lead_parts(const BatchRequestInput& input) {
  Json parts = Json::array();
  parts.push_back(text_part(fmt::format("{}\n这是第 {}/{} 批；页码仍按整份文稿的 1-based 页码返回。", input.review_prompt,
                                        input.batch, input.batch_count)));
  if (input.visual_diff) {
    // Stays empty when no pages are given; the comparison part is then still sent, with an empty
    // list.
    std::set<std::uint64_t> indexes;
    if (input.pages)
      for (const auto& page : *input.pages) indexes.insert(page.index);
    Json entries = Json::array();
    for (const auto& entry : batch_audit_list(*input.visual_diff, "pages")) {
      auto page = batch_entry_page(entry);
      // The test for a page above 0 must come first, since 0 - 1 would wrap to the largest index.
      if (page && *page > 0 && indexes.contains(*page - 1)) entries.push_back(entry);
    }
    parts.push_back(text_part(fmt::format(
        "本批基准像素对比（仅定位变化，文字替换允许变化，不得把差异率当缺陷证明；须结合两图判断原目录结构/装饰/字体层级及可读性）：{}",
        oxv::json::compact(entries))));
  }
  // Without evidence an empty object is quoted, so the request has this part in either case.
  const Json evidence = input.line_evidence ? *input.line_evidence : Json::object();
  parts.push_back(text_part(
      fmt::format("本批当前渲染的断行证据（JSON数据，未覆盖槽不能推断为通过）：{}", oxv::json::compact(evidence))));
  return parts;
}

Json batch_page_parts(const BatchPage& page, std::uint64_t page_count) {
  Json parts = Json::array();
  const std::uint64_t number = page.index + 1;
  // An image part carries no page number of its own, so the label directly before it is what ties
  // it to a page. The baseline pair precedes the current pair, and its label says it is not the
  // current result.
  if (page.baseline_page) {
    parts.push_back(text_part(fmt::format("第{}页的基准图（源页{}），不是当前成果", number, *page.baseline_page)));
    parts.push_back(image_part(page.baseline_data_url));
  }
  std::string label = fmt::format("第 {} 页（共 {} 页）", number, page_count);
  if (page.hidden) label += "：隐藏幻灯片（放映时跳过），仍是文稿的一页，照常审校";
  parts.push_back(text_part(std::move(label)));
  parts.push_back(image_part(page.data_url));
  return parts;
}

Json batch_content_parts(const BatchRequestInput& input) {
  // Page parts are moved, not copied, into this array because they hold whole images as data URLs.
  Json parts = batch_lead_parts(input);
  if (input.pages)
    for (const auto& page : *input.pages)
      for (auto& part : batch_page_parts(page, input.page_count)) parts.push_back(std::move(part));
  return parts;
}

Json chat_request_body(std::string_view model_id, Json content) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json body = Json::object();
  body["model"] = std::string(model_id);
  body["messages"] = Json::array({std::move(message)});
  body["stream"] = true;
  // A streamed chat reply reports its token usage only when the request asks for it.
  body["stream_options"] = Json::object({{"include_usage", true}});
  return body;
}

std::optional<Json> request_budget_failure(std::string_view body_text) {
  // Measures the finished text, which batch planning does not: the planned weight covers the data
  // URLs and a flat overhead, but not the prompt or the evidence. A batch within its weight can
  // therefore still fail here. A body of exactly 786,432 bytes passes.
  if (body_text.size() <= kRequestBodyBudget) return std::nullopt;
  return inspection_failed_result(
      "request_budget_exceeded",
      fmt::format("审校请求 {} 字节，超过 {} 字节预算", body_text.size(), kRequestBodyBudget));
}

Json gateway_failure_result(std::uint64_t batch, std::uint64_t batch_count, std::string_view error_text,
                            std::uint32_t gateway_attempts) {
  Json result = Json::object();
  result["status"] = "inspection_failed";
  // The failing batch is not counted as completed: a failure in batch 3 of 5 reads "batch 3/5
  // after 2 completed batch(es)". The guard keeps a batch number of 0 from wrapping.
  result["reason_code"] = "inspect_deck_gateway";
  result["detail"] = fmt::format("batch {}/{} after {} completed batch(es): {}", batch, batch_count,
                                 batch > 0 ? batch - 1 : 0, error_text);
  result["gateway_attempts"] = gateway_attempts;
  // Reported as not run even when earlier batches were completed.
  result["visual_qa"] = Json::object({{"status", "not_run"}, {"inspection_complete", false}});
  return result;
}

std::uint32_t add_gateway_attempts(std::uint32_t total, std::uint64_t more) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Capping `more` first keeps the 64-bit sum from wrapping, and the outer minimum brings it back
  // into 32 bits: 4,294,967,290 plus 10 gives 4,294,967,295.
  const std::uint64_t sum = std::min<std::uint64_t>(kMax, static_cast<std::uint64_t>(total) + std::min(more, kMax));
  return static_cast<std::uint32_t>(sum);
}

Json tool_progress_payload(std::string_view tool_call_id, std::uint64_t batch, std::uint64_t batch_count,
                           const std::vector<std::uint64_t>& batch_indexes) {
  const auto pages = batch_one_based(batch_indexes);
  Json payload = Json::object();
  payload["name"] = "inspect_deck";
  payload["tool_call_id"] = std::string(tool_call_id);
  payload["stage"] = "visual_review";
  payload["message"] = fmt::format("视觉检查第 {}/{} 批（页码 {}）", batch, batch_count, fmt::join(pages, ", "));
  // Counts the batches before this one, so the first batch reports 0 and the last reports one less
  // than the total.
  payload["progress"] = batch > 0 ? batch - 1 : 0;
  payload["total"] = batch_count;
  payload["batch"] = batch;
  payload["total_batches"] = batch_count;
  payload["pages"] = pages;
  return payload;
}

std::optional<Json> parse_review_reply(std::string_view reply_text) {
  if (auto whole = batch_parse(reply_text)) return whole;
  constexpr std::string_view kFence = "```";
  // Reached when the model put prose around its answer, which makes the whole text unparsable.
  const auto open = reply_text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply_text.substr(open + kFence.size());
  if (rest.starts_with("json")) rest.remove_prefix(4);
  const auto close = rest.find(kFence);
  // An opening fence without a closing one, as in a reply cut off midway, is not parsed.
  if (close == std::string_view::npos) return std::nullopt;
  return batch_parse(rest.substr(0, close));
}

Json response_not_json_error(std::uint64_t batch, const std::vector<std::uint64_t>& batch_indexes,
                             std::string_view reply_text) {
  Json error = Json::object();
  error["batch"] = batch;
  error["pages"] = batch_one_based(batch_indexes);
  error["error"] = "response_not_json";
  // Repaired after the cut because the excerpt goes into a JSON string, which must be valid UTF-8.
  error["raw_preview"] = oxv::text::to_valid_utf8(oxv::text::first_chars(reply_text, kRawPreviewChars));
  return error;
}

ClassifiedReply classify_reply(std::string_view reply_text, std::uint64_t batch,
                               const std::vector<std::uint64_t>& batch_indexes, std::uint64_t page_count,
                               const Json& line_evidence) {
  ClassifiedReply classified;
  auto reply = parse_review_reply(reply_text);
  if (!reply) {
    classified.kind = ReplyKind::not_json;
    classified.error = response_not_json_error(batch, batch_indexes, reply_text);
    return classified;
  }
  auto error = validate_visual_verdicts(*reply, batch_indexes, page_count);
  // Claims are looked at only once the verdicts hold, so a reply that fails both checks reports
  // the verdict error.
  if (!error) error = check_review_claims(*reply, line_evidence);
  if (error) {
    Json record = std::move(*error);
    // Added here because neither check is given the batch number.
    if (record.is_object()) record["batch"] = batch;
    classified.kind = ReplyKind::invalid;
    classified.analysis = std::move(*reply);
    classified.error = std::move(record);
    return classified;
  }
  // Has to run before the reply is moved into the result. Refused replies return earlier and stay
  // without annotations.
  annotate_verdict_entries(*reply);
  classified.kind = ReplyKind::accepted;
  classified.analysis = std::move(*reply);
  return classified;
}

bool reply_unreadable(const ClassifiedReply& classified) {
  if (classified.kind == ReplyKind::not_json) return true;
  // The object test guards `value`, which throws on anything else.
  return classified.kind == ReplyKind::invalid && classified.error && classified.error->is_object() &&
         classified.error->value("error", "") == "response_not_array";
}

std::string unreadable_review_message(std::string_view model, std::uint64_t batch, std::uint64_t batch_count,
                                      const std::vector<std::uint64_t>& batch_indexes, std::uint64_t attempts) {
  // The joined view refers to a temporary page list that lives until this call ends, so the join
  // cannot be moved to an earlier statement.
  return fmt::format("{}：审校模型 {} 对第 {}/{} 批（页码 {}）连续 {} 次的回复都不是约定的逐页 JSON 数组，"
                     "本次视觉审校已停止；请换用能按格式作答的审校模型后再审校。",
                     agent::kReviewUnreadableLead, model, batch, batch_count,
                     fmt::join(batch_one_based(batch_indexes), ", "), attempts);
}

}  // namespace agent::tools::inspect_deck
