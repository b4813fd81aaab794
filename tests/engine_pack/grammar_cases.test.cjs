'use strict';
// How the engine pack reads the references of a formula's text: lib/formula/grammar.cjs's scanner,
// and each part that reads references through it (the evaluator's tokens, the dependency graph, the
// rewriting of references when rows are inserted or a sheet renamed, the sheets a formula names, the
// formula engine's date-system check and its defined names) must see the same references.
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const grammar = require(path.join(PACK, 'lib/formula/grammar.cjs'));
const {tokenize} = require(path.join(PACK, 'lib/formula/parse.cjs'));
const {formulaReads} = require(path.join(PACK, 'lib/formula/deps.cjs'));
const {BAIL} = require(path.join(PACK, 'lib/formula/values.cjs'));

const SHEETS = ['Main', 'Other data', "It's", 'x!y', 'Données', 'Sheet3'];
const HOME = 0;

// Each row: the formula; the areas it reads ("Sheet!A1" or "Sheet!A1:B2", whole columns and rows
// written out to the sheet's limits); the defined names, table references ("Table items|columns") and
// sheets it names; whether it reaches what its text does not tell (`any`: names, tables, several
// sheets, spilled ranges), other workbooks (`links`), and whether the evaluator bails on its tokens.
const CASES = [
  {formula: '=A1+$B$2', areas: ['Main!A1', 'Main!B2']},
  {formula: '=a1*$c$3', areas: ['Main!A1', 'Main!C3']},
  {formula: '=SUM(B3:A1)', areas: ['Main!A1:B3']},
  {formula: '=SUM($A$1:B$3)', areas: ['Main!A1:B3']},
  {formula: '=SUM(A:C)', areas: ['Main!A1:C1048576']},
  {formula: '=SUM($C:$A)', areas: ['Main!A1:C1048576']},
  {formula: '=SUM(1:3)', areas: ['Main!A1:XFD3']},
  {formula: '=SUM($2:$2)+1', areas: ['Main!A2:XFD2']},
  {formula: '=XFD1048576+A1', areas: ['Main!XFD1048576', 'Main!A1']},
  {formula: '=XFE1', names: ['XFE1']},
  {formula: '=A1048577', names: ['A1048577']},
  {formula: '=A0+1', names: ['A0']},
  {formula: '=SUM(A1:A1048577)', areas: ['Main!A1'], names: ['A1048577'], any: true},
  {formula: '=SUM(A1:XFE2)', areas: ['Main!A1'], names: ['XFE2'], any: true},
  {formula: '=SUM(XFD:XFE)', names: ['XFD', 'XFE'], any: true},
  {formula: '=LOG10', areas: ['Main!LOG10']},
  {formula: '=LOG10(100)'},
  {formula: '=R1C1', names: ['R1C1']},
  {formula: '=A1B2+ABCD1', names: ['A1B2', 'ABCD1']},
  {formula: "='Other data'!A1+'Other data'!B2:C3", areas: ['Other data!A1', 'Other data!B2:C3'], sheets: ['Other data', 'Other data']},
  {formula: "=SUM('It''s'!$B$2:C3)", areas: ["It's!B2:C3"], sheets: ["It's"]},
  {formula: "='x!y'!A1&\"'x!y'!B2\"", areas: ['x!y!A1'], sheets: ['x!y']},
  {formula: '=Données!A1+Sheet3!B:B', areas: ['Données!A1', 'Sheet3!B1:B1048576'], sheets: ['Données', 'Sheet3']},
  {formula: "=SUM('Other data'!A:A,Main!2:3)", areas: ['Other data!A1:A1048576', 'Main!A2:XFD3'], sheets: ['Other data', 'Main']},
  {formula: '="A1"&B2', areas: ['Main!B2']},
  {formula: '="Sheet3!A1:B2 and Total"'},
  {formula: '="say ""A1"" here "&C3&"\'Other data\'!A1"', areas: ['Main!C3']},
  {formula: '=IF(A1>0,"x:y",B1:B2)', areas: ['Main!A1', 'Main!B1:B2']},
  {formula: '=Nowhere!A1', sheets: ['Nowhere'], any: true, bails: true, unknownSheet: true},
  {formula: '=SUM(Sheet1:Sheet3!A1)', sheets: ['Sheet1', 'Sheet3'], any: true, bails: true, other: ['3D Sheet1:Sheet3 A1']},
  {formula: "=SUM('Main:Other data'!B2)", sheets: ['Main', 'Other data'], any: true, bails: true, other: ['3D Main:Other data B2']},
  {formula: "=[1]Sheet1!A1+'[2]My book''s'!B2:B3", links: [1, 2], bails: true, other: ['[1]Sheet1 A1', "[2]My book's B2:B3"]},
  {formula: '=[1]!Rate*2', links: [1], bails: true, other: ['[1] Rate']},
  {formula: "=[Book.xlsx]Sheet1!A1+'C:\\d\\[B.xlsx]My s'!B:B", any: true, bails: true, other: ['[Book.xlsx]Sheet1 A1', '[C:\\d\\B.xlsx]My s B:B']},
  {formula: '=SUM(Table1[Amount])+Sheet3!A1', areas: ['Sheet3!A1'], tables: ['Table1 |Amount'], sheets: ['Sheet3'], any: true},
  {formula: '=Table1[Col]', tables: ['Table1 |Col'], any: true},
  {formula: '=SUM(Table1[[#This Row],[Col]])', tables: ['Table1 #This Row|Col'], any: true},
  {formula: '=Table1[@Col]+Table1[@[My col]]', tables: ['Table1 #This Row|Col', 'Table1 #This Row|My col'], any: true},
  {formula: '=ROWS(Table1[#All])', tables: ['Table1 #All|'], any: true},
  {formula: '=SUM(Table1[[Jan]:[Mar]])', tables: ['Table1 |Jan,Mar'], any: true},
  {formula: '=[@Amount]*2', tables: [' #This Row|Amount'], any: true},
  {formula: '=SUM(Total,A1)*Rate', areas: ['Main!A1'], names: ['Total', 'Rate'], any: true},
  {formula: '=TRUE+false+TRUE()', bails: false},
  {formula: '=#REF!+Sheet3!#REF!+#N/A', sheets: ['Sheet3'], bails: true},
  {formula: '=SUM(A1#)', areas: ['Main!A1'], any: true, bails: true},
  {formula: '=_xlfn.XLOOKUP(A1,B:B,C:C)', areas: ['Main!A1', 'Main!B1:B1048576', 'Main!C1:C1048576']},
  {formula: '=SUM({1,2;3,4})+D4', areas: ['Main!D4'], bails: true},
  {formula: '=A1:B2:C3', areas: ['Main!A1:B2', 'Main!C3'], any: true, bails: true},
];

