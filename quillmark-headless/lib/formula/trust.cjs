'use strict';
// Which values of the WebAssembly engine (IronCalc) may be cached. That engine follows Excel where
// Excel and LibreOffice differ, and errs on its own in places; the pack caches LibreOffice's values.
// Each formula it computed is looked at for what it calls and what the cells it reads hold; where
// the two programs' values can part, its result becomes {type: 'uncached', value: reason}, and so
// does every formula the engine computed from it.
//
//   const {gate} = require('./formula/trust.cjs');
//   gate(handed, results, (r) => r.fromEngine);
//   // handed: the workbook the engine was given (sheets of cells; the evaluator's values as plain
//   // values); results: [{sheet, row, col, type, value}] of every formula; the predicate tells the
//   // engine's own.
//
// The differences the rules stand for, found by running mixed workbooks through both programs:
// TRUE and FALSE in a range (the engine skips them, LibreOffice counts them as 1 and 0) and joined to
// text ("FALSE" against "0"); wildcards in conditions, which the engine does not match; conditions
// with "<>" or an empty criterion over empty cells or mixed kinds; text that reads as a number where a
// number is wanted; approximate lookups over whole columns, unsorted ranges, mixed kinds or a value
// of another kind; numbers joined to text with more than the 15 digits LibreOffice writes; TEXT of
// text; the kind of error the two give for an invalid argument; errors in a range read by a
// function that does not hand them on; functions LibreOffice 7.4 does not have.

const {formulaReads} = require('./deps.cjs');
const {cellOf, scan} = require('./grammar.cjs');

const MAX_ROW = 1048576;

// Cell kinds, as bits.
// NUMTEXT: text that may read as a number; DATETEXT: such text that is no plain decimal number.
const K = {NUM: 1, TEXT: 2, NUMTEXT: 4, WILD: 8, BOOL: 16, ERROR: 32, UNKNOWN: 64, LONG: 128, DATETEXT: 256};
const KIND_BITS = [K.NUM, K.TEXT, K.NUMTEXT, K.WILD, K.BOOL, K.ERROR, K.UNKNOWN, K.LONG, K.DATETEXT];

const MISSING_IN_LIBREOFFICE = new Set(['XLOOKUP', 'XMATCH', 'LET', 'LAMBDA', 'FILTER', 'SORT', 'SORTBY', 'UNIQUE',
  'SEQUENCE', 'RANDARRAY', 'TEXTBEFORE', 'TEXTAFTER', 'TEXTSPLIT', 'VSTACK', 'HSTACK', 'TOCOL', 'TOROW', 'TAKE', 'DROP',
  'CHOOSEROWS', 'CHOOSECOLS', 'EXPAND', 'WRAPROWS', 'WRAPCOLS', 'ARRAYTOTEXT', 'VALUETOTEXT', 'ISOMITTED', 'MAP', 'REDUCE',
  'SCAN', 'MAKEARRAY', 'BYROW', 'BYCOL']);
const CRITERIA_CALLS = new Set(['COUNTIF', 'COUNTIFS', 'SUMIF', 'SUMIFS', 'AVERAGEIF', 'AVERAGEIFS', 'MAXIFS', 'MINIFS']);
// Functions that take a single cell holding TRUE or FALSE as both programs do.
// (ISNUMBER is not among them: TRUE is a number to LibreOffice.)
const BOOLEAN_SAFE = new Set(['IF', 'IFS', 'AND', 'OR', 'NOT', 'XOR', 'IFERROR', 'IFNA', 'ISTEXT', 'ISBLANK',
  'ISERROR', 'ISERR', 'ISNA', 'N', 'ABS', 'INT', 'ROUND', 'ROUNDUP', 'ROUNDDOWN', 'MOD', 'SIGN',
  'CHOOSE']);
// Functions that turn what they read into text.
const TEXT_CALLS = new Set(['LEN', 'LEFT', 'RIGHT', 'MID', 'UPPER', 'LOWER', 'PROPER', 'TRIM', 'CONCATENATE', 'CONCAT',
  'TEXTJOIN', 'SUBSTITUTE', 'REPLACE', 'FIND', 'SEARCH', 'REPT', 'EXACT', 'T', 'CLEAN', 'CODE', 'LENB', 'LEFTB', 'RIGHTB',
  'MIDB']);
