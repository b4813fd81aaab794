// The images-API generator against the images stand-in on 127.0.0.1: its configuration from the
// OXV_IMAGE_ settings, the generation and edit bodies byte for byte, attempts with back-off and
// retry-after, Base64 and downloaded answers with the download admission, the attempt records and their
// observations, redaction, durations and the image check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/settings.h"
#include "support/image_files.h"
#include "support/images_standin.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "visual_fetch/images_api.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::ScriptedGateway;
namespace images_script = oxv::testing::images_script;

std::string ia_png(int w = 16, int h = 12) {
  return oxv::testing::png_of(oxv::testing::pattern_pixels(w, h, 3), w, h, 3);
}

void ia_write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A resolver that answers every name with the given addresses.
class IaResolver : public web_research::Resolver {
 public:
  explicit IaResolver(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  oxv::Result<std::vector<web_research::IpAddress>> resolve(const std::string&, std::uint16_t) const override {
    std::vector<web_research::IpAddress> out;
    for (const auto& a : addresses_) out.push_back(*web_research::IpAddress::parse(a));
    return out;
  }

 private:
  std::vector<std::string> addresses_;
};

// A generator for the stand-in: no waits between attempts unless a test asks for them.
visual_fetch::ImagesApiGenerator ia_generator(oxv::settings::ScopedOverrides& env, const ScriptedGateway& images,
                                              const std::string& token = "tok-ia-1") {
  env.set("OXV_IMAGE_ENDPOINT", images_script::endpoint(images));
  env.set("OXV_IMAGE_RETRY_DELAY_SECS", "0");
  return visual_fetch::ImagesApiGenerator::from_environment(token);
}

visual_fetch::ImageRequest ia_request() {
  return {"a lighthouse", "1536x1024", "auto", "png", " Transparent ", std::nullopt};
}

TEST(ImagesApiConfig, SettingsProvidersAndRanges) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string session;
    std::string endpoint, edit_endpoint, model, provider;
    bool has_token;
  };
  const std::vector<Case> cases = {
      {{{"OXV_IMAGE_API_KEY", "k1"}}, "sess", std::string(visual_fetch::kPublicGenerationsUrl),
       std::string(visual_fetch::kPublicEditsUrl), "gpt-image-1", "openai", true},
      {{{"OXVANTIS_GATEWAY_BASE_URL", "http://gw.test/v1/"}}, "sess", "http://gw.test/v1/images/generations",
       "http://gw.test/v1/images/edits", "grok-imagine-image", "gateway", true},
      {{{"OXV_IMAGE_ENDPOINT", "https://user:pw@API.OPENAI.COM:443/v1/images/generations"}, {"OPENAI_API_KEY", "k"}}, "",
       "https://user:pw@API.OPENAI.COM:443/v1/images/generations", "https://user:pw@API.OPENAI.COM:443/v1/images/edits",
       "gpt-image-1", "openai", true},
      {{{"OXV_IMAGE_ENDPOINT", "http://img.test/x/generations/"}}, "", "http://img.test/x/generations/",
       "http://img.test/x/edits", "grok-imagine-image", "gateway", false},
      {{{"OXV_IMAGE_ENDPOINT", "http://img.test/render"}, {"OXV_TOKEN", " t2 "}}, "", "http://img.test/render",
       "http://img.test/render/edits", "grok-imagine-image", "gateway", true},
      {{{"OXV_IMAGE_PROVIDER", "OpenAI"}, {"OXV_IMAGE_MODEL", "m9"}}, "sess",
       std::string(visual_fetch::kPublicGenerationsUrl), std::string(visual_fetch::kPublicEditsUrl), "m9", "openai", false},
      {{{"OPENAI_API_KEY", "k"}}, "", std::string(visual_fetch::kPublicGenerationsUrl),
       std::string(visual_fetch::kPublicEditsUrl), "gpt-image-1", "openai", true},
      {{{"OXV_IMAGE_EDIT_ENDPOINT", "http://e.test/e"}, {"OXV_IMAGE_PROVIDER", "gateway"}}, "",
       "https://gateway.oxvantis.com/v1/images/generations", "http://e.test/e", "grok-imagine-image", "gateway", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_GATEWAY_BASE_URL", std::nullopt);
    for (const auto& [k, v] : cases[i].env) env.set(k, v);
    const auto g = visual_fetch::ImagesApiGenerator::from_environment(cases[i].session);
    EXPECT_EQ(g.config().endpoint, cases[i].endpoint) << i;
    EXPECT_EQ(g.config().edit_endpoint, cases[i].edit_endpoint) << i;
    EXPECT_EQ(g.config().model, cases[i].model) << i;
    EXPECT_EQ(g.config().provider(), cases[i].provider) << i;
    EXPECT_EQ(g.has_token(), cases[i].has_token) << i;
  }

  struct Range {
    std::string name, value;
    std::function<std::string(const visual_fetch::ImagesApiConfig&)> read;
    std::string expected;
  };
  auto attempts = [](const visual_fetch::ImagesApiConfig& c) { return std::to_string(c.max_attempts); };
  auto timeout = [](const visual_fetch::ImagesApiConfig& c) { return std::to_string(c.timeout_secs); };
  auto delay = [](const visual_fetch::ImagesApiConfig& c) { return std::to_string(c.retry_delay_secs); };
  auto format = [](const visual_fetch::ImagesApiConfig& c) { return c.output_format; };
  auto host = [](const visual_fetch::ImagesApiConfig& c) { return c.host_header.value_or("<none>"); };
  auto background = [](const visual_fetch::ImagesApiConfig& c) { return c.requested_background + "|" + c.background; };
  const std::vector<Range> ranges = {
      {"OXV_IMAGE_MAX_ATTEMPTS", "0", attempts, "1"},     {"OXV_IMAGE_MAX_ATTEMPTS", "9", attempts, "4"},
      {"OXV_IMAGE_MAX_ATTEMPTS", "many", attempts, "3"},  {"OXV_IMAGE_MAX_ATTEMPTS", "-2", attempts, "3"},
      {"OXV_IMAGE_TIMEOUT_SECS", "5", timeout, "30"},     {"OXV_IMAGE_TIMEOUT_SECS", " 1000 ", timeout, "900"},
      {"OXV_IMAGE_TIMEOUT_SECS", "   ", timeout, "300"},  {"OXV_IMAGE_RETRY_DELAY_SECS", "99", delay, "30"},
      {"OXV_IMAGE_OUTPUT_FORMAT", "JPG", format, "jpeg"}, {"OXV_IMAGE_OUTPUT_FORMAT", "webp", format, "webp"},
      {"OXV_IMAGE_OUTPUT_FORMAT", "gif", format, "png"},  {"OXV_IMAGE_HOST_HEADER", "img.internal", host, "img.internal"},
      {"OXV_IMAGE_HOST_HEADER", "a b", host, "<none>"},   {"OXV_IMAGE_HOST_HEADER", std::string(256, 'h'), host, "<none>"},
      {"OXV_IMAGE_HOST_HEADER", std::string(255, 'h'), host, std::string(255, 'h')},
      {"OXV_IMAGE_BACKGROUND", "Opaque", background, "opaque|opaque"},
  };
  for (const auto& r : ranges) {
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides env;
    env.set(r.name, r.value);
    EXPECT_EQ(r.read(visual_fetch::ImagesApiGenerator::from_environment("").config()), r.expected) << r.name << "=" << r.value;
  }
}

