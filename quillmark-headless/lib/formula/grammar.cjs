'use strict';
// How a formula's text names cells: the one reader of references every part of the pack goes through
// (the evaluator's parser, the dependency graph, the rewriting of references when rows or sheets
// change, the formula engine's date-system check).
//
//   scan('SUM(\'My ''x'''!$A$1:B2,"A1",Table1[@Col])') → tokens covering the text, in order:
//     {kind: 'function', name: 'SUM', start: 0, end: 3}, {kind: 'op', text: '(' ...},
//     {kind: 'ref', type: 'area', prefix: {text: "'My ''x'''!", quoted: true, book: null, sheet: "My 'x'", sheet2: null},
//      a: {col: 1, colAbs: '$', row: 1, rowAbs: '$'}, b: {...}, r1: 1, c1: 1, r2: 2, c2: 2, start, end, text}, ...
//
// Token kinds: 'space', 'string' (value; unterminated when the closing quote is missing), 'number'
// (value), 'bool' (value), 'error' (an error literal: value), 'array' (a {...} constant), 'function'
// (name, as written, followed by "("), 'op' (one operator or punctuation: + - * / ^ & % = < > <= >= <>
// ( ) , ; : ! ' [ ] # { } @ and any other character), and 'ref', a reference, of the type
//   'cell'        a: {col, colAbs, row, rowAbs}; r1 = r2, c1 = c2
//   'area'        a, b (corners as written); r1, c1, r2, c2 (ordered)
//   'columns'     a, b: {col, colAbs}; whole: 'columns'; rows 1..MAX_ROW
//   'rows'        a, b: {row, rowAbs}; whole: 'rows'; columns 1..MAX_COL
//   'name'        name (a defined name, as written)
//   'structured'  table (null for "[@Col]" inside a table), brackets (as written), items
//                 ("#All", "#This Row", ...), columns (the column names), unclosed
//   'error'       a prefix followed by an error literal ("Sheet1!#REF!"): value
// each with its prefix (null, or {text as written with its "!", quoted, book (the link number of
// "[1]Sheet!", the file of "[Book.xlsx]Sheet!", or null), sheet (null for "[1]!Name"), sheet2 (the last sheet of "Sheet1:Sheet3!")}).
// Cells lie in rows 1..MAX_ROW and columns A..XFD: "XFE1", "A1048577" or "A0" are names.

const MAX_ROW = 1048576;
const MAX_COL = 16384;

