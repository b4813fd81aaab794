'use strict';
// `create --type xlsx`: a new workbook from a JSON table ([[...]] or {"sheets": [{name, rows}]}) or a CSV
// file. Text starting with "=" is a formula; every formula is computed and its value cached.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');
const sheet = require('./sheet.cjs');

const {fail} = common;

const MAX_CELLS = 2000000;

// RFC 4180 fields; quotes may hold separators and line breaks.
function parseCsv(text, delimiter) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') { field += '"'; i += 2; continue; }
        quoted = false; i++; continue;
      }
      field += ch; i++; continue;
    }
    if (ch === '"' && field === '') { quoted = true; i++; continue; }
    if (ch === delimiter) { row.push({text: field}); field = ''; i++; continue; }
    if (ch === '\r' || ch === '\n') {
      row.push({text: field}); rows.push(row); row = []; field = '';
      if (ch === '\r' && text[i + 1] === '\n') i++;
      i++;
      continue;
    }
    field += ch; i++;
  }
  if (field !== '' || row.length) { row.push({text: field}); rows.push(row); }
  return rows;
}

function csvValue(field, decimal) {
  const t = field.text;
  if (t === '') return null;
  if (t.startsWith('=')) return t;
  const plain = decimal === ',' ? t.replace(/\./g, '') : t;
  const normalized = decimal === ',' ? plain.replace(',', '.') : plain;
  if (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(normalized.trim()) && !/^0\d/.test(normalized.trim())) return Number(normalized);
  return t;
}

function fromCsv(text, decimal) {
  const first = text.split(/\r?\n/, 1)[0] || '';
  let delimiter = decimal === ',' ? ';' : ',';
  if (first.includes('\t') && !first.includes(delimiter)) delimiter = '\t';
  else if (delimiter === ',' && first.includes(';') && !first.includes(',')) delimiter = ';';
  const rows = parseCsv(text.replace(/^\uFEFF/, ''), delimiter).map((r) => r.map((f) => csvValue(f, decimal)));
  return [{name: 'Sheet1', rows}];
}

function fromJson(data) {
  if (Array.isArray(data)) return [{name: 'Sheet1', rows: data}];
  if (data && Array.isArray(data.sheets)) {
    common.knownMembers(data, ['sheets'], 'the data');
    return data.sheets.map((s, i) => {
      if (!s || !Array.isArray(s.rows)) fail('invalid_data', `sheets[${i}] needs "rows": a 2-D array`);
      common.knownMembers(s, ['name', 'rows'], `sheets[${i}]`);
      return {name: s.name === undefined ? `Sheet${i + 1}` : String(s.name), rows: s.rows};
    });
  }
  if (data && Array.isArray(data.rows)) {
    common.knownMembers(data, ['name', 'rows'], 'the data');
    return [{name: data.name ? String(data.name) : 'Sheet1', rows: data.rows}];
  }
  return fail('invalid_data', 'data must be a 2-D array or {"sheets": [{"name", "rows": [[...]]}]}');
}

const {cellKey} = require('./xlsx-write.cjs');

// The cells of a sheet's rows as the formula engine takes them.
function modelCells(rows) {
  const cells = [];
  rows.forEach((row, ri) => {
    row.forEach((v, ci) => {
      if (v === null || v === undefined || v === '') return;
      if (typeof v === 'string' && v.startsWith('=') && v.length > 1) cells.push({row: ri + 1, col: ci + 1, formula: v.slice(1)});
      else cells.push({row: ri + 1, col: ci + 1, value: typeof v === 'string' && v.startsWith("'=") ? v.slice(1) : v});
    });
  });
  return cells;
}

