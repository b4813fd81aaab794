// The template contract: what a deck filled from a user's template must keep of it (its pages and their
// order, the pages that may be neither dropped nor repeated, the stable text slots, the writing prompts
// the template carries). It is derived from the real template file and the user's constraints, handed to
// the agent by the template probe tool, and derived again before generation so that a contract the caller
// supplies is never trusted as given. The preflight checks and contract validation call derive.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::template_contract {

inline constexpr std::string_view kSchema = "oxvantis.template_contract.v1";

// The template profile of a file (built-in canvas, no layout overrides), or the probe's error text.
using ProbeFn = std::function<oxv::Result<oxv::Json>(const std::filesystem::path& path)>;

// The template probe on the built-in 16:9 canvas with no layout overrides.
ProbeFn template_probe();

// The contract of the template at `path` for `request`, or one coded error text. Deriving twice from an
// unchanged file and request gives equal JSON: validation depends on it.
oxv::Result<oxv::Json> derive(const std::string& path, const oxv::Json& request);
oxv::Result<oxv::Json> derive_with_probe(const std::string& path, const oxv::Json& request, const ProbeFn& probe);

// Lower-case hexadecimal SHA-256 of a regular file of at most 128 MiB. The file is opened without
// blocking before its type is checked, so a FIFO given as a template cannot hang the run.
oxv::Result<std::string> template_file_sha256(const std::filesystem::path& path);

// Why a slot's text reads as a writing prompt ("instruction_shape_name", "instruction_table_body_cell",
// "instruction_text_marker"), or none.
std::optional<std::string> instruction_basis(const oxv::Json& slot);

oxv::Json requirement_record(uint64_t source_slide, std::string_view slide_sha256, std::string_view slot_key,
                             std::string_view text, std::string_view basis);

// The contract's mode for a request: "clone" when `/template/clone_slides` is true, otherwise
// `/template/mode` lower-cased ("brand" when absent); none for any other mode.
std::optional<std::string> contract_mode(const oxv::Json& request);

}  // namespace pptx_gen::template_contract
