// The PPTX file of a generated deck. On the built-in look: the engine's own fixed package relationships,
// master and layout, the theme, media, chart parts and slides written into one in-memory ZIP in a fixed
// entry order. On a user template: the template's own parts byte for byte plus the generated ones,
// assembled and checked in a package builder. Either way speaker notes are added through the deck editing
// operation and the bytes put in place atomically. Deck generation is the caller; the tests' deck frames
// and the deck benchmark reuse the fixed parts.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/engine/images.h"
#include "pptx_gen/engine/render_pass.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::engine {

// The fixed parts of a deck without template, byte for byte.
extern const std::string_view kPackageRelsXml;        // "_rels/.rels"
extern const std::string_view kBuiltinMasterXml;      // "ppt/slideMasters/slideMaster1.xml"
extern const std::string_view kBuiltinMasterRelsXml;  // "ppt/slideMasters/_rels/slideMaster1.xml.rels"
extern const std::string_view kBuiltinLayoutXml;      // "ppt/slideLayouts/slideLayout1.xml"
extern const std::string_view kBuiltinLayoutRelsXml;  // "ppt/slideLayouts/_rels/slideLayout1.xml.rels"

// True when stopping is wanted now.
using CancelCallback = std::function<bool()>;

// "ppt_render_cancelled:<stage>" when the callback answers true.
oxv::Status check_cancel(const CancelCallback& cancel, std::string_view stage);

// Puts the transition element into a finished slide part, after p:clrMapOvr; "fade" is the only one.
std::string slide_with_transition(std::string_view slide_xml, const std::optional<std::string>& transition);

struct PackageInputs {
  const RenderedDeck& deck;
  const DeckImageRegistry& registry;
  const Theme& theme;
  std::optional<std::string> transition;
};

// The ZIP bytes of a deck without template, before speaker notes.
oxv::Result<std::string> build_builtin_package(const PackageInputs& inputs, const CancelCallback& cancel);
// The ZIP bytes of a deck without template with the speaker notes the outline pages ask for: the same
// bytes as build_builtin_package followed by apply_speaker_notes, with the notes added to the parts before
// they are compressed, once.
oxv::Result<std::string> build_builtin_package_with_notes(const PackageInputs& inputs, const oxv::Json& outline,
                                                          const CancelCallback& cancel);

// Adds the notes that the outline pages ask for (page i is slide i); the bytes unchanged when none do.
// With a template cloned slide by slide, a page without notes of its own keeps the notes of its source
// slide.
oxv::Result<std::string> apply_speaker_notes(std::string bytes, const oxv::Json& outline,
                                             const tmpl::TemplateBundle* bundle = nullptr,
                                             const TemplateOptions* options = nullptr);

struct TemplatePackageInputs {
  const RenderedDeck& deck;
  const DeckImageRegistry& registry;
  const tmpl::TemplateBundle& bundle;
  const TemplateOptions& options;
};

// A deck on a user template, from the cancel point before its package to the file at `output`: the
// package (in clone mode without the template's own slides and notes), speaker notes, the last template
// contract check of the resolved request and the atomic write. Nothing at `output` changes on failure.
oxv::Status write_template_deck(const TemplatePackageInputs& inputs, const oxv::Json& resolved,
                                const std::filesystem::path& output, const CancelCallback& cancel);

// Creates the missing parent folders and replaces the file atomically, so a failed write leaves an
// earlier deck at the path whole.
oxv::Status write_deck_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pptx_gen::engine
