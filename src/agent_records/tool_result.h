// What a tool call hands back: its output (content blocks and one structured value) or its own failure.
// Kept apart from the tool interface and the call context so that readers of outside input (the document
// readers) can build results without the run machinery; tool.h and tool_context.h include it.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace agent_records::tool {

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

struct FileBlock {
  // The file's bytes as Base64; never shown to the model as text.
  std::string data;
  std::string media_type;
  std::optional<std::string> name;
  bool operator==(const FileBlock&) const = default;
};

using ContentBlock = std::variant<TextBlock, FileBlock>;

struct ToolOutput {
  std::vector<ContentBlock> blocks;
  // Structured facts for programs; null means none.
  oxv::Json structured;

  static ToolOutput text(std::string text);
  static ToolOutput text(std::string_view text);
  static ToolOutput text(const char* text) { return ToolOutput::text(std::string_view(text)); }

  // A registered artifact: any record with artifact_id, media_type, size_bytes and sha256.
  template <class ArtifactRecord>
  static ToolOutput artifact(const ArtifactRecord& record) {
    return artifact_of(record.artifact_id, record.media_type, record.size_bytes, record.sha256);
  }
  static ToolOutput artifact_of(std::string_view artifact_id, std::string_view media_type, uint64_t size_bytes,
                                std::string_view sha256);

  // Blocks one per line (files as "[文件 name (type)]"); without blocks the structured value as
  // compact JSON; else the empty text.
  std::string to_model_string() const;
};

// A tool's own failure. Only the message reaches the model; details are for programs.
struct ToolError {
  std::string message;
  std::optional<oxv::Json> details;

  ToolError() = default;
  // Keeps the message exactly as given, without details.
  explicit ToolError(std::string message_text) : message(std::move(message_text)) {}

  const std::string& display() const { return message; }
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

inline std::unexpected<ToolError> tool_error(std::string message) {
  return std::unexpected(ToolError(std::move(message)));
}

}  // namespace agent_records::tool
