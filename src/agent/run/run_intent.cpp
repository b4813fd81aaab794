/*
 * Turns free text into decisions by matching it against fixed Chinese and English phrase tables
 * and by small hand-written scanners. Text is lowered first, and tables whose phrases hold no
 * spaces are matched against a compact form without white space, so table and form have to fit
 * each other. Continuation, diagnosis and the reply claims also look at what stands directly
 * before a phrase, to discount negated ones. Step planning sits on top: a configured value wins,
 * else the agent id, the continuation test, PPT intent and the exact page count pick a fixed
 * budget. The page count also feeds the new-deck test, which in turn rules out a diagnosis, so a
 * change to one reaches the others. No state is kept here between calls.
 */
#include "agent/run/run_intent.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "module_market/agent_catalog.h"
#include "office_engine/ppt_knowledge.h"

namespace agent {
namespace {

// ---- Characters ----------------------------------------------------------------------------------

// The character at `pos`, advancing `pos`; an invalid byte is one U+FFFD.
char32_t intent_next_char(std::string_view text, size_t& pos) {
  // Needs `pos < text.size()`; callers loop on that condition. Every path moves `pos` by at least
  // one byte, so those loops end.
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The high bits of the lead byte give the length: 0xE9 >> 4 is 0xE, so three bytes. A stray
  // continuation byte (0x80 to 0xBF) matches no case and gives 0, which is handled as invalid
  // together with a sequence cut off by the end of the text.
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; the loop then adds six bits per continuation byte.
  // For "页" (E9 A1 B5): 0x9, then 0x261, then 0x9875.
  char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // Skips only the lead byte, so the byte that broke the sequence is read afresh as a possible
      // start of the next character.
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

std::u32string intent_chars(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, since each character uses up at least one byte.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(intent_next_char(text, pos));
  return out;
}

bool intent_is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool intent_is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

std::string intent_lowered(std::string_view text) { return oxv::text::ascii_lower(text); }

// The lowered text without any white space.
std::string intent_compact(std::string_view lowered) {
  std::string out;
  out.reserve(lowered.size());
  for (size_t pos = 0; pos < lowered.size();) {
    const size_t start = pos;
    const char32_t c = intent_next_char(lowered, pos);
    // Copies the source bytes rather than the decoded character, so an invalid byte stays as it
    // was instead of becoming U+FFFD.
    if (!oxv::text::is_white_space(c)) out.append(lowered.substr(start, pos - start));
  }
  return out;
}

bool intent_contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool intent_ends_with_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.ends_with(w); });
}

bool intent_starts_with_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.starts_with(w); });
}

// ---- Negation ------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 25> kNegationWords = {
    "不",     "不再",   "不要",  "不要再", "别",      "不是",     "不是要", "不是让你",    "不应",
    "不应该", "不能",   "不得",  "禁止",   "不只",    "不只是",   "并非",   "无需",        "不必",
    "do not", "don't",  "not",   "not just", "don't just", "do not just", "not limited to",
};

// ---- Continuation ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kNewDeckPhrases = {
    "生成新的ppt",   "制作新的ppt",   "创建新ppt",       "制作一份新ppt",
    "生成一份新ppt", "createanewppt", "createanewdeck",
};
// These must be the whole text after trimming and lowering. "继续制作" counts, but the same words with
// more text after them do not count through this table.
constexpr std::array<std::string_view, 5> kContinuationWords = {"继续", "继续制作", "继续生成", "接着做", "resume"};
// These count only when white space or a separator follows, so "继续，谢谢" matches but "继续教育" does
// not.
constexpr std::array<std::string_view, 4> kContinuationPrefixes = {"继续", "接着做", "continue", "resume"};
constexpr std::array<std::string_view, 12> kContinuationSeparators = {"，", ",", "。", ".", "!", "！",
                                                                      "?", "？", "：", ":", "；", ";"};
// These also need a deck word somewhere in the text, because the phrase alone does not say what is
// to be edited.
constexpr std::array<std::string_view, 6> kContinueEditingPrefixes = {"继续优化", "继续完善", "继续编辑",
                                                                      "接续编辑", "接续优化", "接着优化"};
