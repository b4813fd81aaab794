// What a DOCX or XLSX package holds that could act or reach outside the file (RiskReport with its
// ExternalRelationship records), and where an extracted record came from (Provenance). The package scan
// fills the report, the Word and workbook readers fill provenance, and the document tools write both.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace document_readers {

// Names and records a risk list keeps at most, and the characters of each kept name or target.
inline constexpr std::size_t kRiskListMax = 128;
inline constexpr std::size_t kRiskNameChars = 4096;

struct ExternalRelationship {
  std::string source_part;
  std::string relationship_id;
  std::string relationship_type;
  std::string target;

  oxv::Json to_json() const;
};

struct RiskReport {
  uint64_t external_relationship_count = 0;
  std::vector<ExternalRelationship> external_relationships;
  uint64_t external_link_part_count = 0;
  std::vector<std::string> external_link_parts;
  uint64_t macro_part_count = 0;
  std::vector<std::string> macro_parts;
  uint64_t ole_part_count = 0;
  std::vector<std::string> ole_parts;
  uint64_t encrypted_entry_count = 0;
  std::vector<std::string> encrypted_entries;
  bool records_truncated = false;
  bool execution_performed = false;

  oxv::Json to_json() const;
};

// Appends `name` (cut to 4096 characters) unless the list is full or already holds it.
void push_risk_sample(std::vector<std::string>& list, std::string_view name);

struct Provenance {
  std::string part;
  std::string element;
  uint64_t index = 0;
  std::optional<std::string> container_id;
  std::optional<uint64_t> row;
  std::optional<uint64_t> column;

  // Absent optional fields are left out, not written as null.
  oxv::Json to_json() const;
  // The characters of the compact JSON text of to_json(), counted without building it.
  uint64_t json_chars() const;
};

// Characters of a JSON string literal (quotes and escapes included) as the compact writer writes `text`;
// of an unsigned number's digits.
uint64_t json_string_chars(std::string_view text);
uint64_t json_number_chars(uint64_t value);

// An empty object with room for `members` members. Growing an object copies its members (the key is
// const, so they cannot be moved), and with them every array and object already inside: an object that
// gets a large member before its last one is made with its room first.
oxv::Json json_object_with_room(std::size_t members);

}  // namespace document_readers
