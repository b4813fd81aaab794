// One call of quillmark_write against the headless Quillmark engine: read the arguments, pick one of
// nine actions, check its fields in order, resolve the source and output paths, refuse to overwrite a
// document open in an office editor, hand large inline parameters to the engine through short-lived
// files, run the engine on a private folder of the call and move its result in below the workspace
// (quillmark_output.h). The bookkeeping around a call (snapshot, event, artifact) is the tool's.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent/tools/quillmark/quillmark_output.h"
#include "agent/tools/quillmark/quillmark_params.h"
#include "common/json.h"

namespace agent::tools::quillmark {

// The folder of the inline parameter files, inside the call's private folder: no command can plant a
// link in it, read the operations a model sends or change them before the engine reads them.
inline constexpr std::string_view kInlineDirName = "oxvantis-quillmark-inline";

struct WriteOutcome {
  // Absent for `render` and for a dry run of an apply action without `out`.
  std::optional<std::filesystem::path> output_path;
  oxv::Json value;
  // A regular file was at the output path before the engine ran.
  bool existed_before = false;
  // What the call moved in below the workspace at the output path; none when the engine wrote nothing
  // there (a dry run, `render`).
  std::optional<PublishedFile> published;
};

// One inline parameter file; the file is deleted when this goes (a failed deletion is ignored), the
// folder stays.
class TempInlineFile {
 public:
  TempInlineFile(std::filesystem::path dir, std::filesystem::path path) : dir_(std::move(dir)), path_(std::move(path)) {}
  TempInlineFile(TempInlineFile&& other) noexcept;
  TempInlineFile& operator=(TempInlineFile&&) = delete;
  TempInlineFile(const TempInlineFile&) = delete;
  ~TempInlineFile();

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// "<stem>-<pid>-<nanoseconds since the epoch>-<counter>.<extension>" in the inline folder `dir` (made
// when missing), holding `bytes`. The counter starts at 1 and is shared by the process.
agent_records::tool::ToolResult<TempInlineFile> write_inline_file(const std::filesystem::path& dir, std::string_view stem,
                                                   std::string_view extension, std::string_view bytes);
// The value written compactly, as "<stem>-….json".
agent_records::tool::ToolResult<TempInlineFile> write_inline_json(const std::filesystem::path& dir, std::string_view stem,
                                                   const oxv::Json& value);

// The read roots in their order, then `extra`.
std::vector<std::filesystem::path> roots_with(const std::vector<std::filesystem::path>& read_roots,
                                              const std::filesystem::path& extra);

// The file name `convert` writes when no `out` is given: the stem of the resolved source ("converted"
// when it has none or it is not valid text), ".", and the trimmed `to`. None when `file` or `to` is not
// given or the source does not resolve. The pre-write snapshot and the action both use this, so the
// snapshot covers the very file the engine writes, also when `file` goes through a link.
std::optional<std::string> convert_default_name(const QuillmarkWriteParams& params,
                                                const std::filesystem::path& workspace,
                                                const std::vector<std::filesystem::path>& read_roots);

// `scale` as the shortest decimal text that reads back as the same number, without exponent.
std::string scale_text(double scale);

// `pre` is the file the tool opened for its pre-write snapshot (none: no target, or none could be
// opened); an edit in place of that file copies it for the engine through the same descriptor.
agent_records::tool::ToolResult<WriteOutcome> run_write_action(const oxv::Json& args, const std::filesystem::path& workspace,
                                                const std::vector<std::filesystem::path>& read_roots,
                                                const PreWriteFile* pre = nullptr);

}  // namespace agent::tools::quillmark
