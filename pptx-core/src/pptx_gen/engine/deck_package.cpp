/*
 * Turns rendered slides, charts and pictures into the bytes of a .pptx and puts them on disk. A
 * deck without template is a fixed list of parts handed one by one to a callback, which writes
 * them into a ZIP or collects them in a document; a deck on a user template goes through a package
 * builder that validates the result. Speaker notes decide the road: when there are some, the parts
 * are gathered in memory so the notes go in before compression, with zipping and reopening as the
 * fallback. Cancel points sit between the stages, and the template road touches the output path
 * last.
 */
#include "pptx_gen/engine/deck_package.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <set>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#include "common/zip.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/notes.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/package.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/xml_static.h"

namespace pptx_gen::engine {

// Used by both roads. The target must stay the name under which the presentation part is added,
// since a reader finds the deck through this relationship.
const std::string_view kPackageRelsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"ppt/presentation.xml\"/>\n"
    "</Relationships>";

// The master carries no shapes, just background, colour map and text styles. Its layout entry
// points to rId1, which must stay the slideLayout relationship in kBuiltinMasterRelsXml. Sizes are
// in hundredths of a point, so 4000 is a 40 pt title and 1800 is 18 pt body text; typefaces such
// as +mj-lt resolve through the theme.
const std::string_view kBuiltinMasterXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<p:sldMaster xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">\n"
    "<p:cSld>\n"
    "<p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>\n"
    "<p:spTree>\n"
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>\n"
    "<p:grpSpPr/>\n"
    "</p:spTree>\n"
    "</p:cSld>\n"
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
    "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
    "folHlink=\"folHlink\"/>\n"
    "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>\n"
    "<p:txStyles>\n"
    "<p:titleStyle>\n"
    "<a:lvl1pPr algn=\"l\"><a:defRPr sz=\"4000\" b=\"1\"><a:solidFill><a:srgbClr val=\"0F172A\"/></a:solidFill>"
    "<a:latin typeface=\"+mj-lt\"/><a:ea typeface=\"+mj-ea\"/></a:defRPr></a:lvl1pPr>\n"
    "</p:titleStyle>\n"
    "<p:bodyStyle>\n"
    "<a:lvl1pPr algn=\"l\"><a:buNone/><a:defRPr sz=\"1800\"><a:solidFill><a:srgbClr val=\"334155\"/></a:solidFill>"
    "<a:latin typeface=\"+mn-lt\"/><a:ea typeface=\"+mn-ea\"/></a:defRPr></a:lvl1pPr>\n"
    "</p:bodyStyle>\n"
    "<p:otherStyle><a:defPPr><a:defRPr lang=\"zh-CN\"/></a:defPPr></p:otherStyle>\n"
    "</p:txStyles>\n"
    "</p:sldMaster>";

// Targets are relative to ppt/slideMasters/, so ../theme/theme1.xml means ppt/theme/theme1.xml,
// the name builtin_parts gives the theme. Renaming a part there means changing it here too.
const std::string_view kBuiltinMasterRelsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/>\n"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" "
    "Target=\"../theme/theme1.xml\"/>\n"
    "</Relationships>";

// An empty layout: it has no placeholders for slides to inherit, and masterClrMapping leaves the
// colours to the master's map.
const std::string_view kBuiltinLayoutXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<p:sldLayout xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" type=\"title\" preserve=\"1\">\n"
    "<p:cSld name=\"Title Slide\">\n"
    "<p:spTree>\n"
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>\n"
    "<p:grpSpPr/>\n"
    "</p:spTree>\n"
    "</p:cSld>\n"
    "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>\n"
    "</p:sldLayout>";

// The link back to the master. Layout and master name each other, so the two relationship parts
// have to change together.
const std::string_view kBuiltinLayoutRelsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "slideMaster\" Target=\"../slideMasters/slideMaster1.xml\"/>\n"
    "</Relationships>";

namespace {

// Writes one complete entry. A failure names the entry and the step, so an error can be traced to
// its part.
oxv::Status pkg_entry(oxv::zip::Writer& zip, const std::string& name, std::string_view bytes, bool stored) {
  oxv::zip::EntryOptions options;
  // Callers ask for stored with pictures and chart workbooks, whose formats are already
  // compressed; deflating them again would cost time for little gain.
  options.method = stored ? oxv::zip::Method::stored : oxv::zip::Method::deflated;
  if (auto started = zip.begin_file(name, options); !started)
    return oxv::fail(fmt::format("start_file {}: {}", name, started.error()));
  if (auto written = zip.write_whole(bytes); !written)
    return oxv::fail(fmt::format("write {}: {}", name, written.error()));
  return {};
}

// The notes of the template slide a cloned page names (1-based), when it has some.
std::optional<std::string> package_source_slide_notes(const tmpl::TemplateBundle& bundle, const oxv::Json* source) {
  const std::optional<uint64_t> s = source ? oxv::json::as_u64(*source) : std::nullopt;
  // The lower bound has to be tested before the subtraction below, as 0 - 1 would wrap to a huge
  // index. With three source slides, 1 to 3 are accepted, while 0 and 4 give no notes.
  if (!s || *s < 1 || *s > bundle.source_slides.size()) return std::nullopt;
  return bundle.source_slides[*s - 1].notes;
}

// Keeps generated media, charts and workbooks apart from the template's own parts: the first PNG
// becomes ppt/media/oxv_image1.png beside a template's ppt/media/image1.png. The slide
// relationships must use the same prefix, or they point at the wrong picture.
constexpr std::string_view kPackageMediaPrefix = "oxv_";
constexpr std::string_view kPackageCtPresentation =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
constexpr std::string_view kPackageCtSlide = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
constexpr std::string_view kPackageCtChart = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
constexpr std::string_view kPackageCtWorkbook = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Requires bundle.theme_part to be set, as it is dereferenced unchecked below;
// package_template_builder tests it first.
PresentationSpec package_template_spec(const tmpl::TemplateBundle& bundle, uint32_t slide_count) {
  PresentationSpec spec;
  if (bundle.print_settings) {
    PrintParts print;
    if (bundle.print_settings->notes_size)
      print.notes_size = NotesSize{bundle.print_settings->notes_size->first, bundle.print_settings->notes_size->second};
    print.handout_master = bundle.print_settings->handout_master;
    spec.print_parts = std::move(print);
  }
  spec.masters = bundle.masters;
  spec.theme = *bundle.theme_part;
  spec.slide_size_type = bundle.slide_size_type;
  spec.default_text_style = bundle.default_text_style;
  spec.slide_count = slide_count;
  // Width and height are the engine's constants, whereas the size type above comes from the
  // template.
  spec.slide_width = kSlideWidthEmu;
  spec.slide_height = kSlideHeightEmu;
  return spec;
}

// The template's parts as they are, the generated ones named with the template prefix, checked whole.
oxv::Result<PackageBuilder> package_template_builder(const TemplatePackageInputs& in) {
  const RenderedDeck& deck = in.deck;
  const tmpl::TemplateBundle& bundle = in.bundle;
  // The shorter list wins, so slides[n - 1] and slide_rels[n - 1] are both in range in the loop
  // below. With 5 slides and 4 relationship parts, 4 slides are packaged, and the presentation is
  // built for 4 as well.
  const auto slide_count = static_cast<uint32_t>(std::min(deck.slides.size(), deck.slide_rels.size()));
  PackageBuilder builder;
  builder.add_xml("_rels/.rels", std::string(kPackageRelsXml));
  builder.set_ct_override("ppt/presentation.xml", std::string(kPackageCtPresentation));
  // Has to come before package_template_spec, which dereferences the theme.
  if (!bundle.theme_part) return oxv::fail("template master has no theme");
  const PresentationSpec spec = package_template_spec(bundle, slide_count);
  builder.add_xml("ppt/presentation.xml", presentation_xml_with(spec));
  builder.add_xml("ppt/_rels/presentation.xml.rels", presentation_rels_with(spec));
  for (const auto& [ext, type] : bundle.content_type_defaults) builder.set_ct_default(ext, type);
  for (const auto& [name, bytes] : bundle.parts) {
    // A cloned deck's slides are all generated; the template's own would be orphans with stale notes.
    if (in.options.clone_slides && (name.starts_with("ppt/slides/") || name.starts_with("ppt/notesSlides/")))
      continue;
    // Copied byte for byte: a template part may be stored in another encoding than UTF-8.
    if (ext_of(name) == "xml") {
      builder.add_xml(name, bytes);
    } else {
      builder.add_binary(name, bytes);
    }
    // Looked up for parts that were copied: the continue above skips this too, so a dropped slide
    // leaves no content type behind for a part that is not there.
    if (auto type = bundle.content_type_overrides.find(name); type != bundle.content_type_overrides.end())
      builder.set_ct_override(name, type->second);
  }
  // Pictures are counted from 0 and media_part_name adds one, unlike the charts below, which are
  // counted from 1 already.
  for (std::size_t i = 0; i < in.registry.images.size(); ++i) {
    const RegisteredImage& image = in.registry.images[i];
    builder.add_binary(media_part_name(kPackageMediaPrefix, i, image.extension), image.bytes);
  }
  // The workbooks get their type by extension, so a deck without charts declares no xlsx type of
  // its own.
  if (!deck.charts.empty()) builder.set_ct_default("xlsx", std::string(kPackageCtWorkbook));
  // A chart is three parts that must share one number. For n = 2 they are
  // ppt/charts/oxv_chart2.xml, ppt/charts/_rels/oxv_chart2.xml.rels and
  // ppt/embeddings/oxv_Microsoft_Excel_Worksheet2.xlsx, with the relationships naming that
  // workbook.
  for (std::size_t n = 1; n <= deck.charts.size(); ++n) {
    const std::string chart = chart_part_name(kPackageMediaPrefix, n);
    builder.add_xml(chart, deck.charts[n - 1].xml);
    builder.set_ct_override(chart, std::string(kPackageCtChart));
    builder.add_xml(chart_rels_part_name(kPackageMediaPrefix, n),
                    chart::render_chart_relationships(workbook_file_name(kPackageMediaPrefix, n)));
    builder.add_binary(embedding_part_name(kPackageMediaPrefix, n), deck.charts[n - 1].workbook);
  }
  // Slides carry no prefix: they take the plain names slide1.xml, slide2.xml and so on, counted as
  // slide_count was given to the presentation spec.
  for (uint32_t n = 1; n <= slide_count; ++n) {
    const std::string slide = fmt::format("ppt/slides/slide{}.xml", n);
    builder.add_xml(slide, deck.slides[n - 1]);
    builder.set_ct_override(slide, std::string(kPackageCtSlide));
    builder.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n), deck.slide_rels[n - 1]);
  }
  // Validation runs once everything is added, and its findings are joined into one message.
  if (auto valid = builder.validate(); !valid)
    return oxv::fail(fmt::format("template package invalid: {}", fmt::join(valid.error(), "; ")));
  return builder;
}

