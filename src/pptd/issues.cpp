/*
 * Appends check findings to a caller-owned list and renders that list as a JSON array in the order
 * of appending, finding each field path's line through the index when the caller gives none.
 */
#include "pptd/issues.h"

namespace pptd {

oxv::Json PptdIssue::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["code"] = code;
  out["path"] = path;
  out["line"] = line;
  out["message"] = message;
  return out;
}

uint64_t line_of(const LineIndex& index, std::string_view field_path) {
  std::string path(field_path);
  while (true) {
    if (auto it = index.find(path); it != index.end()) return it->second;
    if (path.empty()) return 1;
    const auto slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

void push_issue(IssueList& list, std::string code, std::string path, uint64_t line, std::string message) {
  list.push_back(PptdIssue{std::move(code), std::move(path), line, std::move(message)});
}

void push_issue_at(IssueList& list, std::string code, std::string file, const LineIndex& index,
                   std::string_view field_path, std::string_view text) {
  std::string message(field_path);
  message += ": ";
  message += text;
  push_issue(list, std::move(code), std::move(file), line_of(index, field_path), std::move(message));
}

oxv::Json issues_to_json(const IssueList& list) {
  oxv::Json out = oxv::Json::array();
  for (const auto& issue : list) out.push_back(issue.to_json());
  return out;
}

}  // namespace pptd
