/*
 * Turns one deck file into a JSON inspection report. The file is read into memory once under its
 * lock, and the parsed document, the digest and the sidecar lookup all derive from those bytes.
 * The inspection result then gains an object manifest, a font audit and a file name where
 * available. The revision check comes last, before the report is assembled, so its failure
 * discards the whole result.
 */
#include "office_engine/inspect_ppt.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/utilities.h"
#include "pptx_gen/document.h"
#include "pptx_gen/font_audit.h"
#include "pptx_gen/inspect/inspect.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

// A deck larger than the package reader would ever expand is refused before it is read into memory.
constexpr uint64_t kMaxInspectInputBytes = pptx_gen::kMaxPackageExpandedBytes;
constexpr std::string_view kPackageLimitText = "package expanded size exceeds limit";

std::string inspect_shown(const stdfs::path& path) { return oxv::text::quoted(oxv::text::to_valid_utf8(path.native())); }

Json inspect_font_audit(const pptx_gen::PptxDocument& document, const Json& inspection) {
  namespace fa = pptx_gen::font_audit;
  const std::set<std::string> declared = fa::typefaces_in_document(document);
  const std::set<std::string>& catalog = fa::system_font_families();
  const std::set<std::string> missing = fa::audit_typefaces(declared, catalog);
  // With typefaces declared but an empty local catalog there is nothing to compare against, so the
  // status is "not_run" instead of a failure for missing families. Otherwise a single missing
  // family is enough for "failed".
  const std::string_view status = !declared.empty() && catalog.empty() ? "not_run" : missing.empty() ? "passed" : "failed";
  // An inspection without slides is audited as an empty array, so the usage entry is still
  // produced.
  const Json* slides = inspection.is_object() && inspection.contains("slides") ? &inspection["slides"] : nullptr;
  return {{"status", std::string(status)},
          {"declared_families", declared},
          {"missing_families", missing},
          {"installed_family_count", catalog.size()},
          {"scope", "local_catalog_not_host_rendering"},
          {"slide_text_usage", fa::slide_text_usage(slides != nullptr ? *slides : Json::array(), catalog)}};
}

}  // namespace

oxv::Result<Json> run_inspect_ppt(const Json& params) {
  const auto target = job_target_path(params);
  if (!target) return oxv::fail("active_target_unsupported");
  auto canonical = oxv::fs::canonical(*target);
  if (!canonical)
    return oxv::fail(fmt::format("canonicalize inspect_ppt target {}: {}", inspect_shown(*target), canonical.error()));
  // The lock is looked up by canonical path, so different spellings of one deck's path lead to the
  // same lock. deck_lock is declared before hold, and locals are destroyed in reverse order, so
  // the mutex is released before its owner goes away.
  const auto deck_lock = deck_lock_for(*canonical);
  std::lock_guard hold(*deck_lock);

  // Regular files only, opened without blocking, and never more than the package reader accepts.
  auto bytes = oxv::fs::read_regular_file(*canonical, kMaxInspectInputBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail(std::string(kPackageLimitText));
    return oxv::fail(fmt::format("read inspect_ppt {}: {}", inspect_shown(*canonical), bytes.error().cause));
  }
  // Hashing the bytes in memory, not the file again, ties the digest to exactly what is parsed
  // below.
  const std::string digest = oxv::crypto::sha256_hex(*bytes);
  OXV_TRY(const auto document, pptx_gen::PptxDocument::from_bytes(*bytes));

  std::optional<Json> sidecar = read_bound_sidecar(*canonical, digest);
  // page_ir points into sidecar, which therefore has to stay alive and unmoved until the
  // inspection call is done. Without a bound sidecar it is null and the deck is inspected on its
  // own.
  const Json* page_ir = sidecar && sidecar->is_object() && sidecar->contains("page_ir") ? &(*sidecar)["page_ir"] : nullptr;
  Json data = pptx_gen::inspect::inspect_to_result_json_with_page_ir(document, page_ir);
  const Json* complete = data.is_object() && data.contains("text_read_complete") ? &data["text_read_complete"] : nullptr;
  // A missing or non-boolean flag counts as incomplete, so the report says "done" just on an
  // explicit true.
  const bool read_all = complete != nullptr && complete->is_boolean() && complete->get<bool>();

  if (sidecar && sidecar->is_object() && sidecar->contains("slide_object_manifest")) {
    Json manifest;
    if (pptx_gen::native_edit::is_native(*sidecar)) {
      // A deck imported for native edits: its manifest is rebuilt from the bytes once the binding holds.
      OXV_TRY(Json upgraded, pptx_gen::native_edit::upgrade_binding(*sidecar, document, digest));
      manifest = std::move(upgraded["slide_object_manifest"]);
    } else {
      // The stored manifest is copied, then adjusted against the slides as they are in the file.
      manifest = (*sidecar)["slide_object_manifest"];
      std::vector<std::string> slides;
      // A slide whose XML cannot be obtained adds an empty string, which keeps list positions
      // equal to slide indexes: if slide 1 of 3 fails, slide 2 is still at position 2.
      for (std::size_t i = 0; i < document.slides.size(); ++i)
        slides.emplace_back(document.slide_xml(i).value_or(""));
      pptx_gen::object_manifest::constrain_object_manifest_from_rendered(manifest, slides);
    }
    if (data.is_object()) data["slide_object_manifest"] = std::move(manifest);
  }
  // Runs after the inspection because the usage part of the audit reads the slides already in
  // data.
  if (data.is_object()) data["font_audit"] = inspect_font_audit(document, data);
  const std::string name = canonical->filename().native();
  // JSON text has to be UTF-8, so a file name that is not is left out, while input_path below
  // carries a converted form.
  if (oxv::text::is_valid_utf8(name) && data.is_object()) data["name"] = name;

  OXV_TRY_VOID(ensure_artifact_revision(*canonical, digest));
  // Incomplete text reading is not a failed call: the report is still returned with its data, but
  // with ok false, status "partial" and an error code.
  return Json{{"v", 1},
              {"job_id", new_job_id()},
              {"status", read_all ? "done" : "partial"},
              {"ok", read_all},
              {"error", read_all ? Json(nullptr) : Json("ppt_inspect_text_incomplete")},
              {"data", std::move(data)},
              {"engine", "direct"},
              {"input_path", oxv::text::to_valid_utf8(canonical->native())},
              {"input_sha256", digest},
              {"artifact_revision", digest},
              {"finished_at", utc_timestamp(unix_now_secs())}};
}

}  // namespace office_engine
