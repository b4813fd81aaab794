// Word documents python-docx writes, for tests of the Word readers: one with headings, a list and tables
// and nothing nested ("plain.docx"), one with tables nested in a cell two levels deep ("nested.docx") and
// one whose heading holds a text box between its words ("textbox.docx"), written to a folder together
// with "expected.json": per file the blocks as python-docx reads them (paragraphs with text and tables,
// a cell's text being its paragraphs' and its nested tables' paragraphs' texts joined with line feeds;
// the text box's paragraphs, which python-docx does not read, are put before the paragraph that holds it).
#pragma once
#include <filesystem>
#include <string>

#include "common/process.h"
#include "support/test_files.h"

namespace oxv::testing {

inline constexpr const char* kPythonDocxFixturesScript = R"PY(import json, sys
from docx import Document
from docx.oxml import parse_xml
from docx.oxml.ns import qn

out = sys.argv[1]

def blocks_of(document, boxes={}):
    # python-docx's reading of the body: its paragraphs with text and its tables, in order; a cell's text
    # is its own paragraphs' and its nested tables' paragraphs', in order.
    from docx.text.paragraph import Paragraph
    from docx.table import Table

    def cell_texts(parent, tc):
        texts = []
        for child in tc.iterchildren():
            if child.tag == qn('w:p'):
                text = Paragraph(child, parent).text.strip()
                if text: texts.append(text)
            elif child.tag == qn('w:tbl'):
                for row in Table(child, parent).rows:
                    for cell in row.cells: texts.extend(cell_texts(cell, cell._tc))
        return texts

    blocks = []
    for child in document.element.body.iterchildren():
        if child.tag == qn('w:p'):
            p = Paragraph(child, document)
            for text in boxes.get(p.text, []):
                blocks.append({"type": "paragraph", "text": text})
            if p.text.strip(): blocks.append({"type": "paragraph", "text": p.text.strip()})
        elif child.tag == qn('w:tbl'):
            t = Table(child, document)
            blocks.append({"type": "table",
                           "rows": [["\n".join(cell_texts(c, c._tc)) for c in row.cells] for row in t.rows]})
    return blocks

expected = {}

# Headings, lists, paragraphs and tables, nothing nested.
d = Document()
d.add_heading('Plan', level=1)
d.add_paragraph('First point', style='List Bullet')
d.add_paragraph('')
d.add_paragraph('Plain words')
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'k'
t.cell(1, 1).text = 'v'
d.add_heading('Later', level=2)
d.add_paragraph('Closing')
t = d.add_table(rows=1, cols=3)
t.cell(0, 2).text = 'end'
d.save(out + '/plain.docx')
expected['plain.docx'] = blocks_of(Document(out + '/plain.docx'))

# A table in a cell of a table, and one two levels down.
d = Document()
d.add_paragraph('Before')
outer = d.add_table(rows=2, cols=2)
outer.cell(0, 0).text = 'This is a table'
inner = outer.cell(0, 0).add_table(rows=2, cols=2)
inner.cell(0, 0).text = 'inner a'
inner.cell(1, 1).text = 'inner d'
inner.cell(1, 0).add_table(rows=1, cols=1).cell(0, 0).text = 'deeper'
outer.cell(0, 1).text = 'beside'
outer.cell(1, 0).text = 'below'
d.add_paragraph('After')
d.save(out + '/nested.docx')
expected['nested.docx'] = blocks_of(Document(out + '/nested.docx'))

# A heading that holds a text box between its words.
d = Document()
d.add_paragraph('Intro')
h = d.add_heading('Objective', level=1)
h._p.append(parse_xml(
    '<w:r xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    ' xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
    ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
    ' xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">'
    '<w:drawing><wp:anchor><wp:docPr id="1" name="Box"/><a:graphic>'
    '<a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp><wps:txbx>'
    '<w:txbxContent><w:p><w:r><w:t>Box line one</w:t></w:r></w:p><w:p><w:r><w:t>Box line two</w:t></w:r></w:p>'
    '</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>'))
h.add_run(' stated')
d.add_paragraph('Outro')
d.save(out + '/textbox.docx')
expected['textbox.docx'] = blocks_of(Document(out + '/textbox.docx'),
                                     {'Objective stated': ['Box line one', 'Box line two']})

with open(out + '/expected.json', 'w') as f: json.dump(expected, f, ensure_ascii=False)
)PY";

// Writes the files into `dir`; "" on success, else why it failed.
inline std::string write_python_docx_fixtures(const std::filesystem::path& dir) {
  write_file(dir / "make_word_fixtures.py", kPythonDocxFixturesScript);
  // Debian's python3, where the python3-docx package installs the module.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  auto out = oxv::process::run({python, (dir / "make_word_fixtures.py").string(), dir.string()}, options);
  if (!out) return out.error();
  if (!out->success()) return "python-docx is needed (apt-get install python3-docx): " + out->err;
  return "";
}

}  // namespace oxv::testing
