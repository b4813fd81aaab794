#include "agent/tools/document/frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/tool_context.h"
#include "agent/tools/tool_args.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/record.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::document {

const oxv::Record<PathParams>& record_fields(oxv::Of<PathParams>) {
  static const oxv::Record<PathParams> record("PathParams", {}, oxv::required("path", &PathParams::path));
  return record;
}

namespace {

std::string frame_path_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// Closes the descriptor on every way out.
struct FrameFd {
  int fd;
  ~FrameFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

oxv::Json path_params_schema(std::string_view path_description) {
  oxv::Json path = oxv::Json::object();
  path["type"] = "string";
  path["minLength"] = 1;
  path["description"] = std::string(path_description);
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = oxv::Json::object();
  schema["properties"]["path"] = std::move(path);
  schema["required"] = oxv::Json::array({"path"});
  return schema;
}

agent_records::tool::ToolResult<PathParams> parse_path_params(const oxv::Json& args) { return decode_tool_args<PathParams>(args); }

agent_records::tool::ToolResult<document_readers::InputDocument> read_document_input(const tool::ToolContext& context, std::string_view path) {
  auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, path);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const std::filesystem::path& canonical = *resolved;
  const std::string shown = frame_path_display(canonical);

  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0)
    return agent_records::tool::tool_error(fmt::format("document_input_unreadable: 无法读取 {} ({})", shown, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return agent_records::tool::tool_error(fmt::format("document_input_not_file: 不是普通文件：{}", shown));
  if (static_cast<uint64_t>(info.st_size) > document_readers::kInputMaxBytes)
    return agent_records::tool::tool_error(fmt::format("document_input_too_large: 输入超过 128 MiB：{} bytes", info.st_size));

  // Opened without waiting and checked again on the descriptor: the path may have been swapped for a
  // FIFO or a device since the metadata was read.
  auto opened = oxv::fs::open_regular_file(canonical);
  if (!opened) {
    if (opened.error().not_regular)
      return agent_records::tool::tool_error(fmt::format("document_input_not_file: 不是普通文件：{}", shown));
    return agent_records::tool::tool_error(fmt::format("document_input_unreadable: 无法打开 {} ({})", shown, opened.error().cause));
  }
  const FrameFd fd{*opened};
  auto bytes = oxv::fs::read_open_file(fd.fd, document_readers::kInputMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large)
      return agent_records::tool::tool_error("document_input_too_large: 读取期间文件增长并超过 128 MiB");
    return agent_records::tool::tool_error(fmt::format("document_input_unreadable: {}", bytes.error().cause));
  }
  document_readers::InputDocument input;
  input.path = canonical;
  input.sha256 = oxv::crypto::sha256_hex(*bytes);
  input.bytes = std::move(*bytes);
  return input;
}

}  // namespace agent::tools::document