// Functions over a range that hand on the first error in it as both programs do.
// (Functions of single values, which a range reaches only through INDEX, are among them.)
const ERROR_SAFE = new Set(['SUM', 'AVERAGE', 'COUNT', 'COUNTA', 'COUNTBLANK', 'MIN', 'MAX', 'IFERROR', 'ISERROR',
  'COUNTIF', 'COUNTIFS', 'SUMIF', 'SUMIFS', 'INDEX', 'ROWS', 'COLUMNS', 'ROW', 'COLUMN', 'MOD', 'INT', 'ABS', 'ROUND',
  'ROUNDUP', 'ROUNDDOWN', 'IF']);
const APPROXIMATE_CALLS = new Set(['VLOOKUP', 'HLOOKUP', 'MATCH', 'LOOKUP']);
// Functions the engine gives one TRUE or FALSE for a whole range, where LibreOffice gives one a cell.
const IS_CALLS = new Set(['ISNUMBER', 'ISTEXT', 'ISNONTEXT', 'ISBLANK', 'ISERROR', 'ISERR', 'ISNA', 'ISLOGICAL', 'ISREF',
  'ISEVEN', 'ISODD', 'ISFORMULA']);
const COMPARISONS = new Set(['=', '<', '>', '<=', '>=', '<>']);
// Standard deviations and variances, which the engine sums otherwise than LibreOffice (the last of 15
// digits can part); the pack's own evaluator computes the ones it can as LibreOffice does.
const SPREAD_CALLS = new Set(['STDEV', 'STDEV.S', 'STDEVP', 'STDEV.P', 'VAR', 'VAR.S', 'VARP', 'VAR.P', 'STDEVA',
  'STDEVPA', 'VARA', 'VARPA']);
// ROUND of the engine rounds the binary value (ROUND(1.005,2) gives 1), LibreOffice the number as it is
// written to 15 significant digits (1.01); the pack's own evaluator rounds as LibreOffice does.
const BINARY_ROUNDING_CALLS = new Set(['ROUND']);

