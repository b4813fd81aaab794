'use strict';
// Whole columns and rows (A:A, Data!B:B, 3:3, C:F) cut to the cells a workbook uses, for the formula
// engine: it walks every one of a whole column's 1,048,576 cells, where the used rows are what decide
// the value. clip() rewrites only what is handed to the engine, never the formula kept in the file, and
// only where the rewritten formula has the same value whatever lies beyond the used cells, which are
// all blank:
//
//   - a whole column or row written as a direct argument of a function that passes over blank cells in
//     a reference (SUM, AVERAGE, MEDIAN, the first argument of LARGE, the second of RANK, ...) reads
//     the used rows (columns) only: the blank ones it leaves out change nothing;
//   - COUNTBLANK(whole column) is COUNTBLANK of the used rows plus the number of rows cut;
//   - SUMPRODUCT whose arguments combine single whole columns (or single whole rows) element by element
//     (operators, a few functions of one value) and single cells: every cut row is blank and so gives
//     the value of one blank row, B (the row after the last used one); it is
//     SUMPRODUCT(used rows) + (rows cut) × SUMPRODUCT(row B), an error of row B giving that error.
//
// Anything else (INDEX, OFFSET, ROWS, lookups whose answer depends on the length, a whole column inside
// a function nested in SUMPRODUCT, ranges of several columns there, ...) is left as written.
const {MAX_ROW, MAX_COL, scan, colName} = require('./grammar.cjs');

const ALL = 'all';
// The functions passing over blank cells of a reference, with the arguments that may be cut.
const BLANK_IGNORING = new Map([
  ...['SUM', 'AVERAGE', 'AVERAGEA', 'COUNT', 'COUNTA', 'MAX', 'MAXA', 'MIN', 'MINA', 'MEDIAN', 'PRODUCT', 'SUMSQ',
    'MODE', 'MODE.SNGL', 'STDEV', 'STDEV.S', 'STDEV.P', 'STDEVP', 'STDEVA', 'STDEVPA', 'VAR', 'VAR.S', 'VAR.P',
    'VARP', 'VARA', 'VARPA', 'AVEDEV', 'DEVSQ', 'GEOMEAN', 'HARMEAN'].map((n) => [n, ALL]),
  ...['LARGE', 'SMALL', 'PERCENTILE', 'PERCENTILE.INC', 'PERCENTILE.EXC', 'QUARTILE', 'QUARTILE.INC',
    'QUARTILE.EXC'].map((n) => [n, [0]]),
  ...['RANK', 'RANK.EQ', 'RANK.AVG'].map((n) => [n, [1]]),
]);
// Functions of one value each, applied element by element to an array inside SUMPRODUCT (as
// LibreOffice does; where the engine does not, as for the IS functions, the value is not cached).
const ELEMENTWISE = new Set(['ABS', 'INT', 'SIGN', 'NOT', 'LEN', 'UPPER', 'LOWER', 'EXACT', 'ISNUMBER', 'ISTEXT',
  'ISBLANK', 'ISERROR', 'ISNA', 'ISLOGICAL']);
const OPERATORS = new Set(['+', '-', '*', '/', '^', '&', '=', '<', '>', '<=', '>=', '<>', '%', '(', ')', ',']);

function upper(name) {
  return String(name).toUpperCase().replace(/^_XLFN\./, '').replace(/^_XLWS\./, '');
}

// The calls and parentheses of the tokens: frames {fn (upper-cased name or null), open, close, args:
// [{from, to}] (token indices, to exclusive)}; null when they do not pair up.
function frames(tokens) {
  const out = [];
  const stack = [];
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.kind !== 'op') continue;
    if (t.text === '(') {
      const before = tokens[i - 1];
      const frame = {fn: before && before.kind === 'function' ? upper(before.name) : null, open: i, args: [{from: i + 1}]};
      stack.push(frame);
      out.push(frame);
    } else if (t.text === ',' && stack.length) {
      const top = stack[stack.length - 1];
      top.args[top.args.length - 1].to = i;
      top.args.push({from: i + 1});
    } else if (t.text === ')') {
      const top = stack.pop();
      if (!top) return null;
      top.args[top.args.length - 1].to = i;
      top.close = i;
    }
  }
  return stack.length ? null : out;
}

// A whole column or row on the workbook's own sheets (a linked workbook's or a 3-D one is left alone).
function whole(t) {
  return t && t.kind === 'ref' && (t.type === 'columns' || t.type === 'rows') &&
    (!t.prefix || (t.prefix.book === null && t.prefix.sheet !== null && t.prefix.sheet2 === null));
}

// The one whole reference an argument is, or null.
function soleWhole(tokens, arg) {
  let found = null;
  for (let i = arg.from; i < arg.to; i++) {
    if (tokens[i].kind === 'space') continue;
    if (found) return null;
    found = tokens[i];
  }
  return whole(found) ? found : null;
}

function prefixText(t) {
  return t.prefix ? t.prefix.text : '';
}

