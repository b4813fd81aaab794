/*
 * Holds one field table per projection type and runs both writing and reading through it, so a
 * stored deck and a freshly written one share the same key names. The deck's table names its
 * slides and objects, and their element types have tables of their own here, so a single encode or
 * decode call covers the nested tree. The tables carry the rules for missing members; the two
 * functions at the end add none.
 */
#include "pptx_gen/deck_document/projection_records.h"

namespace pptx_gen::deck_document {

const oxv::Record<OfficeDeckSlideProjection>& record_fields(oxv::Of<OfficeDeckSlideProjection>) {
  using S = OfficeDeckSlideProjection;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const oxv::Record<S> record(
      "OfficeDeckSlideProjection", {}, oxv::required("slide_id", &S::slide_id),
      oxv::required("slide_index", &S::slide_index).usize(), oxv::required("page", &S::page).usize(),
      oxv::defaulted("page_type", &S::page_type), oxv::defaulted("layout_variant", &S::layout_variant),
      oxv::defaulted("title", &S::title), oxv::defaulted("object_ids", &S::object_ids));
  return record;
}

const oxv::Record<OfficeDeckObjectProjection>& record_fields(oxv::Of<OfficeDeckObjectProjection>) {
  using O = OfficeDeckObjectProjection;
  // An object stored with just its two ids reads back as not editable, with no edit operations.
  static const oxv::Record<O> record(
      "OfficeDeckObjectProjection", {}, oxv::required("object_id", &O::object_id),
      oxv::required("slide_id", &O::slide_id), oxv::defaulted("role", &O::role), oxv::defaulted("kind", &O::kind),
      oxv::defaulted("editable", &O::editable), oxv::defaulted("edit_ops", &O::edit_ops),
      oxv::defaulted("source_path", &O::source_path));
  return record;
}

const oxv::Record<OfficeDeckProjection>& record_fields(oxv::Of<OfficeDeckProjection>) {
  using P = OfficeDeckProjection;
  // A stored deck without schema_version reads back as version 2, the struct's own default, and
  // does not fail.
  static const oxv::Record<P> record(
      "OfficeDeckProjection", {}, oxv::defaulted("schema_version", &P::schema_version),
      oxv::defaulted("deck_id", &P::deck_id), oxv::defaulted("revision", &P::revision),
      oxv::defaulted("current_slide", &P::current_slide).usize(), oxv::defaulted("slides", &P::slides),
      oxv::defaulted("objects", &P::objects),
      oxv::optional("semantic_identity", &P::semantic_identity).omit_when_absent(),
      oxv::optional("design_plan", &P::design_plan).omit_when_absent(),
      oxv::optional("design_context", &P::design_context).omit_when_absent(),
      oxv::optional("outline_review", &P::outline_review).omit_when_absent(),
      oxv::optional("visual_lock", &P::visual_lock).omit_when_absent(),
      oxv::defaulted("annotations", &P::annotations), oxv::defaulted("measure", &P::measure),
      oxv::defaulted("validation", &P::validation));
  return record;
}

oxv::Json serialize_office_deck_projection(const OfficeDeckProjection& projection) {
  return oxv::encode(projection);
}

oxv::Result<OfficeDeckProjection> read_office_deck_projection(const oxv::Json& value) {
  return oxv::decode<OfficeDeckProjection>(value);
}

}  // namespace pptx_gen::deck_document
