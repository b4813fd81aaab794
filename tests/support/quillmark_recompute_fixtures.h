// A workbook whose formula cells hold the values a spreadsheet program cached, for edits of Data!A1
// (4 in the file): column D does not depend on A1, column E does. Among both: a legacy array formula,
// a defined name over a table column, GETPIVOTDATA, XLOOKUP returning two columns, DATE on empty cells,
// --"2024-01-01", and text dates in arithmetic; D7 caches a stale 61 that only a recomputation would
// change. E15 is a lone GETPIVOTDATA whose pivot sits at A1 (it keeps the 60 the file caches, the pivot
// not being refreshed), E16 reads it and A1. The sheet XML is written here, since openpyxl writes no cached values.
#pragma once

namespace oxv::testing {

// argv: the workbook to write, then "no-names" for one without the defined name.
inline constexpr const char* kQrecBook = R"PY(
import sys, zipfile, re
NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
PR = 'http://schemas.openxmlformats.org/package/2006/relationships'
def c(ref, f=None, v=None, t=None, array=False):
    f = f and f.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
    fx = '' if f is None else ('<f t="array" ref="%s">%s</f>' % (ref, f) if array else '<f>%s</f>' % f)
    return '<c r="%s"%s>%s%s</c>' % (ref, ' t="%s"' % t if t else '', fx, '' if v is None else '<v>%s</v>' % v)
def s(ref, text):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, text)
data = [
  [c('A1', v=4), c('D1', 'SUM(B2:B4*C2:C4)', 14000, array=True), c('E1', 'SUM(A1*B2:B4)', 240, array=True), s('F1', 'Item'), s('G1', 'Amount')],
  [c('A2', v=1), c('B2', v=10), c('C2', v=100), c('D2', 'SUM(Amounts)', 60), c('E2', 'SUM(Amounts)*A1', 240), s('F2', 'a'), c('G2', v=10)],
  [c('A3', v=2), c('B3', v=20), c('C3', v=200), c('D3', 'GETPIVOTDATA("Amount",$F$1)', 60), c('E3', 'GETPIVOTDATA("Amount",$F$1)+A1', 64), s('F3', 'b'), c('G3', v=20)],
  [c('A4', v=3), c('B4', v=30), c('C4', v=300), c('D4', '_xlfn.XLOOKUP(2,A2:A4,B2:C4)', 20), c('E4', '_xlfn.XLOOKUP(A1-1,A2:A4,B2:C4)', 30)],
  [c('D5', 'DATE(H1,H2,H3)', 0), c('E5', 'DATE(H1,H2,H3)+A1', 4)],
  [c('D6', '--"2024-01-01"', 45292), c('E6', '--"2024-01-01"+A1', 45296)],
  [c('D7', 'SUM(B2:B4)', 61), c('E7', '1/A1', 0.25)],
  [c('D8', 'D7*2', 122), c('E8', 'E7+1', 1.25)],
  [c('D9', '"2024-01-01"+0', 45292), c('E9', 'E1+1', 241)],
  [c('D10', 'VALUE("2024-01-01")', 45292), c('E10', '"2024-01-01"+A1', 45296)],
  [c('D11', 'A2*2', 2), c('E11', 'VALUE("2024-01-01")+A1', 45296)],
  [c('D12', 'SUM(B:B)', 60), c('E12', 'SUM(A:A)', 10)],
  [c('D13', 'SUMPRODUCT(--(A2:A4>1))', 2), c('E13', 'SUMPRODUCT(--(A1:A4>1))', 3)],
  [c('E14', 'A1*2+SUM(B2:B4)', 68)],
  [c('E15', 'GETPIVOTDATA("Amount",$A$1)', 60)],
  [c('E16', 'E15*2+A1', 999)],
]
def sheet(rows, tail=''):
    body = ''.join('<row r="%d">%s</row>' % (i + 1, ''.join(r)) for i, r in enumerate(rows))
    return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="%s" xmlns:r="%s"><sheetData>%s</sheetData>%s</worksheet>' % (NS, R, body, tail)
T = 'application/vnd.openxmlformats-officedocument.spreadsheetml.'
parts = {
  '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="%ssheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="%sworksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="%sworksheet+xml"/><Override PartName="/xl/tables/table1.xml" ContentType="%stable+xml"/><Override PartName="/xl/styles.xml" ContentType="%sstyles+xml"/></Types>' % (T, T, T, T, T),
  '_rels/.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % (PR, R),
  'xl/workbook.xml': '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Other" sheetId="2" r:id="rId2"/></sheets><definedNames><definedName name="Amounts">Sales[Amount]</definedName></definedNames><calcPr calcId="191029"/></workbook>' % (NS, R),
  'xl/_rels/workbook.xml.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/worksheet" Target="worksheets/sheet2.xml"/><Relationship Id="rId3" Type="%s/styles" Target="styles.xml"/></Relationships>' % (PR, R, R, R),
  'xl/worksheets/sheet1.xml': sheet(data, '<tableParts count="1"><tablePart r:id="rId1"/></tableParts>'),
  'xl/worksheets/_rels/sheet1.xml.rels': '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/table" Target="../tables/table1.xml"/></Relationships>' % (PR, R),
  'xl/worksheets/sheet2.xml': sheet([[c('A1', 'Data!A1+1', 5), c('B1', 'Data!B2+1', 11)]]),
  'xl/styles.xml': '<styleSheet xmlns="%s"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs></styleSheet>' % NS,
  'xl/tables/table1.xml': '<table xmlns="%s" id="1" name="Sales" displayName="Sales" ref="F1:G3" totalsRowShown="0"><autoFilter ref="F1:G3"/><tableColumns count="2"><tableColumn id="1" name="Item"/><tableColumn id="2" name="Amount"/></tableColumns><tableStyleInfo name="TableStyleMedium2" showRowStripes="1"/></table>' % NS,
}
if len(sys.argv) > 2 and sys.argv[2] == 'no-names':
    parts['xl/workbook.xml'] = re.sub('<definedNames>.*</definedNames>', '', parts['xl/workbook.xml'])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
)PY";

// argv: the workbook as it was, the edited one. One line a formula cell of the edited workbook, in
// sheet order: "Sheet!A1 same" when its <c> element is the original's byte for byte, else
// "Sheet!A1 <cached value as text, or 'none'>"; then "fullCalcOnLoad <True|False>".
inline constexpr const char* kQrecCells = R"PY(
import sys, zipfile, re
def cells(path):
    z = zipfile.ZipFile(path)
    out = {}
    for n, title in (('xl/worksheets/sheet1.xml', 'Data'), ('xl/worksheets/sheet2.xml', 'Other')):
        for m in re.finditer(r'<c r="([A-Z]+[0-9]+)"[^>]*?(?:/>|>.*?</c>)', z.read(n).decode()):
            out[title + '!' + m.group(1)] = m.group(0)
    return out, z.read('xl/workbook.xml').decode()
before, _ = cells(sys.argv[1])
after, book = cells(sys.argv[2])
for key, xml in after.items():
    if '<f' not in xml: continue
    if before.get(key) == xml: print(key, 'same'); continue
    v = re.search(r'<v>([^<]*)</v>', xml)
    print(key, v.group(1) if v else 'none')
print('fullCalcOnLoad', 'fullCalcOnLoad="1"' in book)
)PY";

}  // namespace oxv::testing