// Text a spreadsheet program may read as a number, a date or a time.
const READS_AS_NUMBER = /^\s*(?:[+-]?(?:\d[\d,]*(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?%?|\d{1,4}[-/.]\d{1,2}(?:[-/.]\d{1,4})?(?:\s+\d{1,2}:\d{2}.*)?|\d{1,2}:\d{2}(?::\d{2})?(?:\s*[AaPp][Mm])?)\s*$/;

// Dates with a month's name: "Jan 2024", "15 March 2024", "March 5, 2024".
const READS_AS_DATE = /^\s*(?:\d{1,2}[-\s/.]*)?[A-Za-z]{3,9}\.?[-\s/.,]*\d{1,4}(?:[-\s/.,]+\d{1,4})?\s*$/;

function kindOf(v) {
  if (v === undefined || v === null || v === '') return 0;
  if (typeof v === 'number') return K.NUM | (digitsOver15(v) ? K.LONG : 0);
  if (v instanceof Date) return K.NUM;
  if (typeof v === 'boolean') return K.BOOL;
  if (typeof v === 'string') {
    let k = K.TEXT;
    if (READS_AS_NUMBER.test(v)) k |= K.NUMTEXT;
    if ((k & K.NUMTEXT || READS_AS_DATE.test(v)) && !NUMBER_TEXT.test(v)) k |= K.NUMTEXT | K.DATETEXT;
    if (/[*?~]/.test(v)) k |= K.WILD;
    return k;
  }
  if (typeof v === 'object' && v.error !== undefined) return K.ERROR;
  return K.UNKNOWN;
}

function digitsOver15(v) {
  if (!Number.isFinite(v) || Number.isInteger(v) && Math.abs(v) < 1e15) return false;
  const m = /^-?(\d+)(?:\.(\d+))?(?:e[+-]\d+)?$/i.exec(String(v));
  if (!m) return true;
  return (m[1].replace(/^0+/, '') + (m[2] || '')).replace(/^0+/, '').length > 15;
}

function resultValue(r) {
  switch (r.type) {
    case 'number': case 'text': case 'boolean': return r.value;
    case 'error': return {error: r.value};
    default: return undefined;
  }
}

// The cells of one column: rows in order, their kinds, and prefix counts of each kind and of the
// places where the order falls (a number below the one before it, text before the one above).
class ColumnIndex {
  constructor(entries) {
    entries.sort((a, b) => a[0] - b[0]);
    const n = entries.length;
    this.rows = new Int32Array(n);
    this.kinds = new Uint16Array(n);
    this.counts = KIND_BITS.map(() => new Int32Array(n + 1));
    this.falls = new Int32Array(n + 1);
    this.values = new Array(n);
    let prev = null;
    entries.forEach(([row, v, unknown], i) => {
      this.rows[i] = row;
      this.values[i] = v;
      const k = unknown ? K.UNKNOWN : kindOf(v);
      this.kinds[i] = k;
      KIND_BITS.forEach((bit, b) => { this.counts[b][i + 1] = this.counts[b][i] + (k & bit ? 1 : 0); });
      let fall = 0;
      if (prev !== null) {
        if (typeof v === 'number' && typeof prev === 'number' && v < prev) fall = 1;
        else if (typeof v === 'string' && typeof prev === 'string' && v.toLowerCase() < prev.toLowerCase()) fall = 1;
        else if (kindOf(v) !== kindOf(prev)) fall = 1;
      }
      this.falls[i + 1] = this.falls[i] + fall;
      prev = v instanceof Date ? v.getTime() : v;
    });
  }

  lower(row) {
    let lo = 0, hi = this.rows.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (this.rows[mid] < row) lo = mid + 1; else hi = mid; }
    return lo;
  }
}

class Cells {
  constructor(sheets, valueAt) {
    this.sheets = sheets.map((s, i) => {
      const byCol = new Map();
      for (const c of s.cells || []) {
        const v = valueAt(i, c);
        if (v === NONE) continue;
        let list = byCol.get(c.col);
        if (!list) byCol.set(c.col, list = []);
        list.push([c.row, v === UNKNOWN_VALUE ? null : v, v === UNKNOWN_VALUE]);
      }
      const cols = new Map();
      for (const [col, list] of byCol) cols.set(col, new ColumnIndex(list));
      return cols;
    });
    this.summaries = new Map();
  }

  // {kinds (bits present), empties (cells without content), falls (order breaks)} of an area.
  summary(a) {
    const key = `${a.sheet}|${a.r1}|${a.c1}|${a.r2}|${a.c2}`;
    let s = this.summaries.get(key);
    if (s) return s;
    s = {kinds: 0, empties: 0, falls: 0, cells: 0};
    const cols = this.sheets[a.sheet] || new Map();
    const wide = a.c2 - a.c1 > 256;
    const visit = (col, index) => {
      const from = index.lower(a.r1);
      const to = index.lower(a.r2 + 1);
      const present = to - from;
      s.cells += present;
      s.empties += (a.r2 - a.r1 + 1) - present;
      KIND_BITS.forEach((bit, b) => { if (index.counts[b][to] - index.counts[b][from] > 0) s.kinds |= bit; });
      if (present > 1) s.falls += index.falls[to] - index.falls[from + 1];
    };
    if (wide) {
      for (const [col, index] of cols) if (col >= a.c1 && col <= a.c2) visit(col, index);
      s.empties += (a.c2 - a.c1 + 1 - [...cols.keys()].filter((c) => c >= a.c1 && c <= a.c2).length) * (a.r2 - a.r1 + 1);
    } else {
      for (let col = a.c1; col <= a.c2; col++) {
        const index = cols.get(col);
        if (index) visit(col, index);
        else s.empties += a.r2 - a.r1 + 1;
      }
    }
    this.summaries.set(key, s);
    return s;
  }
}

const NONE = Symbol('none');
const UNKNOWN_VALUE = Symbol('unknown');

// The arguments of each call of `name` in a formula's text, as texts.
function callArguments(text, names) {
  const out = [];
  const re = /((?:_xlfn\.|_xlws\.)*[A-Za-z_][A-Za-z0-9_.]*)\(/g;
  const s = text.replace(/"(?:[^"]|"")*"/g, (m) => m.replace(/[(),]/g, ' '));
  let m;
  while ((m = re.exec(s))) {
    const name = m[1].toUpperCase().replace(/^(?:_XLFN\.|_XLWS\.)+/, '');
    if (!names.has(name)) continue;
    const args = [];
    let depth = 0;
    let start = re.lastIndex;
    let i = re.lastIndex;
    for (; i < s.length; i++) {
      const ch = s[i];
      if (ch === '(' || ch === '{') depth++;
      else if (ch === ')' || ch === '}') {
        if (depth === 0) break;
        depth--;
      } else if (ch === ',' && depth === 0) {
        args.push(text.slice(start, i).trim());
        start = i + 1;
      }
    }
    args.push(text.slice(start, i).trim());
    out.push({name, args});
  }
  return out;
}

const NUMBER_TEXT = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/;

function gate(workbook, results, fromEngine) {
  const sheets = (workbook && workbook.sheets) || [];
  if (!sheets.length) return results;
  const sheetIndex = new Map(sheets.map((s, i) => [String(s.name).toLowerCase(), i]));
  const names = new Map();
  for (const n of workbook.names || []) {
    const scope = Number.isInteger(n.sheet) && n.sheet >= 0 ? n.sheet : null;
    names.set(`${scope === null ? '' : scope}|${String(n.name).toUpperCase()}`, {formula: String(n.formula), sheet: scope});
  }
  const ctx = {sheetIndex, names, tables: new Map()};
  const resultAt = new Map(results.map((r) => [`${sheetIndex.get(String(r.sheet).toLowerCase())}|${r.row}|${r.col}`, r]));
  const cells = new Cells(sheets, (i, c) => {
    if (c.formula === undefined || c.formula === null) return c.value === undefined || c.value === null ? NONE : c.value;
    const r = resultAt.get(`${i}|${c.row}|${c.col}`);
    const v = r ? resultValue(r) : undefined;
    return v === undefined ? UNKNOWN_VALUE : v;
  });
  const cellValue = (sheet, row, col) => {
    const index = cells.sheets[sheet] && cells.sheets[sheet].get(col);
    if (!index) return {kind: 0};
    const at = index.lower(row);
    if (at >= index.rows.length || index.rows[at] !== row) return {kind: 0};
    return {kind: index.kinds[at], value: index.values[at]};
  };
  const gated = [];
  const engineKeys = new Set();
  sheets.forEach((s, i) => {
    for (const c of s.cells || []) {
      if (c.formula === undefined || c.formula === null) continue;
      const key = `${i}|${c.row}|${c.col}`;
      const r = resultAt.get(key);
      if (!r || !fromEngine(r)) continue;
      engineKeys.add(key);
      if (!['number', 'text', 'boolean', 'error'].includes(r.type)) continue;
      const reason = doubt(String(c.formula).replace(/^=/, ''), i, r, ctx, cells, cellValue);
      if (reason) {
        r.type = 'uncached';
        r.value = reason;
        delete r.exact;
        gated.push({sheet: i, row: c.row, col: c.col});
      }
    }
  });
  if (gated.length) {
    const {formulaGraph} = require('./deps.cjs');
    const graph = formulaGraph({sheets, names: workbook.names || []});
    for (const key of graph.reach(gated, {within: engineKeys})) {
      const r = resultAt.get(key);
      if (r && r.type !== 'uncached' && ['number', 'text', 'boolean', 'error'].includes(r.type)) {
        r.type = 'uncached';
        r.value = 'it reads a value that spreadsheet programs compute differently';
        delete r.exact;
      }
    }
  }
  return results;
}

// Why a result of the engine may not be LibreOffice's; null when nothing says so.
function doubt(formula, home, r, ctx, cells, cellValue) {
  const reads = formulaReads(formula, home, ctx);
  const calls = reads.calls;
  for (const c of calls) {
    if (MISSING_IN_LIBREOFFICE.has(c)) return `${c} is missing from some spreadsheet programs (LibreOffice before 24.8 gives #NAME? for it)`;
  }
  for (const c of calls) {
    if (SPREAD_CALLS.has(c)) return `${c} computed otherwise than LibreOffice computes it, which can part in the last digit`;
  }
  for (const c of calls) {
    if (BINARY_ROUNDING_CALLS.has(c)) return `${c} rounded otherwise than LibreOffice rounds, which can part at a half`;
  }
  if (calls.has('SUMPRODUCT')) {
    const why = sumproductDoubt(formula);
    if (why) return why;
  }
  // INDIRECT and OFFSET read cells their text does not name; a reference to a sheet or name the
  // workbook lacks is an error in both programs.
  if (reads.any && (calls.has('INDIRECT') || calls.has('OFFSET'))) return 'it reads cells its text does not name';
  const literals = [...formula.matchAll(/"((?:[^"]|"")*)"/g)].map((m) => m[1].replace(/""/g, '"'));
  const joins = /&/.test(formula.replace(/"(?:[^"]|"")*"/g, '""')) || [...calls].some((c) => TEXT_CALLS.has(c));
  let rangeKinds = 0;
  let cellKinds = 0;
  let rangeEmpties = 0;
  let emptyCell = false;
  for (const a of reads.areas) {
    if (a.r1 === a.r2 && a.c1 === a.c2) {
      const k = cellValue(a.sheet, a.r1, a.c1).kind;
      cellKinds |= k;
      if (!k) emptyCell = true;
    } else {
      const s = cells.summary(a);
      rangeKinds |= s.kinds;
      rangeEmpties += s.empties;
    }
  }
  const kinds = rangeKinds | cellKinds;
  if (kinds & K.UNKNOWN) return 'it reads a cell the formula engine could not compute';
  if (rangeKinds & K.BOOL && !booleansAside(formula, home, ctx, cells, cellValue, r)) {
    return 'it reads a range holding TRUE or FALSE, which spreadsheet programs count differently';
  }
  // Compared with a number, TRUE is 1 to LibreOffice and above every number to the engine.
  const compares = /[<>=]/.test(formula.replace(/"(?:[^"]|"")*"/g, '""'));
  if (cellKinds & K.BOOL && (joins || compares || [...calls].some((c) => !BOOLEAN_SAFE.has(c)))) {
    return 'it takes TRUE or FALSE where spreadsheet programs take them differently';
  }
  if (r.type === 'text' && /\d{16}|\d[\d.]{16}/.test(r.value.replace(/^-?0\.0*/, ''))) {
    return 'a number turned into text with more digits than spreadsheet programs write';
  }
  if (joins && kinds & K.LONG) return 'a number turned into text with more digits than spreadsheet programs write';
  // LibreOffice reads "Jan 2024" or "1,234" as a number where one is wanted; the engine does not.
  if (cellKinds & K.DATETEXT && (/[-+*/^]/.test(formula.replace(/"(?:[^"]|"")*"/g, '""')) ||
      [...calls].some((c) => !TEXT_CALLS.has(c) && !['IF', 'IFERROR', 'IFNA', 'ISTEXT', 'ISBLANK', 'ISERROR', 'ISNA', 'T'].includes(c)))) {
    return 'text that may read as a date or number where a number is wanted, which spreadsheet programs read differently';
  }
  if ([...calls].some((c) => CRITERIA_CALLS.has(c))) {
    const why = criteriaDoubt(formula, home, ctx, cells, cellValue);
    if (why) return why;
  }
  if (rangeKinds & K.ERROR && [...calls].some((c) => !ERROR_SAFE.has(c))) {
    return 'it reads a range holding an error, which spreadsheet programs hand on differently';
  }
  if (kinds & K.ERROR && ['AND', 'OR', 'XOR', 'NOT'].some((c) => calls.has(c))) {
    return 'a logical function over an error, which spreadsheet programs hand on differently';
  }
  if (r.type === 'error' && (r.value === '#NUM!' || r.value === '#VALUE!')) {
    return `the formula engine gives ${r.value}, where spreadsheet programs give different kinds of error`;
  }
  if (calls.has('TEXT')) {
    for (const {args} of callArguments(formula, new Set(['TEXT']))) {
      const first = args[0] || '';
      const why = textRoundingDoubt(first, args[1] || '', home, ctx, cellValue);
      if (why) return why;
      if (kindOfOperand(first, home, ctx, cellValue) & (K.NUMTEXT | K.BOOL | K.UNKNOWN) && !/^[A-Z]+\(|^[\d.]+$/i.test(first)) {
        return 'TEXT of text that reads as a number, which spreadsheet programs format differently';
      }
    }
  }
  if ([...calls].some((c) => APPROXIMATE_CALLS.has(c))) {
    const why = approximateDoubt(formula, home, ctx, cells, cellValue);
    if (why) return why;
  }
  return null;
}

// SUMPRODUCT of TRUE and FALSE (an argument that is a comparison) counts them to LibreOffice and skips
// them to the engine; an IS... function of a range inside it is one value to the engine.
function sumproductDoubt(formula) {
  for (const {args} of callArguments(formula, new Set(['SUMPRODUCT']))) {
    for (const a of args) {
      let depth = 0;
      for (const t of scan(a)) {
        if (t.kind === 'function' && IS_CALLS.has(t.name.toUpperCase().replace(/^(?:_XLFN\.|_XLWS\.)+/, ''))) {
          return `${t.name.toUpperCase()} inside SUMPRODUCT, which the formula engine does not take cell by cell`;
        }
        if (t.kind !== 'op') continue;
        if (t.text === '(') depth++;
        else if (t.text === ')') depth--;
        else if (depth === 0 && COMPARISONS.has(t.text)) return 'SUMPRODUCT of TRUE and FALSE, which spreadsheet programs count differently';
      }
    }
  }
  return null;
}

// The criteria of each condition function: [{area (what is matched), criterion (text)}], and the
// areas summed or averaged.
function conditionsOf(formula, home, ctx) {
  const out = {pairs: [], summed: []};
  const areaOf = (text) => {
    const reads = formulaReads(text || '', home, ctx);
    return reads.areas.length === 1 && !reads.any ? reads.areas[0] : null;
  };
  for (const {name, args} of callArguments(formula, CRITERIA_CALLS)) {
    const plural = /S$/.test(name) && name !== 'SUMIF' || name === 'MAXIFS' || name === 'MINIFS';
    if (plural) {
      const first = name === 'COUNTIFS' ? 0 : 1;
      if (first) out.summed.push(areaOf(args[0]));
      for (let i = first; i + 1 < args.length; i += 2) out.pairs.push({area: areaOf(args[i]), criterion: args[i + 1]});
    } else {
      out.pairs.push({area: areaOf(args[0]), criterion: args[1] || ''});
      if (name !== 'COUNTIF') out.summed.push(areaOf(args[2] || args[0]));
    }
  }
  return out;
}

// What a criterion asks for: 'text' (text without wildcards, compared for equality), 'wild',
// 'unequal' ("<>" and something), 'number' (a number or a comparison with one), 'empty' or 'unknown'.
function criterionKind(text, home, ctx, cellValue) {
  const t = text.trim();
  let literal = null;
  if (/^"(?:[^"]|"")*"$/.test(t)) literal = t.slice(1, -1).replace(/""/g, '"');
  else if (NUMBER_TEXT.test(t)) return 'number';
  else {
    const k = kindOfOperand(t, home, ctx, cellValue);
    if (k === 0) return 'empty';
    if (k & K.UNKNOWN) {
      // "<>"&A1, ">"&A1: the operator and what follows
      const m = /^"(<>|<=|>=|=|<|>)"\s*&\s*(.+)$/.exec(t);
      if (!m) return 'unknown';
      const rest = kindOfOperand(m[2], home, ctx, cellValue);
      if (rest === 0) return 'empty';
      if (m[1] === '<>') return 'unequal';
      return rest === K.NUM ? 'number' : 'unknown';
    }
    if (k & K.WILD) return 'wild';
    if (k & K.BOOL) return 'unknown';
    if (k & K.NUM) return 'number';
    return k & K.NUMTEXT ? 'number' : 'text';
  }
  if (/[*?~]/.test(literal)) return 'wild';
  const m = /^(<>|<=|>=|=|<|>)?(.*)$/s.exec(literal);
  if (m[2] === '') return m[1] === '<>' ? 'nonempty' : m[1] === '=' || !m[1] ? 'blank' : 'empty';
  if (READS_AS_NUMBER.test(m[2]) || /^(?:TRUE|FALSE)$/i.test(m[2])) return 'number';
  if (m[1] === '<>') return 'unequal';
  return m[1] && m[1] !== '=' ? 'order' : 'text';
}