const NUMBER_RE = /(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?/y;
const NAME_RE = /[A-Za-z_\\\u00C0-\uFFFF][A-Za-z0-9_.\\?\u00C0-\uFFFF]*/y;
const SHEET_NAME = '[A-Za-z_\\u00C0-\\uFFFF][A-Za-z0-9_.\\u00C0-\\uFFFF]*';
const PLAIN_PREFIX_RE = new RegExp(`(?:\\[([^\\]\\s'"!]+)\\])?(${SHEET_NAME})?(?::(${SHEET_NAME}))?!`, 'y');
const CELL_RE = /(\$?)([A-Za-z]{1,3})(\$?)(\d+)/y;
const COLUMNS_RE = /(\$?)([A-Za-z]{1,3}):(\$?)([A-Za-z]{1,3})/y;
const ROWS_RE = /(\$?)(\d+):(\$?)(\d+)/y;
const ERROR_RE = /#(?:NULL!|DIV\/0!|VALUE!|REF!|NAME\?|NUM!|N\/A|GETTING_DATA|SPILL!|CALC!|FIELD!|BLOCKED!|CONNECT!|BUSY!|UNKNOWN!)/iy;
const BOOL_RE = /(TRUE|FALSE)(?![A-Za-z0-9_.\\?\u00C0-\uFFFF(!])/iy;
// What may not follow a cell, a range or a whole row or column: it would make it part of a name, a
// function, a sheet prefix or something else.
const AFTER_REF = /[A-Za-z0-9_.\\?\u00C0-\uFFFF($!]/;
const SPACE = /[ \t\r\n]/;
const REF_START = /[A-Za-z0-9_\\\u00C0-\uFFFF$'[]/;

function colNumber(letters) {
  let n = 0;
  for (let i = 0; i < letters.length; i++) n = n * 26 + (letters.charCodeAt(i) & ~32) - 64;
  return n;
}

function colName(n) {
  let s = '';
  for (; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

function ends(text, i) {
  return i >= text.length || !AFTER_REF.test(text[i]);
}

function match(re, text, i) {
  re.lastIndex = i;
  const m = re.exec(text);
  return m ? [m, re.lastIndex] : null;
}

// A cell at text[i] within the limits, whatever follows it: {col, colAbs, row, rowAbs, end}.
function cellPart(text, i) {
  const found = match(CELL_RE, text, i);
  if (!found) return null;
  const [m, end] = found;
  const col = colNumber(m[2]);
  const row = Number(m[4]);
  if (col > MAX_COL || row < 1 || row > MAX_ROW) return null;
  return {col, colAbs: m[1], row, rowAbs: m[3], end};
}

// A cell written at text[i] ("$A$1"), ending there: {row, col, end}, or null.
function cellAt(text, i) {
  const a = cellPart(text, i);
  return a && ends(text, a.end) ? {row: a.row, col: a.col, end: a.end} : null;
}

// The quoted text from text[i] (a '"' or "'") on, the quote doubled inside it: [value, end], or null
// when it is not closed.
function quoted(text, i) {
  const q = text[i];
  let j = i + 1;
  let out = '';
  for (;;) {
    const k = text.indexOf(q, j);
    if (k < 0) return null;
    out += text.slice(j, k);
    if (text[k + 1] !== q) return [out, k + 1];
    out += q;
    j = k + 2;
  }
}

// The workbook of "[1]Sheet!": its link number, or the file as written ("[Book.xlsx]", "'C:\\d\\[B.xlsx]S'!").
function book(text) {
  return /^\d+$/.test(text) ? Number(text) : text;
}

// A sheet prefix at text[i]: [prefix, end after its "!"], or null.
function prefixAt(text, i) {
  if (text[i] === "'") {
    const q = quoted(text, i);
    if (!q || text[q[1]] !== '!') return null;
    const m = /^(?:([^[]*)\[([^\]]+)\])?([^:]*)(?::(.*))?$/s.exec(q[0]);
    if (!m) return null;
    return [{text: text.slice(i, q[1] + 1), quoted: true, book: m[2] !== undefined ? book(m[1] + m[2]) : null,
      sheet: m[3] === '' && m[2] !== undefined ? null : m[3], sheet2: m[4] !== undefined ? m[4] : null}, q[1] + 1];
  }
  const found = match(PLAIN_PREFIX_RE, text, i);
  if (!found) return null;
  const [m, end] = found;
  if (m[2] === undefined && (m[1] === undefined || m[3] !== undefined)) return null;
  return [{text: m[0], quoted: false, book: m[1] !== undefined ? book(m[1]) : null, sheet: m[2] !== undefined ? m[2] : null,
    sheet2: m[3] !== undefined ? m[3] : null}, end];
}

// The bracketed part of a structured reference at text[i] ("["): {brackets, items, columns, unclosed, end}.
function structuredAt(text, i) {
  let depth = 0;
  let k = i;
  const groups = [];
  let group = '';
  for (; k < text.length; k++) {
    const ch = text[k];
    if (ch === "'" && k + 1 < text.length) { // escapes the next character
      group += text[++k];
      continue;
    }
    if (ch === '[') {
      if (depth === 1 && group.trim() !== '') groups.push(group);
      if (depth >= 1) group = '';
      depth++;
      continue;
    }
    if (ch === ']') {
      depth--;
      if (group !== '' || depth === 0) groups.push(group);
      group = '';
      if (depth === 0) break;
      continue;
    }
    group += ch;
  }
  const unclosed = depth !== 0;
  const end = unclosed ? text.length : k + 1;
  const items = [];
  const columns = [];
  for (let g of groups) {
    g = g.trim();
    if (g === '' || g === ',' || g === ':') continue;
    if (g.startsWith('@')) {
      items.push('#This Row');
      g = g.slice(1).trim();
      if (g === '') continue;
    }
    if (g.startsWith('#')) items.push(g);
    else columns.push(g);
  }
  return {brackets: text.slice(i, end), items, columns, unclosed, end};
}

// The reference (after its prefix, if any) at text[j]: its token (with its end), or null.
function targetAt(text, j, prefix) {
  if (prefix) {
    const e = match(ERROR_RE, text, j);
    if (e) return {kind: 'ref', prefix, type: 'error', value: e[0][0].toUpperCase(), end: e[1]};
  }
  let found = match(COLUMNS_RE, text, j);
  if (found && ends(text, found[1])) {
    const [m, end] = found;
    const c1 = colNumber(m[2]);
    const c2 = colNumber(m[4]);
    if (c1 <= MAX_COL && c2 <= MAX_COL) {
      return {kind: 'ref', prefix, type: 'columns', whole: 'columns', a: {col: c1, colAbs: m[1]}, b: {col: c2, colAbs: m[3]},
        r1: 1, r2: MAX_ROW, c1: Math.min(c1, c2), c2: Math.max(c1, c2), end};
    }
  }
  found = match(ROWS_RE, text, j);
  if (found && ends(text, found[1])) {
    const [m, end] = found;
    const r1 = Number(m[2]);
    const r2 = Number(m[4]);
    if (r1 >= 1 && r1 <= MAX_ROW && r2 >= 1 && r2 <= MAX_ROW) {
      return {kind: 'ref', prefix, type: 'rows', whole: 'rows', a: {row: r1, rowAbs: m[1]}, b: {row: r2, rowAbs: m[3]},
        r1: Math.min(r1, r2), r2: Math.max(r1, r2), c1: 1, c2: MAX_COL, end};
    }
  }
  const a = cellPart(text, j);
  if (a) {
    if (text[a.end] === ':') {
      const b = cellPart(text, a.end + 1);
      if (b && ends(text, b.end)) {
        return {kind: 'ref', prefix, type: 'area', a: strip(a), b: strip(b), r1: Math.min(a.row, b.row), r2: Math.max(a.row, b.row),
          c1: Math.min(a.col, b.col), c2: Math.max(a.col, b.col), end: b.end};
      }
    }
    if (ends(text, a.end)) return {kind: 'ref', prefix, type: 'cell', a: strip(a), r1: a.row, r2: a.row, c1: a.col, c2: a.col, end: a.end};
  }
  found = match(NAME_RE, text, j);
  if (found) {
    const name = found[0][0];
    if (text[found[1]] === '[') {
      const s = structuredAt(text, found[1]);
      return {kind: 'ref', prefix, type: 'structured', table: name, brackets: s.brackets, items: s.items,
        columns: s.columns, unclosed: s.unclosed, end: s.end};
    }
    return {kind: 'ref', prefix, type: 'name', name, end: found[1]};
  }
  return null;
}

function strip(p) {
  return {col: p.col, colAbs: p.colAbs, row: p.row, rowAbs: p.rowAbs};
}

// The formula's text as tokens (see above); a leading "=" is an operator like any other.
function scan(text) {
  text = String(text);
  const tokens = [];
  const n = text.length;
  const bang = text.includes('!');
  let i = 0;
  const push = (t, end) => {
    t.start = i;
    t.end = end;
    t.text = text.slice(i, end);
    tokens.push(t);
    i = end;
  };
  while (i < n) {
    const ch = text[i];
    if (SPACE.test(ch)) {
      let j = i + 1;
      while (j < n && SPACE.test(text[j])) j++;
      push({kind: 'space'}, j);
      continue;
    }
    if (ch === '"') {
      const q = quoted(text, i);
      if (q) push({kind: 'string', value: q[0]}, q[1]);
      else push({kind: 'string', value: text.slice(i + 1).replace(/""/g, '"'), unterminated: true}, n);
      continue;
    }
    if (ch === '{') {
      let j = i + 1;
      while (j < n && text[j] !== '}') {
        if (text[j] === '"') {
          const q = quoted(text, j);
          j = q ? q[1] : n;
        } else {
          j++;
        }
      }
      push({kind: 'array'}, Math.min(j + 1, n));
      continue;
    }
    if (ch === '#') {
      const e = match(ERROR_RE, text, i);
      if (e) push({kind: 'error', value: e[0][0].toUpperCase()}, e[1]);
      else push({kind: 'op'}, i + 1);
      continue;
    }
    if (REF_START.test(ch)) {
      // A function; a reference with a sheet prefix; a boolean; a reference without one.
      const f = match(NAME_RE, text, i);
      if (f && text[f[1]] === '(') {
        push({kind: 'function', name: f[0][0]}, f[1]);
        continue;
      }
      const pre = (bang || ch === "'") && prefixAt(text, i);
      const target = pre && targetAt(text, pre[1], pre[0]);
      if (target) {
        push(target, target.end);
        continue;
      }
      const b = match(BOOL_RE, text, i);
      if (b) {
        push({kind: 'bool', value: b[0][1].toUpperCase() === 'TRUE'}, b[1]);
        continue;
      }
      if (ch === '[') {
        const s = structuredAt(text, i);
        push({kind: 'ref', type: 'structured', prefix: null, table: null, brackets: s.brackets, items: s.items,
          columns: s.columns, unclosed: s.unclosed}, s.end);
        continue;
      }
      const plain = targetAt(text, i, null);
      if (plain) {
        push(plain, plain.end);
        continue;
      }
    }
    if ((ch >= '0' && ch <= '9') || ch === '.') {
      const m = match(NUMBER_RE, text, i);
      if (m) {
        push({kind: 'number', value: Number(m[0][0])}, m[1]);
        continue;
      }
    }
    const next = text[i + 1];
    const two = (ch === '<' && (next === '=' || next === '>')) || (ch === '>' && next === '=');
    push({kind: 'op'}, two ? i + 2 : i + 1);
  }
  return tokens;
}

// The references of a formula's text: the 'ref' tokens of scan().
function references(text) {
  return scan(text).filter((t) => t.kind === 'ref');
}

// The text as one cell reference ("B2", "$B$2", "'My data'!B2"): its 'ref' token, or null when it is not one.
function cellOf(text) {
  const tokens = scan(String(text).trim());
  return tokens.length === 1 && tokens[0].kind === 'ref' && tokens[0].type === 'cell' ? tokens[0] : null;
}

// A plain range ("A1:C10", "$B$2", "A:C", "1:3") as {r1, c1, r2, c2}, or null when the text is not one.
function rangeOf(text) {
  const tokens = scan(String(text).trim());
  if (tokens.length !== 1) return null;
  const t = tokens[0];
  if (t.kind !== 'ref' || t.prefix || !['cell', 'area', 'columns', 'rows'].includes(t.type)) return null;
  return {r1: t.r1, c1: t.c1, r2: t.r2, c2: t.c2};
}

// The text of a reference's target from its parts (a, b), as scan() gives them.
function targetText(ref) {
  switch (ref.type) {
    case 'cell': return `${ref.a.colAbs}${colName(ref.a.col)}${ref.a.rowAbs}${ref.a.row}`;
    case 'area': return `${targetText({type: 'cell', a: ref.a})}:${targetText({type: 'cell', a: ref.b})}`;
    case 'columns': return `${ref.a.colAbs}${colName(ref.a.col)}:${ref.b.colAbs}${colName(ref.b.col)}`;
    case 'rows': return `${ref.a.rowAbs}${ref.a.row}:${ref.b.rowAbs}${ref.b.row}`;
    default: return ref.text.slice(ref.prefix ? ref.prefix.text.length : 0);
  }
}

module.exports = {MAX_ROW, MAX_COL, NUMBER_RE, colNumber, colName, cellAt, scan, references, cellOf, rangeOf, targetText};