// Whether reopening the ZIP bytes the builder writes gives back exactly its parts and the content types
// it writes: names the writer takes and the reader keeps, each once, within the read limits.
bool package_reads_back_as_built(const PackageBuilder& builder, std::size_t content_types_size) {
  constexpr std::string_view kTypes = "[Content_Types].xml";
  // The extra one is the content types entry, which is not among the builder's parts.
  if (builder.parts.size() + 1 > kMaxPackageEntries) return false;
  // Starting with the content types name makes a part of that name count as a duplicate. The set
  // holds views into the part names, so the builder must not change while it is in use.
  std::set<std::string_view> names = {kTypes};
  uint64_t total = content_types_size;
  for (const PackagePart& part : builder.parts) {
    const std::string& name = part.name;
    // A ZIP entry stores its name length in 16 bits, hence the limit of 0xFFFF, and a trailing
    // slash marks a folder. The insert sits in this condition to reject a repeated name.
    if (name.empty() || name.size() > 0xFFFF || name.back() == '/' || !oxv::text::is_valid_utf8(name) ||
        is_unsafe_part_name(name) || !names.insert(name).second || part.bytes.size() > kMaxPackagePartBytes)
      return false;
    total += part.bytes.size();
  }
  return total <= kMaxPackageExpandedBytes;
}

