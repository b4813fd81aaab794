// Whether deck parameters (resolved parameters or their sidecar) belong to a user's own deck imported for
// in-place native edits rather than to a generated deck. The office engine, the agent's deck judgements
// and the deck inspection ask before they treat a deck as generated.
#pragma once
#include <string_view>

#include "common/json.h"

namespace pptx_gen::native_edit {

inline constexpr std::string_view kNativeBindingSchema = "oxvantis.native-pptx.v1";

// "/native_pptx_binding/schema" is exactly kNativeBindingSchema.
bool is_native(const oxv::Json& params);

}  // namespace pptx_gen::native_edit
