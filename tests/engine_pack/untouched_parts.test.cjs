'use strict';
// An edit through `sheet apply` writes only what it changes: a sheet whose formulas are recomputed to
// the values the file already holds keeps its bytes, and an edited row keeps its spans while its cells
// still lie in them. The workbook is written here as a spreadsheet program saves it (rows with spans,
// formulas cached as "" with t="str" before any style).
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const installed = fs.existsSync(path.join(PACK, 'node_modules')) && fs.existsSync(path.join(PACK, 'wasm', 'xlsx-sidecar.wasm'));

const NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';

function sheetXml(rows) {
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet ${NS}><dimension ref="A1:D3"/>` +
    `<sheetData>${rows}</sheetData></worksheet>`;
}

async function workbook(file) {
  const JSZip = require(path.join(PACK, 'node_modules', 'jszip'));
  const zip = new JSZip();
  const rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  zip.file('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' +
    '<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' +
    '</Types>');
  zip.file('_rels/.rels', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    `<Relationship Id="rId1" Type="${rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>`);
  zip.file('xl/workbook.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook ${NS}><sheets>` +
    '<sheet name="First" sheetId="1" r:id="rId1"/><sheet name="Rules" sheetId="2" r:id="rId2"/></sheets>' +
    '<calcPr calcId="191029"/></workbook>');
  zip.file('xl/_rels/workbook.xml.rels', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    `<Relationship Id="rId1" Type="${rel}/worksheet" Target="worksheets/sheet1.xml"/>` +
    `<Relationship Id="rId2" Type="${rel}/worksheet" Target="worksheets/sheet2.xml"/></Relationships>`);
  zip.file('xl/worksheets/sheet1.xml', sheetXml(
    '<row r="1" spans="1:4"><c r="A1"><v>1</v></c><c r="B1"><f>A1*2</f><v>2</v></c><c r="D1"><v>9</v></c></row>'));
  const rules = [];
  for (let r = 1; r <= 3; r++) {
    rules.push(`<row r="${r}" spans="1:3"><c r="A${r}"><v>${r}</v></c><c r="B${r}" t="b"><f>A${r}&gt;3</f><v>0</v></c>` +
      `<c r="C${r}" t="str"><f>IF(A${r}&gt;5,"big","")</f><v></v></c></row>`);
  }
  zip.file('xl/worksheets/sheet2.xml', sheetXml(rules.join('')));
  fs.writeFileSync(file, await zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE'}));
  return zip;
}

async function part(file, name) {
  const JSZip = require(path.join(PACK, 'node_modules', 'jszip'));
  return (await JSZip.loadAsync(fs.readFileSync(file))).file(name).async('string');
}

test('an edit keeps the bytes of sheets it does not change and the spans of rows it does', {skip: !installed && 'the pack is not installed'}, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'untouched-'));
  try {
    const book = path.join(dir, 'book.xlsx');
    const zip = await workbook(book);
    const cases = [
      // B1 changes, in the row's spans.
      {cells: [{address: 'A1', value: 7}], spans: true, first: '<c r="B1"><f>A1*2</f><v>14</v></c>'},
      // E1 lies outside the spans 1:4: they go.
      {cells: [{address: 'A1', value: 7}, {address: 'E1', value: 3}], spans: false, first: '<c r="E1"><v>3</v></c>'},
    ];
    for (const c of cases) {
      const out = path.join(dir, 'out.xlsx');
      fs.writeFileSync(path.join(dir, 'cells.json'), JSON.stringify(c.cells));
      const answer = JSON.parse(execFileSync(process.execPath, ['--no-warnings', path.join(PACK, 'quillmark-headless.cjs'),
        'sheet', 'apply', book, '--cells', path.join(dir, 'cells.json'), '--out', out, '--force', '--json'],
      {env: {...process.env, QUILLMARK_ALLOWED_ROOTS: dir}}).toString());
      assert.strictEqual(answer.ok, true, JSON.stringify(answer));
      assert.strictEqual(await part(out, 'xl/worksheets/sheet2.xml'), await zip.file('xl/worksheets/sheet2.xml').async('string'));
      const first = await part(out, 'xl/worksheets/sheet1.xml');
      assert.ok(first.includes(c.first), first);
      assert.strictEqual(/<row r="1" spans="1:4">/.test(first), c.spans, first);
    }
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
