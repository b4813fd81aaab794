#include "agent/tools/ask_question.h"

#include <fmt/format.h>

#include "common/text.h"

namespace agent::tools::ask_question {

struct RawQuestionOption {
  std::string label;
  std::optional<std::string> description;
};
const oxv::Record<RawQuestionOption>& record_fields(oxv::Of<RawQuestionOption>) {
  using R = RawQuestionOption;
  static const oxv::Record<R> record("RawQuestionOption", {}, oxv::required("label", &R::label),
                                     oxv::optional("description", &R::description));
  return record;
}

struct RawQuestionItem {
  std::optional<std::string> id;
  std::optional<std::string> header;
  std::string question;
  std::vector<RawQuestionOption> options;
  bool multi_select = false;
  bool allow_custom = true;
};
const oxv::Record<RawQuestionItem>& record_fields(oxv::Of<RawQuestionItem>) {
  using R = RawQuestionItem;
  static const oxv::Record<R> record("RawQuestionItem", {}, oxv::optional("id", &R::id),
                                     oxv::optional("header", &R::header), oxv::required("question", &R::question),
                                     oxv::required("options", &R::options),
                                     oxv::defaulted("multi_select", &R::multi_select, false),
                                     oxv::defaulted("allow_custom", &R::allow_custom, true));
  return record;
}

struct AskQuestionParams {
  std::optional<std::string> title;
  std::vector<RawQuestionItem> questions;
};
const oxv::Record<AskQuestionParams>& record_fields(oxv::Of<AskQuestionParams>) {
  using R = AskQuestionParams;
  static const oxv::Record<R> record("AskQuestionParams", {}, oxv::optional("title", &R::title),
                                     oxv::required("questions", &R::questions));
  return record;
}

namespace {

constexpr std::size_t kAskMaxTitleChars = 80;
// The model is told 12; the card keeps up to twice that.
constexpr std::size_t kAskMaxHeaderChars = 24;

std::string ask_trimmed(std::string_view text) { return std::string(oxv::text::trim(text)); }

oxv::Json ask_result(std::string_view status, std::string_view hint) {
  oxv::Json out = oxv::Json::object();
  out["status"] = std::string(status);
  out["hint"] = std::string(hint);
  return out;
}

oxv::Json ask_string_schema(std::optional<std::string_view> description = std::nullopt) {
  oxv::Json out = oxv::Json::object();
  out["type"] = "string";
  if (description) out["description"] = std::string(*description);
  return out;
}

oxv::Json ask_bool_schema(bool default_value) {
  oxv::Json out = oxv::Json::object();
  out["type"] = "boolean";
  out["default"] = default_value;
  return out;
}

}  // namespace

AskUserQuestionTool::AskUserQuestionTool(std::shared_ptr<question::QuestionBroker> broker)
    : BuiltinTool("ask_user_question"), broker_(std::move(broker)) {}

std::string AskUserQuestionTool::description() const {
  return "当关键需求、范围或技术方案存在多种合理路径且无法从工作区自行确认时，向用户展示 1-4 "
         "个结构化单选/多选问题并等待回答（首项放推荐项）。能通过读取文件确认的事实不要提问。";
}

oxv::Json AskUserQuestionTool::params_schema() const {
  // Built once: the schema depends on nothing that changes while the program runs.
  static const oxv::Json cached = []() -> oxv::Json {
    oxv::Json option = oxv::Json::object();
    option["type"] = "object";
    option["properties"] = oxv::Json::object();
    option["properties"]["label"] = ask_string_schema();
    option["properties"]["description"] = ask_string_schema();
    option["required"] = oxv::Json::array({"label"});

    oxv::Json options = oxv::Json::object();
    options["type"] = "array";
    options["minItems"] = 2;
    options["maxItems"] = 6;
    options["items"] = std::move(option);

    oxv::Json question = oxv::Json::object();
    question["type"] = "object";
    question["properties"] = oxv::Json::object();
    auto& props = question["properties"];
    props["id"] = ask_string_schema();
    props["header"] = ask_string_schema("简短标签（≤12字）");
    props["question"] = ask_string_schema();
    props["multi_select"] = ask_bool_schema(false);
    props["allow_custom"] = ask_bool_schema(true);
    props["options"] = std::move(options);
    question["required"] = oxv::Json::array({"question", "options"});

    oxv::Json questions = oxv::Json::object();
    questions["type"] = "array";
    questions["minItems"] = 1;
    questions["maxItems"] = 4;
    questions["items"] = std::move(question);

    oxv::Json schema = oxv::Json::object();
    schema["type"] = "object";
    schema["properties"] = oxv::Json::object();
    schema["properties"]["title"] = ask_string_schema("简短卡片标题，如“确认实现方案”");
    schema["properties"]["questions"] = std::move(questions);
    schema["required"] = oxv::Json::array({"questions"});
    return schema;
  }();
  return cached;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AskUserQuestionTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = oxv::decode<AskQuestionParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());
  if (params->questions.empty() || params->questions.size() > 4) {
    return agent_records::tool::tool_error("questions 数量必须在 1..=4 之间");
  }
  std::string title = params->title ? ask_trimmed(*params->title) : std::string();
  if (title.empty()) title = "需要你补充确认";
  title = std::string(oxv::text::first_chars(title, kAskMaxTitleChars));

