// The catalog sources against loopback endpoints: the official catalog, the model-list fallback, the
// account's cache file and the runtime catalog that every successful load installs.
#include "profiles/catalog_source.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using oxv::testing::ScriptedGateway;

// cs_session pads this value with blanks, while the fetch functions get it bare. The tests search
// for exactly this text in the cache file and in error messages, so only the replies that echo the
// request on purpose may contain it.
constexpr const char* kToken = "tok-Secret-7f3a";
// Both paths serve twice, in the URLs the fixture sets and in the scripted replies. requests_to
// compares them with the whole request target, so a query string added to either URL would make
// its counts zero.
constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kListPath = "/v1/models";

// The blanks around the token check that it is trimmed before it reaches the Authorization header.
// The plan is part of the account scope, so two sessions that differ only in plan use different
// cache files.
account_gateway::GatewayAccountSession cs_session(const std::string& plan = "free") {
  account_gateway::GatewayAccountSession session;
  session.session_token = std::string(" ") + kToken + " ";
  session.user_id = "u-42";
  session.plan = plan;
  session.account_kind = "configured";
  return session;
}

// The label and description are derived from the id. With the defaults a model is enabled, not the
// default and of tier "full", so a call names only what its test is about.
Json cs_model(const std::string& id, bool is_default = false, bool enabled = true, const std::string& tier = "full") {
  return Json{{"id", id},          {"label", id},          {"description", "d " + id}, {"enabled", enabled},
              {"is_default", is_default}, {"agent_tier", tier}};
}

// The catalog holds a default model, an enabled one of another tier and a disabled one. Tests
// reach into "models" by position, so the order matters: index 1 is m2. With price version p1 the
// version c1 is installed as "c1:p1".
Json cs_catalog(const std::string& version = "c1") {
  Json catalog = {{"schema_version", "1.0.0"}, {"catalog_version", version}, {"price_version", "p1"},
                  {"generated_at", 5}, {"default_model_id", "m1"}};
  catalog["models"] = Json::array({cs_model("m1", true), cs_model("m2", false, true, "minimal"),
                                   cs_model("m-off", false, false, "structured")});
  return catalog;
}

Json cs_reply(const char* path, Json body, int status = 200) {
  return Json{{"path", path}, {"status", status}, {"json", std::move(body)}};
}

// A raw body serves for error answers and also for answers with status 200 that a Json value
// cannot express, such as text that is not JSON or an object with a repeated key.
Json cs_text(const char* path, int status, const std::string& body) {
  return Json{{"path", path}, {"status", status}, {"body", body}, {"content_type", "text/plain"}};
}

// Each test gets its own home, gateway and settings, but the runtime catalog is shared by the
// whole process. A test that checks the runtime catalog after a failure therefore has to know what
// was installed before.
class CatalogSource : public ::testing::Test {
 protected:
  CatalogSource() {
    // The members are built before this body runs, so the gateway already has its port when
    // origin() is called. The blanks around the catalog URL check that the setting is trimmed.
    env_.set("OXVANTIS_MODEL_CATALOG_URL", " " + origin() + kCatalogPath + " ");
    env_.set("OXVANTIS_MODEL_LIST_URL", origin() + kListPath);
    // Each of these would steer the source, the default model or the tier, so they are unset and a
    // test that needs one sets it itself.
    for (const char* name : {"OXVANTIS_MODEL_CATALOG_SOURCE", "OXVANTIS_DEFAULT_MODEL", "OXV_CHAT_MODEL",
                             "OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER"}) {
      env_.set(name, std::nullopt);
    }
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(gw_.port()); }
  // The path is computed from the session by the same two functions for every plan, so the tests
  // do not repeat the folder layout.
  std::filesystem::path cache_path(const std::string& plan = "free") const {
    return model_catalog::cache_file_path(model_catalog::account_scope(cs_session(plan)));
  }
  std::string cache_text(const std::string& plan = "free") const {
    auto text = oxv::fs::read_file(cache_path(plan));
    return text ? *text : "<none>";
  }
  // The count covers all requests since the gateway was created. A test that makes several loads
  // has to compare it with an earlier count.
  size_t requests_to(const char* path) const {
    size_t n = 0;
    for (const auto& r : gw_.requests()) n += r.target == path ? 1 : 0;
    return n;
  }
  // A cached catalog for the account, from a successful load.
  void seed_cache(const std::string& version = "cached") {
    gw_.push(cs_reply(kCatalogPath, cs_catalog(version)));
    // A failing ASSERT returns from this helper only and the calling test goes on, so a broken
    // seed shows up here first and then again in the caller's expectations.
    ASSERT_TRUE(model_catalog::model_catalog_for_session(cs_session()));
  }

