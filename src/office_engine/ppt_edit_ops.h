// The op families of one "ppt_edit" run and the working state they share with the runner: the deck-editor
// path with its resolved-parameter and typography upkeep, template text replacement, page repairs, the
// Page IR patch that becomes a slide rebuild, the contrast repairs and the clone-page text gates. A family
// records an op as applied or skipped, or ends the run with its error text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_engine/deck_folder.h"
#include "office_engine/ppt_edit.h"
#include "pptx_gen/document.h"

namespace office_engine::edit_run {

struct EditRun {
  std::filesystem::path path;  // canonical deck path
  // The deck's folder, held open for the whole run: the deck, its sidecars and its run state are read
  // and written only through it.
  const DeckFolder* folder = nullptr;
  std::string start_sha;
  pptx_gen::PptxDocument doc;
  oxv::Json params;
  std::optional<oxv::Json> typography;
  std::optional<oxv::Json> run_state;
  std::string run_state_bytes;  // the bytes run_state was read from
  oxv::Json resolved = oxv::Json::object();
  oxv::Json applied = oxv::Json::array();
  oxv::Json applied_details = oxv::Json::array();
  oxv::Json skipped = oxv::Json::array();
  std::vector<std::string> deleted_parts;  // in order, each once
};

// The op's name, "(missing)" when "op" is missing or not a string.
std::string op_name(const oxv::Json& op);
// A non-negative integer JSON number.
std::optional<uint64_t> whole_number(const oxv::Json* value);
const oxv::Json* member(const oxv::Json& object, std::string_view key);
// The 64-digit lower-case SHA-256 of a text.
std::string text_sha256(std::string_view text);
// Each slide's XML in slide order (empty for a slide without XML).
std::vector<std::string> slide_texts(const pptx_gen::PptxDocument& doc);
// The first run-state page whose "edit_index" is `index`.
const oxv::Json* page_state(const std::optional<oxv::Json>& run_state, uint64_t index);

// "replace_template_text", "repair_marked_pages", "rebuild_marked_pages" and every deck-editor op.
oxv::Status apply_replace_template_text(EditRun& run, const oxv::Json& op);
void apply_page_repair(EditRun& run, const std::string& name);
// `op` is the op actually applied (for a Page IR patch its rebuild op), recorded under `name`.
void apply_deck_editor_op(EditRun& run, const oxv::Json& op, const std::string& name);

// The three contrast repairs.
oxv::Status apply_contrast_repair(EditRun& run, const oxv::Json& op, const std::string& name);

// The rebuild op a "patch_page_ir" op becomes, or the error that ends the run.
oxv::Result<oxv::Json> page_ir_patch_to_rebuild(const EditRun& run, const oxv::Json& op);

// Edits that change nothing. A batch of only marked-page repairs ("repair_marked_pages",
// "rebuild_marked_pages") on a deck whose run state marks no page has nothing to do: `needless_repair`
// gives what the answer says ("message", "next_step": the plan's action, "unchanged_ops"), else none.
// `describe_no_op` says the same of a run whose applied ops left every part of `opened` (the deck as
// opened) as it was: the message, the ops with what they reported ("unchanged_ops") and, for the
// repairs, why each planned page stayed and the next measure ("next_step": "rebuild_marked_pages" only
// when a redraw would give other bytes, else a direct edit, or "report_unresolved").
bool repairs_only(const oxv::Json& ops);
std::optional<oxv::Json> needless_repair(const EditRun& run);
oxv::Json describe_no_op(const EditRun& run, const pptx_gen::PptxDocument& opened);

// The bound resolved parameters of a content revision, or the gate's error.
oxv::Result<oxv::Json> content_revision_gate(const EditRun& run);
// Whether the job is a template source restore; errors end the run.
oxv::Result<bool> template_source_restore_gate(const EditRun& run);

}  // namespace office_engine::edit_run
