// What a local image file is, from its header alone and without decoding pixels or calling anything
// outside: format (by content, never by name), MIME type, size, pixel count and aspect ratio. The whole
// work of `image_inspect_local` and the image branch of document_inspect. Only PNG, JPEG and WebP are
// accepted; other formats the signature table knows are refused by name.
#pragma once
#include <string>
#include <string_view>

#include "document_readers/document_input.h"

namespace agent::tools::document {

// Its result is small and bounded: no output limit applies.
tool::ToolResult<tool::ToolOutput> inspect_local_image(const InputDocument& input);

}  // namespace agent::tools::document
