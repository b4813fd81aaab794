// Right-to-left tables as the converter is given them. A table written right to left (a:tblPr rtl)
// keeps column 1 first in its XML and is drawn with column 1 at the right; LibreOffice ignores that
// property when it imports a PPTX table and draws the columns left to right in XML order. The render
// therefore hands the converter a copy of the deck in which each such table has its columns mirrored
// (and its rtl property cleared, so that a converter that did honour it draws the same), so the page
// shows what the deck's reader shows. The user's deck is never changed.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace deck_render {

// The slide XML with every right-to-left table's columns mirrored: the grid's a:gridCol elements in
// reverse order, each row's cells in reverse order, where a cell with gridSpan and the hMerge cells it
// covers move as one unit (the spanning cell stays first); vMerge and rowSpan are left as they are (the
// rows keep their order) and the table's rtl becomes "0". Paragraph properties are untouched. None when
// the slide has no such table, or when it cannot be read as XML (the converter then reads it as it is);
// a table whose rows hold anything but cells and white space between their cells is left as it is.
std::optional<std::string> mirror_rtl_tables(std::string_view slide_xml);

// The deck's bytes with mirror_rtl_tables applied to every slide; none when no slide has such a table.
oxv::Result<std::optional<std::string>> mirror_rtl_tables_of_deck(const pptx_gen::PptxDocument& deck);

}  // namespace deck_render