// Where the engine's conditions part from LibreOffice's: wildcards over numbers and booleans (which
// LibreOffice matches as their text), "<>" with text over empty cells and other kinds (which the
// engine leaves out), numbers against text that reads as one (which the engine takes as the number),
// criteria made from empty cells.
function criteriaDoubt(formula, home, ctx, cells, cellValue) {
  const {pairs} = conditionsOf(formula, home, ctx);
  for (const {area, criterion} of pairs) {
    if (!area) return 'a condition over what its text does not name';
    const s = cells.summary(area);
    const kind = criterionKind(criterion, home, ctx, cellValue);
    if (kind === 'unknown') return 'a condition the formula engine may match differently from spreadsheet programs';
    if (kind === 'empty') return 'a condition on an empty cell, which spreadsheet programs match differently';
    if (kind === 'wild' && (s.kinds & K.BOOL || s.kinds & K.NUM && matchesNumbers(criterion))) return 'a condition with wildcards over numbers or TRUE and FALSE, which spreadsheet programs match differently';
    if (kind === 'unequal' && (s.empties || s.kinds & (K.NUM | K.BOOL | K.ERROR))) return 'a condition "<>" over empty cells or other kinds, which spreadsheet programs match differently';
    if ((kind === 'number' || kind === 'order') && s.kinds & K.NUMTEXT) return 'a condition over text that reads as a number, which spreadsheet programs match differently';
  }
  return null;
}

