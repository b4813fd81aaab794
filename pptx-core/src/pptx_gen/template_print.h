// A template's print settings: the notes page size and the handout master with everything it references.
// Template loading captures them and keeps the handout master's parts; the office engine restores them
// into a deck generated without them. Everything here is strict: any irregular part ends the operation
// with a stable "template_print_" code, and the restore changes the deck only after every check passed.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "pptx_gen/opc.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::template_print {

struct PrintSettings {
  std::optional<std::pair<int64_t, int64_t>> notes_size;  // cx, cy in EMU, each at least 1
  std::optional<std::string> handout_master;              // part name
  friend bool operator==(const PrintSettings&, const PrintSettings&) = default;
};

using StagedParts = std::unordered_map<std::string, std::string>;

oxv::Result<std::string> print_part_text(const StagedParts& parts, std::string_view name);
oxv::Result<std::optional<PrintSettings>> capture_print_settings(const StagedParts& parts);
oxv::Result<std::set<std::string>> print_settings_dependencies(const StagedParts& parts, const PrintSettings& settings);

// Keys: lower-case Default extensions and Override part names as written (leading "/").
oxv::Result<std::map<std::string, std::string>> parse_content_types_strict(std::string_view xml);
oxv::Result<std::vector<Rel>> parse_relationships_strict(std::string_view xml);

// An element to append: its qualified name and attributes (values unescaped).
struct NewElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
};
oxv::Result<std::string> append_to_root(std::string_view xml, const std::vector<NewElement>& elements);
std::string next_free_rel_id(const std::vector<Rel>& rels);

// The parts written into the deck, sorted; empty when nothing needed restoring.
oxv::Result<std::vector<std::string>> restore_template_print_settings(PptxDocument& deck, const PptxDocument& tmpl);

}  // namespace pptx_gen::template_print
