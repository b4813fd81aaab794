// The bytes that a signed manifest's Ed25519 signature covers: the manifest object without its top-level
// "signature" member, written compactly with every object's keys in byte order. Signers outside the
// application produce the same text, so its form never changes. The market's package manifests, update
// manifests and the installers of bundled runtimes verify over it.
#pragma once
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace updates {

// The canonical text of any value: objects with keys sorted by their UTF-8 bytes at every depth, arrays
// in order, strings escaping only `"`, `\` and control characters, integers in plain decimal, no white
// space anywhere.
std::string canonicalize_value(const oxv::Json& value);

// canonicalize_value of a copy of `manifest` without its top-level "signature" (nested members of that
// name stay). "manifest root must be object" when the value is not an object.
oxv::Result<std::string> canonical_manifest_payload_from_value(const oxv::Json& manifest);

}  // namespace updates
