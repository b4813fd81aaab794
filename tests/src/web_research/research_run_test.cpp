// Website research runs against a loopback site (static mode: no browser): discovery through robots.txt,
// the sitemap and links, the queue order, corroborating sources, page files, images, facts, conflicts,
// the manifest and the brief; and the refusals and warnings of bad input.
#include "web_research/research_run.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/research_site.h"
#include "web_research/research_assets.h"
#include "web_research/research_helpers.h"
#include "support/temp_home.h"

namespace {

namespace wr = web_research;

// Lists the names directly inside a folder, subfolders included. The iterator's order is
// unspecified, so the names are sorted to compare with fixed lists. A folder that does not exist
// gives an empty list.
std::vector<std::string> rr_run_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ResearchRun, StaticRunOfTheLoopbackSite) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  // The general permission for private addresses is cleared, so the loopback servers are reachable
  // only through the host list set below. BadInput shows a loopback seed refused without it.
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  oxv::testing::ResearchSite site;
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", site.allowed_hosts());
  const auto workspace = home.root() / "ws";
  // The objective is padded to show that it gets trimmed. Of the three sources, /news lies on the
  // primary site and is refused with a warning, while /other follows /report from the same helper
  // site and leaves neither a page nor a warning.
  auto result = wr::web_research_with_sources(site.site("/"), "  widgets  ", wr::RenderMode::static_only, 6, workspace,
                                              {site.source("/report"), site.site("/news"), site.source("/other")});
  ASSERT_TRUE(result) << result.error();
  const wr::ResearchManifest& m = result->manifest;
  const std::filesystem::path root = result->root;
  EXPECT_EQ(root.parent_path(), workspace / ".oxvantis" / "research");
  EXPECT_EQ(m.objective, "widgets");
  EXPECT_EQ(m.schema_version, 2);

  // Pages: home, products, certificates, news, llms.txt (the 503 page is dropped in static mode), then the
  // corroborating page.
  std::vector<std::string> urls;
  for (const auto& page : m.pages) urls.push_back(page.url);
  // The list is in page order, which also numbers the files below. The certificates URL keeps its
  // &amp; undecoded, just as sitemap_locations returns it in the test further down.
  EXPECT_EQ(urls, (std::vector<std::string>{site.site("/"), site.site("/products"), site.site("/certificates?a=1&amp;b=2"),
                                            site.site("/news"), site.site("/llms.txt"), site.source("/report")}));
  // A name is the page id plus the slug of its title; the dot in llms.txt becomes a dash. The
  // corroborating page also carries its role in the name.
  EXPECT_EQ(rr_run_files(root / "pages"),
            (std::vector<std::string>{"p001-Home.txt", "p002-Products.txt", "p003-Certificates.txt", "p004-News.txt",
                                      "p005-llms-txt.txt", "p006-corroborating-Industry-report.txt"}));
  EXPECT_EQ(m.pages[5].source_role, "corroborating");
  EXPECT_EQ(m.pages[5].method, "web_fetch_corroborating");
  EXPECT_EQ(m.pages[4].source_rank, 5);
  // The order of requests at the server follows link priority: a products path scores 10 and a
  // news path 45.
  EXPECT_LT(site.site_order("/products"), site.site_order("/news"));
  // Asks the server rather than the manifest: a page fetched and then dropped would be missing
  // from the manifest too.
  EXPECT_FALSE(site.site_requested("/private"));
  EXPECT_FALSE(site.site_requested("/after-broken"));
  EXPECT_FALSE(site.site_requested("/old-2012"));
  EXPECT_EQ(m.browser_pages, 0u);
  // Five pages of the site and the corroborating one; the dropped 503 page is not counted.
  EXPECT_EQ(m.static_pages, 6u);

  // Images: the certificate first, the CDN logo under its final URL, the GIF refused, the 404 warned.
  ASSERT_EQ(m.assets.size(), 4u);
  EXPECT_EQ(m.assets[0].url, site.site("/img/cert.png"));
  EXPECT_EQ(m.assets[0].priority_tier, "high");
  EXPECT_EQ(m.assets[0].asset_role, "evidence");
  EXPECT_EQ(m.assets[1].url, site.cdn("/logo.png"));
  // The manifest lists assets by rank while the ids come from the download, so they are compared
  // as a set. Four assets hold a001 to a004, which shows that refused images use up no id.
  std::set<std::string> ids;
  for (const auto& asset : m.assets) ids.insert(asset.id);
  EXPECT_EQ(ids, (std::set<std::string>{"a001", "a002", "a003", "a004"}));
  EXPECT_EQ(rr_run_files(root / "assets").size(), 4u);
  for (const auto& asset : m.assets) {
    if (asset.mime == "image/webp") {
      EXPECT_TRUE(asset.local_path.ends_with(".webp"));
    }
  }

  // In the order they are reported: the refused source, then the failed page, then the images.
  // Only the starts are compared, because a message may go on with details.
  const std::vector<std::string> expected_warnings{
      "corroborating source " + site.site("/news") + " skipped: same origin as primary site",
      "fetch " + site.site("/challenge") + ": web-http-503: ",
      "asset " + site.site("/img/anim.gif") + ": web-asset-unsupported-format",
      "asset " + site.site("/img/missing.png") + ": web-http-404: not found"};
  // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(m.warnings.size(), expected_warnings.size()) << oxv::json::pretty(oxv::Json(m.warnings));
  for (std::size_t i = 0; i < expected_warnings.size(); ++i) {
    EXPECT_TRUE(m.warnings[i].starts_with(expected_warnings[i])) << m.warnings[i];
  }

  // Evidence: the cross-source fact and the percentage conflict.
  bool corroborated = false;
  // 0.96 is the exact value build_facts gives a claim found on two origins.
  for (const auto& fact : m.facts) corroborated |= fact.verification == "cross_source_corroborated" && fact.confidence == 0.96f;
  EXPECT_TRUE(corroborated);
  bool numeric = false;
  for (const auto& c : m.conflicts) numeric |= c.topic.starts_with("numeric-claim:") && c.value.find("35%") != std::string::npos;
  EXPECT_TRUE(numeric);
  // A second origin changes the status: conflicts within a single origin leave it at
  // official_only, as the evidence test shows.
  EXPECT_EQ(m.verification.status, "cross_source_conflicted");

  // The files on disk.
  auto manifest = oxv::json::parse(oxv::testing::read_file(root / "research-manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["schema_version"], 2);
  EXPECT_EQ((*manifest)["pages"].size(), 6u);
  const std::string brief = oxv::testing::read_file(root / "research-brief.md");
  // The preview handed to the caller and the file on disk are the same text, byte for byte.
  EXPECT_EQ(brief, result->brief_preview);
  EXPECT_TRUE(brief.starts_with("# Website research\n\nSeed: " + site.site("/") + "\nObjective: widgets\n"));
  const std::string value = oxv::json::compact(wr::to_json(*result));
  EXPECT_TRUE(value.starts_with("{\"root\":")) << value.substr(0, 40);
}

TEST(ResearchRun, BadInput) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  const auto workspace = home.root() / "ws";
  // Four refusals: a private address, a URL with credentials, a scheme other than HTTP, and text
  // that is no URL.
  for (const char* seed : {"http://127.0.0.1/", "https://user:pw@example.com/", "ftp://example.com/", "not a url"}) {
    auto result = wr::web_research_with_sources(seed, "", wr::RenderMode::automatic, 5, workspace, {});
    EXPECT_FALSE(result) << seed;
  }
  // The seed is checked before anything is created, so a refused one leaves not even the workspace
  // folder.
  EXPECT_FALSE(std::filesystem::exists(workspace));

  // A site answering 404 everywhere; max_pages 0 reads one page at most; corroborating URLs past the sixth
  // are ignored, duplicates on one origin dropped silently.
  oxv::testing::LoopbackServer missing([](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
    conn.write(oxv::testing::http_reply(404, "text/plain", "gone"));
  });
  // Each server picks its port when it starts, so the list can only be set afterwards.
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(missing.port()));
  auto result = wr::web_research_with_sources(missing.url("/"), "", wr::RenderMode::automatic, 0, workspace,
                                              {missing.url("/c")});
  // A site that answers 404 to everything is still a successful run; the failures end up in the
  // warnings.
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->manifest.pages.empty());
  EXPECT_EQ(result->manifest.verification.status, "no_sources");
  EXPECT_EQ(result->manifest.warnings.size(), 3u);  // the same-origin source, the seed and llms.txt
  EXPECT_NE(result->brief_preview.find("## Pages\n"), std::string::npos);
  // The pages heading is written even with no page below it, unlike the conflicts section, which
  // disappears when empty.
  EXPECT_TRUE(result->brief_preview.ends_with("## Pages\n"));

  oxv::testing::LoopbackServer chinese([](const oxv::testing::ReceivedRequest& req, oxv::testing::LoopbackConnection& conn) {
    if (req.target == "/") {
      conn.write(oxv::testing::http_reply(200, "text/html; charset=utf-8",
                                          "<html><head><title>关于我们</title></head><body><p>公司简介</p></body></html>"));
    } else {
      conn.write(oxv::testing::http_reply(404, "text/plain", "gone"));
    }
  });
  oxv::testing::LoopbackServer other([](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
    conn.write(oxv::testing::http_reply(404, "text/plain", "gone"));
  });
  env.set("OXVANTIS_WEB_ALLOW_HOSTS",
          "127.0.0.1:" + std::to_string(chinese.port()) + ", 127.0.0.1:" + std::to_string(other.port()));
  // Eight entries in the end, of which six are read: the URL with a user name, /a, /b and /never0
  // to /never2. /never3 and /never4 lie past the limit.
  std::vector<std::string> many{"http://user@127.0.0.1:1/x", other.url("/a"), other.url("/b")};
  for (int i = 0; i < 5; ++i) many.push_back(chinese.url("/never" + std::to_string(i)));
  result = wr::web_research_with_sources(chinese.url("/"), "", wr::RenderMode::automatic, 100, workspace, many);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->manifest.pages.size(), 1u);
  // The Chinese title leaves an empty slug, so the id alone keeps the file name unique.
  EXPECT_EQ(std::filesystem::path(result->manifest.pages[0].local_text_path).filename(), "p001-.txt");
  const auto& w = result->manifest.warnings;
  ASSERT_GE(w.size(), 4u);
  EXPECT_TRUE(w[0].starts_with("corroborating source http://user@127.0.0.1:1/x: ")) << w[0];
  // /b has no warning between these two: it shares its origin with /a and is dropped without a
  // word.
  EXPECT_TRUE(w[1].starts_with("corroborating source " + chinese.url("/never0") + " skipped")) << w[1];
  EXPECT_TRUE(w[2].starts_with("corroborating source " + chinese.url("/never1") + " skipped")) << w[2];
  EXPECT_TRUE(w[3].starts_with("corroborating source " + chinese.url("/never2") + " skipped")) << w[3];
  // /a precedes the /never entries in the list, yet its warning comes after theirs: the sources
  // are checked as a group before the first is fetched.
  EXPECT_TRUE(w[4].starts_with("corroborating source " + other.url("/a") + ": web-http-404")) << w[4];
  // Entries past the limit are not even mentioned.
  for (const auto& warning : w) EXPECT_EQ(warning.find("/never3"), std::string::npos) << warning;
}

