// Catalog records, their validation and the conversion of a model list into a catalog.
#include "profiles/model_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "common/settings.h"
#include "profiles/model_list.h"

namespace {

using oxv::Json;
using model_catalog::OfficialModelCatalog;

Json mc_option(const std::string& id, bool is_default = false) {
  return Json{{"id", id}, {"label", "Model " + id}, {"description", "about " + id}, {"is_default", is_default}};
}

Json mc_catalog(const std::vector<Json>& models, const std::string& default_id) {
  Json catalog = {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"},
                  {"generated_at", 1700000000000ULL}, {"default_model_id", default_id}};
  catalog["models"] = models;
  return catalog;
}

Json mc_valid() { return mc_catalog({mc_option("m1", true), mc_option("m2")}, "m1"); }

// Reads the text of a catalog and validates it: "ok", or the first error.
std::string mc_check(const std::string& text, OfficialModelCatalog* out = nullptr) {
  auto decoded = oxv::decode_text<OfficialModelCatalog>(text);
  if (!decoded) return "decode: " + decoded.error();
  if (auto valid = model_catalog::validate_catalog(*decoded); !valid) return valid.error();
  if (out) *out = *decoded;
  return "ok";
}

std::string mc_check(const Json& catalog, OfficialModelCatalog* out = nullptr) {
  return mc_check(oxv::json::compact(catalog), out);
}

TEST(ModelCatalog, ValidationTexts) {
  std::string chinese80;
  for (int i = 0; i < 80; ++i) chinese80 += "模";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  } cases[] = {
      {"valid", [](Json&) {}, "ok"},
      {"schema 1.0", [](Json& c) { c["schema_version"] = "1.0"; }, "unsupported model catalog schema: 1.0"},
      {"schema with blank", [](Json& c) { c["schema_version"] = " 1.0.0"; },
       "unsupported model catalog schema:  1.0.0"},
      {"blank version", [](Json& c) { c["price_version"] = " \t"; }, "model catalog and price versions are required"},
      {"no models", [](Json& c) { c["models"] = Json::array(); }, "model catalog must contain 1..128 models"},
      {"no description", [](Json& c) { c["models"][0].erase("description"); }, "invalid model description"},
      {"label line feed", [](Json& c) { c["models"][0]["label"] = "a\nb"; }, "invalid model label"},
      {"label 81", [](Json& c) { c["models"][0]["label"] = std::string(81, 'x'); }, "invalid model label"},
      {"label 80 chinese", [&](Json& c) { c["models"][0]["label"] = chinese80; }, "ok"},
      {"description 301", [](Json& c) { c["models"][0]["description"] = std::string(301, 'd'); },
       "invalid model description"},
      {"dots part", [](Json& c) { c["models"][1]["id"] = "a/../b"; }, "invalid official model id: a/../b"},
      {"colon", [](Json& c) { c["models"][1]["id"] = " a:b "; }, "invalid official model id: a:b"},
      {"blank inside", [](Json& c) { c["models"][1]["id"] = "a b"; }, "invalid official model id: a b"},
      {"non-ascii", [](Json& c) { c["models"][1]["id"] = "modèle"; }, "invalid official model id: modèle"},
      {"65 chars", [](Json& c) { c["models"][1]["id"] = std::string(65, 'a'); },
       "invalid official model id: " + std::string(65, 'a')},
      {"provider path", [](Json& c) { c["models"][1]["id"] = "vendor/model-1.5"; }, "ok"},
      {"double slash", [](Json& c) { c["models"][1]["id"] = "/a//b/"; }, "ok"},
      {"price 0", [](Json& c) { c["models"][1]["relative_price"] = 0; }, "invalid price multiplier for m2"},
      {"price negative", [](Json& c) { c["models"][1]["relative_price"] = -2.5; }, "invalid price multiplier for m2"},
      {"price 100.5", [](Json& c) { c["models"][1]["relative_price"] = 100.5; }, "invalid price multiplier for m2"},
      {"price 100", [](Json& c) { c["models"][1]["relative_price"] = 100; }, "ok"},
      {"price label 33", [](Json& c) { c["models"][1]["price_label"] = std::string(33, 'p'); },
       "invalid price label"},
      {"tier capital", [](Json& c) { c["models"][1]["agent_tier"] = "Full"; }, "invalid agent tier for m2"},
      {"tier blank", [](Json& c) { c["models"][1]["agent_tier"] = " full"; }, "invalid agent tier for m2"},
      {"protocol", [](Json& c) { c["models"][1]["protocol"] = "grpc "; }, "unsupported official model protocol: grpc"},
      {"33 capabilities",
       [](Json& c) {
         for (int i = 0; i < 33; ++i) c["models"][1]["capabilities"].push_back("cap" + std::to_string(i));
       },
       "too many capabilities for m2"},
      {"duplicate trimmed", [](Json& c) { c["models"][1]["id"] = " m1 "; }, "duplicate model id: m1"},
      {"two defaults", [](Json& c) { c["models"][1]["is_default"] = true; },
       "model catalog must declare exactly one enabled default"},
      {"default disabled", [](Json& c) { c["models"][0]["enabled"] = false; },
       "model catalog must declare exactly one enabled default"},
      {"default not named",
       [](Json& c) {
         c["models"][0]["is_default"] = false;
         c["models"][1]["is_default"] = true;
       },
       "model catalog must declare exactly one enabled default"},
      {"default id blank", [](Json& c) { c["default_model_id"] = " m1"; }, "default_model_id is not present in catalog"},
      {"missing key", [](Json& c) { c.erase("generated_at"); }, "decode: missing field `generated_at`"},
      {"mistyped", [](Json& c) { c["models"][0]["sort_order"] = "1"; },
       "decode: invalid type: string \"1\", expected u32"},
      {"label and name", [](Json& c) { c["models"][0]["name"] = "other"; }, "decode: duplicate field `label`"},
      {"price and multiplier",
       [](Json& c) {
         c["models"][0]["relative_price"] = 1;
         c["models"][0]["price_multiplier"] = 2;
       },
       "decode: duplicate field `relative_price`"},
  };
  for (const auto& c : cases) {
    Json catalog = mc_valid();
    c.change(catalog);
    EXPECT_EQ(mc_check(catalog), c.expected) << c.name;
  }
  // A key given twice in one object makes the record unreadable.
  std::string text = oxv::json::compact(mc_valid());
  text.replace(text.find("\"id\":\"m1\""), 9, "\"id\":\"m1\",\"id\":\"m3\"");
  EXPECT_EQ(mc_check(text), "decode: duplicate field `id`");
}

