// Where the deck review finds the deck's slide object manifest: the call's inline manifest or deck
// document first, else the sidecar beside the deck ("<stem>.resolved.json", then "params.resolved.json"),
// trusted only when it lies inside the run's read roots and names the exact deck bytes under review.
// Every problem with a sidecar is an outcome, never a failure of the review.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/tools/inspect_deck/fingerprint.h"
#include "common/json.h"

namespace agent::tools::inspect_deck {

enum class ManifestSource { inline_value, sidecar, missing, unreadable, stale };

// "inline", "sidecar", "missing", "unreadable", "stale".
std::string_view manifest_source_name(ManifestSource source);

struct ManifestLookup {
  ManifestSource source = ManifestSource::missing;
  // The manifest to bind repairs to: a copy of the inline value, or the whole sidecar document.
  std::optional<oxv::Json> manifest;
  // The canonical sidecar path; only for ManifestSource::sidecar.
  std::optional<std::filesystem::path> sidecar_path;
};

// Reads at most one candidate file, without blocking on special files and with the sidecar size limit.
ManifestLookup lookup_deck_manifest(const oxv::Json* inline_manifest, const oxv::Json* inline_document,
                                    const std::filesystem::path& deck, const DeckFingerprint& fingerprint,
                                    const std::filesystem::path& workspace,
                                    const std::vector<std::filesystem::path>& read_roots);

}  // namespace agent::tools::inspect_deck
