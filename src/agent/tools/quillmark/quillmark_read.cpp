/*
 * Turns one read call into an engine command line and hands the engine's JSON answer back as
 * structured output. A call is decoded, its action checked against a fixed list, its file resolved
 * within the readable roots, and only then is the command built and run. The builder does no
 * checking of its own and relies on those earlier steps, so their order must stay. `status` leaves
 * early without a command, and `guide` runs without a file. Between calls nothing is kept but the
 * schema.
 */
#include "agent/tools/quillmark/quillmark_read.h"

#include <string_view>

#include "agent/quillmark_bridge/location.h"
#include "agent/quillmark_bridge/runner.h"
#include "agent/tools/tool_args.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::quillmark {
namespace {

using agent_records::tool::tool_error;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;

// Feeds both the schema's enumeration and the check in execute. A name added here also needs its
// own branch in qread_command, because the last branch there takes whatever is left and would run
// it as `guide`.
constexpr std::string_view kReadActions[] = {"status",     "info",        "docs_read",   "docs_check",
                                             "sheet_read", "sheet_check", "sheet_links", "slides_read",
                                             "slides_audit", "pdf_read",  "guide"};

// The flag and the trimmed text, only when the text is given.
void qread_add_trimmed(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& text) {
  // Flag and value are added together or not at all, so a blank text cannot leave a flag that
  // swallows the next argument. A range of " A1:F30 " becomes "--range", "A1:F30".
  if (!quillmark_given(text)) return;
  args.emplace_back(flag);
  args.emplace_back(oxv::text::trim(*text));
}

void qread_add_number(std::vector<std::string>& args, std::string_view flag, const std::optional<uint32_t>& value) {
  // Tests presence, not the number: slide 0, the first slide, is passed on as "--slide", "0".
  if (!value) return;
  args.emplace_back(flag);
  args.push_back(std::to_string(*value));
}

void qread_add_flag(std::vector<std::string>& args, std::string_view flag, bool on) {
  if (on) args.emplace_back(flag);
}

void qread_add_password(std::vector<std::string>& args, const std::optional<std::string>& password) {
  // Unlike the other texts, a password is passed exactly as sent, since spaces can be part of it.
  // Only an empty one is dropped; one made of spaces alone still goes to the engine.
  if (!password || password->empty()) return;
  args.emplace_back("--password");
  args.push_back(*password);
}

// "--full", or else the character budget when one is given.
void qread_add_full(std::vector<std::string>& args, const QuillmarkReadParams& p) {
  if (p.full) {
    // When both are sent, `full` wins and the budget is dropped: full with max_chars 500 gives
    // just "--full".
    args.emplace_back("--full");
  } else {
    qread_add_number(args, "--max-chars", p.max_chars);
  }
}

// The engine subcommand and its argument list for one read action other than `status`.
struct ReadCommand {
  std::string subcommand;
  std::vector<std::string> args;
};

// Expects an action already trimmed, found in kReadActions and not `status`. Each branch picks up
// only the fields its action uses, and others that were sent are dropped without an error, such as
// `stats` with docs_read. A sheet_read with sheet "Q1" and max_rows 20 gives the subcommand
// "sheet" and the arguments read, the path, --sheet, Q1, --max-rows, 20, --json.
ReadCommand qread_command(std::string_view action, const QuillmarkReadParams& p, const std::string& path) {
  ReadCommand c;
  auto& a = c.args;
  if (action == "info") {
    c.subcommand = "info";
    a.push_back(path);
    qread_add_password(a, p.password);
  } else if (action == "docs_read") {
    c.subcommand = "docs";
    // This assignment replaces the whole list, so here and in the other branches it has to come
    // before any flag is appended.
    a = {"read", path};
    qread_add_trimmed(a, "--range", p.range);
    qread_add_flag(a, "--html", p.html);
    qread_add_full(a, p);
    qread_add_flag(a, "--comments", p.comments);
    qread_add_flag(a, "--revisions", p.revisions);
    qread_add_flag(a, "--styles", p.styles);
    qread_add_flag(a, "--header-footer", p.header_footer);
    qread_add_flag(a, "--sections", p.sections);
    qread_add_flag(a, "--fields", p.fields);
    qread_add_flag(a, "--notes", p.notes);
    qread_add_flag(a, "--properties", p.properties);
  } else if (action == "docs_check") {
    c.subcommand = "docs";
    a = {"check", path};
  } else if (action == "sheet_read") {
    c.subcommand = "sheet";
    a = {"read", path};
    qread_add_trimmed(a, "--sheet", p.sheet);
    qread_add_trimmed(a, "--range", p.range);
    qread_add_trimmed(a, "--cols", p.cols);
    qread_add_number(a, "--max-rows", p.max_rows);
    qread_add_trimmed(a, "--where", p.where);
    qread_add_flag(a, "--stats", p.stats);
    qread_add_flag(a, "--formats", p.formats);
  } else if (action == "sheet_check") {
    c.subcommand = "sheet";
    a = {"check", path};
  } else if (action == "sheet_links") {
    c.subcommand = "sheet";
    a = {"links", path};
  } else if (action == "slides_read") {
    c.subcommand = "slides";
    a = {"read", path};
    qread_add_number(a, "--slide", p.slide);
    qread_add_full(a, p);
    qread_add_flag(a, "--layouts", p.layouts);
    qread_add_trimmed(a, "--units", p.units);
  } else if (action == "slides_audit") {
    c.subcommand = "slides";
    a = {"audit", path};
    qread_add_number(a, "--slide", p.slide);
  } else if (action == "pdf_read") {
    c.subcommand = "pdf";
    a = {"read", path};
    // A single page takes precedence over a range: page 3 with range "1-5" sends only "--page",
    // "3". Page 0 also counts as present here, and the range is then ignored.
    if (p.page) {
      qread_add_number(a, "--page", p.page);
    } else {
      qread_add_trimmed(a, "--range", p.range);
    }
    qread_add_password(a, p.password);
    qread_add_full(a, p);
  } else {  // guide
    c.subcommand = "guide";
    // Domain and topic are positional, so the domain must come first. The empty fallback merely
    // keeps the expression valid; execute has already refused a guide call without one of the
    // three domains.
    a.emplace_back(oxv::text::trim(p.domain.value_or("")));
    if (quillmark_given(p.topic)) a.emplace_back(oxv::text::trim(*p.topic));
    qread_add_flag(a, "--index", p.index);
  }
  // Added after the branches so that each command asks for JSON, the form in which execute returns
  // the answer.
  a.emplace_back("--json");
  return c;
}

oxv::Json qread_string_prop(std::string_view description) {
  oxv::Json prop = oxv::Json::object();
  prop["type"] = "string";
  prop["description"] = description;
  return prop;
}

oxv::Json qread_enum_prop(std::string_view type, oxv::Json values, std::string_view description) {
  oxv::Json prop = oxv::Json::object();
  prop["type"] = type;
  prop["enum"] = std::move(values);
  prop["description"] = description;
  return prop;
}

// Without a description the key is left out of the property instead of being written as null.
oxv::Json qread_minimum_prop(int minimum, std::optional<std::string_view> description) {
  oxv::Json prop = oxv::Json::object();
  prop["type"] = "integer";
  prop["minimum"] = minimum;
  if (description) prop["description"] = *description;
  return prop;
}

}  // namespace

