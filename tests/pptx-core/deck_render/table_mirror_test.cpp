// The converter's copy of right-to-left tables: columns mirrored, merged cells moved as one, everything
// else as written.
#include <gtest/gtest.h>

#include <string>

#include "deck_render/table_mirror.h"

namespace {

// The a and p prefixes are bound here, so the fragments the helpers below build parse only once
// they are wrapped by slide().
const std::string kSlideOpen =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)";
const std::string kSlideClose = "</p:spTree></p:cSld></p:sld>";

// `attrs` is pasted straight after the tag name, so it has to begin with a space, as in (
// rowSpan="2"). The text goes in unescaped. The paragraph's own algn="r" rtl="1" is the same in
// inputs and expected outputs: mirroring a table must not touch the direction of its paragraphs.
std::string cell(const std::string& text, const std::string& attrs = "") {
  return "<a:tc" + attrs + R"(><a:txBody><a:bodyPr/><a:p><a:pPr algn="r" rtl="1"/><a:r><a:t>)" + text +
         "</a:t></a:r></a:p></a:txBody><a:tcPr/></a:tc>";
}

std::string grid(const std::vector<int>& widths) {
  std::string out = "<a:tblGrid>";
  for (int w : widths) out += "<a:gridCol w=\"" + std::to_string(w) + "\"/>";
  return out + "</a:tblGrid>";
}

// Each entry of `rows` is one row's cells already joined into a string, which lets a case put
// white space or a foreign element between them. The frame's offset and size are fixed whatever
// the widths add up to, so an expected output also demands that the frame stays as written.
std::string table(const std::string& tbl_pr, const std::vector<int>& widths, const std::vector<std::string>& rows) {
  std::string out = R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="5" name="T"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>)"
                    R"(<p:xfrm><a:off x="0" y="0"/><a:ext cx="6000" cy="600"/></p:xfrm><a:graphic>)"
                    R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl>)" +
                    tbl_pr + grid(widths);
  for (const auto& r : rows) out += R"(<a:tr h="300">)" + r + "</a:tr>";
  return out + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

std::string slide(const std::string& shapes) { return kSlideOpen + shapes + kSlideClose; }

TEST(TableMirror, MirrorsTheColumnsOfRightToLeftTables) {
  // The flag is rewritten to "0" in place, not removed, and the other attributes keep their order.
  // With the columns already reversed, a flag left on would ask for right-to-left order a second
  // time.
  const std::string rtl = R"(<a:tblPr firstRow="1" rtl="1"/>)", mirrored = R"(<a:tblPr firstRow="1" rtl="0"/>)";
  const std::string ltr = R"(<a:tblPr firstRow="1"/>)";
  // Column 1 is 1000 wide; rows of three cells, the second row's first cell spans two rows.
  const std::string plain_rows[] = {cell("A1") + cell("B1") + cell("C1"),
                                    cell("A2", R"( rowSpan="2")") + cell("B2") + cell("C2"),
                                    cell("A3", R"( vMerge="1")") + cell("B3") + cell("C3")};
  // rowSpan and vMerge travel with their cells: both move from the first column to the last, so
  // the vertical merge still lines up.
  const std::string plain_mirrored[] = {cell("C1") + cell("B1") + cell("A1"),
                                        cell("C2") + cell("B2") + cell("A2", R"( rowSpan="2")"),
                                        cell("C3") + cell("B3") + cell("A3", R"( vMerge="1")")};
  // "A" covers columns 1 and 2, the hMerge cell being its continuation. Reversing cell by cell
  // would give C, hMerge, A, with the continuation ahead of its origin; the pair has to move as a
  // block, giving C, A, hMerge.
  const std::string spanned = cell("A", R"( gridSpan="2")") + cell("", R"( hMerge="1")") + cell("C");
  const std::string spanned_mirrored = cell("C") + cell("A", R"( gridSpan="2")") + cell("", R"( hMerge="1")");
  // The same merge at the other end: columns 2 and 3 become 1 and 2, and "A" goes last.
  const std::string spanned_end = cell("A") + cell("B", R"( gridSpan="2")") + cell("", R"( hMerge="1")");
  const std::string spanned_end_mirrored = cell("B", R"( gridSpan="2")") + cell("", R"( hMerge="1")") + cell("A");
  // Left open on purpose: the group case appends the closing tag after its table.
  const std::string group_open =
      R"(<p:grpSp><p:nvGrpSpPr><p:cNvPr id="9" name="G"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>)";
  struct Case {
    std::string name;
    std::string xml;
    // std::nullopt stands for "nothing to mirror", which is distinct from getting the input back
    // as a string. Malformed XML expects it too.
    std::optional<std::string> want;
  } cases[] = {
      {"plain", slide(table(rtl, {1000, 2000, 3000}, {plain_rows[0], plain_rows[1], plain_rows[2]})),
       slide(table(mirrored, {3000, 2000, 1000}, {plain_mirrored[0], plain_mirrored[1], plain_mirrored[2]}))},
      {"gridSpan and hMerge move as one", slide(table(rtl, {1000, 2000, 3000}, {spanned, spanned_end})),
       slide(table(mirrored, {3000, 2000, 1000}, {spanned_mirrored, spanned_end_mirrored}))},
      {"rtl written true", slide(table(R"(<a:tblPr rtl="true" bandRow="1"/>)", {1, 2}, {cell("A") + cell("B")})),
       slide(table(R"(<a:tblPr rtl="0" bandRow="1"/>)", {2, 1}, {cell("B") + cell("A")}))},
      {"no rtl: unchanged", slide(table(ltr, {1000, 2000, 3000}, {plain_rows[0]})), std::nullopt},
      {"rtl 0: unchanged", slide(table(R"(<a:tblPr rtl="0"/>)", {1000, 2000}, {cell("A") + cell("B")})), std::nullopt},
      {"two tables in one slide, one right to left",
       slide(table(ltr, {1, 2}, {cell("L1") + cell("L2")}) + table(rtl, {1, 2}, {cell("R1") + cell("R2")})),
       slide(table(ltr, {1, 2}, {cell("L1") + cell("L2")}) + table(mirrored, {2, 1}, {cell("R2") + cell("R1")}))},
      {"two right-to-left tables", slide(table(rtl, {1, 2}, {cell("A") + cell("B")}) + table(rtl, {3, 4, 5}, {cell("C") + cell("D") + cell("E")})),
       slide(table(mirrored, {2, 1}, {cell("B") + cell("A")}) + table(mirrored, {5, 4, 3}, {cell("E") + cell("D") + cell("C")}))},
      {"a table inside a group", slide(group_open + table(rtl, {1, 2}, {cell("A") + cell("B")}) + "</p:grpSp>"),
       slide(group_open + table(mirrored, {2, 1}, {cell("B") + cell("A")}) + "</p:grpSp>")},
      {"white space between cells is dropped", slide(table(rtl, {1, 2}, {cell("A") + "\n  " + cell("B")})),
       slide(table(mirrored, {2, 1}, {cell("B") + cell("A")}))},
      {"a row holding more than cells: unchanged", slide(table(rtl, {1, 2}, {cell("A") + "<a:extLst/>" + cell("B")})), std::nullopt},
      {"no table", slide(R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="x"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/></p:sp>)"), std::nullopt},
      {"not XML", "<p:sld><a:tbl><a:tblPr rtl=\"1\"/>", std::nullopt},
  };
  // The whole slide is compared as a string, so attribute order and untouched markup count as
  // well. EXPECT lets the remaining cases run after a mismatch, and the name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(deck_render::mirror_rtl_tables(c.xml), c.want) << c.name;
}

}  // namespace
