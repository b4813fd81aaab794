'use strict';
// A formula's text as a tree of operations, calls, cells and ranges.
const {MAX_ROW, MAX_COL, NUMBER_RE, FUNCTION_RE, BOOL_RE, SHEET_RE, COLUMNS_RE, AFTER_REF, colNumber, cellAt} = require('./grammar.cjs');
const {BAIL} = require('./values.cjs');

// The text quoted from text[i] (a '"' or "'") on, the quote doubled inside it, and where it ends.
function quoted(text, i) {
  const q = text[i];
  let j = i + 1;
  let out = '';
  for (;;) {
    const k = text.indexOf(q, j);
    if (k < 0) throw BAIL;
    out += text.slice(j, k);
    if (text[k + 1] !== q) return [out, k + 1];
    out += q;
    j = k + 2;
  }
}

function tokenize(text, sheetOf) {
  const tokens = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    const ch = text[i];
    if (ch === ' ' || ch === '\n' || ch === '\r' || ch === '\t') {
      i++;
      continue;
    }
    if (ch === '"') {
      const [v, end] = quoted(text, i);
      tokens.push({k: 'str', v});
      i = end;
      continue;
    }
    if ('+-*/^&%(),'.includes(ch)) {
      tokens.push({k: ch});
      i++;
      continue;
    }
    if (ch === '<' || ch === '>' || ch === '=') {
      const two = text.slice(i, i + 2);
      if (two === '<=' || two === '>=' || two === '<>') {
        tokens.push({k: two});
        i += 2;
      } else {
        tokens.push({k: ch});
        i++;
      }
      continue;
    }
    if ((ch >= '0' && ch <= '9') || ch === '.') {
      // A row range ("1:3") or a cell-like run is not a number.
      NUMBER_RE.lastIndex = i;
      const m = NUMBER_RE.exec(text);
      if (!m) throw BAIL;
      const end = NUMBER_RE.lastIndex;
      if (end < n && /[A-Za-z0-9_:.!$]/.test(text[end])) throw BAIL;
      tokens.push({k: 'num', v: Number(m[0])});
      i = end;
      continue;
    }
    // A sheet prefix, then a reference.
    let sheet = null;
    let j = i;
    if (ch === "'") {
      const [name, end] = quoted(text, i);
      j = end;
      if (text[j] !== '!') throw BAIL;
      sheet = sheetOf(name);
      j++;
    } else {
      SHEET_RE.lastIndex = i;
      const m = SHEET_RE.exec(text);
      if (m) {
        sheet = sheetOf(m[1]);
        j = SHEET_RE.lastIndex;
      }
    }
    if (sheet === null) {
      FUNCTION_RE.lastIndex = i;
      let m = FUNCTION_RE.exec(text);
      if (m) {
        tokens.push({k: 'fn', v: m[1].toUpperCase()});
        tokens.push({k: '('});
        i = FUNCTION_RE.lastIndex;
        continue;
      }
      BOOL_RE.lastIndex = i;
      m = BOOL_RE.exec(text);
      if (m) {
        tokens.push({k: 'bool', v: m[1].toUpperCase() === 'TRUE'});
        i = BOOL_RE.lastIndex;
        continue;
      }
    }
    COLUMNS_RE.lastIndex = j;
    const cols = COLUMNS_RE.exec(text);
    if (cols) {
      const c1 = colNumber(cols[1]);
      const c2 = colNumber(cols[2]);
      if (c1 > MAX_COL || c2 > MAX_COL) throw BAIL;
      tokens.push({k: 'area', sheet, r1: 1, r2: MAX_ROW, c1: Math.min(c1, c2), c2: Math.max(c1, c2)});
      i = COLUMNS_RE.lastIndex;
      continue;
    }
    const a = cellAt(text, j);
    if (!a) throw BAIL;
    if (text[a.end] === ':') {
      const b = cellAt(text, a.end + 1);
      if (!b || (b.end < n && AFTER_REF.test(text[b.end]))) throw BAIL;
      tokens.push({k: 'area', sheet, r1: Math.min(a.row, b.row), r2: Math.max(a.row, b.row),
        c1: Math.min(a.col, b.col), c2: Math.max(a.col, b.col)});
      i = b.end;
      continue;
    }
    if (a.end < n && AFTER_REF.test(text[a.end])) throw BAIL;
    tokens.push({k: 'ref', sheet, row: a.row, col: a.col});
    i = a.end;
  }
  tokens.push({k: 'end'});
  return tokens;
}

