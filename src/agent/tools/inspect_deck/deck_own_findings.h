// A user's own deck judged against itself. The native editor changes a user's deck in place, a few
// texts at a time; what the rendered text shows wrong on a page the user's deck already showed before
// the program touched it (a list the user let run below its placeholder) is the deck's own, not the
// edit's. Such a finding is reported as the deck's own and does not fail the review of the edit; a
// finding the deck as first opened did not have still fails.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "pptx_gen/document.h"

namespace agent::tools::inspect_deck {

// The user's deck as the native project first took it ("source.pptx" of the project the version at
// `deck` belongs to), when `native_params` (a binding verified against `deck`) names a later version than
// the import and the project's copy still has the import's digest: its path and that digest. None for the
// imported version itself, a deck outside its project folder, or a project whose copy changed.
struct NativeBaseDeck {
  std::filesystem::path file;
  std::string sha256;
};
std::optional<NativeBaseDeck> native_base_deck(const oxv::Json& native_params, const std::filesystem::path& deck,
                                               const std::string& deck_sha256);

// The rendered-text audit of the base deck's own render, asked for only when a page the edits changed
// has a finding; none when it cannot be had (the finding then stands).
using BaseAudit = std::function<std::optional<oxv::Json>()>;

struct OwnFindingSplit {
  // The audit without the deck's own findings: what fails pages.
  oxv::Json enforced;
  // By page number, the page's own findings, as an audit report of their own (status and lists).
  std::map<std::uint64_t, oxv::Json> own;
};

// Splits the deck findings of `audit` (a completed audit of `current`): on a page whose slide part and
// its relationships are byte for byte those of `base`, every finding is the deck's own; on a page the
// edits changed, a finding is the deck's own when the base's audit has the same finding (same list, same
// kind, text and box) on the same slide. None when the audit holds no deck finding or is not completed.
std::optional<OwnFindingSplit> split_deck_own_findings(const oxv::Json& audit, const pptx_gen::PptxDocument& current,
                                                       const pptx_gen::PptxDocument& base, const BaseAudit& base_audit);

// Marks the page verdicts of `analysis` that have findings of the deck's own: "deck_own" true, the findings
// under "deck_own_findings", and words saying so ("deck_own_observation", also added to the observation).
void mark_deck_own_pages(oxv::Json& analysis, const OwnFindingSplit& split);

}  // namespace agent::tools::inspect_deck
