// Where a template run's size, language and typefaces come from when the run does not state them: the
// paragraph, the shape's list style, the matching layout and master placeholders, the master's text
// styles, the presentation's default text style and the theme fonts, in that order. Each typeface is
// bound per script of the run's text, with the source that supplied it. Slot descriptions, the capacity
// check and the clone body check read text properties through it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {

struct StyleChainEntry {
  std::string_view source;    // "paragraph", "shape_list_style", "layout_placeholder", "master_placeholder",
                              // "master_text_style", "presentation_default_style"
  std::string_view fragment;  // a paragraph-properties element
};
using StyleChain = std::vector<StyleChainEntry>;

StyleChain style_chain(const TextStyleContext& context, std::string_view shape, std::string_view paragraph);

std::optional<uint32_t> inherited_font_size(const TextStyleContext& context, std::string_view shape,
                                            std::string_view paragraph);
std::optional<uint32_t> inherited_font_size(const StyleChain& chain);

std::optional<std::string> run_language(const TextStyleContext& context, std::string_view run,
                                        std::string_view shape, std::string_view paragraph);
std::optional<std::string> run_language(const StyleChain& chain, std::string_view run);

// {"script", "channel", "raw_typeface", "typeface", "source", "status"}.
oxv::Json font_binding(const TextStyleContext& context, std::string_view run, std::string_view shape,
                       std::string_view paragraph, std::string_view channel, std::string_view script);
oxv::Json font_binding(const TextStyleContext& context, const StyleChain& chain, std::string_view run,
                       std::string_view shape, std::string_view channel, std::string_view script);

// One binding per script of the run text, sorted by script code.
oxv::Json run_font_bindings(const TextStyleContext& context, std::string_view run_text, std::string_view run,
                            std::string_view shape, std::string_view paragraph);
oxv::Json run_font_bindings(const TextStyleContext& context, const StyleChain& chain, std::string_view run_text,
                            std::string_view run, std::string_view shape, const std::optional<std::string>& language);

// The run's typeface of a channel ("latin", "ea"...): resolved, else the raw reference, else "".
std::string channel_typeface(const TextStyleContext& context, std::string_view run, std::string_view shape,
                             std::string_view paragraph, std::string_view channel);

std::vector<std::pair<std::string, std::string>> script_typefaces(const oxv::Json& bindings);

// The channel a script's characters are set in: "ea", "cs", "sym" or "latin".
std::string_view channel_for_script(std::string_view script);

}  // namespace pptx_gen::tmpl
