/*
 * Checks the claims in a model's verdict reply against measured evidence and returns the first one
 * that does not hold as an error object. Control starts in check_review_claims, which walks the
 * reply twice: the first pass compares line findings with the evidence, the second judges crowding
 * notes and relies on the first having succeeded. Small lookup helpers return null for anything
 * absent or of the wrong shape, so malformed input ends as a claim error or a plain "no match".
 * Nothing is stored between calls; the reply and evidence are only read, and errors carry their
 * own copies.
 */
#include "agent/tools/inspect_deck/review_claims.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"

namespace agent::tools::inspect_deck {
namespace {

// Caps that keep one reply from making the check walk unbounded lists.
constexpr std::size_t kMaxLineFindings = 64;
// A longer array is refused whole, not cut: 32 notes are examined, 33 yield
// "too_many_crowding_findings".
constexpr std::size_t kMaxCrowdingFindings = 32;
// Counted in bytes, not characters, so a text of three-byte UTF-8 characters reaches it after 1365
// of them.
constexpr std::size_t kMaxObservationBytes = 4096;

// Copies the page and the claim into the result, so the error stays valid after the reply is gone.
oxv::Json claims_error(std::string_view error, const oxv::Json& page, std::string_view reason, const oxv::Json& claim) {
  oxv::Json out = oxv::Json::object();
  out["error"] = error;
  out["page"] = page;
  out["reason"] = reason;
  out["claim"] = claim;
  return out;
}

// Returns null both for a missing key and for a value that is not an object, which lets callers
// chain lookups without testing shapes. A key present with JSON null gives a non-null pointer, so
// callers still check the type. The pointer refers into `value` and lives no longer than it.
const oxv::Json* claims_member(const oxv::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool claims_string_is(const oxv::Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool claims_has_issue(const oxv::Json& entry, std::string_view id) {
  const oxv::Json* issues = claims_member(entry, "issues");
  if (!issues || !issues->is_array()) return false;
  for (const auto& issue : *issues) {
    if (claims_string_is(&issue, id)) return true;
  }
  return false;
}

// Equality as the reply and the evidence were written: 2 and 2.0 differ, key order does not matter.
bool claims_same(const oxv::Json* a, const oxv::Json* b) { return a && b && oxv::json::same_json(*a, *b); }

// Must succeed before a line number is dereferenced through as_u64, as later code does so without
// looking. The integer test comes first so that 2.0 is refused even though its value is whole.
bool claims_is_u64(const oxv::Json* value) {
  return value && value->is_number_integer() && oxv::json::as_u64(*value).has_value();
}

bool claims_evidence_completed(const oxv::Json& evidence) {
  return claims_string_is(claims_member(evidence, "status"), "completed");
}

std::string claims_without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto at = oxv::text::char_at(text, i);
    if (!oxv::text::is_white_space(at.c)) out.append(text.substr(i, at.len));
    i += at.len;
  }
  return out;
}

// Has to pass before check_line_findings builds its key: that step indexes a const object by name
// and unwraps the number, which is valid only when the fields exist with these types.
bool claims_line_finding_fields_ok(const oxv::Json& item) {
  const oxv::Json* kind = claims_member(item, "kind");
  const oxv::Json* key = claims_member(item, "replacement_key");
  const oxv::Json* text = claims_member(item, "line_text");
  return key && key->is_string() && kind && kind->is_string() && claims_is_u64(claims_member(item, "line_number")) &&
         text && text->is_string() &&
         (kind->get_ref<const std::string&>() == "forbidden_line_start" ||
          kind->get_ref<const std::string&>() == "single_han_tail");
}

// All five values must agree within one measured finding; a mix taken from two findings proves
// nothing. The page comes from the entry, not the item, so a finding measured on page 3 cannot
// support a claim in the entry for page 4. A field missing on either side never matches.
bool claims_line_finding_measured(const oxv::Json& item, const oxv::Json& page, const oxv::Json& evidence) {
  if (!claims_evidence_completed(evidence)) return false;
  const oxv::Json* findings = claims_member(evidence, "findings");
  if (!findings || !findings->is_array()) return false;
  for (const auto& finding : *findings) {
    if (claims_same(claims_member(finding, "page"), &page) &&
        claims_same(claims_member(finding, "replacement_key"), claims_member(item, "replacement_key")) &&
        claims_same(claims_member(finding, "kind"), claims_member(item, "kind")) &&
        claims_same(claims_member(finding, "line_number"), claims_member(item, "line_number")) &&
        claims_same(claims_member(finding, "line_text"), claims_member(item, "line_text")))
      return true;
  }
  return false;
}

// Each entry must carry the array, even if empty. An empty one passes whatever the evidence status
// is, because completeness is only asked for when an item has to be matched.
std::optional<oxv::Json> check_line_findings(const oxv::Json& entry, const oxv::Json& page, const oxv::Json& evidence) {
  const oxv::Json* findings = claims_member(entry, "line_findings");
  const oxv::Json null_claim(nullptr);
  if (!findings || !findings->is_array())
    return rendered_line_claim_error(page, "line_findings_array_required", null_claim);
  if (findings->size() > kMaxLineFindings) return rendered_line_claim_error(page, "too_many_line_findings", null_claim);
  std::set<std::tuple<std::string, std::string, std::uint64_t>> seen;
  // Belongs to the entry, so it is worked out once for all items. An entry without a verdict
  // counts as not passing here.
  const bool nonpass_crowded =
      !claims_string_is(claims_member(entry, "verdict"), "pass") && claims_has_issue(entry, "crowded_text");
  for (const auto& item : *findings) {
    if (!claims_line_finding_fields_ok(item))
      return rendered_line_claim_error(page, "invalid_line_finding_fields", item);
    // The line text is left out of the key: two items with the same replacement key, kind and line
    // number are duplicates even when they quote different text.
    const auto triple = std::tuple(item["replacement_key"].get<std::string>(), item["kind"].get<std::string>(),
                                   *oxv::json::as_u64(item["line_number"]));
    if (!seen.insert(triple).second) return rendered_line_claim_error(page, "duplicate_line_finding", item);
    if (!claims_line_finding_measured(item, page, evidence))
      return rendered_line_claim_error(page, "no_matching_current_rendered_line_finding", item);
    if (!nonpass_crowded) return rendered_line_claim_error(page, "line_finding_requires_nonpass_crowded_text", item);
  }
  return std::nullopt;
}

bool claims_observation_text_ok(const oxv::Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() <= kMaxObservationBytes && !oxv::text::trim(text).empty();
}

// The region holds two positions followed by two extents, all on a 0 to 1 scale. [0.25, 0.5, 0.75,
// 0.5] is accepted because both sums are exactly 1; [0.5, 0.1, 0.6, 0.2] is refused because 0.5 +
// 0.6 passes the edge.
bool claims_visual_density_ok(const oxv::Json& finding) {
  const oxv::Json* region = claims_member(finding, "region");
  if (!region || !region->is_array() || region->size() != 4) return false;
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& number = (*region)[i];
    const auto value = number.is_number() ? oxv::json::as_f64(number) : std::nullopt;
    // The finite test is needed on its own: NaN compares false with both bounds and would
    // otherwise get through.
    if (!value || !std::isfinite(*value) || *value < 0.0 || *value > 1.0) return false;
    v[i] = *value;
  }
  if (v[2] <= 0.0 || v[3] <= 0.0 || v[0] + v[2] > 1.0 || v[1] + v[3] > 1.0) return false;
  return claims_observation_text_ok(claims_member(finding, "visible_text")) &&
         claims_observation_text_ok(claims_member(finding, "observation"));
}

// Keeps empty pieces, so "a\n\nb" gives "a", "" and "b", and empty text gives one empty piece. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> claims_split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Accepts a note only if its two quoted lines are consecutive by number, lie on either side of a
// break in the slot's source text, and both appear among the slot's recorded lines. The source
// comparison ignores white space, the recorded-line comparison does not.
bool claims_explicit_break_ok(const oxv::Json& finding, const oxv::Json& page, const oxv::Json& evidence) {
  const oxv::Json* lines = claims_member(finding, "lines");
  if (!lines || !lines->is_array() || lines->size() != 2) return false;
  const oxv::Json* first_number = claims_member((*lines)[0], "line_number");
  const oxv::Json* second_number = claims_member((*lines)[1], "line_number");
  if (!claims_is_u64(first_number) || !claims_is_u64(second_number)) return false;
  const std::uint64_t n = *oxv::json::as_u64(*first_number);
  // The largest number has no next line; without the check n + 1 would wrap to 0.
  if (n < 1 || n == std::numeric_limits<std::uint64_t>::max() || *oxv::json::as_u64(*second_number) != n + 1)
    return false;
  const oxv::Json* key = claims_member(finding, "replacement_key");
  if (!key || !key->is_string()) return false;

  const oxv::Json* slots = claims_member(evidence, "verified_typography_slots");
  const oxv::Json* slot = nullptr;
  std::size_t matches = 0;
  if (slots && slots->is_array()) {
    for (const auto& candidate : *slots) {
      if (claims_same(claims_member(candidate, "page"), &page) &&
          claims_same(claims_member(candidate, "replacement_key"), key)) {
        slot = &candidate;
        ++matches;
      }
    }
  }
  // Two slots under one key cannot tell which text the note quotes.
  if (matches != 1 || !claims_evidence_completed(evidence)) return false;
  const oxv::Json* breaks = claims_member(*slot, "explicit_line_breaks");
  const oxv::Json* source = claims_member(*slot, "source_text");
  if (!claims_is_u64(breaks) || *oxv::json::as_u64(*breaks) == 0 || !source || !source->is_string()) return false;

  std::string texts[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const oxv::Json* text = claims_member((*lines)[i], "line_text");
    if (!text || !text->is_string()) return false;
    texts[i] = claims_without_white_space(text->get_ref<const std::string&>());
    // A blank quote would equal any blank source line, so it is refused before the comparison.
    if (texts[i].empty()) return false;
  }
  const auto segments = claims_split_lines(source->get_ref<const std::string&>());
  bool adjacent = false;
  // Each quote must equal a whole source line. With source "Q1 \nQ2 total", the quotes "Q1" and
  // "Q2 total" match, while "Q1" and "Q2" do not. Source without a newline is one piece, so the
  // loop never runs and the note fails.
  for (std::size_t i = 0; i + 1 < segments.size() && !adjacent; ++i) {
    adjacent = claims_without_white_space(segments[i]) == texts[0] &&
               claims_without_white_space(segments[i + 1]) == texts[1];
  }
  if (!adjacent) return false;

  const oxv::Json* slot_lines = claims_member(*slot, "lines");
  // Number and exact text must meet in one recorded line, and only once; a repeated record is as
  // unacceptable as none.
  for (std::size_t i = 0; i < 2; ++i) {
    std::size_t found = 0;
    if (slot_lines && slot_lines->is_array()) {
      for (const auto& line : *slot_lines) {
        if (claims_same(claims_member(line, "line_number"), claims_member((*lines)[i], "line_number")) &&
            claims_same(claims_member(line, "text"), claims_member((*lines)[i], "line_text")))
          ++found;
      }
    }
    if (found != 1) return false;
  }
  return true;
}

// Unlike line_findings, the array may be absent, but an entry that raises "crowded_text" needs at
// least one finding of either sort behind it.
std::optional<oxv::Json> check_crowding_findings(const oxv::Json& entry, const oxv::Json& page,
                                                 const oxv::Json& evidence) {
  const oxv::Json null_claim(nullptr);
  const bool crowded = claims_has_issue(entry, "crowded_text");
  const oxv::Json* findings = claims_member(entry, "crowding_findings");
  if (findings) {
    if (!findings->is_array()) return crowding_claim_error(page, "crowding_findings_array_required", null_claim);
    if (findings->size() > kMaxCrowdingFindings)
      return crowding_claim_error(page, "too_many_crowding_findings", null_claim);
    if (!findings->empty() && (!crowded || claims_string_is(claims_member(entry, "verdict"), "pass")))
      return crowding_claim_error(page, "crowding_finding_requires_nonpass_crowded_text", null_claim);
  }
  if ((!findings || findings->empty()) && crowded) {
    // Line findings suffice as support because the earlier pass has already matched each of them
    // to the evidence.
    const oxv::Json* lines = claims_member(entry, "line_findings");
    if (!lines || !lines->is_array() || lines->empty())
      return crowding_claim_error(page, "crowding_findings_required", null_claim);
  }
  if (findings) {
    std::set<std::string> seen;
    for (const auto& finding : *findings) {
      if (!seen.insert(oxv::json::compact(finding)).second)
        return crowding_claim_error(page, "duplicate_crowding_finding", finding);
      const oxv::Json* kind = claims_member(finding, "kind");
      if (!kind || !kind->is_string()) return crowding_claim_error(page, "unknown_crowding_kind", finding);
      const auto& name = kind->get_ref<const std::string&>();
      if (name == "visual_density") {
        if (!claims_visual_density_ok(finding))
          return crowding_claim_error(page, "invalid_visual_density_observation", finding);
      } else if (name == "explicit_break_style") {
        if (!claims_explicit_break_ok(finding, page, evidence))
          return crowding_claim_error(page, "no_matching_current_explicit_break", finding);
      } else {
        return crowding_claim_error(page, "unknown_crowding_kind", finding);
      }
    }
  }
  // Runs after the loop, so every style note has been matched to its slot by now. With
  // "crowded_text" as the only issue, severity "low" and verdict "warn" pass, while "medium" is an
  // error; any issue other than the two named below lifts the restriction.
  if (is_style_only_crowding(entry)) {
    bool only_crowding_or_fonts = true;
    if (const oxv::Json* issues = claims_member(entry, "issues"); issues && issues->is_array()) {
      for (const auto& issue : *issues) {
        if (!claims_string_is(&issue, "crowded_text") && !claims_string_is(&issue, "render_font_missing"))
          only_crowding_or_fonts = false;
      }
    }
    // A style note alone may neither fail a page nor ask for an edit.
    if (only_crowding_or_fonts && (!claims_string_is(claims_member(entry, "severity"), "low") ||
                                   !claims_string_is(claims_member(entry, "verdict"), "warn")))
      return crowding_claim_error(page, "style_only_crowding_not_actionable", null_claim);
  }
  return std::nullopt;
}

// Gives JSON null when the entry names no page, so an error object still has its "page" field.
oxv::Json claims_entry_page(const oxv::Json& entry) {
  const oxv::Json* page = claims_member(entry, "page");
  return page ? *page : oxv::Json(nullptr);
}

}  // namespace

