/*
 * Maps the web enumerations and records to the words and field names they have in JSON. Each
 * overload hands the shared record code the table for one type, and the render reader at the end
 * decodes the worker's output through the render table, whose image and link lists rely on the two
 * candidate tables. The tables are function-local statics, built on the first call and kept for
 * the program's life, so the returned references stay valid.
 */
#include "web_research/records.h"

namespace web_research {

const oxv::EnumWords<FetchFormat>& enum_words(oxv::Of<FetchFormat>) {
  static const oxv::EnumWords<FetchFormat> words{
      {FetchFormat::markdown, "markdown"}, {FetchFormat::text, "text"}, {FetchFormat::html, "html"}};
  return words;
}

const oxv::EnumWords<RenderMode>& enum_words(oxv::Of<RenderMode>) {
  // Two words differ from their enumerators: automatic is written "auto" and static_only is
  // written "static".
  static const oxv::EnumWords<RenderMode> words{
      {RenderMode::automatic, "auto"}, {RenderMode::static_only, "static"}, {RenderMode::browser, "browser"}};
  return words;
}

const oxv::Record<LinkCandidate>& record_fields(oxv::Of<LinkCandidate>) {
  using L = LinkCandidate;
  static const oxv::Record<L> record("LinkCandidate", {}, oxv::required("url", &L::url), oxv::required("text", &L::text));
  return record;
}

const oxv::Record<ImageCandidate>& record_fields(oxv::Of<ImageCandidate>) {
  using I = ImageCandidate;
  static const oxv::Record<I> record("ImageCandidate", {}, oxv::required("url", &I::url),
                                     oxv::required("alt", &I::alt), oxv::optional("width", &I::width),
                                     oxv::optional("height", &I::height), oxv::required("extraction", &I::extraction));
  return record;
}

const oxv::Record<BrowserRenderResult>& record_fields(oxv::Of<BrowserRenderResult>) {
  using B = BrowserRenderResult;
  // review_not_shielded has no entry here, which keeps the program's own note apart from the
  // worker's fields; an entry would let worker output name it.
  static const oxv::Record<B> record(
      "BrowserRenderResult", {}, oxv::required("url", &B::url), oxv::optional("status", &B::status),
      oxv::required("title", &B::title), oxv::required("text", &B::text), oxv::required("html", &B::html),
      oxv::optional("aria_snapshot", &B::aria_snapshot), oxv::required("images", &B::images),
      oxv::required("links", &B::links), oxv::required("canvas_screenshots", &B::canvas_screenshots),
      oxv::optional("diagnostic_screenshot", &B::diagnostic_screenshot),
      oxv::required("network_requests", &B::network_requests), oxv::required("runtime", &B::runtime));
  return record;
}

oxv::Result<BrowserRenderResult> read_browser_render_result(std::string_view output) {
  return oxv::decode_text<BrowserRenderResult>(output);
}

}  // namespace web_research