constexpr std::array<std::string_view, 3> kDeckWords = {"ppt", "演示", "幻灯片"};
// These are enough by themselves, whatever follows. The English entries end in a space, so
// "continue currently" does not match.
constexpr std::array<std::string_view, 10> kContinueCurrentPrefixes = {
    "继续当前", "继续上次", "继续之前", "继续这份", "继续这个",
    "继续原",   "继续修复", "继续检查", "continue current ", "resume current "};

// Whether `rest` begins with white space or a separator.
bool intent_separator_follows(std::string_view rest) {
  // A prefix with nothing after it is no match here; bare words are compared separately in
  // `is_ppt_continuation`. The check also keeps `intent_next_char` from reading an empty text.
  if (rest.empty()) return false;
  size_t pos = 0;
  if (oxv::text::is_white_space(intent_next_char(rest, pos))) return true;
  return intent_starts_with_any(rest, kContinuationSeparators);
}

std::string_view intent_strip_end_punctuation(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kEnds = {"。", "！", "!", "."};
  // Repeats until a full pass removes nothing, so mixed endings such as "！。" go completely
  // whatever the order of the table.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view end : kEnds) {
      if (text.ends_with(end)) {
        text.remove_suffix(end.size());
        again = true;
      }
    }
  }
  return text;
}

// ---- Page counts -----------------------------------------------------------------------------------

bool u32_ends_with(std::u32string_view text, std::u32string_view word) { return text.ends_with(word); }

std::u32string_view u32_trim_end(std::u32string_view text) {
  while (!text.empty() && oxv::text::is_white_space(text.back())) text.remove_suffix(1);
  return text;
}
std::u32string_view u32_trim_start(std::u32string_view text) {
  while (!text.empty() && oxv::text::is_white_space(text.front())) text.remove_prefix(1);
  return text;
}

// Expects ASCII digits only, which callers make sure of by scanning them first. An empty run gives
// none, which is how the range test learns that no number stands before the dash.
std::optional<std::size_t> u32_parse_digits(std::u32string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char32_t c : digits) {
    const std::size_t d = c - U'0';
    // Tests before multiplying: `value * 10 + d` fits exactly when `value` is at most `(max - d) /
    // 10`. An overlong digit run thus gives none instead of wrapping round to a plausible page
    // count.
    if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

template <size_t N>
bool u32_ends_with_any(std::u32string_view text, const std::array<std::u32string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::u32string_view w) { return u32_ends_with(text, w); });
}
template <size_t N>
bool u32_starts_with_any(std::u32string_view text, const std::array<std::u32string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::u32string_view w) { return text.starts_with(w); });
}

// The "Before" tables are compared with the end of the text in front of the number, the "After"
// tables with the start of the text behind the page word, white space trimmed in both cases.
constexpr std::array<std::u32string_view, 10> kMaxBefore = {U"不超过", U"最多",   U"至多",         U"上限",    U"不多于",
                                                            U"at most", U"up to", U"no more than", U"maximum", U"max"};
constexpr std::array<std::u32string_view, 5> kMaxAfter = {U"以内", U"以下", U"或更少", U"or fewer", U"or less"};
constexpr std::array<std::u32string_view, 5> kMinBefore = {U"不少于", U"至少", U"最少", U"at least", U"minimum"};
constexpr std::array<std::u32string_view, 3> kMinAfter = {U"以上", U"或更多", U"or more"};
constexpr std::array<std::u32string_view, 6> kApproximate = {U"大约",  U"约",     U"左右",
                                                             U"about", U"around", U"approximately"};
// Each plural must come before its singular. The scan stops at the first entry that fits, so with
// "page" first, "12 pages" would stop there, fail the check for a following letter and lose its
// unit.
constexpr std::array<std::u32string_view, 4> kPageWords = {U"pages", U"page", U"slides", U"slide"};

// ---- New deck and diagnosis ------------------------------------------------------------------------

