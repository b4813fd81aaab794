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
#include "common/clock.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/office_open_lock.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::quillmark {
namespace {

namespace stdfs = std::filesystem;
using tool::tool_error;
using tool::ToolResult;

std::atomic<uint64_t> g_qwrite_inline_counter{0};

std::string qwrite_trimmed(const std::optional<std::string>& text) {
  return text ? std::string(oxv::text::trim(*text)) : std::string();
}

bool qwrite_is_regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// `force` lets only a sharing violation reported by the system pass; a document an office editor holds
// (its lock file, an open tab) is never overwritten, forced or not.
ToolResult<void> qwrite_check_open_lock(const stdfs::path& path, bool force) {
  const auto status = office_open_lock::check_path_open_lock(path);
  const bool sharing_only = status.locked && status.reason == "os_sharing_violation";
  if (auto checked = office_open_lock::ensure_not_open_locked(path, force && sharing_only); !checked) {
    return tool_error(checked.error());
  }
  return {};
}

// Whether the output existed, the open-lock check when it did, and its parent folder.
ToolResult<bool> qwrite_prepare_output(const stdfs::path& out, bool force, bool check_lock) {
  const bool existed = qwrite_is_regular_file(out);
  if (existed && check_lock) {
    OXV_TRY_VOID(qwrite_check_open_lock(out, force));
  }
  OXV_TRY_VOID(ensure_parent_dir(out));
  return existed;
}

ToolResult<void> qwrite_write_all(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tool_error("写入临时参数文件失败: " + std::system_category().message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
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
  std::optional<TempInlineFile> inline_file = std::nullopt;
};

struct ActionInput {
  const QuillmarkWriteParams& p;
  const std::string& action;  // trimmed
  const stdfs::path& workspace;
  const std::vector<stdfs::path>& read_roots;
};

ToolResult<WriteOutcome> qwrite_run(const ActionInput& in, EngineCall call, std::optional<stdfs::path> output,
                                    bool existed_before) {
  call.args.emplace_back("--json");
  const auto roots = call.inline_file ? roots_with(in.read_roots, call.inline_file->dir()) : in.read_roots;
  auto value = quillmark_bridge::run_quillmark_cli(in.workspace, roots, call.subcommand, call.args);
  if (!value) return tool_error(value.error());
  WriteOutcome outcome;
  outcome.output_path = std::move(output);
  outcome.existed_before = outcome.output_path && existed_before;
  outcome.value = std::move(*value);
  return outcome;
}

void qwrite_add_trimmed(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& text) {
  if (!quillmark_given(text)) return;
  args.emplace_back(flag);
  args.emplace_back(oxv::text::trim(*text));
}

ToolResult<WriteOutcome> qwrite_convert(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`convert` 需要提供源文件路径 `file`");
  OXV_TRY(auto source, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  if (!quillmark_given(p.to)) return tool_error("`convert` 需要指定目标格式 `to`");
  const std::string to = qwrite_trimmed(p.to);
  stdfs::path out;
  if (quillmark_given(p.out)) {
    OXV_TRY(out, tool::resolve_in_workspace(in.workspace, *p.out));
  } else {
    const auto name = convert_default_name(p, in.workspace, in.read_roots).value_or("converted." + to);
    OXV_TRY(out, tool::resolve_in_workspace(in.workspace, name));
  }
  OXV_TRY(const bool existed, qwrite_prepare_output(out, p.force, true));
  EngineCall call{.subcommand = "convert", .args = {qwrite_path_text(source), "--to", to, "--out", qwrite_path_text(out)}};
  qwrite_add_trimmed(call.args, "--sheet", p.sheet);
  if (p.password && !p.password->empty()) {
    call.args.emplace_back("--password");
    call.args.push_back(*p.password);
  }
  if (p.force || existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), out, existed);
}

ToolResult<WriteOutcome> qwrite_create(const ActionInput& in) {
  const auto& p = in.p;
  const std::string type = qwrite_trimmed(p.doc_type);
  if (type != "docx" && type != "xlsx" && type != "pdf" && type != "pptx") {
    return tool_error("`create` 需要指定 `doc_type` 为 docx | xlsx | pdf | pptx");
  }
  if (type == "pptx" && !p.allow_external_pptx_spec) {
    return tool_error(
        "双核路由约束：新建演示文稿或套用企业 .pptx/.potx 模板请优先调用 `office_job` (`ppt_create`)，以使用 OxVantis "
        "原生高保真母版与版式引擎；仅在用户明确要求使用 Quillmark 原始 px-spec 时才传 `allow_external_pptx_spec: "
        "true`。");
  }
  if (!quillmark_given(p.out)) return tool_error("`create` 需要指定输出路径 `out`");
  OXV_TRY(auto out, tool::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(const bool existed, qwrite_prepare_output(out, p.force, true));
  EngineCall call{.subcommand = "create", .args = {"--type", type}};
  auto from_file = [&](std::string_view flag, ToolResult<TempInlineFile> file) -> ToolResult<void> {
    if (!file) return std::unexpected(std::move(file).error());
    call.args.emplace_back(flag);
    call.args.push_back(qwrite_path_text(file->path()));
    call.inline_file.emplace(std::move(*file));
    return {};
  };
  auto from_source = [&]() -> ToolResult<void> {
    OXV_TRY(auto source, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.from));
    call.args.emplace_back("--from");
    call.args.push_back(qwrite_path_text(source));
    return {};
  };
  if (type == "docx") {
    if (p.markdown) {
      OXV_TRY_VOID(from_file("--from", write_inline_file("create-docx", "md", *p.markdown)));
    } else if (p.html) {
      OXV_TRY_VOID(from_file("--from", write_inline_file("create-docx", "html", *p.html)));
    } else if (quillmark_given(p.from)) {
      OXV_TRY_VOID(from_source());
    } else {
      return tool_error("`create(docx)` 需要提供 `markdown`、`html` 或 `from` 之一");
    }
  } else if (type == "xlsx") {
    if (p.data) {
      OXV_TRY_VOID(from_file("--from", write_inline_json("create-xlsx", *p.data)));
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
    if (p.spec) {
      OXV_TRY_VOID(from_file("--spec", write_inline_json("create-pptx-spec", *p.spec)));
    } else if (p.ops) {
      OXV_TRY_VOID(from_file("--ops", write_inline_json("create-pptx-ops", *p.ops)));
    } else {
      return tool_error("`create(pptx)` 需要提供 `spec` 或 `ops` 之一");
    }
  }
  call.args.emplace_back("--out");
  call.args.push_back(qwrite_path_text(out));
  if (p.force || existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), out, existed);
}

// The source, the output (none in a dry run in place) and whether the output existed, shared by the
// three apply actions.
struct ApplyPaths {
  stdfs::path source;
  std::optional<stdfs::path> output;
  bool existed = false;
};

ToolResult<ApplyPaths> qwrite_apply_paths(const ActionInput& in) {
  const auto& p = in.p;
  ApplyPaths paths;
  if (quillmark_given(p.out)) {
    OXV_TRY(paths.source, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
    OXV_TRY(paths.output, tool::resolve_in_workspace(in.workspace, *p.out));
  } else {
    OXV_TRY(paths.source, tool::resolve_in_workspace(in.workspace, *p.file));
    if (!p.dry_run) paths.output = paths.source;
  }
  if (paths.output) {
    OXV_TRY(paths.existed, qwrite_prepare_output(*paths.output, p.force, !p.dry_run));
  }
  return paths;
}

void qwrite_apply_tail(const QuillmarkWriteParams& p, const ApplyPaths& paths, std::vector<std::string>& args) {
  if (p.dry_run) args.emplace_back("--dry-run");
  if (p.best_effort) args.emplace_back("--best-effort");
  if (p.stop_on_error) args.emplace_back("--stop-on-error");
  if (quillmark_given(p.out) && paths.output) {
    args.emplace_back("--out");
    args.push_back(qwrite_path_text(*paths.output));
  }
  if (p.force) args.emplace_back("--force");
}

ToolResult<WriteOutcome> qwrite_docs_or_slides_apply(const ActionInput& in) {
  const auto& p = in.p;
  const std::string sub = in.action == "docs_apply" ? "docs" : "slides";
  if (!quillmark_given(p.file)) return tool_error("`" + p.action + "` 需要提供 `file`");
  if (!p.ops) return tool_error("`" + p.action + "` 需要提供 `ops` JSON 数组");
  if (!p.ops->is_array()) return tool_error("`ops` 必须是 JSON 数组");
  OXV_TRY(auto paths, qwrite_apply_paths(in));
  OXV_TRY(auto ops_file, write_inline_json(sub + "-ops", *p.ops));
  EngineCall call{.subcommand = sub,
                  .args = {"apply", qwrite_path_text(paths.source), "--ops", qwrite_path_text(ops_file.path())}};
  call.inline_file.emplace(std::move(ops_file));
  if (sub == "docs") {
    if (p.track) call.args.emplace_back("--track");
    qwrite_add_trimmed(call.args, "--author", p.author);
  }
  qwrite_apply_tail(p, paths, call.args);
  return qwrite_run(in, std::move(call), paths.output, paths.existed);
}

ToolResult<WriteOutcome> qwrite_docs_compare(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`docs_compare` 需要提供原稿路径 `file`");
  if (!quillmark_given(p.revised_file)) return tool_error("`docs_compare` 需要提供修订稿路径 `revised_file`");
  if (!quillmark_given(p.out)) return tool_error("`docs_compare` 需要提供红线输出路径 `out`");
  OXV_TRY(auto base, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  OXV_TRY(auto revised, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.revised_file));
  OXV_TRY(auto out, tool::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(const bool existed, qwrite_prepare_output(out, p.force, true));
  EngineCall call{.subcommand = "docs",
                  .args = {"compare", qwrite_path_text(base), qwrite_path_text(revised), "--out", qwrite_path_text(out)}};
  qwrite_add_trimmed(call.args, "--author", p.author);
  qwrite_add_trimmed(call.args, "--date", p.date);
  qwrite_add_trimmed(call.args, "--granularity", p.granularity);
  qwrite_add_trimmed(call.args, "--ignore", p.ignore);
  if (p.force || existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), out, existed);
}

ToolResult<WriteOutcome> qwrite_sheet_apply(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`sheet_apply` 需要提供 `file`");
  const bool ops = p.ops && p.ops->is_array();
  const bool cells = p.cells && p.cells->is_array();
  if (ops == cells) return tool_error("`sheet_apply` 必须且只能提供 `ops` 或 `cells` 之一（均为 JSON 数组）");
  OXV_TRY(auto paths, qwrite_apply_paths(in));
  EngineCall call{.subcommand = "sheet", .args = {"apply", qwrite_path_text(paths.source)}};
  qwrite_add_trimmed(call.args, "--sheet", p.sheet);
  OXV_TRY(auto file, ops ? write_inline_json("sheet-ops", *p.ops) : write_inline_json("sheet-cells", *p.cells));
  call.args.emplace_back(ops ? "--ops" : "--cells");
  call.args.push_back(qwrite_path_text(file.path()));
  call.inline_file.emplace(std::move(file));
  qwrite_apply_tail(p, paths, call.args);
  return qwrite_run(in, std::move(call), paths.output, paths.existed);
}

ToolResult<WriteOutcome> qwrite_sheet_links(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`sheet_links_modify` 需要提供 `file`");
  OXV_TRY(auto target, tool::resolve_in_workspace(in.workspace, *p.file));
  const bool existed = qwrite_is_regular_file(target);
  if (existed) {
    OXV_TRY_VOID(qwrite_check_open_lock(target, p.force));
  }
  EngineCall call{.subcommand = "sheet", .args = {"links", qwrite_path_text(target)}};
  if (p.update_links) call.args.emplace_back("--update");
  qwrite_add_trimmed(call.args, "--break", p.break_links);
  if (call.args.size() == 2) return tool_error("`sheet_links_modify` 需要指定 `update_links: true` 或 `break_links`");
  return qwrite_run(in, std::move(call), target, existed);
}

ToolResult<WriteOutcome> qwrite_merge(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`merge` 需要提供模板路径 `file`");
  if (!quillmark_given(p.out)) return tool_error("`merge` 需要提供输出路径 `out`");
  if (!p.data || !p.data->is_object()) return tool_error("`merge` 需要提供键值 JSON 对象 `data`");
  OXV_TRY(auto templ, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  OXV_TRY(auto out, tool::resolve_in_workspace(in.workspace, *p.out));
  OXV_TRY(const bool existed, qwrite_prepare_output(out, p.force, true));
  OXV_TRY(auto data, write_inline_json("merge-data", *p.data));
  EngineCall call{.subcommand = "merge",
                  .args = {qwrite_path_text(templ), "--data", qwrite_path_text(data.path()), "--out",
                           qwrite_path_text(out)}};
  call.inline_file.emplace(std::move(data));
  if (p.strict) call.args.emplace_back("--strict");
  if (p.force || existed) call.args.emplace_back("--force");
  return qwrite_run(in, std::move(call), out, existed);
}

ToolResult<WriteOutcome> qwrite_render(const ActionInput& in) {
  const auto& p = in.p;
  if (!quillmark_given(p.file)) return tool_error("`render` 需要提供 `file`");
  if (!quillmark_given(p.out)) return tool_error("`render` 需要提供输出目录 `out`");
  OXV_TRY(auto source, tool::resolve_in_read_roots(in.workspace, in.read_roots, *p.file));
  OXV_TRY(auto folder, tool::resolve_in_workspace(in.workspace, *p.out));
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return tool_error("创建渲染目录失败: " + ec.message());
  EngineCall call{.subcommand = "render", .args = {qwrite_path_text(source), "--out", qwrite_path_text(folder)}};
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
  return qwrite_run(in, std::move(call), std::nullopt, false);
}

}  // namespace

TempInlineFile::TempInlineFile(TempInlineFile&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::exchange(other.path_, stdfs::path())) {}

TempInlineFile::~TempInlineFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  stdfs::remove(path_, ignored);
}

ToolResult<TempInlineFile> write_inline_file(std::string_view stem, std::string_view extension,
                                             std::string_view bytes) {
  auto base = oxv::fs::private_temp_dir();
  if (!base) return tool_error("创建临时参数目录失败: " + base.error());
  const stdfs::path dir = *base / kInlineDirName;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return tool_error("创建临时参数目录失败: " + ec.message());
  const uint64_t counter = g_qwrite_inline_counter.fetch_add(1) + 1;
  std::string name(stem);
  name += "-" + std::to_string(::getpid()) + "-" + std::to_string(oxv::clock::now_ns()) + "-" +
          std::to_string(counter) + ".";
  name += extension;
  stdfs::path path = dir / name;
  OXV_TRY_VOID(qwrite_write_all(path, bytes));
  return TempInlineFile(dir, std::move(path));
}

ToolResult<TempInlineFile> write_inline_json(std::string_view stem, const oxv::Json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, oxv::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return tool_error(std::string("序列化内联 JSON 失败: ") + e.what());
  }
  return write_inline_file(stem, "json", text);
}

ToolResult<void> ensure_parent_dir(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return tool_error("创建输出目录失败 " + parent.string() + ": " + ec.message());
  return {};
}

std::vector<stdfs::path> roots_with(const std::vector<stdfs::path>& read_roots, const stdfs::path& extra) {
  std::vector<stdfs::path> roots = read_roots;
  roots.push_back(extra);
  return roots;
}

std::optional<std::string> convert_default_name(const QuillmarkWriteParams& params, const stdfs::path& workspace,
                                                const std::vector<stdfs::path>& read_roots) {
  if (!quillmark_given(params.file) || !quillmark_given(params.to)) return std::nullopt;
  auto source = tool::resolve_in_read_roots(workspace, read_roots, *params.file);
  if (!source) return std::nullopt;
  std::string stem = source->stem().string();
  if (stem.empty() || oxv::text::to_valid_utf8(stem) != stem) stem = "converted";
  return stem + "." + qwrite_trimmed(params.to);
}

std::string scale_text(double scale) {
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), scale, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(scale);
  return std::string(buffer.data(), end);
}

ToolResult<WriteOutcome> run_write_action(const oxv::Json& args, const stdfs::path& workspace,
                                          const std::vector<stdfs::path>& read_roots) {
  OXV_TRY(const auto params, decode_tool_args<QuillmarkWriteParams>(args));
  const std::string action = qwrite_trimmed(params.action);
  const ActionInput in{params, action, workspace, read_roots};
  if (action == "convert") return qwrite_convert(in);
  if (action == "create") return qwrite_create(in);
  if (action == "docs_apply" || action == "slides_apply") return qwrite_docs_or_slides_apply(in);
  if (action == "docs_compare") return qwrite_docs_compare(in);
  if (action == "sheet_apply") return qwrite_sheet_apply(in);
  if (action == "sheet_links_modify") return qwrite_sheet_links(in);
  if (action == "merge") return qwrite_merge(in);
  if (action == "render") return qwrite_render(in);
  return tool_error("未知的 `quillmark_write` action: `" + action + "`");
}

}  // namespace agent::tools::quillmark