std::string QuillmarkReadTool::description() const {
  return "使用沃凡缇内置无头 Office 引擎对 Office/PDF 文档做无损结构化读取、公式与排版一致性审计及操作指南查询（零外部"
         "软件安装、零云端外发）。action 支持：status | info | docs_read | docs_check | sheet_read | sheet_check | "
         "sheet_links | slides_read | slides_audit | pdf_read | guide。";
}

oxv::Json QuillmarkReadTool::params_schema() const {
  // Built once: the schema depends on nothing that changes while the program runs.
  static const oxv::Json cached = []() -> oxv::Json {
    oxv::Json actions = oxv::Json::array();
    for (auto action : kReadActions) actions.push_back(action);
    oxv::Json props = oxv::Json::object();
    props["action"] = qread_enum_prop("string", actions, "只读操作类型");
    props["file"] = qread_string_prop("工作区相对路径或会话参考资料绝对路径（status/guide 无需提供）");
    props["range"] = qread_string_prop("docs_read 块区间(如 0-20)、sheet_read 单元格区间(如 A1:F30) 或 pdf_read 页码区间(如 1-5)");
    props["sheet"] = qread_string_prop("sheet_read 指定工作表名称");
    props["cols"] = qread_string_prop("sheet_read 仅读取指定列（如 A,C:E）");
    props["where"] = qread_enum_prop("string", {"formula", "error", "empty", "number", "text"}, "sheet_read 按单元格类型过滤");
    // Slides count from 0 and PDF pages from 1, hence the different minimums. They only inform the
    // model: decoding does not enforce them, so a page of 0 would reach the command line.
    props["slide"] = qread_minimum_prop(0, "slides_read / slides_audit 0-based 页索引");
    props["page"] = qread_minimum_prop(1, "pdf_read 1-based 页码");
    props["max_chars"] = qread_minimum_prop(50, std::nullopt);
    props["max_rows"] = qread_minimum_prop(1, std::nullopt);
    props["units"] = qread_enum_prop("string", {"emu", "in", "cm", "pt", "px"}, "slides_read 几何坐标单位");
    props["domain"] = qread_enum_prop("string", {"docs", "sheets", "slides"}, "guide 查询的编辑域");
    props["topic"] = qread_string_prop("guide 子主题或具体 op 名（如 setText / format_range / design）");
    props["password"] = qread_string_prop("加密文档密码（可选）");
    // These names must match the keys of the defaulted flags in the argument record, and the
    // default of false matches the struct's initialisers. A misspelt name here would be offered to
    // the model and then ignored as an unknown key.
    for (const char* flag : {"full", "html", "comments", "revisions", "styles", "header_footer", "sections", "fields",
                             "notes", "properties", "stats", "formats", "layouts", "index"}) {
      props[flag] = oxv::Json{{"type", "boolean"}, {"default", false}};
    }
    oxv::Json schema = oxv::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = oxv::Json::array({"action"});
    return schema;
  }();
  return cached;
}

