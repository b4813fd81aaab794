// The merged deck view that tells a model what the user has open in the desktop canvas: the slide
// position and the user's own labels always, and what describes the file's content (path, revision,
// deck document, visual lock, outline review, selected object, annotations) only when the canvas target
// is one of the session's decks, the artifact view names the same file, and the revision both quote is
// the digest of the bytes on disk. The workspace selection context is the caller. Pure readers: they
// canonicalise paths and hash the target, write nothing and never fail.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace main_app {

// {title?, subtitle?, notes?, bullets?, chart?, visual?, source_refs?} of one outline page; nothing for
// a page that is not an object or gives no key.
std::optional<oxv::Json> outline_page_content(const oxv::Json* page);

// Nothing when the canvas context does not describe a deck selection (not an object, a "render",
// "steel_selection" or "steel_template" value, no usable current slide index) or when a trusted deck
// has fewer slides than the index.
std::optional<oxv::Json> merge_deck_view(const std::optional<oxv::Json>& canvas_context,
                                         const std::vector<std::string>& artifact_paths,
                                         const std::optional<oxv::Json>& artifact_view);

}  // namespace main_app