TEST(ImagesApiConfig, GenerationSwitches) {
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>> cases = {
      {std::nullopt, std::nullopt, true}, {"0", std::nullopt, false}, {"off", "1", false},
      {std::nullopt, "false", false},     {" off", std::nullopt, true}, {"OFF", std::nullopt, true},
      {"1", "no", true}};
  for (const auto& [fetch, generation, enabled] : cases) {
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_VISUAL_FETCH", fetch);
    env.set("OXV_IMAGE_GENERATION", generation);
    EXPECT_EQ(visual_fetch::generation_enabled(), enabled) << fetch.value_or("-") << "/" << generation.value_or("-");
  }
}

TEST(ImagesApiText, DurationsKeysAndRedaction) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> durations = {
      {"500ms", 1}, {"1.2", 2}, {"2 minutes", 120}, {"-3", std::nullopt}, {"0", 0}, {" 20S ", 20}, {"3 secs", 3},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"inf", std::nullopt}, {"20s.", std::nullopt}, {"1e400", std::nullopt}};
  for (const auto& [text, secs] : durations) EXPECT_EQ(visual_fetch::parse_duration_secs(text), secs) << text;

  EXPECT_EQ(visual_fetch::snake_key("x-RateLimit-Remaining"), "x_rate_limit_remaining");
  EXPECT_EQ(visual_fetch::snake_key("__retryAfterMs__"), "retry_after_ms");
  EXPECT_EQ(visual_fetch::snake_key("---"), "");
  EXPECT_TRUE(visual_fetch::is_sensitive_key("x-ratelimit-remaining-tokens"));
  EXPECT_TRUE(visual_fetch::is_sensitive_key("quota.apiKey"));
  EXPECT_FALSE(visual_fetch::is_sensitive_key("x-ratelimit-remaining-requests"));

  const std::vector<std::pair<std::string, std::string>> redactions = {
      {"Bearer abc.def, next", "Bearer [REDACTED], next"},
      {"monkey=banana", "monkey=[REDACTED]"},
      {"https://u:p@host/x?api_key='s3cr3t'&b=1", "https://REDACTED@host/x?api_key=[REDACTED]'&b=1"},
      {"use sk-abcdef123 now", "use [REDACTED] now"},
      {"sk-abc", "sk-abc"},
      {"AUTHORIZATION: xyz}", "AUTHORIZATION:[REDACTED] xyz}"},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : redactions) {
    EXPECT_EQ(visual_fetch::redact_secrets(in), out) << in;
    // A text redacted once stays as it is when redacted again (messages pass more than one redaction).
    EXPECT_EQ(visual_fetch::redact_secrets(out), out) << out;
  }
  EXPECT_EQ(visual_fetch::redact_url("https://img.test/a?token=abc&size=2"), "https://img.test/a?token=REDACTED&size=2");
  EXPECT_EQ(visual_fetch::redact_url("https://me:pw@img.test:8443/a?x=Bearer%20q#f"),
            "https://REDACTED:REDACTED@img.test:8443/a?x=Bearer+%5BREDACTED%5D#f");
  EXPECT_EQ(visual_fetch::redact_url("not a url token=1"), "not a url token=[REDACTED]");
}

