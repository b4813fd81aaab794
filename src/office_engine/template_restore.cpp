// Putting a template's own media or print-side parts back into a deck cloned from it. Both rewrite
// shared parts of the package, so they run only when the deck, its bound parameters, its run state and
// the template file are exactly the ones the deck was generated from; then the deck is saved and its run
// state and sidecar say that the deck must be checked again.
#include <fmt/format.h>

#include "agent_records/deck_manifest_sidecar.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_edit.h"
#include "office_engine/ppt_edit_ops.h"
#include "office_engine/utilities.h"
#include "office_store/sidecar_ledger.h"
#include "pptx_gen/document.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/page_repair/run_state.h"
#include "pptx_gen/vector_media.h"

namespace office_engine {

namespace {

using edit_run::member;
using edit_run::whole_number;
using oxv::Json;

// Accepts a null pointer, so the result of a lookup can be passed in directly; a missing value
// simply does not match. The comparison is exact, letter case included.
bool restore_is_string(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Checks the form only, in either letter case. Whether the hash fits the template is decided later
// against the bytes actually read.
bool restore_is_hex64(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Goes into both the stored parameters and the reply, so neither carries an earlier acceptance
// over to the new bytes.
Json restore_gate_placeholder() {
  return {{"schema", "oxvantis.qa_gate.v1"}, {"policy", "required"}, {"status", "not_run"},
          {"accepted", false}, {"claim", "未验收"}, {"next_step", "inspect_deck"}};
}

// Gate 10: the run state must describe this very file, page by page.
oxv::Status restore_run_state_current(const Json& state, const pptx_gen::PptxDocument& doc, const std::string& digest) {
  const Json* pages = member(state, "pages");
  // Missing pages get their own error, apart from a stale state. Passing this check also
  // guarantees the array that restore_clone_provenance reads without testing.
  if (pages == nullptr || !pages->is_array()) return oxv::fail("template_media_pages_required");
  // The page counts are compared before the loop, so each index i below also belongs to a slide of
  // the deck.
  bool stale = !restore_is_string(member(state, "schema"), "oxvantis.ppt_run_state.v1") ||
               !restore_is_string(oxv::json::pointer(state, "/artifacts/pptx_sha256"), digest) ||
               pages->size() != doc.slides.size();
  for (std::size_t i = 0; !stale && i < pages->size(); ++i) {
    const Json& page = (*pages)[i];
    const auto xml = doc.slide_xml(i);
    // edit_index counts from 0 and has to equal the array position. A missing or non-integer value
    // gives an empty optional, which differs from i and so marks the state as stale.
    stale = whole_number(member(page, "edit_index")) != i ||
            !restore_is_string(member(page, "page_xml_sha256"), oxv::crypto::sha256_hex(xml ? *xml : std::string_view()));
  }
  if (stale) return oxv::fail("template_media_stale_run_state");
  return {};
}

// Shows that each slide still comes from the template slide it claims, by comparing the outline,
// the clone record, the run state and the template itself. Call it only after
// restore_run_state_current has succeeded: state["pages"] and pages[j] are read here without
// checks and need one entry per slide.
oxv::Status restore_clone_provenance(const Json& bound, const Json& state, const pptx_gen::PptxDocument& deck,
                                     const pptx_gen::PptxDocument& templ) {
  const Json* clone_pages = oxv::json::pointer(bound, "/template_clone/pages");
  if (clone_pages == nullptr || !clone_pages->is_array() || clone_pages->size() != deck.slides.size())
    return oxv::fail("template_media_clone_provenance_required");
  const Json* outline = member(bound, "outline");
  const Json& pages = state["pages"];
  for (std::size_t j = 0; j < deck.slides.size(); ++j) {
    const Json* page = outline != nullptr && outline->is_array() && j < outline->size() ? &(*outline)[j] : nullptr;
    const auto source = page != nullptr ? whole_number(member(*page, "source_slide")) : std::nullopt;
    // source_slide counts from 1, so 3 means slide_xml(2). Zero is refused first because
    // subtracting 1 would wrap around.
    if (!source || *source == 0) return oxv::fail("template_media_source_slide_required");
    const auto source_xml = templ.slide_xml(*source - 1);
    if (*source > templ.slides.size() || !source_xml) return oxv::fail("template_media_source_slide_missing");
    const Json& entry = (*clone_pages)[j];
    // The slide number alone is not enough: if the template slide was edited after cloning, the
    // number still agrees but the recorded hash does not, and the restore is refused.
    if (whole_number(member(entry, "source_slide")) != source || whole_number(member(pages[j], "source_slide")) != source ||
        !restore_is_string(member(entry, "source_slide_sha256"), oxv::crypto::sha256_hex(*source_xml)))
      return oxv::fail("template_media_source_slide_conflict");
  }
  return {};
}

}  // namespace

// Works in two phases. Up to replace_in_folder a failure returns an error and the deck file has
// not been written, though doc may already be changed in memory. After it the deck is committed,
// so failures in writing the run state or sidecar become warnings in a successful result.
oxv::Result<Json> restore_template_media_and_print(const DeckFolder& folder, const std::filesystem::path& deck_path, const std::string& digest,
                                                   pptx_gen::PptxDocument& doc, const Json& params,
                                                   const EditCancel& cancel,
                                                   const std::optional<std::string>& session_id) {
  const Json* ops = member(params, "ops");
  if (ops == nullptr || !ops->is_array()) return oxv::fail("template_media_operation_required");
  // Zero or several operations leave op null, which ends in the same error as an operation with
  // extra keys.
  const Json* op = ops->size() == 1 ? &(*ops)[0] : nullptr;
  bool exclusive = op != nullptr && op->is_object();
  if (exclusive)
    for (auto it = op->begin(); it != op->end(); ++it) exclusive = exclusive && (it.key() == "op" || it.key() == "expected_template_sha256");
  if (!exclusive) return oxv::fail("template_media_exclusive_operation_required");
  OXV_TRY(const auto expected, parse_expected_sha256(params));
  if (!expected) return oxv::fail("template_media_expected_revision_required");
  const Json* template_sha = member(*op, "expected_template_sha256");
  if (!restore_is_hex64(template_sha)) return oxv::fail("template_media_source_hash_required");
  const Json* name = member(*op, "op");
  if (name == nullptr || !name->is_string()) return oxv::fail("template_dependency_operation_required");
  // The choice is two-way: any other operation name takes the vector media path.
  const bool print = name->get_ref<const std::string&>() == "restore_template_print_settings";

  OXV_TRY(Json bound, load_bound_resolved_params(folder.dir, deck_path.filename(), digest));
  const auto content_types = doc.part_text("[Content_Types].xml");
  if (!content_types) return oxv::fail("template_media_content_types_required");
  OXV_TRY(const std::string normalized, pptx_gen::normalize_content_type_defaults(*content_types));
  // A deck whose content types normalization would alter is refused, so that the restore does not
  // bring an unrelated change with it.
  if (normalized != *content_types) return oxv::fail("template_media_unrelated_serialization_required");
  const auto identity = read_embedded_semantic_identity(doc);
  if (!identity) return oxv::fail("template_media_identity_missing");
  OXV_TRY_VOID(pptx_gen::object_manifest::verify_semantic_edit_binding(bound, doc, *identity));
  // Keeps the bytes exactly as read, because the run state write further down hands them to
  // session_vouching_for.
  std::string state_bytes;
  OXV_TRY(auto state, read_deck_run_state(folder.dir, deck_path, &state_bytes));
  if (!state) return oxv::fail("template_media_run_state_required");
  OXV_TRY_VOID(restore_run_state_current(*state, doc, digest));

  const Json* template_path = oxv::json::pointer(bound, "/template/path");
  if (template_path == nullptr || !template_path->is_string()) return oxv::fail("template_media_source_path_required");
  auto bytes = oxv::fs::read_regular_file(template_path->get<std::string>());
  if (!bytes) return oxv::fail("template_media_source_read: " + bytes.error().cause);
  // The hash is taken from the same bytes that are parsed below. Reading the file a second time
  // could pair a verified hash with different content.
  const std::string source_sha = oxv::crypto::sha256_hex(*bytes);
  if (!oxv::text::equal_ignoring_ascii_case(source_sha, template_sha->get_ref<const std::string&>()))
    return oxv::fail("template_media_source_revision_conflict");
  OXV_TRY(const auto templ, pptx_gen::PptxDocument::from_bytes(*bytes));
  OXV_TRY_VOID(restore_clone_provenance(bound, *state, doc, templ));

  // Changes doc in memory and returns what was restored; the deck file is still untouched.
  OXV_TRY(const std::vector<std::string> restored, print ? doc.restore_template_print_settings(templ)
                                                          : pptx_gen::vector_media::restore_template_media(doc, templ));
  const std::string shown = oxv::text::to_valid_utf8(deck_path.native());
  // With nothing to restore, no file is written. Input and output revision stay equal to digest,
  // and the stored check results are left as they were.
  if (restored.empty())
    return Json{{"ok", true},          {"status", "done"},         {"engine", "direct"},
                {"output_path", shown}, {"output_sha256", digest},  {"artifact_revision", digest},
                {"applied_ops", 0},     {"applied", Json::array()}, {"no_changes", true},
                {"resolved_params", bound}};

  // The last point at which cancelling has an effect; from the save onwards the run state and
  // sidecar must be brought in line with the new deck.
  if (cancel && cancel()) return oxv::fail("agent_cancelled");
  // Checks the revision again just before writing, since the deck may have changed on disk while
  // the template was read and compared.
  OXV_TRY_VOID(ensure_folder_revision(folder, deck_path, digest));
  // Serializing before the replacement means that a failure here leaves the old deck in place.
  OXV_TRY(const std::string new_bytes, doc.to_bytes());
  const SaveOutcome saved = replace_in_folder(folder, deck_path, new_bytes);
  if (!saved.saved) return oxv::fail(saved.error);
  const std::string new_sha = oxv::crypto::sha256_hex(new_bytes);

  Json next_state = pptx_gen::page_repair::invalidate_shared_media_evidence(*state);
  if (next_state.is_object()) {
    next_state["artifact_revision"] = new_sha;
    if (!next_state.contains("artifacts")) next_state["artifacts"] = Json::object();
    // restore_run_state_current compares exactly this field with the deck's digest, so with the
    // old hash the next restore would be refused as stale.
    if (next_state["artifacts"].is_object()) next_state["artifacts"]["pptx_sha256"] = new_sha;
  }
  Json record = {{"op", name->get<std::string>()},
                 {"restored_parts", restored},
                 {"source_sha256", source_sha},
                 {"slide_xml_changed", false},
                 {"notes_changed", false},
                 {"qa_invalidated", true},
                 {"scope", print ? "original_handout_dependencies_and_notes_canvas" : "native_vector_fallback_relationships"}};
  // Separate keys let a print record and a media record stand side by side; repeating the same
  // kind replaces its earlier record.
  bound[print ? "template_print_restoration" : "template_media_restoration"] = record;
  // Must be set before stamp_deck_manifest_sidecar below, which receives bound as the parameters
  // for the new revision.
  bound["qa_gate"] = restore_gate_placeholder();

  Json warnings = Json::array();
  // Through the atomic writer (never a plain write): a torn run state would refuse every later edit.
  const std::filesystem::path state_file = run_state_path(deck_path);
  if (auto written = write_run_state(folder.dir, state_file, next_state,
                                     session_vouching_for(session_id, state_file, state_bytes));
      !written)
    warnings.push_back("run_state write failed after committed repair: " + written.error());
  std::string sidecar_bytes;
  auto stamped = agent_records::inspect_deck::stamp_deck_manifest_sidecar(folder.dir, deck_path, new_sha, bound,
                                                                       &sidecar_bytes);
  // The ledger entry uses the bytes the stamping step returned. If recording fails, the error is
  // put into stamped, so both failures end in the one warning below.
  if (stamped && session_id && !sidecar_bytes.empty())
    if (auto noted = office_store::record_sidecar_write(*session_id, *stamped, sidecar_bytes); !noted)
      stamped = oxv::fail(noted.error());
  if (!stamped) warnings.push_back("resolved sidecar write failed after committed repair: " + stamped.error());

  Json result = {{"v", 1},
                 {"job_id", new_job_id()},
                 {"ok", true},
                 {"status", "done"},
                 {"engine", "direct"},
                 {"output_path", shown},
                 {"input_sha256", digest},
                 {"output_sha256", new_sha},
                 {"artifact_revision", new_sha},
                 {"slide_count", doc.slides.size()},
                 {"applied_ops", 1},
                 {"applied", Json::array({name->get<std::string>()})},
                 {"applied_details", Json::array({record})},
                 {"resolved_params", bound},
                 {"qa_gate", restore_gate_placeholder()},
                 {"finished_at", utc_timestamp(unix_now_secs())}};
  annotate_commit_durability(result, saved.durability_warning);
  // The result stays "ok" because the deck itself was saved. sidecar_sync_complete is set here
  // only on failure, so its absence does not mean a problem.
  if (!warnings.empty()) {
    result["warnings"] = std::move(warnings);
    result["sidecar_sync_complete"] = false;
  }
  return result;
}

}  // namespace office_engine
