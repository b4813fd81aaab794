/*
 * Parses the markup with Gumbo, walks the tree once to note the first title, main and body nodes
 * plus the anchors, images and social metas, and then turns those nodes into an HtmlPage. The
 * noted nodes and the attribute values read from them point into the parse tree, so the tree is
 * held until the page has been filled with copies. The title is read before the metas because it
 * becomes their alt text, and image tags go before metas so that a URL found in both keeps the
 * tag's details.
 */
#include "web_research/html_extract.h"

#include <gumbo.h>

#include <memory>
#include <optional>

#include "common/text.h"
#include "web_research/admission.h"

namespace web_research {
namespace {

// Frees the tree with the options it was parsed with, because Gumbo takes its allocator from them.
struct GumboDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// Both kinds keep their data in v.element, so a true answer is what makes reading that union
// member valid.
bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// The element's local name, lower case, also for tags the parser does not know.
std::string_view tag_name(const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece original = element.original_tag;
  // Narrows the piece from the whole source tag to its name: a My-Card tag with attributes gives
  // just My-Card. The view points into the parsed html, which must outlive it.
  gumbo_tag_from_original_text(&original);
  return std::string_view(original.data, original.length);
}

// Ignores case because a name cut from the source keeps the spelling it had there.
bool has_tag(const GumboNode* node, std::string_view name) {
  if (!is_element(node)) return false;
  const std::string_view tag = tag_name(node);
  return tag.size() == name.size() && oxv::text::equal_ignoring_ascii_case(tag, name);
}

// None means the attribute is absent; one present without a value gives an empty view. The node
// must be an element, and the view lasts only as long as the tree.
std::optional<std::string_view> attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
  if (!found) return std::nullopt;
  return std::string_view(found->value);
}

// Elements in document order. The contents of a template are a separate fragment, not descendants.
template <class Visit>
void each_element(const GumboNode* node, const Visit& visit) {
  if (!is_element(node) && node->type != GUMBO_NODE_DOCUMENT) return;
  // Visiting a node before its children gives document order, which extract_html relies on when it
  // keeps the first title, main or body.
  if (is_element(node)) visit(node);
  if (node->type == GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) each_element(static_cast<const GumboNode*>(children.data[i]), visit);
}

// Every descendant text node (script and style contents included, comments not), joined with `glue`.
void collect_text(const GumboNode* node, std::string_view glue, std::string& out, bool& first) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      // `first` is shared by the whole recursion, so glue lands between text nodes at any depth
      // but not before the first one.
      if (!first) out += glue;
      first = false;
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT: {
      const GumboVector& children = node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i)
        collect_text(static_cast<const GumboNode*>(children.data[i]), glue, out, first);
      return;
    }
    default: return;
  }
}

std::string element_text(const GumboNode* node, std::string_view glue) {
  std::string out;
  bool first = true;
  const GumboVector& children = node->v.element.children;
  if (node->type == GUMBO_NODE_ELEMENT) {
    for (unsigned i = 0; i < children.length; ++i)
      collect_text(static_cast<const GumboNode*>(children.data[i]), glue, out, first);
  }
  return normalize_text_lines(out);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The last piece of a srcset whose first token is not empty: the largest candidate by convention.
std::optional<std::string> srcset_pick(std::string_view srcset) {
  std::optional<std::string> pick;
  std::size_t start = 0;
  // For "a.jpg 480w, b.jpg 960w" the pieces yield a.jpg and then b.jpg, which replaces it. A
  // trailing comma adds one empty piece, which leaves the pick alone; after the last piece start
  // is size + 1 and the loop ends.
  while (start <= srcset.size()) {
    std::size_t end = srcset.find(',', start);
    if (end == std::string_view::npos) end = srcset.size();
    const std::string_view piece = oxv::text::trim(srcset.substr(start, end - start));
    std::size_t token_end = 0;
    while (token_end < piece.size() && !ascii_space(piece[token_end])) ++token_end;
    const std::string_view token = oxv::text::trim(piece.substr(0, token_end));
    if (!token.empty()) pick = std::string(token);
    start = end + 1;
  }
  return pick;
}

bool image_taken(const std::vector<ImageCandidate>& images, const std::string& url) {
  for (const auto& image : images)
    if (image.url == url) return true;
  return false;
}

}  // namespace