TEST(ImagesApiRecords, HeaderAndBodyObservations) {
  const auto headers = visual_fetch::observe_response_headers({{"X-RateLimit-Remaining-Tokens", "100"},
                                                                {"x-ratelimit-remaining-requests", "0"},
                                                                {"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                                                {"x-quota-credits-remaining", " 5 "},
                                                                {"x-other", "1"},
                                                                {"x-usage-empty", "  "}});
  EXPECT_EQ(headers.rate_limit, (Json{{"x-ratelimit-remaining-requests", 0}}));
  EXPECT_EQ(headers.quota, (Json{{"x-quota-credits-remaining", 5}}));
  EXPECT_EQ(*headers.retry_after, (Json{{"raw", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
  EXPECT_FALSE(headers.retry_after_secs);

  const Json limited = {{"error", {{"message", "Rate limit reached; try again in 20s"}, {"type", "requests"}}}};
  auto record = visual_fetch::attempt_record(1, "generate", 429, {}, limited);
  EXPECT_EQ(record.effective_retry_after, 20u);
  EXPECT_EQ(record.record["error"]["error.message"], "Rate limit reached; try again in 20s");
  EXPECT_EQ(record.record["rate_limit"]["body"]["error.message"], "Rate limit reached; try again in 20s");
  EXPECT_EQ(record.record["retry_after"], (Json{{"effective_seconds", 20}}));
  std::vector<std::string> keys;
  for (auto it = record.record.begin(); it != record.record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "operation", "http_status", "rate_limit", "retry_after", "error"}));
  const Json dotted = {{"error", {{"message", "Rate limit reached; try again in 20s."}}}};
  EXPECT_FALSE(visual_fetch::attempt_record(1, "generate", 429, {}, dotted).effective_retry_after);

  // Retry keys in milliseconds, top-level 429 rate fields, sensitive and credential members.
  const Json body = {{"retryAfterMs", 1500},    {"limit", 60},          {"password", "x"}, {"api_key_left", 3},
                     {"quota", {{"remaining", 0}, {"unit", "credits"},
                                {"deep", {{"a", {{"b", {{"c", {{"quota_x", 1}, {"d", {{"quota_y", 1}}}}}}}}}}}}},
                     {"data", {{"quota_hidden", 1}}}};
  auto seen = visual_fetch::observe_response_body(body, 429);
  EXPECT_EQ(seen.retry_key_secs, 2u);
  EXPECT_EQ(seen.rate_limit, (Json{{"limit", 60}}));
  EXPECT_FALSE(seen.quota.contains("quota"));
  EXPECT_EQ(seen.quota["quota.remaining"], 0);
  EXPECT_EQ(seen.quota["quota.unit"], "credits");
  // Objects are walked down to five levels below the body, never further.
  EXPECT_TRUE(seen.quota.contains("quota.deep.a.b.c.quota_x"));
  EXPECT_FALSE(seen.quota.contains("quota.deep.a.b.c.d.quota_y"));
  EXPECT_FALSE(seen.quota.contains("data.quota_hidden"));

  Json many = Json::object();
  for (int i = 0; i < 30; ++i) many["quota_" + std::to_string(i)] = i;
  EXPECT_EQ(visual_fetch::observe_response_body(many, 200).quota.size(), visual_fetch::kMaxObservationEntries);

  EXPECT_EQ(visual_fetch::error_message_from_body(R"({"error":{"message":" Bearer abc bad "}})"), "Bearer [REDACTED] bad");
  EXPECT_EQ(visual_fetch::error_message_from_body(R"({"detail":"api_key=xyz wrong"})"), "api_key=[REDACTED] wrong");
  EXPECT_EQ(visual_fetch::error_message_from_body(R"({"error":{"code":1}})"), "remote error response");
  EXPECT_EQ(visual_fetch::error_message_from_body("  "), std::nullopt);
  EXPECT_EQ(visual_fetch::error_message_from_body(std::string(300, 'x')), std::string(240, 'x'));
}

TEST(ImagesApiRecords, BackOffWaits) {
  EXPECT_EQ(visual_fetch::retry_wait_secs(2, 1, 120), 30u);
  EXPECT_EQ(visual_fetch::retry_wait_secs(2, 1, 1), 2u);
  EXPECT_EQ(visual_fetch::retry_wait_secs(2, 2, std::nullopt), 4u);
  EXPECT_EQ(visual_fetch::retry_wait_secs(30, 64, std::nullopt), 30u);
  EXPECT_EQ(visual_fetch::retry_wait_secs(0, 3, std::nullopt), 0u);
  EXPECT_EQ(visual_fetch::retry_wait_secs(0, 1, 7), 7u);
}

TEST(ImagesApiImages, ValidationOfBytes) {
  const std::string png = ia_png();
  auto ok = visual_fetch::validate_image_bytes(png);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->extension, "png");
  EXPECT_EQ(visual_fetch::validate_image_bytes(oxv::testing::gradient_jpeg(20, 10))->extension, "jpeg");
  // Trailing bytes after the picture's end: exactly 12 MiB is accepted, one byte more is not.
  std::string padded = png;
  padded.resize(visual_fetch::kMaxImageBytes, '\0');
  EXPECT_TRUE(visual_fetch::validate_image_bytes(padded));
  padded.push_back('\0');
  EXPECT_EQ(visual_fetch::validate_image_bytes(padded).error(), "image-too-large");
  EXPECT_EQ(visual_fetch::validate_image_bytes("GIF89a\x01\x00\x01\x00").error(), "unsupported-image-format");
  EXPECT_EQ(visual_fetch::validate_image_bytes(png.substr(0, png.size() / 2)).error(), "image-decode-failed");
  // A header claiming 40000 x 40000 pixels is refused before any pixel memory is taken.
  EXPECT_EQ(visual_fetch::validate_image_bytes(oxv::testing::png_claiming(40000, 40000)).error(), "image-decode-failed");

  oxv::testing::TempHome home;
  const fs::path webp = home.root() / "p.webp";
  ASSERT_EQ(oxv::testing::run_convert({"-size", "8x8", "xc:red", webp.string()}), "");
  std::ifstream in(webp, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto w = visual_fetch::validate_image_bytes(bytes);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->extension, "webp");
}

TEST(ImagesApiDownloads, AdmissionOfResultUrls) {
  oxv::testing::TempHome home;
  const IaResolver public_names({"93.184.216.34"});
  struct Case {
    std::string url;
    std::string error;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"not a url", "image-download-invalid-url"},
      {"ftp://img.test/a.png", "image-download-invalid-scheme"},
      {"http://img.test/a.png", "image-download-http-not-allowed"},
      {"https://u:p@img.test/a.png", "image-download-embedded-credentials"},
      {"https://10.0.0.5/a.png", "image-download-private-host"},
      {"https://printer.local/a.png", "image-download-private-host"},
      {"https://localhost./a.png", "image-download-private-host"},
      {"https://[::1]/a.png", "image-download-private-host"},
      {"https://[::ffff:192.168.1.2]/a.png", "image-download-private-host"},
      {"https://100.64.0.1/a.png", "image-download-private-host"},
      {"https://100.63.0.1/a.png", ""},
      {"https://img.test/a.png", ""},
  };
  for (const auto& c : cases) {
    auto admitted = visual_fetch::admit_download_url(c.url, public_names);
    if (c.error.empty())
      EXPECT_TRUE(admitted) << c.url << ": " << admitted.error();
    else
      EXPECT_EQ(admitted ? std::string("admitted") : admitted.error(), c.error) << c.url;
  }
  // A public name that resolves into the private network is refused too; its addresses are pinned.
  EXPECT_EQ(visual_fetch::admit_download_url("https://img.test/a.png", IaResolver({"93.184.216.34", "10.1.2.3"})).error(),
            "image-download-private-host");
  EXPECT_EQ(visual_fetch::admit_download_url("https://img.test/a.png", public_names)->addresses,
            std::vector<std::string>{"93.184.216.34"});
  oxv::settings::ScopedOverrides env;
  env.set("OXV_IMAGE_ALLOW_HTTP_DOWNLOADS", " Yes ");
  env.set("OXV_IMAGE_ALLOW_PRIVATE_DOWNLOADS", "on");
  EXPECT_TRUE(visual_fetch::admit_download_url("http://10.0.0.5/a.png", public_names));
  EXPECT_TRUE(visual_fetch::admit_download_url("http://img.test/a.png", IaResolver({"127.0.0.1"})));
}

TEST(ImagesApiGenerate, GenerationBodyHeadersAndAnswers) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ScriptedGateway images;
  env.set("OXV_IMAGE_HOST_HEADER", "images.internal");
  auto g = ia_generator(env, images);
  const std::string png = ia_png();
  images.push(images_script::b64(png, {{"x-quota-credits-remaining", "5"}, {"x-ratelimit-limit-tokens", "9"}}));
  auto made = g.generate(ia_request());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->bytes, png);
  EXPECT_EQ(made->extension, "png");
  ASSERT_EQ(images.request_count(), 1u);
  const auto req = images.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/images/generations");
  EXPECT_EQ(req.body, R"({"model":"grok-imagine-image","prompt":"a lighthouse","size":"1536x1024","quality":"auto",)"
                      R"("output_format":"png","background":"transparent","n":1})");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-ia-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Host"), "images.internal");
  const auto records = g.attempt_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Json{{"attempt", 1}, {"operation", "generate"}, {"http_status", 200},
                              {"quota", {{"headers", {{"x-quota-credits-remaining", 5}}}}}}));

  // The answers that end a generation at once, each with its code.
  const oxv::testing::images_script::FileServer gif("GIF89a\x01\x00\x01\x00", 200, "image/gif");
  const std::vector<std::pair<Json, std::string>> answers = {
      {images_script::b64("GIF89a\x01\x00\x01\x00"), "unsupported-image-format"},
      {Json{{"json", {{"data", Json::array()}}}}, "image-response-missing-data"},
      {Json{{"json", {{"data", Json::array({Json{{"b64_json", "@@@"}}})}}}}, "image-response-invalid-base64"},
      {Json{{"json", {{"data", Json::array({Json{{"revised_prompt", "x"}}})}}}}, "image-response-missing-url-or-b64"},
      {Json{{"body", "not json"}}, "image-response-json: "},
      {images_script::url(gif.url()), "image-download-http-not-allowed"},
      {images_script::error(400, {{"error", {{"message", "bad size; Bearer tok-ia-1 api_key=abc"}}}}),
       "image-gateway-400: bad size; Bearer [REDACTED] api_key=[REDACTED]"},
      {Json{{"status", 403}}, "image-gateway-403: empty response"},
  };
  for (const auto& [answer, error] : answers) {
    auto fresh = ia_generator(env, images);
    const std::size_t before = images.request_count();
    images.push(answer);
    auto result = fresh.generate(ia_request());
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error().substr(0, error.size()), error);
    EXPECT_EQ(images.request_count(), before + 1) << error;
    EXPECT_EQ(fresh.attempt_records().size(), 1u) << error;
    EXPECT_EQ(oxv::json::compact(Json(fresh.attempt_records())).find("tok-ia-1"), std::string::npos);
  }

  // A url answer served by a second loopback server, once private and http downloads are allowed.
  const oxv::testing::images_script::FileServer file(png);
  env.set("OXV_IMAGE_ALLOW_PRIVATE_DOWNLOADS", "1");
  env.set("OXV_IMAGE_ALLOW_HTTP_DOWNLOADS", "true");
  auto downloads = ia_generator(env, images);
  images.push(images_script::url(file.url()));
  auto fetched = downloads.generate(ia_request());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->bytes, png);
  const oxv::testing::images_script::FileServer missing("nope", 404, "text/plain");
  images.push(images_script::url(missing.url()));
  EXPECT_EQ(ia_generator(env, images).generate(ia_request()).error().substr(0, 16), "image-download: ");

  EXPECT_EQ(visual_fetch::ImagesApiGenerator::from_environment("").generate(ia_request()).error(), "missing-token");
}

