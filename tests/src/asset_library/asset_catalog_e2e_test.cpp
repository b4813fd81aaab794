// The catalog program end to end: a child process builds the catalog of a prepared workspace and
// answers selection requests as JSON lines.
#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

// Parent folders come first because an output stream creates none. The temporary stream closes at
// the end of its statement, so the file is complete before the child process reads it.
void acate_write(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string acate_png(int w, int h, int seed) {
  return oxv::testing::png_of(oxv::testing::noise_pixels(w, h, 3, static_cast<std::uint32_t>(seed)), w, h, 3);
}

}  // namespace

TEST(AssetCatalogProgram, BuildsAndSelectsAsJsonLines) {
  oxv::testing::TempHome home;
  // Only the temporary root is resolved, as the workspace folder does not exist yet. The manifest
  // and sidecar below embed paths built from this resolved spelling.
  const fsys::path ws = *oxv::fs::canonical(home.root()) / "ws";
  const fsys::path refs = ws / "refs";
  // The pixels are noise and no manifest describes this file, so its name is the only hint of a
  // logo that the fixture gives.
  acate_write(refs / "Company-LOGO_final.png", acate_png(60, 30, 1));
  acate_write(refs / "harbour wide.png", acate_png(96, 54, 2));
  const fsys::path run = ws / ".oxvantis" / "research" / "run-1";
  acate_write(run / "images" / "cert.png", acate_png(40, 30, 3));
  acate_write(run / "research-manifest.json",
              oxv::json::pretty({{"schema_version", 2},
                                 {"seed_url", "https://acme.test/"},
                                 {"retrieved_at_epoch_ms", 10},
                                 {"pages", {{{"id", "p001"}, {"url", "https://acme.test/about"}}}},
                                 {"assets",
                                  {{{"id", "img-001"}, {"url", "https://acme.test/cert.png"},
                                    {"local_path", (run / "images" / "cert.png").string()}, {"source_page", "p001"},
                                    {"alt", "ISO certificate"}, {"asset_role", "certificate"}}}}}));
  // This image lies outside `refs`, and the sidecar written next names it and supplies its prompt.
  const fsys::path generated = ws / "generated" / "dusk.png";
  acate_write(generated, acate_png(80, 45, 4));
  acate_write(ws / "deck.resolved.json",
              oxv::json::pretty({{"outline",
                                  {{{"title", "Dusk"},
                                    {"visual", {{"source", "generated"}, {"path", generated.string()},
                                                {"prompt", "a quiet harbour at dusk"}}}}}}}));

  oxv::process::RunOptions options;
  options.environment = home.child_environment();
  // One request per line. The last is valid JSON but an array, which must produce an error answer
  // instead of ending the program.
  options.stdin_data = R"({"intent":"company logo for the cover"})" "\n"
                       R"({"intent":"","sources":["website"],"protected_only":true})" "\n"
                       R"({"intent":"harbour at dusk","sources":["generated"]})" "\n"
                       "[1]\n";
  auto ran = oxv::process::run({OXV_BINARY_DIR "/tests/asset_catalog_app", ws.string(), refs.string()}, options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->err;
  std::vector<oxv::Json> lines;
  std::istringstream stream(ran->out);
  // Each line is dereferenced right after parsing, so standard output may hold nothing but JSON.
  for (std::string line; std::getline(stream, line);) lines.push_back(*oxv::json::parse(line));
  ASSERT_EQ(lines.size(), 5u) << ran->out;
  // Two files in `refs`, the certificate and the generated image make four.
  EXPECT_EQ(lines[0]["assets"].size(), 4u) << lines[0].dump();
  EXPECT_TRUE(lines[0]["warnings"].empty()) << lines[0].dump();

  const auto& logo = lines[1]["selected"][0];
  EXPECT_EQ(logo["asset"]["role"], "logo");
  EXPECT_EQ(logo["asset"]["protected_evidence"], true);
  EXPECT_EQ(logo["visual"]["asset_type"], "logo");
  EXPECT_EQ(logo["visual"]["source"], "local");

  // An empty intent excludes nothing here: the source and protection filters leave just the
  // certificate.
  ASSERT_EQ(lines[2]["selected"].size(), 1u);
  const auto& cert = lines[2]["selected"][0]["asset"];
  EXPECT_EQ(cert["source"], "official-website");
  EXPECT_EQ(cert["role"], "certificate");
  EXPECT_EQ(cert["source_url"], "https://acme.test/cert.png");
  EXPECT_EQ(cert["source_page"], "https://acme.test/about");

  ASSERT_EQ(lines[3]["selected"].size(), 1u);
  const auto& visual = lines[3]["selected"][0]["asset"];
  EXPECT_EQ(visual["role"], "concept-visual");
  // No inspection was persisted in this test, so the prompt seed has to come from the sidecar's
  // `prompt`.
  EXPECT_EQ(visual["inspection"]["prompt_seed"], "a quiet harbour at dusk");
  EXPECT_EQ(lines[4]["error"], "not an object");
}