HtmlPage extract_html(std::string_view html, const oxv::url::Url& base) {
  std::unique_ptr<GumboOutput, GumboDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  HtmlPage page;
  const GumboNode* root = output->document;

  const GumboNode* title = nullptr;
  const GumboNode* main = nullptr;
  const GumboNode* body = nullptr;
  std::vector<const GumboNode*> anchors, images, metas;
  each_element(root, [&](const GumboNode* node) {
    if (!title && has_tag(node, "title")) title = node;
    // Whichever of the two tags comes first in the document wins, so an article ahead of main is
    // the one used.
    if (!main && (has_tag(node, "main") || has_tag(node, "article"))) main = node;
    if (!body && has_tag(node, "body")) body = node;
    if (has_tag(node, "a") && attribute(node, "href")) anchors.push_back(node);
    if (has_tag(node, "img")) images.push_back(node);
    if (has_tag(node, "meta")) {
      const auto property = attribute(node, "property");
      const auto name = attribute(node, "name");
      // The values are compared exactly, case included, and each name counts only in its own
      // attribute.
      if ((property && *property == "og:image") || (name && *name == "twitter:image")) metas.push_back(node);
    }
  });

  if (title) page.title = element_text(title, " ");
  // With none of the three elements found, main_text stays empty.
  if (const GumboNode* text_root = main ? main : body) page.main_text = element_text(text_root, "\n");

  for (const GumboNode* anchor : anchors) {
    // The dereference is valid because only anchors with an href were collected.
    auto url = resolve_http_link(base, *attribute(anchor, "href"));
    if (!url) continue;
    bool taken = false;
    // Links are compared after resolving, so two spellings of one address count once and the first
    // anchor's text is kept.
    for (const auto& link : page.links) taken = taken || link.url == *url;
    if (taken) continue;
    page.links.push_back({std::move(*url), element_text(anchor, " ")});
  }

  for (const GumboNode* img : images) {
    std::optional<std::pair<std::string, std::string_view>> chosen;
    // The first source that resolves wins, and one that does not resolve leaves the choice open
    // for the next. The lazy attributes are tried ahead of src, which on lazily loaded images
    // often holds a placeholder: data-src "/big.jpg" beats src "/blank.gif".
    auto consider = [&](std::optional<std::string_view> value, std::string_view extraction) {
      if (chosen || !value) return;
      if (auto url = resolve_http_link(base, *value)) chosen.emplace(std::move(*url), extraction);
    };
    consider(attribute(img, "data-src"), "lazy-src");
    consider(attribute(img, "data-lazy-src"), "lazy-src");
    if (auto srcset = attribute(img, "srcset")) {
      const auto pick = srcset_pick(*srcset);
      if (pick) consider(std::string_view(*pick), "srcset");
    }
    consider(attribute(img, "src"), "img-src");
    if (!chosen || image_taken(page.images, chosen->first)) continue;
    ImageCandidate candidate;
    candidate.url = std::move(chosen->first);
    candidate.alt = std::string(oxv::text::trim(attribute(img, "alt").value_or("")));
    candidate.width = parse_dimension(attribute(img, "width"));
    candidate.height = parse_dimension(attribute(img, "height"));
    // page_fetch.cpp looks for the "lazy-src" label when it decides whether to recommend a
    // browser.
    candidate.extraction = std::string(chosen->second);
    page.images.push_back(std::move(candidate));
  }

  for (const GumboNode* meta : metas) {
    const auto content = attribute(meta, "content");
    if (!content) continue;
    auto url = resolve_http_link(base, *content);
    if (!url || image_taken(page.images, *url)) continue;
    page.images.push_back({std::move(*url), page.title, std::nullopt, std::nullopt, "social-meta"});
  }
  return page;
}

}  // namespace web_research