const sheetIndex = new Map(SHEETS.map((s, i) => [s.toLowerCase(), i]));

function a1(r, c) {
  return `${grammar.colName(c)}${r}`;
}

function areaText(sheet, a) {
  const corner = a1(a.r1, a.c1);
  return `${SHEETS[sheet] === undefined ? sheet : SHEETS[sheet]}!${corner}${a.r1 === a.r2 && a.c1 === a.c2 ? '' : ':' + a1(a.r2, a.c2)}`;
}

// What the grammar itself reads: the areas of this workbook, names, tables, sheets and the rest.
function grammarView(formula) {
  const view = {areas: [], names: [], tables: [], sheets: [], other: []};
  for (const t of grammar.references(formula)) {
    const p = t.prefix;
    if (p && p.book === null) view.sheets.push(p.sheet, ...(p.sheet2 !== null ? [p.sheet2] : []));
    if (p && (p.book !== null || p.sheet2 !== null)) {
      const where = p.book !== null ? `[${p.book}]${p.sheet || ''}` : `3D ${p.sheet}:${p.sheet2}`;
      view.other.push(`${where} ${grammar.targetText(t)}`);
      continue;
    }
    if (t.type === 'name') view.names.push(t.name);
    else if (t.type === 'structured') view.tables.push(`${t.table || ''} ${t.items.join(',')}|${t.columns.join(',')}`);
    else if (t.type !== 'error') {
      const sheet = p ? sheetIndex.get(p.sheet.toLowerCase()) : HOME;
      if (sheet !== undefined) view.areas.push(areaText(sheet, t));
    }
  }
  return view;
}

