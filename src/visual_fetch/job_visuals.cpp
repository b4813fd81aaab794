/*
 * Works out which parts of a deck job want an image, has each one served through the image cache
 * or the generator, and leaves a record of what happened in the job itself. The small readers at
 * the top treat a missing field and a field of the wrong type alike, so a malformed job falls back
 * to defaults. One context carries the settings, art direction, counters and protected cache paths
 * from visual to visual. The steps depend on their order: the counters go into the record after
 * the visuals, the remote observation is added to that record, and the cache is collected last.
 */
#include "visual_fetch/job_visuals.h"

#include <chrono>

#include "common/text.h"
#include "visual_fetch/account_quota.h"
#include "visual_fetch/image_cache.h"
#include "visual_fetch/images_api.h"

namespace visual_fetch {

namespace {

using oxv::Json;

// Gives null both for a value that is not an object and for an absent key, so lookups can be
// chained without checking each level. The pointer refers into `object` and is valid only while
// that stays unchanged.
const Json* jv_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent: a numeric `title` gives nullopt, and the caller's
// default is used.
std::optional<std::string> jv_text(const Json& object, const char* key) {
  const Json* value = jv_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// White-space runs made one blank, ends trimmed, cut to `max_chars` characters.
std::string jv_collapse(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool pending_space = false;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (oxv::text::is_white_space(c)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // white space is dropped because `out` is still empty, trailing white space because no
      // character follows: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    oxv::text::append_utf8(out, c);
  }
  // The cut comes after the collapse, so runs of white space in the source do not use up the
  // limit.
  return cut_chars(out, max_chars);
}

// Reads a counter back from the record. Json keeps signed and unsigned integers apart, so both
// forms are accepted; a negative, fractional or missing value counts as 0.
std::uint64_t jv_record_count(const Json& record, const char* key) {
  const Json* value = jv_member(record, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return 0;
}

}  // namespace

// Builds the one-line description of a page that accompanies its image request. The labels are
// present even when their values are empty, and the title, subtitle and bullets are cut so that
// long slide text cannot swell the line.
std::string page_visual_context(const Json& page) {
  const std::string page_type = jv_text(page, "page_type").value_or("content");
  const std::string layout = jv_text(page, "layout_variant").value_or("auto");
  const std::string title = jv_collapse(jv_text(page, "title").value_or(""), 100);
  const std::string subtitle = jv_collapse(jv_text(page, "subtitle").value_or(""), 140);
  std::string points;
  if (const Json* bullets = jv_member(page, "bullets"); bullets != nullptr && bullets->is_array()) {
    int taken = 0;
    for (const auto& bullet : *bullets) {
      // Entries that are not strings are passed over without using one of the three places: "A",
      // 5, "B", "C", "D" gives "A | B | C".
      if (!bullet.is_string()) continue;
      if (taken > 0) points += " | ";
      points += jv_collapse(bullet.get_ref<const std::string&>(), 100);
      if (++taken == 3) break;
    }
  }
  return "page_type=" + page_type + "; layout=" + layout + "; title=" + title + "; subtitle=" + subtitle +
         "; key_points=" + points;
}

// True when the chart has at least one category and at least one series holding a `values` array.
// Series without one are ignored, and the number of values is not compared with the number of
// categories.
bool page_has_chart_data(const Json& page) {
  const Json* chart = jv_member(page, "chart");
  if (chart == nullptr) return false;
  const Json* categories = jv_member(*chart, "categories");
  const Json* series = jv_member(*chart, "series");
  if (categories == nullptr || !categories->is_array() || categories->empty()) return false;
  if (series == nullptr || !series->is_array()) return false;
  for (const auto& one : *series) {
    const Json* values = jv_member(one, "values");
    if (values != nullptr && values->is_array()) return true;
  }
  return false;
}

bool page_has_table_rows(const Json& page) {
  const Json* table = jv_member(page, "table");
  if (table == nullptr) return false;
  const Json* rows = jv_member(*table, "rows");
  return rows != nullptr && rows->is_array() && !rows->empty();
}

// An explicit budget is capped at 10 and may be 0. A negative, fractional or non-numeric one is
// ignored, and the outline decides instead.
std::uint64_t job_image_budget(const Json& job) {
  const Json* plan = jv_member(job, "design_plan");
  if (const Json* budget = plan != nullptr ? jv_member(*plan, "image_budget") : nullptr) {
    if (budget->is_number_unsigned()) return std::min<std::uint64_t>(budget->get<std::uint64_t>(), 10);
    if (budget->is_number_integer() && budget->get<std::int64_t>() >= 0)
      return std::min<std::uint64_t>(static_cast<std::uint64_t>(budget->get<std::int64_t>()), 10);
  }
  if (const Json* outline = jv_member(job, "outline"); outline != nullptr && outline->is_array()) {
    const std::uint64_t n = outline->size();
    // Two images for every five pages, rounded up, then held between 4 and 10: 12 pages give 28 /
    // 5 = 5, 5 pages give 2 and are raised to 4, 30 pages give 12 and are lowered to 10.
    return std::clamp<std::uint64_t>((2 * n + 4) / 5, 4, 10);
  }
  return 4;
}

// Composes the style text shared by the visuals of the job, so that they are asked for in the same
// look. Each part has its own fallback, so the result is complete even for a job without a plan or
// a chosen style.
std::string job_art_direction(const Json& job) {
  const Json* plan = jv_member(job, "design_plan");
  const std::string system = plan != nullptr ? jv_text(*plan, "system").value_or("platform-default") : "platform-default";
  std::string palette;
  if (const Json* colors = plan != nullptr ? jv_member(*plan, "palette") : nullptr; colors != nullptr && colors->is_object()) {
    // The order comes from this list, not from the job, so equal palettes give equal text. Absent
    // colours are skipped: with only `background` and `primary` set, the text lists `primary`
    // first, then `background`.
    for (const char* key : {"primary", "secondary", "highlight", "background"}) {
      auto value = jv_text(*colors, key);
      if (!value) continue;
      if (!palette.empty()) palette += ", ";
      palette += std::string(key) + "=" + *value;
    }
  }
  if (palette.empty()) palette = "use the selected design-system palette";
  std::string style;
  if (const Json* chosen = jv_member(job, "selected_visual_style"); chosen != nullptr && chosen->is_object()) {
    style = "visual style " + jv_text(*chosen, "id").value_or("general-polished") + "; image treatment " +
            jv_text(*chosen, "image_treatment").value_or("coherent, evidence-aware presentation imagery") +
            "; composition " + jv_text(*chosen, "composition").value_or("clear hierarchy with intentional negative space") +
            "; palette direction " + jv_text(*chosen, "palette_direction").value_or("follow the selected semantic palette roles");
  } else {
    style = "visual style general-polished; coherent imagery with intentional negative space";
  }
  return "design system " + system + "; palette " + palette + "; " + style;
}

void resolve_job_visuals_with_auth_context(std::string_view action, Json& job,
                                           const std::optional<std::filesystem::path>& cache_override,
                                           std::string_view account_token,
                                           const std::optional<std::string>& credential_error) {
  // Declared before the context, which keeps a plain pointer to it; the generator must outlive the
  // calls that use the context.
  ImagesApiGenerator generator = ImagesApiGenerator::from_environment(account_token);
  const CacheGcSettings gc = CacheGcSettings::from_environment();
  ResolutionContext context;
  context.config = generator.config();
  context.generation_enabled = generation_enabled();
  context.has_token = generator.has_token();
  // A missing credential matters only when the configured API is not the public one and no token
  // was found. Otherwise the caller's reason is dropped and does not reach the record.
  if (!context.config.uses_public_api && !context.has_token) context.credential_error = credential_error;
  context.cache_dir = cache_override ? cache_override : default_cache_dir();
  context.generator = &generator;
  const std::uint64_t budget = job_image_budget(job);
  context.art_direction = job_art_direction(job);
  // `remaining` is what the visuals of this job share, while `budget` stays untouched so that the
  // record reports the full allowance.
  std::uint64_t remaining = budget;

  // Another action resolves no visuals, but the record and the cache collection below still run.
  if (action == "ppt_create") {
    // `contains` is asked before each `[]`, because indexing a mutable object with an absent key
    // would insert a null there and change the job.
    if (job.is_object() && job.contains("outline") && job["outline"].is_array()) {
      for (auto& page : job["outline"]) {
        // A page that shows a chart or table gets no image and takes nothing from the budget.
        if (page_has_chart_data(page) || page_has_table_rows(page)) continue;
        const std::string page_context = page_visual_context(page);
        if (page.is_object() && page.contains("visual"))
          generate_visual_with_cache(context, page["visual"], remaining, page_context);
      }
    }
  } else if (action == "ppt_edit") {
    if (job.is_object() && job.contains("ops") && job["ops"].is_array()) {
      for (auto& op : job["ops"]) {
        const std::string name = jv_text(op, "op").value_or("");
        if (name == "rebuild_slide") {
          if (!op.is_object() || !op.contains("slide") || !op["slide"].is_object()) continue;
          Json& slide = op["slide"];
          if (page_has_chart_data(slide) || page_has_table_rows(slide)) continue;
          const std::string page_context = page_visual_context(slide);
          if (slide.contains("visual") && slide["visual"].is_object())
            generate_visual_with_cache(context, slide["visual"], remaining, page_context);
        } else if (name == "set_visual" || name == "insert_image" || name == "replace_image" || name == "add_slide") {
          // These operations describe the page in their own fields. The visual is the nested
          // `visual` object when there is one; otherwise the operation itself is handed over as
          // the visual.
          const std::string page_context = page_visual_context(op);
          if (op.contains("visual") && op["visual"].is_object())
            generate_visual_with_cache(context, op["visual"], remaining, page_context);
          else
            generate_visual_with_cache(context, op, remaining, page_context);
        }
      }
    }
  }

  // Only an object can hold the record; assigning by key to an array or a string would throw.
  if (job.is_object()) {
    const ImagesApiConfig& c = context.config;
    Json record = Json::object();
    record["attempted"] = context.attempted;
    record["succeeded"] = context.succeeded;
    record["failed"] = context.failed;
    record["cached"] = context.cached;
    record["provider"] = c.provider();
    record["model"] = c.model;
    record["endpoint"] = redact_url(c.endpoint);
    record["edit_endpoint"] = redact_url(c.edit_endpoint);
    record["budget"] = budget;
    Json defaults = Json::object();
    defaults["quality"] = c.quality;
    defaults["output_format"] = c.output_format;
    defaults["background"] = c.background;
    defaults["timeout_secs"] = c.timeout_secs;
    defaults["max_attempts"] = c.max_attempts;
    defaults["retry_delay_secs"] = c.retry_delay_secs;
    record["request_defaults"] = std::move(defaults);
    if (c.host_header) record["host_header"] = *c.host_header;
    // Secrets are removed from the whole text before it is shortened, since a cut could leave part
    // of one that is no longer recognised.
    if (context.credential_error) record["credential_error"] = cut_chars(redact_secrets(*context.credential_error), 240);
    job["image_generation"] = std::move(record);
  }

  // Taken after the visuals are done, so the list covers the remote attempts of the whole job.
  const std::vector<Json> attempts = generator.attempt_records();
  const std::uint64_t low_percent = env_u64("OXV_IMAGE_ACCOUNT_QUOTA_LOW_PERCENT", 10, 1, 50);
  if (job.is_object() && job["image_generation"].is_object()) {
    Json& record = job["image_generation"];
    std::uint64_t responses = 0;
    bool quota = false, rate = false, retry = false;
    for (const auto& attempt : attempts) {
      // An attempt without `http_status` got no HTTP answer. Two attempts of which one has a
      // status give the status "observed" with one response; if neither has it, the result is
      // "unavailable".
      responses += attempt.contains("http_status") ? 1 : 0;
      quota = quota || attempt.contains("quota");
      rate = rate || attempt.contains("rate_limit");
      retry = retry || attempt.contains("retry_after");
    }
    std::string status;
    std::optional<std::string> reason;
    if (!attempts.empty()) {
      status = responses > 0 ? "observed" : "unavailable";
      if (responses == 0) reason = "no-http-response";
    } else {
      status = "not-observed";
      const std::uint64_t attempted = jv_record_count(record, "attempted");
      // With no remote attempt, the counters tell why: 3 attempted and 3 cached means the cache
      // served them all, while 0 attempted, or 3 attempted and 2 cached, gives
      // "no-remote-request".
      reason = attempted > 0 && attempted == jv_record_count(record, "cached") ? "cache-only" : "no-remote-request";
    }
    Json observation = Json::object();
    observation["status"] = status;
    observation["remote_attempts"] = attempts.size();
    observation["http_responses"] = responses;
    observation["quota_observed"] = quota;
    observation["rate_limit_observed"] = rate;
    observation["retry_after_observed"] = retry;
    observation["account_quota_summary"] = summarize_account_quota(attempts, low_percent, reason);
    observation["attempts"] = Json(attempts);
    if (reason) observation["reason"] = *reason;
    for (const auto& [key, name] : {std::pair{"quota", "latest_quota"}, std::pair{"rate_limit", "latest_rate_limit"},
                                    std::pair{"retry_after", "latest_retry_after"}})
      if (const Json* latest = last_diagnostic_with(attempts, key)) observation[name] = (*latest)[key];
    record["remote_observation"] = std::move(observation);
  }

  // Runs after the visuals so that `protected_paths` is complete when files are chosen for
  // removal. It also runs when the job is not an object; then only the report is left out.
  const ImageCacheGcReport report = collect_image_cache(context.cache_dir, cache_override.has_value(), gc,
                                                        context.protected_paths, std::chrono::system_clock::now());
  if (job.is_object() && job["image_generation"].is_object()) report.write_into(job["image_generation"], gc);
}

}  // namespace visual_fetch
