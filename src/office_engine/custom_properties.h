// Facts a generated deck carries about itself inside the file, so that they survive copying and
// renaming: its semantic identity and its typography record, each as JSON text in a custom document
// property of docProps/custom.xml. Writing splices the part texts (the property part, its content-type
// override and its package relationship) without building an XML tree; reading, which the PPTX engine
// does, never fails.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/custom_properties.h"

namespace office_engine {

using pptx_gen::kSemanticIdentityProperty;
using pptx_gen::kTypographyProperty;

// Rewrites up to three parts in memory; on an error the parts stored before it stay changed and the
// caller does not save.
oxv::Status set_custom_property(pptx_gen::PptxDocument& document, std::string_view name, std::string_view value);
using pptx_gen::read_custom_property;
using pptx_gen::read_embedded_semantic_identity;

// The four roles present and "page_overrides" absent or an array.
bool typography_complete(const oxv::Json& value);
oxv::Status embed_typography(pptx_gen::PptxDocument& document, const oxv::Json& typography);
oxv::Status embed_semantic_identity(pptx_gen::PptxDocument& document, const oxv::Json& identity);

}  // namespace office_engine