// Researches of one seed started in the same millisecond (the tool's calls may run side by side) each
// get a folder of their own: a name another run's folder holds is never entered.
TEST(ResearchRun, RunFoldersAreNeverShared) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  oxv::testing::LoopbackServer site([](const oxv::testing::ReceivedRequest& req, oxv::testing::LoopbackConnection& conn) {
    conn.write(req.target == "/" ? oxv::testing::http_reply(200, "text/html", "<title>Home</title><p>Founded in 2001.</p>")
                                 : oxv::testing::http_reply(404, "text/plain", "gone"));
  });
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(site.port()));
  const auto workspace = home.root() / "ws";
  const auto runs = workspace / ".oxvantis" / "research";
  // A run folder is named after its start in milliseconds and the first ten hex digits of the seed
  // URL's SHA-256. One seed therefore gives one digest, and only the time part can differ.
  const std::string digest = oxv::crypto::sha256_hex(site.url("/")).substr(0, 10);
  const std::uint64_t now = wr::now_unix_ms();
  // Occupies the names of the next 200 milliseconds, so a run that starts within that time finds
  // its first choice taken.
  for (std::uint64_t t = now; t < now + 200; ++t) oxv::testing::write_file(runs / (std::to_string(t) + "-" + digest) / "other-run.txt", "x");
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<std::string> roots(4);
  std::vector<std::thread> researches;
  for (auto& root : roots) {
    // Everything is captured by reference, which holds because the threads are joined before these
    // locals go away.
    researches.emplace_back([&] {
      auto result = wr::web_research_with_sources(site.url("/"), "", wr::RenderMode::static_only, 1, workspace, {});
      // On failure the error text takes the path's place, and the check below prints it.
      root = result ? result->root : result.error();
    });
  }
  for (auto& research : researches) research.join();
  for (const auto& root : roots) {
    // A full set in each folder shows that no run wrote part of its files into another's.
    EXPECT_EQ(rr_run_files(root), (std::vector<std::string>{"assets", "browser", "pages", "research-brief.md",
                                                             "research-manifest.json"}))
        << root;
  }
  EXPECT_EQ(std::set<std::string>(roots.begin(), roots.end()).size(), roots.size());
  // The occupied folders still hold just their own file, so a run passes over a taken name and
  // adds nothing to it.
  for (std::uint64_t t = now; t < now + 200; ++t) {
    EXPECT_EQ(rr_run_files(runs / (std::to_string(t) + "-" + digest)), std::vector<std::string>{"other-run.txt"});
  }
}