TEST(ModelCatalog, CountsAndCapabilities) {
  std::vector<Json> models;
  for (int i = 0; i < 129; ++i) models.push_back(mc_option("m" + std::to_string(i), i == 0));
  EXPECT_EQ(mc_check(mc_catalog(models, "m0")), "model catalog must contain 1..128 models");
  models.pop_back();
  EXPECT_EQ(mc_check(mc_catalog(models, "m0")), "ok");

  Json catalog = mc_valid();
  for (int i = 0; i < 40; ++i) catalog["models"][1]["capabilities"].push_back("c" + std::to_string(i % 32));
  OfficialModelCatalog checked;
  ASSERT_EQ(mc_check(catalog, &checked), "ok");
  EXPECT_EQ(checked.models[1].capabilities.size(), 32u);
  EXPECT_TRUE(std::is_sorted(checked.models[1].capabilities.begin(), checked.models[1].capabilities.end()));
}

TEST(ModelCatalog, NormalisesAndOrders) {
  Json catalog = mc_catalog({mc_option("zeta"), mc_option(" alpha ", true), mc_option("beta")}, "alpha");
  catalog["models"][0]["sort_order"] = 1;
  catalog["models"][0]["protocol"] = " chat_completions ";
  catalog["models"][0]["relative_price"] = 12.34;
  catalog["models"][1]["sort_order"] = 2;
  catalog["models"][2]["sort_order"] = 1;
  catalog["models"][2]["relative_price"] = 1.5;
  catalog["models"][2].erase("label");
  catalog["models"][2]["name"] = "  Beta  ";
  catalog["models"][2]["price_label"] = " ";
  OfficialModelCatalog checked;
  ASSERT_EQ(mc_check(catalog, &checked), "ok");
  ASSERT_EQ(checked.models.size(), 3u);
  EXPECT_EQ(checked.models[0].id, "beta");  // sort order 1, ids in byte order
  EXPECT_EQ(checked.models[1].id, "zeta");
  EXPECT_EQ(checked.models[2].id, "alpha");
  EXPECT_EQ(checked.models[0].label, "Beta");
  EXPECT_EQ(checked.models[0].price_label, "1.5x");
  EXPECT_EQ(checked.models[1].price_label, "12.3x");
  EXPECT_EQ(checked.models[1].protocol, "chat_completions");
  EXPECT_EQ(checked.models[2].price_label, "1.0x");  // absent price: 1.0
  EXPECT_EQ(checked.models[2].protocol, "responses");
  EXPECT_EQ(checked.models[2].agent_tier, "structured");

  // Written back: twelve keys in order, never the aliases.
  const Json written = model_catalog::OfficialModelOption::to_json_value({checked.models[0]});
  std::vector<std::string> keys;
  for (const auto& [key, value] : written[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "description", "sort_order", "enabled", "is_default",
                                            "capabilities", "supports_reasoning", "protocol", "relative_price",
                                            "price_label", "agent_tier"}));
  EXPECT_EQ(oxv::json::compact(written[0]["relative_price"]), "1.5");
}

