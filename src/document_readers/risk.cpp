#include "document_readers/risk.h"

#include <algorithm>
#include <cstring>

#include "document_readers/xml_text.h"

namespace document_readers {

oxv::Json ExternalRelationship::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["source_part"] = source_part;
  out["relationship_id"] = relationship_id;
  out["relationship_type"] = relationship_type;
  out["target"] = target;
  return out;
}

oxv::Json RiskReport::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["external_relationship_count"] = external_relationship_count;
  oxv::Json relationships = oxv::Json::array();
  for (const auto& r : external_relationships) relationships.push_back(r.to_json());
  out["external_relationships"] = std::move(relationships);
  out["external_link_part_count"] = external_link_part_count;
  out["external_link_parts"] = external_link_parts;
  out["macro_part_count"] = macro_part_count;
  out["macro_parts"] = macro_parts;
  out["ole_part_count"] = ole_part_count;
  out["ole_parts"] = ole_parts;
  out["encrypted_entry_count"] = encrypted_entry_count;
  out["encrypted_entries"] = encrypted_entries;
  out["records_truncated"] = records_truncated;
  out["execution_performed"] = execution_performed;
  return out;
}

void push_risk_sample(std::vector<std::string>& list, std::string_view name) {
  if (list.size() >= kRiskListMax) return;
  if (std::find(list.begin(), list.end(), name) != list.end()) return;
  list.push_back(truncate_chars(name, kRiskNameChars));
}

oxv::Json json_object_with_room(std::size_t members) {
  oxv::Json out = oxv::Json::object();
  out.get_ref<oxv::Json::object_t&>().reserve(members);
  return out;
}

oxv::Json Provenance::to_json() const {
  oxv::Json out = json_object_with_room(6);
  out["part"] = part;
  out["element"] = element;
  out["index"] = index;
  if (container_id) out["container_id"] = *container_id;
  if (row) out["row"] = *row;
  if (column) out["column"] = *column;
  return out;
}

uint64_t json_string_chars(std::string_view text) {
  const auto byte_chars = [](unsigned char c) -> uint64_t {
    if ((c & 0xC0) == 0x80) return 0;  // a continuation byte: its character is counted once
    if (c >= 0x20 && c != '"' && c != '\\') return 1;
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return 6;
  };
  uint64_t n = 2;
  // Every text of a result is measured, so eight bytes are taken at a time: a word without a control
  // character, quote or backslash adds one character per byte that does not continue a character.
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto has_zero_byte = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // Bytes below 0x20 (a high byte never counts as one), quotes and backslashes; a false alarm only
    // sends the word to the byte-wise count.
    const uint64_t special = ((w - kOnes * 0x20) & ~w & kHigh) | has_zero_byte(w ^ (kOnes * '"')) |
                             has_zero_byte(w ^ (kOnes * '\\'));
    if (special == 0) {
      // The continuation bytes' top bits summed by one multiplication into the highest byte: without a
      // population-count instruction in the target, std::popcount is a library call per word.
      n += 8 - ((((w & kHigh & ~(w << 1)) >> 7) * kOnes) >> 56);
    } else {
      for (std::size_t k = 0; k < 8; ++k) n += byte_chars(static_cast<unsigned char>(text[i + k]));
    }
  }
  for (; i < text.size(); ++i) n += byte_chars(static_cast<unsigned char>(text[i]));
  return n;
}

uint64_t json_number_chars(uint64_t value) {
  uint64_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

uint64_t Provenance::json_chars() const {
  // {"part":…,"element":…,"index":…} plus the optional members.
  uint64_t n = 2 + 7 + json_string_chars(part) + 11 + json_string_chars(element) + 9 + json_number_chars(index);
  if (container_id) n += 16 + json_string_chars(*container_id);
  if (row) n += 7 + json_number_chars(*row);
  if (column) n += 10 + json_number_chars(*column);
  return n;
}

}  // namespace document_readers
