/*
 * Separates the rendered-text findings a user's deck already had before editing from the remaining
 * ones, so that the old ones can be reported without being enforced. One function locates the
 * source deck, the next splits the audit against it, and the last writes the old findings into the
 * reviewer's verdicts. The split result links the last two and is keyed by one-based page. Where
 * the origin of a finding cannot be shown, for want of a page, a matching slide or a completed
 * base audit, it stays enforced.
 */
#include "agent/tools/inspect_deck/deck_own_findings.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "deck_render/text_layout.h"

namespace agent::tools::inspect_deck {

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// The audit's lists whose findings fail a page (glyphs the host cannot draw are the machine's, never the
// deck's, and stay as they are).
constexpr std::array<std::string_view, 9> kDeckFindingLists = {
    "findings",          "contrast_findings",     "brand_contrast_findings", "rendered_line_mismatches",
    "rendered_word_mismatches", "empty_page_findings", "text_overlap_findings",   "invisible_text_findings",
    "text_direction_findings"};

// A non-object or a missing key gives a shared null, so lookups can be chained through absent
// levels and the returned reference stays valid.
const Json& dof_member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::uint64_t> dof_page(const Json& finding) { return oxv::json::as_u64(dof_member(finding, "page")); }

// A finding as it would read on any page: the same finding on the same slide of both decks.
Json dof_without_page(const Json& finding) {
  // The page is left out of the comparison because slides move: a finding on page 3 of the source
  // sits on page 4 once a slide is inserted before it.
  Json out = finding;
  if (out.is_object()) out.erase("page");
  return out;
}

// The slide part and its relationships, as the package holds them.
bool dof_same_slide(const pptx_gen::PptxDocument& current, const pptx_gen::PptxDocument& base, std::size_t at,
                    std::size_t base_at) {
  const auto now = current.slide_xml(at), before = base.slide_xml(base_at);
  if (!now || !before || *now != *before) return false;
  // The caller pairs slides by part name, so one relationships path serves both packages:
  // ppt/slides/slide2.xml leads to ppt/slides/_rels/slide2.xml.rels. Equal slide XML is not
  // enough, since a changed relationship can point the same id at another picture or layout.
  const std::string& part = current.slides[at];
  const std::size_t slash = part.rfind('/');
  const std::string rels = slash == std::string::npos
                               ? "_rels/" + part + ".rels"
                               : part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
  return current.part_bytes(rels) == base.part_bytes(rels);
}

std::optional<std::size_t> dof_base_index(const pptx_gen::PptxDocument& current, const pptx_gen::PptxDocument& base,
                                          std::size_t at) {
  // The position comes from a page number in the audit, which may lie beyond the deck. Matching by
  // part name lets a reordered slide find its original, while a part name new to the deck finds
  // none.
  if (at >= current.slides.size()) return std::nullopt;
  for (std::size_t j = 0; j < base.slides.size(); ++j)
    if (base.slides[j] == current.slides[at]) return j;
  return std::nullopt;
}

}  // namespace

std::optional<NativeBaseDeck> native_base_deck(const Json& native_params, const stdfs::path& deck,
                                               const std::string& deck_sha256) {
  const Json& binding = dof_member(native_params, "native_pptx_binding");
  const auto version = oxv::json::as_u64(dof_member(binding, "version"));
  const Json& source_sha = dof_member(binding, "source_sha256");
  const Json& recorded_root = dof_member(binding, "project_root");
  if (!version || *version == 0 || !source_sha.is_string() || !recorded_root.is_string()) return std::nullopt;
  // With equal hashes the deck is its own source, and there is no earlier state to compare with.
  if (source_sha.get<std::string>() == deck_sha256) return std::nullopt;
  // The version's own project: the folder above its version folder, the one its binding names.
  auto canonical = oxv::fs::canonical(deck);
  auto root = oxv::fs::canonical(stdfs::path(recorded_root.get<std::string>()));
  // Both paths are made canonical first, so links or dot segments cannot make equal folders look
  // different. With a root of /w, the deck /w/v3/out.pptx is accepted and /w/out.pptx is not.
  if (!canonical || !root || canonical->parent_path().parent_path() != *root) return std::nullopt;
  return NativeBaseDeck{*root / "source.pptx", source_sha.get<std::string>()};
}

