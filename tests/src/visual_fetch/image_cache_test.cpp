// The generated-image cache on real folders: the per-visual resolution against the images stand-in
// (prompt, size, key, lookup, statuses and counters, budget, protected paths) and the collection
// (settings, rate limit, scan limit, expiry and size eviction, files that are never touched).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "common/settings.h"
#include "support/image_files.h"
#include "support/images_standin.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "visual_fetch/image_cache.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::ScriptedGateway;
namespace images_script = oxv::testing::images_script;

std::string ic_png(int w = 10, int h = 6) { return oxv::testing::png_of(oxv::testing::pattern_pixels(w, h, 3), w, h, 3); }

void ic_write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Sets the file's modification time `age` seconds into the past.
void ic_age(const fs::path& path, std::int64_t age) {
  const auto then = std::chrono::system_clock::now() - std::chrono::seconds(age);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  struct utimbuf times{static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

std::string ic_name(char c, const char* ext = "png") { return std::string(64, c) + "." + ext; }

struct IcJob {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ScriptedGateway images;
  visual_fetch::ImagesApiGenerator generator;
  visual_fetch::ResolutionContext context;
  std::uint64_t budget = 4;

  IcJob() : generator(make(env, images)) {
    context.config = generator.config();
    context.has_token = generator.has_token();
    context.generator = &generator;
    context.art_direction = "design system s; palette p; style";
    context.cache_dir = visual_fetch::default_cache_dir();
  }
  static visual_fetch::ImagesApiGenerator make(oxv::settings::ScopedOverrides& env, const ScriptedGateway& images) {
    env.set("OXV_IMAGE_ENDPOINT", images_script::endpoint(images));
    env.set("OXV_IMAGE_RETRY_DELAY_SECS", "0");
    return visual_fetch::ImagesApiGenerator::from_environment("tok-ic");
  }
  Json resolve(Json visual) {
    visual_fetch::generate_visual_with_cache(context, visual, budget, "page_type=content");
    return visual;
  }
};

TEST(ImageCache, VisualsFromTheStandInAndTheCache) {
  IcJob job;
  ASSERT_TRUE(job.context.cache_dir);
  EXPECT_EQ(*job.context.cache_dir, job.home.home() / ".oxvantis" / "office" / "generated-images");
  const std::string png = ic_png();
  job.images.push(images_script::b64(png));

  // Left alone and not counted.
  for (const Json& untouched : {Json{{"path", "/x.png"}, {"prompt", "p"}}, Json{{"prompt", "p"}, {"source", "upload"}},
                                Json{{"alt", "none"}}, Json{{"prompt", "  "}, {"query", "q"}}, Json("text")})
    EXPECT_EQ(job.resolve(untouched), untouched);
  EXPECT_EQ(job.context.attempted, 0u);

  const Json first = job.resolve({{"prompt", " a red bridge "}, {"aspect_ratio", "Square"}});
  EXPECT_EQ(first["status"], "generated") << first;
  EXPECT_EQ(first["generation_status"], "generated");
  EXPECT_EQ(first["cache_hit"], false);
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(first["source"], "generated");
  EXPECT_EQ(first["provider"], "gateway");
  EXPECT_EQ(first["request"], (Json{{"endpoint", images_script::endpoint(job.images)}, {"mode", "generate"},
                                    {"reference_image", false}, {"size", "1536x1024"}, {"quality", "auto"},
                                    {"output_format", "png"}, {"background", "auto"}, {"timeout_secs", 300},
                                    {"max_attempts", 3}}));
  const fs::path file = first["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), *job.context.cache_dir);
  EXPECT_EQ(file.filename().string().size(), 64u + 4u);
  EXPECT_EQ(oxv::testing::read_file(file), png);
  // The prompt the stand-in received follows the template.
  const Json sent = job.images.requests()[0].json();
  EXPECT_EQ(sent["prompt"].get<std::string>().rfind("Controlled art direction is authoritative", 0), 0u);
  EXPECT_NE(sent["prompt"].get<std::string>().find("Scene brief for subject and setting only: a red bridge. Create the visual"),
            std::string::npos);

  // The same visual again: a hit, no request, budget spent all the same.
  const Json second = job.resolve({{"prompt", "a red bridge"}, {"aspect_ratio", "Square"}});
  EXPECT_EQ(second["status"], "cached");
  EXPECT_EQ(second["cache_hit"], true);
  EXPECT_EQ(second["path"], first["path"]);
  EXPECT_EQ(job.images.request_count(), 1u);
  EXPECT_EQ(job.budget, 2u);
  EXPECT_EQ(job.context.protected_paths, std::set<std::string>{file.string()});

  // A JPEG answer to a PNG request is stored under .jpeg and found there next time.
  job.images.push(images_script::b64(oxv::testing::gradient_jpeg(12, 8)));
  const Json jpeg = job.resolve({{"query", "a green field"}, {"generation_nonce", "n1"}});
  EXPECT_EQ(fs::path(jpeg["path"].get<std::string>()).extension(), ".jpeg");
  EXPECT_EQ(job.resolve({{"query", "a green field"}, {"generation_nonce", "n1"}})["status"], "cached");
  EXPECT_EQ(job.budget, 0u);
  const Json spent = job.resolve({{"prompt", "one more"}});
  EXPECT_EQ(spent["status"], "budget-exhausted");
  EXPECT_EQ(spent["error"], "image budget exhausted");
  EXPECT_EQ(job.context.attempted, 5u);
  EXPECT_EQ(job.context.succeeded, 4u);
  EXPECT_EQ(job.context.cached, 2u);
  EXPECT_EQ(job.context.failed, 1u);

  // A provider error is the visual's error, redacted.
  job.budget = 3;
  job.images.push(images_script::error(400, {{"error", {{"message", "prompt refused; Bearer tok-ic"}}}}));
  const Json refused = job.resolve({{"prompt", "refused"}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], "image-gateway-400: prompt refused; Bearer [REDACTED]");
  EXPECT_FALSE(refused.contains("path"));

  // Switched off, without a token, without a cache folder.
  job.context.generation_enabled = false;
  const Json off = job.resolve({{"prompt", "x"}});
  EXPECT_EQ(off["status"], "disabled");
  EXPECT_TRUE(off.contains("request"));
  EXPECT_EQ(job.budget, 2u);
  job.context.generation_enabled = true;
  job.context.has_token = false;
  EXPECT_EQ(job.resolve({{"prompt", "x"}})["error"], "missing gateway credential");
  job.context.credential_error = "refresh failed: Bearer abc";
  EXPECT_EQ(job.resolve({{"prompt", "x"}})["error"], "refresh failed: Bearer [REDACTED]");
  job.context.has_token = true;
  job.context.cache_dir.reset();
  EXPECT_EQ(job.resolve({{"prompt", "x"}})["error"], "image-cache-dir-unavailable");
}

TEST(ImageCache, SizesKeysAndLookup) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"1:1", "1024x1024"}, {"square", "1024x1024"}, {"Square", "1536x1024"}, {" 9:16 ", "1024x1536"},
      {"portrait", "1024x1536"}, {"16:9", "1536x1024"}, {"weird", "1536x1024"}};
  for (const auto& [ratio, size] : sizes) EXPECT_EQ(visual_fetch::image_size_for(ratio), size) << ratio;
  env.set("OXV_IMAGE_SIZE", " 640x480 ");
  EXPECT_EQ(visual_fetch::image_size_for("1:1"), "640x480");

  visual_fetch::ImagesApiConfig config;
  config.endpoint = "http://e/g";
  config.edit_endpoint = "http://e/edits";
  config.model = "m";
  visual_fetch::ImageRequest request{"prompt", "1536x1024", "auto", "png", "auto", std::nullopt};
  // The key bytes in order: eight fields each ended by a zero byte.
  std::string material;
  for (const char* field : {"gateway", "http://e/g", "m", "1536x1024", "auto", "png", "auto", "prompt"}) {
    material += field;
    material.push_back('\0');
  }
  EXPECT_EQ(visual_fetch::cache_key(config, request, std::nullopt), oxv::crypto::sha256_hex(material));
  EXPECT_EQ(visual_fetch::cache_key(config, request, std::string("n")),
            oxv::crypto::sha256_hex(material + std::string("generation-nonce\0n", 18)));
  const std::string base = visual_fetch::cache_key(config, request, std::nullopt);
  config.timeout_secs = 31;
  EXPECT_EQ(visual_fetch::cache_key(config, request, std::nullopt), base);
  config.model = "m2";
  EXPECT_NE(visual_fetch::cache_key(config, request, std::nullopt), base);
  config.model = "m";

  // References: the bytes of a regular file; a folder or FIFO never opened, keyed by path and size.
  std::string edit_material;
  for (const char* field : {"gateway", "http://e/edits", "m", "1536x1024", "auto", "png", "auto", "prompt"}) {
    edit_material += field;
    edit_material.push_back('\0');
  }
  const fs::path ref = home.root() / "ref.png";
  ic_write(ref, "ABC");
  request.reference_path = ref.string();
  EXPECT_EQ(visual_fetch::cache_key(config, request, std::nullopt),
            oxv::crypto::sha256_hex(edit_material + std::string("reference-bytes\0ABC", 19)));
  ic_write(ref, "ABD");
  EXPECT_NE(visual_fetch::cache_key(config, request, std::nullopt),
            oxv::crypto::sha256_hex(edit_material + std::string("reference-bytes\0ABC", 19)));
  const fs::path fifo = home.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  request.reference_path = fifo.string();
  EXPECT_EQ(visual_fetch::cache_key(config, request, std::nullopt),
            oxv::crypto::sha256_hex(edit_material + std::string("reference-path-or-size\0", 23) + fifo.string() +
                                    std::string(8, '\0')));
  request.reference_path = (home.root() / "absent").string();
  EXPECT_EQ(visual_fetch::cache_key(config, request, std::nullopt),
            oxv::crypto::sha256_hex(edit_material + std::string("reference-path-or-size\0", 23) + *request.reference_path));
}