// Functions: [least, most arguments].
const FUNCTIONS = {
  SUM: [1, 255], AVERAGE: [1, 255], COUNT: [1, 255], COUNTA: [1, 255], MIN: [1, 255], MAX: [1, 255],
  COUNTIF: [2, 2], SUMIF: [2, 3], VLOOKUP: [3, 4], MATCH: [2, 3], INDEX: [2, 3], IF: [1, 3], IFERROR: [2, 2],
  NA: [0, 0], ROW: [0, 1], MOD: [2, 2], ROUND: [2, 2], PMT: [3, 5],
};

// The formula as a tree: {t: 'num'|'str'|'bool'|'ref'|'area'|'neg'|'pct'|'op'|'call'|'missing', ...}.
function parse(formula, home, sheetOf) {
  const tokens = tokenize(formula, sheetOf);
  let p = 0;
  const peek = () => tokens[p].k;
  const take = (k) => {
    if (tokens[p].k !== k) throw BAIL;
    return tokens[p++];
  };
  const binary = (next, ops) => () => {
    let left = next();
    while (ops.includes(peek())) {
      const op = tokens[p++].k;
      left = {t: 'op', op, a: left, b: next()};
    }
    return left;
  };
  const primary = () => {
    const tok = tokens[p++];
    switch (tok.k) {
      case 'num': return {t: 'num', v: tok.v};
      case 'str': return {t: 'str', v: tok.v};
      case 'bool': return {t: 'bool', v: tok.v};
      case 'ref': return {t: 'ref', sheet: tok.sheet === null ? home : tok.sheet, row: tok.row, col: tok.col};
      case 'area': return {t: 'area', sheet: tok.sheet === null ? home : tok.sheet, r1: tok.r1, r2: tok.r2, c1: tok.c1, c2: tok.c2};
      case '(': {
        const e = expr();
        take(')');
        return e;
      }
      case 'fn': {
        const arity = Object.prototype.hasOwnProperty.call(FUNCTIONS, tok.v) ? FUNCTIONS[tok.v] : null;
        if (!arity) throw BAIL;
        take('(');
        const args = [];
        if (peek() !== ')') {
          for (;;) {
            args.push(peek() === ',' || peek() === ')' ? {t: 'missing'} : expr());
            if (peek() !== ',') break;
            p++;
          }
        }
        take(')');
        if (args.length < arity[0] || args.length > arity[1]) throw BAIL;
        return {t: 'call', name: tok.v, args};
      }
      default:
        throw BAIL;
    }
  };
  const postfix = () => {
    let e = primary();
    while (peek() === '%') {
      p++;
      e = {t: 'pct', a: e};
    }
    return e;
  };
  const prefix = () => {
    if (peek() === '-') {
      p++;
      return {t: 'neg', a: prefix()};
    }
    if (peek() === '+') {
      p++;
      return prefix();
    }
    return postfix();
  };
  // Whether -2^2 is 4 or -4 is not the same in every program.
  const power = () => {
    let left = prefix();
    while (peek() === '^') {
      if (left.t === 'neg') throw BAIL;
      p++;
      left = {t: 'op', op: '^', a: left, b: prefix()};
    }
    return left;
  };
  const product = binary(power, ['*', '/']);
  const sum = binary(product, ['+', '-']);
  const concat = binary(sum, ['&']);
  const compare = binary(concat, ['=', '<>', '<', '>', '<=', '>=']);
  const expr = compare;
  const tree = expr();
  if (peek() !== 'end') throw BAIL;
  return tree;
}

// The cells and ranges a tree names, in every branch.
function referencesOf(node, out) {
  switch (node.t) {
    case 'ref': case 'area': out.push(node); break;
    case 'neg': case 'pct': referencesOf(node.a, out); break;
    case 'op': referencesOf(node.a, out); referencesOf(node.b, out); break;
    case 'call': {
      // A lookup with a constant column reads only the table's first column and that one, not the
      // columns between (which may hold the lookup formulas themselves).
      const [key, table, index] = node.args;
      if (node.name === 'VLOOKUP' && table.t === 'area' && index.t === 'num' && index.v >= 1 &&
          Math.trunc(index.v) <= table.c2 - table.c1 + 1) {
        referencesOf(key, out);
        const at = table.c1 + Math.trunc(index.v) - 1;
        out.push({...table, c2: table.c1});
        if (at !== table.c1) out.push({...table, c1: at, c2: at});
        for (const a of node.args.slice(3)) referencesOf(a, out);
        break;
      }
      for (const a of node.args) referencesOf(a, out);
      break;
    }
    default: break;
  }
  return out;
}

module.exports = {parse, referencesOf, FUNCTIONS};
