// The fixed OOXML parts of a generated deck: "[Content_Types].xml" of a simple deck, the presentation
// part and its relationships, the relationships of one slide and of a notes master. The deck engine
// writes them into its PackageBuilder; deck editing uses SlideRels and notes_master_rels when it adds
// slides or speaker notes to an existing deck.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pptx_gen {

// "[Content_Types].xml" of a deck on the built-in master, layout and theme. Image extensions are
// written in the given order, repeats skipped.
std::string content_types(const std::vector<std::string>& image_extensions, uint32_t slide_count,
                          uint32_t chart_count);

struct NotesSize {
  int64_t cx = 0;
  int64_t cy = 0;
};

// What a template contributes to printing.
struct PrintParts {
  std::optional<NotesSize> notes_size;
  std::optional<std::string> handout_master;  // part name, such as ppt/handoutMasters/handoutMaster1.xml
};

// The settings of a generated presentation part. Relationship ids are numbered by position: masters
// rId1.., the theme next, then the slides, then a handout master.
struct PresentationSpec {
  std::optional<PrintParts> print_parts;
  std::vector<std::string> masters;  // part names, in order
  std::string theme;
  std::optional<std::string> slide_size_type;
  std::optional<std::string> default_text_style;  // a whole p:defaultTextStyle element
  uint32_t slide_count = 0;
  int64_t slide_width = 0;
  int64_t slide_height = 0;
  // Carried by every slide part, never by the presentation part; only "fade" has an effect.
  std::optional<std::string> transition;

  // One master, one theme, 16:9 "screen16x9" at 12192000 x 6858000 EMU.
  static PresentationSpec builtin(uint32_t slide_count);
};

// The transition element every slide of a deck with the "fade" transition carries, after p:cSld and
// p:clrMapOvr.
inline constexpr std::string_view kFadeTransitionXml = R"(<p:transition spd="med"><p:fade/></p:transition>)";

std::string presentation_xml_with(const PresentationSpec& pres);
std::string presentation_rels_with(const PresentationSpec& pres);
std::string presentation_rels(uint32_t slide_count);
// A notes master's relationships: one theme relationship to `theme_target`.
std::string notes_master_rels(std::string_view theme_target);

// The relationships of one generated slide, filled while the slide is drawn.
class SlideRels {
 public:
  // rId1 points at "../slideLayouts/slideLayout1.xml".
  SlideRels();
  // rId1 points at `layout_target`; the next id is rId2.
  static SlideRels for_layout(std::string_view layout_target);

  // Each returns the new relationship's id.
  std::string add_chart(std::string_view chart_file_name);
  std::string add_image(std::string_view media_file_name);

  std::string finish() const;

 private:
  explicit SlideRels(std::string_view layout_target);

  std::vector<std::string> elements_;
  uint32_t next_ = 2;
};

}  // namespace pptx_gen
