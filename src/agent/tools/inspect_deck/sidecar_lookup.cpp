/*
 * Picks the manifest by precedence and records the outcome as a ManifestSource. An inline value
 * ends the lookup before the disk is touched; otherwise one sidecar is selected, measured, read,
 * parsed and compared with the deck's hash. The source starts as missing, drops to unreadable once
 * a file is selected and is raised to sidecar only at the end, so every early return already
 * carries its outcome.
 */
#include "agent/tools/inspect_deck/sidecar_lookup.h"

#include <system_error>

#include "agent_records/deck_manifest_sidecar.h"
#include "common/fs.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::inspect_deck {

namespace {

namespace lookup_fs = std::filesystem;

// The first argument must already be canonical. Roots are resolved here, so a root given through a
// link still matches; one that cannot be resolved is compared as given.
bool lookup_inside_roots(const lookup_fs::path& canonical, const lookup_fs::path& workspace,
                         const std::vector<lookup_fs::path>& roots) {
  const auto inside = [&canonical](const lookup_fs::path& root) {
    auto resolved = oxv::fs::canonical(root);
    return path_guard::path_within_root(canonical, resolved ? *resolved : root);
  };
  if (inside(workspace)) return true;
  for (const auto& root : roots) {
    if (inside(root)) return true;
  }
  return false;
}

// The canonical path of the first candidate that is a regular file inside a root.
std::optional<lookup_fs::path> lookup_select_sidecar(const lookup_fs::path& deck, const lookup_fs::path& workspace,
                                                     const std::vector<lookup_fs::path>& roots) {
  const auto [primary, shared] = agent_records::inspect_deck::deck_sidecar_paths(deck);
  for (const lookup_fs::path& candidate : {primary, shared}) {
    // With an error code the check reports an absent or inaccessible file without throwing, and
    // the next candidate gets its turn.
    std::error_code ec;
    if (!lookup_fs::is_regular_file(candidate, ec) || ec) continue;
    auto canonical = oxv::fs::canonical(candidate);
    if (!canonical) continue;
    // Tested on the canonical path, so a sidecar that links to a place outside the roots is passed
    // over.
    if (!lookup_inside_roots(*canonical, workspace, roots)) continue;
    return std::move(*canonical);
  }
  return std::nullopt;
}

}  // namespace

std::string_view manifest_source_name(ManifestSource source) {
  switch (source) {
    case ManifestSource::inline_value:
      return "inline";
    case ManifestSource::sidecar:
      return "sidecar";
    case ManifestSource::missing:
      return "missing";
    case ManifestSource::unreadable:
      return "unreadable";
    case ManifestSource::stale:
      return "stale";
  }
  // Reached only by a value that is none of the enumerators.
  return "missing";
}

ManifestLookup lookup_deck_manifest(const oxv::Json* inline_manifest, const oxv::Json* inline_document,
                                    const lookup_fs::path& deck, const DeckFingerprint& fingerprint,
                                    const lookup_fs::path& workspace, const std::vector<lookup_fs::path>& read_roots) {
  ManifestLookup out;
  // The manifest wins when both are given. Neither the fingerprint nor the roots are consulted for
  // an inline value.
  if (inline_manifest || inline_document) {
    out.source = ManifestSource::inline_value;
    out.manifest = inline_manifest ? *inline_manifest : *inline_document;
    return out;
  }
  // The choice is final: if the selected file later proves unreadable or stale, the other
  // candidate is not tried.
  const auto selected = lookup_select_sidecar(deck, workspace, read_roots);
  if (!selected) return out;

  out.source = ManifestSource::unreadable;
  std::error_code ec;
  const auto size = lookup_fs::file_size(*selected, ec);
  // Turns large files away before reading; the size is tested again after the read because the
  // file may have grown in between.
  if (ec || size > agent_records::inspect_deck::kMaxDeckManifestSidecarBytes) return out;
  auto text = oxv::fs::read_regular_file(*selected, agent_records::inspect_deck::kMaxDeckManifestSidecarBytes);
  if (!text || text->size() > agent_records::inspect_deck::kMaxDeckManifestSidecarBytes) return out;
  auto document = oxv::json::parse(*text);
  if (!document || !document->is_object()) return out;

  // The key is optional, and without it no hash is compared. A value that is not a string leaves
  // the outcome unreadable, while a different hash makes it stale.
  if (const auto digest = document->find("pptx_sha256"); digest != document->end()) {
    if (!digest->is_string()) return out;
    if (!oxv::text::equal_ignoring_ascii_case(digest->get_ref<const std::string&>(), fingerprint.sha256)) {
      out.source = ManifestSource::stale;
      return out;
    }
  }
  out.source = ManifestSource::sidecar;
  out.sidecar_path = *selected;
  out.manifest = std::move(*document);
  return out;
}

}  // namespace agent::tools::inspect_deck
