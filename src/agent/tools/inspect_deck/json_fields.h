// Reading the loosely shaped JSON of a deck review (model replies, evidence records, manifests): a
// member that is missing, or a value that is no object, reads as null.
#pragma once
#include <string_view>

#include "common/json.h"

namespace agent::tools::inspect_deck {

inline const oxv::Json& member_or_null(const oxv::Json& object, std::string_view key) {
  static const oxv::Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace agent::tools::inspect_deck
