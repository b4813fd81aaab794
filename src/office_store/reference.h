// Reference material of a session: the files and folders a user attached so the agent may read them,
// and the presentation templates deck generation must use. Here: the stored record, attaching (each
// file described once, folders scanned within fixed bounds), listing, fetching, deleting, promoting a
// reference to the session's template and selecting it, the read roots the file tools receive and the
// reference section of a run's prompt. The reference and template commands, the template library, the
// conversation attachment import, the agent-run worker and the workspace lookups call these.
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

// "folder" for a folder, else by the lower-cased extension: "image", "text", "pdf", "word", "sheet",
// "slides" or "other".
std::string reference_kind(const std::filesystem::path& path, bool is_folder);
// The order of folder samples, lower first: slides, word, sheet, pdf, text, image, anything else.
int reference_sample_rank(std::string_view kind);

// Passes unless the purpose is "template"; then the path must be an existing regular file ("企业模板必须是
// .pptx / .potx 文件") with the extension pptx or potx in any case ("企业模板只支持 .pptx / .potx 文件").
oxv::Status validate_template_file(const std::filesystem::path& path, std::string_view purpose);

// The entry R of an existing session; "模板记录不存在" when there is none.
oxv::Result<ReferenceEntry> office_reference_get(std::string_view session_id, std::string_view reference_id);

oxv::Result<std::vector<ReferenceEntry>> office_reference_attach(std::string_view session_id,
                                                                 const std::vector<std::string>& paths);
// Attaches each path once per session, under one process-wide lock: an attached path is never added
// twice, and re-attaching it as "template" turns the entry into a template and keeps its id. Returns the
// session's list; an error ends the call, entries written before it stay.
oxv::Result<std::vector<ReferenceEntry>> office_reference_attach_with_purpose(std::string_view session_id,
                                                                              const std::vector<std::string>& paths,
                                                                              std::optional<std::string> purpose);
// Removes the record (never the attached file). An id that is not a safe id names no reference: nothing
// is touched and the list is returned, as for a missing record.
oxv::Result<std::vector<ReferenceEntry>> office_reference_delete(std::string_view session_id,
                                                                 std::string_view reference_id);
// Makes R a template of the session and its selected one.
oxv::Result<std::vector<ReferenceEntry>> office_reference_promote_template(std::string_view session_id,
                                                                           std::string_view reference_id);
// Exactly R among the session's templates becomes selected; "只能选择当前会话中的 PPT 模板" when R is no
// template of the session.
oxv::Result<std::vector<ReferenceEntry>> select_session_template(std::string_view session_id,
                                                                 std::string_view reference_id);

oxv::Status save_reference_entry(const ReferenceEntry& entry);
// Sets the session's "updated" time to now under its stripe. Callers ignore its failure.
oxv::Status touch_session(std::string_view session_id);

}  // namespace office_store
