// One generated slide part from one outline page: the page body chosen by map regions, diagram variants,
// table pages and the page type, drawn on the master's ornaments with the deck logo on top. The deck
// generation pipeline calls render_with_master for every outline page; deck editing calls render to
// rebuild a slide on a default master.
#pragma once
#include <cstdint>
#include <string>

#include "pptx_gen/master.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::slide {

// The whole slide XML; never fails. Shape ids are unique on the slide: body shapes from 2, ornaments
// from 50 (after the body when a crowded page reaches 50), the logo 65500.
std::string render_with_master(const SlidePage& page, const Master& master, uint64_t slide_number,
                               uint64_t slide_count);

// On a default master: no template frame or placeholders, the given theme, a background, ornament set 0.
std::string render(const SlidePage& page, const Theme& theme, uint64_t slide_number, uint64_t slide_count);

// The theme a page is drawn with: the master's, turned to white on primary for "cta-full-color".
Theme working_theme(const SlidePage& page, const Theme& theme);

}  // namespace pptx_gen::slide