  oxv::testing::TempHome home_;
  ScriptedGateway gw_;
  oxv::settings::ScopedOverrides env_;
};

TEST_F(CatalogSource, NetworkCatalogIsCachedAndInstalled) {
  // These three values describe a process in which no catalog has been installed. The state is
  // process-wide, so they hold only if no earlier test in the same process has loaded one.
  EXPECT_EQ(model_catalog::runtime_catalog_version(), "offline-cache:none");
  EXPECT_EQ(model_catalog::runtime_default_model_id(), std::nullopt);
  EXPECT_EQ(model_catalog::runtime_agent_tier("m1"), std::nullopt);

  gw_.push(cs_reply(kCatalogPath, cs_catalog()));
  auto loaded = model_catalog::model_catalog_for_session(cs_session());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->source, "network");
  EXPECT_FALSE(loaded->stale);
  // The disabled model is counted too: it stays in the catalog and only its runtime tier is
  // withheld, as checked below.
  EXPECT_EQ(loaded->catalog.models.size(), 3u);

  const auto request = gw_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("Accept"), "application/json");

  // The scope joins the user id, "personal" and the plan with bars, and the file is named by its
  // hash. The session sets no field for the middle part.
  EXPECT_EQ(cache_path().filename(), oxv::crypto::sha256_hex("u-42|personal|free") + ".json");
  const std::string text = cache_text();
  auto cached = oxv::json::parse(text);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["account_scope"], "u-42|personal|free");
  EXPECT_EQ((*cached)["cached_at"], loaded->cached_at);
  EXPECT_EQ(text, oxv::json::pretty(*cached));  // pretty, no line feed at the end
  // The cache file stays on disk after the session, so the token must not be in it.
  EXPECT_EQ(text.find(kToken), std::string::npos);

  EXPECT_EQ(model_catalog::runtime_catalog_version(), "c1:p1");
  EXPECT_EQ(model_catalog::runtime_default_model_id(), "m1");
  // The id is trimmed before the lookup, so " m2 " finds m2.
  EXPECT_EQ(model_catalog::runtime_agent_tier(" m2 "), "minimal");
  EXPECT_EQ(model_catalog::runtime_agent_tier("m-off"), std::nullopt);  // disabled models have no tier

  const Json reply = loaded->to_json();
  std::vector<std::string> keys;
  // The keys are collected in iteration order and compared as a list, so the order is part of the
  // expectation: the catalog's own fields first, then source, stale and cached_at.
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "catalog_version", "price_version", "generated_at",
                                            "default_model_id", "models", "source", "stale", "cached_at"}));
}

