// Pages of a deck cloned from a user template: each is a copy of one template slide whose text slots are
// replaced in place and, on a blank content slide, new body paragraphs laid into the free body area. Also
// the short template profile of a loaded bundle and the template pictures that generated pages repeat.
// The slide rendering pass, the preflight checks and the clone plan call these; the office engine and the
// deck inspection tool read current slots and the profile.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::tmpl {

struct SourceSlideParts {
  std::string_view xml;
  std::optional<std::string_view> rels;
};

struct ClonePageResult {
  std::string xml;
  std::size_t count = 0;
  std::vector<std::string> filled;  // slot keys
};

// Template slide n (1-based) and its relationships, as views into the bundle; none out of range.
std::optional<SourceSlideParts> source_slide_parts(const TemplateBundle& bundle, uint64_t n);

oxv::Result<ClonePageResult> fill_clone_page(const TemplateBundle& bundle, uint64_t n, const Replacements& replacements,
                                             const std::vector<std::string>& body);

// The slide's slot descriptions with their current texts; empty when the slide cannot be read.
std::vector<oxv::Json> current_clone_text_slots(const TemplateBundle& bundle, uint64_t n);
oxv::Result<ReplacementResult> replace_current_clone_text(const TemplateBundle& bundle, uint64_t n, std::string_view xml,
                                                          const Replacements& replacements);

// "oxvantis.template_profile.v1" with origin "loaded_template".
oxv::Json clone_profile(const TemplateBundle& bundle);

// The pictures of the template slide that represents the page's layout, which a generated page repeats;
// outside the cover they must stay clear of the layout's safe zone.
std::vector<TemplateStaticComponent> static_components_for_page(const TemplateBundle& bundle,
                                                                const PageLayoutProfile& page,
                                                                const TemplateOptions& options);
// The same for a caller that already knows the page's layout (`bundle.layout_for_page(page, options)`).
std::vector<TemplateStaticComponent> static_components_for_page(const TemplateBundle& bundle,
                                                                const TemplateLayout& layout,
                                                                const PageLayoutProfile& page,
                                                                const TemplateOptions& options);
std::optional<std::string_view> static_component_media_bytes(const TemplateBundle& bundle,
                                                             const TemplateStaticComponent& component);

}  // namespace pptx_gen::tmpl
