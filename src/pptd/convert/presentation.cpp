// The presentation walk: slide size, slide list, title and theme; then every slide, with its master and
// layout shapes flattened in front of its own, into one page file; the main file last.
#include <cmath>

#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

// The theme part a slide master names, when it differs from the deck theme; each such part is read once.
oxv::Status presentation_slide_theme(ConversionContext& context, const SharedSlidePart* master,
                                     const std::optional<std::string>& deck_theme_part) {
  // Without a master, or when its theme is the deck theme, context.theme keeps the deck theme that
  // the caller has just put there. If the deck has no theme part, any theme the master names
  // counts as different.
  if (master == nullptr) return {};
  const Relationship* rel = relationship_by_type(master->part.relationships, "theme");
  if (rel == nullptr || (deck_theme_part && rel->target == *deck_theme_part)) return {};
  auto known = context.master_themes.find(rel->target);
  // The cache is keyed by part name, so slides that share a master theme parse it once.
  if (known == context.master_themes.end()) {
    OXV_TRY(const XmlNode root, parse_part_xml(context.package, rel->target));
    known = context.master_themes.emplace(rel->target, parse_theme(root)).first;
  }
  // The slide gets a copy, and only that copy is marked as flattened; the cached theme stays as
  // parsed. The loss below is recorded for each slide that takes this path.
  context.theme = known->second;
  context.theme.flattened = true;
  record_loss(context, "multiple_themes", "", "flattened",
              "Additional slide master theme resolved to explicit colors/fonts; theme identity is not retained");
  return {};
}

// The master's and then the layout's shapes behind a slide, placeholders left out: converted for the first
// slide on this master and layout, then taken over by every later one with its ids and losses.
oxv::Status presentation_backdrop(ConversionContext& context, const SharedSlidePart* layout,
                                  const SharedSlidePart* master, std::vector<oxv::Json>& elements) {
  // A missing part counts as an empty name, and the line break keeps the two names apart. The
  // theme needs no place in the key, because within one deck it follows from the master. Anything
  // else that comes to influence the conversion has to be added here.
  const std::string key = (master ? master->part.name : "") + "\n" + (layout ? layout->part.name : "");
  if (auto known = context.backdrops.find(key); known != context.backdrops.end()) {
    const FlattenedBackdrop& backdrop = known->second;
    // Elements and element ids are replaced, not appended, so this has to run before the slide's
    // own shapes are converted. The ids are restored so that those shapes meet the same set of
    // used ids as on the first slide.
    elements = backdrop.elements;
    context.slide_element_ids = backdrop.element_ids;
    context.slide_dropped_charts += backdrop.dropped_charts;
    // The stored losses go through record_loss again, with the context of the current slide, so
    // each slide that shows the backdrop reports them.
    for (const oxv::Json& loss : backdrop.losses) {
      record_loss(context, loss["code"].get_ref<const std::string&>(), loss["element"].get_ref<const std::string&>(),
                  loss["action"].get_ref<const std::string&>(), loss["detail"].get_ref<const std::string&>());
    }
    return check_interrupted(context);
  }
  // These two marks separate what the backdrop adds from what was there before. With 7 losses on
  // entry and 9 at the end, the entries at index 7 and 8 are stored.
  const std::size_t first_loss = context.losses.size();
  const uint64_t charts_before = context.slide_dropped_charts;
  const GroupTransform identity;
  if (master != nullptr && master->shape_tree != nullptr) {
    // The master's shapes have nothing to inherit from, so both parents are null. The layout's
    // call below passes the master root as a parent. The suffixes tell ids made from the two trees
    // apart from the slide's own.
    OXV_TRY(auto got, convert_shape_tree(context, *master->shape_tree, master->part.relationships, nullptr, nullptr,
                                         identity, "-master", true));
    for (auto& e : got) elements.push_back(std::move(e));
  }
  if (layout != nullptr && layout->shape_tree != nullptr) {
    OXV_TRY(auto got, convert_shape_tree(context, *layout->shape_tree, layout->part.relationships, nullptr,
                                         master ? &master->part.root : nullptr, identity, "-layout", true));
    for (auto& e : got) elements.push_back(std::move(e));
  }
  FlattenedBackdrop made;
  made.elements = elements;
  made.element_ids = context.slide_element_ids;
  made.losses.assign(context.losses.begin() + static_cast<std::ptrdiff_t>(first_loss), context.losses.end());
  made.dropped_charts = context.slide_dropped_charts - charts_before;
  // Stored only after both trees converted without error, so a failed conversion leaves no partial
  // backdrop.
  context.backdrops.emplace(key, std::move(made));
  ++context.backdrops_converted;
  return {};
}

