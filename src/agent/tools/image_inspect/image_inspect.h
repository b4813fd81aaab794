// The image_inspect agent tool: one to eight workspace or reference images become bounded previews
// (image_preview.h), sent with a fixed review prompt to the run's multimodal model through the model
// gateway; the model's per-image judgement comes back with the image facts measured here and is handed
// to the asset library's inspection index. The source images are only read. The run's cancel token is
// polled at named stage boundaries, and a cancellation is a successful result saying so.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/builtin_tools.h"
#include "common/record.h"
#include "common/result.h"

namespace agent::tools::image_inspect {

inline constexpr std::size_t kMaxImagesPerCall = 8;
inline constexpr uint64_t kMaxSourceBytes = 12'582'912;
inline constexpr std::size_t kMaxPreviewBytes = 2'097'152;
inline constexpr std::size_t kMaxPreviewTotalBytes = 10'485'760;

struct ImageInspectParams {
  std::vector<std::string> paths;
  std::string objective;
};
const oxv::Record<ImageInspectParams>& record_fields(oxv::Of<ImageInspectParams>);

// The review prompt, the trimmed objective in its place ("为 PPT 选择合适图片处理方式" when blank).
std::string image_inspect_prompt(std::string_view objective);

// The model's answer: the trimmed text as JSON; else the inside of its first code fence (an opening
// "json" word skipped) as JSON; else {"raw": text}.
oxv::Json parse_image_analysis(const std::string& text);

// Where the asset library records the model's judgement of workspace images: the number of assets
// whose inspection entry was written, or an error text beginning "asset inspection". The asset library
// sets it once at start-up; none is set in builds without it.
using PersistInspectionResults = oxv::Result<std::size_t> (*)(const std::filesystem::path& workspace,
                                                             const oxv::Json& images, const oxv::Json& analysis);
void set_persist_inspection_results(PersistInspectionResults persist);
PersistInspectionResults persist_inspection_results();

class ImageInspectTool : public tool::BuiltinTool {
 public:
  ImageInspectTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::image_inspect
