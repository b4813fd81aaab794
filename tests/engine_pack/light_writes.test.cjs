'use strict';
// `sheet apply` of value and formula writes without the workbook library (lib/sheet-model.cjs reads
// the computing model from the parts): for workbooks as openpyxl, LibreOffice and other writers save
// them, the model read from the parts equals the library's (lib/sheet.cjs bookModel), and the same
// edits give the same answer and the same parts through both paths. Fixtures: fixtures/light-*.xlsx
// (fixtures/light_books.py, then LibreOffice) and a package written here with shared and array
// formulas, inline and rich strings, cached dates, errors and merged cells.
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const Module = require('module');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const FIXTURES = path.join(__dirname, 'fixtures');
const installed = fs.existsSync(path.join(PACK, 'node_modules')) && fs.existsSync(path.join(PACK, 'wasm', 'xlsx-sidecar.wasm'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'light-writes-'));
process.env.QUILLMARK_ALLOWED_ROOTS = work;

// How often the workbook library is asked for: the light path never asks.
let libraryLoads = 0;
const load = Module._load;
Module._load = function counted(request, ...rest) {
  if (request === 'exceljs') libraryLoads++;
  return load.call(this, request, ...rest);
};

const XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

// A package as other writers lay it out: shared formulas (relative and absolute parts, a string
// holding a cell's name), an array formula, inline and rich strings, a text result written with
// entities, cached dates under a built-in and a custom format, errors, an empty styled cell, a
// formula without a value, and a merged range whose hidden cell holds a value.
function handBook() {
  const {zipBuffer} = require(path.join(PACK, 'lib/zip-write.cjs'));
  const sheet1 = `${XML}<worksheet xmlns="${MAIN}" xmlns:r="${REL}"><dimension ref="A1:E7"/><sheetData>` +
    '<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f t="shared" ref="B1:B4" si="0">A1*2+$A$1</f><v>3</v></c>' +
    '<c r="C1" t="str"><f t="shared" ref="C1:C3" si="1">SUM(E$1:E1)&amp;"A1"</f><v>0A1</v></c>' +
    '<c r="D1"><f t="array" ref="D1:D2">A1:A2*10</f><v>10</v></c><c r="E1" t="s"><v>0</v></c></row>' +
    '<row r="2"><c r="A2" s="1"><v>45000</v></c><c r="B2"><f t="shared" si="0"/><v>90001</v></c>' +
    '<c r="C2" t="str"><f t="shared" si="1"/><v>0A1</v></c><c r="D2"><v>450000</v></c></row>' +
    '<row r="3"><c r="A3" t="s"><v>1</v></c><c r="B3"><f t="shared" si="0"/><v>#VALUE!</v></c>' +
    '<c r="C3" t="str"><f t="shared" si="1"/><v>0A1</v></c>' +
    '<c r="D3" t="inlineStr"><is><r><t>in</t></r><r><rPr><b/></rPr><t xml:space="preserve"> line</t></r></is></c></row>' +
    '<row r="4"><c r="A4" t="b"><v>1</v></c><c r="B4" t="e"><f t="shared" si="0"/><v>#VALUE!</v></c>' +
    '<c r="D4" t="e"><v>#REF!</v></c><c r="E4" s="1"><f>A2+1</f><v>45001</v></c></row>' +
    '<row r="5"><c r="A5" t="str"><v>a &amp;amp;lt; b</v></c><c r="B5" s="3"><v>0.5</v></c><c r="C5" s="2"/>' +
    '<c r="D5" t="str"><f>"x"</f><v></v></c><c r="E5" s="2"><v>45000.75</v></c></row>' +
    '<row r="6"><c r="A6" t="inlineStr"><is><t>top</t></is></c><c r="B6"><v>9</v></c></row>' +
    '<row r="7"><c r="E7" t="e"><f>NA()</f><v>#N/A</v></c></row>' +
    '</sheetData><mergeCells count="1"><mergeCell ref="A6:B6"/></mergeCells></worksheet>';
  const sheet2 = `${XML}<worksheet xmlns="${MAIN}"><sheetData><row r="1"><c r="A1"><f>Main!A1+Main!B1</f><v>4</v></c>` +
    '<c r="B1"><v>2</v></c></row></sheetData></worksheet>';
  const styles = `${XML}<styleSheet xmlns="${MAIN}"><numFmts count="1"><numFmt numFmtId="164" formatCode="[$-409]d/m/yyyy\\ h:mm"/></numFmts>` +
    '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>' +
    '<borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
    '<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>' +
    '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="10" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>';
  const strings = `${XML}<sst xmlns="${MAIN}" count="2" uniqueCount="2"><si><t>plain &lt;s&gt;</t></si>` +
    '<si><r><rPr><b/></rPr><t>ri</t></r><r><t xml:space="preserve">ch </t></r></si></sst>';
  return zipBuffer([
    {name: '[Content_Types].xml', data: `${XML}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
      '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' +
      '<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' +
      '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>' +
      '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>'},
    {name: '_rels/.rels', data: `${XML}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
      `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`},
    {name: 'xl/workbook.xml', data: `${XML}<workbook xmlns="${MAIN}" xmlns:r="${REL}"><workbookPr/><sheets>` +
      '<sheet name="Main" sheetId="1" r:id="rId1"/><sheet name="Other" sheetId="2" r:id="rId2"/></sheets><calcPr calcId="191029"/></workbook>'},
    {name: 'xl/_rels/workbook.xml.rels', data: `${XML}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
      `<Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="${REL}/worksheet" Target="worksheets/sheet2.xml"/>` +
      `<Relationship Id="rId3" Type="${REL}/styles" Target="styles.xml"/><Relationship Id="rId4" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`},
    {name: 'xl/worksheets/sheet1.xml', data: sheet1},
    {name: 'xl/worksheets/sheet2.xml', data: sheet2},
    {name: 'xl/styles.xml', data: styles},
    {name: 'xl/sharedStrings.xml', data: strings},
  ]);
}

const BOOKS = {
  openpyxl: () => fs.readFileSync(path.join(FIXTURES, 'light-openpyxl.xlsx')),
  'openpyxl-1904': () => fs.readFileSync(path.join(FIXTURES, 'light-openpyxl-1904.xlsx')),
  libreoffice: () => fs.readFileSync(path.join(FIXTURES, 'light-libreoffice.xlsx')),
  'libreoffice-1904': () => fs.readFileSync(path.join(FIXTURES, 'light-libreoffice-1904.xlsx')),
  hand: handBook,
};

function place(name, bytes, folder) {
  const dir = path.join(work, folder);
  fs.mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.xlsx`);
  fs.writeFileSync(file, bytes);
  return file;
}

test('the model read from the parts is the workbook library\'s, shared formulas made plain', {skip: !installed && 'the pack is not installed'}, async () => {
  const sheet = require(path.join(PACK, 'lib/sheet.cjs'));
  const {readModel} = require(path.join(PACK, 'lib/sheet-model.cjs'));
  for (const [name, bytes] of Object.entries(BOOKS)) {
    const file = place(name, bytes(), 'model');
    const {wb, zip} = await sheet.loadBook(file, {modelOnly: true});
    sheet.unshareFormulas(wb);
    const book = await readModel(zip, await sheet.sheetParts(zip));
    assert.ok(book, `${name}: read from its parts`);
    const expected = sheet.bookModel(wb);
    if (name === 'hand') {
      // The library moves a cell's name inside a string of a shared formula too; the grammar does not.
      for (const c of expected.sheets[0].cells) if (c.col === 3) c.formula = c.formula.replace(/"A\d+"/, '"A1"');
    }
    assert.deepStrictEqual(book.model, expected, name);
  }
});

// Edits as --cells or --ops files; `light`: whether the light path writes it (otherwise the library's
// path answers both times).
const EDITS = [
  {name: 'a value read by formulas', cells: [{address: 'A1', value: 7}], light: true},
  {name: 'new formulas', cells: [{address: 'H1', formula: '=A1*2+1'}, {address: 'H2', formula: '=H1+A2'}, {address: 'H3', formula: '=1/0'}], light: true},
  {name: 'text, booleans and emptied cells', cells: [{address: 'A2', value: 'abc'}, {address: 'A3', value: true}, {address: 'A1', value: ''}, {address: 'A4', value: null}], light: true},
  {name: 'a number into a date cell', cells: [{address: 'A2', value: 45100.5}], light: true},
  {name: 'a circular formula', cells: [{address: 'H4', formula: '=H4+1'}], light: true},
  {name: 'a formula given as a value, a cell written twice', cells: [{address: 'H5', value: '=A1&"!"'}, {address: 'A1', value: 3}, {address: 'H5', value: "'=not"}], light: true},
  {name: 'the other sheet', ops: [{op: 'set_cell', cell: 'A1', sheet: 'my data', value: 5}, {op: 'set_formula', cell: "'My Data'!C1", formula: 'A1*3'}], light: true, books: ['openpyxl', 'libreoffice', 'libreoffice-1904']},
  {name: 'the other sheet read by the first', ops: [{op: 'set_cell', cell: 'Other!B1', value: 5}, {op: 'set_cell', cell: 'A1', value: 2}], light: true, books: ['hand']},
  {name: 'a sheet the workbook lacks', ops: [{op: 'set_cell', cell: 'Nowhere!A1', value: 5}], light: false, books: ['hand']},
  {name: 'a shared formula\'s cell', cells: [{address: 'B2', formula: '=A2*3'}, {address: 'C3', value: 1}], light: true, books: ['hand']},
  {name: 'an empty styled cell', cells: [{address: 'C5', value: 2}], light: true, books: ['hand']},
  {name: 'the master of a shared formula', cells: [{address: 'B1', value: 1}], light: false, books: ['hand']},
  {name: 'inside a merged range', cells: [{address: 'B6', value: 1}], light: false, books: ['hand']},
  {name: 'with a style', cells: [{address: 'A1', value: 2, style: {bold: true}}], light: false},
];

async function applied(sheet, file, edit, dir) {
  const input = path.join(dir, 'edit.json');
  fs.writeFileSync(input, JSON.stringify(edit.cells || edit.ops));
  const flags = edit.cells ? {cells: input} : {ops: input};
  const before = libraryLoads;
  let answer;
  try {
    answer = await sheet.apply({positionals: [file], flags});
  } catch (e) {
    answer = {failed: e.code || e.message};
  }
  return {answer, library: libraryLoads > before};
}

async function parts(file) {
  const JSZip = require(path.join(PACK, 'node_modules/jszip'));
  const zip = await JSZip.loadAsync(fs.readFileSync(file));
  const out = {};
  for (const name of Object.keys(zip.files)) if (!zip.files[name].dir) out[name] = await zip.files[name].async('string');
  // A write stamps the time it ran: two writes a second apart are the same parts.
  if (out['docProps/core.xml']) out['docProps/core.xml'] = out['docProps/core.xml'].replace(/(<dcterms:(?:created|modified)[^>]*>)[^<]*/g, '$1');
  return out;
}

test('value and formula writes give the library path\'s answer and parts', {skip: !installed && 'the pack is not installed'}, async () => {
  const sheet = require(path.join(PACK, 'lib/sheet.cjs'));
  let n = 0;
  for (const edit of EDITS) {
    for (const [name, bytes] of Object.entries(BOOKS)) {
      if (edit.books && !edit.books.includes(name)) continue;
      const what = `${edit.name} in ${name}`;
      const runs = [];
      for (const light of [true, false]) {
        const dir = path.join(work, `edit-${n}-${light ? 'light' : 'library'}`);
        const file = place(name, bytes(), path.basename(dir));
        sheet.lightWrites = light;
        try {
          runs.push({...await applied(sheet, file, edit, dir), file});
        } finally {
          sheet.lightWrites = true;
        }
      }
      n++;
      const [light, library] = runs;
      assert.strictEqual(!light.library, edit.light, `${what}: ${edit.light ? 'written without' : 'written through'} the library`);
      const strip = (a) => ({...a, out: a.out && path.basename(a.out)});
      assert.deepStrictEqual(strip(light.answer), strip(library.answer), what);
      if (light.answer.written) assert.deepStrictEqual(await parts(light.file), await parts(library.file), what);
    }
  }
});