TEST(ModelCatalog, DisplayTextFamiliesAndDefaults) {
  EXPECT_EQ(model_catalog::validate_display_text("model label", "  ok  ", 2).value(), "ok");
  EXPECT_EQ(model_catalog::validate_display_text("price label", "a\rb", 32).error(), "invalid price label");

  for (const char* id : {"gpt-4o", "GPT-5", "  chatgpt-4o", "ChatGPT-x"}) {
    EXPECT_TRUE(model_catalog::is_disabled_family(id)) << id;
  }
  for (const char* id : {"gpt4", "my-gpt-4", "chatgpt", "deepseek"}) {
    EXPECT_FALSE(model_catalog::is_disabled_family(id)) << id;
  }

  using Env = std::optional<std::string>;
  struct Case {
    Env default_model, chat_model;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "deepseek-v4-flash"},
      {std::nullopt, "  grok-4.7 ", "grok-4.7"},
      {"", "grok-4.7", "deepseek-v4-flash"},
      {" claude-x ", "grok-4.7", "claude-x"},
      {std::string("\xFF"), "grok-4.7", "grok-4.7"},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_DEFAULT_MODEL", c.default_model);
    env.set("OXV_CHAT_MODEL", c.chat_model);
    EXPECT_EQ(model_catalog::configured_default_model_id(), c.expected) << c.default_model.value_or("<unset>");
  }
}

// The catalog of a list of ids, or the error.
oxv::Result<OfficialModelCatalog> ml_catalog(const std::vector<std::string>& ids) {
  model_catalog::OpenAiModelList list;
  for (const auto& id : ids) list.data.push_back({id});
  return model_catalog::model_list_catalog(list);
}

std::vector<std::string> ml_ids(const OfficialModelCatalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& model : catalog.models) ids.push_back(model.id);
  return ids;
}

TEST(ModelList, ChoosesModelsAndDefault) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_DEFAULT_MODEL", std::nullopt);
  env.set("OXV_CHAT_MODEL", std::nullopt);
  env.set("OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER", std::nullopt);
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> configured;
    std::string outcome;  // the default id, or the error
    std::vector<std::string> kept = {};
  } cases[] = {
      {{}, std::nullopt, "model list contains no models"},
      {{"dall-e-image", "TTS-1", "Whisper-1", "GPT-IMAGE-1", "text-embedding-3", "codex-auto-review", "gpt-reserve",
        "vuvuredovoru-free", "sora-video", "gpt-realtime", "gpt-4o-transcribe", "grok-imagine", "gpt-audio"},
       std::nullopt, "model list contains no models"},
      {{"gpt-4o", "chatgpt-4o-latest"}, std::nullopt, "model list contains no models"},
      {{"grok-4.7", "deepseek-v4-flash", "deepseek-v4-flash", "A", "a", "my-gpt-reserve-x"}, std::nullopt,
       "deepseek-v4-flash", {"grok-4.7", "deepseek-v4-flash", "A", "a", "my-gpt-reserve-x"}},
      {{"zeta", "grok-4.7"}, std::nullopt, "grok-4.7"},
      {{"zeta", "oxvantis"}, std::nullopt, "oxvantis"},
      {{"gpt-4o", "zeta", "yak"}, std::nullopt, "zeta"},
      {{"grok-4.7", "claude-x"}, "claude-x", "claude-x"},
      {{"gpt-4o", "grok-4.7", "deepseek-v4-flash"}, "gpt-4o", "deepseek-v4-flash"},
      {{"a:b", "zeta"}, std::nullopt, "invalid official model id: a:b"},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides configured;
    configured.set("OXVANTIS_DEFAULT_MODEL", c.configured);
    auto catalog = ml_catalog(c.ids);
    const std::string got = catalog ? catalog->default_model_id : catalog.error();
    EXPECT_EQ(got, c.outcome) << c.ids.size() << " " << c.outcome;
    if (catalog && !c.kept.empty()) {
      EXPECT_EQ(ml_ids(*catalog), c.kept);
    }
    if (catalog) {
      int defaults = 0;
      for (const auto& model : catalog->models) defaults += model.is_default ? 1 : 0;
      EXPECT_EQ(defaults, 1);
    }
  }
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back("m" + std::to_string(i));
  EXPECT_EQ(ml_catalog(many).error(), "model catalog must contain 1..128 models");
  EXPECT_EQ(model_catalog::model_list_catalog({}).error(), "model list contains no models");
}