TEST(ImageCache, LookupSkipsFilesThatAreNotCacheEntries) {
  IcJob job;
  const fs::path folder = *job.context.cache_dir;
  visual_fetch::ImageRequest request;
  request.prompt = visual_fetch::full_prompt(job.context.art_direction, "cat", false, "presentation-hero", "center",
                                             "page_type=content");
  request.size = "1536x1024";
  request.quality = "auto";
  request.output_format = "png";
  request.background = "auto";
  const std::string key = visual_fetch::cache_key(job.context.config, request, std::nullopt);
  // An empty png, a link for jpeg: both skipped; the webp is foreign bytes; then a request is made.
  ic_write(folder / (key + ".png"), "");
  const fs::path elsewhere = job.home.root() / "real.jpeg";
  ic_write(elsewhere, oxv::testing::gradient_jpeg(8, 8));
  fs::create_symlink(elsewhere, folder / (key + ".jpeg"));
  ic_write(folder / (key + ".webp"), "RIFF0000WEBPjunk");
  job.images.push(images_script::b64(ic_png()));
  const Json made = job.resolve({{"prompt", "cat"}});
  EXPECT_EQ(made["status"], "generated") << made;
  EXPECT_EQ(job.images.request_count(), 1u);
  // The empty file already holds the name: the written picture counts as stored, the file is left.
  EXPECT_EQ(made["path"], (folder / (key + ".png")).string());
  EXPECT_TRUE(fs::is_symlink(folder / (key + ".jpeg")));
}