TEST_F(CatalogSource, FallsBackToTheModelListOrTheCache) {
  // The expected default is the second entry, which shows that the fallback does not simply take
  // the first model of the list.
  const Json list = {{"data", Json::array({{{"id", "grok-4.7"}}, {{"id", "deepseek-v4-flash"}}})}};
  // A missing endpoint and a failing one lead to the same fallback. Each round also rewrites the
  // cache, and the one from the 502 round answers the refusal further down.
  for (int status : {404, 502}) {
    gw_.push(cs_text(kCatalogPath, status, "gone"));
    gw_.push(cs_reply(kListPath, list));
    auto loaded = model_catalog::model_catalog_for_session(cs_session());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->source, "network-model-list") << status;
    EXPECT_EQ(loaded->catalog.default_model_id, "deepseek-v4-flash");
    EXPECT_NE(cache_text().find("openai-model-list-compat"), std::string::npos);
  }

  // A refusal is not a missing endpoint: the list is not asked, the cache answers.
  const size_t list_requests = requests_to(kListPath);
  gw_.push(cs_text(kCatalogPath, 403, "  denied \n"));
  auto cached = model_catalog::model_catalog_for_session(cs_session());
  ASSERT_TRUE(cached) << cached.error();
  // The cached catalog was built from the list, yet it is now reported as "cache" and stale. Its
  // cached_at is the time stored in the file, not the time of this load.
  EXPECT_EQ(cached->source, "cache");
  EXPECT_TRUE(cached->stale);
  EXPECT_EQ(requests_to(kListPath), list_requests);
  EXPECT_EQ(Json(cached->cached_at), oxv::json::parse(cache_text()).value()["cached_at"]);

  // Without a cache the network's error is the cause.
  std::filesystem::remove(cache_path());
  gw_.push(cs_text(kCatalogPath, 403, "  denied \n"));
  // The body "  denied \n" appears trimmed in the message, between the status and the note about
  // the cache.
  EXPECT_EQ(model_catalog::model_catalog_for_session(cs_session()).error(),
            "model_catalog_unavailable: model catalog status 403: denied; no cache for current account");
  // A gateway quoting the request back never puts the token into the error (catalog and list alike).
  gw_.push(cs_text(kCatalogPath, 404, std::string("no route for Bearer ") + kToken));
  // The catalog's 404 sends the load to the list, and the list fails as well, so the one error has
  // to carry both echoed bodies, each with the token taken out and the words before it kept.
  gw_.push(cs_text(kListPath, 400, std::string("invalid credentials: Bearer ") + kToken));
  const std::string echoed = model_catalog::model_catalog_for_session(cs_session()).error();
  EXPECT_TRUE(echoed.starts_with("model_catalog_unavailable: model catalog status 404: no route for Bearer "))
      << echoed;
  EXPECT_NE(echoed.find("model list status 400: invalid credentials: Bearer "), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find(kToken), std::string::npos) << echoed;
  // A 401 has its own fixed cause, and the body "who?" does not appear in the message.
  gw_.push(cs_text(kCatalogPath, 401, "who?"));
  EXPECT_EQ(model_catalog::model_catalog_for_session(cs_session()).error(),
            "model_catalog_unavailable: not_authenticated; no cache for current account");

  // The list unreachable after a failing catalog: both causes.
  env_.set("OXVANTIS_MODEL_LIST_URL", std::string("http://127.0.0.1:1") + kListPath);  // nothing listens
  gw_.push(cs_text(kCatalogPath, 503, "busy"));
  // The text of a failed connect comes from the system and may differ, so only the parts before
  // and after it are compared.
  const std::string error = model_catalog::model_catalog_for_session(cs_session()).error();
  EXPECT_TRUE(error.starts_with("model_catalog_unavailable: model catalog status 503: busy; model list fallback: "
                                "model list connect failed: "))
      << error;
  EXPECT_TRUE(error.ends_with("; no cache for current account")) << error;
}

