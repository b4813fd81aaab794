// The deck manifest sidecar "<stem>.resolved.json" beside a deck: the deck's slide object manifest (and
// editable deck document) with the office engine's resolved parameters, stamped with the schema and the
// SHA-256 of the exact deck bytes it describes. The office engine stamps it after every deck it writes;
// the deck review trusts it only for those bytes. The sidecar is read and written relative to the deck's
// folder held open, never through a link at its name; the forms taking only paths open that folder as
// given.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"

namespace agent_records::inspect_deck {

inline constexpr std::string_view kDeckManifestSidecarSchema = "oxvantis.deck_manifest_sidecar.v1";
inline constexpr uint64_t kMaxDeckManifestSidecarBytes = 2097152;

// (primary "<stem>.resolved.json", shared "params.resolved.json"), both in the deck's folder.
std::pair<std::filesystem::path, std::filesystem::path> deck_sidecar_paths(const std::filesystem::path& deck);

// `slides` is a non-empty array.
bool manifest_has_slides(const oxv::Json& value);

// The base object (or {}) with schema, pptx_sha256, slide_object_manifest and office_deck_document set,
// written pretty through the atomic writer, at most kMaxDeckManifestSidecarBytes. `written`, when given,
// receives the exact bytes written, so the caller can note what the program itself put there.
oxv::Result<std::filesystem::path> write_deck_manifest_sidecar(const std::filesystem::path& sidecar,
                                                               std::string_view deck_sha256,
                                                               const oxv::Json& manifest,
                                                               const oxv::Json* deck_document,
                                                               const oxv::Json* base,
                                                               std::string* written = nullptr);
// The same into the open folder `folder` that holds `sidecar` (its file name is what is written; a link
// there is refused).
oxv::Result<std::filesystem::path> write_deck_manifest_sidecar(const oxv::fs::BeneathDir& folder,
                                                               const std::filesystem::path& sidecar,
                                                               std::string_view deck_sha256,
                                                               const oxv::Json& manifest,
                                                               const oxv::Json* deck_document,
                                                               const oxv::Json* base,
                                                               std::string* written = nullptr);

// After a deck was written: the sidecar from the job's parameters when they carry a manifest, else the
// existing sidecar's manifest re-stamped; nothing written when neither has one (`written`, when given,
// then stays as it was).
oxv::Result<std::filesystem::path> stamp_deck_manifest_sidecar(const std::filesystem::path& deck,
                                                               std::string_view deck_sha256,
                                                               const oxv::Json& params,
                                                               std::string* written = nullptr);
// The same with the deck's folder already open.
oxv::Result<std::filesystem::path> stamp_deck_manifest_sidecar(const oxv::fs::BeneathDir& folder,
                                                               const std::filesystem::path& deck,
                                                               std::string_view deck_sha256,
                                                               const oxv::Json& params,
                                                               std::string* written = nullptr);

}  // namespace agent_records::inspect_deck
