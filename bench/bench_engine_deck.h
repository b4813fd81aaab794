// What benches of the deck engine share: a scratch folder that goes away with the bench, a large engine
// deck (a title and three bullets per slide, its object manifest, semantic identity and slide markers
// attached) saved into it, and the median of timed rounds.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "pptx_gen/document.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/theme.h"
#include "tests/pptx-core/pptx_gen/pptx_test_deck.h"

namespace bench_deck {

class BenchFolder {
 public:
  explicit BenchFolder(const std::string& prefix) {
    std::string pattern = prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::absolute(pattern);
  }
  ~BenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct EngineDeck {
  std::filesystem::path path;  // empty when the deck could not be made
  oxv::Json params;            // as deck creation leaves them: outline, manifest, identity
  oxv::Json identity;
};

inline EngineDeck save_engine_deck(const std::filesystem::path& path, int slide_count) {
  namespace om = pptx_gen::object_manifest;
  EngineDeck out;
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  oxv::Json outline = oxv::Json::array();
  pptx_gen::PackageBuilder b;
  pptx_test::add_deck_frame(b, slide_count, theme.to_xml());
  std::vector<std::string> slides;
  for (int i = 0; i < slide_count; ++i) {
    // The page holds views: its title text lives until the slide is rendered.
    const std::string title = fmt::format("第{}页 Slide {}", i + 1, i + 1);
    pptx_gen::SlidePage page;
    page.title = title;
    page.bullets = {"Revenue grew in every region", "客户满意度提升 12%", "Next steps agreed"};
    outline.push_back({{"title", page.title}, {"bullets", {page.bullets[0], page.bullets[1], page.bullets[2]}},
                       {"page_type", "content"}});
    const std::string name = fmt::format("ppt/slides/slide{}.xml", i + 1);
    slides.push_back(pptx_gen::slide::render(page, theme, i + 1, slide_count));
    b.add_xml(name, slides.back());
    b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), pptx_gen::SlideRels().finish());
    b.set_ct_override(name, std::string(pptx_test::kCt) + "presentationml.slide+xml");
  }
  auto bytes = std::move(b).build_zip();
  if (!bytes) return out;
  auto doc = pptx_gen::PptxDocument::from_bytes(*bytes);
  if (!doc) return out;
  out.params = {{"outline", std::move(outline)}};
  om::attach_object_manifest_from_rendered(out.params, slides);
  auto identity = om::attach_semantic_identity(out.params, *doc);
  if (!identity || !om::attach_semantic_slide_markers(*doc, out.params)) return out;
  out.identity = std::move(*identity);
  if (doc->save(path)) out.path = path;
  return out;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench_deck
