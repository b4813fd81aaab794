/*
 * Reads the resolved parameters beside a deck, writes its run state, and notes run states in a
 * session's ledger. The path forms open the deck's folder and hand over to the forms taking an
 * open folder, which do the work. Reading goes from bytes to parsed JSON to a digest check, and
 * the two readers differ in whether a failure is silent or named. Writing publishes the file first
 * and records it for the session afterwards.
 */
#include "office_engine/deck_sidecars.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_engine/deck_folder.h"
#include "office_engine/utilities.h"
#include "office_store/sidecar_ledger.h"
#include "pptx_gen/native_edit/project.h"

namespace office_engine {

namespace {

using oxv::Json;

// The sidecar's bytes when it is a regular file within the read cap; none otherwise. Opened without
// blocking, so a FIFO in its place never stalls the job, and without following a link.
std::optional<std::string> read_sidecar_bytes(const oxv::fs::BeneathDir& folder, const std::filesystem::path& name) {
  // A missing file, a link and an oversized file all end as nullopt, so callers cannot tell these
  // causes apart.
  auto bytes = folder.read_file(name, kMaxSidecarReadBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::filesystem::path deck_folder_of(const std::filesystem::path& deck) {
  return deck.has_parent_path() ? deck.parent_path() : std::filesystem::path(".");
}

std::optional<oxv::fs::BeneathDir> open_folder_of(const std::filesystem::path& deck) {
  auto opened = oxv::fs::BeneathDir::open(deck_folder_of(deck));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

bool sidecar_bound_to(const Json& sidecar, std::string_view digest) {
  // The key is tested before it is indexed because a const JSON object cannot insert a missing
  // one; a sidecar that is not an object counts as unbound.
  const Json* bound = sidecar.is_object() && sidecar.contains("pptx_sha256") ? &sidecar["pptx_sha256"] : nullptr;
  return bound != nullptr && bound->is_string() && bound->get_ref<const std::string&>() == digest;
}

}  // namespace

std::filesystem::path resolved_sidecar_path(const std::filesystem::path& deck) {
  return deck_sidecar_path(deck, "resolved.json");
}

std::filesystem::path run_state_path(const std::filesystem::path& deck) { return deck_sidecar_path(deck, "run_state.json"); }

std::optional<Json> read_bound_sidecar(const std::filesystem::path& deck, std::string_view digest) {
  auto folder = open_folder_of(deck);
  if (!folder) return std::nullopt;
  // The folder is already open, so just the file name is passed on and the sidecar name is derived
  // from it.
  return read_bound_sidecar(*folder, deck.filename(), digest);
}

std::optional<Json> read_bound_sidecar(const oxv::fs::BeneathDir& folder, const std::filesystem::path& deck_name,
                                       std::string_view digest) {
  auto bytes = read_sidecar_bytes(folder, resolved_sidecar_path(deck_name));
  if (!bytes) return std::nullopt;
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed || !sidecar_bound_to(*parsed, digest)) return std::nullopt;
  return std::move(*parsed);
}

oxv::Result<Json> load_bound_resolved_params(const std::filesystem::path& deck, std::string_view digest) {
  auto folder = open_folder_of(deck);
  if (!folder) return oxv::fail("template_media_bound_params_required");
  return load_bound_resolved_params(*folder, deck.filename(), digest);
}

// The order of the checks decides which error is seen: unreadable bytes first, then invalid JSON,
// then the binding and clone conditions, which share one error.
oxv::Result<Json> load_bound_resolved_params(const oxv::fs::BeneathDir& folder, const std::filesystem::path& deck_name,
                                             std::string_view digest) {
  auto bytes = read_sidecar_bytes(folder, resolved_sidecar_path(deck_name));
  if (!bytes) return oxv::fail("template_media_bound_params_required");
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return oxv::fail("template_media_bound_params_invalid");
  const Json* mode = oxv::json::pointer(*parsed, "/template/mode");
  // A missing or non-string mode counts as not cloned; {"template":{"mode":"clone"}} passes.
  const bool clone = mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "clone";
  // The digest test comes first and holds for objects alone, so the last test runs on an object.
  // There the key's presence is enough to refuse, whatever its value, even null.
  if (!sidecar_bound_to(*parsed, digest) || !clone || parsed->contains("external_semantic_recovery"))
    return oxv::fail("template_media_bound_clone_required");
  return std::move(*parsed);
}

oxv::Status write_run_state(const std::filesystem::path& path, const Json& run_state,
                            const std::optional<std::string>& session_id) {
  auto folder = oxv::fs::BeneathDir::open(deck_folder_of(path));
  if (!folder) return oxv::fail(folder.error());
  return write_run_state(*folder, path, run_state, session_id);
}

oxv::Status write_run_state(const oxv::fs::BeneathDir& folder, const std::filesystem::path& path, const Json& run_state,
                            const std::optional<std::string>& session_id) {
  // Serialized once, so that the text written to disk and the text noted in the ledger are the
  // same bytes.
  const std::string bytes = oxv::json::pretty(run_state);
  if (auto written = publish_in_folder(folder, path.filename(), bytes); !written)
    return oxv::fail(written.error().link_met()
                         ? fmt::format("路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：{}",
                                       oxv::text::to_valid_utf8(path.native()))
                         : fmt::format("failed to replace {}: {}", oxv::text::to_valid_utf8(path.native()),
                                       written.error().cause()));
  // By now the new file is in place. If the ledger note fails, the caller gets an error although
  // the file has already been replaced.
  if (!session_id) return {};
  return office_store::record_sidecar_write(*session_id, path, bytes);
}

// Writes no sidecar itself: it takes the pair published_run_state finds in the result and passes
// it to the ledger. A result without one is an error, but that is checked just when there is a
// session.
oxv::Status note_native_version(const Json& result, const std::optional<std::string>& session_id) {
  if (!session_id) return {};
  auto published = pptx_gen::native_edit::published_run_state(result);
  if (!published) return oxv::fail("native_pptx_run_state_missing");
  return office_store::record_sidecar_write(*session_id, published->first, published->second);
}

}  // namespace office_engine
