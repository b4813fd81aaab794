#include "pptx_gen/native_edit/run_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/beneath.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/page_repair/inspect_merge.h"

namespace pptx_gen::native_edit {

using oxv::Json;

oxv::Result<std::string> reset_inspection(const std::filesystem::path& pptx_path) {
  OXV_TRY(IoLock lock, IoLock::acquire());
  OXV_TRY(Json params, read_existing(pptx_path));
  const Json digest = params.contains("pptx_sha256") ? params["pptx_sha256"] : Json(nullptr);
  const Json report = Json{{"operation", "external_reload"}, {"output_sha256", digest}, {"changed_pages", Json::array()}};
  const Json run_state = native_run_state(pptx_path, params, report);
  OXV_TRY_VOID(write_run_state(pptx_path, params, run_state));
  return oxv::json::pretty(run_state);
}

namespace {

// The version's run state, when it names the same deck bytes as the params.
oxv::Result<Json> rs_bound_run_state(const std::filesystem::path& pptx_path, const Json& params) {
  OXV_TRY(std::string text, read_bounded(sidecar_path(pptx_path, "run_state.json"), kMaxSidecarBytes));
  OXV_TRY(Json run_state, oxv::json::parse(text));
  const Json* recorded = oxv::json::pointer(run_state, "/artifacts/pptx_sha256");
  const Json* digest = oxv::json::pointer(params, "/pptx_sha256");
  if ((recorded == nullptr) != (digest == nullptr) || (recorded != nullptr && *recorded != *digest))
    return oxv::fail("artifact_revision_conflict");
  return run_state;
}

// Merges `evidence` into the version's run state with `merge`, under the I/O lock, and writes it; the
// bytes written.
oxv::Result<std::string> rs_merge_and_write(const std::filesystem::path& pptx_path, const Json& evidence,
                                            oxv::Result<Json> (*merge)(const Json&, const Json&)) {
  OXV_TRY(IoLock lock, IoLock::acquire());
  OXV_TRY(Json params, read_existing(pptx_path));
  OXV_TRY(Json run_state, rs_bound_run_state(pptx_path, params));
  OXV_TRY(Json merged, merge(run_state, evidence));
  OXV_TRY_VOID(write_run_state(pptx_path, params, merged));
  return oxv::json::pretty(merged);
}

}  // namespace

oxv::Result<std::string> persist_inspection(const std::filesystem::path& pptx_path, const Json& inspection) {
  return rs_merge_and_write(pptx_path, inspection, &page_repair::merge_native_inspect);
}

oxv::Result<std::string> persist_host_check(const std::filesystem::path& pptx_path, const Json& record) {
  return rs_merge_and_write(pptx_path, record, &page_repair::merge_native_host_check);
}

oxv::Status write_run_state(const std::filesystem::path& pptx_path, const Json& params, const Json& run_state) {
  const std::filesystem::path target = sidecar_path(pptx_path, "run_state.json");
  const std::filesystem::path folder = pptx_path.parent_path();
  if (folder.empty()) return oxv::fail("native_pptx_parent_missing");
  // The deck checked and the run state written are named relative to one open folder: a link at either
  // name, or a folder swapped in on the way, fails the write instead of reaching outside.
  auto opened = oxv::fs::BeneathDir::open(folder);
  if (!opened) return oxv::fail(opened.error());
  auto deck = opened->read_file(pptx_path.filename(), kMaxDeckBytes);
  if (!deck) return oxv::fail(deck.error().cause());
  const Json* digest = oxv::json::pointer(params, "/pptx_sha256");
  if (digest == nullptr || !digest->is_string() || sha256_hex(*deck) != digest->get_ref<const std::string&>())
    return oxv::fail("artifact_revision_conflict");
  if (auto st = opened->stat(target.filename()); st && S_ISLNK(st->st_mode))
    return oxv::fail(std::system_category().message(ELOOP));
  if (auto written = opened->write_atomic(target.filename(), oxv::json::pretty(run_state)); !written)
    return oxv::fail(written.error().cause());
  return {};
}

}  // namespace pptx_gen::native_edit