TEST(ImageCache, CollectionEvictsByAgeAndSize) {
  oxv::testing::TempHome home;
  const fs::path folder = home.root() / "gc";
  fs::create_directories(folder);
  const std::string png = ic_png();
  const auto now = std::chrono::system_clock::now();
  for (auto [c, age] : {std::pair{'a', 300}, std::pair{'b', 200}, std::pair{'c', 100}}) {
    ic_write(folder / ic_name(c), png);
    ic_age(folder / ic_name(c), age);
  }
  // Never touched: foreign bytes under a valid name, a zero-byte and a 13 MiB file, other names.
  ic_write(folder / ic_name('d'), "foreign");
  ic_write(folder / ic_name('e'), "");
  ic_write(folder / ic_name('f'), png + std::string(13 * 1024 * 1024, '\0'));
  ic_write(folder / ic_name('1', "gif"), png);
  ic_write(folder / "notes.txt", "x");
  for (char c : {'d', 'e', 'f'}) ic_age(folder / ic_name(c), 100000000);

  visual_fetch::CacheGcSettings settings;
  settings.max_files = 1;
  settings.gc_interval_secs = 0;
  auto report = visual_fetch::collect_image_cache(folder, false, settings, {}, now);
  EXPECT_EQ(report.gc_status, "completed");
  EXPECT_EQ(report.cache_files_before, 3u);
  EXPECT_EQ(report.cache_files_after, 1u);
  EXPECT_EQ(report.evicted_files, 2u);
  EXPECT_EQ(report.evicted_bytes, 2 * png.size());
  EXPECT_EQ(report.quota_status, "within-limit");
  EXPECT_TRUE(fs::exists(folder / ic_name('c')));
  EXPECT_FALSE(fs::exists(folder / ic_name('a')));
  for (char c : {'d', 'e', 'f'}) EXPECT_TRUE(fs::exists(folder / ic_name(c))) << c;

  // The newest protected: the two others go. All protected: nothing goes, "over-limit-protected".
  for (char c : {'a', 'b'}) {
    ic_write(folder / ic_name(c), png);
    ic_age(folder / ic_name(c), c == 'a' ? 300 : 200);
  }
  ic_age(folder / ic_name('c'), 10);
  report = visual_fetch::collect_image_cache(folder, false, settings, {(folder / ic_name('c')).string()}, now);
  EXPECT_EQ(report.evicted_files, 2u);
  EXPECT_EQ(report.quota_status, "within-limit");
  ic_write(folder / ic_name('a'), png);
  const std::set<std::string> all = {(folder / ic_name('a')).string(), (folder / ic_name('c')).string()};
  report = visual_fetch::collect_image_cache(folder, false, settings, all, now);
  EXPECT_EQ(report.evicted_files, 0u);
  EXPECT_EQ(report.quota_status, "over-limit-protected");

  // Expiry by age.
  settings.max_files = 100;
  settings.max_age_secs = 86400;
  ic_age(folder / ic_name('a'), 2 * 86400);
  report = visual_fetch::collect_image_cache(folder, false, settings, {}, now);
  EXPECT_EQ(report.evicted_files, 1u);
  EXPECT_FALSE(fs::exists(folder / ic_name('a')));

  // The JSON members in their order.
  Json record = Json::object();
  report.write_into(record, settings);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_bytes_before", "cache_bytes_after", "cache_files_before",
                                            "cache_files_after", "evicted_files", "evicted_bytes", "cache_quota",
                                            "gc_status", "quota_status", "cache_quota_status", "gc_error"}));
  EXPECT_EQ(record["gc_error"], nullptr);
}

