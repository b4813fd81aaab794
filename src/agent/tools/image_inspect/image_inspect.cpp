/*
 * Turns local image files into one chat request and the model's answer into one structured result.
 * For each path, execute resolves, reads and previews the image, then adds a label and a data URL
 * to the message and a matching facts record to a second list. The request goes out once the whole
 * batch has passed the limits, so one bad path costs no model call. The answer is parsed
 * leniently, offered to the registered persist function and returned with the facts. That function
 * pointer is the only mutable state shared between calls.
 */
#include "agent/tools/image_inspect/image_inspect.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/tools/image_inspect/image_preview.h"
#include "agent/tools/tool_args.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "model_gateway/gateway.h"
#include "model_gateway/gateway_stream.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::image_inspect {

namespace {

constexpr std::string_view kToolName = "image_inspect";
constexpr std::string_view kDefaultObjective = "为 PPT 选择合适图片处理方式";
constexpr std::string_view kPromptLead = "你是演示文稿图片资产审校员。目标：";
// Begins with the full stop that ends the objective's sentence, because image_inspect_prompt puts
// the objective directly between kPromptLead and this text.
constexpr std::string_view kPromptRules =
    "。逐张分析图片，只返回 JSON 数组。每项字段：index, "
    "asset_type(photo|screenshot|product-render|logo|diagram|evidence), subject, visible_text, "
    "protected_evidence, focal_point(left|center|right|top|bottom), crop_safe, "
    "recommended_treatment(preserve|crop|regenerate), fit(contain|cover), reason, prompt_seed。"
    "证书、Logo、客户标识、真实产品界面、数据证据必须 protected_evidence=true 且 preserve+contain；"
    "不要臆造图片中不存在的内容。";

// Null means that no persist function is registered; execute then still returns the analysis, with
// a warning. Being atomic, it can be stored on one thread and loaded on another without a data
// race.
std::atomic<PersistInspectionResults> g_image_inspect_persist{nullptr};

agent_records::tool::ToolOutput image_inspect_output(oxv::Json value) {
  agent_records::tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

// What the run receives when it was cancelled: a result, not a failure.
agent_records::tool::ToolOutput image_inspect_cancelled(std::string_view stage) {
  oxv::Json value = oxv::Json::object();
  value["ok"] = false;
  value["status"] = "cancelled";
  value["cancelled"] = true;
  value["reason"] = "user_cancelled";
  value["tool"] = kToolName;
  value["stage"] = stage;
  value["message"] = "用户已停止本次运行，工具已在阶段边界终止";
  return image_inspect_output(std::move(value));
}

// None means carry on; otherwise the caller returns the contained result at once. The stage name
// goes into that result and tells how far the run had come.
std::optional<agent_records::tool::ToolOutput> image_inspect_stop(const tool::ToolContext& context, std::string_view stage) {
  if (!context.cancel.is_cancelled()) return std::nullopt;
  return image_inspect_cancelled(stage);
}

// The whole file, after its size (links followed) was checked; a FIFO or a device reports size 0 and
// is refused before any read could wait on it.
agent_records::tool::ToolResult<std::string> image_inspect_read_source(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return agent_records::tool::tool_error("图片不可访问：" + std::error_code(errno, std::system_category()).message());
  // The sign is tested first, because a negative size cast to unsigned would become a huge number.
  // Exactly kMaxSourceBytes (12 MiB) is still accepted.
  if (info.st_size <= 0 || uint64_t(info.st_size) > kMaxSourceBytes)
    return agent_records::tool::tool_error("图片大小不合法：" + path.string());
  // The limit is passed again because the file may grow between the stat above and this read.
  auto bytes = oxv::fs::read_regular_file(path, kMaxSourceBytes);
  if (!bytes) {
    const auto& error = bytes.error();
    std::string cause = error.cause;
    if (cause.empty()) cause = error.kind == oxv::fs::ReadErrorKind::too_large ? "file grew past the size limit" : "read failed";
    return agent_records::tool::tool_error("图片读取失败：" + cause);
  }
  return std::move(*bytes);
}

oxv::Json image_inspect_text_part(std::string text) {
  oxv::Json part = oxv::Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

oxv::Json image_inspect_image_part(std::string url) {
  oxv::Json image_url = oxv::Json::object();
  image_url["url"] = std::move(url);
  image_url["detail"] = "high";
  oxv::Json part = oxv::Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(image_url);
  return part;
}

// None stands for text that does not parse, which lets parse_image_analysis try its next form. Any
// valid JSON value is accepted; its shape is not checked.
std::optional<oxv::Json> image_inspect_parse_json(std::string_view text) {
  auto parsed = oxv::json::parse(oxv::text::trim(text));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

const oxv::Record<ImageInspectParams>& record_fields(oxv::Of<ImageInspectParams>) {
  using P = ImageInspectParams;
  // Only paths must be given. A missing objective becomes blank text, which image_inspect_prompt
  // replaces with kDefaultObjective.
  static const oxv::Record<P> record("ImageInspectParams", {}, oxv::required("paths", &P::paths),
                                     oxv::defaulted("objective", &P::objective, std::string()));
  return record;
}

std::string image_inspect_prompt(std::string_view objective) {
  std::string_view goal = oxv::text::trim(objective);
  if (goal.empty()) goal = kDefaultObjective;
  std::string prompt(kPromptLead);
  prompt += goal;
  prompt += kPromptRules;
  return prompt;
}

// Has no failing path: an answer in an unexpected form is kept as raw text, so the tool call still
// succeeds. Only the first fenced block is tried, even when a later one holds valid JSON.
oxv::Json parse_image_analysis(const std::string& text) {
  if (auto whole = image_inspect_parse_json(text)) return std::move(*whole);
  constexpr std::string_view kFence = "```";
  if (const std::size_t open = text.find(kFence); open != std::string::npos) {
    // For "```json\n[1]\n```" the fence opens at 0, start moves to 3 and then past "json" to 7,
    // and the closing fence is found at 12. The five characters between are trimmed and parsed as
    // [1].
    std::size_t start = open + kFence.size();
    if (std::string_view(text).substr(start).starts_with("json")) start += 4;
    if (const std::size_t close = text.find(kFence, start); close != std::string::npos) {
      if (auto fenced = image_inspect_parse_json(std::string_view(text).substr(start, close - start)))
        return std::move(*fenced);
    }
  }
  oxv::Json raw = oxv::Json::object();
  raw["raw"] = text;
  return raw;
}

void set_persist_inspection_results(PersistInspectionResults persist) { g_image_inspect_persist.store(persist); }

PersistInspectionResults persist_inspection_results() { return g_image_inspect_persist.load(); }

ImageInspectTool::ImageInspectTool() : BuiltinTool("image_inspect") {}

std::string ImageInspectTool::description() const {
  return "通过当前沃凡缇网关的多模态模型理解本地图片。返回主体、OCR、图片职责、是否属于证据资产、焦点、裁切安全性和 "
         "preserve/crop/regenerate 建议。官网图片下载后、写 PPT visual 前使用；证书、Logo、客户标识、产品截图和数据证据不得生图替代。";
}

oxv::Json ImageInspectTool::params_schema() const {
  oxv::Json paths = oxv::Json::object();
  paths["type"] = "array";
  paths["items"] = oxv::Json{{"type", "string"}};
  paths["minItems"] = 1;
  // The same limit as kMaxImagesPerCall, written out here and again in execute's error text; the
  // three must change together.
  paths["maxItems"] = 8;
  oxv::Json objective = oxv::Json::object();
  objective["type"] = "string";
  objective["description"] = "希望这些图片在当前演示中承担的职责";
  oxv::Json properties = oxv::Json::object();
  properties["paths"] = std::move(paths);
  properties["objective"] = std::move(objective);
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array({"paths"});
  return schema;
}

// Works in a fixed order: arguments, previews, gateway, parsing, persisting. Bad input and gateway
// failures return a tool error, while a cancellation noticed at a poll returns a normal result.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> ImageInspectTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const ImageInspectParams params, decode_tool_args<ImageInspectParams>(args));
  if (auto stop = image_inspect_stop(context, "before_prepare")) return std::move(*stop);
  if (params.paths.empty() || params.paths.size() > kMaxImagesPerCall) return agent_records::tool::tool_error("paths 数量必须为 1-8");

  oxv::Json content = oxv::Json::array();
  content.push_back(image_inspect_text_part(image_inspect_prompt(params.objective)));
  oxv::Json images = oxv::Json::array();
  // Sum of the preview bytes accepted so far, never above kMaxPreviewTotalBytes. Five previews of
  // exactly 2 MiB fill the 10 MiB and pass; a sixth is refused.
  std::size_t preview_total = 0;
  for (std::size_t i = 0; i < params.paths.size(); ++i) {
    if (auto stop = image_inspect_stop(context, "preparing_images")) return std::move(*stop);
    OXV_TRY(const std::filesystem::path path,
            path_guard::resolve_in_read_roots(context.workspace, context.read_roots, params.paths[i]));
    OXV_TRY(const std::string bytes, image_inspect_read_source(path));
    // Reading and previewing take no cancel token, so a stop is noticed only between them. This
    // poll saves decoding an image nobody waits for.
    if (auto stop = image_inspect_stop(context, "preparing_images")) return std::move(*stop);
    auto preview = make_image_preview(bytes);
    if (!preview) return agent_records::tool::tool_error(std::move(preview).error());
    // Both limits count the encoded preview before base64, which makes it a third longer:
    // 2,097,152 bytes become 2,796,204 characters in the request.
    if (preview->bytes.size() > kMaxPreviewBytes)
      return agent_records::tool::tool_error("image_inspect_preview_too_large: 识图预览超过2MiB，请提供更小的识图副本；原始素材未修改");
    if (preview_total + preview->bytes.size() > kMaxPreviewTotalBytes)
      return agent_records::tool::tool_error("image_inspect_batch_too_large: 识图预览合计超过10MiB，请将paths分为更小批次；未请求模型");
    preview_total += preview->bytes.size();
    if (auto stop = image_inspect_stop(context, "preparing_images")) return std::move(*stop);

    // Counted from 1 and used both in the label the model reads and in the facts record, so that
    // an analysis entry's index can be matched to its image.
    const std::size_t index = i + 1;
    // The label comes right before its image and gives the source's size, not the preview's, so
    // the model learns the real resolution even when it sees a reduced picture.
    content.push_back(image_inspect_text_part(
        fmt::format("Image {} path={} size={}x{}", index, path.string(), preview->source.width, preview->source.height)));
    content.push_back(image_inspect_image_part(
        fmt::format("data:{};base64,{}", preview->mime, oxv::crypto::base64_encode(preview->bytes))));
    oxv::Json record = oxv::Json::object();
    record["index"] = index;
    record["path"] = path.string();
    record["width"] = preview->source.width;
    record["height"] = preview->source.height;
    record["preview_mime"] = preview->mime;
    record["preview_width"] = preview->size.width;
    record["preview_height"] = preview->size.height;
    record["preview_bytes"] = preview->bytes.size();
    images.push_back(std::move(record));
  }
  if (auto stop = image_inspect_stop(context, "before_gateway")) return std::move(*stop);

  oxv::Json message = oxv::Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  oxv::Json body = oxv::Json::object();
  body["model"] = context.model;
  body["messages"] = oxv::Json::array({std::move(message)});
  body["stream"] = true;
  body["stream_options"] = oxv::Json{{"include_usage", true}};
  // The callback below holds this local copy by reference, which is valid because the copy
  // outlives the call. It ignores the streamed text and only answers whether to go on.
  const agent_records::CancelToken cancel = context.cancel;
  auto reply = model_gateway::post_chat_with_retries(context.gateway_token, oxv::json::compact(body),
                                               [&cancel](std::string_view) { return !cancel.is_cancelled(); });
  body = nullptr;  // the previews are not needed any more
  if (!reply) {
    // A stop during the request arrives as an error with this message and is turned into the usual
    // cancelled result; other gateway errors stay tool errors.
    if (reply.error().message == "agent_cancelled")
      return image_inspect_cancelled("gateway_stream");
    return agent_records::tool::tool_error("image_inspect_gateway: " + reply.error().to_string());
  }
  if (auto stop = image_inspect_stop(context, "after_gateway")) return std::move(*stop);

  oxv::Json analysis = parse_image_analysis(model_gateway::extract_json_action(reply->response).value_or(""));
  // The last poll. Once the persist function may have written entries, the call reports that
  // outcome even if a cancellation arrives meanwhile.
  if (auto stop = image_inspect_stop(context, "before_persist")) return std::move(*stop);

  // The pair has three outcomes: a count with a null warning, 0 with the persist function's error
  // text, or 0 with the fixed text when none is registered. None of them fails the call, as the
  // analysis is useful without the library.
  oxv::Json updated = 0;
  oxv::Json warning = nullptr;
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (const PersistInspectionResults persist = persist_inspection_results()) {
    auto count = persist(context.workspace, images, analysis);
    if (count) updated = *count;
    else warning = count.error();
  } else {
    warning = "asset inspection unavailable";
  }

  oxv::Json result = oxv::Json::object();
  const oxv::Json& response = reply->response;
  // Prefers the model name given in the response, which may differ from the one requested; without
  // a string there, the requested name is reported.
  result["model"] = response.is_object() && response.contains("model") && response["model"].is_string()
                        ? response["model"]
                        : oxv::Json(context.model);
  result["gateway_attempts"] = reply->attempts;
  // images and analysis are moved from here on, so the persist function, which reads both, has to
  // run before this point.
  result["images"] = std::move(images);
  result["analysis"] = std::move(analysis);
  result["asset_library_updated"] = std::move(updated);
  result["asset_library_warning"] = std::move(warning);
  return image_inspect_output(std::move(result));
}

}  // namespace agent::tools::image_inspect
