/*
 * Turns the newest quota observation of a job into one status object. summarize_account_quota
 * picks the record, and collect_quota_fields walks its "quota" object, splitting key paths into
 * tokens and sorting account-related leaves into a QuotaFieldCandidates record. The amounts that
 * share a meaning must then agree within a rounding tolerance, and units, resets and the sums must
 * not contradict each other. Where a check fails, the result is "observed_unclassified" with a
 * reason instead of a guess, so the order of the checks decides which reason is reported.
 */
#include "visual_fetch/account_quota.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "visual_fetch/images_api.h"

namespace visual_fetch {

namespace {

using oxv::Json;

// Eight double epsilons, about 1.8e-15. Callers multiply it by the largest magnitude compared, or
// by 1 if that is larger, so 0.1 + 0.2 still agrees with 0.3.
constexpr double kQuotaUlps = 2.220446049250313e-16 * 8;

bool quota_has(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> words) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return std::find(words.begin(), words.end(), t) != words.end();
  });
}

Json quota_result(std::string_view status, std::uint64_t threshold) {
  Json out = Json::object();
  out["status"] = status;
  out["low_threshold_percent"] = threshold;
  return out;
}

Json quota_unclassified(std::uint64_t threshold, std::string_view reason) {
  Json out = quota_result("observed_unclassified", threshold);
  out["reason"] = reason;
  return out;
}

// Negative zero equals 0 here, so it comes back as plain 0.0. The value must already be a JSON
// number.
double quota_number(const Json& value) {
  const double d = value.get<double>();
  return d == 0 ? 0.0 : d;
}

}  // namespace

