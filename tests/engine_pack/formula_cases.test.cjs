'use strict';
// Every row of formula_cases.json computed through the office engine pack's formula engine, as
// `sheet apply` decides what to cache: the pack's value must be LibreOffice's ("expected", taken from
// LibreOffice by formula_cases_from_libreoffice.py), or the formula left uncached where the row says
// "pack": "uncached".
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const CASES = path.join(__dirname, 'formula_cases.json');
const installed = fs.existsSync(path.join(PACK, 'node_modules')) && fs.existsSync(path.join(PACK, 'wasm', 'xlsx-sidecar.wasm'));

function columnNumber(letters) {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + ch.charCodeAt(0) - 64;
  return n;
}

function address(text) {
  const m = /^([A-Za-z]{1,3})(\d+)$/.exec(text);
  if (!m) throw new Error(`"${text}" is not a cell address`);
  return {row: Number(m[2]), col: columnNumber(m[1])};
}

// A cell of the table as the pack's workbook model holds it (exceljs's values: dates at UTC midnight).
function modelCell(at, given) {
  const {row, col} = address(at);
  if (given !== null && typeof given === 'object') {
    if (typeof given.formula === 'string') return {row, col, formula: given.formula.replace(/^=/, '')};
    if (typeof given.error === 'string') return {row, col, value: {error: given.error}};
    if (typeof given.date === 'string') {
      const [y, mo, d] = given.date.split('-').map(Number);
      return {row, col, value: new Date(Date.UTC(y, mo - 1, d))};
    }
    throw new Error(`cell ${at}: ${JSON.stringify(given)} is not a value, formula, error or date`);
  }
  return {row, col, value: given};
}

function workbookModel(row) {
  const names = Object.keys(row.sheets || {});
  if (!names.length) names.push('Main');
  const at = address(row.at || 'Z1');
  const sheets = names.map((name, i) => {
    const cells = Object.entries((row.sheets || {})[name] || {}).map(([a, given]) => modelCell(a, given))
      .filter((c) => !(i === 0 && c.row === at.row && c.col === at.col));
    if (i === 0) cells.push({row: at.row, col: at.col, formula: row.formula.replace(/^=/, '')});
    cells.sort((a, b) => a.row - b.row || a.col - b.col);
    return {name, cells};
  });
  return {model: {sheets, names: []}, sheet: names[0], ...at, tables: tablesOf(row, names)};
}

// The row's tables ("tables": [{name, sheet, ref, header (0 or 1, default 1), totals (default 0),
// columns (default: the header row's texts)}]) as the pack reads them from a package.
function tablesOf(row, names) {
  return (row.tables || []).map((t) => {
    const sheet = names.indexOf(t.sheet || names[0]);
    const [first, last] = t.ref.split(':').map(address);
    const header = t.header === undefined ? 1 : t.header;
    const cells = (row.sheets || {})[names[sheet]] || {};
    const columns = t.columns || Array.from({length: last.col - first.col + 1}, (_, i) => {
      const key = Object.keys(cells).find((a) => { const c = address(a); return c.row === first.row && c.col === first.col + i; });
      return key === undefined ? '' : String(cells[key]);
    });
    return {name: t.name, sheet, ref: t.ref, header, totals: t.totals || 0, columns};
  });
}

// A number as LibreOffice writes it: the shortest decimal of the value rounded half up to 15
// significant digits (as a canonical "digits e exponent" key).
function digits15(v) {
  if (v === 0) return '0';
  const [mantissa, exp] = Math.abs(v).toExponential().split('e');
  let digits = mantissa.replace('.', '');
  let e = Number(exp);
  if (digits.length > 15) {
    const up = digits[15] >= '5';
    digits = digits.slice(0, 15);
    if (up) {
      const bumped = (BigInt(digits) + 1n).toString();
      if (bumped.length > 15) e++;
      digits = bumped.slice(0, 15);
    }
  }
  digits = digits.replace(/0+$/, '') || '0';
  return `${v < 0 ? '-' : ''}${digits}e${e}`;
}

function shown(r) {
  if (!r) return 'nothing';
  if (r.type === 'empty') return 'empty';
  return `${r.type} ${JSON.stringify(r.value)}`;
}

function same(result, expected) {
  if (expected.type === 'empty') return result.type === 'empty' || (result.type === 'text' && result.value === '');
  if (result.type !== expected.type) return false;
  if (expected.type === 'number') return typeof result.value === 'number' && digits15(result.value) === digits15(expected.value);
  return result.value === expected.value;
}

const rows = JSON.parse(fs.readFileSync(CASES, 'utf8'));

test('the table of formula cases is well formed', () => {
  const seen = new Set();
  for (const row of rows) {
    assert.ok(typeof row.name === 'string' && row.name, `a row without a name: ${JSON.stringify(row)}`);
    assert.ok(!seen.has(row.name), `two rows are named "${row.name}"`);
    seen.add(row.name);
    assert.ok(typeof row.formula === 'string' && row.formula.startsWith('='), `row "${row.name}": the formula starts with "="`);
    assert.ok(row.pack === undefined || row.pack === 'uncached', `row "${row.name}": "pack" is "uncached" or absent`);
  }
});

for (const row of rows) {
  test(`formula case "${row.name}": ${row.formula}`, async () => {
    assert.ok(installed, `the engine pack is not installed in ${PACK}: run \`bash scripts/setup.sh --test\``);
    assert.ok(row.expected, `row "${row.name}" has no "expected": run \`/usr/bin/python3 tests/engine_pack/formula_cases_from_libreoffice.py\``);
    const {recomputeChanged} = require(path.join(PACK, 'lib', 'sheet.cjs'));
    const {model, sheet, row: r, col: c, tables} = workbookModel(row);
    const {recomputed} = await recomputeChanged(model, [], {all: true}, tables);
    const entry = recomputed.find((e) => e.sheet === sheet && e.row === r && e.col === c);
    const lo = shown(row.expected);
    const where = `row "${row.name}" (${row.formula})`;
    if (row.pack === 'uncached') {
      assert.ok(!entry || entry.verdict.kind !== 'value',
        `${where}: the pack caches ${shown(entry && entry.result)} where it must leave it uncached (LibreOffice: ${lo})`);
      return;
    }
    assert.ok(entry, `${where}: the pack did not compute it (LibreOffice: ${lo})`);
    assert.ok(entry.verdict.kind === 'value',
      `${where}: the pack leaves it ${entry.verdict.kind} (${entry.verdict.reason || shown(entry.result)}); LibreOffice: ${lo}`);
    assert.ok(same(entry.result, row.expected), `${where}: the pack gives ${shown(entry.result)}, LibreOffice ${lo}`);
  });
}