// Whether a wildcard pattern (a literal) can match the text of a number.
function matchesNumbers(criterion) {
  const t = criterion.trim();
  if (!/^"/.test(t)) return true;
  const rest = t.slice(1, -1).replace(/^(?:<>|=)/, '').replace(/~./g, 'x').replace(/[*?]/g, '');
  return /^[0-9.,+\-eE%]*$/.test(rest);
}

// Whether the TRUE and FALSE in the ranges a formula reads leave its value alone: they sit only in
// ranges matched against text, or looked up exactly for text.
function booleansAside(formula, home, ctx, cells, cellValue, r) {
  // A TRUE picked from a range and compared, or turned into text, is taken differently.
  const bare = formula.replace(/"(?:[^"]|"")*"/g, '""');
  if (r.type === 'boolean' || /[<>=&]/.test(bare)) return false;
  const aside = new Set();
  const keyOf = (a) => a && `${a.sheet}|${a.r1}|${a.c1}|${a.r2}|${a.c2}`;
  const {pairs, summed} = conditionsOf(formula, home, ctx);
  for (const {area, criterion} of pairs) {
    if (area && criterionKind(criterion, home, ctx, cellValue) === 'text') aside.add(keyOf(area));
  }
  for (const a of summed) if (a) aside.delete(keyOf(a));
  for (const {name, args} of callArguments(formula, new Set(['VLOOKUP', 'HLOOKUP', 'MATCH']))) {
    const exact = name === 'MATCH' ? (args[2] || '').trim() === '0' : /^(?:FALSE(?:\(\s*\))?|0)$/i.test((args[3] || '').trim());
    const wanted = (args[0] || '').trim();
    const textual = (kindOfOperand(wanted, home, ctx, cellValue) & ~(K.NUMTEXT | K.WILD)) === K.TEXT;
    // LibreOffice finds TRUE and FALSE as 1 and 0; any other number passes them by in both programs.
    const number = NUMBER_TEXT.test(wanted) && Number(wanted) !== 0 && Number(wanted) !== 1;
    if (!exact || !(textual || number)) continue;
    const reads = formulaReads(args[1] || '', home, ctx);
    for (const a of reads.areas) aside.add(keyOf(a));
  }
  // INDEX picks one cell: a TRUE picked would come back as TRUE, which the result's type tells.
  for (const {args} of callArguments(formula, new Set(['INDEX']))) {
    for (const a of formulaReads(args[0] || '', home, ctx).areas) aside.add(keyOf(a));
  }
  const blind = new Set(['COUNTA', 'COUNTBLANK', 'ROWS', 'COLUMNS', 'ISBLANK', 'ISERROR', 'ISNA', 'IFERROR', 'IFNA', 'IF',
    'INDEX', ...CRITERIA_CALLS, 'VLOOKUP', 'HLOOKUP', 'MATCH', 'ROW', 'COLUMN', 'MOD', 'INT', 'ABS', 'ROUND']);
  const reads = formulaReads(formula, home, ctx);
  if ([...reads.calls].some((c) => !blind.has(c))) return false;
  const countsOnly = [...reads.calls].every((c) => ['COUNTA', 'COUNTBLANK', 'ROWS', 'COLUMNS'].includes(c));
  return reads.areas.every((a) => a.r1 === a.r2 && a.c1 === a.c2 || countsOnly || aside.has(keyOf(a)) || !(cells.summary(a).kinds & K.BOOL));
}