  std::vector<question::QuestionItem> items;
  items.reserve(params->questions.size());
  for (std::size_t i = 0; i < params->questions.size(); ++i) {
    const std::size_t n = i + 1;
    auto& raw = params->questions[i];
    question::QuestionItem item;
    item.question = ask_trimmed(raw.question);
    if (item.question.empty()) return agent_records::tool::tool_error(fmt::format("第 {} 个问题的 question 不能为空", n));
    if (raw.options.size() < 2 || raw.options.size() > 6) {
      return agent_records::tool::tool_error(fmt::format("第 {} 个问题的 options 数量必须在 2..=6 之间", n));
    }
    for (const auto& raw_option : raw.options) {
      question::QuestionOption option;
      option.label = ask_trimmed(raw_option.label);
      if (option.label.empty()) return agent_records::tool::tool_error(fmt::format("第 {} 个问题存在空的选项 label", n));
      if (raw_option.description) {
        std::string description = ask_trimmed(*raw_option.description);
        if (!description.empty()) option.description = std::move(description);
      }
      item.options.push_back(std::move(option));
    }
    item.id = raw.id ? ask_trimmed(*raw.id) : std::string();
    if (item.id.empty()) item.id = fmt::format("q_{}", n);
    if (raw.header) {
      std::string_view header = oxv::text::trim(*raw.header);
      if (!header.empty()) item.header = std::string(oxv::text::first_chars(header, kAskMaxHeaderChars));
    }
    item.multi_select = raw.multi_select;
    item.allow_custom = raw.allow_custom;
    items.push_back(std::move(item));
  }

  agent_records::tool::ToolOutput output;
  // A run without any approval service is not interactive: nobody would see the card.
  if (!context.approvals) {
    output.structured = ask_result("unavailable", "当前为非交互运行环境，请按首推方案或最保守的默认假设继续。");
    return output;
  }
  auto broker = broker_ ? broker_ : question::shared_broker();
  auto outcome = broker->ask(context.app, context.identity, title, items, context.cancel);
  using Kind = question::QuestionOutcome::Kind;
  switch (outcome.kind) {
    case Kind::answered: {
      oxv::Json out = oxv::Json::object();
      out["status"] = "answered";
      out["answers"] = oxv::encode(outcome.answers);
      output.structured = std::move(out);
      break;
    }
    case Kind::skipped: output.structured = ask_result("skipped", "用户选择跳过问题，请采用推荐默认方案继续。"); break;
    case Kind::timed_out:
      output.structured = ask_result("timed_out", "等待用户回答超时，请采用推荐默认方案或总结待确认项结束。");
      break;
    case Kind::cancelled: output.structured = ask_result("cancelled", "用户已停止当前运行。"); break;
    case Kind::unavailable:
      output.structured = ask_result("unavailable", "当前无法打开交互问题卡片，请按推荐默认方案继续。");
      break;
  }
  return output;
}

}  // namespace agent::tools::ask_question