TEST(ResearchRun, SitemapLocations) {
  // Values are trimmed, and empty ones and those under a prefixed tag are skipped. Entities stay
  // as written, and the tag cut off at the end stops the scan without losing the entries before
  // it.
  EXPECT_EQ(wr::sitemap_locations("<urlset><url><loc> a </loc><x:loc>b</x:loc><loc/><loc>c&amp;d</loc></url>"
                                  "<url><loc>e</loc></url><loc"),
            (std::vector<std::string>{"a", "c&amp;d", "e"}));
  EXPECT_TRUE(wr::sitemap_locations("not xml").empty());
}

}  // namespace

namespace {

// Highest byte first, the order PNG uses for lengths, sizes and checksums. Each cast keeps the low
// eight bits of the shifted value.
std::string ra_be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The checksum covers the type and the data but not the length, and the length counts the data
// alone; mixing these up gives a chunk that decoders reject.
std::string ra_png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return ra_be32(static_cast<std::uint32_t>(data.size())) + body + ra_be32(static_cast<std::uint32_t>(crc));
}

// A valid 8-bit grey PNG of zeros: a few tens of kilobytes on the wire, `width` x `height` bytes decoded.
std::string ra_vast_png(std::uint32_t width, std::uint32_t height) {
  // Each row starts with a filter byte, here 0 for none, which makes it width + 1 bytes long. For
  // 10000 x 5001 that is 5001 * 10001 = 50,015,001 bytes, and zeros pack down to very little.
  const std::string rows(std::size_t(height) * (width + 1), '\0');
  // Starts as the upper bound for the buffer; compress2 replaces it with the size really used, and
  // the buffer is then cut to that. Without the cut, unused bytes would follow the data inside the
  // chunk.
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
                      rows.size(), 9),
            Z_OK);
  packed.resize(size);
  // Bit depth 8, then zeros for grey, compression, filter and interlace. The explicit length is
  // needed because a plain literal would end at the first zero byte.
  const std::string header = ra_be32(width) + ra_be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + ra_png_chunk("IHDR", header) + ra_png_chunk("IDAT", packed) +
         ra_png_chunk("IEND", "");
}

