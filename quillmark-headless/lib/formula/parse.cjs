'use strict';
// A formula's text as a tree of operations, calls, cells and ranges.
const {scan} = require('./grammar.cjs');
const {BAIL} = require('./values.cjs');

const OPERATORS = new Set(['+', '-', '*', '/', '^', '&', '%', '(', ')', ',', '<', '>', '=', '<=', '>=', '<>']);
// What may not follow a number: a row range ("1:3") or a cell-like run is not one.
const AFTER_NUMBER = /[A-Za-z0-9_:.!$]/;

// The formula's tokens as the parser takes them; what the evaluator does not compute (other workbooks,
// several sheets, names, table references, error literals, array constants) bails.
function tokenize(text, sheetOf) {
  const tokens = [];
  for (const t of scan(text)) {
    switch (t.kind) {
      case 'space':
        break;
      case 'string':
        if (t.unterminated) throw BAIL;
        tokens.push({k: 'str', v: t.value});
        break;
      case 'number':
        if (t.end < text.length && AFTER_NUMBER.test(text[t.end])) throw BAIL;
        tokens.push({k: 'num', v: t.value});
        break;
      case 'bool':
        tokens.push({k: 'bool', v: t.value});
        break;
      case 'function': {
        // LibreOffice knows the newer functions in a workbook by their prefix only (without it: #NAME?).
        const name = t.name.toUpperCase();
        if (PREFIXED.has(name)) throw BAIL;
        tokens.push({k: 'fn', v: name.startsWith('_XLFN.') && PREFIXED.has(name.slice(6)) ? name.slice(6) : name});
        break;
      }
      case 'op':
        if (t.text === ' ' || !OPERATORS.has(t.text)) throw BAIL;
        tokens.push({k: t.text});
        break;
      case 'ref': {
        if (t.prefix && (t.prefix.book !== null || t.prefix.sheet2 !== null)) throw BAIL;
        const sheet = t.prefix ? sheetOf(t.prefix.sheet) : null;
        if (t.type === 'cell') tokens.push({k: 'ref', sheet, row: t.r1, col: t.c1});
        else if (t.type === 'area' || t.type === 'columns' || t.type === 'rows') tokens.push({k: 'area', sheet, r1: t.r1, r2: t.r2, c1: t.c1, c2: t.c2});
        else throw BAIL;
        break;
      }
      default:
        throw BAIL;
    }
  }
  tokens.push({k: 'end'});
  return tokens;
}

// Functions: [least, most arguments].
const FUNCTIONS = {
  SUM: [1, 255], AVERAGE: [1, 255], COUNT: [1, 255], COUNTA: [1, 255], MIN: [1, 255], MAX: [1, 255],
  COUNTIF: [2, 2], SUMIF: [2, 3], VLOOKUP: [3, 4], HLOOKUP: [3, 4], LOOKUP: [2, 3], MATCH: [2, 3], INDEX: [2, 3],
  IF: [1, 3], IFERROR: [2, 2], NA: [0, 0], ROW: [0, 1], MOD: [2, 2], ROUND: [2, 2], DATE: [3, 3], PMT: [3, 5],
  COUNTIFS: [2, 254], SUMIFS: [3, 255], AVERAGEIF: [2, 3], AVERAGEIFS: [3, 255],
  STDEV: [1, 255], STDEVP: [1, 255], VAR: [1, 255], VARP: [1, 255], 'STDEV.S': [1, 255], 'STDEV.P': [1, 255],
  'VAR.S': [1, 255], 'VAR.P': [1, 255], STDEVA: [1, 255], STDEVPA: [1, 255], VARA: [1, 255], VARPA: [1, 255],
};
// Functions a workbook names with the "_xlfn." prefix of functions newer than the file format.
const PREFIXED = new Set(['STDEV.S', 'STDEV.P', 'VAR.S', 'VAR.P']);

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
        // TRUE() and FALSE(), as LibreOffice writes the constants.
        if ((tok.v === 'TRUE' || tok.v === 'FALSE') && peek() === '(' && tokens[p + 1] && tokens[p + 1].k === ')') {
          p += 2;
          return {t: 'bool', v: tok.v === 'TRUE'};
        }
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

module.exports = {parse, referencesOf, tokenize, FUNCTIONS};