TEST(ModelList, SynthesisedOptions) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_DEFAULT_MODEL", "grok-4.7");
  env.set("OXV_CHAT_MODEL", std::nullopt);
  env.set("OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER", " FULL ");
  auto catalog = ml_catalog({"deepseek-v4-flash", "grok-4.7", "oxvantis", "oxvantis-lite", "gpt-4o", "claude-3",
                             "gemini-2", "x-reasoner"});
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->schema_version, "1.0.0");
  EXPECT_EQ(catalog->catalog_version, "openai-model-list-compat");
  EXPECT_EQ(catalog->price_version, "server-managed");
  EXPECT_GT(catalog->generated_at, 0u);
  struct Expect {
    std::string label, family, tier;
    bool reasoning;
  };
  const std::map<std::string, Expect> expected = {
      {"deepseek-v4-flash", {"DeepSeek V4 Flash", "DeepSeek", "structured", true}},
      {"grok-4.7", {"grok-4.7", "xAI / Grok", "full", false}},  // the override follows the configured default
      {"oxvantis", {"oxvantis", "沃凡缇", "full", false}},
      {"oxvantis-lite", {"oxvantis-lite", "沃凡缇", "minimal", false}},
      {"gpt-4o", {"gpt-4o", "OpenAI / ChatGPT", "minimal", false}},
      {"claude-3", {"claude-3", "Anthropic / Claude", "minimal", false}},
      {"gemini-2", {"gemini-2", "Google / Gemini", "minimal", false}},
      {"x-reasoner", {"x-reasoner", "其他厂商", "minimal", true}},
  };
  for (std::size_t i = 0; i < catalog->models.size(); ++i) {
    const auto& model = catalog->models[i];
    const Expect& e = expected.at(model.id);
    EXPECT_EQ(model.sort_order, i) << model.id;
    EXPECT_EQ(model.label, e.label);
    EXPECT_EQ(model.description, e.family + " · 接口返回的可用模型");
    EXPECT_EQ(model.agent_tier, e.tier) << model.id;
    EXPECT_EQ(model.supports_reasoning, e.reasoning) << model.id;
    const std::vector<std::string> capabilities =
        e.reasoning ? std::vector<std::string>{"reasoning", "tool_calling"} : std::vector<std::string>{"tool_calling"};
    EXPECT_EQ(model.capabilities, capabilities);
    EXPECT_EQ(model.protocol, "chat_completions");
    EXPECT_EQ(model.relative_price, 1.0);
    EXPECT_EQ(model.price_label, "server");
    EXPECT_EQ(model.is_default, model.id == "grok-4.7");
  }

  // Another word is no override; the override also attaches to a configured default that is never the
  // default itself.
  env.set("OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER", "maximal");
  EXPECT_EQ(ml_catalog({"grok-4.7"})->models[0].agent_tier, "minimal");
  env.set("OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER", "structured");
  env.set("OXVANTIS_DEFAULT_MODEL", "gpt-4o");
  auto gpt = ml_catalog({"gpt-4o", "zeta"});
  EXPECT_EQ(gpt->models[0].agent_tier, "structured");
  EXPECT_EQ(gpt->default_model_id, "zeta");
}

}  // namespace