TEST(ResearchAssets, HeaderSizeIsCheckedBeforeDecoding) {
  // GIF stores its sizes low byte first: 28 23 is 0x2328, or 9000. No image data follows, so the
  // size in the expected message can only come from the header.
  const std::string gif_header = std::string("GIF89a") + "\x28\x23\x28\x23" + std::string(7, '\0');  // 9000 x 9000
  // 10000 x 5001 makes 50,010,000 pixels, too many in total. 16385 x 1 has very few, so it is the
  // limit on a side that refuses it. 5000 x 2000, ten million pixels, passes.
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"50 million and ten pixels", ra_vast_png(10000, 5001), "image is too large: 10000 x 5001 pixels"},
      {"a side over 16384", ra_vast_png(16385, 1), "image is too large: 16385 x 1 pixels"},
      {"gif header", gif_header, "image is too large: 9000 x 9000 pixels"},
      {"small png", oxv::testing::png_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8, 3), "8 x 8"},
      {"within the caps", ra_vast_png(5000, 2000), "5000 x 2000"},
  };
  for (const auto& c : cases) {
    auto size = web_research::decode_image_size(c.bytes);
    // Size and error text are folded into one string, so a single column can hold either outcome.
    EXPECT_EQ(size ? std::to_string(size->width) + " x " + std::to_string(size->height) : size.error(), c.expected)
        << c.name;
  }
}