constexpr std::array<std::string_view, 15> kReviewWords = {
    "检查", "审阅", "读取", "查看", "分析", "只读", "check", "inspect", "review", "audit", "read", "view",
    "analyze", "analyse", "read-only"};
constexpr std::array<std::string_view, 15> kReviewOnlyWords = {
    "只检查", "仅检查", "只读", "只查看", "仅查看", "只审阅", "仅审阅", "only inspect", "inspect only",
    "only check", "check only", "review only", "only review", "read only", "view only"};
constexpr std::array<std::string_view, 30> kNoGenerationWords = {
    "不要生成", "不生成", "无需生成", "不需要生成", "不要重新生成", "不重新生成", "无需重新生成",
    "不需要重新生成", "不要制作", "不制作", "无需制作", "不要新建", "不新建", "无需新建", "不要创建", "不创建",
    "无需创建", "不需要创建", "do not generate", "don't generate", "dont generate", "do not regenerate",
    "don't regenerate", "dont regenerate", "do not create", "don't create", "dont create", "do not make",
    "don't make", "dont make"};
constexpr std::array<std::string_view, 17> kCreateOneWords = {
    "新建一份", "创建一份", "生成一份", "制作一份", "做一份", "出一份", "创建新的", "生成新的", "制作新的",
    "create a new", "create new", "generate a new", "generate new", "make a new", "make another", "build a new",
    "create another"};
// Each entry contains a phrase of `kCreateOneWords`, as "do not create a new" contains "create a
// new". A plain substring test would take the refusal for a request, so a phrase added there needs
// its negated forms here.
constexpr std::array<std::string_view, 29> kNegatedCreateOneWords = {
    "不要新建一份", "不新建一份", "不要创建一份", "不创建一份", "不要生成一份", "不生成一份", "不要制作一份",
    "不制作一份", "不要创建新的", "不创建新的", "不要生成新的", "不生成新的", "不要制作新的", "不制作新的",
    "do not create a new", "don't create a new", "dont create a new", "do not generate a new",
    "don't generate a new", "dont generate a new", "do not make a new", "don't make a new", "dont make a new",
    "do not build a new", "don't build a new", "dont build a new", "do not create another",
    "don't create another", "dont create another"};
constexpr std::array<std::string_view, 13> kCreationVerbs = {"生成", "制作", "新建", "创建", "做一份", "出一份",
                                                             "生成一份", "制作一份", "create", "generate",
                                                             "build", "make a", "make an"};

constexpr std::array<std::string_view, 10> kDiagnosisPhrases = {
    "只做诊断", "只读诊断", "只读桥状态", "只读检查", "仅做诊断", "仅做只读", "read-only inspection",
    "read-only diagnostic", "read-only diagnosis", "diagnosis only"};
constexpr std::array<std::string_view, 3> kReadOnlyMarkers = {"只读", "read-only", "read only"};
constexpr std::array<std::string_view, 6> kClauseEnds = {",", "，", "。", ";", "；", "\n"};
constexpr std::array<std::string_view, 15> kDiagnosisWords = {
    "诊断", "检查", "核查", "读取", "读回", "查看", "审阅", "分析", "验证", "inspection", "diagnostic",
    "diagnosis", "review", "audit", "check"};
// Counted in characters, not bytes, so the reach is the same for Chinese and English text.
constexpr size_t kDiagnosisWordReach = 32;

// ---- Web origins -----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 16> kUrlStops = {"\"", "'", "(", ")", "<", ">", "[", "]",
                                                        "{", "}", "、", "。", "（", "）", "，", "；"};
// Lets a bare name pass as a host only if its ending is plausible; otherwise a file name such as
// "report.pptx" would be read as a web site. Two-letter endings are accepted without being listed.
constexpr std::array<std::string_view, 18> kKnownTopLabels = {"ai",   "app", "biz", "cloud", "co",   "com",
                                                              "dev",  "edu", "gov", "info",  "io",   "me",
                                                              "net",  "org", "site", "tech", "top", "xyz"};