// The HTTP status of the catalog's answer, as the request gave it, decides whether the list is asked.
TEST_F(CatalogSource, OnlyAMissingOrFailingCatalogAsksTheList) {
  const Json list = {{"data", Json::array({{{"id", "grok-4.7"}}})}};
  // Three bodies quote a status other than their own: the 500 quotes 403, while the 400 and the
  // 200 quote 404. A decision made by searching the error text would go the wrong way for each of
  // them. The 599 marks the upper end of the failing range.
  struct Case { Json reply; bool list_asked; } cases[] = {
      {cs_text(kCatalogPath, 404, "gone"), true},
      {cs_text(kCatalogPath, 500, "model catalog status 403: quoted"), true},
      {cs_text(kCatalogPath, 599, ""), true},
      {cs_text(kCatalogPath, 400, "model catalog status 404: quoted"), false},
      {cs_text(kCatalogPath, 403, "denied"), false},
      {cs_text(kCatalogPath, 200, "model catalog status 404: not json"), false},
  };
  for (const auto& c : cases) {
    const size_t before = requests_to(kListPath);
    gw_.push(c.reply);
    if (c.list_asked) gw_.push(cs_reply(kListPath, list));
    auto loaded = model_catalog::model_catalog_for_session(cs_session());
    EXPECT_EQ(requests_to(kListPath) - before, c.list_asked ? 1u : 0u) << c.reply;
    if (c.list_asked) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->source, "network-model-list");
      // A successful load through the list writes the cache. If it stayed, the refused cases that
      // follow would be answered from it and would count as loaded.
      std::filesystem::remove(cache_path());
    } else {
      EXPECT_FALSE(loaded) << c.reply;
    }
  }
}

TEST_F(CatalogSource, SourceSettingAndWrappedCatalog) {
  const Json list = {{"data", Json::array({{{"id", "oxvantis"}}})}};
  // The setting is trimmed and compared without regard to case, as " MODEL_LIST " shows, and all
  // three spellings choose the list.
  for (const char* setting : {" MODEL_LIST ", "openai_list", "openai-model-list"}) {
    env_.set("OXVANTIS_MODEL_CATALOG_SOURCE", setting);
    gw_.push(cs_reply(kListPath, list));
    auto loaded = model_catalog::model_catalog_for_session(cs_session());
    ASSERT_TRUE(loaded) << setting << ": " << loaded.error();
    EXPECT_EQ(loaded->source, "network-model-list");
  }
  // With the list chosen by setting, the catalog endpoint is not tried first.
  EXPECT_EQ(requests_to(kCatalogPath), 0u);

  // The value "cache" does not keep the load off the network: the catalog endpoint is asked and
  // the source is reported as "network". The reply also checks that a catalog inside a "data"
  // object is unwrapped.
  env_.set("OXVANTIS_MODEL_CATALOG_SOURCE", "cache");
  gw_.push(cs_reply(kCatalogPath, Json{{"data", cs_catalog("wrapped")}}));
  auto wrapped = model_catalog::model_catalog_for_session(cs_session());
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->source, "network");
  EXPECT_EQ(wrapped->catalog.catalog_version, "wrapped");
}

TEST_F(CatalogSource, DefaultAdjustments) {
  // An excluded family never stays the default; the first enabled other model in display order is.
  Json catalog = cs_catalog();
  catalog["default_model_id"] = "gpt-5";
  catalog["models"] = Json::array({cs_model("gpt-5", true), cs_model("zeta"), cs_model("deepseek-v4-flash")});
  // The sort orders differ from the array order on purpose. gpt-5 comes first with 0 but is
  // excluded, so deepseek-v4-flash with 1 wins over zeta with 9, although zeta stands earlier in
  // the array.
  catalog["models"][0]["sort_order"] = 0;
  catalog["models"][1]["sort_order"] = 9;
  catalog["models"][2]["sort_order"] = 1;
  gw_.push(cs_reply(kCatalogPath, catalog));
  auto adjusted = model_catalog::fetch_official_catalog(kToken);
  ASSERT_TRUE(adjusted) << adjusted.error();
  EXPECT_EQ(adjusted->default_model_id, "deepseek-v4-flash");
  // The flag on each model has to follow the new default id, because the reply had marked gpt-5 as
  // the default.
  for (const auto& model : adjusted->models) EXPECT_EQ(model.is_default, model.id == "deepseek-v4-flash") << model.id;

  // A configured default is taken only if that model exists and is enabled: m2 replaces m1, while
  // the disabled m-off and an unknown id leave m1 in place.
  struct Case {
    const char* configured;
    const char* expected;
  } cases[] = {{"m2", "m2"}, {"m-off", "m1"}, {"unknown", "m1"}};
  for (const auto& c : cases) {
    env_.set("OXVANTIS_DEFAULT_MODEL", c.configured);
    gw_.push(cs_reply(kCatalogPath, cs_catalog()));
    auto loaded = model_catalog::fetch_official_catalog(kToken);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->default_model_id, c.expected) << c.configured;
  }
}

