// What the model sees of the office tools' arguments and what office_job reads from them: the page IR
// schema both deck tools embed, the office_job and ppt_preflight argument schemas (their Chinese
// description texts are rules for the model and part of the contract), the office_job description, and
// OfficeParams, the record a call's arguments decode into.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agent/tool.h"
#include "common/json.h"
#include "common/record.h"

namespace agent::tools::office {

// The schema of one "oxvantis.page_ir.v1" document as the model may write it; built anew on every call.
oxv::Json page_ir_params_schema();
oxv::Json office_job_params_schema();
oxv::Json ppt_preflight_params_schema();
const std::string& office_job_description();
const std::string& ppt_preflight_description();

struct OfficeParams {
  std::string action;
  oxv::Json params;  // null when absent
  std::optional<uint64_t> timeout_ms;
};
const oxv::Record<OfficeParams>& record_fields(oxv::Of<OfficeParams>);

// Object or positional array form; failure: "参数无效：" + the decoder's text.
agent_records::tool::ToolResult<OfficeParams> decode_office_params(const oxv::Json& args);

}  // namespace agent::tools::office
