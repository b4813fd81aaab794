// The geometry steps of template loading: the pictures of template slides that generated pages may repeat
// (only those whose position, rotation, flips and crop read without guessing), the aspect-ratio check
// against the deck canvas, and the rescaling of masters and layouts drawn on another slide size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/source_slides.h"

namespace pptx_gen::tmpl {

// The pictures and the number passed over because something about them could not be read safely.
std::pair<std::vector<TemplateStaticComponent>, std::size_t> collect_static_components(
    const std::vector<TemplateSourceSlide>& slides, const PackageParts& package);
// The same for one slide, its pictures appended to `out`: with the slide's relationships when the caller
// has read them already (else they are read from the package).
std::size_t collect_slide_components(const TemplateSourceSlide& slide, const PackageParts& package,
                                     const std::vector<Rel>* slide_rels, std::vector<TemplateStaticComponent>& out);

struct CanvasScale {
  double factor = 1;
  bool rescaled = false;  // the factor differs from 1 by more than rounding
};
// Whether a template drawn on cx x cy can be scaled onto the deck canvas: the two aspect ratios differ by
// at most 1 %.
bool canvas_aspect_matches(int64_t cx, int64_t cy, int64_t canvas_cx, int64_t canvas_cy);
// Fails with the aspect-ratio message; a rescale adds its warning and scales the components' boxes.
oxv::Result<CanvasScale> check_canvas(int64_t cx, int64_t cy, int64_t canvas_cx, int64_t canvas_cy,
                                      std::vector<TemplateStaticComponent>& components,
                                      std::vector<std::string>& warnings);

// The offsets and extents of a master or layout multiplied by the factor; every other byte kept.
std::string scale_xml_coordinates(std::string_view xml, double factor);

// Rounded half away from zero; not-a-number gives 0, beyond the signed 64-bit range saturates.
int64_t round_saturating(double value);

}  // namespace pptx_gen::tmpl
