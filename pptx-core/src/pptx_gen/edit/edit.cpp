/*
 * Picks the function for one JSON op by its "op" string, runs it on the deck, and turns the
 * outcome into an EditEffect or a coded error. apply_op calls apply_op_detailed, which calls the
 * binding variant with the binding off, so the three entry points share one dispatch. Ops whose
 * function reports just a Status get their code and effect from an adapter; the others supply both
 * themselves. A slide rebuild works on a copy of the whole deck, which replaces the original once
 * its relationships check out.
 */
#include "pptx_gen/edit/edit.h"

#include <fmt/format.h>

#include "pptx_gen/edit/notes.h"
#include "pptx_gen/edit/ops.h"
#include "pptx_gen/edit/plumbing.h"
#include "pptx_gen/edit/rebuild.h"
#include "pptx_gen/edit/slides.h"

namespace pptx_gen::edit {
namespace {

EditResult plain(const oxv::Status& status, EditEffect effect) {
  // Failures of the Status ops share the code "edit_failed"; the function's own text survives as
  // the message.
  if (!status) return std::unexpected(edit_error("edit_failed", status.error()));
  return effect;
}

}  // namespace

std::optional<uint64_t> op_index(const oxv::Json& op) {
  if (!op.is_object() || !op.contains("index")) return std::nullopt;
  return oxv::json::as_u64(op["index"]);
}

bool is_stable_slide_id(std::string_view id) {
  if (!id.starts_with("slide-")) return false;
  const std::string_view rest = id.substr(6);
  // The suffix holds 1 to 128 bytes, so "slide-" alone fails and the longest id is 134 bytes.
  if (rest.empty() || rest.size() > 128) return false;
  // Compared as ASCII ranges, so the result does not depend on the locale and a byte of a
  // multi-byte character refuses the id.
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

oxv::Json EditError::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["code"] = code;
  out["message"] = message;
  if (details) out["details"] = *details;
  return out;
}

std::string EditError::display() const { return code + ": " + message; }

EditResult apply_op_detailed_with_object_binding(PptxDocument& doc, const oxv::Json& op, bool object_binding) {
  if (!op.is_object() || !op.contains("op") || !op["op"].is_string())
    return std::unexpected(edit_error("invalid_edit_op", "op requires `op` field"));
  const std::string name = op["op"].get<std::string>();
  if (name == "set_object_text") return set_object_text(doc, op, object_binding);
  if (name == "set_chart_data") return set_chart_data(doc, op, object_binding);
  if (name == "set_visual_crop") return set_visual_crop(doc, op, object_binding);
  if (name == "set_title") return plain(set_title_like(doc, op, false), EditEffect::TitleSet);
  if (name == "set_subtitle") return plain(set_title_like(doc, op, true), EditEffect::SubtitleSet);
  if (name == "set_bullets") return plain(set_bullets(doc, op), EditEffect::BodySet);
  if (name == "set_notes") return plain(set_notes(doc, op), EditEffect::NotesSet);
  if (name == "add_slide") return plain(add_slide(doc, op), EditEffect::SlideAdded);
  if (name == "delete_slide") return plain(delete_slide(doc, op), EditEffect::SlideDeleted);
  if (name == "move_slide") return move_slide(doc, op);
  if (name == "rebuild_slide") return rebuild_on_copy(doc, op, rebuild_slide);
  return std::unexpected(edit_error("unsupported_edit_op", fmt::format("op `{}` not supported by direct engine yet", name),
                                    oxv::Json{{"op", name}}));
}

EditResult apply_op_detailed(PptxDocument& doc, const oxv::Json& op) {
  return apply_op_detailed_with_object_binding(doc, op, false);
}

oxv::Result<EditEffect> apply_op(PptxDocument& doc, const oxv::Json& op) {
  auto result = apply_op_detailed(doc, op);
  if (!result) return oxv::fail(result.error().display());
  return *result;
}

EditResult rebuild_on_copy(PptxDocument& doc, const oxv::Json& op, const SlideRebuild& rebuild) {
  PptxDocument copy = doc;
  // The copy is dropped here with whatever the failed rebuild had changed in it.
  if (auto done = rebuild(copy, op); !done) return std::unexpected(std::move(done).error());
  // Checked before the move below, since nothing restores the old document afterwards.
  auto problems = dangling_relationship_problems(copy);
  if (!problems.empty())
    return std::unexpected(edit_error("rebuild_package_invalid", "rebuilt slide would leave invalid package relationships",
                                      oxv::Json{{"problems", problems}}));
  doc = std::move(copy);
  return EditEffect::SlideRebuilt;
}

}  // namespace pptx_gen::edit
