'use strict';
// What the formula engine is handed for whole columns and rows (lib/formula/clip.cjs): cut to the used
// cells where the value stays the same, left as written everywhere else; and the workbook written by
// `sheet apply` keeps the formula as the user wrote it, with LibreOffice's value.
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
const {clip, extentOf} = require(path.join(PACK, 'lib', 'formula', 'clip.cjs'));

// Used cells: rows 1..40, columns A..G.
const EXTENT = {rows: 40, cols: 7};

const REWRITTEN = [
  ['SUM(A:A)', 'SUM(A$1:A$40)'],
  ['AVERAGE(Data!B:B,3)', 'AVERAGE(Data!B$1:B$40,3)'],
  ["MAX('My data'!$C:$D)", "MAX('My data'!C$1:D$40)"],
  ['_xlfn.STDEV.S(A:A)', '_xlfn.STDEV.S(A$1:A$40)'],
  ['SUM(2:3)', 'SUM($A2:$G3)'],
  ['LARGE(A:A,2)+SMALL(A:A,B:B)', 'LARGE(A$1:A$40,2)+SMALL(A$1:A$40,B:B)'],
  ['RANK(B:B,A:A)', 'RANK(B:B,A$1:A$40)'],
  ['COUNTBLANK(A:B)', '(COUNTBLANK(A$1:B$40)+2097072)'],
  ['COUNTBLANK(5:5)', '(COUNTBLANK($A5:$G5)+16377)'],
  ['SUMPRODUCT((A:A>5)*1)', '(SUMPRODUCT((A$1:A$40>5)*1)+1048536*SUMPRODUCT((A$41:A$41>5)*1))'],
  ['SUMPRODUCT(Data!A:A,Data!B:B)', '(SUMPRODUCT(Data!A$1:A$40,Data!B$1:B$40)+1048536*SUMPRODUCT(Data!A$41:A$41,Data!B$41:B$41))'],
  ['SUMPRODUCT(1/(2:2))', '(SUMPRODUCT(1/($A2:$G2))+16377*SUMPRODUCT(1/($H2:$H2)))'],
  ['SUMPRODUCT(ABS(A:A-$C$1))', '(SUMPRODUCT(ABS(A$1:A$40-$C$1))+1048536*SUMPRODUCT(ABS(A$41:A$41-$C$1)))'],
  // The inner SUM is cut; the SUMPRODUCT around it is not (the SUM of a blank row is no SUM of the column).
  ['SUMPRODUCT(SUM(A:A)*A:A)', 'SUMPRODUCT(SUM(A$1:A$40)*A:A)'],
];

// Whole references whose positions, length or surroundings decide the value.
const LEFT = [
  'INDEX(A:A,3)', 'ROWS(A:A)', 'MATCH(5,A:A,1)', 'LOOKUP(5,A:A,B:B)', 'VLOOKUP(5,A:B,2,TRUE)', 'OFFSET(A:A,1,0)',
  'COUNTIF(A:A,"")', 'SUMIF(A:A,">1",B:B)', 'A:A*2', 'SUM(A:A B:B)', 'SUM(A:A:B3)', 'SUM((A:A))', 'SUM(A:A*1)',
  'SUM([1]Other!A:A)', 'SUM(Jan:Mar!A:A)', 'COUNTBLANK(A:A,B:B)',
  // SUMPRODUCT over several columns, rows mixed with columns, areas of a fixed size, names, functions
  // that are not taken cell by cell, arrays.
  'SUMPRODUCT(A:B)', 'SUMPRODUCT((A:A>1)*(1:1>0))', 'SUMPRODUCT(A:A,B1:B1048576)', 'SUMPRODUCT(A:A*Rates)',
  'SUMPRODUCT(IF(A:A>1,1,0))', 'SUMPRODUCT(ROW(A:A)*A:A)', 'SUMPRODUCT(A:A*{1})', 'SUMPRODUCT(INDEX(A:A,1)*A:A)',
  'SUMPRODUCT(A:A B:B)', 'SUMPRODUCT(3)', 'SUM(A1:A9)', 'SUM(A:A',
];

