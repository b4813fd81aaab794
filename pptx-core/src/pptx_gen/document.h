// An opened PowerPoint package held in memory: every part by name and the slide parts in presentation
// order. The one way existing decks are read, changed and written: the office engine, deck editing,
// rendering, inspection, speaker notes, template loading and the font audit all go through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/xml.h"

namespace oxv::zip {
class EntryStream;
}

namespace pptx_gen {

// Bound the memory an untrusted package can claim before anything in it is parsed.
inline constexpr uint64_t kMaxPackageEntries = 10'000;
inline constexpr uint64_t kMaxPackagePartBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxPackageExpandedBytes = uint64_t{512} << 20;

// Starts every error of a save whose new file is already in place (only the folder sync failed);
// callers treat such a save as done with a warning.
inline constexpr std::string_view kCommittedReplaceErrorCode = "pptx_replace_committed_directory_sync_failed: ";

// A failed save: its error text, and whether the new file is already in place (the text then starts
// with kCommittedReplaceErrorCode), for callers that treat such a save as done.
struct SaveError {
  SaveError(std::string text, bool committed = false) : text(std::move(text)), committed(committed) {}
  std::string text;
  bool committed = false;
};

// An entry name no real package holds: empty, absolute, with a backslash or NUL, or with a ".."
// component. Opening refuses such packages with "unsafe part name in pptx: {name}"; template loading too.
bool is_unsafe_part_name(std::string_view name);

// Reads one entry of at most kMaxPackagePartBytes, adding its length to `total_expanded` (saturating) and
// refusing once the total passes kMaxPackageExpandedBytes. Shared with template loading.
oxv::Result<std::string> read_package_part(oxv::zip::EntryStream& entry, std::string_view name,
                                           uint64_t& total_expanded);

// The first start tag of element `name` in `text`, from its "<" to just past its ">": the name must be
// followed by white space, "/" or ">". Text search only, by the prefix as written; the document itself
// reads the presentation part with the XML reader.
std::optional<oxv::xml::Span> find_start_tag(std::string_view text, std::string_view name);

// Whether a slide is hidden: its root element says show="0" (or "false"), which leaves it out of the
// slide show while it stays a page of the deck. Slide XML that cannot be read counts as shown.
bool is_hidden_slide(std::string_view slide_xml);

class PptxDocument {
 public:
  // Every ZIP entry by its stored name ("ppt/slides/slide3.xml", "[Content_Types].xml").
  std::unordered_map<std::string, std::string> parts;
  // Slide part names in presentation order, as ppt/presentation.xml and its relationships declare them
  // (elements known by namespace, not prefix). The parts need not exist. replace_part and remove_part
  // leave it alone: whoever changes those two parts calls rescan_slides.
  std::vector<std::string> slides;

  static oxv::Result<PptxDocument> open(const std::filesystem::path& path);
  static oxv::Result<PptxDocument> from_bytes(std::string_view bytes);

  // Views into `parts`: valid until the part is replaced or removed.
  std::optional<std::string_view> part_bytes(const std::string& name) const;
  // None when the part is missing or is not valid UTF-8.
  std::optional<std::string_view> part_text(const std::string& name) const;
  void replace_part(std::string name, std::string bytes);
  void remove_part(const std::string& name);

  // Leaves `slides` as it was on failure.
  oxv::Status rescan_slides();

  std::optional<std::string> slide_part_name(std::size_t index) const;
  std::optional<std::string_view> slide_xml(std::size_t index) const;
  // The 1-based page numbers of the hidden slides (is_hidden_slide), ascending.
  std::vector<std::size_t> hidden_slide_pages() const;
  oxv::Status replace_slide_xml(std::size_t index, std::string bytes);
  // Reorders the p:sldId entries of the presentation part; slide part names and relationship ids stay.
  oxv::Status move_slide(std::size_t from, std::size_t to);

  oxv::Status normalize_content_types();

  // The template's notes size and handout master written into this deck generated without them; the
  // names of the parts written, sorted (empty when nothing needed restoring). Unchanged on failure.
  oxv::Result<std::vector<std::string>> restore_template_print_settings(const PptxDocument& tmpl);

  // ZIP bytes with the parts in name order and a fixed time, so equal documents give equal bytes; read
  // back and checked before they are returned: every slide part must be there, except one the package
  // already lacked when it was opened. The document is not changed.
  oxv::Result<std::string> to_bytes() const;
  // Replaces `path` atomically through a temporary sibling, keeping the old file's permission bits.
  oxv::Status save(const std::filesystem::path& path) const;
  // The same save, telling a committed replace whose folder sync failed from a save that did not happen.
  std::expected<void, SaveError> save_checked(const std::filesystem::path& path) const;
  // The same save, handing back the bytes it wrote: records that describe the deck are stamped with
  // these, never with what a later reader finds at the path.
  oxv::Result<std::string> save_returning_bytes(const std::filesystem::path& path) const;

 private:
  void note_slides_absent_at_open();

  // Slide parts the list named that the opened package did not hold. That gap is the input's: a save
  // writes the deck as it found it instead of refusing it for ever. A slide part the caller removes
  // later is still refused.
  std::vector<std::string> slides_absent_at_open_;
};

}  // namespace pptx_gen
