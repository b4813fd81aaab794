// Text bodies to PPTD rich text: one block per paragraph, one span per run, properties inherited the
// way PowerPoint inherits them (master text styles, placeholder list styles, the shape's own list
// style, the paragraph).
#include <charconv>
#include <cmath>

#include "common/xml.h"
#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

// The shortest decimal form, without exponent and without a trailing ".0".
std::string text_number(double v) {
  // Fixed notation needs many digits for very large values. One that does not fit in the buffer
  // comes back as "0". Otherwise 18.0 gives "18" and 0.9 gives "0.9".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The merge is shallow: a key in the second object replaces the whole earlier value, and keys it
// lacks keep theirs. A fontFamily string thus replaces a latin/ea pair completely.
void text_merge(oxv::Json& into, const oxv::Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// Two objects that both lack the key count as equal, while a key present in only one of them
// counts as a difference.
bool text_same_key(const oxv::Json& a, const oxv::Json& b, const char* key) {
  const bool ha = a.contains(key), hb = b.contains(key);
  if (ha != hb) return false;
  return !ha || oxv::json::same_json(a[key], b[key]);
}

// Gives the lowest layer of the style, which every later source can override. Titles take the
// major theme font and other types the minor one. Without a latin font no family is set, even if
// an East Asian one exists. A pair is written only when the two fonts differ.
oxv::Json text_base_style(const ThemeInfo& theme, std::string_view placeholder_type) {
  const ThemeFonts& fonts = (placeholder_type == "title" || placeholder_type == "ctrTitle") ? theme.major : theme.minor;
  oxv::Json style = oxv::Json::object();
  if (fonts.latin.empty()) return style;
  if (fonts.east_asian.empty() || fonts.east_asian == fonts.latin) {
    style["fontFamily"] = fonts.latin;
  } else {
    style["fontFamily"] = oxv::Json::object({{"latin", fonts.latin}, {"ea", fonts.east_asian}});
  }
  return style;
}

// Paragraph properties gathered while the sources are applied from general to specific. A new
// state is made for each paragraph, so nothing carries over from the one before.
struct TextParagraphState {
  oxv::Json style = oxv::Json::object();
  std::string align = "left";
  std::optional<double> space_before;
  std::string line_height;  // the template text, empty when unknown
  std::string list;         // "", "ul" or "ol"
};

// Lays one property source over the state. What the source does not mention stays as it was, so
// the order of calls decides precedence and the last source to set a value wins.
void text_apply_source(ConversionContext& context, const XmlNode& source, TextParagraphState& state,
                       std::string_view element) {
  if (const XmlNode* def = source.child("defRPr")) text_merge(state.style, convert_run_properties(context, *def, element));
  if (auto algn = source.attr("algn")) {
    if (*algn == "ctr") state.align = "center";
    else if (*algn == "r") state.align = "right";
    else if (*algn == "just") state.align = "justify";
    else if (*algn == "dist") state.align = "distributed";
    else state.align = "left";
  }
  if (const XmlNode* bef = source.child("spcBef")) {
    if (const XmlNode* pts = bef->child("spcPts")) {
      // The value is in hundredths of a point and the number is later written as pixels, so 600
      // becomes "margin-top:6px;". Spacing given in another form leaves the earlier value in
      // place.
      if (auto v = pts->number_attr("val")) state.space_before = *v / 100.0;
    }
  }
  if (const XmlNode* ln = source.child("lnSpc")) {
    // A percentage becomes a unitless factor, so 90000 gives "line-height:0.9;". Point spacing is
    // a fixed height, so 1800 gives "line-height:18px;".
    if (const XmlNode* pct = ln->child("spcPct"); pct && pct->number_attr("val")) {
      state.line_height = "line-height:" + text_number(*pct->number_attr("val") / 100000.0) + ";";
    } else if (const XmlNode* pts = ln->child("spcPts"); pts && pts->number_attr("val")) {
      state.line_height = "line-height:" + text_number(*pts->number_attr("val") / 100.0) + "px;";
    }
  }
  // A source without bullet elements keeps the inherited list kind. buNone is tested first, so it
  // cancels an inherited list.
  if (source.child("buNone")) state.list.clear();
  if (source.child("buChar")) state.list = "ul";
  if (source.child("buAutoNum")) state.list = "ol";
  for (const char* name : {"marL", "marR", "indent", "rtl"}) {
    if (auto v = source.attr(name); v && *v != "0") {
      record_loss(context, "paragraph_layout", element, "omitted",
                  std::string("OOXML paragraph ") + name + " is not retained");
    }
  }
  if (source.child("tabLst") || source.child("buBlip")) {
    record_loss(context, "paragraph_tabs_bullets", element, "omitted", "Tabs/image bullets are unsupported");
  }
}

}  // namespace

// Returns only the properties that the element sets, so that merging the result leaves inherited
// ones alone. An explicit b="0" still yields bold false, which is needed to switch off an
// inherited true. The same code serves defRPr defaults and the rPr of a run. Sizes are in
// hundredths, so sz="1800" gives 18.
oxv::Json convert_run_properties(ConversionContext& context, const XmlNode& properties, std::string_view element) {
  oxv::Json style = oxv::Json::object();
  if (properties.attr("b")) style["bold"] = properties.bool_attr("b");
  if (properties.attr("i")) style["italic"] = properties.bool_attr("i");
  if (auto sz = properties.number_attr("sz")) style["fontSize"] = *sz / 100.0;
  if (auto spc = properties.number_attr("spc")) style["letterSpacing"] = *spc / 100.0;
  if (const XmlNode* solid = properties.child("solidFill")) {
    // On failure the color key stays out of the result, so after merging the run shows its
    // inherited color, if there is one.
    if (auto color = convert_color(context.theme, *solid)) {
      style["color"] = *color;
    } else {
      record_loss(context, "text_color", element, "omitted", "Text color/transform is not supported");
    }
  }
  std::optional<std::string> latin, ea;
  if (const XmlNode* n = properties.child("latin")) {
    if (auto t = n->attr("typeface")) latin = resolve_theme_font(*t, context.theme);
  }
  if (const XmlNode* n = properties.child("ea")) {
    if (auto t = n->attr("typeface")) ea = resolve_theme_font(*t, context.theme);
  }
  // A font that resolves to an empty name is treated as not given. One usable name, or two equal
  // ones, gives a plain string; two different names give a latin/ea object. With neither, the key
  // is absent and the inherited family remains.
  const bool has_latin = latin && !latin->empty(), has_ea = ea && !ea->empty();
  if (has_latin && (!has_ea || *ea == *latin)) {
    style["fontFamily"] = *latin;
  } else if (!has_latin && has_ea) {
    style["fontFamily"] = *ea;
  } else if (has_latin && has_ea) {
    style["fontFamily"] = oxv::Json::object({{"latin", *latin}, {"ea", *ea}});
  }
  for (const char* name : {"highlight", "gradFill", "effectLst", "effectDag"}) {
    if (properties.child(name)) {
      record_loss(context, "text_decoration", element, "omitted", std::string("Run ") + name + " is not retained");
    }
  }
  return style;
}

// Builds the markup paragraph by paragraph and returns it as "text" in an object that also carries
// content-level style, taken from the first run. The inherited bodies must be ordered from most
// general to most specific, because later ones override earlier ones both for paragraph properties
// and for bodyPr.
oxv::Json convert_text_body(ConversionContext& context, const XmlNode& body,
                            const std::vector<const XmlNode*>& inherited, const XmlNode* master,
                            std::string_view placeholder_type, const Relationships& relationships,
                            std::string_view element) {
  const oxv::Json base = text_base_style(context.theme, placeholder_type);
  // Full style of the first run in the whole body. It becomes the content-level style and is the
  // reference for properties that a span cannot express.
  std::optional<oxv::Json> first_run;
  std::string markup;
  const XmlNode* master_styles = nullptr;
  if (master != nullptr) {
    const SharedSlidePart* shared = shared_slide_part(context, master);
    // When a shared part exists, its text_styles pointer is used even if null; the master tree is
    // searched only when there is no shared part.
    if (const XmlNode* tx = shared ? shared->text_styles : master->find("txStyles")) {
      const char* which = (placeholder_type == "title" || placeholder_type == "ctrTitle") ? "titleStyle"
                          : (placeholder_type == "body" || placeholder_type == "subTitle") ? "bodyStyle"
                                                                                          : "otherStyle";
      master_styles = tx->child(which);
    }
  }
  for (const XmlNode& p : body.children) {
    if (p.name != "p") continue;
    const XmlNode* own = p.child("pPr");
    int64_t level = 1;
    if (own != nullptr) {
      // The lvl attribute counts from zero but the style names count from one, so lvl="2" selects
      // lvl3pPr. A missing or negative level selects lvl1pPr.
      if (auto lvl = own->number_attr("lvl")) level = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(*lvl))) + 1;
    }
    const std::string level_name = "lvl" + std::to_string(level) + "pPr";
    // Sources in rising precedence: master style, inherited bodies, the body's own list style,
    // then the paragraph itself. Entries may be null where a level is not defined, and the loop
    // that applies them skips those.
    std::vector<const XmlNode*> sources;
    if (master_styles != nullptr) sources.push_back(master_styles->child(level_name));
    for (const XmlNode* b : inherited) {
      if (const XmlNode* lst = b->child("lstStyle")) {
        sources.push_back(lst->child("defPPr"));
        sources.push_back(lst->child(level_name));
      }
      // Only the first paragraph of an inherited body contributes, whichever paragraph is being
      // converted.
      if (const XmlNode* first = b->child("p")) sources.push_back(first->child("pPr"));
    }
    if (const XmlNode* lst = body.child("lstStyle")) {
      sources.push_back(lst->child("defPPr"));
      sources.push_back(lst->child(level_name));
    }
    sources.push_back(own);
    TextParagraphState state;
    state.style = base;
    for (const XmlNode* source : sources) {
      if (source != nullptr) text_apply_source(context, *source, state, element);
    }
    std::string para_style = "text-align:" + state.align + ";";
    if (state.space_before) para_style += "margin-top:" + text_number(*state.space_before) + "px;";
    para_style += state.line_height;
    const bool list = !state.list.empty();
    // Each list paragraph opens its own ul or ol, which is closed after its runs. The style goes
    // on the li, not on the list element.
    markup += list ? "<" + state.list + "><li style=\"" + para_style + "\">" : "<p style=\"" + para_style + "\">";
    for (const XmlNode& child : p.children) {
      if (child.name == "br") {
        // Closes and reopens only the inner element with the same style. In a list the ul or ol
        // stays open, so the closing tags after the loop still match.
        markup += list ? "</li><li style=\"" + para_style + "\">" : "</p><p style=\"" + para_style + "\">";
        record_loss(context, "text_soft_break", element, "flattened",
                    "Soft line break represented by a paragraph/list-item break");
        continue;
      }
      if (child.name != "r" && child.name != "fld") continue;
      if (child.name == "fld") {
        record_loss(context, "dynamic_text_field", element, "flattened", "Dynamic field converted to its cached displayed text");
      }
      oxv::Json run_style = state.style;
      const XmlNode* rpr = child.child("rPr");
      if (rpr != nullptr) text_merge(run_style, convert_run_properties(context, *rpr, element));
      // Must be set before the font and spacing comparisons below, which dereference it. The first
      // run is thus compared with itself and reports no difference.
      if (!first_run) first_run = run_style;
      std::string span;
      if (run_style.contains("fontSize")) span += "font-size:" + oxv::json::compact(run_style["fontSize"]) + "px;";
      if (run_style.contains("color")) {
        const oxv::Json& c = run_style["color"];
        span += "color:" + (c.is_string() ? c.get<std::string>() : oxv::json::compact(c)) + ";";
      }
      if (run_style.contains("fontFamily")) {
        const oxv::Json& family = run_style["fontFamily"];
        if (family.is_string()) {
          const std::string name = family.get<std::string>();
          // These characters could end the declaration or the style attribute early and corrupt
          // the markup. The run is still written, only without a font-family.
          if (name.find_first_of(";\"'<>") != std::string::npos) {
            record_loss(context, "inline_font_name", element, "omitted", "Font name cannot safely be represented in inline CSS");
          } else {
            span += "font-family:" + name + ";";
          }
        } else if (!first_run->contains("fontFamily") || !oxv::json::same_json((*first_run)["fontFamily"], family)) {
          record_loss(context, "mixed_dual_font", element, "approximated",
                      "Mixed Latin/East Asian font pair cannot be encoded in a span");
        }
      }
      const XmlNode* t = child.child("t");
      // Escaping comes before the wrapping below, otherwise the added tags would be escaped as
      // well. A run without a t element gives an empty span.
      std::string inner = oxv::xml::escape_html(t ? t->text : "");
      if (run_style.contains("bold") && run_style["bold"] == true) inner = "<strong>" + inner + "</strong>";
      if (run_style.contains("italic") && run_style["italic"] == true) inner = "<em>" + inner + "</em>";
      // Spans carry no letter spacing, so the content-level value from the first run applies to
      // all text. A run that differs from it, or has spacing where the first has none, is
      // reported.
      if (!text_same_key(run_style, *first_run, "letterSpacing")) {
        record_loss(context, "mixed_letter_spacing", element, "approximated",
                    "PPTD span has no letter-spacing property; first run spacing used at content level");
      }
      // These properties have no key in the style object, so they are read from the run's own rPr.
      // Each step wraps the previous result: bold underlined text x becomes
      // <u><strong>x</strong></u>, and a link ends up outermost.
      if (rpr != nullptr) {
        if (auto u = rpr->attr("u"); u && *u != "none") inner = "<u>" + inner + "</u>";
        if (auto s = rpr->attr("strike"); s && *s != "noStrike") inner = "<s>" + inner + "</s>";
        if (auto b = rpr->number_attr("baseline")) {
          if (*b > 0) inner = "<sup>" + inner + "</sup>";
          else if (*b < 0) inner = "<sub>" + inner + "</sub>";
        }
        if (const XmlNode* link = rpr->child("hlinkClick")) {
          const auto id = link->relationship_id();
          // A link without a relationship id is handled like an id that is not in the map. In both
          // cases the text is kept and only the link is dropped.
          const auto rel = id ? relationships.find(*id) : relationships.end();
          if (rel == relationships.end()) {
            // The target must be external and begin with one of these three prefixes, compared
            // case-sensitively. Internal targets, such as jumps to another slide, therefore keep
            // just their text.
            record_loss(context, "unsupported_hyperlink", element, "omitted", "Hyperlink relationship is missing");
          } else if (!rel->second.external ||
                     !(rel->second.target.starts_with("https://") || rel->second.target.starts_with("http://") ||
                       rel->second.target.starts_with("mailto:"))) {
            record_loss(context, "unsupported_hyperlink", element, "omitted", "Only HTTP(S)/mailto hyperlinks are retained");
          } else {
            inner = "<a href=\"" + oxv::xml::escape_html(rel->second.target) + "\">" + inner + "</a>";
          }
        }
      }
      markup += "<span style=\"" + span + "\">" + inner + "</span>";
    }
    markup += list ? "</li></" + state.list + ">" : "</p>";
  }

  // A body without runs falls back to the theme base style. Bold and italic are removed because
  // the strong and em tags already express them run by run, while the first run's values would
  // describe the whole content.
  oxv::Json content = first_run ? *first_run : base;
  oxv::json::swap_remove(content, "bold");
  oxv::json::swap_remove(content, "italic");
  content["text"] = markup;
  std::string vertical = "top";
  std::optional<bool> wrap;
  std::optional<std::string> direction;
  // The body itself goes last, so its bodyPr overrides the inherited ones attribute by attribute.
  // An attribute it omits keeps the inherited value.
  std::vector<const XmlNode*> bodies = inherited;
  bodies.push_back(&body);
  for (const XmlNode* b : bodies) {
    const XmlNode* pr = b->child("bodyPr");
    if (pr == nullptr) continue;
    // Values other than ctr and b, including unknown ones, mean top.
    if (auto anchor = pr->attr("anchor")) vertical = *anchor == "ctr" ? "middle" : *anchor == "b" ? "bottom" : "top";
    if (auto w = pr->attr("wrap")) wrap = *w != "none";
    if (auto vert = pr->attr("vert")) {
      direction = (*vert == "vert" || *vert == "eaVert") ? "vertical" : "horizontal";
      // Other directions are approximated as horizontal, with the raw value as the detail of the
      // loss. For example, vert270 yields "horizontal" and a loss reading "vert270".
      if (*vert != "horz" && *vert != "vert" && *vert != "eaVert") {
        record_loss(context, "text_direction", element, "approximated", *vert);
      }
    }
    if (const XmlNode* fit = pr->child("normAutofit"); fit && fit->attr("fontScale")) {
      record_loss(context, "text_autofit", element, "omitted", "OOXML autofit scaling is not applied");
    }
    if (pr->child("spAutoFit")) {
      record_loss(context, "text_autofit", element, "omitted", "Dynamic shape expansion is not retained");
    }
    if (auto cols = pr->attr("numCol"); (cols && *cols != "1") || pr->child("prstTxWarp")) {
      record_loss(context, "text_multicolumn_warp", element, "omitted", "Multi-column/warped text layout is unsupported");
    }
  }
  // Both keys are written only if some body set the attribute. convert_table depends on them to
  // report layout that a cell cannot hold, and removes them afterwards.
  if (wrap) content["wrap"] = *wrap;
  if (direction) content["textDirection"] = *direction;
  // The horizontal part is fixed because each paragraph has its own text-align in the markup.
  content["align"] = oxv::Json::array({"left", vertical});
  return content;
}

}  // namespace pptd::convert