// Splits at anything that is not an ASCII letter or digit: "credits.remaining_usd" gives
// "credits", "remaining", "usd". A change of letter case does not split, so "creditBalance" stays
// one token, "creditbalance".
std::vector<std::string> quota_key_tokens(std::string_view key_path) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : key_path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      current += oxv::text::ascii_lower(c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Needs a word from both groups, found as substrings: "Insufficient credits" matches,
// "insufficient storage" does not.
bool mentions_account_exhaustion(std::string_view text) {
  const std::string lower = oxv::text::ascii_lower(text);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  return any({"account", "billing", "credit", "balance"}) && any({"exhaust", "insufficient", "hard_limit"});
}

void collect_quota_fields(const Json& value, const std::string& prefix, QuotaFieldCandidates& c) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Parent names stay in the path, so {"credits":{"remaining":5}} is judged as
    // "credits.remaining" and the leaf inherits the account word from its parent.
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (is_sensitive_key(path)) continue;
    const Json& leaf = it.value();
    if (leaf.is_object()) {
      collect_quota_fields(leaf, path, c);
      continue;
    }
    // Arrays count as leaves too: they are not descended into, but they do show that the quota
    // object held something.
    c.field_seen = true;
    const std::vector<std::string> tokens = quota_key_tokens(path);
    bool rate = quota_has(tokens, {"ratelimit", "request", "requests", "rpm", "tpm", "rpd", "window"});
    // "rate_limit" arrives as two neighbouring tokens, "ratelimit" as one. Either marks a
    // throughput limit, which must not be mistaken for the account's own amount even if an account
    // word is in the path.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) rate = rate || (tokens[i] == "rate" && tokens[i + 1] == "limit");
    const bool account = quota_has(tokens, {"account", "billing", "credit", "credits", "balance"});
    if (!rate && account) {
      c.account_scope = true;
      enum class Kind { none, remaining, used, limit, reset, unit } kind = Kind::none;
      std::vector<std::string_view> words;
      // The first matching kind wins, so "credits.remaining_total" is a remaining amount, not a
      // limit. "balance" is both an account word and a remaining word, so a bare "balance" key is
      // enough on its own.
      if (quota_has(tokens, {"remaining", "balance"})) {
        kind = Kind::remaining;
        words = {"remaining", "balance"};
      } else if (quota_has(tokens, {"used", "consumed", "spent", "consumption"})) {
        kind = Kind::used;
        words = {"used", "consumed", "spent", "consumption"};
      } else if (quota_has(tokens, {"limit", "total"})) {
        kind = Kind::limit;
        words = {"limit", "total"};
      } else if (quota_has(tokens, {"reset", "resets", "renewal", "renews"})) {
        kind = Kind::reset;
      } else if (quota_has(tokens, {"unit"})) {
        kind = Kind::unit;
      }
      if (kind == Kind::remaining || kind == Kind::used || kind == Kind::limit) {
        // A number sent as text, a null or a negative amount is not skipped: it sets
        // invalid_field, which later makes the whole summary unclassified.
        const bool usable = leaf.is_number() && std::isfinite(leaf.get<double>()) && !(leaf.get<double>() < 0);
        if (!usable) {
          c.invalid_field = true;
        } else {
          std::optional<std::string> unit;
          auto named = std::find_if(tokens.begin(), tokens.end(), [&](const std::string& t) {
            return std::find(words.begin(), words.end(), t) != words.end();
          });
          // The kind was chosen because one of these words is present, so named is a real token
          // and named + 1 is valid. The next token that is not a filler word becomes the unit:
          // "credits.remaining_usd" gives "usd", while "credits.remaining" falls back to
          // "credits".
          for (auto t = named + 1; t < tokens.end(); ++t) {
            if (*t == "at" || *t == "per" || *t == "current" || *t == "available") continue;
            unit = *t;
            break;
          }
          if (!unit && quota_has(tokens, {"credit", "credits"})) unit = "credits";
          auto& list = kind == Kind::remaining ? c.remaining : kind == Kind::used ? c.used : c.limit;
          list.push_back(QuotaCandidate{leaf, unit});
        }
      } else if (kind == Kind::unit) {
        if (leaf.is_string() && !oxv::text::trim(leaf.get_ref<const std::string&>()).empty())
          c.unit_texts.push_back(oxv::text::ascii_lower(oxv::text::trim(leaf.get_ref<const std::string&>())));
        else
          c.invalid_field = true;
      } else if (kind == Kind::reset) {
        if (leaf.is_number()) {
          c.resets.push_back(leaf);
        } else if (leaf.is_string() && !oxv::text::trim(leaf.get_ref<const std::string&>()).empty()) {
          c.resets.push_back(Json(cut_chars(redact_secrets(leaf.get_ref<const std::string&>()), 240)));
        } else {
          c.invalid_field = true;
        }
      }
    }
    // Runs for string leaves outside the account branch as well, so {"message":"Insufficient
    // credits"} sets the account scope although its key says nothing about accounts.
    if (leaf.is_string() && mentions_account_exhaustion(leaf.get_ref<const std::string&>())) {
      c.account_scope = true;
      c.exhaustion_marker = true;
    }
  }
}

// Compares the candidates with the first one and returns that one's original JSON number. An empty
// list gives neither a value nor a conflict.
AgreedQuotaValue agree_quota_value(const std::vector<QuotaCandidate>& candidates) {
  AgreedQuotaValue out;
  if (candidates.empty()) return out;
  const double a = quota_number(candidates.front().value);
  for (const auto& candidate : candidates) {
    const double b = quota_number(candidate.value);
    if (std::fabs(a - b) > std::max({std::fabs(a), std::fabs(b), 1.0}) * kQuotaUlps) {
      out.conflict = true;
      return out;
    }
  }
  out.value = candidates.front().value;
  return out;
}

const Json* last_diagnostic_with(const std::vector<Json>& records, std::string_view key) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!it->is_object() || !it->contains(key)) continue;
    // A non-negative status may be held as a signed or an unsigned integer, and both are accepted.
    // A null or negative one sends the search on to an earlier record.
    if (key == "http_status" && !(*it)[std::string(key)].is_number_unsigned() &&
        !((*it)[std::string(key)].is_number_integer() && (*it)[std::string(key)].get<std::int64_t>() >= 0))
      continue;
    return &*it;
  }
  return nullptr;
}