// `origin` is what the caller gets; `host` is kept only to recognise the same site when the
// bare-name scan meets it again.
struct UrlOrigin {
  std::string origin;
  std::string host;
};

// The origin and host of an http(s) URL that names a host and no user name or password; none for any
// other text. A user part could make the URL pass for another site.
std::optional<UrlOrigin> url_origin(std::string_view text) {
  auto url = oxv::url::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  if (!url->username().empty() || !url->password().empty() || !url->has_host()) return std::nullopt;
  return UrlOrigin{url->origin(), url->host().text};
}

// Expects a lowered name: the last label is tested against a to z only, so "Example.COM" would
// fail.
bool url_is_host_name(std::string_view host) {
  if (host.size() > 253 || host.find("..") != host.npos) return false;
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) break;
    start = dot + 1;
  }
  // A single label is an ordinary word, so at least one dot is required.
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
  }
  const std::string_view top = labels.back();
  // Requiring letters in the last label turns away dotted numbers such as "3.14" and numeric
  // addresses.
  if (!std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  return top.size() == 2 || std::find(kKnownTopLabels.begin(), kKnownTopLabels.end(), top) != kKnownTopLabels.end();
}

}  // namespace

// ---- Step limits -----------------------------------------------------------------------------------

std::optional<uint32_t> env_max_steps() {
  const auto raw = oxv::settings::get("OXVANTIS_AGENT_MAX_STEPS");
  if (!raw || !oxv::text::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = oxv::text::trim(*raw);
  // `std::from_chars` takes no plus sign, so one is dropped here. A minus sign is not accepted for
  // an unsigned type, so "-5" gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "30x" gives none. A number too big for 32 bits also gives
  // none rather than the upper limit: "5000" becomes 1000, but "5000000000" is ignored.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::clamp<uint32_t>(value, 1, 1000);
}

std::optional<uint32_t> configured_max_steps(std::string_view agent_id, const AgentStepSettings& settings) {
  // Calling an empty `std::function` throws, hence the test. A value from the settings is returned
  // as it is; the clamp to 1000 belongs to the environment value.
  if (settings) {
    if (auto value = settings(agent_id)) return value;
  }
  return env_max_steps();
}

uint32_t intent_max_steps(std::string_view prompt, bool web_allowed) {
  // Already ruled out when the call comes through `default_max_steps_for_agent`; it matters to
  // callers that come here directly.
  if (auto value = env_max_steps()) return *value;
  if (!web_allowed) return 12;
  if (!ppt_knowledge::is_ppt_intent(prompt, "")) return 12;
  const auto exact = requested_exact_page_count(prompt);
  // Only an exact count raises the budget: 15 pages give 30 and 14 give 24, while "at least 20
  // pages" is a lower bound with no exact count and gives 24.
  return exact && *exact >= 15 ? 30 : 24;
}

uint32_t default_max_steps_for_agent(std::string_view prompt, bool web_allowed, std::string_view agent_id,
                                     bool ppt_intent, const AgentStepSettings& settings) {
  if (auto value = configured_max_steps(agent_id, settings)) return *value;
  const bool primary = module_market::is_primary_agent(agent_id);
  // Has to come before the general primary-agent case, or a primary agent with PPT intent would
  // get 120 steps.
  if (agent_id == kPptAgentId || (ppt_intent && primary)) {
    // A continuation gets its 30 steps whatever `web_allowed` says; the fallback would give 12
    // without web permission. A short prompt such as "继续" carries no page count or topic to plan
    // from.
    return is_ppt_continuation(prompt) ? 30 : intent_max_steps(prompt, web_allowed);
  }
  return primary ? 120 : intent_max_steps(prompt, web_allowed);
}

uint32_t planned_max_steps_for_agent(std::string_view prompt, bool web_allowed, std::string_view agent_id,
                                     const AgentStepSettings& settings) {
  return default_max_steps_for_agent(prompt, web_allowed, agent_id, ppt_knowledge::is_ppt_intent(prompt, ""),
                                     settings);
}

// ---- Phrase search ---------------------------------------------------------------------------------

bool contains_unnegated(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    // Goes on past negated occurrences, since one plain occurrence is enough: "不要生成新的ppt，生成新的ppt"
    // counts because of its second half. Advancing by one byte also finds overlapping matches.
    for (size_t found = text.find(phrase); found != text.npos; found = text.find(phrase, found + 1)) {
      const std::string_view before = oxv::text::trim_end(text.substr(0, found));
      // A suffix test, so the negation must touch the phrase apart from white space. It is also
      // why the table lists "不要" beside "不": a text ending in "不要" does not end in "不".
      if (!intent_ends_with_any(before, kNegationWords)) return true;
      if (found >= text.size()) break;
    }
  }
  return false;
}