// Puts the bytes in place through a temporary sibling and a rename, with the caller's texts for a folder
// that cannot be made and a file that cannot be written.
template <class DirError, class WriteError>
oxv::Status package_write(const std::filesystem::path& path, std::string_view bytes, DirError&& dir_error,
                          WriteError&& write_error) {
  // A bare file name such as deck.pptx has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // A folder that already exists sets no error here.
    if (ec) return oxv::fail(dir_error(ec.message()));
  }
  // A failure or crash mid-write never truncates the user's earlier deck.
  auto written = oxv::fs::write_atomic(path, bytes);
  if (!written) return oxv::fail(write_error(written.error().cause));
  return {};
}

}  // namespace

// An empty callback means the run cannot be cancelled; the first test also keeps an empty
// std::function from being called, which would throw. Stage "package-media" gives
// "ppt_render_cancelled:package-media".
oxv::Status check_cancel(const CancelCallback& cancel, std::string_view stage) {
  if (cancel && cancel()) return oxv::fail(fmt::format("ppt_render_cancelled:{}", stage));
  return {};
}

std::string slide_with_transition(std::string_view slide_xml, const std::optional<std::string>& transition) {
  // No transition, or one other than "fade", returns the slide as it came.
  if (!transition || *transition != "fade") return std::string(slide_xml);
  // The slide schema fixes the order of child elements: the transition follows the colour map
  // override and precedes the timing.
  constexpr std::string_view kAfter = "</p:clrMapOvr>";
  // The first occurrence, found with memmem: a slide is dense with '<', where a search that starts from
  // the first character stops at every one.
  const void* found = ::memmem(slide_xml.data(), slide_xml.size(), kAfter.data(), kAfter.size());
  std::size_t at = found ? static_cast<std::size_t>(static_cast<const char*>(found) - slide_xml.data()) : std::string_view::npos;
  if (at != std::string_view::npos) {
    at += kAfter.size();
  } else {
    // Without a closing override tag, for instance when the element is self-closed or absent, the
    // transition goes right before the end of the slide. The search runs backwards because that
    // tag stands at the end.
    at = slide_xml.rfind("</p:sld>");
    if (at == std::string_view::npos) return std::string(slide_xml);
  }
  // The position splits the slide into two untouched halves around the inserted element, and the
  // reserved size is exactly that of the result.
  std::string out;
  out.reserve(slide_xml.size() + kFadeTransitionXml.size());
  out.append(slide_xml.substr(0, at));
  out.append(kFadeTransitionXml);
  out.append(slide_xml.substr(at));
  return out;
}

