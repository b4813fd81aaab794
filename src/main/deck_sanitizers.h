// Rebuilding the loosely shaped JSON that a model or the front end wrote into a deck (visual lock,
// outline review, charts, images, their sources, user annotations) from fixed keys with bounded texts
// and lists, so that what goes back to a model or the front end stays small and names only public web
// addresses. The deck view merge and the workspace selection context are the callers. All are pure:
// unusable input gives nothing, never an error. Lengths count characters, never bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace main_app {

// The normalised "visual_lock" or "outline_review" of a deck (top level, else under "resolved_params");
// nothing for any other key, an absent value or one that is not an object.
std::optional<oxv::Json> deck_control_field(const oxv::Json& document, std::string_view key);

// At most six citations {url, title?, locator?, source_page?} from the first six items of a source
// list; nothing when none survives.
std::optional<oxv::Json> source_refs_view(const oxv::Json* references);

// The normalised address of a public http(s) source: no credentials, no local or private host. Meant
// for vetting citations that are shown, never for guarding a fetch: it lets shared-address, unique-local
// and IPv4-mapped hosts through.
std::optional<std::string> public_source_url(const oxv::Json* value);

// The chart and image descriptions of a page, rebuilt from their known keys; nothing when no key
// survives.
std::optional<oxv::Json> chart_spec_view(const oxv::Json* chart);
std::optional<oxv::Json> asset_spec_view(const oxv::Json* visual);

// The first slide of a "slides" array whose "slide_index" is `slide_index` or whose "page" is
// `slide_index` + 1; none when there is none or `slides` is not an array.
const oxv::Json* deck_slide_at(const oxv::Json* slides, std::uint64_t slide_index);

// The objects of the slide at 0-based `slide_index`: those of the deck document (at most 32), else all
// those of the object manifest ("object_manifest", else "resolved_params"."slide_object_manifest").
// Pointers into `document`.
std::vector<const oxv::Json*> slide_object_manifest(const oxv::Json& document, std::uint64_t slide_index);

// The user's open annotations among the first `look_at` entries, each rebuilt from its known keys; an
// annotation that names an object must name one of the slide's objects.
std::vector<oxv::Json> normalize_deck_annotations(const oxv::Json& annotations, std::size_t look_at,
                                                  const oxv::Json& artifact_view, std::uint64_t slide_index);

}  // namespace main_app