TEST(ResearchAssets, BadImagesCapturesAndTheCap) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  // Both images are declared before the server because its handler refers to them and may run for
  // as long as the server lives.
  const std::string png = oxv::testing::png_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8, 3);
  const std::string vast = ra_vast_png(10000, 5001);
  oxv::testing::LoopbackServer server([&](const oxv::testing::ReceivedRequest& req, oxv::testing::LoopbackConnection& c) {
    if (req.target == "/vast.png") {
      c.write(oxv::testing::http_reply(200, "image/png", vast));
    } else if (req.target == "/lying.png") {
      // The header promises a PNG and the body is HTML: the bytes have to decide, not the declared
      // type.
      c.write(oxv::testing::http_reply(200, "image/png", "<html>not an image</html>"));
    } else if (req.target == "/huge.png") {
      // 13 MiB of filler, sent in full.
      c.write(oxv::testing::http_reply(200, "image/png", std::string(13u << 20, 'x')));
    } else {
      c.write(oxv::testing::http_reply(200, "image/png", png));
    }
  });
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port()));
  const auto run = home.root() / "run";
  const auto assets = run / "assets";
  const auto render = run / "browser" / "page-001";
  std::filesystem::create_directories(assets);
  std::filesystem::create_directories(render);
  // The capture exists on disk as well as in memory, as a render leaves it, so its path can be
  // reported without a copy.
  oxv::testing::write_file(render / "canvas-001.png", png);
  oxv::testing::write_file(home.root() / "outside.png", png);
  // Opened only after the folders above exist. File access during the download goes through this
  // handle.
  web_research::RunFolder folder(*oxv::fs::BeneathDir::open(run), home.root());

  std::vector<web_research::AssetCandidate> candidates;
  // Without the third argument a candidate carries no image bytes, which is what sets the refused
  // file URLs apart from the real capture.
  auto add = [&](std::string url, std::string extraction, std::optional<std::string> capture = std::nullopt) {
    candidates.push_back({"p001", {std::move(url), "", std::nullopt, std::nullopt, std::move(extraction)}, std::move(capture)});
  };
  add(server.url("/lying.png"), "img-src");
  add(server.url("/huge.png"), "img-src");
  add(server.url("/vast.png"), "img-src");
  // A capture is used by the bytes the render gave with it; a file URL without them is never read.
  add("file://" + (render / "canvas-001.png").string(), "canvas-screenshot", png);
  // A valid PNG outside the run folder: it would decode if it were read, so its absence from the
  // result proves that it was not.
  add("file://" + (home.root() / "outside.png").string(), "canvas-screenshot");
  // Reading this device never reaches an end, so opening it would hang the test.
  add("file:///dev/zero", "canvas-screenshot");
  add("file://" + (render / "not-an-image.png").string(), "canvas-screenshot", "not an image");
  // One more than needed: the capture and 39 downloads reach the cap of 40, so the last two images
  // and the repeated first one find no room.
  for (int i = 0; i < 41; ++i) add(server.url("/img" + std::to_string(i) + ".png"), "img-src");
  add(server.url("/img0.png"), "img-src");

  std::vector<std::string> warnings;
  const auto stored = web_research::download_assets(candidates, folder, warnings);
  ASSERT_EQ(stored.size(), 40u);
  // The capture is the fourth candidate but gets the first id, since the three failures before it
  // use none. The downloads follow from a002, which makes /img38.png a040.
  EXPECT_EQ(stored.front().id, "a001");
  EXPECT_EQ(stored.front().url, "file://" + (render / "canvas-001.png").string());
  EXPECT_EQ(stored.front().mime, "image/png");
  // The stored path is the render's own file; captures are not copied into the assets folder.
  EXPECT_EQ(stored.front().local_path, (render / "canvas-001.png").string());
  EXPECT_EQ(stored.back().id, "a040");
  EXPECT_EQ(stored.back().url, server.url("/img38.png"));
  // Only failed downloads warn. The file URLs without bytes and the capture that is no image are
  // passed over in silence.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("asset " + server.url("/lying.png") + ": web-asset-decode: ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("asset " + server.url("/huge.png") + ": ")) << warnings[1];
  // A small download announcing more pixels than the cap is refused from its header, never decoded.
  EXPECT_EQ(warnings[2], "asset " + server.url("/vast.png") + ": web-asset-decode: image is too large: 10000 x 5001 pixels");
  // Nothing but the stored downloads in the assets folder; the capture stays where the render wrote it.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(assets)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("a0"));
    ++files;
  }
  // 40 stored assets less the capture, which stays under browser.
  EXPECT_EQ(files, 39u);
  // The folder's list of written files agrees with the directory: it names the 39 downloads and
  // leaves out the capture.
  EXPECT_EQ(folder.written().size(), 39u);
  EXPECT_EQ(folder.written().front().parent_path(), assets);
}

}  // namespace
