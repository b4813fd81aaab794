/*
 * Carries out one document action by building an argument list for the headless engine and running
 * it on a folder private to the call. run_write_action decodes the arguments, picks a handler by
 * the action's name and makes that folder. The handler checks its fields, resolves source and
 * output, and fills an EngineCall and an EngineOutput. qwrite_run takes both, runs the engine,
 * moves the result below the workspace and rewrites private paths in the answer. Large parameters
 * travel as files owned by the EngineCall, so they outlast the engine run. A failing step returns
 * a ToolResult error and the later steps do not run.
 */
#include "agent/tools/quillmark/quillmark_write_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "agent/quillmark_bridge/runner.h"
#include "agent/tools/tool_args.h"
#include "common/beneath.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"

namespace agent::tools::quillmark {
namespace {

namespace stdfs = std::filesystem;
using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

// Atomic because calls on several threads may draw from it at once; it keeps two file names apart
// even when the process id and the clock reading are the same.
std::atomic<uint64_t> g_qwrite_inline_counter{0};

// An absent value becomes an empty string, so callers can compare or append the result without
// testing the optional first.
std::string qwrite_trimmed(const std::optional<std::string>& text) {
  return text ? std::string(oxv::text::trim(*text)) : std::string();
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and mode 0600
// keeps a newly created file to its owner.
ToolResult<void> qwrite_write_all(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tool_error("写入临时参数文件失败: " + std::system_category().message(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked. With 10 bytes and a first result of 4, the next round
  // writes the remaining 6 from offset 4; an interrupted call is repeated from the same offset.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the cleanup below, because close and remove can change errno and the message
      // would then name the wrong cause.
      const int err = errno;
      ::close(fd);
      // No TempInlineFile owns the path yet, so a partly written file has to be removed here.
      std::error_code ignored;
      stdfs::remove(path, ignored);
      return tool_error("写入临时参数文件失败: " + std::system_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

std::string qwrite_path_text(const stdfs::path& path) { return path.string(); }

// What an action hands to the engine.
struct EngineCall {
  std::string subcommand;
  std::vector<std::string> args;
  // Kept in the call so that the file lives as long as the call does. qwrite_run takes the call by
  // value, and the file is deleted when that parameter goes, after the engine has finished.
  std::optional<TempInlineFile> inline_file = std::nullopt;
};

// Where the engine's result goes: a file output (also an edit in place, whose private copy the engine
// rewrites), or the folder of a render.
struct EngineOutput {
  // The handlers set either this or `folder`; qwrite_run looks at this one first.
  std::optional<PreparedOutput> file = std::nullopt;
  // The file is the outcome's output path and is published; not for a dry run in place.
  bool reported = true;
  std::optional<path_guard::WorkspaceTarget> folder = std::nullopt;
};

// Holds references and a pointer, no copies. It is valid while the locals of run_write_action
// exist, so a handler must not store it beyond its own return.
struct ActionInput {
  const QuillmarkWriteParams& p;
  const std::string& action;  // trimmed
  const stdfs::path& workspace;
  const std::vector<stdfs::path>& read_roots;
  const PreWriteFile* pre;
  // The call's private folder ("out" where the engine writes, the inline folder), removed with the call.
  const stdfs::path& private_root;
  const stdfs::path& out_dir;
};

// A sibling of the output folder rather than a child, so publishing a rendered folder does not
// carry parameter files into the workspace.
stdfs::path qwrite_inline_dir(const ActionInput& in) { return in.private_root / kInlineDirName; }

// Runs the engine, then moves what it wrote in below the workspace; a refused move fails the call and
// leaves the workspace as it was. The answer names the workspace places, not the private ones.
ToolResult<WriteOutcome> qwrite_run(const ActionInput& in, EngineCall call, EngineOutput output) {
  call.args.emplace_back("--json");
  // The runner gets the caller's read roots plus the private places this call uses: the output
  // folder, which also holds the copy for an edit in place, and the inline folder when there is a
  // parameter file.
  std::vector<stdfs::path> roots = roots_with(in.read_roots, in.out_dir);
  if (call.inline_file) roots.push_back(call.inline_file->dir());
  auto value = quillmark_bridge::run_quillmark_cli(in.workspace, roots, call.subcommand, call.args);
  // An engine failure returns before any publishing step, so no result is moved into the
  // workspace.
  if (!value) return tool_error(value.error());
  WriteOutcome outcome;
  // The workspace folder that stands in for the private output folder in the engine's answer. For
  // a target /ws/a/b.docx it is /ws/a; for a render it is the target folder itself.
  stdfs::path shown;
  if (output.file) {
    shown = output.file->target.path.parent_path();
    // A dry run in place skips this block: the outcome keeps no output path and the private copy
    // goes with the scratch folder. `shown` is already set, so private paths in its answer are
    // still rewritten.
    if (output.reported) {
      OXV_TRY(outcome.published, publish_file(*output.file));
      outcome.output_path = output.file->target.path;
      outcome.existed_before = output.file->existed;
    }
  } else if (output.folder) {
    OXV_TRY_VOID(publish_folder(*output.folder, in.out_dir));
    shown = output.folder->path;
  }
  if (!shown.empty()) show_private_paths(*value, in.out_dir, shown);
  outcome.value = std::move(*value);
  return outcome;
}

// Flag and value are added together or not at all, as two separate arguments. A sheet of " Q1 "
// becomes "--sheet" followed by "Q1".
void qwrite_add_trimmed(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& text) {
  if (!quillmark_given(text)) return;
  args.emplace_back(flag);
  args.emplace_back(oxv::text::trim(*text));
}

ToolResult<WriteOutcome> qwrite_convert(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`convert` 需要提供源文件路径 `file`");
  // A source may lie in any read root, while the output below must resolve inside the workspace.
  // The other handlers with a separate output draw the same line.
  OXV_TRY(auto source, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  if (!quillmark_given(p.to)) return tool_error("`convert` 需要指定目标格式 `to`");
  const std::string to = qwrite_trimmed(p.to);
  stdfs::path out;
  if (quillmark_given(p.out)) {
    OXV_TRY(out, path_guard::resolve_in_workspace(in.workspace, *p.out));
  } else {
    // The name has no folder part, so the source's own folder plays no role: docs/report.docx with
    // `to` "pdf" gives "report.pdf", resolved against the workspace. The fallback covers a source
    // that no longer resolves on this second look.
    const auto name = convert_default_name(p, in.workspace, in.read_roots).value_or("converted." + to);
    OXV_TRY(out, path_guard::resolve_in_workspace(in.workspace, name));
  }
  OXV_TRY(auto prepared, prepare_file_output(in.workspace, out, in.out_dir, p.force, true));
  EngineCall call{.subcommand = "convert",
                  .args = {qwrite_path_text(source), "--to", to, "--out", qwrite_path_text(prepared.engine_path)}};
  qwrite_add_trimmed(call.args, "--sheet", p.sheet);
  // Unlike the other text options the password is not trimmed, since blanks at its ends may belong
  // to it.
  if (p.password && !p.password->empty()) {
    call.args.emplace_back("--password");
    call.args.push_back(*p.password);
  }
  // Whether the output may be replaced was settled by prepare_file_output above. An existing file
  // therefore adds the flag even when the caller did not set `force`.
  if (p.force || prepared.existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), {.file = std::move(prepared)});
}

ToolResult<WriteOutcome> qwrite_create(const ActionInput& in) {
  const auto& p = in.p;
  const std::string type = qwrite_trimmed(p.doc_type);
  // The match is exact after trimming: " docx " is accepted and "DOCX" is refused. The last branch
  // below relies on this check, because it treats whatever is left as pptx.
  if (type != "docx" && type != "xlsx" && type != "pdf" && type != "pptx") {
    return tool_error("`create` 需要指定 `doc_type` 为 docx | xlsx | pdf | pptx");
  }
  // Checked before `out` and the content fields, so a caller who should use the other tool learns
  // that first and not after correcting fields.
  if (type == "pptx" && !p.allow_external_pptx_spec) {
    return tool_error(
        "双核路由约束：新建演示文稿或套用企业 .pptx/.potx 模板请优先调用 `office_job` (`ppt_create`)，以使用 OxVantis "
        "原生高保真母版与版式引擎；仅在用户明确要求使用 Quillmark 原始 px-spec 时才传 `allow_external_pptx_spec: "
        "true`。");
  }
  if (!quillmark_given(p.out)) return tool_error("`create` 需要指定输出路径 `out`");
  OXV_TRY(auto out, path_guard::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(auto prepared, prepare_file_output(in.workspace, out, in.out_dir, p.force, true));
  EngineCall call{.subcommand = "create", .args = {"--type", type}};
  const stdfs::path inline_dir = qwrite_inline_dir(in);
  // Takes the result of writing a parameter file, so one helper both passes on a write error and
  // hands a good file over to the call.
  auto from_file = [&](std::string_view flag, ToolResult<TempInlineFile> file) -> ToolResult<void> {
    if (!file) return std::unexpected(std::move(file).error());
    call.args.emplace_back(flag);
    // The path must be copied into the arguments before the move below, because moving a
    // TempInlineFile empties its path.
    call.args.push_back(qwrite_path_text(file->path()));
    call.inline_file.emplace(std::move(*file));
    return {};
  };
  // Dereferences `from` without a test; each branch that calls it has checked the field first.
  auto from_source = [&]() -> ToolResult<void> {
    OXV_TRY(auto source, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.from));
    call.args.emplace_back("--from");
    call.args.push_back(qwrite_path_text(source));
    return {};
  };
  if (type == "docx") {
    // The order of the tests decides when several sources are given: markdown, then html, then
    // `from`. Markdown and html are tested for presence alone, so an empty markdown string still
    // wins over a given `from`.
    if (p.markdown) {
      OXV_TRY_VOID(from_file("--from", write_inline_file(inline_dir, "create-docx", "md", *p.markdown)));
    } else if (p.html) {
      OXV_TRY_VOID(from_file("--from", write_inline_file(inline_dir, "create-docx", "html", *p.html)));
    } else if (quillmark_given(p.from)) {
      OXV_TRY_VOID(from_source());
    } else {
      return tool_error("`create(docx)` 需要提供 `markdown`、`html` 或 `from` 之一");
    }
  } else if (type == "xlsx") {
    // Inline `data` takes precedence over `from`. The header and decimal options below are added
    // for either source, but for no other document type.
    if (p.data) {
      OXV_TRY_VOID(from_file("--from", write_inline_json(inline_dir, "create-xlsx", *p.data)));
    } else if (quillmark_given(p.from)) {
      OXV_TRY_VOID(from_source());
    } else {
      return tool_error("`create(xlsx)` 需要提供 `data` 或 `from` 之一");
    }
    if (p.header) call.args.emplace_back("--header");
    if (p.decimal && !p.decimal->empty()) {
      call.args.emplace_back("--decimal");
      call.args.push_back(*p.decimal);
    }
  } else if (type == "pdf") {
    if (!quillmark_given(p.from)) return tool_error("`create(pdf)` 需要提供源文档 `from`");
    OXV_TRY_VOID(from_source());
  } else {
    // Presentations use a flag of their own for each kind of input, "--spec" or "--ops", where the
    // other types use "--from"; a given `spec` hides `ops`.
    if (p.spec) {
      OXV_TRY_VOID(from_file("--spec", write_inline_json(inline_dir, "create-pptx-spec", *p.spec)));
    } else if (p.ops) {
      OXV_TRY_VOID(from_file("--ops", write_inline_json(inline_dir, "create-pptx-ops", *p.ops)));
    } else {
      return tool_error("`create(pptx)` 需要提供 `spec` 或 `ops` 之一");
    }
  }
  call.args.emplace_back("--out");
  call.args.push_back(qwrite_path_text(prepared.engine_path));
  if (p.force || prepared.existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), {.file = std::move(prepared)});
}

// The source the engine reads and its output, shared by the three apply actions. With `out`, the source
// is read where it is and the output is prepared below the workspace; an edit in place gives the engine
// a private copy of the workspace file, which is its output too (reported and published unless a dry
// run).
struct ApplyPaths {
  stdfs::path source;
  EngineOutput output;
};

// Callers must have checked `file`, which is dereferenced in both branches. The result is used
// twice: the source goes into the engine's arguments and the output into qwrite_run.
ToolResult<ApplyPaths> qwrite_apply_paths(const ActionInput& in) {
  const auto& p = in.p;
  ApplyPaths paths;
  if (quillmark_given(p.out)) {
    OXV_TRY(paths.source, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
    OXV_TRY(auto out, path_guard::resolve_in_workspace(in.workspace, *p.out));
    // The last argument is false in a dry run and true in the actions that have none. `reported`
    // keeps its default here, so a dry run with `out` still names its output path.
    OXV_TRY(paths.output.file, prepare_file_output(in.workspace, out, in.out_dir, p.force, !p.dry_run));
  } else {
    // An edit in place writes the file back, so the file must resolve inside the workspace; a read
    // root is not enough.
    OXV_TRY(auto file, path_guard::resolve_in_workspace(in.workspace, *p.file));
    OXV_TRY(auto opened, open_in_place(in.workspace, file, in.pre, p.force, !p.dry_run));
    OXV_TRY(paths.output.file, copy_in_place(std::move(opened), in.out_dir));
    // Set after the copy, because the engine is to read and rewrite the private copy and not the
    // workspace file. Only publish_file brings the change back.
    paths.source = paths.output.file->engine_path;
    paths.output.reported = !p.dry_run;
  }
  return paths;
}

void qwrite_apply_tail(const QuillmarkWriteParams& p, const ApplyPaths& paths, std::vector<std::string>& args) {
  if (p.dry_run) args.emplace_back("--dry-run");
  if (p.best_effort) args.emplace_back("--best-effort");
  if (p.stop_on_error) args.emplace_back("--stop-on-error");
  // Without `out` no output flag is passed, and the engine rewrites the source it was given, which
  // is then the private copy.
  if (quillmark_given(p.out)) {
    args.emplace_back("--out");
    args.push_back(qwrite_path_text(paths.output.file->engine_path));
  }
  if (p.force) args.emplace_back("--force");
}

ToolResult<WriteOutcome> qwrite_docs_or_slides_apply(const ActionInput& in) {
  const auto& p = in.p;
  // qwrite_pick sends two actions here, so anything other than "docs_apply" is "slides_apply". The
  // value serves as the engine's subcommand and as the stem of the parameter file.
  const std::string sub = in.action == "docs_apply" ? "docs" : "slides";
  if (!quillmark_given(p.file)) return tool_error("`" + p.action + "` 需要提供 `file`");
  if (!p.ops) return tool_error("`" + p.action + "` 需要提供 `ops` JSON 数组");
  if (!p.ops->is_array()) return tool_error("`ops` 必须是 JSON 数组");
  OXV_TRY(auto paths, qwrite_apply_paths(in));
  OXV_TRY(auto ops_file, write_inline_json(qwrite_inline_dir(in), sub + "-ops", *p.ops));
  EngineCall call{.subcommand = sub,
                  .args = {"apply", qwrite_path_text(paths.source), "--ops", qwrite_path_text(ops_file.path())}};
  call.inline_file.emplace(std::move(ops_file));
  // Tracking and author are passed for documents alone; for slides the two fields have no effect.
  if (sub == "docs") {
    if (p.track) call.args.emplace_back("--track");
    qwrite_add_trimmed(call.args, "--author", p.author);
  }
  qwrite_apply_tail(p, paths, call.args);
  return qwrite_run(in, std::move(call), std::move(paths.output));
}

ToolResult<WriteOutcome> qwrite_docs_compare(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`docs_compare` 需要提供原稿路径 `file`");
  if (!quillmark_given(p.revised_file)) return tool_error("`docs_compare` 需要提供修订稿路径 `revised_file`");
  if (!quillmark_given(p.out)) return tool_error("`docs_compare` 需要提供红线输出路径 `out`");
  OXV_TRY(auto base, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  OXV_TRY(auto revised, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.revised_file));
  OXV_TRY(auto out, path_guard::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(auto prepared, prepare_file_output(in.workspace, out, in.out_dir, p.force, true));
  // The two files are positional, with the original first and the revision second; swapping them
  // would turn the comparison round.
  EngineCall call{.subcommand = "docs",
                  .args = {"compare", qwrite_path_text(base), qwrite_path_text(revised), "--out",
                           qwrite_path_text(prepared.engine_path)}};
  qwrite_add_trimmed(call.args, "--author", p.author);
  // Date, granularity and ignore are passed on as trimmed text without a check here, so a value
  // the engine does not accept shows up as an engine error.
  qwrite_add_trimmed(call.args, "--date", p.date);
  qwrite_add_trimmed(call.args, "--granularity", p.granularity);
  qwrite_add_trimmed(call.args, "--ignore", p.ignore);
  if (p.force || prepared.existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), {.file = std::move(prepared)});
}

ToolResult<WriteOutcome> qwrite_sheet_apply(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`sheet_apply` 需要提供 `file`");
  const bool ops = p.ops && p.ops->is_array();
  const bool cells = p.cells && p.cells->is_array();
  // Equal flags mean that both arrays or neither were given. A value that is not an array counts
  // as not given: `ops` as an object beside `cells` as an array runs with the cells.
  if (ops == cells) return tool_error("`sheet_apply` 必须且只能提供 `ops` 或 `cells` 之一（均为 JSON 数组）");
  OXV_TRY(auto paths, qwrite_apply_paths(in));
  EngineCall call{.subcommand = "sheet", .args = {"apply", qwrite_path_text(paths.source)}};
  qwrite_add_trimmed(call.args, "--sheet", p.sheet);
  const stdfs::path inline_dir = qwrite_inline_dir(in);
  // Just the chosen side is evaluated, so one file is written, and the check above ensures that
  // the optional dereferenced there holds an array.
  OXV_TRY(auto file, ops ? write_inline_json(inline_dir, "sheet-ops", *p.ops)
                         : write_inline_json(inline_dir, "sheet-cells", *p.cells));
  call.args.emplace_back(ops ? "--ops" : "--cells");
  call.args.push_back(qwrite_path_text(file.path()));
  call.inline_file.emplace(std::move(file));
  qwrite_apply_tail(p, paths, call.args);
  return qwrite_run(in, std::move(call), std::move(paths.output));
}

// The workbook is edited as a private copy, so its links to other workbooks, written relative to its
// own folder, are resolved from the workspace folder it lies in ("--links-from").
ToolResult<WriteOutcome> qwrite_sheet_links(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`sheet_links_modify` 需要提供 `file`");
  OXV_TRY(auto target, path_guard::resolve_in_workspace(in.workspace, *p.file));
  OXV_TRY(auto opened, open_in_place(in.workspace, target, in.pre, p.force, true));
  // Collected apart from the main arguments so that an empty list shows that no change was asked
  // for. Both may be combined: `update_links` with `break_links` "a.xlsx" gives "--update --break
  // a.xlsx".
  std::vector<std::string> changes;
  if (p.update_links) changes.emplace_back("--update");
  qwrite_add_trimmed(changes, "--break", p.break_links);
  if (changes.empty()) return tool_error("`sheet_links_modify` 需要指定 `update_links: true` 或 `break_links`");
  // Taken before `opened` is moved into copy_in_place. Afterwards the engine path points into the
  // private folder, where relative links would lead elsewhere.
  const stdfs::path folder = opened.target.path.parent_path();
  OXV_TRY(auto prepared, copy_in_place(std::move(opened), in.out_dir));
  EngineCall call{.subcommand = "sheet", .args = {"links", qwrite_path_text(prepared.engine_path)}};
  call.args.insert(call.args.end(), changes.begin(), changes.end());
  call.args.emplace_back("--links-from");
  call.args.push_back(qwrite_path_text(folder));
  return qwrite_run(in, std::move(call), {.file = std::move(prepared)});
}

ToolResult<WriteOutcome> qwrite_merge(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`merge` 需要提供模板路径 `file`");
  if (!quillmark_given(p.out)) return tool_error("`merge` 需要提供输出路径 `out`");
  // Merging fills in values by key, so an array or a single value is refused before any path is
  // resolved.
  if (!p.data || !p.data->is_object()) return tool_error("`merge` 需要提供键值 JSON 对象 `data`");
  OXV_TRY(auto templ, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  OXV_TRY(auto out, path_guard::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(auto prepared, prepare_file_output(in.workspace, out, in.out_dir, p.force, true));
  OXV_TRY(auto data, write_inline_json(qwrite_inline_dir(in), "merge-data", *p.data));
  EngineCall call{.subcommand = "merge",
                  .args = {qwrite_path_text(templ), "--data", qwrite_path_text(data.path()), "--out",
                           qwrite_path_text(prepared.engine_path)}};
  // The arguments already hold a copy of the path, so the file can be moved into the call, which
  // keeps it on disk during the run.
  call.inline_file.emplace(std::move(data));
  if (p.strict) call.args.emplace_back("--strict");
  if (p.force || prepared.existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), {.file = std::move(prepared)});
}

// The pages are rendered into the call's private folder and copied into the workspace folder afterwards.
ToolResult<WriteOutcome> qwrite_render(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`render` 需要提供 `file`");
  if (!quillmark_given(p.out)) return tool_error("`render` 需要提供输出目录 `out`");
  OXV_TRY(auto source, path_guard::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  OXV_TRY(auto resolved, path_guard::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(auto folder, path_guard::workspace_target_of(in.workspace, resolved));
  // Made before the engine starts, so a target that cannot be created fails the call without the
  // cost of a render. A link met on the way gets the path guard's own refusal; other causes are
  // reported with the path as valid UTF-8.
  if (auto made = folder.root.make_dirs(folder.relative); !made) {
    if (made.error().link_met()) return std::unexpected(path_guard::beneath_refusal(folder, made.error(), "创建渲染目录失败"));
    return tool_error("创建渲染目录失败: " + oxv::text::to_valid_utf8(folder.path.native()) + ": " + made.error().cause());
  }
  // The engine writes straight into the private output folder. No single file is prepared, so the
  // outcome carries no output path and qwrite_run publishes the folder as a whole.
  EngineCall call{.subcommand = "render", .args = {qwrite_path_text(source), "--out", qwrite_path_text(in.out_dir)}};
  if (p.page) {
    call.args.emplace_back("--page");
    call.args.push_back(std::to_string(*p.page));
  }
  if (p.scale) {
    call.args.emplace_back("--scale");
    call.args.push_back(scale_text(*p.scale));
  }
  qwrite_add_trimmed(call.args, "--el", p.el);
  if (p.grid) call.args.emplace_back("--grid");
  return qwrite_run(in, std::move(call), {.folder = std::move(folder)});
}

using QwriteAction = ToolResult<WriteOutcome> (*)(const ActionInput&);

// Names are compared exactly, so the caller trims first. A null result means an unknown action and
// must be tested before the call; a new action needs its entry here as well as a handler.
QwriteAction qwrite_pick(const std::string& action) {
  if (action == "convert") return qwrite_convert;
  if (action == "create") return qwrite_create;
  if (action == "docs_apply" || action == "slides_apply") return qwrite_docs_or_slides_apply;
  if (action == "docs_compare") return qwrite_docs_compare;
  if (action == "sheet_apply") return qwrite_sheet_apply;
  if (action == "sheet_links_modify") return qwrite_sheet_links;
  if (action == "merge") return qwrite_merge;
  if (action == "render") return qwrite_render;
  return nullptr;
}

}  // namespace

// The exchange guarantees an empty path in the source. A plain move leaves a valid but unspecified
// value, and the source's destructor could then delete the file before the engine reads it.
TempInlineFile::TempInlineFile(TempInlineFile&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::exchange(other.path_, stdfs::path())) {}

TempInlineFile::~TempInlineFile() {
  // An empty path marks an object that was moved from and owns no file.
  if (path_.empty()) return;
  std::error_code ignored;
  stdfs::remove(path_, ignored);
}

ToolResult<TempInlineFile> write_inline_file(const stdfs::path& dir, std::string_view stem, std::string_view extension,
                                             std::string_view bytes) {
  // A folder left by an earlier parameter file of the same call is accepted. mkdir creates the
  // last component alone, so the parent folder must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return tool_error("创建临时参数目录失败: " + std::system_category().message(errno));
  const uint64_t counter = g_qwrite_inline_counter.fetch_add(1) + 1;
  std::string name(stem);
  name += "-" + std::to_string(::getpid()) + "-" + std::to_string(oxv::clock::now_ns()) + "-" +
          std::to_string(counter) + ".";
  name += extension;
  stdfs::path path = dir / name;
  // The owning object is created after a complete write; if the write fails, qwrite_write_all has
  // already cleaned up.
  OXV_TRY_VOID(qwrite_write_all(path, bytes));
  return TempInlineFile(dir, std::move(path));
}

ToolResult<TempInlineFile> write_inline_json(const stdfs::path& dir, std::string_view stem, const oxv::Json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, oxv::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return tool_error(std::string("序列化内联 JSON 失败: ") + e.what());
  }
  return write_inline_file(dir, stem, "json", text);
}

std::vector<stdfs::path> roots_with(const std::vector<stdfs::path>& read_roots, const stdfs::path& extra) {
  std::vector<stdfs::path> roots = read_roots;
  roots.push_back(extra);
  return roots;
}

std::optional<std::string> convert_default_name(const QuillmarkWriteParams& params, const stdfs::path& workspace,
                                                const std::vector<stdfs::path>& read_roots) {
  if (!quillmark_given(params.file) || !quillmark_given(params.to)) return std::nullopt;
  auto source = path_guard::resolve_in_read_roots(workspace, read_roots, *params.file);
  if (!source) return std::nullopt;
  // Just the last extension is dropped: "archive.tar.gz" with `to` "pdf" gives "archive.tar.pdf".
  std::string stem = source->stem().string();
  // The stem counts as valid text when the conversion to valid UTF-8 leaves it unchanged.
  if (stem.empty() || oxv::text::to_valid_utf8(stem) != stem) stem = "converted";
  return stem + "." + qwrite_trimmed(params.to);
}

std::string scale_text(double scale) {
  // Fixed notation can be long: the largest double has 309 digits before the point and tiny ones
  // need over 320 places after it. 400 characters hold both.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), scale, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(scale);
  // to_chars writes no terminating zero, so the length comes from `end`. A scale of 1.5 gives
  // "1.5" and 2.0 gives "2".
  return std::string(buffer.data(), end);
}

ToolResult<WriteOutcome> run_write_action(const oxv::Json& args, const stdfs::path& workspace,
                                          const std::vector<stdfs::path>& read_roots, const PreWriteFile* pre) {
  OXV_TRY(const auto params, decode_tool_args<QuillmarkWriteParams>(args));
  const std::string action = qwrite_trimmed(params.action);
  const QwriteAction run = qwrite_pick(action);
  // Tested before the scratch folder is made, so an unknown action touches no files.
  if (run == nullptr) return tool_error("未知的 `quillmark_write` action: `" + action + "`");
  // The engine writes only here; the folder goes, with whatever was not moved in, when the call returns.
  auto scratch = oxv::fs::PrivateScratch::make("quillmark-write");
  if (!scratch) return tool_error("创建引擎私有输出目录失败: " + scratch.error());
  const stdfs::path out_dir = scratch->path() / "out";
  // The scratch folder is new, so an existing "out" is an error here, unlike the inline folder,
  // which may be met again.
  if (::mkdir(out_dir.c_str(), 0700) != 0)
    return tool_error("创建引擎私有输出目录失败: " + std::system_category().message(errno));
  // The handler runs to its end while `params`, `action`, `scratch` and `out_dir` are alive, as
  // the references need. Parameter files are deleted inside the handler, before the scratch folder
  // goes.
  const ActionInput in{params, action, workspace, read_roots, pre, scratch->path(), out_dir};
  return run(in);
}

}  // namespace agent::tools::quillmark
