// Small decks for the native edit tests: the package frame of the engine's test decks with slides and
// notes pages written here shape by shape, so each test shows exactly the XML that decides a slot.
#pragma once
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pptx-core/pptx_gen/pptx_test_deck.h"

namespace native_test {

inline constexpr const char* kNs =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

// One run; size 0 leaves the size out.
inline std::string run(const std::string& text, int size = 2400) {
  const std::string props = size > 0 ? fmt::format(R"(<a:rPr lang="en-US" sz="{}"/>)", size) : R"(<a:rPr lang="en-US"/>)";
  return "<a:r>" + props + "<a:t>" + text + "</a:t></a:r>";
}

inline std::string field(const std::string& text) {
  return R"(<a:fld id="{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}" type="slidenum"><a:rPr lang="en-US" sz="1200"/><a:t>)" +
         text + "</a:t></a:fld>";
}

// A text box; `placeholder` adds a p:ph of that type.
inline std::string shape(int id, const std::string& name, const std::string& paragraph_content, long width = 8000000,
                         const std::string& placeholder = "") {
  const std::string ph = placeholder.empty() ? "<p:nvPr/>" : fmt::format(R"(<p:nvPr><p:ph type="{}"/></p:nvPr>)", placeholder);
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/>{}</p:nvSpPr>)", id, name, ph) +
         fmt::format(R"(<p:spPr><a:xfrm><a:off x="600000" y="600000"/><a:ext cx="{}" cy="1400000"/></a:xfrm>)", width) +
         R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr wrap="square"/><a:lstStyle/><a:p>)" +
         paragraph_content + "</a:p></p:txBody></p:sp>";
}

inline std::string slide(const std::string& shapes) {
  return std::string(pptx_test::kDecl) + "<p:sld " + kNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() + shapes +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

inline std::string notes(const std::string& shapes) {
  return std::string(pptx_test::kDecl) + "<p:notes " + kNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() + shapes +
         "</p:spTree></p:cSld></p:notes>";
}

struct DeckParts {
  std::vector<std::string> slides;                // slide XML, in order
  std::map<int, std::string> notes_of;            // 1-based slide -> notes part name
  std::map<std::string, std::string> notes_xml;   // notes part name -> XML
  std::vector<std::pair<std::string, std::string>> extra;  // more entries, appended
};

// The deck archive: the test frame's parts with these slides, notes relationships and parts.
inline std::string deck(const DeckParts& parts) {
  std::vector<std::string> placeholders(parts.slides.size(), "x");
  auto entries = pptx_test::entries_of(pptx_test::deck_bytes(placeholders));
  for (auto& [name, data] : entries) {
    for (std::size_t i = 0; i < parts.slides.size(); ++i) {
      if (name == fmt::format("ppt/slides/slide{}.xml", i + 1)) data = parts.slides[i];
      auto notes = parts.notes_of.find(static_cast<int>(i + 1));
      if (notes != parts.notes_of.end() && name == fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1)) {
        const std::string target = "../notesSlides/" + std::filesystem::path(notes->second).filename().string();
        data.insert(data.rfind("</Relationships>"),
                    R"(<Relationship Id="rId90" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide" Target=")" +
                        target + R"("/>)");
      }
    }
  }
  for (const auto& [name, xml] : parts.notes_xml) entries.emplace_back(name, xml);
  for (const auto& entry : parts.extra) entries.push_back(entry);
  return pptx_test::zip_of(entries);
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace native_test
