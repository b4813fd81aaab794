/*
 * Looks the schema marker up by path, so a missing marker or one that is no string gives false.
 */
#include "pptx_gen/native_edit/binding.h"

namespace pptx_gen::native_edit {

bool is_native(const oxv::Json& params) {
  const oxv::Json* schema = oxv::json::pointer(params, "/native_pptx_binding/schema");
  return schema != nullptr && schema->is_string() && schema->get_ref<const std::string&>() == kNativeBindingSchema;
}

}  // namespace pptx_gen::native_edit