Json summarize_account_quota(const std::vector<Json>& records, std::uint64_t threshold,
                             const std::optional<std::string>& reason) {
  const Json* last_http = nullptr;
  for (auto it = records.rbegin(); it != records.rend() && last_http == nullptr; ++it)
    if (it->is_object() && it->contains("http_status")) last_http = &*it;
  auto is_429 = [](const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() == 429; };
  // A newest HTTP record with 429 and no quota outranks older quota readings: it may mean a rate
  // limit or an empty account, and an earlier "available" would hide that.
  if (last_http != nullptr && is_429((*last_http)["http_status"]) && !last_http->contains("quota"))
    return quota_unclassified(threshold, "http-429-ambiguous-scope");
  const Json* source = last_diagnostic_with(records, "quota");
  if (source == nullptr) {
    const Json* status = last_diagnostic_with(records, "http_status");
    // Reached when the newest status is not a usable number, such as null, and an earlier record
    // holds the 429.
    if (status != nullptr && is_429((*status)["http_status"])) return quota_unclassified(threshold, "http-429-ambiguous-scope");
    Json out = quota_result("not_exposed", threshold);
    out["reason"] = reason.value_or("provider-did-not-expose-account-quota");
    return out;
  }
  QuotaFieldCandidates c;
  collect_quota_fields((*source)["quota"], "", c);
  if (!c.field_seen || !c.account_scope) return quota_unclassified(threshold, "ambiguous-quota-scope");
  if (c.invalid_field) return quota_unclassified(threshold, "invalid-field");
  const auto r = agree_quota_value(c.remaining), l = agree_quota_value(c.limit), u = agree_quota_value(c.used);
  if (r.conflict || l.conflict || u.conflict) return quota_unclassified(threshold, "conflicting-fields");
  std::vector<std::string> units;
  auto add_unit = [&](const std::string& unit) {
    if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
  };
  for (const auto& text : c.unit_texts) add_unit(text);
  for (const auto* list : {&c.remaining, &c.limit, &c.used})
    for (const auto& candidate : *list)
      if (candidate.unit) add_unit(*candidate.unit);
  if (units.size() > 1) return quota_unclassified(threshold, "conflicting-units");
  std::vector<std::string> resets;
  for (const auto& reset : c.resets) {
    // Compared as JSON text, so the number 5 and the string "5" count as different resets.
    const std::string text = oxv::json::compact(reset);
    if (std::find(resets.begin(), resets.end(), text) == resets.end()) resets.push_back(text);
  }
  if (resets.size() > 1) return quota_unclassified(threshold, "conflicting-resets");
  const std::optional<double> R = r.value.transform(quota_number);
  const std::optional<double> L = l.value.transform(quota_number);
  const std::optional<double> U = u.value.transform(quota_number);
  if (R && L && *R > *L) return quota_unclassified(threshold, "conflicting-fields");
  if (U && L && *U > *L) return quota_unclassified(threshold, "conflicting-fields");
  // With all three amounts known, used plus remaining must equal the limit: 30 and 70 fit 100, 30
  // and 60 do not.
  if (R && L && U && std::fabs(*U + *R - *L) > std::max({std::fabs(*R), std::fabs(*U), std::fabs(*L), 1.0}) * kQuotaUlps)
    return quota_unclassified(threshold, "conflicting-fields");
  std::string status;
  if (c.exhaustion_marker) {
    if (R && *R > 0) return quota_unclassified(threshold, "conflicting-fields");
    status = "exhausted";
  } else if (!R) {
    // A limit and a used amount alone are not enough; remaining is not computed from them.
    return quota_unclassified(threshold, "missing-remaining");
  } else if (*R == 0) {
    status = "exhausted";
  } else if (!L || !(*L > 0)) {
    status = "available";
  } else if (*L * static_cast<double>(threshold) >= *R * 100) {
    status = "low";
  } else {
    status = "available";
  }
  Json out = quota_result(status, threshold);
  // The provider's own JSON numbers are written, not the doubles used for comparing.
  if (r.value) out["remaining"] = *r.value;
  if (l.value) out["limit"] = *l.value;
  if (u.value) out["used"] = *u.value;
  if (!c.resets.empty()) out["reset"] = c.resets.front();
  if (units.size() == 1) out["unit"] = units.front();
  for (const char* key : {"attempt", "operation", "http_status"})
    if (source->contains(key)) out[std::string("source_") + key] = (*source)[key];
  return out;
}

}  // namespace visual_fetch
