/*
 * Binds the JSON keys of the reading and writing tools to the fields of their argument structs,
 * and holds the one test of whether a text argument counts as given. Each table is built on first
 * use and handed out by reference afterwards, with the oxv::Of tag choosing between the two
 * overloads. Nothing here judges a value: an action or number that makes no sense passes through
 * and is left to the code that uses it.
 */
#include "agent/tools/quillmark/quillmark_params.h"

#include "common/text.h"

namespace agent::tools::quillmark {

// The entries stand in the struct's declaration order, and arguments sent as an array are matched
// by position. A field added or moved in the struct alone, or here alone, would put the later
// array values into the wrong fields.
const oxv::Record<QuillmarkReadParams>& record_fields(oxv::Of<QuillmarkReadParams>) {
  using P = QuillmarkReadParams;
  // A function-local static is initialised once, even when two threads arrive together, and lives
  // until the program ends, so the returned reference can be kept.
  static const oxv::Record<P> record(
      "QuillmarkReadParams", {.unknown = oxv::UnknownKeys::kIgnore}, oxv::required("action", &P::action),
      oxv::optional("file", &P::file), oxv::optional("password", &P::password), oxv::optional("range", &P::range),
      oxv::optional("sheet", &P::sheet), oxv::optional("cols", &P::cols), oxv::optional("where", &P::where),
      oxv::optional("slide", &P::slide), oxv::optional("page", &P::page), oxv::optional("max_chars", &P::max_chars),
      oxv::optional("max_rows", &P::max_rows), oxv::optional("units", &P::units),
      oxv::optional("domain", &P::domain), oxv::optional("topic", &P::topic), oxv::defaulted("full", &P::full),
      oxv::defaulted("html", &P::html), oxv::defaulted("comments", &P::comments),
      oxv::defaulted("revisions", &P::revisions), oxv::defaulted("styles", &P::styles),
      oxv::defaulted("header_footer", &P::header_footer), oxv::defaulted("sections", &P::sections),
      oxv::defaulted("fields", &P::fields), oxv::defaulted("notes", &P::notes),
      oxv::defaulted("properties", &P::properties), oxv::defaulted("stats", &P::stats),
      oxv::defaulted("formats", &P::formats), oxv::defaulted("layouts", &P::layouts),
      oxv::defaulted("index", &P::index));
  return record;
}

const oxv::Record<QuillmarkWriteParams>& record_fields(oxv::Of<QuillmarkWriteParams>) {
  using P = QuillmarkWriteParams;
  // `decimal` is optional but sits between the flags `header` and `strict`, as it does in the
  // struct; grouping the entries by kind would break the positional form.
  static const oxv::Record<P> record(
      "QuillmarkWriteParams", {.unknown = oxv::UnknownKeys::kIgnore}, oxv::required("action", &P::action),
      oxv::optional("file", &P::file), oxv::optional("revised_file", &P::revised_file),
      oxv::optional("from", &P::from), oxv::optional("out", &P::out), oxv::optional("to", &P::to),
      oxv::optional("doc_type", &P::doc_type), oxv::optional("markdown", &P::markdown),
      oxv::optional("html", &P::html), oxv::optional("ops", &P::ops), oxv::optional("cells", &P::cells),
      oxv::optional("data", &P::data), oxv::optional("spec", &P::spec), oxv::optional("sheet", &P::sheet),
      oxv::optional("password", &P::password), oxv::optional("author", &P::author),
      oxv::optional("date", &P::date), oxv::optional("granularity", &P::granularity),
      oxv::optional("ignore", &P::ignore), oxv::optional("break_links", &P::break_links),
      oxv::defaulted("update_links", &P::update_links), oxv::defaulted("track", &P::track),
      oxv::defaulted("header", &P::header), oxv::optional("decimal", &P::decimal),
      oxv::defaulted("strict", &P::strict), oxv::defaulted("dry_run", &P::dry_run),
      oxv::defaulted("best_effort", &P::best_effort), oxv::defaulted("stop_on_error", &P::stop_on_error),
      oxv::defaulted("force", &P::force), oxv::defaulted("allow_external_pptx_spec", &P::allow_external_pptx_spec),
      oxv::optional("el", &P::el), oxv::optional("page", &P::page), oxv::optional("scale", &P::scale),
      oxv::defaulted("grid", &P::grid));
  return record;
}

// The null check comes first, so an absent text is never dereferenced. "  " counts as not given
// and " a " as given, but the text itself stays untrimmed: callers that need it trimmed do that
// themselves.
bool quillmark_given(const std::optional<std::string>& text) { return text && !oxv::text::trim(*text).empty(); }

}  // namespace agent::tools::quillmark
