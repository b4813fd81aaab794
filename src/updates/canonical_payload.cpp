/*
 * Builds the text that a manifest's signature is checked over, by erasing the signature from a
 * copy and writing the rest canonically.
 */
#include "updates/canonical_payload.h"

namespace updates {

std::string canonicalize_value(const oxv::Json& value) { return oxv::json::canonical(value); }

oxv::Result<std::string> canonical_manifest_payload_from_value(const oxv::Json& manifest) {
  if (!manifest.is_object()) return oxv::fail("manifest root must be object");
  oxv::Json unsigned_part = manifest;
  unsigned_part.erase("signature");
  return canonicalize_value(unsigned_part);
}

}  // namespace updates
