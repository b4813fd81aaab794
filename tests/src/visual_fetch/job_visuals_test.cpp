// The job visual resolution: budget, art direction and page context texts, the walks of "ppt_create"
// and "ppt_edit", and the `image_generation` record with its remote observation and cache report,
// against the images stand-in in a temporary home.
#include <gtest/gtest.h>

#include "common/settings.h"
#include "support/image_files.h"
#include "support/images_standin.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "visual_fetch/job_visuals.h"

namespace {

using oxv::Json;
using oxv::testing::ScriptedGateway;
namespace images_script = oxv::testing::images_script;

std::string jvt_png() { return oxv::testing::png_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8, 3); }

Json jvt_outline(std::size_t pages) {
  Json outline = Json::array();
  for (std::size_t i = 0; i < pages; ++i) outline.push_back({{"title", "p"}});
  return outline;
}

std::vector<std::string> jvt_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(JobVisuals, BudgetsAndTexts) {
  const std::vector<std::pair<Json, std::uint64_t>> budgets = {
      {{{"outline", jvt_outline(12)}}, 5},
      {{{"outline", jvt_outline(3)}}, 4},
      {{{"outline", jvt_outline(30)}}, 10},
      {{{"outline", jvt_outline(3)}, {"design_plan", {{"image_budget", 25}}}}, 10},
      {{{"outline", jvt_outline(30)}, {"design_plan", {{"image_budget", 0}}}}, 0},
      {{{"outline", jvt_outline(30)}, {"design_plan", {{"image_budget", 2.5}}}}, 10},
      {{{"outline", jvt_outline(12)}, {"design_plan", {{"image_budget", -1}}}}, 5},
      {{{"ops", Json::array()}}, 4},
  };
  for (const auto& [job, budget] : budgets) EXPECT_EQ(visual_fetch::job_image_budget(job), budget) << job;

  EXPECT_EQ(visual_fetch::page_visual_context({{"title", "  Big \t  news\n today "},
                                               {"bullets", Json::array({"one", 2, " two  words ", "three", "four"})}}),
            "page_type=content; layout=auto; title=Big news today; subtitle=; key_points=one | two words | three");
  EXPECT_EQ(visual_fetch::page_visual_context({{"page_type", "cover"}, {"layout_variant", "hero"}, {"subtitle", std::string(150, 's')}}),
            "page_type=cover; layout=hero; title=; subtitle=" + std::string(140, 's') + "; key_points=");

  EXPECT_EQ(visual_fetch::job_art_direction(Json::object()),
            "design system platform-default; palette use the selected design-system palette; visual style "
            "general-polished; coherent imagery with intentional negative space");
  EXPECT_EQ(visual_fetch::job_art_direction({{"design_plan", {{"system", "ink"}, {"palette", {{"accent", "#111"}, {"primary", "#222"}}}}},
                                             {"selected_visual_style", {{"id", "bold"}}}}),
            "design system ink; palette primary=#222; visual style bold; image treatment coherent, evidence-aware "
            "presentation imagery; composition clear hierarchy with intentional negative space; palette direction "
            "follow the selected semantic palette roles");

  EXPECT_TRUE(visual_fetch::page_has_chart_data({{"chart", {{"categories", {"a"}}, {"series", {{{"values", {1}}}}}}}}));
  EXPECT_FALSE(visual_fetch::page_has_chart_data({{"chart", {{"categories", {"a"}}, {"series", {{{"name", "s"}}}}}}}));
  EXPECT_FALSE(visual_fetch::page_has_table_rows({{"table", {{"rows", Json::array()}}}}));
  EXPECT_TRUE(visual_fetch::page_has_table_rows({{"table", {{"rows", {{"a"}}}}}}));
}

