// What `document_inspect` reports of one input, told apart by its leading bytes: an OLE container as a
// risk, a Word document's structure counts, a workbook's inspection, a PDF's basic metadata, or an
// image's header facts. Kept apart from the tool so that the reading can run on bytes alone.
#pragma once
#include <string_view>

#include "agent_records/tool_result.h"
#include "common/json.h"

namespace document_readers {

struct InputDocument;

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_document_input(const InputDocument& input);

// The "pdf" object of a PDF's result: page count, producer, creator and encryption from a text search.
oxv::Json pdf_metadata_json(std::string_view bytes);

}  // namespace document_readers