bool contains_unnegated(std::string_view text, std::initializer_list<std::string_view> phrases) {
  // The span only borrows the list's array, which lives until the caller's full expression ends,
  // long enough for this call.
  return contains_unnegated(text, std::span<const std::string_view>(phrases.begin(), phrases.size()));
}

std::string lowered_form(std::string_view text) { return intent_lowered(text); }
std::string compact_form(std::string_view text) { return intent_compact(intent_lowered(text)); }

bool claims_deck_done(std::string_view reply, std::string_view deck_name) {
  static constexpr std::array<std::string_view, 7> kClaimDeckWords = {"ppt", "deck", "slides", "演示", "幻灯片", "课件", "简报"};
  // Matched against the compact form, so the English entries are written without spaces: "is done"
  // arrives as "isdone". An entry with a space in it could never match.
  static constexpr std::array<std::string_view, 30> kClaimPhrases = {
      "通过验收", "验收通过", "已通过", "已经通过", "已验收", "已完成", "已经完成", "完成了", "已做好", "已经做好",
      "已更新",   "已经更新", "更新了", "已修改", "已经修改", "已修复", "已经修复", "修复了", "已交付", "已就绪",
      "passed",   "accepted", "isdone", "aredone", "completed", "updated", "fixed",  "isready", "delivered", "finished"};
  // "un" makes "unfinished" a negation of "finished", and "未" does the same for "未通过验收". These are
  // kept apart from `kNegationWords` so that the prompt tests do not use them.
  static constexpr std::array<std::string_view, 13> kClaimNegations = {
      "未", "没", "没有", "尚未", "并未", "仍未", "还未", "还没", "还没有", "非", "not", "never", "un"};
  const std::string compact = compact_form(reply);
  const std::string name = compact_form(deck_name);
  // The name is compacted like the reply, so spaces and letter case do not matter. The empty check
  // is needed because searching for an empty string succeeds at once, which would make every reply
  // name a deck.
  const bool names_deck = intent_contains_any(compact, kClaimDeckWords) || (!name.empty() && compact.find(name) != std::string::npos);
  if (!names_deck) return false;
  for (std::string_view phrase : kClaimPhrases) {
    for (std::size_t at = compact.find(phrase); at != std::string::npos; at = compact.find(phrase, at + 1)) {
      const std::string_view before = std::string_view(compact).substr(0, at);
      if (!intent_ends_with_any(before, kNegationWords) && !intent_ends_with_any(before, kClaimNegations)) return true;
    }
  }
  return false;
}

bool claims_edit_done(std::string_view reply) {
  // Has bare "done" where the deck claim asks for "isdone" or "aredone", so a one-word "Done."
  // counts here.
  static constexpr std::array<std::string_view, 32> kEditPhrases = {
      "已修复", "已经修复", "修复了", "修复完成", "修好", "已修正", "修正了", "已修改", "已经修改", "修改了", "改好",
      "已改",   "已更新", "已经更新", "更新了", "已替换", "替换了", "已调整", "调整了", "已处理", "处理完毕", "处理好",
      "已生效", "repaired", "fixed", "updated", "replaced", "adjusted", "corrected", "edited", "done", "resolved"};
  static constexpr std::array<std::string_view, 13> kEditNegations = {
      "未", "没", "没有", "尚未", "并未", "仍未", "还未", "还没", "还没有", "非", "not", "never", "un"};
  const std::string compact = compact_form(reply);
  for (std::string_view phrase : kEditPhrases) {
    for (std::size_t at = compact.find(phrase); at != std::string::npos; at = compact.find(phrase, at + 1)) {
      const std::string_view before = std::string_view(compact).substr(0, at);
      if (!intent_ends_with_any(before, kNegationWords) && !intent_ends_with_any(before, kEditNegations)) return true;
    }
  }
  return false;
}