namespace {

// The parts of a deck without template in their fixed entry order, each handed to `add(name, bytes,
// stored)`, with the cancel points between them: a part made here comes as a std::string the callee may
// take, one the inputs hold as a view or a const reference.
template <class Add>
oxv::Status builtin_parts(const PackageInputs& in, const CancelCallback& cancel, Add&& add) {
  const RenderedDeck& deck = in.deck;
  const auto slide_count = static_cast<uint32_t>(std::min(deck.slides.size(), deck.slide_rels.size()));
  // One extension per picture, repeats included, in registry order.
  std::vector<std::string> extensions;
  for (const auto& image : in.registry.images) extensions.push_back(image.extension);

  PresentationSpec spec = PresentationSpec::builtin(slide_count);
  spec.transition = in.transition;
  // The content types go first, so they are worked out from the picture extensions and the slide
  // and chart counts before those parts are handed over. These inputs must match what the loops
  // below add.
  OXV_TRY_VOID(add("[Content_Types].xml",
                   content_types(extensions, slide_count, static_cast<uint32_t>(deck.charts.size())), false));
  OXV_TRY_VOID(add("_rels/.rels", kPackageRelsXml, false));
  OXV_TRY_VOID(add("ppt/presentation.xml", presentation_xml_with(spec), false));
  OXV_TRY_VOID(add("ppt/_rels/presentation.xml.rels", presentation_rels(slide_count), false));
  OXV_TRY_VOID(add("ppt/theme/theme1.xml", in.theme.to_xml(), false));
  OXV_TRY_VOID(add("ppt/slideMasters/slideMaster1.xml", kBuiltinMasterXml, false));
  OXV_TRY_VOID(add("ppt/slideMasters/_rels/slideMaster1.xml.rels", kBuiltinMasterRelsXml, false));
  OXV_TRY_VOID(add("ppt/slideLayouts/slideLayout1.xml", kBuiltinLayoutXml, false));
  OXV_TRY_VOID(add("ppt/slideLayouts/_rels/slideLayout1.xml.rels", kBuiltinLayoutRelsXml, false));
  for (std::size_t i = 0; i < in.registry.images.size(); ++i) {
    OXV_TRY_VOID(check_cancel(cancel, "package-media"));
    const RegisteredImage& image = in.registry.images[i];
    // The empty prefix gives plain names such as ppt/media/image1.png; there are no template parts
    // to collide with.
    OXV_TRY_VOID(add(media_part_name("", i, image.extension), image.bytes, true));
  }
  for (std::size_t n = 1; n <= deck.charts.size(); ++n) {
    OXV_TRY_VOID(check_cancel(cancel, "package-charts"));
    OXV_TRY_VOID(add(chart_part_name("", n), deck.charts[n - 1].xml, false));
    OXV_TRY_VOID(add(chart_rels_part_name("", n), chart::render_chart_relationships(workbook_file_name("", n)), false));
    OXV_TRY_VOID(add(embedding_part_name("", n), deck.charts[n - 1].workbook, true));
  }
  for (uint32_t n = 1; n <= slide_count; ++n) {
    OXV_TRY_VOID(check_cancel(cancel, "package-slides"));
    // The slide gets its transition here, at packaging time, so the rendered deck itself stays
    // unchanged.
    OXV_TRY_VOID(add(fmt::format("ppt/slides/slide{}.xml", n), slide_with_transition(deck.slides[n - 1], in.transition),
                     false));
    OXV_TRY_VOID(add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n), deck.slide_rels[n - 1], false));
  }
  return {};
}

