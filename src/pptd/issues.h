// The findings of every PPTD check: the issue record, field paths into one YAML file, the line index
// the loader records for them, and the two ways of appending an issue. The loader, the project check and
// every validation rule write to the same error and warning lists through here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace pptd {

struct PptdIssue {
  std::string code;
  std::string path;  // the file: the main file's name or a page's manifest entry as written
  uint64_t line = 1;
  std::string message;

  // {"code","path","line","message"}.
  oxv::Json to_json() const;
};

using IssueList = std::vector<PptdIssue>;

// Field path ("/pages/3") → the line its node began on, counted from 1.
using LineIndex = std::unordered_map<std::string, uint64_t>;

// The recorded line of `field_path`, else of its nearest recorded ancestor, else 1.
uint64_t line_of(const LineIndex& index, std::string_view field_path);

// Plain: the caller names the line and gives the whole message.
void push_issue(IssueList& list, std::string code, std::string path, uint64_t line, std::string message);
// By field path: the line comes from the index and the message is the field path, ": " and `text`.
void push_issue_at(IssueList& list, std::string code, std::string file, const LineIndex& index,
                   std::string_view field_path, std::string_view text);

oxv::Json issues_to_json(const IssueList& list);

}  // namespace pptd
