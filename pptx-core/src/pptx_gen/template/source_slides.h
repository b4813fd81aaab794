// Template slides as clone mode and the probe see them: the page class (cover, agenda, section, closing,
// content) decided from the slide's text and layout, a signature of its text, a digest of its bytes, its
// drawing elements with their problems, its layout, notes and background. Template loading describes each
// slide once; nothing here fails: what cannot be read stays empty.
#pragma once
#include <cstddef>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {

using PackageParts = std::unordered_map<std::string, std::string>;

TemplateSourceSlide describe_source_slide(const std::string& part, std::size_t position, std::size_t slide_count,
                                          const PackageParts& package);
// The same with the colour scheme of the package's first theme (package_color_scheme) read once by the
// caller that describes every slide.
TemplateSourceSlide describe_source_slide(const std::string& part, std::size_t position, std::size_t slide_count,
                                          const PackageParts& package, const ColorScheme& scheme);
// Only the slide's part and layout, for a deck that draws its pages on the template's layouts and reads
// nothing else of the template's slides.
TemplateSourceSlide describe_source_slide_layout(const std::string& part, const PackageParts& package);
// The same from the slide's relationships read by the caller (empty when it has none).
TemplateSourceSlide describe_source_slide_layout(const std::string& part, const std::vector<Rel>& rels);
ColorScheme package_color_scheme(const PackageParts& package);
std::vector<oxv::Json> empty_bounds_issues(const std::vector<oxv::Json>& elements);

// The page class of a slide from its slot texts joined with "|" and its layout's text.
std::string page_class(std::string_view content_signature, std::size_t position, std::size_t slide_count,
                       std::string_view layout_text, bool layout_known);

// The theme of the package that colour lookups use when a template has several: the first by name.
std::string_view first_theme_text(const PackageParts& package);

}  // namespace pptx_gen::tmpl
