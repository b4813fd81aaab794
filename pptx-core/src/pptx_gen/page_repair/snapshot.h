// The page records of a deck's run state: one per slide, binding the QA gate's verdict of each page, by
// hash, to the exact slide XML that was judged, so that later repairs touch only judged pages and only
// while those slides are unchanged. Deck creation writes them after the QA gate; repairs compare them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::qa_gate {
struct QaGateReport;
}

namespace pptx_gen::page_repair {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The page XML hash of every slide, in slide order; a slide whose XML cannot be read hashes as "".
std::vector<std::string> slide_hashes(const PptxDocument& document);

// The hash of element `index` of "/page_ir/pages" of the request as compact JSON; none when there is no
// such element.
std::optional<std::string> page_ir_hash(const oxv::Json& request, std::size_t index);

// One record per slide: page, edit_index, page_xml_sha256, qa_status, text_residual_slots,
// contract_issues, then source_slide and page_ir_hash when known, and native_page_ir.
oxv::Json snapshot_pages(const PptxDocument& document, const oxv::Json& request, const qa_gate::QaGateReport& report);

}  // namespace pptx_gen::page_repair