// The notes the outline pages ask for, by 0-based page; see apply_speaker_notes.
oxv::Result<std::vector<std::pair<std::size_t, std::string>>> outline_notes(const oxv::Json& outline,
                                                                            const tmpl::TemplateBundle* bundle,
                                                                            const TemplateOptions* options) {
  // The built-in road passes null for both pointers, so there a page without notes simply has
  // none.
  const bool from_sources = bundle && options && options->clone_slides;
  std::vector<std::pair<std::size_t, std::string>> notes;
  // An outline that is not an array, such as the null one write_template_deck passes when the
  // request has none, asks for no notes.
  if (outline.is_array()) {
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const oxv::Json* value = member(outline[i], "notes");
      std::optional<std::string> text;
      // Any string counts as the page's own answer, even a blank one: it is dropped further down,
      // but it still keeps the source slide's notes from being used. An absent or null value falls
      // through to the source slide.
      if (value && value->is_string()) {
        text = value->get_ref<const std::string&>();
      } else if (value && !value->is_null()) {
        // The message counts pages from 1, while the returned list counts from 0. The first wrong
        // page ends the whole call.
        return oxv::fail(fmt::format("notes_invalid: page {} notes must be a string", i + 1));
      } else if (from_sources) {
        text = package_source_slide_notes(*bundle, member(outline[i], "source_slide"));
      }
      // The page index is kept with the text, so gaps survive: notes on the first and third pages
      // give indexes 0 and 2.
      if (text && !is_blank(*text)) notes.emplace_back(i, std::move(*text));
    }
  }
  return notes;
}

