/*
 * Turns report JSON into a ReportSpec and turns locators back into JSON or display text. The
 * record_fields tables tie each JSON key to a member and say whether it may be missing. A locator
 * instead goes through its Codec, which reads the "kind" tag and then hands the same object to the
 * table of the chosen variant. ClaimLocator's variant order is a shared rule: matching_kind and
 * to_json index their arrays by it.
 */
#include "report_writer/report_spec.h"

#include <fmt/format.h>

#include "common/text.h"

namespace report_writer {

namespace {

// The locator's variants in order, as "kind" names them.
enum class LocatorKind { page, docx_block, sheet_range, image };

// These tags are not the words of SourceKind: a locator into a PDF is tagged "page", while the
// source's own kind reads "pdf".
const oxv::EnumWords<LocatorKind>& enum_words(oxv::Of<LocatorKind>) {
  static const oxv::EnumWords<LocatorKind> words{{LocatorKind::page, "page"},
                                                 {LocatorKind::docx_block, "docx_block"},
                                                 {LocatorKind::sheet_range, "sheet_range"},
                                                 {LocatorKind::image, "image"}};
  return words;
}

// Reads into a local V and assigns it last, so a failed read leaves out as it was. The source is
// the whole tagged object, in which V's keys stand next to "kind".
template <class V>
oxv::Status spec_read_variant(oxv::record_detail::Source source, ClaimLocator& out) {
  V variant{};
  OXV_TRY_VOID(record_fields(oxv::Of<V>{}).read(source, variant));
  out.value = std::move(variant);
  return {};
}

oxv::Status spec_read_locator(oxv::record_detail::Source s, ClaimLocator& out) {
  using oxv::record_detail::Source;
  if (!s.value.is_object()) {
    return oxv::fail(oxv::record_detail::invalid_type(s.value, "internally tagged enum ClaimLocator"));
  }
  const oxv::Json* tag = nullptr;
  // Goes on after the first match, so that a second "kind" among the items is an error instead of
  // one of the two quietly choosing the variant.
  for (const auto& [key, item] : s.value.items()) {
    if (key != "kind") continue;
    if (tag) return oxv::fail("duplicate field `kind`");
    tag = &item;
  }
  if (!tag) return oxv::fail("missing field `kind`");
  LocatorKind kind{};
  OXV_TRY_VOID(enum_words(oxv::Of<LocatorKind>{}).read(Source{*tag, s.repeats}, kind));
  // There is no default label, so a compiler can warn when a new LocatorKind has no case. Every
  // case returns; the line after the switch serves only a value outside the enumerators.
  switch (kind) {
    case LocatorKind::page: return spec_read_variant<ClaimLocator::Page>(s, out);
    case LocatorKind::docx_block: return spec_read_variant<ClaimLocator::DocxBlock>(s, out);
    case LocatorKind::sheet_range: return spec_read_variant<ClaimLocator::SheetRange>(s, out);
    case LocatorKind::image: return spec_read_variant<ClaimLocator::Image>(s, out);
  }
  return oxv::fail("missing field `kind`");
}

}  // namespace

std::optional<SourceKind> SourceKind::from_path(std::string_view path) {
  // Only the last dot counts, wherever it stands: "a/b.PDF" gives "pdf", "v1.2/report" gives
  // "2/report" and so no kind, and a bare "pdf" is taken whole and matches.
  const std::size_t dot = path.rfind('.');
  const std::string ending = oxv::text::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (ending == "pdf") return SourceKind::pdf;
  if (ending == "docx") return SourceKind::docx;
  if (ending == "xlsx") return SourceKind::xlsx;
  if (ending == "png" || ending == "jpg" || ending == "jpeg" || ending == "webp") return SourceKind::image;
  return std::nullopt;
}

std::string_view SourceKind::text() const { return enum_words(oxv::Of<SourceKind>{}).word(*this); }

oxv::Result<SourceKind> SourceRef::effective_kind() const {
  // A declared kind wins even over a path that says otherwise: kind "pdf" with "x.docx" is a pdf.
  if (kind) return *kind;
  if (auto from_path = SourceKind::from_path(path)) return *from_path;
  return oxv::fail("report_unknown_source_kind: 无法从路径推断来源类型：" + path);
}

std::string ClaimLocator::display() const {
  // One overload for each variant: std::visit does not compile if a new variant lacks one, unlike
  // the index arrays below.
  struct Show {
    std::string operator()(const Page& p) const { return fmt::format("第{}页", p.page); }
    std::string operator()(const DocxBlock& b) const { return fmt::format("文档块{}", b.block); }
    std::string operator()(const SheetRange& r) const { return r.sheet + "!" + r.range; }
    std::string operator()(const Image& i) const { return fmt::format("{}×{}", i.width, i.height); }
  };
  return std::visit(Show{}, value);
}

SourceKind ClaimLocator::matching_kind() const {
  // Must follow the order of ClaimLocator::Variant: a SheetRange has index 2 and gives xlsx.
  // Reordering the variants would still compile but return wrong kinds, and a fifth variant needs
  // a fifth entry.
  static constexpr SourceKind kKinds[] = {SourceKind::pdf, SourceKind::docx, SourceKind::xlsx, SourceKind::image};
  return kKinds[value.index()];
}

oxv::Json ClaimLocator::to_json() const {
  // In variant order, and with the same words as the LocatorKind table, or a written locator could
  // not be read back.
  static constexpr std::string_view kNames[] = {"page", "docx_block", "sheet_range", "image"};
  oxv::Json out = oxv::Json::object();
  out["kind"] = kNames[value.index()];
  const oxv::Json fields = std::visit([](const auto& v) { return oxv::encode(v); }, value);
  // Copied after the tag, so Page{3} becomes {"kind":"page","page":3}. A variant field named
  // "kind" would overwrite the tag, so none may have that name.
  for (const auto& [key, item] : fields.items()) out[key] = item;
  return out;
}

const oxv::EnumWords<SourceKind>& enum_words(oxv::Of<SourceKind>) {
  static const oxv::EnumWords<SourceKind> words{
      {SourceKind::pdf, "pdf"}, {SourceKind::docx, "docx"}, {SourceKind::xlsx, "xlsx"}, {SourceKind::image, "image"}};
  return words;
}

// The string is the JSON key and the member pointer is where its value lands. Renaming a member
// leaves the format alone; changing the string breaks specs already written. The same goes for the
// tables below.
const oxv::Record<ClaimLocator::Page>& record_fields(oxv::Of<ClaimLocator::Page>) {
  using P = ClaimLocator::Page;
  static const oxv::Record<P> record("Page", {}, oxv::required("page", &P::page));
  return record;
}

const oxv::Record<ClaimLocator::DocxBlock>& record_fields(oxv::Of<ClaimLocator::DocxBlock>) {
  using B = ClaimLocator::DocxBlock;
  static const oxv::Record<B> record("DocxBlock", {}, oxv::required("block", &B::block));
  return record;
}

// Both keys are required, and the range stays plain text: nothing here checks that it names cells.
const oxv::Record<ClaimLocator::SheetRange>& record_fields(oxv::Of<ClaimLocator::SheetRange>) {
  using R = ClaimLocator::SheetRange;
  static const oxv::Record<R> record("SheetRange", {}, oxv::required("sheet", &R::sheet),
                                     oxv::required("range", &R::range));
  return record;
}

const oxv::Record<ClaimLocator::Image>& record_fields(oxv::Of<ClaimLocator::Image>) {
  using I = ClaimLocator::Image;
  static const oxv::Record<I> record("Image", {}, oxv::required("width", &I::width),
                                     oxv::required("height", &I::height));
  return record;
}

// A missing sha256 stays an empty string, while a missing kind stays nullopt, which effective_kind
// needs to know that it must turn to the path.
const oxv::Record<SourceRef>& record_fields(oxv::Of<SourceRef>) {
  using S = SourceRef;
  static const oxv::Record<S> record("SourceRef", {}, oxv::required("path", &S::path),
                                     oxv::defaulted("sha256", &S::sha256), oxv::optional("kind", &S::kind));
  return record;
}

// A section without claims decodes and renders as its heading alone. The optional conclusion keeps
// "not given" apart from an empty text.
const oxv::Record<Section>& record_fields(oxv::Of<Section>) {
  using S = Section;
  static const oxv::Record<S> record("Section", {}, oxv::required("id", &S::id), oxv::required("heading", &S::heading),
                                     oxv::defaulted("claims", &S::claims), oxv::optional("conclusion", &S::conclusion));
  return record;
}

// The section may be missing as far as decoding goes, but it is then empty and validate refuses
// the claim. A missing source_text likewise reads as an empty quote.
const oxv::Record<Claim>& record_fields(oxv::Of<Claim>) {
  using C = Claim;
  static const oxv::Record<C> record("Claim", {}, oxv::required("id", &C::id), oxv::defaulted("section", &C::section),
                                     oxv::required("statement", &C::statement), oxv::required("source", &C::source),
                                     oxv::required("locator", &C::locator),
                                     oxv::defaulted("source_text", &C::source_text));
  return record;
}

// Only the title is required. {"title":"T"} decodes with three empty lists, and validate then
// answers with report_sources_required rather than the decoder naming a missing key.
const oxv::Record<ReportSpec>& record_fields(oxv::Of<ReportSpec>) {
  using R = ReportSpec;
  static const oxv::Record<R> record("ReportSpec", {}, oxv::required("title", &R::title),
                                     oxv::defaulted("sources", &R::sources), oxv::defaulted("sections", &R::sections),
                                     oxv::defaulted("claims", &R::claims));
  return record;
}

// Checks shape only. Whether ids refer to something that exists, and the size limits, are left to
// validate.
oxv::Result<ReportSpec> read_report_spec(const oxv::Json& value) { return oxv::decode<ReportSpec>(value); }

oxv::Result<ReportSpec> read_report_spec_text(std::string_view text) { return oxv::decode_text<ReportSpec>(text); }

}  // namespace report_writer

namespace oxv::record_detail {

using report_writer::ClaimLocator;

// The specialisation has to live in the codec's namespace, yet it can call spec_read_locator from
// the unnamed namespace above because both are in the same translation unit.
Status Codec<ClaimLocator>::read(Source s, ClaimLocator& out, std::string_view) {
  return report_writer::spec_read_locator(s, out);
}

// Shares to_json with the report manifest, so a locator has one JSON form in both places.
Json Codec<ClaimLocator>::write(const ClaimLocator& v) { return v.to_json(); }

}  // namespace oxv::record_detail