std::optional<OwnFindingSplit> split_deck_own_findings(const Json& audit, const pptx_gen::PptxDocument& current,
                                                       const pptx_gen::PptxDocument& base, const BaseAudit& base_audit) {
  if (!audit.is_object() || dof_member(audit, "status") != "completed") return std::nullopt;
  bool any = false;
  for (auto key : kDeckFindingLists) {
    const Json& list = dof_member(audit, key);
    any = any || (list.is_array() && !list.empty());
  }
  // Leaves before any slide is compared or the base audit is requested.
  if (!any) return std::nullopt;

  OwnFindingSplit split;
  split.enforced = audit;
  // The outer optional records that the base audit was asked for, the inner one whether it gave a
  // report. A failed audit is thus not repeated for each finding.
  std::optional<std::optional<Json>> base_report;  // asked for once, when first needed
  const auto own_in_base = [&](std::string_view key, const Json& finding, std::size_t base_at) {
    if (!base_report) base_report = base_audit ? base_audit() : std::nullopt;
    if (!*base_report || dof_member(**base_report, "status") != "completed") return false;
    const Json& list = dof_member(**base_report, key);
    if (!list.is_array()) return false;
    const Json wanted = dof_without_page(finding);
    // Only the same list on the paired source page counts, so equal text elsewhere in the source
    // does not excuse a finding.
    for (const Json& before : list)
      if (dof_page(before) == base_at + 1 && dof_without_page(before) == wanted) return true;
    return false;
  };

  for (auto key : kDeckFindingLists) {
    const Json& list = dof_member(audit, key);
    if (!list.is_array()) continue;
    Json kept = Json::array();
    for (const Json& finding : list) {
      const auto page = dof_page(finding);
      const auto base_at = page && *page >= 1 ? dof_base_index(current, base, *page - 1) : std::nullopt;
      // The slide comparison comes first: an unchanged slide settles the matter, and the base
      // audit is requested only for a slide that was changed.
      const bool own = base_at && (dof_same_slide(current, base, *page - 1, *base_at) || own_in_base(key, finding, *base_at));
      if (!own) {
        kept.push_back(finding);
        continue;
      }
      Json& report = split.own[*page];
      // The first finding of a page turns the new null entry into a small report with its own
      // status, the form in which it is later passed to `enforce_findings`.
      if (report.is_null()) report = Json{{"status", "completed"}};
      report[std::string(key)].push_back(finding);
    }
    // Replaces the list even when nothing is left, so an emptied list stays an empty array.
    split.enforced[std::string(key)] = std::move(kept);
  }
  // No result means that nothing was attributed to the source, and the audit applies as it stands.
  if (split.own.empty()) return std::nullopt;
  return split;
}

void mark_deck_own_pages(Json& analysis, const OwnFindingSplit& split) {
  if (!analysis.is_array()) return;
  for (Json& verdict : analysis) {
    const auto page = dof_page(verdict);
    if (!verdict.is_object() || !page) continue;
    auto own = split.own.find(*page);
    if (own == split.own.end()) continue;
    // The findings told in the words the review uses for them, on a page of their own.
    Json probe = Json::array({Json{{"page", *page}, {"verdict", "pass"}}});
    // Runs on a throwaway passing verdict to obtain the wording alone; run on the real entry, it
    // could alter the reviewer's verdict.
    deck_render::text_layout::enforce_findings(probe, own->second);
    const Json& told = dof_member(probe[0], "visual_observation");
    const std::string words =
        "以下渲染文字问题在本轮编辑之前的用户原稿本页就已存在，是原稿自带的，不是本轮编辑造成的，不阻止本轮验收；"
        "向用户如实说明，未经用户要求不要改动：" +
        (told.is_string() ? told.get<std::string>() : std::string());
    Json findings = Json::object();
    for (const auto& [key, value] : own->second.items())
      if (key != "status") findings[key] = value;
    verdict["deck_own"] = true;
    verdict["deck_own_findings"] = std::move(findings);
    verdict["deck_own_observation"] = words;
    const Json& old = dof_member(verdict, "visual_observation");
    // The reviewer's own observation is kept in front. A missing, empty or non-string one is
    // replaced.
    verdict["visual_observation"] = old.is_string() && !old.get<std::string>().empty() ? old.get<std::string>() + " " + words : words;
  }
}

}  // namespace agent::tools::inspect_deck