oxv::Status add_notes(PptxDocument& doc, const std::vector<std::pair<std::size_t, std::string>>& notes) {
  // The text the deck editing operation gives a failed notes edit.
  if (auto set = edit::set_notes_of_slides(doc, notes); !set) return oxv::fail("edit_failed: " + set.error());
  return {};
}

}  // namespace

oxv::Result<std::string> build_builtin_package(const PackageInputs& in, const CancelCallback& cancel) {
  OXV_TRY_VOID(check_cancel(cancel, "package"));
  auto zip = oxv::zip::Writer::to_memory();
  // The callback takes both views and strings, and its first error ends builtin_parts.
  OXV_TRY_VOID(builtin_parts(in, cancel, [&](const std::string& name, const auto& bytes, bool stored) {
    return pkg_entry(zip, name, bytes, stored);
  }));
  // Finishing completes the archive, so it has to come before the bytes are taken.
  if (auto finished = zip.finish(); !finished) return oxv::fail(fmt::format("zip finish failed: {}", finished.error()));
  return zip.take_bytes();
}

oxv::Result<std::string> build_builtin_package_with_notes(const PackageInputs& in, const oxv::Json& outline,
                                                          const CancelCallback& cancel) {
  auto notes = outline_notes(outline, nullptr, nullptr);
  // Wrong notes do not fail at once. The package is built first, so a cancel or packaging error is
  // reported ahead of the notes error, in the same order as building and then calling
  // apply_speaker_notes.
  if (!notes || notes->empty()) {
    OXV_TRY(std::string bytes, build_builtin_package(in, cancel));
    if (!notes) return oxv::fail(notes.error());
    return bytes;
  }
  // This road does not go through build_builtin_package, so it needs that function's first cancel
  // point itself.
  OXV_TRY_VOID(check_cancel(cancel, "package"));
  // The parts go into a document in memory, as reopening the package would give them, so the notes are
  // added and the package compressed once.
  PptxDocument doc;
  uint64_t expanded = 0;
  bool within_read_limits = true;
  // Parts made for the package are moved into the document, the others copied.
  OXV_TRY_VOID(builtin_parts(in, cancel, [&](const std::string& name, auto&& bytes, bool) -> oxv::Status {
    // Must be read before the forward below, which may move the string away and leave its size
    // meaningless.
    const std::size_t size = std::string_view(bytes).size();
    expanded += size;
    within_read_limits = within_read_limits && size <= kMaxPackagePartBytes;
    doc.parts.insert_or_assign(name, std::string(std::forward<decltype(bytes)>(bytes)));
    return {};
  }));
  // A package that reopening would refuse takes that road, so that it fails as it always did.
  if (!within_read_limits || expanded > kMaxPackageExpandedBytes || doc.parts.size() > kMaxPackageEntries) {
    // Drops the collected parts before the package is built again, so both copies are not held at
    // once.
    doc = PptxDocument();
    // The cancel points were passed in the first run over the parts, so this second run gets a
    // callback that does not stop it.
    OXV_TRY(std::string bytes, build_builtin_package(in, [] { return false; }));
    return apply_speaker_notes(std::move(bytes), outline);
  }
  // The parts were put in directly, so the slide list has to be derived from them before notes can
  // be placed by page.
  OXV_TRY_VOID(doc.rescan_slides());
  OXV_TRY_VOID(add_notes(doc, *notes));
  return doc.to_bytes();
}