// Converts one entry of the slide list and returns the relative path of its page file. The
// per-slide fields of the context are set first, because shape conversion reads the slide number,
// part name and theme from there.
oxv::Result<oxv::Json> presentation_slide(ConversionContext& context, const XmlNode& slide_id,
                                          const Relationships& presentation_rels, const ThemeInfo& deck_theme,
                                          const std::optional<std::string>& deck_theme_part, uint64_t number) {
  OXV_TRY_VOID(check_interrupted(context));
  context.current_slide = number;
  // Ids and the chart count belong to one slide; values left from the previous slide would affect
  // the ids and the element limit of this one.
  context.slide_element_ids.clear();
  context.slide_dropped_charts = 0;
  const auto id = slide_id.relationship_id();
  // A missing id and an unknown id both end at end(), so one check covers them. The slash in
  // "/slide" belongs to the test of the type's last segment, which "/slideLayout" does not pass.
  const auto rel = id ? presentation_rels.find(*id) : presentation_rels.end();
  if (rel == presentation_rels.end() || rel->second.external || !rel->second.type.ends_with("/slide")) {
    return oxv::fail("Slide list has an invalid relationship");
  }
  context.current_part = rel->second.target;
  OXV_TRY(const XmlNode slide, parse_part_xml(context.package, context.current_part));
  if (slide.name != "sld") return oxv::fail("Invalid slide XML root");
  OXV_TRY(const Relationships slide_rels, read_relationships(context.package, context.current_part));
  OXV_TRY(const auto layout, slide_part(context, slide_rels, "slideLayout"));
  std::shared_ptr<const SharedSlidePart> master;
  // The master is reached only through the layout, so a slide without a layout has no master
  // either.
  if (layout) {
    OXV_TRY(master, slide_part(context, layout->part.relationships, "slideMaster"));
  }
  // The previous slide may have put its master's theme here, so the deck theme is restored before
  // the master is looked at.
  context.theme = deck_theme;
  OXV_TRY_VOID(presentation_slide_theme(context, master.get(), deck_theme_part));

  const XmlNode* layout_root = layout ? &layout->part.root : nullptr;
  const XmlNode* master_root = master ? &master->part.root : nullptr;
  std::vector<oxv::Json> elements;
  const GroupTransform identity;
  // The backdrop is the default when the attribute is absent. A value of "0" leaves out the
  // layout's shapes as well as the master's.
  if (slide.attr("showMasterSp") != std::optional<std::string>("0")) {
    OXV_TRY_VOID(presentation_backdrop(context, layout.get(), master.get(), elements));
  }
  const XmlNode* tree = slide.find("spTree");
  if (tree == nullptr) return oxv::fail("Slide has no shape tree");
  OXV_TRY(auto own, convert_shape_tree(context, *tree, slide_rels, layout_root, master_root, identity, "", false));
  for (auto& e : own) elements.push_back(std::move(e));
  // Dropped charts count although they have no element, including those of the backdrop: 480
  // elements and 21 dropped charts make 501 and fail.
  if (elements.size() + context.slide_dropped_charts > 500) return oxv::fail("Converted slide exceeds 500 elements");

  oxv::Json page = oxv::Json::object();
  page["pageType"] = "content";
  page["elements"] = std::move(elements);

  struct Holder {
    const XmlNode* root;
    const Relationships* rels;
  };
  // Ordered from the nearest to the farthest source of a background. Each root travels with its
  // own relationships, because a relationship id has a meaning only within its part.
  std::vector<Holder> holders{{&slide, &slide_rels}};
  if (layout) holders.push_back({&layout->part.root, &layout->part.relationships});
  if (master) holders.push_back({&master->part.root, &master->part.relationships});
  for (const Holder& holder : holders) {
    const XmlNode* c_sld = holder.root->find("cSld");
    const XmlNode* bg = c_sld ? c_sld->child("bg") : nullptr;
    if (bg == nullptr) continue;
    if (const XmlNode* bg_pr = bg->child("bgPr")) {
      OXV_TRY(auto fill, convert_fill(context, *bg_pr, "background", *holder.rels));
      if (fill) page["background"] = std::move(*fill);
    } else {
      record_loss(context, "background_theme_reference", "background", "omitted", "Theme matrix background reference is unsupported");
    }
    // The first background found ends the search, even when it was a theme reference or gave no
    // fill. A layout or master background does not replace one the slide states itself.
    break;
  }

  if (const Relationship* notes_rel = relationship_by_type(slide_rels, "notesSlide")) {
    OXV_TRY(const XmlNode notes, parse_part_xml(context.package, notes_rel->target));
    std::vector<std::string> paragraphs;
    if (const XmlNode* notes_tree = notes.find("spTree")) {
      for (const XmlNode& sp : notes_tree->children) {
        if (sp.name != "sp") continue;
        // The notes are the first body placeholder; the page's header, date, footer and number are not.
        const auto key = placeholder_key(sp);
        if (!key || key->first != "body") continue;
        if (const XmlNode* body = sp.child("txBody")) {
          for (const XmlNode& p : body->children) {
            if (p.name != "p") continue;
            std::string text;
            for (const std::string& t : collect_text(p)) text += t;
            // An empty paragraph is kept as an empty string, so blank lines in the notes survive
            // the join below.
            paragraphs.push_back(std::move(text));
          }
        }
        break;
      }
    }
    // With no paragraphs the page has no "notes" key at all; a single empty paragraph gives an
    // empty string.
    if (!paragraphs.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += paragraphs[i];
      }
      page["notes"] = joined;
    }
  }
  for (const char* name : {"timing", "transition"}) {
    if (slide.child(name)) {
      record_loss(context, "unsupported_animation", "", "dropped", std::string("Slide ") + name + " is not imported");
    }
  }
  if (slide.attr("show") == std::optional<std::string>("0")) {
    record_loss(context, "hidden_slide", "", "flattened", "Hidden slide retained in page order; hidden status is not represented");
  }
  // The slide number starts at 1, so the first page is "pages/page-1.page". The text bindings in
  // shape.cpp build the same string, and the two have to stay equal.
  const std::string path = "pages/page-" + std::to_string(number) + ".page";
  std::error_code ec;
  // The folder exists from the second slide on, which create_directory does not treat as an error.
  std::filesystem::create_directory(context.output_root / "pages", ec);
  OXV_TRY_VOID(check_interrupted(context));
  OXV_TRY_VOID(write_json_new(context.output_root / path, page));
  return oxv::Json(path);
}

}  // namespace