const ctx = {sheetIndex, names: new Map(), tables: new Map()};

for (const c of CASES) {
  const want = {areas: c.areas || [], names: c.names || [], tables: c.tables || [], sheets: c.sheets || [], other: c.other || []};
  test(`references of ${c.formula}`, () => {
    const seen = grammarView(c.formula);
    assert.deepStrictEqual(seen, want, `the grammar's reading of ${c.formula}`);

    // The evaluator's tokens: the same cells and ranges, or a bail.
    let tokens = null;
    try {
      tokens = tokenize(c.formula.replace(/^=/, ''), (name) => {
        const i = sheetIndex.get(String(name).toLowerCase());
        if (i === undefined) throw BAIL;
        return i;
      });
    } catch (e) {
      if (e !== BAIL) throw e;
    }
    const bails = c.bails !== undefined ? c.bails : want.names.length > 0 || want.tables.length > 0;
    if (bails) {
      assert.strictEqual(tokens, null, `the evaluator bails on ${c.formula}`);
    } else {
      assert.ok(tokens, `the evaluator reads ${c.formula}`);
      const areas = tokens.filter((t) => t.k === 'ref' || t.k === 'area').map((t) => areaText(t.sheet === null ? HOME : t.sheet,
        t.k === 'ref' ? {r1: t.row, r2: t.row, c1: t.col, c2: t.col} : t));
      assert.deepStrictEqual(areas, want.areas, `the evaluator's references in ${c.formula}`);
    }

    // The dependency graph: the same areas; what the text does not tell reads everything.
    const reads = formulaReads(c.formula, HOME, ctx);
    assert.deepStrictEqual(reads.areas.map((a) => areaText(a.sheet, a)), want.areas, `the graph's areas of ${c.formula}`);
    const any = c.any !== undefined ? c.any : want.names.length > 0 || want.tables.length > 0;
    assert.strictEqual(reads.any, any, `whether the graph reads everything for ${c.formula}`);
    assert.deepStrictEqual([...reads.links], c.links || [], `the links ${c.formula} reads`);
    assert.strictEqual(reads.structured, want.tables.length > 0, `whether ${c.formula} is a table reference`);

    // The sheets a formula names (the check's missing sheets).
    const {referencedSheets, shiftRows, renameSheetRefs} = require(path.join(PACK, 'lib/sheet.cjs'));
    assert.deepStrictEqual(referencedSheets(c.formula), want.sheets, `the sheets ${c.formula} names`);

    // The formula engine's date-system check: the areas, or null where a name, a table, another
    // workbook or an unknown sheet is read.
    const sidecar = require(path.join(PACK, 'xlsx-sidecar-wasi.cjs'));
    const definedNames = new Set(want.names.map((n) => n.toUpperCase()));
    const areas = sidecar.formulaAreas(c.formula, HOME, sheetIndex, definedNames);
    const opaque = want.names.length > 0 || want.tables.length > 0 || want.other.length > 0 || c.unknownSheet;
    if (opaque) assert.strictEqual(areas, null, `the engine's areas of ${c.formula}`);
    else assert.deepStrictEqual(areas.map((a) => areaText(a.sheet, a)), want.areas, `the engine's areas of ${c.formula}`);
    assert.strictEqual(sidecar.usesName(c.formula, ['total']), want.names.some((n) => n.toUpperCase() === 'TOTAL'));
    assert.strictEqual(sidecar.isExternalFormula(c.formula), want.other.some((o) => o.startsWith('[')), `whether ${c.formula} reads another workbook`);

    // The rewriting: a row inserted at the top of Main moves every reference into Main's rows (not
    // whole columns); renaming 'Other data' renames its references. Text and other references stay.
    const moved = shiftRows(c.formula, 'Main', 'Main', 1, 1);
    const shifted = want.areas.map((t) => (t.startsWith('Main!') && !/^Main!A1:[A-Z]+1048576$|^Main![A-Z]+1:[A-Z]+1048576$/.test(t)
      ? t.replace(/([A-Z]+)(\d+)/g, (all, col, row) => `${col}${Math.min(Number(row) + 1, 1048576)}`) : t))
      .filter((t) => t !== 'Main!XFD1048576'); // pushed off the sheet: #REF!
    assert.deepStrictEqual(grammarView(moved).areas, shifted, `${c.formula} after a row inserted: ${moved}`);
    const strings = (f) => grammar.scan(f).filter((t) => t.kind === 'string').map((t) => t.value);
    assert.deepStrictEqual(strings(moved), strings(c.formula), `the text in ${moved}`);
    assert.deepStrictEqual(grammarView(moved).other, want.other, `other workbooks' references in ${moved}`);
    const renamed = renameSheetRefs(c.formula, 'Other data', 'Zed');
    const renamedView = grammarView(renamed);
    assert.deepStrictEqual(renamedView.sheets, want.sheets.map((s) => (s === 'Other data' ? 'Zed' : s)), `sheets of ${renamed}`);
    assert.deepStrictEqual(strings(renamed), strings(c.formula), `the text in ${renamed}`);
  });
}