// TEXT of a number in a number format: LibreOffice rounds a half (as the number is written in 15
// digits) away from zero, the engine to the even digit of the number's binary value. A number that
// lies on a half, or one computed in the formula, is left to LibreOffice.
function textRoundingDoubt(first, format, home, ctx, cellValue) {
  const f = format.trim();
  if (!/^"(?:[^"]|"")*"$/.test(f)) return 'TEXT in a format its text does not give';
  const code = f.slice(1, -1).replace(/""/g, '"').replace(/"[^"]*"|\\.|\[[^\]]*\]/g, '').split(';')[0];
  const general = /^general$/i.test(code.trim());
  const asText = /^@$/.test(code.trim());
  if (!general && !asText && !/[0#?]/.test(code)) return null;
  if (/[eE][+-]|\//.test(code)) return 'TEXT in a scientific or fraction format, which spreadsheet programs round differently';
  const point = code.indexOf('.');
  const shown = point < 0 ? 0 : (code.slice(point + 1).match(/[0#?]/g) || []).length;
  const percent = 2 * (code.match(/%/g) || []).length;
  const t = first.trim();
  let x = null;
  if (NUMBER_TEXT.test(t)) x = Number(t);
  else if (cellOf(t)) {
    const a = formulaReads(t, home, ctx).areas[0];
    const c = a ? cellValue(a.sheet, a.r1, a.c1) : {kind: 0};
    if (typeof c.value === 'number') x = c.value;
    else return null;   // text, errors and empty cells are not rounded
  }
  if (x === null) return 'TEXT of a number computed in the formula, whose halves spreadsheet programs round differently';
  // "@": the engine drops the fraction.
  if (asText) return Number.isInteger(x) ? null : 'TEXT in the format "@" of a fraction, which the formula engine writes without it';
  // General: the engine writes nine decimals below 1e11, LibreOffice up to 15 digits.
  if (general) return /^-?\d{1,11}(?:\.\d{1,9})?$/.test(String(x)) ? null : 'TEXT in General of a number the formula engine writes with fewer digits than LibreOffice';
  const written = Math.abs(x).toPrecision(15).replace(/(\.\d*?)0+$/, '$1').replace(/\.$/, '');
  if (/e/.test(written)) return 'TEXT of a number beyond 15 digits, which spreadsheet programs round differently';
  // The digits past those shown, in the number as the format shows it (each % moves the point by two).
  const decimals = (written.split('.')[1] || '').padEnd(percent, '0');
  const rest = decimals.slice(percent + shown);
  if (/^50*$/.test(rest)) return 'TEXT of a number on a half, which spreadsheet programs round differently';
  return null;
}

// The kinds an operand may have: a literal, a cell's, a number for arithmetic; K.UNKNOWN otherwise.
function kindOfOperand(text, home, ctx, cellValue) {
  const t = text.trim();
  if (t === '') return 0;
  if (/^"(?:[^"]|"")*"$/.test(t)) return kindOf(t.slice(1, -1).replace(/""/g, '"'));
  if (NUMBER_TEXT.test(t)) return K.NUM;
  if (/^(?:TRUE|FALSE)$/i.test(t)) return K.BOOL;
  const reads = formulaReads(t, home, ctx);
  if (reads.any) return K.UNKNOWN;
  const single = reads.areas.length === 1 && reads.areas[0].r1 === reads.areas[0].r2 && reads.areas[0].c1 === reads.areas[0].c2;
  if (single && cellOf(t)) {
    const a = reads.areas[0];
    return cellValue(a.sheet, a.r1, a.c1).kind;
  }
  if (!reads.calls.size && !/"/.test(t) && !/&/.test(t)) {
    let k = 0;
    for (const a of reads.areas) k |= cellValue(a.sheet, a.r1, a.c1).kind;
    return k & ~(K.NUM | K.LONG) ? K.UNKNOWN : K.NUM;
  }
  if (reads.calls.size && !/["&]/.test(t) && [...reads.calls].every((c) => ['DATE', 'EDATE', 'EOMONTH', 'YEAR', 'MONTH', 'DAY', 'SUM', 'ROUND', 'INT', 'ABS', 'TODAY'].includes(c))) return K.NUM;
  return K.UNKNOWN;
}

// An approximate lookup both programs answer alike: over a bounded range of one kind, in order,
// without empty cells, for a value of that kind.
function approximateDoubt(formula, home, ctx, cells, cellValue) {
  for (const {name, args} of callArguments(formula, APPROXIMATE_CALLS)) {
    let vector = null;
    if (name === 'VLOOKUP' || name === 'HLOOKUP') {
      const mode = (args[3] || '').trim().toUpperCase().replace(/^FALSE\(\s*\)$/, 'FALSE'); // LibreOffice writes FALSE()
      if (args.length > 3 && (mode === 'FALSE' || mode === '0')) continue;
      vector = args[1];
    } else if (name === 'MATCH') {
      const mode = (args[2] || '').trim();
      if (mode === '0') continue;
      if (mode === '-1') return 'an approximate MATCH in descending order, which spreadsheet programs search differently';
      vector = args[1];
    } else {
      vector = args[1];
    }
    if (!vector) return `${name} without the range it looks in`;
    const reads = formulaReads(vector, home, ctx);
    if (reads.any || reads.areas.length !== 1) return `an approximate ${name} over a range its text does not name`;
    let a = reads.areas[0];
    if (a.r2 === MAX_ROW || a.c2 - a.c1 > 1000) return `an approximate ${name} over a whole column or row, which spreadsheet programs search differently`;
    if (name === 'VLOOKUP') a = {...a, c2: a.c1};
    else if (name === 'HLOOKUP') a = {...a, r2: a.r1};
    else if (name === 'LOOKUP' && a.r1 !== a.r2 && a.c1 !== a.c2) a = (a.r2 - a.r1 >= a.c2 - a.c1) ? {...a, c2: a.c1} : {...a, r2: a.r1};
    const s = cells.summary(a);
    const kinds = s.kinds & ~K.LONG;
    const plain = kinds === K.NUM || (kinds & ~K.WILD) === K.TEXT;
    if (!plain || s.empties || s.falls) return `an approximate ${name} over a range that is not sorted values of one kind, which spreadsheet programs search differently`;
    const wanted = kindOfOperand(args[0] || '', home, ctx, cellValue);
    const wantedPlain = wanted & K.TEXT ? K.TEXT : wanted & ~K.LONG;
    if (wantedPlain !== (kinds & K.TEXT ? K.TEXT : K.NUM)) return `an approximate ${name} for a value of another kind than the range's, which spreadsheet programs answer differently`;
  }
  return null;
}

module.exports = {gate};