oxv::Json rendered_line_claim_error(const oxv::Json& page, std::string_view reason, const oxv::Json& claim) {
  return claims_error("rendered_line_claim_invalid", page, reason, claim);
}

oxv::Json crowding_claim_error(const oxv::Json& page, std::string_view reason, const oxv::Json& claim) {
  return claims_error("crowding_claim_invalid", page, reason, claim);
}

// A reply that is not an array holds no entries to judge and yields no error. The two loops must
// stay separate and in this order: merged into one, a crowding fault in the first entry would hide
// a line fault in the second.
std::optional<oxv::Json> check_review_claims(const oxv::Json& reply, const oxv::Json& evidence) {
  if (!reply.is_array()) return std::nullopt;
  for (const auto& entry : reply) {
    if (auto error = check_line_findings(entry, claims_entry_page(entry), evidence)) return error;
  }
  for (const auto& entry : reply) {
    if (auto error = check_crowding_findings(entry, claims_entry_page(entry), evidence)) return error;
  }
  return std::nullopt;
}

// Looks at the entry alone and does not compare the notes with evidence; check_review_claims does
// that.
bool is_style_only_crowding(const oxv::Json& entry) {
  const oxv::Json* lines = claims_member(entry, "line_findings");
  if (!lines || !lines->is_array() || !lines->empty()) return false;
  const oxv::Json* rendered = claims_member(entry, "rendered_text_findings");
  if (rendered && rendered->is_array() && !rendered->empty()) return false;
  const oxv::Json* crowding = claims_member(entry, "crowding_findings");
  if (!crowding || !crowding->is_array() || crowding->empty()) return false;
  for (const auto& finding : *crowding) {
    if (!claims_string_is(claims_member(finding, "kind"), "explicit_break_style")) return false;
  }
  return true;
}

}  // namespace agent::tools::inspect_deck