bool is_ppt_continuation(std::string_view text) {
  // Trims again after the punctuation is gone, so "继续 。" becomes "继续" and can match as a whole
  // text.
  const std::string_view trimmed = oxv::text::trim(intent_strip_end_punctuation(oxv::text::trim(text)));
  const std::string core = intent_lowered(trimmed);
  const std::string compact = intent_compact(core);
  // Comes first so that a wish for a new deck beats a leading "继续". With "继续，制作新的 PPT" the answer
  // is no; with "继续，不要制作新的 PPT" the phrase is negated, and the prefix test below says yes.
  if (contains_unnegated(compact, kNewDeckPhrases)) return false;
  const std::string_view c = core;
  if (std::find(kContinuationWords.begin(), kContinuationWords.end(), c) != kContinuationWords.end()) return true;
  for (std::string_view prefix : kContinuationPrefixes) {
    if (c.starts_with(prefix) && intent_separator_follows(c.substr(prefix.size()))) return true;
  }
  // "continue" is not in `kContinuationWords`, and the prefix loop wants a separator after it, so
  // the bare word is accepted here.
  if (c == "continue") return true;
  if (intent_starts_with_any(c, kContinueEditingPrefixes) && intent_contains_any(compact, kDeckWords)) return true;
  return intent_starts_with_any(c, kContinueCurrentPrefixes);
}

// ---- Page counts -----------------------------------------------------------------------------------

PageCountRequest requested_page_count(std::string_view prompt) {
  // Works on code points so that one index step is one character and "页" can be compared as a
  // single value. Lowering first lets the English tables match any letter case.
  const std::u32string text = intent_chars(intent_lowered(prompt));
  const std::u32string_view all = text;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (!intent_is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && intent_is_digit(text[j])) ++j;
    // Passes over spaces and hyphens between number and unit, so "12-page" and "12 页" both count.
    size_t k = j;
    while (k < n && (text[k] == U' ' || text[k] == U'\u3000' || text[k] == U'-')) ++k;
    size_t unit = 0;
    if (k < n && (text[k] == U'页' || text[k] == U'张')) {
      unit = 1;
    } else {
      for (std::u32string_view word : kPageWords) {
        if (all.substr(k).starts_with(word)) {
          // A letter right after the page word means a longer word, so "3 pagers" names no page
          // count.
          if (k + word.size() >= n || !intent_is_ascii_letter(text[k + word.size()])) unit = word.size();
          break;
        }
      }
    }
    const auto count = unit == 0 ? std::nullopt : u32_parse_digits(all.substr(i, j - i));
    // A number with no page word, or outside 1 to 100, does not end the search: the scan goes on
    // behind its digits, so a year earlier in the prompt does not hide a later "12页".
    if (!count || *count < 1 || *count > 100) {
      i = j;
      continue;
    }
    const std::u32string_view before = u32_trim_end(all.substr(0, i));
    const std::u32string_view after = u32_trim_start(all.substr(k + unit));
    // Ranges are recognised at their second number. In "10-15页" the 10 is passed over, as no page
    // word follows the hyphen; at 15 the text before ends in "-", the digits in front of it give
    // 10, and the result is min 10, max 15.
    if (!before.empty() && (before.back() == U'-' || before.back() == U'~' || before.back() == U'至' ||
                            before.back() == U'到')) {
      const std::u32string_view head = u32_trim_end(before.substr(0, before.size() - 1));
      size_t start = head.size();
      while (start > 0 && intent_is_digit(head[start - 1])) --start;
      const auto low = u32_parse_digits(head.substr(start));
      // Without a lower number, or with one above the count, this is no range, and the tests below
      // decide.
      if (low && *low >= 1 && *low <= *count) return PageCountRequest{std::nullopt, low, count};
    }
    if (u32_ends_with_any(before, kMaxBefore) || u32_starts_with_any(after, kMaxAfter)) return PageCountRequest{std::nullopt, std::nullopt, count};
    if (u32_ends_with_any(before, kMinBefore) || u32_starts_with_any(after, kMinAfter)) return PageCountRequest{std::nullopt, count, std::nullopt};
    // Ends the search with an empty request instead of trying later numbers, so "about 10 pages"
    // yields no exact count and does not affect the step budget.
    if (u32_ends_with_any(before, kApproximate) || u32_starts_with_any(after, kApproximate)) return {};
    return PageCountRequest{count, std::nullopt, std::nullopt};
  }
  return {};
}