// The used cells of a whole reference: rows 1..extent.rows of its columns, columns 1..extent.cols of its rows.
function used(t, extent) {
  if (t.type === 'columns') return `${prefixText(t)}${colName(t.c1)}$1:${colName(t.c2)}$${extent.rows}`;
  return `${prefixText(t)}$A${t.r1}:$${colName(extent.cols)}${t.r2}`;
}

// Its one blank cell past the used ones (a single column or row).
function blank(t, extent) {
  if (t.type === 'columns') return `${prefixText(t)}${colName(t.c1)}$${extent.rows + 1}:${colName(t.c1)}$${extent.rows + 1}`;
  return `${prefixText(t)}$${colName(extent.cols + 1)}${t.r1}:$${colName(extent.cols + 1)}${t.r1}`;
}

// The number of cells a whole reference's cut leaves out, per column (row).
function cut(t, extent) {
  return t.type === 'columns' ? MAX_ROW - extent.rows : MAX_COL - extent.cols;
}

// SUMPRODUCT's arguments as the text of the used part and of one blank row, or null where they are not
// combined element by element from single whole columns (rows) of one kind and single cells.
function sumproductParts(tokens, frame, extent) {
  let kind = null;
  const usedText = [];
  const blankText = [];
  for (let i = frame.open + 1; i < frame.close; i++) {
    const t = tokens[i];
    let a = t.text;
    let b = t.text;
    switch (t.kind) {
      case 'ref':
        if (t.type === 'cell') break;
        if (!whole(t) || (t.type === 'columns' ? t.c1 !== t.c2 : t.r1 !== t.r2)) return null;
        if (kind && kind !== t.type) return null;
        kind = t.type;
        a = used(t, extent);
        b = blank(t, extent);
        break;
      case 'function':
        if (!ELEMENTWISE.has(upper(t.name))) return null;
        break;
      case 'op':
        if (!OPERATORS.has(t.text)) return null;
        break;
      case 'space': {
        // A space between two operands intersects them.
        const before = tokens[i - 1];
        const after = tokens[i + 1];
        if (before && after && !(before.kind === 'op' && before.text !== ')') && !(after.kind === 'op' && after.text !== '(')) return null;
        break;
      }
      case 'number': case 'string': case 'bool': case 'error':
        break;
      default:
        return null;
    }
    usedText.push(a);
    blankText.push(b);
  }
  if (!kind) return null;
  return {used: usedText.join(''), blank: blankText.join(''), kind};
}

// The formula's text with its whole columns and rows cut to extent {rows, cols} (the last used row and
// column of all sheets) where that keeps its value; the text itself where nothing is cut.
function clip(text, extent) {
  text = String(text);
  if (!text.includes(':') || !extent || !(extent.rows >= 1) || !(extent.cols >= 1)) return text;
  const tokens = scan(text);
  if (!tokens.some(whole)) return text;
  const calls = frames(tokens);
  if (!calls) return text;
  const edits = [];
  const rowsLeft = extent.rows < MAX_ROW;
  const colsLeft = extent.cols < MAX_COL;
  const fits = (t) => (t.type === 'columns' ? rowsLeft : colsLeft);
  for (const frame of calls) {
    if (!frame.fn) continue;
    const positions = BLANK_IGNORING.get(frame.fn);
    if (positions) {
      frame.args.forEach((arg, k) => {
        if (positions !== ALL && !positions.includes(k)) return;
        const t = soleWhole(tokens, arg);
        if (t && fits(t)) edits.push({start: t.start, end: t.end, text: used(t, extent)});
      });
    } else if (frame.fn === 'COUNTBLANK' && frame.args.length === 1) {
      const t = soleWhole(tokens, frame.args[0]);
      if (!t || !fits(t)) continue;
      const lines = t.type === 'columns' ? t.c2 - t.c1 + 1 : t.r2 - t.r1 + 1;
      edits.push({start: tokens[frame.open - 1].start, end: tokens[frame.close].end,
        text: `(${tokens[frame.open - 1].text}(${used(t, extent)})+${lines * cut(t, extent)})`});
    } else if (frame.fn === 'SUMPRODUCT') {
      const parts = sumproductParts(tokens, frame, extent);
      if (!parts || !fits({type: parts.kind})) continue;
      const name = tokens[frame.open - 1].text;
      edits.push({start: tokens[frame.open - 1].start, end: tokens[frame.close].end,
        text: `(${name}(${parts.used})+${cut({type: parts.kind}, extent)}*${name}(${parts.blank}))`});
    }
  }
  if (!edits.length) return text;
  edits.sort((x, y) => x.start - y.start || y.end - x.end);
  let out = '';
  let at = 0;
  for (const e of edits) {
    if (e.start < at) continue;
    out += text.slice(at, e.start) + e.text;
    at = e.end;
  }
  return out + text.slice(at);
}

// The last used row and column of the sheets' cells ({rows, cols}).
function extentOf(sheets) {
  let rows = 1;
  let cols = 1;
  for (const s of sheets || []) {
    for (const c of s.cells || []) {
      if (c.row > rows) rows = c.row;
      if (c.col > cols) cols = c.col;
    }
  }
  return {rows, cols};
}

module.exports = {clip, extentOf};
