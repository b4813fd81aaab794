// Source-preserving round trip of a converted PPTD project: the retained source package and its
// manifest, the safe text payloads of single-run shapes, and the export that writes a new PPTX in which
// only the bound texts changed and every other byte is the source's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptd/convert/context.h"
#include "pptd/workspace_hold.h"

namespace pptd::roundtrip {

inline constexpr uint64_t kMaxPackageBytes = 134217728;  // 128 MiB
inline constexpr uint64_t kMaxProjectFileBytes = 20971520;  // 20 MiB

// ---- safe source text payloads ----

// The one text payload of a shape: decoded text and the byte range between the text element's tags.
struct TextSpan {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool preserve = false;
};

struct TextPayloadPair {
  std::string old_payload;
  std::string new_payload;
};

struct SourceTextEdit {
  TextSpan span;
  std::string payload;
};

oxv::Result<std::optional<std::string>> unique_attribute(std::string_view start_tag, std::string_view name);
oxv::Result<TextSpan> locate_source_text(std::string_view part, std::string_view shape_id);
oxv::Result<TextPayloadPair> diff_text_payload(std::string_view old_text, std::string_view new_text);
oxv::Result<std::string> apply_text_edits(std::string_view part, std::vector<SourceTextEdit> edits);
bool has_safe_edges(std::string_view payload, bool preserve);
// The five predefined entities and character references to valid characters, nothing else.
oxv::Result<std::string> decode_references(std::string_view raw);

// ---- retained material ----

bool is_plain_relative_path(std::string_view text);
std::string sha256_hex(std::string_view bytes);
oxv::Result<std::string> read_project_file(const std::filesystem::path& root, std::string_view relative,
                                           uint64_t limit);
oxv::Result<oxv::Json> parse_json_baseline(std::string_view bytes);
oxv::Result<std::vector<oxv::Json>> package_part_inventory(std::string_view bytes);
oxv::Result<std::vector<std::string>> list_media_files(const std::filesystem::path& root);
oxv::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// `before_file`, when given, is asked before each page is bound and before each file is recorded; its
// failure ends the retention with its message.
oxv::Result<oxv::Json> retain_source_package(const std::filesystem::path& source_path,
                                             const std::filesystem::path& project_root,
                                             const std::string& source_sha256,
                                             const std::vector<pptd::convert::TextBinding>& bindings,
                                             const std::function<oxv::Status()>& before_file = {});
// The same for the source the conversion holds open as `source_fd`: its bytes are read again through that
// descriptor, never by the source's name, so the file retained is the file converted.
oxv::Result<oxv::Json> retain_source_package_from(int source_fd, const std::filesystem::path& project_root,
                                                  const std::string& source_sha256,
                                                  const std::vector<pptd::convert::TextBinding>& bindings,
                                                  const std::function<oxv::Status()>& before_file = {});

// ---- export ----

bool is_exact_number(const oxv::Json& value);
bool json_semantic_eq(const oxv::Json& a, const oxv::Json& b);
// Publishes `bytes` as the new file `name` in `folder` (held open; `shown` is its path, for messages):
// a temporary sibling created new, written and synced, hard-linked at the name (never replacing
// anything), then removed. Returns the published path.
oxv::Result<std::filesystem::path> publish_new_output(const oxv::fs::BeneathDir& folder,
                                                      const std::filesystem::path& shown, const std::string& name,
                                                      std::string_view bytes);
// `workspace`, when given, is where the output must lie: its folder is opened below it with no link
// followed, and the output is published through that folder.
oxv::Result<oxv::Json> export_source_preserving(const std::filesystem::path& entry, const std::filesystem::path& output,
                                                const pptd::WorkspaceHold& workspace = {});
oxv::Result<oxv::Json> export_roundtrip_if_current(const std::filesystem::path& entry,
                                                   const std::filesystem::path& output,
                                                   const std::string& expected_revision,
                                                   const pptd::WorkspaceHold& workspace = {});

}  // namespace pptd::roundtrip