oxv::Result<std::string> apply_speaker_notes(std::string bytes, const oxv::Json& outline,
                                             const tmpl::TemplateBundle* bundle, const TemplateOptions* options) {
  OXV_TRY(auto notes, outline_notes(outline, bundle, options));
  // Returns before the package is opened, so a deck without notes is not unpacked and compressed a
  // second time.
  if (notes.empty()) return bytes;
  OXV_TRY(PptxDocument doc, PptxDocument::from_bytes(bytes));
  OXV_TRY_VOID(add_notes(doc, notes));
  return doc.to_bytes();
}

oxv::Status write_template_deck(const TemplatePackageInputs& inputs, const oxv::Json& resolved,
                                const std::filesystem::path& output, const CancelCallback& cancel) {
  OXV_TRY_VOID(check_cancel(cancel, "template-package"));
  // Nothing has been written yet, so a failed package leaves whatever is at the output path alone.
  auto builder = package_template_builder(inputs);
  if (!builder) return oxv::fail(fmt::format("template-package-failed: {}", builder.error()));
  // Static and null: it gives the reference below something to bind to when the request has no
  // outline, and reads as an outline without notes.
  static const oxv::Json kNoOutline;
  const oxv::Json* outline_ptr = member(resolved, "outline");
  const oxv::Json& outline = outline_ptr ? *outline_ptr : kNoOutline;
  std::string bytes;
  // With speaker notes the parts go into a document in memory, as reopening the package would give them,
  // so the notes are added and the package compressed once; the bytes are those of writing the package
  // and adding the notes to it, which is the road taken wherever reopening could read it otherwise.
  auto notes = outline_notes(outline, &inputs.bundle, &inputs.options);
  // Taken while the builder still owns its parts, since they may be moved out below.
  std::string types = builder->content_types_xml();
  PptxDocument doc;
  // A notes error is not returned here. It makes this false, and apply_speaker_notes meets the
  // same error again once the package has been built.
  bool in_document = notes && !notes->empty() && package_reads_back_as_built(*builder, types.size());
  if (in_document) {
    doc.parts.emplace("[Content_Types].xml", std::move(types));
    // From here the builder's parts are emptied, so it cannot build a ZIP unless it is made anew.
    for (PackagePart& part : builder->parts) doc.parts.emplace(std::move(part.name), std::move(part.bytes));
    OXV_TRY_VOID(doc.rescan_slides());
    // One listed slide without its part is enough to turn the flag off for good.
    for (const auto& slide : doc.slides) in_document = in_document && doc.parts.contains(slide);
    // A slide the presentation lists without its part would be read differently: the builder is made again.
    if (!in_document) builder = package_template_builder(inputs);
    if (!builder) return oxv::fail(fmt::format("template-package-failed: {}", builder.error()));
  }
  if (in_document) {
    OXV_TRY_VOID(add_notes(doc, *notes));
    OXV_TRY(bytes, doc.to_bytes());
  } else {
    auto packaged = std::move(*builder).build_zip();
    if (!packaged) return oxv::fail(fmt::format("template-package-failed: {}", packaged.error()));
    OXV_TRY(bytes, apply_speaker_notes(std::move(*packaged), outline, &inputs.bundle, &inputs.options));
  }
  // The last point at which a cancel leaves the output path untouched.
  OXV_TRY_VOID(check_cancel(cancel, "template-write"));
  // Checked after the package is complete and right before the write, so a refusal costs the work
  // done but leaves an earlier deck in place.
  if (auto refused = refuse_template_contract(resolved)) return oxv::fail(std::move(*refused));
  return package_write(
      output, bytes,
      [&](const std::string& e) { return fmt::format("create {}: {}", oxv::text::quoted(output.parent_path().string()), e); },
      [&](const std::string& e) { return fmt::format("write {}: {}", oxv::text::quoted(output.string()), e); });
}

// Uses fixed messages without the path, unlike write_template_deck, which quotes it.
oxv::Status write_deck_file(const std::filesystem::path& path, std::string_view bytes) {
  return package_write(
      path, bytes, [](const std::string& e) { return fmt::format("create output dir failed: {}", e); },
      [](const std::string& e) { return fmt::format("write pptx failed: {}", e); });
}

}  // namespace pptx_gen::engine