ToolResult<ToolOutput> QuillmarkReadTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(auto params, decode_tool_args<QuillmarkReadParams>(args));
  // The trimmed copy is used for the checks and the command, so " info " works like "info";
  // matching is otherwise exact, including case.
  const std::string action(oxv::text::trim(params.action));
  bool known = false;
  for (auto candidate : kReadActions) known = known || candidate == action;
  if (!known) return tool_error("未知的 `quillmark_read` action: `" + action + "`");

  // Has to return before the file check. Further down, `status` would be refused for lacking a
  // file or, given one, end up in the guide branch of qread_command.
  if (action == "status") {
    ToolOutput output;
    output.structured = quillmark_bridge::inspect_status().to_json_value();
    return output;
  }
  std::string path;
  if (action == "guide") {
    // Trimmed the same way as in qread_command, so the value checked here is the value the engine
    // receives. A `file` sent along with `guide` is not looked at, and `path` stays empty.
    const std::string domain(oxv::text::trim(params.domain.value_or("")));
    if (domain != "docs" && domain != "sheets" && domain != "slides") {
      return tool_error("`guide` 需要指定 `domain` 为 docs | sheets | slides");
    }
  } else {
    if (!quillmark_given(params.file)) return tool_error("`" + params.action + "` 需要提供 `file` 路径");
    // The engine gets the resolved path, never the text the model sent. A path that cannot be
    // resolved within the workspace or the read roots ends the call here, before any engine run.
    OXV_TRY(auto resolved, path_guard::resolve_in_read_roots(context.workspace, context.read_roots, *params.file));
    path = resolved.string();
  }
  const ReadCommand command = qread_command(action, params, path);
  auto value = quillmark_bridge::run_quillmark_cli(context.workspace, context.read_roots, command.subcommand,
                                                   command.args);
  if (!value) return tool_error(value.error());
  ToolOutput output;
  output.structured = std::move(*value);
  return output;
}

}  // namespace agent::tools::quillmark
