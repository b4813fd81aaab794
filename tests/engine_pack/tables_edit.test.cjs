'use strict';
// An edit of a workbook whose formulas read Excel tables (fixtures/tables.xlsx, made with LibreOffice's
// values by fixtures/make_tables_fixture.py): `sheet apply` recomputes the formulas that read the
// edited cell through their structured references, and only those, with LibreOffice's values; every
// other formula keeps its cell as the file holds it, and a sheet nothing was recomputed in keeps its
// bytes.
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const FIXTURE = path.join(__dirname, 'fixtures', 'tables.xlsx');
const EXPECTED = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'tables_edit.json'), 'utf8'));
const installed = fs.existsSync(path.join(PACK, 'node_modules')) && fs.existsSync(path.join(PACK, 'wasm', 'xlsx-sidecar.wasm'));

// The sheets of a package: Map of the sheet's name to {part, xml, cells (Map of "B2" to the <c> element's text)}.
async function sheets(file) {
  const JSZip = require(path.join(PACK, 'node_modules', 'jszip'));
  const zip = await JSZip.loadAsync(fs.readFileSync(file));
  const workbook = await zip.file('xl/workbook.xml').async('string');
  const rels = await zip.file('xl/_rels/workbook.xml.rels').async('string');
  const targets = new Map([...rels.matchAll(/<Relationship\b[^>]*>/g)].map(([r]) => [/\bId="([^"]+)"/.exec(r)[1], /\bTarget="([^"]+)"/.exec(r)[1]]));
  const out = new Map();
  for (const [element] of workbook.matchAll(/<sheet\b[^>]*>/g)) {
    const name = /\bname="([^"]+)"/.exec(element)[1];
    const part = 'xl/' + targets.get(/\br:id="([^"]+)"/.exec(element)[1]).replace(/^\/?xl\//, '');
    const xml = await zip.file(part).async('string');
    const cells = new Map([...xml.matchAll(/<c\b[^>]*?\br="([A-Z]+\d+)"[^>]*?(?:\/>|>[\s\S]*?<\/c>)/g)].map((m) => [m[1], m[0]]));
    out.set(name, {part, xml, cells});
  }
  return out;
}

function cachedNumber(element) {
  const m = /<v>([^<]*)<\/v>/.exec(element);
  return m ? Number(m[1]) : undefined;
}

function apply(cells) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tables-edit-'));
  const book = path.join(dir, 'book.xlsx');
  fs.copyFileSync(FIXTURE, book);
  fs.writeFileSync(path.join(dir, 'cells.json'), JSON.stringify(cells));
  const out = execFileSync(process.execPath, ['--no-warnings', path.join(PACK, 'quillmark-headless.cjs'), 'sheet', 'apply', book,
    '--cells', path.join(dir, 'cells.json'), '--json'], {env: {...process.env, QUILLMARK_ALLOWED_ROOTS: dir}, encoding: 'utf8'});
  return {answer: JSON.parse(out), book, dir};
}

test('an edit recomputes the formulas reading the edited cell through table references, with LibreOffice\'s values', {skip: !installed && 'the engine pack is not installed'}, async () => {
  const {sheet, cell, value} = EXPECTED.edit;
  const {answer, book, dir} = apply([{address: `${sheet}!${cell}`, value}]);
  try {
    assert.strictEqual(answer.ok, true, JSON.stringify(answer));
    const dependents = Object.keys(EXPECTED.dependents);
    assert.strictEqual(answer.formulas_recomputed, dependents.length, JSON.stringify(answer));
    assert.ok(!answer.recalculate_on_open, `nothing is left uncached: ${JSON.stringify(answer.formula_problems)}`);
    const before = await sheets(FIXTURE);
    const after = await sheets(book);
    for (const [address, lo] of Object.entries(EXPECTED.dependents)) {
      const [s, c] = address.split('!');
      assert.strictEqual(cachedNumber(after.get(s).cells.get(c)), lo, `${address}: LibreOffice's value`);
    }
    // Every other formula's cell is as the file holds it; so are the cells that are not formulas.
    for (const [name, {cells}] of before) {
      for (const [c, element] of cells) {
        const address = `${name}!${c}`;
        if (dependents.includes(address) || address === `${sheet}!${cell}`) continue;
        assert.strictEqual(after.get(name).cells.get(c), element, `${address} is kept as the file holds it`);
      }
    }
    assert.strictEqual(after.get('Rates').xml, before.get('Rates').xml, 'the sheet nothing was recomputed in keeps its bytes');
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

test('an edit of one table recomputes nothing that reads only another', {skip: !installed && 'the engine pack is not installed'}, async () => {
  const {answer, book, dir} = apply([{address: 'Rates!B3', value: 0.25}]);
  try {
    assert.strictEqual(answer.ok, true, JSON.stringify(answer));
    // Rates!D1 (the Rate column) and Rates!D2 (VLOOKUP over Code:Rate) read it.
    assert.strictEqual(answer.formulas_recomputed, 2, JSON.stringify(answer));
    const before = await sheets(FIXTURE);
    const after = await sheets(book);
    for (const name of ['Sales', 'Summary']) assert.strictEqual(after.get(name).xml, before.get(name).xml, `${name} keeps its bytes`);
    assert.strictEqual(cachedNumber(after.get('Rates').cells.get('D2')), 0.25, 'the lookup finds the value written');
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