async function create({flags}) {
  const from = common.inputPath(flags.from, 'data');
  const decimal = flags.decimal === undefined ? '.' : String(flags.decimal);
  if (!['.', ','].includes(decimal)) fail('invalid_argument', `--decimal must be "." or ",", got "${decimal}"`);
  const out = common.outputPath(flags.out, {force: Boolean(flags.force)});
  const text = fs.readFileSync(from, 'utf8');
  let sheets;
  if (/\.(csv|tsv|txt)$/i.test(from)) {
    sheets = fromCsv(text, decimal);
  } else {
    let data;
    try {
      data = JSON.parse(text.replace(/^\uFEFF/, ''));
    } catch (e) {
      fail('invalid_json', `${path.basename(from)} is not valid JSON: ${e.message}`);
    }
    sheets = fromJson(data);
  }
  if (!sheets.length) fail('invalid_data', 'the data holds no sheet');
  const seen = new Set();
  let cells = 0;
  for (const s of sheets) {
    const problem = sheet.checkSheetName(s.name);
    if (problem) fail('invalid_data', problem);
    if (seen.has(s.name.toLowerCase())) fail('invalid_data', `sheet name "${s.name}" is used twice`);
    seen.add(s.name.toLowerCase());
    for (const [r, row] of s.rows.entries()) {
      if (!Array.isArray(row)) fail('invalid_data', `sheet "${s.name}" row ${r + 1} is not an array`);
      if (row.length > 16384) fail('invalid_data', `sheet "${s.name}" row ${r + 1} has more than 16384 columns`);
      cells += row.length;
    }
    if (s.rows.length > 1048576) fail('invalid_data', `sheet "${s.name}" has more than 1048576 rows`);
  }
  if (cells > MAX_CELLS) fail('too_many_cells', `the data has ${cells} cells; at most ${MAX_CELLS}`);

  let formulaCount = 0;
  const built = sheets.map((s) => {
    const widths = [];
    s.rows.forEach((row, ri) => {
      row.forEach((v, ci) => {
        const c = ci + 1;
        if (v === null || v === undefined || v === '') return;
        let len;
        if (typeof v === 'string') {
          if (v.startsWith('=') && v.length > 1) formulaCount++;
          len = v.length;
        } else if (typeof v === 'number') {
          if (!Number.isFinite(v)) fail('invalid_data', `sheet "${s.name}" ${sheet.colName(c)}${ri + 1}: not a finite number`);
          len = v >= 0 && v < 1e8 && Number.isInteger(v) ? (v < 10 ? 1 : Math.floor(Math.log10(v)) + 1) : String(v).length;
        } else if (typeof v === 'boolean') {
          len = v ? 4 : 5;
        } else {
          fail('invalid_data', `sheet "${s.name}" ${sheet.colName(c)}${ri + 1}: a value must be a number, text, boolean or null`);
        }
        if (len > (widths[c] || 0)) widths[c] = Math.min(len, 60);
      });
    });
    return {name: s.name, rows: s.rows, results: new Map(), widths: s.rows.length <= 5000 ? widths : []};
  });
  const problems = [];
  // A formula left without a value (not computed, or stopped at the formula engine's deadline) is
  // computed by the spreadsheet program when it opens the workbook.
  let recalcOnOpen = false;
  let deadline = null;
  if (formulaCount) {
    const model = {sheets: built.map((b) => ({name: b.name, cells: modelCells(b.rows)}))};
    const recomputed = await sheet.recalcModel(model);
    const {results} = recomputed;
    deadline = recomputed.deadline || null;
    const byName = new Map(built.map((b) => [b.name, b]));
    for (const r of results) {
      const b = byName.get(r.sheet);
      const formula = b.rows[r.row - 1][r.col - 1].slice(1);
      const address = `${sheet.quoteSheet(b.name)}!${sheet.colName(r.col)}${r.row}`;
      if (['number', 'text', 'boolean', 'error'].includes(r.type)) b.results.set(cellKey(r.row, r.col), r);
      if (r.type === 'error') problems.push({address, formula: '=' + formula, error: r.value});
      else if (!['number', 'text', 'boolean'].includes(r.type)) {
        recalcOnOpen = true;
        problems.push({address, formula: '=' + formula, error: r.type === 'circular' ? 'circular reference' : `not evaluated (${r.value || r.type})`});
      }
    }
  }
  const bytes = require('./xlsx-write.cjs').workbookPackage(built, {header: Boolean(flags.header), recalcOnOpen});
  const size = common.writeAtomic(out, bytes);
  return {
    out: out,
    bytes: size,
    sheets: sheets.map((s) => ({name: s.name, rows: s.rows.length, columns: common.widestRow(s.rows)})),
    formulas: formulaCount,
    ...(problems.length ? {formula_problems: problems.slice(0, 200)} : {}),
    ...(recalcOnOpen ? {recalculate_on_open: true} : {}),
    ...(deadline ? {formula_deadline: sheet.deadlineNote(deadline, 'what was not computed is left uncached and the workbook is marked to be recomputed when it is opened')} : {}),
  };
}

module.exports = {create, parseCsv};
