// The two JSON files beside every generated deck: "<stem>.resolved.json", the parameters the deck was
// generated from, bound to the deck file by its SHA-256 ("pptx_sha256"); and "<stem>.run_state.json", the
// deck's place in the QA pipeline page by page. A sidecar describes the deck only while its digest is the
// file's current one (compared exactly). Readers here open regular files only, without blocking, and cap
// what they read; every read and write names the sidecar relative to the deck's folder held open
// (office_engine/deck_folder.h), so a link at a sidecar's name is never followed. The forms taking a path
// open the deck's folder as given.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"

namespace office_engine {

// Sidecars larger than this are never read.
inline constexpr uint64_t kMaxSidecarReadBytes = 16777216;

std::filesystem::path resolved_sidecar_path(const std::filesystem::path& deck);
std::filesystem::path run_state_path(const std::filesystem::path& deck);

// The resolved sidecar when it is a regular file of at most kMaxSidecarReadBytes, parses and is bound to
// `digest`; none otherwise (never an error).
std::optional<oxv::Json> read_bound_sidecar(const std::filesystem::path& deck, std::string_view digest);
// The same for the deck named `deck_name` in the open folder `folder`.
std::optional<oxv::Json> read_bound_sidecar(const oxv::fs::BeneathDir& folder, const std::filesystem::path& deck_name,
                                            std::string_view digest);

// The sidecar bound to `digest` of a deck cloned from a template. Errors:
// "template_media_bound_params_required" (unreadable, not a regular file, too large),
// "template_media_bound_params_invalid" (not JSON), "template_media_bound_clone_required" (another
// digest, template mode other than "clone", or an external semantic recovery).
oxv::Result<oxv::Json> load_bound_resolved_params(const std::filesystem::path& deck, std::string_view digest);
oxv::Result<oxv::Json> load_bound_resolved_params(const oxv::fs::BeneathDir& folder,
                                                  const std::filesystem::path& deck_name, std::string_view digest);

// Writes the run state as indented JSON through the atomic writer: a failed write leaves the earlier
// file whole. With a session, the bytes written are noted in its sidecar ledger, which is what lets the
// session's deck gates trust the file later; a note that cannot be stored fails the write.
oxv::Status write_run_state(const std::filesystem::path& path, const oxv::Json& run_state,
                            const std::optional<std::string>& session_id = std::nullopt);
// The same into the open folder of the deck, `path` naming the file in it (its file name is what is
// written; the whole path is what the ledger notes). A link at the name is refused.
oxv::Status write_run_state(const oxv::fs::BeneathDir& folder, const std::filesystem::path& path,
                            const oxv::Json& run_state, const std::optional<std::string>& session_id = std::nullopt);

// Notes in the session's sidecar ledger the run state a native deck version was published with (the
// result of an import or an edit batch), so that the session's gates build on it; a file rewritten
// since then no longer matches the note. Nothing to do without a session.
oxv::Status note_native_version(const oxv::Json& result, const std::optional<std::string>& session_id);

}  // namespace office_engine