std::optional<std::size_t> requested_exact_page_count(std::string_view prompt) {
  return requested_page_count(prompt).exact;
}

// ---- New deck and diagnosis ------------------------------------------------------------------------

bool is_new_deck_request(std::string_view prompt) {
  if (!ppt_knowledge::is_ppt_intent(prompt, "")) return false;
  const std::string lowered = intent_lowered(prompt);
  // One negated phrase anywhere cancels this. When it holds, the review tests are skipped, so a
  // prompt asking to check one deck and then "新建一份" is still a new-deck request.
  const bool create_one = intent_contains_any(lowered, kCreateOneWords) &&
                          !intent_contains_any(lowered, kNegatedCreateOneWords);
  if (!create_one) {
    if (intent_contains_any(lowered, kReviewOnlyWords)) return false;
    // A review word alone does not rule out creation; it must come with a refusal to generate.
    if (intent_contains_any(lowered, kReviewWords) && intent_contains_any(lowered, kNoGenerationWords)) return false;
  }
  // An exact page count is enough without any verb, because a PPT prompt that gives a size
  // describes a deck to be made. A range, bound or approximation still needs a creation verb.
  if (requested_exact_page_count(prompt)) return true;
  return intent_contains_any(lowered, kCreationVerbs);
}

bool is_read_only_diagnosis_request(std::string_view prompt) {
  // The two classes must not overlap, so a new-deck request wins even if it also speaks of
  // read-only work.
  if (is_new_deck_request(prompt)) return false;
  const std::string lowered = intent_lowered(prompt);
  if (contains_unnegated(lowered, kDiagnosisPhrases)) return true;
  const std::string_view text = lowered;
  for (std::string_view marker : kReadOnlyMarkers) {
    for (size_t at = text.find(marker); at != text.npos; at = text.find(marker, at + 1)) {
      std::string_view clause = text.substr(at + marker.size());
      // Each pass can only shorten the clause, so it ends at the earliest of the marks whatever
      // their order. With no mark found, `substr` keeps the whole rest.
      for (std::string_view end : kClauseEnds) clause = clause.substr(0, clause.find(end));
      for (std::string_view word : kDiagnosisWords) {
        const size_t found = clause.find(word);
        if (found == clause.npos || oxv::text::char_count(clause.substr(0, found)) > kDiagnosisWordReach) continue;
        // Spans marker to diagnosis word, so the negation test looks at what precedes the marker.
        // In "只读方式检查一下" the word stands 6 bytes (2 characters) into the clause, and the phrase is
        // "只读方式检查".
        const std::string_view phrase = text.substr(at, marker.size() + found + word.size());
        if (contains_unnegated(text, {phrase})) return true;
      }
    }
  }
  return false;
}

// ---- Web origins -----------------------------------------------------------------------------------

