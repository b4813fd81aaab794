// Workbooks that the engine's workbook tests and the end-to-end runs both build with openpyxl.
#pragma once

namespace oxv::testing {

// A workbook whose B1 reads [1]Prices!A1 through a hand-written external link part pointing at
// prices.xlsx beside it (cached link value 7, cached formula value 14); D1 reads B1. The arguments: the
// workbook, the link target as written, the price put into the linked workbook, and where that goes.
inline constexpr const char* kQsheetLinkedBook = R"(
import sys, zipfile, openpyxl
out, target, price = sys.argv[1], sys.argv[2], sys.argv[3]
p = openpyxl.Workbook(); p.active.title = 'Prices'; p.active['A1'] = int(price); p.save(sys.argv[4])
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Main'
ws['A1'] = 5; ws['B1'] = '=[1]Prices!A1*2'; ws['C1'] = '=A1+1'; ws['D1'] = '=B1+1'
wb.save(out + '.plain')
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
zin = zipfile.ZipFile(out + '.plain'); zout = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'<f>[1]Prices!A1*2</f><v></v>', b'<f>[1]Prices!A1*2</f><v>14</v>')
    if item.filename == 'xl/workbook.xml':
        data = data.replace(b'</sheets>', ('</sheets><externalReferences><externalReference xmlns:r="%s" r:id="rIdL1"/>'
                                           '</externalReferences>' % R).encode())
    if item.filename == 'xl/_rels/workbook.xml.rels':
        data = data.replace(b'</Relationships>', ('<Relationship Id="rIdL1" Type="%s/externalLink" '
                                                  'Target="externalLinks/externalLink1.xml"/></Relationships>' % R).encode())
    if item.filename == '[Content_Types].xml':
        data = data.replace(b'</Types>', b'<Override PartName="/xl/externalLinks/externalLink1.xml" ContentType='
                            b'"application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml"/></Types>')
    zout.writestr(item, data)
zout.writestr('xl/externalLinks/externalLink1.xml',
    '<externalLink xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="%s"><externalBook r:id="rId1">'
    '<sheetNames><sheetName val="Prices"/></sheetNames><sheetDataSet><sheetData sheetId="0"><row r="1"><cell r="A1">'
    '<v>7</v></cell></row></sheetData></sheetDataSet></externalBook></externalLink>' % R)
zout.writestr('xl/externalLinks/_rels/externalLink1.xml.rels',
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
    'Type="%s/externalLinkPath" Target="%s" TargetMode="External"/></Relationships>' % (R, target))
zout.close()
)";

// A workbook (the argument) whose sheet "Data" holds five rows and 55 formulas "=A:A&"/"&B:B" in
// D1:D55, each cached as a spreadsheet program caches it ("a1/1", ..., "/" past row 5), and no
// recalculation-on-open mark. The formula engine takes some 10 s for each of them.
inline constexpr const char* kQsheetRunawayBook = R"py(
import sys, re, zipfile, openpyxl
out = sys.argv[1]
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
for r in range(1, 6):
    ws.cell(r, 1, 'a%d' % r); ws.cell(r, 2, r)
for r in range(1, 56):
    ws.cell(r, 4, '=A:A&"/"&B:B')
wb.save(out + '.plain')
def cached(m):
    r = int(m.group(1))
    return '<c r="D%d" t="str"><f>%s</f><v>%s</v></c>' % (r, m.group(2), 'a%d/%d' % (r, r) if r <= 5 else '/')
zin = zipfile.ZipFile(out + '.plain'); zout = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename).decode()
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = re.sub(r'<c r="D(\d+)"><f>(.*?)</f><v\s*/?>(?:</v>)?</c>', cached, data)
    if item.filename == 'xl/workbook.xml':
        data = data.replace(' fullCalcOnLoad="1"', '')
    zout.writestr(item, data)
zout.close()
)py";

// "B1=<value> formulas=<D cells holding the formula> cached=<D cells with a cached value> recalc=<the
// workbook's fullCalcOnLoad mark>".
inline constexpr const char* kQsheetRunawayState = R"py(
import sys, re, zipfile, openpyxl
f = openpyxl.load_workbook(sys.argv[1])['Data']
v = openpyxl.load_workbook(sys.argv[1], data_only=True)['Data']
formulas = sum(1 for r in range(1, 56) if f.cell(r, 4).value == '=A:A&"/"&B:B')
cached = sum(1 for r in range(1, 56) if v.cell(r, 4).value is not None)
mark = re.search(r'fullCalcOnLoad="(\w+)"', zipfile.ZipFile(sys.argv[1]).read('xl/workbook.xml').decode())
print('B1=%s formulas=%d cached=%d recalc=%s' % (v['B1'].value, formulas, cached, mark.group(1) if mark else 'none'))
)py";

}  // namespace oxv::testing
