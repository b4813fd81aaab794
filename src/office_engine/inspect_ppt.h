// The "inspect_ppt" action: reads a deck without changing it, under the deck's lock, and reports its
// slides and texts (with the page IR it was generated from while the sidecar is still bound), its slide
// object manifest, and a font audit against the local font catalog. A final revision check catches a
// deck changed by another program while it was read.
#pragma once
#include "common/json.h"
#include "common/result.h"

namespace office_engine {

oxv::Result<oxv::Json> run_inspect_ppt(const oxv::Json& params);

}  // namespace office_engine