TEST_F(CatalogSource, BadBodiesInstallNothingAndLeaveTheCache) {
  // This makes 129 models, one more than the limit of 128, with a valid default, so the count is
  // the only thing wrong.
  std::vector<Json> models;
  for (int i = 0; i < 129; ++i) models.push_back(cs_model("m" + std::to_string(i), i == 0));
  Json too_many = cs_catalog();
  too_many["models"] = models;
  Json hostile = cs_catalog();
  // The bad id is in the second model, so checking the first or the default model alone would not
  // find it.
  hostile["models"][1]["id"] = "../../etc/passwd";
  std::string repeated = oxv::json::compact(cs_catalog());
  // A Json object cannot hold one key twice, so the repeated field is inserted into the serialised
  // text, just before the first one.
  repeated.replace(repeated.find("\"generated_at\""), 0, "\"generated_at\":1,");
  struct Case {
    Json reply;
    std::string error;
  } cases[] = {
      {cs_text(kCatalogPath, 200, "not json"), "model catalog decode failed: "},
      {cs_reply(kCatalogPath, Json{{"schema_version", 1}}), "model catalog schema invalid: invalid type: integer `1`"},
      {cs_text(kCatalogPath, 200, repeated), "model catalog schema invalid: duplicate field `generated_at`"},
      {cs_reply(kCatalogPath, too_many), "model catalog must contain 1..128 models"},
      {cs_reply(kCatalogPath, hostile), "invalid official model id: ../../etc/passwd"},
      {Json{{"path", kCatalogPath}, {"json", cs_catalog()}, {"pad_to", 524289}}, "model catalog response too large"},
  };
  for (const auto& c : cases) {
    gw_.push(c.reply);
    auto fetched = model_catalog::fetch_official_catalog(kToken);
    ASSERT_FALSE(fetched) << c.error;
    // Only the start is compared, because some messages go on with details from the parser.
    EXPECT_TRUE(fetched.error().starts_with(c.error)) << fetched.error();
  }
  // The same through a session load: nothing installed, no cache written. The runtime catalog is
  // process-wide, so compare with what an earlier test in this process may have left there.
  const std::string installed_before = model_catalog::runtime_catalog_version();
  gw_.push(cs_reply(kCatalogPath, hostile));
  // The account has no cache yet, so the rejected body makes the whole load fail.
  EXPECT_FALSE(model_catalog::model_catalog_for_session(cs_session()));
  EXPECT_EQ(model_catalog::runtime_catalog_version(), installed_before);
  EXPECT_FALSE(std::filesystem::exists(cache_path()));

  // With a cache, a bad body leaves it as it was and the cache answers.
  seed_cache();
  // The whole text is compared, so even a rewrite of the same catalog with a new cached_at would
  // be noticed.
  const std::string before = cache_text();
  gw_.push(cs_reply(kCatalogPath, too_many));
  auto loaded = model_catalog::model_catalog_for_session(cs_session());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->source, "cache");
  EXPECT_EQ(cache_text(), before);

  // The largest accepted body.
  gw_.push(Json{{"path", kCatalogPath}, {"json", cs_catalog()}, {"pad_to", 524288}});
  EXPECT_TRUE(model_catalog::fetch_official_catalog(kToken));
  // The list has a size limit as well: 524289 bytes is one more than 512 * 1024 and is refused.
  gw_.push(Json{{"path", kListPath}, {"json", Json{{"data", Json::array({{{"id", "x"}}})}}}, {"pad_to", 524289}});
  EXPECT_EQ(model_catalog::fetch_model_list_catalog(kToken).error(), "model list response too large");
  gw_.push(cs_reply(kListPath, Json{{"data", Json{{"id", "x"}}}}));
  EXPECT_TRUE(model_catalog::fetch_model_list_catalog(kToken).error().starts_with("model list decode failed: "));
  // A quoted error body is cut: of 10000 characters the message keeps the first 2048.
  gw_.push(cs_text(kListPath, 500, std::string(10000, 'e')));
  EXPECT_EQ(model_catalog::fetch_model_list_catalog(kToken).error(), "model list status 500: " + std::string(2048, 'e'));
}