// Rewriting in place: what is written around the references stays as written.
test('references are rewritten in place', () => {
  const {shiftRows, renameSheetRefs, deletedSheetRefs} = require(path.join(PACK, 'lib/sheet.cjs'));
  const rows = [
    [shiftRows('SUM( $A$2:B3 ,"A2",Other!A2, 2:3 , C:C)', 'Main', 'Main', 2, 2), 'SUM( $A$4:B5 ,"A2",Other!A2, 4:5 , C:C)'],
    [shiftRows('A1+A2+A3+SUM(A2:A3)+SUM(2:2)', 'Main', 'Main', 2, -1), 'A1+#REF!+A2+SUM(A2:A2)+SUM(#REF!)'],
    [shiftRows("'Main'!A5+XFE5+Total", 'Other', 'main', 3, 1), "'Main'!A6+XFE5+Total"],
    [shiftRows('A1048575+A1048576+SUM(A1048574:A1048576)+SUM(1048576:1048576)', 'Main', 'Main', 1048575, 1),
      'A1048576+#REF!+SUM(A1048574:A1048576)+SUM(#REF!)'],
    [renameSheetRefs("'Other data'!A1+'other data'!$B:$B+Other!A1&\"'Other data'!A1\"", 'Other data', 'Zed'),
      "Zed!A1+Zed!$B:$B+Other!A1&\"'Other data'!A1\""],
    [renameSheetRefs('Sheet1:Sheet3!A1+Sheet3!B2', 'Sheet3', "Q's"), "'Sheet1:Q''s'!A1+'Q''s'!B2"],
    [renameSheetRefs('[1]Sheet3!A1', 'Sheet3', 'Z'), '[1]Sheet3!A1'],
    [deletedSheetRefs("SUM(Gone!A:A)+'gone'!B2+Kept!A1+\"Gone!A1\"", 'Gone'), 'SUM(#REF!)+#REF!+Kept!A1+"Gone!A1"'],
  ];
  for (const [got, want] of rows) assert.strictEqual(got, want);
});

test('plain ranges read as areas, and nothing else', () => {
  assert.deepStrictEqual(grammar.rangeOf('B2:A10'), {r1: 2, c1: 1, r2: 10, c2: 2});
  assert.deepStrictEqual(grammar.rangeOf('$C:$D'), {r1: 1, c1: 3, r2: 1048576, c2: 4});
  for (const text of ['Sheet1!A1', 'A1:XFE2', 'A1048577', 'Total', 'A1 B2', '']) assert.strictEqual(grammar.rangeOf(text), null, text);
});
