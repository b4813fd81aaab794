// The slide object manifest of a big natively edited deck, kept out of the session's deck state. A user's
// deck of a few hundred slides has native params of several megabytes, nearly all of it the manifest's
// run records, bounds and hashes, which the state record cannot hold. The native edit project already
// keeps the whole params beside the deck ("<deck>.resolved.json"); the record then holds a light copy of
// the manifest (what the projection, selection and comments need) and the sidecar's SHA-256, and the
// normaliser reads the whole manifest back from the sidecar, refusing it when the digest differs.
// Params that fit the record are never touched.
#pragma once
#include <filesystem>
#include <optional>

#include "common/json.h"
#include "common/result.h"

namespace office_store {

// The key of the light manifest naming where the whole one is kept: {"path", "sha256", "bytes"}.
inline constexpr const char* kManifestKeptInKey = "kept_in";

// Whether the params' manifest is a light copy whose whole form is kept in the deck's sidecar.
bool manifest_shelved(const oxv::Json& params);
// The light manifest's record of where the whole one is kept, when it is a light copy.
std::optional<oxv::Json> manifest_kept_in(const oxv::Json& params);

// Native params whose pretty form is over the record's bound get the light manifest, when the sidecar
// beside `deck_path` holds the same manifest; anything else is left as it is (and the bound check then
// refuses it). Failures to read the sidecar leave the params as they are.
void shelve_native_manifest(oxv::Json& params, const std::filesystem::path& deck_path);

// The light manifest replaced by the whole one from the sidecar beside `deck_path`; "native_pptx_binding_conflict"
// when the sidecar's bytes no longer have the recorded digest or hold no manifest.
oxv::Status unshelve_native_manifest(oxv::Json& params, const std::filesystem::path& deck_path);

// The light copy of `manifest` that names `kept_in`.
oxv::Json light_manifest(const oxv::Json& manifest, const oxv::Json& kept_in);

}  // namespace office_store