TEST(ImagesApiGenerate, RetriesAndRetryAfter) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ScriptedGateway images;
  // 429 with retry-after 1, then success: two records, the first with its retry hint.
  auto g = ia_generator(env, images);
  images.push(images_script::error(429, {{"error", {{"message", "slow down"}}}}, {{"retry-after", "1"}}));
  images.push(images_script::b64(ia_png()));
  ASSERT_TRUE(g.generate(ia_request()));
  auto records = g.attempt_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["http_status"], 429);
  EXPECT_EQ(records[0]["retry_after"]["header"], (Json{{"raw", 1}, {"seconds", 1}}));
  EXPECT_EQ(records[0]["retry_after"]["effective_seconds"], 1);
  EXPECT_EQ(records[1]["attempt"], 2);

  // 500 on every one of three attempts.
  auto failing = ia_generator(env, images);
  for (int i = 0; i < 3; ++i) images.push(images_script::error(500, {{"message", "down"}}));
  EXPECT_EQ(failing.generate(ia_request()).error(), "image-gateway-500: down (after 3 attempts)");
  // A success body cut short is a read failure of that answer: not retried.
  auto cut = ia_generator(env, images);
  images.push(Json{{"body", "{\"data\":[]}"}, {"cut_after", 3}});
  const std::string cut_error = cut.generate(ia_request()).error();
  EXPECT_EQ(cut_error.rfind("image-response-read: ", 0), 0u) << cut_error;
  records = cut.attempt_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Json{{"attempt", 1}, {"operation", "generate"}, {"http_status", 200}}));

  // A connection cut before any answer is a transport failure, retried; the next attempt succeeds.
  int served = 0;
  const std::string body = oxv::json::compact(images_script::b64(ia_png())["json"]);
  oxv::testing::LoopbackServer flaky([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
    if (served++ == 0) return conn.close();
    conn.write(oxv::testing::http_reply(200, "application/json", body));
  });
  env.set("OXV_IMAGE_ENDPOINT", flaky.url("/v1/images/generations"));
  auto retried = visual_fetch::ImagesApiGenerator::from_environment("tok");
  ASSERT_TRUE(retried.generate(ia_request()));
  records = retried.attempt_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["operation"], "generate");
  EXPECT_TRUE(records[0].contains("transport_error")) << records[0];
  EXPECT_FALSE(records[0].contains("http_status"));
  EXPECT_EQ(records[1]["http_status"], 200);

  // Nothing listens: transport failures on every attempt.
  env.set("OXV_IMAGE_ENDPOINT", "http://127.0.0.1:9/v1/images/generations");
  env.set("OXV_IMAGE_MAX_ATTEMPTS", "2");
  auto nobody = visual_fetch::ImagesApiGenerator::from_environment("tok");
  const auto error = nobody.generate(ia_request()).error();
  EXPECT_EQ(error.rfind("image-gateway-connect: ", 0), 0u) << error;
  EXPECT_NE(error.find("(after 2 attempts)"), std::string::npos) << error;
  records = nobody.attempt_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].contains("transport_error"));
}

