// What a local image file is, from its header alone and without decoding pixels or calling anything
// outside: format (by content, never by name), MIME type, size, pixel count and aspect ratio. The whole
// work of `image_inspect_local` and the image branch of document_inspect, and the report writer's image
// size checks. Only PNG, JPEG and WebP are
// accepted; other formats the signature table knows are refused by name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document_readers/document_input.h"

namespace document_readers {

enum class LocalImageFormat { png, jpeg, webp };

struct LocalImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// PNG, JPEG or WebP by their leading bytes; none for anything else.
std::optional<LocalImageFormat> recognise_local_image(std::string_view bytes);

// The pixel size from the header alone (the PNG header chunk with its checksum, the first JPEG frame
// header, the first WebP chunk); the reason when the header is cut short or malformed.
oxv::Result<LocalImageSize> read_local_image_size(LocalImageFormat format, std::string_view bytes);

// The format when it is one of the three accepted; otherwise "image_format_unsupported: 当前构建不支持 "
// and the name of another format the signature table knows, or "image_format_unsupported: 无法识别本地图片
// (" with the reason and ")".
agent_records::tool::ToolResult<LocalImageFormat> accepted_local_image(std::string_view bytes);
// Whether the leading bytes carry a signature the table knows: one of the three accepted formats, or a
// format this build does not read (accepted_local_image names it).
bool has_known_image_signature(std::string_view bytes);

// read_local_image_size, its failure as "image_metadata_invalid: 图片尺寸读取失败 (" with the reason and ")".
agent_records::tool::ToolResult<LocalImageSize> local_image_size(LocalImageFormat format, std::string_view bytes);

// Its result is small and bounded: no output limit applies.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_local_image(const InputDocument& input);

}  // namespace document_readers
