// Small readers shared by the edit operations: the numbers inside "rIdN" ids and quoted attributes, and
// the choice of the next free number of a bounded range. Internal to deck editing.
#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pptx_gen/opc.h"

namespace pptx_gen::edit {

inline constexpr uint64_t kMaxU32 = 4294967295u;

// Decimal digits only, read as an unsigned 32-bit number.
inline std::optional<uint64_t> read_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// N of "rIdN" when N reads as an unsigned 32-bit number.
inline std::optional<uint64_t> rid_number(std::string_view id) {
  if (!id.starts_with("rId")) return std::nullopt;
  return read_u32(id.substr(3));
}

// One past the largest taken number; `none` when nothing is taken; the smallest free number of
// [low, high] when the largest already stands at `high`.
uint64_t next_free_number(const std::vector<uint64_t>& taken, uint64_t low, uint64_t high, uint64_t none);

// The raw value of a double-quoted attribute of one tag, the name preceded by white space.
std::optional<std::string_view> attr_in_tag(std::string_view tag, std::string_view name);

// The first relationship of `kind` that is not external.
inline std::optional<Rel> first_internal(std::string_view rels, std::string_view kind) {
  for (const Rel& rel : parse_rels(rels))
    if (!rel.external && rel.kind() == kind) return rel;
  return std::nullopt;
}

}  // namespace pptx_gen::edit
