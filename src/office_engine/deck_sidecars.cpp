#include "office_engine/deck_sidecars.h"

#include "common/fs.h"
#include "office_engine/utilities.h"
#include "office_store/sidecar_ledger.h"
#include "pptx_gen/native_edit/project.h"

namespace office_engine {

namespace {

using oxv::Json;

// The sidecar's bytes when it is a regular file within the read cap; none otherwise. Opened without
// blocking, so a FIFO in its place never stalls the job.
std::optional<std::string> read_sidecar_bytes(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_regular_file(path, kMaxSidecarReadBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool sidecar_bound_to(const Json& sidecar, std::string_view digest) {
  const Json* bound = sidecar.is_object() && sidecar.contains("pptx_sha256") ? &sidecar["pptx_sha256"] : nullptr;
  return bound != nullptr && bound->is_string() && bound->get_ref<const std::string&>() == digest;
}

}  // namespace

std::filesystem::path resolved_sidecar_path(const std::filesystem::path& deck) {
  return deck_sidecar_path(deck, "resolved.json");
}

std::filesystem::path run_state_path(const std::filesystem::path& deck) { return deck_sidecar_path(deck, "run_state.json"); }

std::optional<Json> read_bound_sidecar(const std::filesystem::path& deck, std::string_view digest) {
  auto bytes = read_sidecar_bytes(resolved_sidecar_path(deck));
  if (!bytes) return std::nullopt;
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed || !sidecar_bound_to(*parsed, digest)) return std::nullopt;
  return std::move(*parsed);
}

oxv::Result<Json> load_bound_resolved_params(const std::filesystem::path& deck, std::string_view digest) {
  auto bytes = read_sidecar_bytes(resolved_sidecar_path(deck));
  if (!bytes) return oxv::fail("template_media_bound_params_required");
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return oxv::fail("template_media_bound_params_invalid");
  const Json* mode = oxv::json::pointer(*parsed, "/template/mode");
  const bool clone = mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "clone";
  if (!sidecar_bound_to(*parsed, digest) || !clone || parsed->contains("external_semantic_recovery"))
    return oxv::fail("template_media_bound_clone_required");
  return std::move(*parsed);
}

oxv::Status write_run_state(const std::filesystem::path& path, const Json& run_state,
                            const std::optional<std::string>& session_id) {
  const std::string bytes = oxv::json::pretty(run_state);
  OXV_TRY_VOID(oxv::fs::write_file_atomic(path, bytes));
  if (!session_id) return {};
  return office_store::record_sidecar_write(*session_id, path, bytes);
}

oxv::Status note_native_version(const Json& result, const std::optional<std::string>& session_id) {
  if (!session_id) return {};
  auto published = pptx_gen::native_edit::published_run_state(result);
  if (!published) return oxv::fail("native_pptx_run_state_missing");
  return office_store::record_sidecar_write(*session_id, published->first, published->second);
}

}  // namespace office_engine