std::vector<std::string> extract_prompt_urls(std::string_view text) {
  // Lowering changes ASCII letters only and keeps byte offsets, so positions found here are used
  // to cut from `text`, where the original letter case is kept.
  const std::string lowered = intent_lowered(text);
  std::vector<std::string> origins;
  std::vector<std::string> hosts;
  auto add = [&](std::string origin) {
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  };
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://"), std::string_view("www.")}) {
    for (size_t at = lowered.find(prefix); at != lowered.npos; at = lowered.find(prefix, at + 1)) {
      const std::string_view head = std::string_view(lowered).substr(0, at);
      if (prefix == "www." && (head.ends_with("https://") || head.ends_with("http://"))) continue;
      size_t end = at;
      while (end < text.size()) {
        // Reads whole characters, because several stops, such as "，" and "）", take more than one
        // byte.
        size_t next = end;
        const char32_t c = intent_next_char(text, next);
        if (oxv::text::is_white_space(c) || intent_starts_with_any(text.substr(end, next - end), kUrlStops)) break;
        end = next;
      }
      std::string_view candidate = text.substr(at, end - at);
      // These marks may occur inside a URL, so they are not stops, but at its end they belong to
      // the sentence.
      while (!candidate.empty() && std::string_view(".,;:").find(candidate.back()) != std::string_view::npos) {
        candidate.remove_suffix(1);
      }
      std::string url(candidate);
      if (prefix == "www.") url = "https://" + url;
      if (auto origin = url_origin(url)) {
        // Remembers the host so that the bare-name scan below, which runs over the same text and
        // meets it again, does not add it a second time.
        hosts.push_back(origin->host);
        add(std::move(origin->origin));
      }
    }
  }
  for (size_t pos = 0; pos < text.size();) {
    // The cast is needed because `std::isalnum` is undefined for negative values, which bytes of
    // Chinese text can be where `char` is signed.
    auto in_run = [&](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; };
    if (!in_run(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && in_run(text[end])) ++end;
    std::string_view run = text.substr(pos, end - pos);
    // Set before the run is narrowed and tested, so each way out of the loop body goes on behind
    // the full run.
    pos = end;
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    const std::string host = oxv::text::ascii_lower(run);
    if (!url_is_host_name(host)) continue;
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    add("https://" + host);
  }
  return origins;
}

bool prompt_mentions_url(std::string_view text) { return !extract_prompt_urls(text).empty(); }

bool child_web_allowed(bool parent_web_allowed, bool parent_lists_origin, std::string_view child_prompt) {
  return parent_web_allowed && (parent_lists_origin || prompt_mentions_url(child_prompt));
}

// ---- Small helpers ---------------------------------------------------------------------------------

std::vector<agent_records::message::AgentMessage> cancelled_tool_results(std::span<const agent_records::message::ToolCall> calls,
                                                          std::string_view reason) {
  std::vector<agent_records::message::AgentMessage> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    // Uses the call's own id and function name, so each result can be matched to the call it
    // answers.
    out.push_back(agent_records::message::AgentMessage::tool_result(call.id, call.function.name, std::string(reason)));
  }
  return out;
}

std::optional<InlineAction> parse_inline_action(std::string_view text) {
  // The whole trimmed text must be one JSON value; an object with prose around it is not taken as
  // an action.
  auto parsed = oxv::json::parse(oxv::text::trim(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto action = parsed->find("action");
  if (action == parsed->end() || !action->is_string()) return std::nullopt;
  InlineAction out{action->get<std::string>(), std::nullopt};
  // Any JSON type is taken. An explicit null is stored as a null value, which stays distinct from
  // a missing "params".
  if (auto params = parsed->find("params"); params != parsed->end()) out.params = *params;
  return out;
}

oxv::Json truncate_json_string_value(const oxv::Json& value, std::size_t limit) {
  if (!value.is_string()) return nullptr;
  const auto& text = value.get_ref<const std::string&>();
  const std::string_view head = oxv::text::first_chars(text, limit);
  // Equal byte sizes mean nothing was cut, so the string goes back unmarked. A cut result is up to
  // three characters longer than `limit`; with limit 0, a non-empty string becomes just "...".
  if (head.size() == text.size()) return text;
  return std::string(head) + "...";
}

}  // namespace agent