TEST(ImageCache, CollectionRateLimitAndRefusals) {
  oxv::testing::TempHome home;
  const fs::path folder = home.root() / "rl";
  fs::create_directories(folder);
  ic_write(folder / ic_name('a'), ic_png());
  visual_fetch::CacheGcSettings settings;
  const auto now = std::chrono::system_clock::now();
  auto first = visual_fetch::collect_image_cache(folder, false, settings, {}, now);
  EXPECT_EQ(first.gc_status, "completed");
  ic_write(folder / ic_name('b'), ic_png());
  auto again = visual_fetch::collect_image_cache(folder, false, settings, {}, now + std::chrono::seconds(60));
  EXPECT_EQ(again.gc_status, "rate-limited");
  EXPECT_EQ(again.cache_files_before, 1u);
  EXPECT_EQ(again.cache_files_after, 1u);
  EXPECT_EQ(again.quota_status, "within-limit");
  EXPECT_EQ(visual_fetch::collect_image_cache(folder, false, settings, {}, now - std::chrono::seconds(5)).gc_status,
            "rate-limited");
  settings.gc_interval_secs = 0;
  EXPECT_EQ(visual_fetch::collect_image_cache(folder, false, settings, {}, now).cache_files_after, 2u);

  EXPECT_EQ(visual_fetch::collect_image_cache(folder, true, settings, {}, now).gc_status, "unmanaged");
  EXPECT_EQ(visual_fetch::collect_image_cache(std::nullopt, false, settings, {}, now).gc_status, "cache-dir-unavailable");
  settings.enabled = false;
  EXPECT_EQ(visual_fetch::collect_image_cache(folder, false, settings, {}, now).gc_status, "disabled");
  settings.enabled = true;

  // A link in the folder's place.
  const fs::path link = home.root() / "link";
  fs::create_directory_symlink(folder, link);
  auto unsafe = visual_fetch::collect_image_cache(link, false, settings, {}, now);
  EXPECT_EQ(unsafe.gc_status, "failed");
  EXPECT_EQ(unsafe.gc_error, "cache-dir-unsafe");
  // The default folder replaced by a link: no cache folder at all.
  fs::create_directories(home.home() / ".oxvantis" / "office");
  fs::create_directory_symlink(folder, home.home() / ".oxvantis" / "office" / "generated-images");
  EXPECT_FALSE(visual_fetch::default_cache_dir());

  // 10,001 entries: nothing deleted.
  const fs::path crowded = home.root() / "crowded";
  fs::create_directories(crowded);
  for (int i = 0; i < 10001; ++i) ic_write(crowded / ("n" + std::to_string(i)), "");
  ic_write(crowded / ic_name('a'), ic_png());
  ic_age(crowded / ic_name('a'), 400LL * 86400);
  auto full = visual_fetch::collect_image_cache(crowded, false, settings, {}, now);
  EXPECT_EQ(full.gc_status, "failed");
  EXPECT_EQ(full.gc_error, "cache-scan-limit-exceeded");
  EXPECT_TRUE(fs::exists(crowded / ic_name('a')));
}

TEST(ImageCache, CollectionSettings) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  EXPECT_EQ(visual_fetch::CacheGcSettings::from_environment().to_json(),
            (Json{{"enabled", true}, {"max_files", 512}, {"max_bytes", 2147483648ULL}, {"max_age_secs", 180 * 86400},
                  {"gc_interval_secs", 21600}}));
  env.set("OXV_IMAGE_CACHE_GC", " No ");
  env.set("OXV_IMAGE_CACHE_MAX_FILES", "0");
  env.set("OXV_IMAGE_CACHE_MAX_BYTES", "5");
  env.set("OXV_IMAGE_CACHE_MAX_AGE_DAYS", "99999");
  env.set("OXV_IMAGE_CACHE_GC_INTERVAL_SECS", "x");
  EXPECT_EQ(visual_fetch::CacheGcSettings::from_environment().to_json(),
            (Json{{"enabled", false}, {"max_files", 1}, {"max_bytes", 1048576}, {"max_age_secs", 3650ULL * 86400},
                  {"gc_interval_secs", 21600}}));
}

}  // namespace