TEST(JobVisuals, WalksRecordsAndObservations) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ScriptedGateway images;
  env.set("OXV_IMAGE_ENDPOINT", images_script::endpoint(images));
  env.set("OXV_IMAGE_RETRY_DELAY_SECS", "0");
  images.push(images_script::b64(jvt_png(), {{"x-quota-credits-remaining", "5"}, {"x-quota-credits-limit", "100"}}));
  images.push(images_script::b64(jvt_png()));

  Json job = {{"outline", Json::array({
                              Json{{"title", "one"}, {"visual", {{"prompt", "sea"}}}},
                              Json{{"title", "chart"}, {"visual", {{"prompt", "sky"}}},
                                   {"chart", {{"categories", {"a"}}, {"series", {{{"values", {1}}}}}}}},
                              Json{{"title", "two"}, {"visual", {{"prompt", "hill"}}}},
                              Json{{"title", "plain"}},
                          })},
              {"image_generation", "old"},
              {"after", 1}};
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", job, std::nullopt, " tok-jv ", std::nullopt);
  EXPECT_EQ(images.request_count(), 2u);
  EXPECT_EQ(images.requests()[0].header("Authorization"), "Bearer tok-jv");
  EXPECT_EQ(job["outline"][0]["visual"]["status"], "generated");
  EXPECT_FALSE(job["outline"][1]["visual"].contains("status"));
  EXPECT_EQ(jvt_keys(job), (std::vector<std::string>{"outline", "image_generation", "after"}));
  const Json& record = job["image_generation"];
  EXPECT_EQ(jvt_keys(record),
            (std::vector<std::string>{"attempted", "succeeded", "failed", "cached", "provider", "model", "endpoint",
                                      "edit_endpoint", "budget", "request_defaults", "remote_observation",
                                      "cache_bytes_before", "cache_bytes_after", "cache_files_before", "cache_files_after",
                                      "evicted_files", "evicted_bytes", "cache_quota", "gc_status", "quota_status",
                                      "cache_quota_status", "gc_error"}));
  EXPECT_EQ(record["attempted"], 2);
  EXPECT_EQ(record["succeeded"], 2);
  EXPECT_EQ(record["budget"], 4);
  const Json& seen = record["remote_observation"];
  EXPECT_EQ(jvt_keys(seen), (std::vector<std::string>{"status", "remote_attempts", "http_responses", "quota_observed",
                                                      "rate_limit_observed", "retry_after_observed",
                                                      "account_quota_summary", "attempts", "latest_quota"}));
  EXPECT_EQ(seen["status"], "observed");
  EXPECT_EQ(seen["account_quota_summary"]["status"], "low");
  EXPECT_EQ(seen["latest_quota"], (Json{{"headers", {{"x-quota-credits-remaining", 5}, {"x-quota-credits-limit", 100}}}}));
  EXPECT_EQ(record["gc_status"], "completed");
  EXPECT_EQ(record["cache_files_after"], 2);

  // Again: all from the cache, the collection rate-limited.
  for (auto& page : job["outline"])
    if (page.contains("visual")) page["visual"].erase("path");
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", job, std::nullopt, "tok-jv", std::nullopt);
  EXPECT_EQ(images.request_count(), 2u);
  EXPECT_EQ(job["image_generation"]["cached"], 2);
  EXPECT_EQ(job["image_generation"]["remote_observation"]["reason"], "cache-only");
  EXPECT_EQ(job["image_generation"]["remote_observation"]["account_quota_summary"]["reason"], "cache-only");
  EXPECT_EQ(job["image_generation"]["gc_status"], "rate-limited");

  // "ppt_edit": rebuilt slides and the visual operations; an operation without a visual object is its own visual.
  images.push(images_script::b64(jvt_png()));
  Json edit = {{"ops", Json::array({Json{{"op", "rebuild_slide"}, {"slide", {{"visual", {{"prompt", "sea"}}}, {"title", "one"}}}},
                                    Json{{"op", "set_visual"}, {"prompt", "forest"}},
                                    Json{{"op", "retitle"}, {"visual", {{"prompt", "x"}}}}})}};
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_edit", edit, std::nullopt, "tok-jv", std::nullopt);
  EXPECT_EQ(edit["ops"][1]["status"], "generated") << edit;
  EXPECT_FALSE(edit["ops"][2]["visual"].contains("status"));
  EXPECT_EQ(edit["image_generation"]["attempted"], 2);

  // Another action: nothing walked, zero counters; a job that is no object gets nothing.
  Json other = {{"outline", Json::array({Json{{"visual", {{"prompt", "x"}}}}})}};
  visual_fetch::resolve_job_visuals_with_auth_context("inspect_ppt", other, std::nullopt, "tok-jv", std::nullopt);
  EXPECT_EQ(other["image_generation"]["attempted"], 0);
  EXPECT_EQ(other["image_generation"]["remote_observation"]["reason"], "no-remote-request");
  Json list = Json::array();
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", list, std::nullopt, "tok-jv", std::nullopt);
  EXPECT_EQ(list, Json::array());

  // Signed out on the gateway: the credential error only then; an override folder is left unmanaged.
  Json signed_out = {{"outline", Json::array({Json{{"visual", {{"prompt", "x"}}}}})}};
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", signed_out, home.root() / "mine", "",
                                                      std::string("refresh failed: token=abc"));
  EXPECT_EQ(signed_out["outline"][0]["visual"]["status"], "missing-token");
  EXPECT_EQ(signed_out["image_generation"]["credential_error"], "refresh failed: token=[REDACTED]");
  EXPECT_EQ(signed_out["image_generation"]["gc_status"], "unmanaged");
  EXPECT_EQ(signed_out["image_generation"]["cache_files_before"], nullptr);
  Json with_key = signed_out;
  env.set("OXV_IMAGE_API_KEY", "k");
  env.set("OXV_IMAGE_PROVIDER", "openai");
  env.set("OXV_IMAGE_GENERATION", "off");  // nothing may reach the public service
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", with_key, std::nullopt, "", std::string("x"));
  EXPECT_FALSE(with_key["image_generation"].contains("credential_error"));

  // Transport failures only: "unavailable".
  env.set("OXV_IMAGE_PROVIDER", std::nullopt);
  env.set("OXV_IMAGE_API_KEY", std::nullopt);
  env.set("OXV_IMAGE_GENERATION", std::nullopt);
  env.set("OXV_IMAGE_ENDPOINT", "http://127.0.0.1:9/v1/images/generations");
  env.set("OXV_IMAGE_MAX_ATTEMPTS", "1");
  Json down = {{"outline", Json::array({Json{{"visual", {{"prompt", "unreachable"}}}}})}};
  visual_fetch::resolve_job_visuals_with_auth_context("ppt_create", down, std::nullopt, "tok-jv", std::nullopt);
  EXPECT_EQ(down["image_generation"]["remote_observation"]["status"], "unavailable");
  EXPECT_EQ(down["image_generation"]["remote_observation"]["reason"], "no-http-response");
}

}  // namespace
