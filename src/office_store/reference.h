// Reference material of a session: the files and folders a user attached so the agent may read them,
// and the presentation templates deck generation must use. Here: the stored record, the listing, the
// read roots the file tools receive and the reference section of a run's prompt. The agent-run worker
// and the workspace lookups call these.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/store.h"

namespace office_store {

inline constexpr std::string_view kDefaultReferencePurpose = "reference";
inline constexpr std::size_t kReferenceContextMaxChars = 6000;

struct ReferenceEntry {
  std::string id;
  std::string session_id;
  std::string path;
  std::string kind;
  std::string purpose{kDefaultReferencePurpose};
  std::string title;
  std::string summary;
  std::string excerpt;  // left out when empty
  std::vector<std::string> sample_paths;
  std::vector<std::string> image_paths;
  std::vector<std::string> text_samples;
  uint64_t size_bytes = 0;
  bool template_selected = false;
  std::optional<oxv::Json> template_options;
  std::optional<oxv::Json> template_probe;
  TimePair time;

  oxv::Json to_json_value() const { return oxv::encode(*this); }
  bool operator==(const ReferenceEntry&) const = default;
};
const oxv::Record<ReferenceEntry>& record_fields(oxv::Of<ReferenceEntry>);

std::string default_reference_purpose();
// Trimmed and ASCII-lower-cased: "" and "reference" give "reference", "template" gives "template";
// else "参考资料 purpose 只支持 reference 或 template".
oxv::Result<std::string> normalize_reference_purpose(std::string_view purpose);

// Newest first (ids in descending byte order). A missing folder is an empty list; a record that cannot
// be read fails the call with "参考资料记录损坏 <file>: <error>".
oxv::Result<std::vector<ReferenceEntry>> office_references(std::string_view session_id);
// The canonical paths of the entries (the trimmed text when it cannot be canonicalised), each once.
oxv::Result<std::vector<std::string>> office_reference_roots(std::string_view session_id);
// The reference section of a run's prompt, at most 6000 characters; empty without references.
oxv::Result<std::string> office_reference_context(std::string_view session_id);

}  // namespace office_store
