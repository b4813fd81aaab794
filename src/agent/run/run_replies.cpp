/*
 * Builds fixed Chinese reply texts from data a run has already produced, keeping no state between
 * calls. The three public functions work independently. step_limit_reply passes the deck's run
 * state to replies_open_items, while checkpoint_end_reply parses one tool result and hands it
 * first to replies_checkpoint_lead, then to replies_draft_line. Missing details become placeholder
 * words or are left out, whereas a missing precondition gives nullopt, meaning this kind of reply
 * does not apply.
 */
#include "agent/run/run_replies.h"

#include <fmt/format.h>

#include "agent/run/ppt_json.h"
#include "common/json.h"
#include "common/text.h"

namespace agent {

using oxv::Json;

namespace {

// Texts joined by "、"; `none` when there are none.
std::string replies_joined(const std::vector<std::string>& items, std::string_view none) {
  if (items.empty()) return std::string(none);
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "、";
    out += item;
  }
  return out;
}

// "下一步：…；未完成项：…；待修复或复查的页：…" from a deck's current run state.
std::string replies_open_items(const Json& run_state) {
  std::vector<std::string> open, pages;
  if (const Json* steps = ppt_json::member(run_state, "/open_steps"); steps && steps->is_array()) {
    for (const Json& step : *steps) {
      if (auto id = ppt_json::string_at(step, "/id")) open.push_back(std::move(*id));
    }
  }
  if (const Json* list = ppt_json::member(run_state, "/pages"); list && list->is_array()) {
    for (const Json& page : *list) {
      // Anything but "passed" counts as open, including a missing status: page 1 passed, page 2
      // failed and page 3 without a status give "2、3". A page whose number cannot be read as
      // unsigned is dropped.
      if (ppt_json::is_string(page, "/qa_status", "passed")) continue;
      if (auto number = oxv::json::as_u64(ppt_json::copy(page, "/page"))) pages.push_back(std::to_string(*number));
    }
  }
  return fmt::format("下一步：{}；未完成项：{}；待修复或复查的页：{}",
                     ppt_json::string_at(run_state, "/next_step").value_or("unknown"), replies_joined(open, "无"),
                     replies_joined(pages, "无"));
}

// What the checkpoint's ending means, in the user's words; none for a run the user stopped.
std::optional<std::string_view> replies_checkpoint_lead(const Json& result) {
  const std::string status = ppt_json::string_at(result, "/status").value_or("");
  const std::string reason = ppt_json::string_at(result, "/reason").value_or("");
  if (status == "checkpoint_timeout") return "生成前的设计确认等待超时，没有收到继续或取消，本次运行已停止，PPTX 未生成。";
  if (status == "checkpoint_unavailable")
    return "生成前的设计确认无法显示（没有可以展示确认卡片的主窗口），本次运行已停止，PPTX 未生成。";
  // The two statuses above decide without a reason; from here the reason picks the text, and an
  // unknown one gives none, which makes checkpoint_end_reply return none as well.
  if (status != "cancelled") return std::nullopt;
  if (reason == "user_cancelled_at_checkpoint") return "已在生成前的设计确认中选择取消，本次运行已停止，PPTX 未生成。";
  if (reason == "checkpoint_channel_closed")
    return "生成前的设计确认已无人可以应答（客户端的输入已结束），本次运行已停止，PPTX 未生成。";
  if (reason == "invalid_checkpoint_decision") return "生成前的设计确认收到无法识别的决定，本次运行已停止，PPTX 未生成。";
  return std::nullopt;
}

// "草稿（原定保存为 …）共 N 页：1. …；2. …。" from the ending's "draft".
std::string replies_draft_line(const Json& result) {
  const Json* draft = ppt_json::member(result, "/draft");
  if (!draft || !draft->is_object()) return "草稿未随回执返回。";
  std::string line = "草稿";
  if (auto path = ppt_json::string_at(*draft, "/save_path")) line += "（原定保存为 " + *path + "）";
  const auto count = oxv::json::as_u64(ppt_json::copy(*draft, "/page_count")).value_or(0);
  line += fmt::format("共 {} 页", count);
  std::string titles;
  std::size_t shown = 0;
  if (const Json* list = ppt_json::member(*draft, "/titles"); list && list->is_array()) {
    for (const Json& title : *list) {
      // Counted before the title's type is checked, so an untitled page keeps its place: ["A",
      // null] gives "1. A；2. （无标题）".
      ++shown;
      if (!titles.empty()) titles += "；";
      titles += fmt::format("{}. {}", shown, title.is_string() ? title.get<std::string>() : std::string("（无标题）"));
    }
  }
  // The ellipsis marks pages without a listed title: page_count 5 with 3 titles ends in "；……".
  // With no titles, only the page count is shown.
  if (!titles.empty()) line += "：" + titles + (shown < count ? "；……" : "");
  return line + "。";
}

}  // namespace

std::string program_words_first(std::string_view program, std::string_view model_text) {
  const std::string_view said = oxv::text::trim(model_text);
  if (said.empty()) return std::string(program);
  return fmt::format("{}\n\n{}\n{}", program, kModelWordsLabel, said);
}

std::optional<std::string> step_limit_reply(const PptContinuationState& deck, uint32_t steps) {
  if (!deck.deck_path) return std::nullopt;
  // A recorded path is not enough: the reply quotes the digest, so without one there is no reply.
  const auto sha = deck.deck_file_sha256();
  if (!sha) return std::nullopt;
  std::string text = fmt::format("本次运行已用尽步数上限（{} 步），任务未完成，当前文件已保留。", steps);
  if (auto failure = deck.delivery_failure()) text += "\n" + *failure;
  text += fmt::format("\n文件：{}\n当前 SHA-256：{}", deck.deck_path->string(), *sha);
  if (auto run_state = deck.current_run_state()) text += "\n" + replies_open_items(*run_state);
  return text;
}

std::optional<std::string> checkpoint_end_reply(std::span<const agent_records::message::AgentMessage> transcript) {
  // Searches from the newest message and skips other roles. Every path after the first tool
  // message returns, so an older checkpoint ending is never reported once another tool result
  // follows it.
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (it->role != "tool") continue;
    if (it->name != "office_job" || !it->content) return std::nullopt;
    auto result = ppt_json::parse(*it->content);
    // Required for the timeout and unavailable statuses too, since this test runs before the
    // status is read.
    if (!result || !ppt_json::is_true(*result, "/cancelled")) return std::nullopt;
    if (!ppt_json::string_at(*result, "/request_id").value_or("").starts_with("ppt_checkpoint_")) return std::nullopt;
    auto lead = replies_checkpoint_lead(*result);
    if (!lead) return std::nullopt;
    return fmt::format("{}\n{}\n草稿没有写成文件；要生成，请重新发起任务并在设计确认中选择继续。", *lead,
                       replies_draft_line(*result));
  }
  return std::nullopt;
}

}  // namespace agent