TEST(ImagesApiGenerate, EditBodiesAndReferences) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ScriptedGateway images;
  auto g = ia_generator(env, images);
  const fs::path reference = home.root() / "ref.png";
  const std::string ref_png = ia_png(8, 8);
  ia_write(reference, ref_png);
  images.push(images_script::b64(ia_png()));
  auto request = ia_request();
  request.reference_path = reference.string();
  ASSERT_TRUE(g.generate(request));
  const auto req = images.requests().back();
  EXPECT_EQ(req.target, "/v1/images/edits");
  std::string material = request.prompt + reference.string();
  for (int i = 0; i < 8; ++i) material += static_cast<char>((ref_png.size() >> (8 * i)) & 0xFF);
  const std::string boundary = "oxvantis-" + oxv::crypto::sha256_hex(material);
  EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  std::string expected;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"model", "grok-imagine-image"}, {"prompt", "a lighthouse"}, {"size", "1536x1024"}, {"quality", "auto"},
           {"output_format", "png"}, {"background", " Transparent "}, {"n", "1"}})
    expected += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  expected += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"reference.png\"\r\n" +
              "Content-Type: image/png\r\n\r\n" + ref_png + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(req.body, expected);
  EXPECT_EQ(g.attempt_records()[0]["operation"], "edit");

  // References that end the edit before any request.
  const fs::path folder = home.root() / "folder";
  fs::create_directories(folder);
  const fs::path fifo = home.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = home.root() / "big.png";
  ia_write(big, ref_png + std::string(13 * 1024 * 1024, '\0'));
  const fs::path text = home.root() / "notes.png";
  ia_write(text, "hello");
  const fs::path broken = home.root() / "broken.png";
  ia_write(broken, ref_png.substr(0, 30));
  const std::vector<std::pair<fs::path, std::string>> refusals = {
      {folder, "image-edit-reference-read: not a regular file"},
      {fifo, "image-edit-reference-read: not a regular file"},
      {big, "image-edit-reference-too-large"},
      {text, "image-edit-reference-format"},
      {broken, "image-edit-reference-decode"},
      {home.root() / "absent.png", "image-edit-reference-metadata: No such file or directory"}};
  const std::size_t before = images.request_count();
  for (const auto& [path, error] : refusals) {
    request.reference_path = path.string();
    EXPECT_EQ(ia_generator(env, images).generate(request).error(), error) << path;
  }
  // A relative name is never looked up from the process's current folder, even where a picture of that
  // name lies there.
  const fs::path previous = fs::current_path();
  fs::current_path(home.root());
  request.reference_path = "ref.png";
  const auto relative = ia_generator(env, images).generate(request);
  fs::current_path(previous);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "image-edit-reference-metadata: No such file or directory");
  EXPECT_EQ(images.request_count(), before);
}

}  // namespace
