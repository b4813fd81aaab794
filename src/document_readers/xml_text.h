// Taking attribute values, text and CDATA out of the XML events of an Office part by one rule for
// references (the five predefined entities and character references, nothing declared), and the small
// text helpers the document readers and their Markdown share. Every OOXML reader of the document tools
// (package check, relationships, Word parts, workbook) goes through here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_records/tool_result.h"
#include "common/xml.h"

namespace document_readers {

// The value of the first attribute of a start or empty tag whose name matches `name`, decoded; none when
// no attribute matches. A name with a colon matches only that qualified name; one without also matches
// any prefixed attribute with that local name ("val" reads "w:val"). `xml` is the input the event was
// read from.
agent_records::tool::ToolResult<std::optional<std::string>> xml_attribute(std::string_view xml, const oxv::xml::Event& tag,
                                                           std::string_view name);

// The part of a qualified name after its last ":".
std::string_view xml_local_name(std::string_view qualified);

// Raw text bytes as written, references resolved.
agent_records::tool::ToolResult<std::string> decode_xml_text(std::string_view raw);
// decode_xml_text appended to `out`, with the same refusals; `out` may hold part of the text on failure.
agent_records::tool::ToolResult<void> append_xml_text(std::string& out, std::string_view raw);
// Raw CDATA content: UTF-8 only, references stay as written.
agent_records::tool::ToolResult<std::string> decode_xml_cdata(std::string_view raw);

// At most `max_chars` characters: a longer text keeps max_chars - 1 of them and ends in "…".
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// 1 → "A", 27 → "AA"; 0 → "".
std::string column_letters(uint32_t column);

// A backslash before [ \ ] _ ` | *, carriage returns dropped.
std::string escape_markdown(std::string_view text);
void append_escaped_markdown(std::string& out, std::string_view text);

// How every document reader sets up the pull reader: fragments allowed (no single root required, as an
// empty or rootless part must read as empty), and an event budget that admits any part of the package
// limits.
oxv::xml::Options document_xml_options();

// The class of a pull-reader failure as the document readers report it: the reader checks references
// and UTF-8 as it goes, so those failures carry the decoding texts; everything else is the reader's own.
enum class XmlFailureClass { reference, encoding, doctype, attribute, structure };
XmlFailureClass classify_xml_failure(const oxv::xml::Error& error);

// The decoding texts for a reference or encoding failure met by the reader inside text.
std::string xml_text_failure_message(const oxv::xml::Error& error);

}  // namespace document_readers
