// The argument records of the two office engine tools, read from a call's JSON arguments (an object, or
// an array holding the fields in declaration order). Keys match exactly, unknown keys are ignored, null
// means absent for every optional field; the tools check no schema bound or enumeration themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/record.h"

namespace agent::tools::quillmark {

struct QuillmarkReadParams {
  std::string action;
  std::optional<std::string> file;
  std::optional<std::string> password;
  std::optional<std::string> range;
  std::optional<std::string> sheet;
  std::optional<std::string> cols;
  std::optional<std::string> where;
  std::optional<uint32_t> slide;
  std::optional<uint32_t> page;
  std::optional<uint32_t> max_chars;
  std::optional<uint32_t> max_rows;
  std::optional<std::string> units;
  std::optional<std::string> domain;
  std::optional<std::string> topic;
  bool full = false;
  bool html = false;
  bool comments = false;
  bool revisions = false;
  bool styles = false;
  bool header_footer = false;
  bool sections = false;
  bool fields = false;
  bool notes = false;
  bool properties = false;
  bool stats = false;
  bool formats = false;
  bool layouts = false;
  bool index = false;
};
const oxv::Record<QuillmarkReadParams>& record_fields(oxv::Of<QuillmarkReadParams>);

struct QuillmarkWriteParams {
  std::string action;
  std::optional<std::string> file;
  std::optional<std::string> revised_file;
  std::optional<std::string> from;
  std::optional<std::string> out;
  std::optional<std::string> to;
  std::optional<std::string> doc_type;
  std::optional<std::string> markdown;
  std::optional<std::string> html;
  std::optional<oxv::Json> ops;
  std::optional<oxv::Json> cells;
  std::optional<oxv::Json> data;
  std::optional<oxv::Json> spec;
  std::optional<std::string> sheet;
  // Not offered by the schema; read when sent, and passed on by `convert` alone.
  std::optional<std::string> password;
  std::optional<std::string> author;
  std::optional<std::string> date;
  std::optional<std::string> granularity;
  std::optional<std::string> ignore;
  std::optional<std::string> break_links;
  bool update_links = false;
  bool track = false;
  bool header = false;
  std::optional<std::string> decimal;
  bool strict = false;
  bool dry_run = false;
  bool best_effort = false;
  bool stop_on_error = false;
  bool force = false;
  bool allow_external_pptx_spec = false;
  std::optional<std::string> el;
  std::optional<uint32_t> page;
  std::optional<double> scale;
  bool grid = false;
};
const oxv::Record<QuillmarkWriteParams>& record_fields(oxv::Of<QuillmarkWriteParams>);

// Present and not empty after trimming white space from both ends.
bool quillmark_given(const std::optional<std::string>& text);

}  // namespace agent::tools::quillmark