// Checks the size and the slide list before any slide is converted, then settles the deck theme,
// which each slide starts from. A failure in one slide ends the whole conversion.
oxv::Result<oxv::Json> convert_presentation(ConversionContext& context) {
  const std::string main_part = "ppt/presentation.xml";
  OXV_TRY(const XmlNode root, parse_part_xml(context.package, main_part));
  if (root.name != "presentation") return oxv::fail("Invalid OOXML presentation root");
  OXV_TRY(const Relationships rels, read_relationships(context.package, main_part));
  const XmlNode* size = root.child("sldSz");
  if (size == nullptr) return oxv::fail("Presentation slide size is missing");
  const auto cx = size->number_attr("cx"), cy = size->number_attr("cy");
  if (!cx || !(*cx > 0)) return oxv::fail("Invalid slide width");
  if (!cy || !(*cy > 0)) return oxv::fail("Invalid slide height");
  // There are 12700 EMU in a point, so a slide of 12192000 by 6858000 EMU becomes 960 by 540
  // points.
  const double width = *cx / 12700.0, height = *cy / 12700.0;
  if (width > 100000 || height > 100000) return oxv::fail("Slide size exceeds safety limit");
  const XmlNode* list = root.child("sldIdLst");
  if (list == nullptr) return oxv::fail("Presentation slide list is missing");
  std::vector<const XmlNode*> slides;
  for (const XmlNode& c : list->children) {
    if (c.name == "sldId") slides.push_back(&c);
  }
  if (slides.empty() || slides.size() > 500) return oxv::fail("PPTX must contain 1..500 slides");
  std::string title;
  if (context.package.has_part("docProps/core.xml")) {
    OXV_TRY(const XmlNode core, parse_part_xml(context.package, "docProps/core.xml"));
    if (const XmlNode* t = core.find("title")) title = t->text;
  }
  std::optional<std::string> theme_part;
  // The presentation's own theme relationship comes first. Without one, the theme of the first
  // slide master found stands in for it.
  if (const Relationship* rel = relationship_by_type(rels, "theme")) {
    theme_part = rel->target;
  } else {
    OXV_TRY(const auto master, slide_part(context, rels, "slideMaster"));
    if (master) {
      if (const Relationship* master_theme = relationship_by_type(master->part.relationships, "theme")) {
        theme_part = master_theme->target;
      }
    }
  }
  if (theme_part) {
    OXV_TRY(const XmlNode theme_root, parse_part_xml(context.package, *theme_part));
    context.theme = parse_theme(theme_root);
  } else {
    record_loss(context, "missing_theme", "", "defaulted", "No reachable Office theme; only explicit colors/fonts can be preserved");
  }
  // A copy is needed because each slide overwrites context.theme, while the colors of the main
  // file have to come from the deck theme.
  const ThemeInfo deck_theme = context.theme;
  oxv::Json pages = oxv::Json::array();
  for (std::size_t i = 0; i < slides.size(); ++i) {
    OXV_TRY(oxv::Json path, presentation_slide(context, *slides[i], rels, deck_theme, theme_part, i + 1));
    pages.push_back(std::move(path));
  }
  if (root.child("custShowLst")) {
    record_loss(context, "custom_slide_shows", "", "dropped", "Custom presentation shows are not imported");
  }
  oxv::Json colors = oxv::Json::object();
  for (const auto& [slot, value] : deck_theme.colors) colors[slot] = value;
  oxv::Json main = oxv::Json::object();
  main["version"] = "v2";
  main["title"] = title;
  main["size"] = oxv::Json::array({width, height});
  main["theme"] = oxv::Json::object({{"colors", std::move(colors)}});
  main["pages"] = pages;
  OXV_TRY_VOID(check_interrupted(context));
  // Written after all the pages, so a conversion that fails on a slide leaves no main file that
  // lists missing pages.
  OXV_TRY_VOID(write_json_new(context.output_root / "presentation.pptd", main));
  oxv::Json summary = oxv::Json::object();
  summary["page_count"] = pages.size();
  summary["size"] = oxv::Json::array({width, height});
  summary["title"] = title;
  // Read after the slide loop, since context.media is filled while slides are converted.
  summary["image_count"] = context.media.size();
  return summary;
}

}  // namespace pptd::convert