TEST_F(CatalogSource, CacheBelongsToOneAccountScope) {
  seed_cache();
  // Another plan is another file.
  EXPECT_NE(cache_path("plus"), cache_path());
  EXPECT_EQ(model_catalog::read_cached_catalog(cache_path("plus"), "u-42|personal|plus").error(),
            "model_catalog_cache_missing");
  // A file copied from another account under this account's name is refused.
  std::filesystem::create_directories(cache_path("plus").parent_path());
  // The copied file still names the free plan's scope inside. The scope is read from the content
  // and compared with the expected one, so the right file name alone is not enough.
  std::filesystem::copy_file(cache_path(), cache_path("plus"));
  EXPECT_EQ(model_catalog::read_cached_catalog(cache_path("plus"), "u-42|personal|plus").error(),
            "model catalog cache account mismatch");
  // The load treats the mismatching file as if there were none: the error gives the network's
  // cause and says that the account has no cache.
  gw_.push(cs_text(kCatalogPath, 403, "no"));
  EXPECT_EQ(model_catalog::model_catalog_for_session(cs_session("plus")).error(),
            "model_catalog_unavailable: model catalog status 403: no; no cache for current account");

  // A scope of the wrong type already fails while decoding, before any comparison of accounts.
  ASSERT_TRUE(oxv::fs::write_file_atomic(cache_path("plus"), "{\"account_scope\": 1}"));
  EXPECT_TRUE(model_catalog::read_cached_catalog(cache_path("plus"), "u-42|personal|plus")
                  .error()
                  .starts_with("model catalog cache decode failed: "));
}

TEST_F(CatalogSource, FailedCacheWriteKeepsTheRuntimeCatalog) {
  seed_cache("first");
  ASSERT_EQ(model_catalog::runtime_catalog_version(), "first:p1");
  const auto folder = cache_path().parent_path();
  std::filesystem::remove_all(folder);
  // With a regular file in the folder's place the cache file cannot be created, whatever the
  // permissions of the user running the test.
  ASSERT_TRUE(oxv::fs::write_file_atomic(folder, "a file where the folder belongs"));
  gw_.push(cs_reply(kCatalogPath, cs_catalog("second")));
  // The network answered with a valid catalog, and still the load fails and "first" stays
  // installed. A catalog must be written to the cache before it replaces the runtime catalog; with
  // the order reversed, "second:p1" would be seen here.
  EXPECT_FALSE(model_catalog::model_catalog_for_session(cs_session()));
  EXPECT_EQ(model_catalog::runtime_catalog_version(), "first:p1");
}

TEST_F(CatalogSource, RedirectToAnotherHostCarriesNoToken) {
  // The second gateway differs only in its port, as both listen on 127.0.0.1. Dropping the token
  // therefore has to depend on the port too, not on the host name alone.
  ScriptedGateway other(Json::array({cs_reply(kCatalogPath, cs_catalog("moved"))}));
  gw_.push(Json{{"path", kCatalogPath},
                {"status", 302},
                {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(other.port()) + kCatalogPath}}}});
  auto moved = model_catalog::fetch_official_catalog(kToken);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->catalog_version, "moved");
  // The count proves that the redirect was followed, so the missing header below is that of a real
  // request.
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

}  // namespace
