/*
 * Puts a drafted deck to the user before rendering and folds the user's edits back into the PPT
 * request. run_design_review first ends the call if the Page IR would be refused, then builds a
 * draft summary, announces it to the main window and waits at the checkpoint. A continued review
 * passes its edits to apply_review_edits, which changes the request in place field by field,
 * tallies what was applied or rejected, and records the tally under generation_metadata. The
 * edited request then faces the page count, chart and table checks. Any other outcome becomes a
 * result that tells what had been drafted.
 */
#include "agent/tools/office/design_review.h"

#include <set>
#include <string_view>
#include <vector>

#include "agent/brokers/checkpoint.h"
#include "agent/run/run_event.h"
#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/office_checks.h"
#include "agent/tools/office/office_job.h"
#include "agent/tools/office/office_rules.h"
#include "agent/tools/office/page_draft.h"
#include "agent/tools/office/page_ir_review.h"
#include "common/text.h"
#include "platform/shell.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace agent::tools::office {

namespace {

// Caps how many items of the edits' outline list are looked at, malformed items included.
constexpr std::size_t kMaxOutlineEdits = 100;

// Collects the outcome of one round of edits. A rejected field doesn't fail the round: it is
// listed here by path, such as "outline[2].title", and the remaining fields are still tried.
struct ReviewTally {
  // Counts fields, not pages: a new title and new bullets on one page add two.
  std::size_t applied = 0;
  std::vector<std::string> rejected;
  // {"field","reason"} for the rejections whose reason the field path alone does not tell.
  oxv::Json reasons = oxv::Json::array();
};

// Exact, case-sensitive match; a caller that wants to ignore case lowers the word first.
bool in(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

// Compares a trimmed, lower-cased copy, so " Hero " passes. The string test has to come first
// because get_ref needs a string.
bool is_known_beat(const oxv::Json& beat) {
  if (!beat.is_string()) return false;
  const std::string lower = oxv::text::ascii_lower(oxv::text::trim(beat.get_ref<const std::string&>()));
  return in(lower, {"hero", "problem", "product", "proof", "process", "cta"});
}

// Each field stands alone: a rejected system leaves the image budget and rhythm free to apply. A
// system that is not a string or a budget that is not an integer is passed over and counted
// neither way.
void apply_design_plan(oxv::Json& plan, const oxv::Json& edit, ReviewTally& tally) {
  if (auto it = edit.find("system"); it != edit.end() && it->is_string()) {
    auto text = bounded_edit_text(*it, 64);
    if (text && pptx_gen::DesignSystem::from_slug(*text)) {
      plan["system"] = *text;
      ++tally.applied;
    } else {
      tally.rejected.emplace_back("design_plan.system");
    }
  }
  if (auto it = edit.find("image_budget"); it != edit.end() && it->is_number_integer()) {
    auto n = oxv::json::as_u64(*it);
    // The budget runs from 0 to 20: 20 is stored, 21 is rejected.
    if (n && *n < 21) {
      plan["image_budget"] = *n;
      ++tally.applied;
    } else {
      tally.rejected.emplace_back("design_plan.image_budget");
    }
  }
  if (auto it = edit.find("rhythm"); it != edit.end()) {
    // Takes at most 20 beats, all or nothing: one unknown beat rejects the list. An empty list
    // passes and replaces the rhythm. The beats are stored as sent, without the trimming and
    // lowering that is_known_beat does for its comparison.
    bool ok = it->is_array() && it->size() < 21;
    if (ok)
      for (const auto& beat : *it) ok = ok && is_known_beat(beat);
    if (ok) {
      plan["rhythm"] = *it;
      ++tally.applied;
    } else {
      tally.rejected.emplace_back("design_plan.rhythm");
    }
  }
}

// Decides key by key, so one bad colour does not hold back the others; unknown keys are rejected
// under their own name. Fails outright only when the plan already holds a palette that is not an
// object, since there is nowhere to put the colours.
agent_records::tool::ToolResult<void> apply_palette(oxv::Json& plan, const oxv::Json& edit, ReviewTally& tally) {
  if (!plan.contains("palette")) plan["palette"] = oxv::Json::object();
  oxv::Json& palette = plan["palette"];
  if (!palette.is_object()) return agent_records::tool::tool_error("design_plan.palette 不是对象");
  for (const auto& [key, value] : edit.items()) {
    std::optional<oxv::Json> accepted;
    if (in(key, {"primary", "secondary", "highlight", "background", "text", "positive", "negative"})) {
      if (auto c = strict_hex_colour(value)) accepted = *c;
    } else if (key == "chart_palette" && value.is_array() && value.size() == 6) {
      // Invalid colours are skipped while copying, so the size test afterwards catches them: six
      // entries with one bad one give five colours, and the whole chart palette is rejected.
      oxv::Json colours = oxv::Json::array();
      for (const auto& v : value)
        if (auto c = strict_hex_colour(v)) colours.push_back(*c);
      if (colours.size() == 6) accepted = std::move(colours);
    }
    if (accepted) {
      palette[key] = std::move(*accepted);
      ++tally.applied;
    } else {
      tally.rejected.push_back("design_plan.palette." + key);
    }
  }
  return {};
}

// One edit of outline page `index`: whether anything was applied. A page drawn from Page IR takes an edit
// only where it lands on the element the slide is drawn from; otherwise the edit is rejected with why.
bool apply_page_edit(oxv::Json& request, std::size_t index, const oxv::Json& edit, ReviewTally& tally) {
  // Indexes without checks, so the caller must have made sure that the outline is an array, that
  // the index lies inside it and that the page is an object.
  oxv::Json& page = request["outline"][index];
  const std::string prefix = "outline[" + std::to_string(index) + "]";
  const bool from_page_ir = drawn_from_page_ir(request, index);
  bool touched = false;
  // The single way a page value gets written. For a page drawn from Page IR, land_on_page_ir goes
  // first: if it gives a reason, the outline field stays as it was and the path is listed with
  // that reason. Otherwise the outline field is written as well. The landing must precede the
  // write, which moves the value away. `field` is the path inside the page, such as "visual.fit",
  // while `key` is the bare name in `target`.
  auto accept_as = [&](oxv::Json& target, const std::string& key, oxv::Json value, const std::string& field) {
    if (from_page_ir)
      if (auto reason = land_on_page_ir(request, index, field, value)) {
        tally.rejected.push_back(prefix + "." + field);
        tally.reasons.push_back({{"field", prefix + "." + field}, {"reason", std::move(*reason)}});
        return;
      }
    target[key] = std::move(value);
    ++tally.applied;
    touched = true;
  };
  auto accept = [&](oxv::Json& target, const std::string& key, oxv::Json value) {
    accept_as(target, key, std::move(value), key);
  };
  for (const auto& [key, limit] : {std::pair<const char*, std::size_t>{"title", 240}, {"subtitle", 360}}) {
    auto it = edit.find(key);
    if (it == edit.end()) continue;
    if (auto text = bounded_edit_text(*it, limit)) accept(page, key, *text);
    else tally.rejected.push_back(prefix + "." + key);
  }
  // At most 12 bullets of bounded text, replaced as a whole: one bad bullet rejects the list and
  // keeps the old bullets. An empty array is accepted and clears them.
  if (auto it = edit.find("bullets"); it != edit.end()) {
    bool ok = it->is_array() && it->size() <= 12;
    oxv::Json bullets = oxv::Json::array();
    if (ok)
      for (const auto& b : *it) {
        auto text = bounded_edit_text(b, 500);
        ok = ok && text.has_value();
        if (text) bullets.push_back(*text);
      }
    if (ok) accept(page, "bullets", std::move(bullets));
    else tally.rejected.push_back(prefix + ".bullets");
  }
  if (auto it = edit.find("layout_variant"); it != edit.end()) {
    if (auto text = bounded_edit_text(*it, 64)) {
      // The variant is judged against the type the page already has, since page_type is not among
      // the fields an edit can change here. A known variant is still rejected when it does not
      // suit that type.
      const oxv::Json* type = page.contains("page_type") ? &page["page_type"] : nullptr;
      const pptx_gen::PageType page_type =
          pptx_gen::PageType::from_slug(type && type->is_string() ? type->get_ref<const std::string&>() : "");
      auto variant = pptx_gen::LayoutVariant::from_slug(*text);
      if (variant && variant->is_valid_for(page_type)) accept(page, "layout_variant", *text);
      else tally.rejected.push_back(prefix + ".layout_variant");
    }
  }
  // Edits an existing visual and never creates one: a page without a visual object rejects the
  // edit as a whole. Otherwise each key is judged alone, against a fixed word list or as bounded
  // text, and a key outside these lists is rejected by name.
  if (auto it = edit.find("visual"); it != edit.end()) {
    auto target = page.find("visual");
    if (!it->is_object() || target == page.end() || !target->is_object()) {
      tally.rejected.push_back(prefix + ".visual");
    } else {
      for (const auto& [key, value] : it->items()) {
        std::optional<oxv::Json> accepted;
        const std::string word = value.is_string() ? value.get<std::string>() : std::string();
        if (key == "asset_treatment") {
          if (value.is_string() && in(word, {"preserve", "crop", "regenerate"})) accepted = value;
        } else if (key == "fit") {
          if (value.is_string() && in(word, {"contain", "cover"})) accepted = value;
        } else if (key == "focal_point" || key == "subject_position") {
          if (value.is_string() && in(word, {"left", "right", "center", "top", "bottom"})) accepted = value;
        } else if (in(key, {"style_role", "placement", "aspect_ratio", "caption"})) {
          if (auto text = bounded_edit_text(value, 240)) accepted = *text;
        }
        if (accepted) accept_as(*target, key, std::move(*accepted), "visual." + key);
        else tally.rejected.push_back(prefix + ".visual." + key);
      }
    }
  }
  // As with visuals, the page must already have a chart object. Only title, unit and type are
  // read; the chart's data cannot be changed through a review edit.
  if (auto it = edit.find("chart"); it != edit.end()) {
    auto target = page.find("chart");
    if (!it->is_object() || target == page.end() || !target->is_object()) {
      tally.rejected.push_back(prefix + ".chart");
    } else {
      for (const char* key : {"title", "unit"}) {
        auto v = it->find(key);
        if (v == it->end()) continue;
        if (auto text = bounded_edit_text(*v, 160)) accept_as(*target, key, *text, std::string("chart.") + key);
        else tally.rejected.push_back(prefix + ".chart." + key);
      }
      if (auto v = it->find("type"); v != it->end()) {
        if (auto text = bounded_edit_text(*v, 32)) {
          // The type is matched without regard to case, but the text is stored with its own case:
          // "Bar" is accepted and stays "Bar".
          if (in(oxv::text::ascii_lower(*text), {"column", "bar", "stacked-column", "stacked-bar", "line", "area", "pie",
                                                 "donut", "combo", "scatter"}))
            accept_as(*target, "type", *text, "chart.type");
          else
            tally.rejected.push_back(prefix + ".chart.type");
        }
      }
    }
  }
  // True once at least one field was written. Rejected fields, including those Page IR refused, do
  // not make the page count as edited.
  return touched;
}

// The design planner's pass counts only when its answer was merged into the request (its record says
// "success"; a preserved request says "applied"); otherwise the draft is the request as the model gave
// it, and the texts the user sees must not credit the planner.
bool planner_drafted(const oxv::Json& request) {
  // Either flag is enough, but it must be a JSON true: a string "true" or the number 1 does not
  // count.
  for (const char* pointer : {"/design_planner_execution/success", "/design_planner_execution/applied"}) {
    const oxv::Json* flag = oxv::json::pointer(request, pointer);
    if (flag && flag->is_boolean() && flag->get<bool>()) return true;
  }
  return false;
}

// Shared shape for every review that did not continue. `cancelled` is true for a timeout or an
// unavailable window too, so `status` is what tells these cases apart.
oxv::Json ended_review(std::string_view status, std::string reason, const std::string& request_id,
                       std::string_view message) {
  oxv::Json result = oxv::Json::object();
  result["ok"] = false;
  result["status"] = status;
  result["cancelled"] = true;
  result["reason"] = std::move(reason);
  result["request_id"] = request_id;
  result["completion_state"] = "incomplete";
  result["message"] = message;
  return result;
}

// What an ended checkpoint had put to the user, for the reply that closes its run: where the deck was
// to be saved, its page count and the titles of its first pages.
oxv::Json drafted_deck(const oxv::Json& request, const oxv::Json& draft) {
  constexpr std::size_t kTitlesShown = 20;
  oxv::Json out = oxv::Json::object();
  const oxv::Json* save_path = request.is_object() && request.contains("save_path") ? &request["save_path"] : nullptr;
  out["save_path"] = save_path && save_path->is_string() ? *save_path : oxv::Json(nullptr);
  const oxv::Json* pages = draft.contains("outline") && draft["outline"].is_array() ? &draft["outline"] : nullptr;
  const oxv::Json* outline = request.is_object() && request.contains("outline") ? &request["outline"] : nullptr;
  // The request's outline gives the count, the draft's pages stand in when the request has none,
  // and 0 is the last resort. The titles come from the draft and stop at 20, so a deck of 30 pages
  // can report page_count 30 with 20 titles.
  out["page_count"] = outline && outline->is_array() ? outline->size() : pages ? pages->size() : 0;
  oxv::Json titles = oxv::Json::array();
  for (std::size_t i = 0; pages && i < pages->size() && i < kTitlesShown; ++i) {
    const oxv::Json& page = (*pages)[i];
    if (page.is_object() && page.contains("title") && page["title"].is_string())
      titles.push_back(std::string(oxv::text::first_chars(page["title"].get_ref<const std::string&>(), 80)));
    else
      titles.push_back(nullptr);
  }
  out["titles"] = std::move(titles);
  return out;
}

}  // namespace

// Edits that are not an object mean there is nothing to apply: the call succeeds and leaves no
// record. An empty object also changes no field, but does write a record with zero counts. Errors
// are kept for containers of the wrong shape; bad values end up in the record's rejected_fields
// instead.
agent_records::tool::ToolResult<void> apply_review_edits(oxv::Json& request, const oxv::Json& edits, const std::string& request_id) {
  if (!edits.is_object()) return {};
  if (!request.is_object()) return agent_records::tool::tool_error("PPT 参数不是对象，无法应用生成前审阅修改");
  ReviewTally tally;
  // A set, so two edits of the same page count as one edited slide although applied_fields counts
  // the fields of both.
  std::set<std::size_t> edited_pages;
  if (auto plan_edit = edits.find("design_plan"); plan_edit != edits.end() && plan_edit->is_object()) {
    if (!request.contains("design_plan")) request["design_plan"] = oxv::Json::object();
    oxv::Json& plan = request["design_plan"];
    if (!plan.is_object()) return agent_records::tool::tool_error("design_plan 不是对象，无法应用审阅修改");
    apply_design_plan(plan, *plan_edit, tally);
    if (auto palette = plan_edit->find("palette"); palette != plan_edit->end() && palette->is_object()) {
      auto applied = apply_palette(plan, *palette, tally);
      if (!applied) return applied;
    }
  }
  if (auto outline_edit = edits.find("outline"); outline_edit != edits.end()) {
    auto outline = request.find("outline");
    if (!outline_edit->is_array() || outline == request.end() || !outline->is_array()) {
      tally.rejected.emplace_back("outline");
    } else {
      std::size_t taken = 0;
      for (const auto& item : *outline_edit) {
        // Counts before the item is examined, so malformed items use up the allowance. Items past
        // the hundredth are dropped without a rejection entry.
        if (taken++ >= kMaxOutlineEdits) break;
        if (!item.is_object()) {
          tally.rejected.emplace_back("outline.item");
          continue;
        }
        auto index_value = item.find("index");
        std::optional<uint64_t> index;
        if (index_value != item.end() && index_value->is_number_integer()) index = oxv::json::as_u64(*index_value);
        // Indexes start at zero: with 10 pages, 9 is the last one accepted and 10 is rejected.
        // This check establishes what apply_page_edit relies on.
        if (!index || *index >= outline->size() || !(*outline)[*index].is_object()) {
          tally.rejected.emplace_back("outline.index");
          continue;
        }
        if (apply_page_edit(request, *index, item, tally)) edited_pages.insert(*index);
      }
    }
  }
  // Metadata that is missing or not an object is replaced by an empty object, so the record below
  // always has a place to go. A checkpoint record from an earlier round is overwritten.
  if (!request.contains("generation_metadata") || !request["generation_metadata"].is_object())
    request["generation_metadata"] = oxv::Json::object();
  oxv::Json record = oxv::Json::object();
  record["status"] = "continued";
  record["request_id"] = request_id;
  record["edited_slide_count"] = edited_pages.size();
  record["applied_fields"] = tally.applied;
  record["rejected_fields"] = tally.rejected;
  if (!tally.reasons.empty()) record["rejection_reasons"] = std::move(tally.reasons);
  request["generation_metadata"]["design_checkpoint"] = std::move(record);
  return {};
}

// Carries the whole draft, so its size grows with the deck; run_design_review measures the payload
// before it sends it.
oxv::Json draft_progress_payload(const tool::ToolContext& context, const oxv::Json& draft, bool planner_ran) {
  oxv::Json payload = oxv::Json::object();
  payload["name"] = "office_job";
  payload["tool_call_id"] = context.tool_call_id;
  payload["stage"] = "ppt_draft_ready";
  payload["message"] = planner_ran ? "Design Planner 已完成逐页草稿" : "逐页草稿已整理完成";
  payload["draft"] = draft;
  return context.identity.stamp(std::move(payload));
}

// Three kinds of return: an empty optional lets generation go on with the request, possibly
// edited; a JSON value is the finished answer and ends the call; an error means the edits could
// not be applied.
agent_records::tool::ToolResult<std::optional<oxv::Json>> run_design_review(const tool::ToolContext& context, oxv::Json& request,
                                                             bool strict, uint64_t expected_pages) {
  // A draft the engine would refuse is never put to the user: the call ends as the engine would end it,
  // and the model repairs the page layout before anyone approves it.
  if (auto refused = page_ir_generation_error(request)) {
    oxv::Json result = oxv::Json::object();
    result["ok"] = false;
    result["error"] = engine_error_object(*refused);
    return std::optional<oxv::Json>(std::move(result));
  }
  const bool planner_ran = planner_drafted(request);
  auto draft = build_page_draft_summary(request);
  // The progress event is a courtesy: with no main window, or a payload over kDraftLimitBytes, it
  // is skipped and the review still goes ahead.
  if (draft && context.app && context.app->has_window("main")) {
    oxv::Json payload = draft_progress_payload(context, *draft, planner_ran);
    if (event_fits(payload, kDraftLimitBytes)) emit_to_main(context.app, "agent://tool_progress", payload);
  }
  // Without a checkpoint broker or a draft there is nothing to ask, and the request goes on
  // unedited.
  if (!context.checkpoints || !draft) return std::optional<oxv::Json>();
  auto outcome = context.checkpoints->ask(context.app, context.identity, *draft, context.cancel,
                                          planner_ran ? checkpoint::kPlannerDraftMessage : checkpoint::kRequestDraftMessage);
  using Status = checkpoint::DesignCheckpointOutcome::Status;
  // Runs before any edit is applied, so the deck it describes is the one that was put to the user.
  auto ended = [&](std::string_view status, std::string reason, std::string_view message) {
    oxv::Json result = ended_review(status, std::move(reason), outcome.request_id, message);
    result["draft"] = drafted_deck(request, *draft);
    return std::optional<oxv::Json>(std::move(result));
  };
  // Only `continued` leaves the switch; the other outcomes return here with the request unedited.
  // A cancellation passes on the reason from the checkpoint, while the other two use their status
  // as the reason.
  switch (outcome.status) {
    case Status::cancelled: return ended("cancelled", outcome.reason, "生成前审阅已取消，PPTX 未开始渲染");
    case Status::timed_out: return ended("checkpoint_timeout", "checkpoint_timeout", "生成前审阅等待超时，PPTX 未开始渲染");
    case Status::unavailable:
      return ended("checkpoint_unavailable", "checkpoint_unavailable", "无法打开生成前审阅窗口，PPTX 未开始渲染");
    case Status::continued: break;
  }
  auto applied = apply_review_edits(request, outcome.edits, outcome.request_id);
  if (!applied) return std::unexpected(applied.error());
  // These checks come after the edits because an edit can change what they look at, such as a
  // chart's type. All four calls run while the list is built, and then the first result in list
  // order is returned: if both the page count and the table capacity object, the page count's
  // answer is the one given.
  for (auto stop : {check_strict_page_count("ppt_create", request, strict, expected_pages),
                    check_chart_provenance("ppt_create", request), check_data_report_chart_variety("ppt_create", request),
                    check_table_page_capacity("ppt_create", request, strict, expected_pages)})
    if (stop) return std::optional<oxv::Json>(std::move(*stop));
  return std::optional<oxv::Json>();
}

}  // namespace agent::tools::office