test('whole columns and rows are cut where the value stays the same', () => {
  for (const [given, handed] of REWRITTEN) {
    assert.strictEqual(clip(given, EXTENT), handed, given);
    assert.strictEqual(clip(`=${given}`, EXTENT), `=${handed}`, `=${given}`);
  }
});

test('whole columns and rows are left as written where their length or position may count', () => {
  for (const given of LEFT) assert.strictEqual(clip(given, EXTENT), given, given);
});

test('nothing is cut when the used cells reach the last row or column', () => {
  assert.strictEqual(clip('SUMPRODUCT(A:A)+SUM(B:B)+COUNTBLANK(C:C)', {rows: 1048576, cols: 3}), 'SUMPRODUCT(A:A)+SUM(B:B)+COUNTBLANK(C:C)');
  assert.strictEqual(clip('SUM(1:1)+SUM(A:A)', {rows: 9, cols: 16384}), 'SUM(1:1)+SUM(A$1:A$9)');
});

test('the extent is the last used row and column of every sheet', () => {
  const sheets = [{name: 'A', cells: [{row: 3, col: 9}, {row: 40, col: 2}]}, {name: 'B', cells: [{row: 7, col: 12}]}, {name: 'C', cells: []}];
  assert.deepStrictEqual(extentOf(sheets), {rows: 40, cols: 12});
  assert.deepStrictEqual(extentOf([]), {rows: 1, cols: 1});
});

test('sheet apply writes the formula as given and its value over the whole column', {skip: !installed && 'the engine pack is not installed'}, async () => {
  const ExcelJS = require(path.join(PACK, 'node_modules', 'exceljs'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'clip-'));
  try {
    const book = new ExcelJS.Workbook();
    const data = book.addWorksheet('Data');
    [4, 'x', null, 9, 1].forEach((v, i) => { if (v !== null) data.getCell(i + 1, 1).value = v; });
    await book.xlsx.writeFile(path.join(dir, 'book.xlsx'));
    const formulas = {
      B1: '=SUMPRODUCT((A:A<5)*1)',
      B2: '=COUNTBLANK(A:A)',
      B3: '=MEDIAN(A:A)',
      B4: '=SUMPRODUCT((A:A>3)*1,A:A)',
      B5: '=_xlfn.STDEV.S(A:A)',
    };
    fs.writeFileSync(path.join(dir, 'cells.json'), JSON.stringify(Object.entries(formulas).map(([address, formula]) => ({address, formula}))));
    const answer = JSON.parse(execFileSync(process.execPath, ['--no-warnings', path.join(PACK, 'quillmark-headless.cjs'), 'sheet', 'apply',
      path.join(dir, 'book.xlsx'), '--cells', path.join(dir, 'cells.json'), '--json'], {env: {...process.env, QUILLMARK_ALLOWED_ROOTS: dir}}));
    assert.ok(answer.ok, JSON.stringify(answer));
    const back = new ExcelJS.Workbook();
    await back.xlsx.readFile(path.join(dir, 'book.xlsx'));
    const sheet = back.getWorksheet('Data');
    // LibreOffice: 1048573 rows below 5 (the blank ones among them), 1048572 blank, median 4, 4 + 9
    // (the text x, above 3, taken as 0), and the sample deviation of 4, 9 and 1.
    const values = {B1: 1048574, B2: 1048572, B3: 4, B4: 13, B5: Math.sqrt(49 / 3)};
    for (const [at, formula] of Object.entries(formulas)) {
      const cell = sheet.getCell(at);
      assert.strictEqual(`=${cell.formula}`, formula, `${at} keeps its formula`);
      assert.ok(Math.abs(cell.result - values[at]) < 1e-9, `${at}: ${cell.result}, LibreOffice ${values[at]}`);
    }
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
