'use strict';
// The formulas workbooks are mostly made of, computed here in plain JavaScript before the WebAssembly
// formula engine sees the workbook: arithmetic, comparisons and "&" on cells and constants, SUM,
// AVERAGE, COUNT, COUNTA, MIN, MAX, COUNTIF, SUMIF, VLOOKUP, MATCH, INDEX, IF, IFERROR, NA, ROW, MOD and
// ROUND over cells, ranges and whole columns of any sheet of the workbook. The WebAssembly engine reads every cell of a
// range again for each formula (10,000 running totals take it half a minute, 10,000 COUNTIFs over one
// column two); here the values sit in one typed array per column, and what many formulas ask of the
// same range is worked out once: running totals from the start of a range, the range's numbers sorted
// for counts and sums by a condition, a first-row index for exact lookups, binary search for
// approximate ones on a sorted column.
//
//   const fast = require('./formula-fast.cjs');
//   const done = fast.evaluate(workbook, {deadlineAt});   // the sidecar's workbook, see xlsx-sidecar-wasi.cjs
//   // null: nothing here applies (a 1904 workbook, too large, past its budget); else
//   // {results: [{sheet, row, col, type, value} per formula cell in workbook order, or {sheet, row, col,
//   //  left: true} for one not computed here], left (how many those are),
//   //  workbook (what the WebAssembly engine is handed for those: computed cells as plain values)}
//
// A formula is computed here only where its value is the one spreadsheet programs agree on, or, where
// they differ, LibreOffice's. Anything else stops its evaluation ("bail") and the formula goes to the
// WebAssembly engine, with every formula reading it: defined names, functions not listed, other
// workbooks, array formulas, dates, text taken as a number unless it is a plain decimal number,
// comparisons of text by order beyond letters, digits, spaces and full stops, wildcards, non-ASCII
// text compared without case, approximate lookups in columns that are not sorted, numbers written
// as text with an exponent, a lookup's or a function's value taken from an empty cell, reference
// cycles. A formula over a range holding two kinds of error gets no value (see SEVERAL_ERRORS).
//
// Numbers follow LibreOffice's arithmetic: a sum or difference within 2^-48 of zero relative to its
// operands is zero, numbers that close compare equal, and sums of ranges are compensated. TRUE and
// FALSE are the numbers 1 and 0, as LibreOffice holds them (Excel skips them in ranges). Text never
// meets a condition on a number ("5" is not counted by COUNTIF(A:A,5)), as in LibreOffice.

const MAX_ROW = 1048576;
const MAX_COL = 16384;

// Cell tags.
const EMPTY_TAG = 0;
const NUM = 1;
const TEXT = 2;
const BOOL = 3;
const ERROR = 4;
const PENDING = 5;   // a formula not yet computed
const UNKNOWN = 6;   // a value this evaluator does not compute with (a date, a formula left to the other engine)

// Above this many cells of typed column storage the workbook is left to the other engine.
const MAX_SLOTS = 4e6;
// Cells read in all before the evaluation gives up on the workbook.
const WORK_BUDGET = 6e8;
// A range shorter than this is read directly; longer ones asked for again get a cache.
const SHORT_RANGE = 32;
// Bytes all caches together may take; past them, ranges are read directly.
const MAX_CACHE_BYTES = 64 * 1024 * 1024;

const BAIL = new Error('left to the formula engine');
// A range holding more than one kind of error: which of them LibreOffice answers follows no order this
// could match (SUM over #N/A then #DIV/0! gives #DIV/0!, MAX over the same #N/A), so the formula is
// given no value, and neither is what reads it.
const SEVERAL_ERRORS = new Error('more than one kind of error');
const EMPTY = Symbol('empty');

class FormulaError {
  constructor(code) {
    this.code = code;
  }
}
const ERROR_CODES = ['#NULL!', '#DIV/0!', '#VALUE!', '#REF!', '#NAME?', '#NUM!', '#N/A'];
const errors = new Map(ERROR_CODES.map((c) => [c, new FormulaError(c)]));
function errorOf(code) {
  const e = errors.get(code);
  if (!e) throw BAIL;
  return e;
}
const DIV0 = errorOf('#DIV/0!');
const NA = errorOf('#N/A');
const REF = errorOf('#REF!');
const VALUE = errorOf('#VALUE!');

// ---- LibreOffice's arithmetic ----

const E48 = 1 / (16777216 * 16777216);

function approxEqual(a, b) {
  if (a === b) return true;
  const x = a - b;
  return (x < 0 ? -x : x) < (a < 0 ? -a : a) * E48;
}

function approxAdd(a, b) {
  if (((a < 0 && b > 0) || (b < 0 && a > 0)) && approxEqual(a, -b)) return 0;
  return a + b;
}

function approxSub(a, b) {
  if (((a < 0 && b < 0) || (a > 0 && b > 0)) && approxEqual(a, b)) return 0;
  return a - b;
}

// A compensated sum that holds its last term back, so that a total cancelling to (nearly) zero is zero.
class KahanSum {
  constructor(sum = 0, err = 0, mem = 0) {
    this.sum = sum;
    this.err = err;
    this.mem = mem;
  }

  add(x) {
    if (x === 0) return;
    if (this.mem === 0) {
      this.mem = x;
      return;
    }
    const t = this.sum + this.mem;
    if (Math.abs(this.sum) >= Math.abs(this.mem)) this.err += (this.sum - t) + this.mem;
    else this.err += (this.mem - t) + this.sum;
    this.sum = t;
    this.mem = x;
  }

  get() {
    const total = this.sum + this.err;
    if (this.mem === 0) return total;
    if (((this.mem < 0 && total > 0) || (total < 0 && this.mem > 0)) && approxEqual(this.mem, -total)) return 0;
    const t = this.sum + this.mem;
    let err = this.err;
    if (Math.abs(this.sum) >= Math.abs(this.mem)) err += (this.sum - t) + this.mem;
    else err += (this.mem - t) + this.sum;
    return t + err;
  }
}

function finite(x) {
  if (!Number.isFinite(x)) throw BAIL;
  return x === 0 ? 0 : x;
}

// The text of a number as "&" makes it in LibreOffice: the shortest decimal that reads back as the
// number, rounded half up to 15 significant digits, without trailing zeros; numbers that would be
// written with an exponent are left to the other engine.
function numberText(x) {
  if (x === 0) return '0';
  const a = Math.abs(x);
  if (a >= 1e15 || a < 1e-5) throw BAIL;
  const s = String(a);
  if (/e/i.test(s)) throw BAIL;
  const point = s.indexOf('.');
  const whole = point < 0 ? s : s.slice(0, point);
  const frac = point < 0 ? '' : s.slice(point + 1);
  let digits = (whole + frac).replace(/^0+/, '');
  if (digits.length <= 15) return x < 0 ? '-' + s : s;
  // Round the digit string half up at the 15th significant digit.
  const lead = (whole + frac).length - digits.length;   // zeros before the first significant digit
  let kept = digits.slice(0, 15).split('').map(Number);
  let wholeLength = whole.length;
  if (Number(digits[15]) >= 5) {
    let i = 14;
    while (i >= 0 && kept[i] === 9) kept[i--] = 0;
    if (i >= 0) {
      kept[i]++;
    } else {
      // 99...9 rounds up to a power of ten, one digit longer in front.
      if (whole === '0') throw BAIL;
      kept = [1, ...kept.slice(0, 14)];
      wholeLength++;
    }
  }
  const all = '0'.repeat(lead) + kept.join('') + '0'.repeat(Math.max(0, wholeLength - lead - 15));
  const intPart = all.slice(0, wholeLength).replace(/^0+(?=\d)/, '');
  const fracPart = all.slice(wholeLength).replace(/0+$/, '');
  digits = fracPart ? `${intPart}.${fracPart}` : intPart;
  return x < 0 ? '-' + digits : digits;
}

const ASCII = /^[\x00-\x7f]*$/;

function lowerAscii(text) {
  if (!ASCII.test(text)) throw BAIL;
  return text.toLowerCase();
}

// ---- reading formulas ----

const NUMBER_RE = /(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?/y;
const FUNCTION_RE = /([A-Za-z][A-Za-z0-9.]*)\(/y;
const BOOL_RE = /(TRUE|FALSE)(?![A-Za-z0-9_.(!])/iy;
const SHEET_RE = /([A-Za-z_\u00C0-\uFFFF][A-Za-z0-9_.\u00C0-\uFFFF]*)!/y;
const CELL_RE = /\$?([A-Za-z]{1,3})\$?(\d{1,7})/y;
const COLUMNS_RE = /\$?([A-Za-z]{1,3}):\$?([A-Za-z]{1,3})(?![A-Za-z0-9_.(!$])/y;
const AFTER_REF = /[A-Za-z0-9_.(!$]/;

function colNumber(letters) {
  let n = 0;
  for (let i = 0; i < letters.length; i++) n = n * 26 + (letters.charCodeAt(i) & ~32) - 64;
  return n;
}

function cellAt(text, i) {
  CELL_RE.lastIndex = i;
  const m = CELL_RE.exec(text);
  if (!m) return null;
  const col = colNumber(m[1]);
  const row = Number(m[2]);
  if (col > MAX_COL || row < 1 || row > MAX_ROW) return null;
  return {row, col, end: CELL_RE.lastIndex};
}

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
  NA: [0, 0], ROW: [0, 1], MOD: [2, 2], ROUND: [2, 2],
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

// ---- the workbook's cells ----

class Column {
  constructor(size) {
    this.tag = new Uint8Array(size);
    this.num = new Float64Array(size);
    this.obj = new Map();       // row → text or FormulaError
    this.max = size - 1;
    this.formulaRows = [];      // rows of formulas, ascending once sorted
    this.formulaIds = [];
    this.doneBelow = 0;         // formulaRows[0..doneBelow) are computed or left
  }
}

function valueTag(value) {
  if (value === null || value === undefined) return EMPTY_TAG;
  if (typeof value === 'number') return Number.isFinite(value) ? NUM : UNKNOWN;
  if (typeof value === 'boolean') return BOOL;
  if (typeof value === 'string') return value === '' ? EMPTY_TAG : TEXT;
  if (value && typeof value === 'object' && typeof value.error === 'string') return errors.has(value.error) ? ERROR : UNKNOWN;
  return UNKNOWN;
}

function store(column, row, value) {
  if (typeof value === 'number') {
    column.tag[row] = NUM;
    column.num[row] = value;
  } else if (typeof value === 'string') {
    column.tag[row] = TEXT;
    column.obj.set(row, value);
  } else if (typeof value === 'boolean') {
    column.tag[row] = BOOL;
    column.num[row] = value ? 1 : 0;
  } else {
    column.tag[row] = ERROR;
    column.obj.set(row, value);
  }
}

// ---- evaluation ----

class Evaluation {
  constructor(sheets) {
    this.sheets = sheets;     // [{name, cols: Map<col, Column>}]
    this.work = 0;
    this.prefixes = new Map();
    this.prefixCount = new Map();
    this.asked = new Map();
    this.caches = new Map();
    this.cacheBytes = 0;
  }

  column(sheet, col) {
    return this.sheets[sheet].cols.get(col);
  }

  cell(sheet, row, col) {
    const column = this.sheets[sheet].cols.get(col);
    if (!column || row > column.max) return EMPTY;
    switch (column.tag[row]) {
      case EMPTY_TAG: return EMPTY;
      case NUM: return column.num[row];
      case TEXT: return column.obj.get(row);
      case BOOL: return column.num[row] !== 0;
      case ERROR: return column.obj.get(row);
      default: throw BAIL;
    }
  }

  // A value as an operand, with an empty cell as the operation takes it.
  value(node) {
    switch (node.t) {
      case 'num': return node.v;
      case 'str': return node.v;
      case 'bool': return node.v;
      case 'ref': return this.cell(node.sheet, node.row, node.col);
      case 'neg': {
        const v = this.number(this.value(node.a));
        return v instanceof FormulaError ? v : finite(-v);
      }
      case 'pct': {
        const v = this.number(this.value(node.a));
        return v instanceof FormulaError ? v : finite(v / 100);
      }
      case 'op': return this.operate(node);
      case 'call': return this.call(node);
      default: throw BAIL;   // a range where one value is wanted, an empty argument
    }
  }

  number(v) {
    if (typeof v === 'number') return v;
    if (v === EMPTY) return 0;
    if (typeof v === 'boolean') return v ? 1 : 0;
    if (v instanceof FormulaError) return v;
    // A plain decimal number in text is that number; empty text, and text no setting of any program
    // reads as a number, is #VALUE!; what other text gives depends on the programs' settings.
    if (typeof v === 'string') {
      if (/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(v)) return finite(Number(v));
      if (v === '' || !/[0-9]/.test(v)) return VALUE;
    }
    throw BAIL;
  }

  text(v) {
    if (typeof v === 'string') return v;
    if (v === EMPTY) return '';
    if (typeof v === 'number') return numberText(v);
    // TRUE and FALSE are the numbers 1 and 0 to LibreOffice, also when joined to text.
    if (typeof v === 'boolean') return v ? '1' : '0';
    if (v instanceof FormulaError) return v;
    throw BAIL;
  }

  operate(node) {
    const op = node.op;
    const compared = op === '=' || op === '<>' || op === '<' || op === '>' || op === '<=' || op === '>=';
    const a = this.value(node.a);
    const b = this.value(node.b);
    // Each operand as the operator takes it, then its error.
    const take = (v) => (compared ? v : op === '&' ? this.text(v) : this.number(v));
    const x = take(a);
    const y = take(b);
    if (x instanceof FormulaError || y instanceof FormulaError) return operandError(node, a, x, b, y);
    if (op === '&') return x + y;
    if (compared) {
      const c = this.compare(a, b, op === '=' || op === '<>');
      switch (op) {
        case '=': return c === 0;
        case '<>': return c !== 0;
        case '<': return c < 0;
        case '>': return c > 0;
        case '<=': return c <= 0;
        default: return c >= 0;
      }
    }
    switch (op) {
      case '+': return finite(approxAdd(x, y));
      case '-': return finite(approxSub(x, y));
      case '*': return finite(x * y);
      case '/': return y === 0 ? DIV0 : finite(x / y);
      case '^':
        if ((x === 0 && y <= 0) || (x < 0 && !Number.isInteger(y))) throw BAIL;
        return finite(Math.pow(x, y));
      default: throw BAIL;
    }
  }

  // -1, 0 or 1; text by order only where the programs agree (equality of ASCII text, ignoring case).
  compare(a, b, equality) {
    if (a === EMPTY && b === EMPTY) return 0;
    if (a === EMPTY) a = typeof b === 'string' ? '' : typeof b === 'boolean' ? false : 0;
    if (b === EMPTY) b = typeof a === 'string' ? '' : typeof a === 'boolean' ? false : 0;
    const ta = typeof a;
    const tb = typeof b;
    if (ta === 'number' && tb === 'number') return approxEqual(a, b) ? 0 : a < b ? -1 : 1;
    if (ta === 'string' && tb === 'string') return equality ? (lowerAscii(a) === lowerAscii(b) ? 0 : 1) : textOrder(a, b);
    // LibreOffice holds TRUE and FALSE as the numbers 1 and 0, and compares them so.
    if ((ta === 'number' || ta === 'boolean') && (tb === 'number' || tb === 'boolean')) {
      const x = +a;
      const y = +b;
      return approxEqual(x, y) ? 0 : x < y ? -1 : 1;
    }
    if (ta !== 'string' && tb === 'string') return -1;
    if (ta === 'string' && tb !== 'string') return 1;
    throw BAIL;
  }

  condition(v) {
    if (typeof v === 'boolean') return v;
    if (typeof v === 'number') return v !== 0;
    if (v === EMPTY) return false;
    if (v instanceof FormulaError) return v;
    throw BAIL;
  }

  call(node) {
    const args = node.args;
    switch (node.name) {
      case 'IF': {
        const c = this.condition(this.value(args[0]));
        if (c instanceof FormulaError) return c;
        const branch = c ? args[1] : args[2];
        if (branch === undefined) return c ? true : false;
        if (branch.t === 'missing') return 0;
        return this.result(this.value(branch));
      }
      case 'IFERROR': {
        const v = this.value(args[0]);
        if (v instanceof FormulaError) return args[1].t === 'missing' ? 0 : this.result(this.value(args[1]));
        return this.result(v);
      }
      case 'SUM': return this.aggregate(args, 'sum');
      case 'AVERAGE': return this.aggregate(args, 'average');
      case 'COUNT': return this.aggregate(args, 'count');
      case 'MIN': return this.aggregate(args, 'min');
      case 'MAX': return this.aggregate(args, 'max');
      case 'COUNTA': return this.counta(args);
      case 'COUNTIF': return this.countif(args);
      case 'SUMIF': return this.sumif(args);
      case 'VLOOKUP': return this.vlookup(args);
      case 'MATCH': return this.match(args);
      case 'INDEX': return this.index(args);
      case 'NA': return NA;
      case 'ROW':
        if (!args.length) return this.here.row;
        if (args[0].t === 'ref') return args[0].row;
        throw BAIL;
      case 'MOD': return this.mod(args);
      case 'ROUND': return this.round(args);
      default: throw BAIL;
    }
  }

  // MOD of whole numbers, with the sign of the divisor; fractions are left to the other engine.
  mod(args) {
    if (args[0].t === 'missing' || args[1].t === 'missing') throw BAIL;
    const a = this.number(this.value(args[0]));
    const b = this.number(this.value(args[1]));
    if (a instanceof FormulaError) return a;
    if (b instanceof FormulaError) return b;
    if (b === 0) return DIV0;
    if (!Number.isSafeInteger(a) || !Number.isSafeInteger(b)) throw BAIL;
    const r = a % b;
    return r !== 0 && (r < 0) !== (b < 0) ? r + b : r === 0 ? 0 : r;
  }

  // ROUND as a spreadsheet program rounds: the number as it is written in decimal, rounded half away
  // from zero (2.675 to two places is 2.68, although its binary value lies just below).
  round(args) {
    if (args[0].t === 'missing' || args[1].t === 'missing') throw BAIL;
    const x = this.number(this.value(args[0]));
    const d = this.number(this.value(args[1]));
    if (x instanceof FormulaError) return x;
    if (d instanceof FormulaError) return d;
    const places = Math.trunc(d);
    if (places < -15 || places > 15) throw BAIL;
    if (x === 0) return 0;
    const text = String(Math.abs(x));
    if (/e/i.test(text)) throw BAIL;
    const point = text.indexOf('.');
    const whole = point < 0 ? text : text.slice(0, point);
    const frac = point < 0 ? '' : text.slice(point + 1);
    const keep = whole.length + places;   // digits kept of whole + frac
    const digits = (whole + frac).split('').map(Number);
    if (keep >= digits.length) return x;
    if (keep < 0) return 0;
    const kept = digits.slice(0, keep);
    if (digits[keep] >= 5) {
      let i = keep - 1;
      while (i >= 0 && kept[i] === 9) kept[i--] = 0;
      if (i >= 0) kept[i]++;
      else kept.unshift(1);
    }
    const grown = kept.length - keep;   // 1 when 9.9 became 10
    const intDigits = whole.length + grown;
    let out = kept.join('');
    if (out.length < intDigits) out += '0'.repeat(intDigits - out.length);
    const value = Number(out.slice(0, intDigits) + (out.length > intDigits ? '.' + out.slice(intDigits) : ''));
    return finite(x < 0 ? -value : value);
  }

  // A value a function hands on as its own: an empty cell that way is 0 in one program, empty in another.
  result(v) {
    if (v === EMPTY) throw BAIL;
    return v;
  }

  // A cell a lookup or INDEX gives: a boolean comes back as LibreOffice holds it, a number.
  found(v) {
    if (typeof v === 'boolean') return v ? 1 : 0;
    return this.result(v);
  }

  // Each column of an area that holds cells, with the area's last row in it.
  columnsOf(area, fn) {
    const cols = this.sheets[area.sheet].cols;
    for (let c = area.c1; c <= area.c2; c++) {
      const column = cols.get(c);
      if (!column) continue;
      const end = Math.min(area.r2, column.max);
      this.work += end - area.r1 + 1;
      fn(column, end);
    }
  }

  areaOf(node) {
    if (node.t === 'area') return node;
    if (node.t === 'ref') return {sheet: node.sheet, r1: node.row, r2: node.row, c1: node.col, c2: node.col};
    return null;
  }

  // ---- SUM, AVERAGE, COUNT, MIN, MAX ----

  aggregate(args, kind) {
    if (args.length === 1) {
      const area = this.areaOf(args[0]);
      if (area && area.c1 === area.c2 && (kind === 'sum' || kind === 'average' || kind === 'count')) {
        const column = this.column(area.sheet, area.c1);
        const end = column ? Math.min(area.r2, column.max) : 0;
        if (end - area.r1 + 1 >= SHORT_RANGE) {
          const prefix = this.prefix(area.sheet, area.c1, area.r1, column);
          if (prefix) return this.fromPrefix(prefix, end, kind);
        }
      }
    }
    // As LibreOffice computes it: an argument whose own value is an error gives the answer, the
    // leftmost first; then the arguments are taken from the last to the first, and the first error
    // met in a range, or text given as an argument (#VALUE!), is the answer.
    const acc = {sum: new KahanSum(), count: 0, min: Infinity, max: -Infinity, error: null};
    const values = args.map((arg) => {
      if (arg.t === 'missing') throw BAIL;
      if (this.areaOf(arg)) return null;
      const v = this.value(arg);
      // INDEX gives a reference: text there is skipped as in a range; an error there is read where a
      // range's would be, which is not followed here. IF and IFERROR give a reference when the branch
      // taken is one, and a value else: their text and errors are left to the other engine.
      if (arg.t === 'call' && arg.name === 'INDEX') {
        if (v instanceof FormulaError) throw BAIL;
        if (typeof v === 'string') return null;
      }
      if (arg.t === 'call' && (arg.name === 'IF' || arg.name === 'IFERROR') && (typeof v === 'string' || v instanceof FormulaError)) throw BAIL;
      return v;
    });
    if (kind !== 'count') {
      const failed = values.find((v) => v instanceof FormulaError);
      if (failed) return failed;
    }
    for (let i = args.length - 1; i >= 0; i--) {
      const area = this.areaOf(args[i]);
      if (area) {
        this.accumulate(area, acc, kind === 'count');
        if (acc.error && kind !== 'count') return acc.error;
        continue;
      }
      const v = values[i];
      if (v === null) continue;
      if (typeof v === 'string' && kind !== 'count') return VALUE;
      if (typeof v === 'number' || typeof v === 'boolean') {
        const x = v === true ? 1 : v === false ? 0 : v;
        acc.sum.add(x);
        acc.count++;
        if (x < acc.min) acc.min = x;
        if (x > acc.max) acc.max = x;
      } else if (v instanceof FormulaError) {
        if (kind !== 'count') return v;
      } else {
        throw BAIL;
      }
    }
    switch (kind) {
      case 'sum': return finite(acc.sum.get());
      case 'count': return acc.count;
      case 'average': return acc.count ? finite(acc.sum.get() / acc.count) : DIV0;
      case 'min': return acc.count ? acc.min : 0;
      default: return acc.count ? acc.max : 0;
    }
  }

  accumulate(area, acc, countOnly) {
    this.columnsOf(area, (column, end) => {
      const tag = column.tag;
      const num = column.num;
      for (let r = area.r1; r <= end; r++) {
        const t = tag[r];
        if (t === NUM || t === BOOL) {
          const x = num[r];
          acc.count++;
          if (!countOnly) {
            acc.sum.add(x);
            if (x < acc.min) acc.min = x;
            if (x > acc.max) acc.max = x;
          }
        } else if (t === ERROR) {
          if (countOnly) continue;
          const e = column.obj.get(r);
          if (acc.error === null) acc.error = e;
          else if (acc.error !== e) throw SEVERAL_ERRORS;
        } else if (t !== EMPTY_TAG && t !== TEXT) {
          throw BAIL;
        }
      }
    });
  }

  // Running totals of one column from row r1: after each row, the compensated sum's state and the
  // count of numbers; the first row holding an error (and the first holding another error), and the
  // first holding what is left to the other engine. null when the caches are full.
  prefix(sheet, col, r1, column) {
    const key = `${sheet}|${col}|${r1}`;
    let p = this.prefixes.get(key);
    if (!p) {
      const ckey = `${sheet}|${col}`;
      const made = this.prefixCount.get(ckey) || 0;
      if (made >= 16 || this.cacheBytes + 28 * (column.max - r1 + 1) > MAX_CACHE_BYTES) return null;
      this.prefixCount.set(ckey, made + 1);
      const size = column.max - r1 + 1;
      this.cacheBytes += 28 * size;
      p = {r1, upto: r1 - 1, column, sum: new Float64Array(size), err: new Float64Array(size), mem: new Float64Array(size),
        count: new Int32Array(size), firstError: Infinity, error: null, otherError: Infinity, firstBail: Infinity};
      this.prefixes.set(key, p);
    }
    return p;
  }

  fromPrefix(p, end, kind) {
    if (end > p.upto) {
      const {column} = p;
      const k = new KahanSum();
      let count = 0;
      if (p.upto >= p.r1) {
        const i = p.upto - p.r1;
        k.sum = p.sum[i];
        k.err = p.err[i];
        k.mem = p.mem[i];
        count = p.count[i];
      }
      this.work += end - p.upto;
      for (let r = p.upto + 1; r <= end; r++) {
        const t = column.tag[r];
        if (t === NUM || t === BOOL) {
          k.add(column.num[r]);
          count++;
        } else if (t === ERROR) {
          const e = column.obj.get(r);
          if (p.error === null) {
            p.error = e;
            p.firstError = r;
          } else if (e !== p.error && p.otherError === Infinity) {
            p.otherError = r;
          }
        } else if (t !== EMPTY_TAG && t !== TEXT && p.firstBail === Infinity) {
          p.firstBail = r;
        }
        const i = r - p.r1;
        p.sum[i] = k.sum;
        p.err[i] = k.err;
        p.mem[i] = k.mem;
        p.count[i] = count;
      }
      p.upto = end;
    }
    if (p.firstBail <= end) throw BAIL;
    const i = end - p.r1;
    if (kind === 'count') return i >= 0 ? p.count[i] : 0;
    if (p.firstError <= end) {
      if (p.otherError <= end) throw SEVERAL_ERRORS;
      return p.error;
    }
    if (i < 0) return kind === 'sum' ? 0 : DIV0;
    const total = new KahanSum(p.sum[i], p.err[i], p.mem[i]).get();
    if (kind === 'sum') return finite(total);
    return p.count[i] ? finite(total / p.count[i]) : DIV0;
  }

  counta(args) {
    let n = 0;
    for (const arg of args) {
      const area = this.areaOf(arg);
      if (!area) {
        if (arg.t === 'missing') throw BAIL;
        this.value(arg);
        n++;
        continue;
      }
      this.columnsOf(area, (column, end) => {
        for (let r = area.r1; r <= end; r++) {
          const t = column.tag[r];
          if (t === UNKNOWN || t === PENDING) throw BAIL;
          if (t !== EMPTY_TAG) n++;
        }
      });
    }
    return n;
  }

  // ---- COUNTIF, SUMIF ----

  // A condition as LibreOffice applies it: {op, num, text}. A number (or a cell holding one, a
  // boolean, an empty cell as 0) is met by numbers; text ("5", ">4", "cat", "<>cat") is read as an
  // operator and a number or a text, and "=" and "<>" with it also compare cells' text (ASCII,
  // ignoring case): "5" meets both 5 and the text "5", ">4" only numbers. "<>" is met by every cell
  // "=" is not met by, empty ones and errors included. An error is the answer.
  criterion(v) {
    if (v instanceof FormulaError) return v;
    if (typeof v === 'number') return {op: '=', num: v};
    if (typeof v === 'boolean') return {op: '=', num: v ? 1 : 0};
    if (v === EMPTY) return {op: '=', num: 0};
    if (typeof v !== 'string') throw BAIL;
    const m = /^(<=|>=|<>|<|>|=)?([\s\S]*)$/.exec(v);
    const op = m[1] || '=';
    const rest = m[2];
    const byText = op === '=' || op === '<>';
    if (/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(rest)) {
      return byText ? {op, num: Number(rest), text: rest.toLowerCase()} : {op, num: Number(rest)};
    }
    // ">" and nothing more is met by every cell of text that is not empty.
    if (rest === '' && op === '>') return {op, anyText: true};
    // Text a program could read as a number, a date, a boolean or a pattern is not compared here,
    // nor text by order, nor a condition on empty cells.
    if (rest === '' || /[0-9*?~]/.test(rest) || /^\s|\s$/.test(rest) || /^(true|false)$/i.test(rest)) throw BAIL;
    // Text by order: letters only (see textOrder); only cells of text meet it.
    if (!byText) {
      textOrder(rest, rest);
      return {op, order: rest};
    }
    return {op, text: lowerAscii(rest)};
  }

  // Whether one cell meets "=" of a condition (or, for the other operators, the condition).
  meets(column, r, crit) {
    const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
    if (t === NUM || t === BOOL) {
      return crit.num !== undefined && matches(column.num[r], crit.num, crit.op === '<>' ? '=' : crit.op);
    }
    if (t === TEXT) {
      if (crit.anyText) return column.obj.get(r) !== '';
      if (crit.order !== undefined) {
        const c = textOrder(column.obj.get(r), crit.order);
        return crit.op === '<' ? c < 0 : crit.op === '<=' ? c <= 0 : crit.op === '>' ? c > 0 : c >= 0;
      }
      return crit.text !== undefined && lowerAscii(column.obj.get(r)) === crit.text;
    }
    if (t === EMPTY_TAG || t === ERROR) return false;
    throw BAIL;
  }

  // The cells of an area: "<>" over whole columns is not counted here.
  areaSize(area) {
    if (area.r2 === MAX_ROW || area.c2 - area.c1 === MAX_COL - 1) throw BAIL;
    return (area.r2 - area.r1 + 1) * (area.c2 - area.c1 + 1);
  }

  // The numbers of an area sorted, with what else it holds; made for areas asked about more than once.
  // The first time an area is asked about, the count itself (a number) is made in one pass.
  sortedArea(area, crit) {
    const key = `s|${area.sheet}|${area.r1}|${area.r2}|${area.c1}|${area.c2}`;
    const cached = this.caches.get(key);
    if (cached) return cached;
    const n = (this.asked.get(key) || 0) + 1;
    this.asked.set(key, n);
    if (n === 1 || this.cacheBytes > MAX_CACHE_BYTES) return this.countDirect(area, crit);
    const made = this.scanArea(area);
    this.caches.set(key, made);
    this.cacheBytes += 8 * made.nums.length;
    return made;
  }

  countDirect(area, crit) {
    let n = 0;
    this.columnsOf(area, (column, end) => {
      for (let r = area.r1; r <= end; r++) if (this.meets(column, r, crit)) n++;
    });
    return crit.op === '<>' ? this.areaSize(area) - n : n;
  }

  scanArea(area) {
    const nums = [];
    const texts = new Map();
    let other = false;   // unknown values
    let nonAscii = false;
    this.columnsOf(area, (column, end) => {
      for (let r = area.r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === NUM || t === BOOL) nums.push(column.num[r]);
        else if (t === TEXT) {
          const text = column.obj.get(r);
          if (!ASCII.test(text)) nonAscii = true;
          else texts.set(text.toLowerCase(), (texts.get(text.toLowerCase()) || 0) + 1);
        } else if (t !== EMPTY_TAG && t !== ERROR) other = true;
      }
    });
    const array = Float64Array.from(nums);
    array.sort();
    return {nums: array, texts, other, nonAscii};
  }

  countif(args) {
    const area = this.areaOf(args[0]);
    if (!area) throw BAIL;
    const crit = this.criterion(this.value(args[1]));
    if (crit instanceof FormulaError) return crit;
    const s = crit.anyText || crit.order !== undefined ? this.countDirect(area, crit) : this.sortedArea(area, crit);
    if (typeof s === 'number') return s;
    if (s.other || (crit.text !== undefined && s.nonAscii)) throw BAIL;
    this.work += 1;
    const byText = crit.text !== undefined ? s.texts.get(crit.text) || 0 : 0;
    if (crit.op === '<>') return this.areaSize(area) - byText - (crit.num !== undefined ? this.countNumbers(s, crit.num, '=') : 0);
    return byText + (crit.num !== undefined ? this.countNumbers(s, crit.num, crit.op) : 0);
  }

  countNumbers(s, q, op) {
    const nums = s.nums;
    const [a, b] = equalRun(nums, q);
    switch (op) {
      case '=': return b - a;
      case '<': return a;
      case '<=': return b;
      case '>': return nums.length - b;
      default: return nums.length - a;   // >=
    }
  }

  sumif(args) {
    const area = this.areaOf(args[0]);
    if (!area) throw BAIL;
    let sums = area;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      const given = this.areaOf(args[2]);
      if (!given) throw BAIL;
      // The values added are those of the criteria range's size from the sum range's first cell.
      sums = {sheet: given.sheet, r1: given.r1, c1: given.c1, r2: given.r1 + area.r2 - area.r1, c2: given.c1 + area.c2 - area.c1};
      if (sums.r2 > MAX_ROW || sums.c2 > MAX_COL) throw BAIL;
    }
    const crit = this.criterion(this.value(args[1]));
    if (crit instanceof FormulaError) return crit;
    if (crit.num !== undefined && crit.text === undefined && crit.op !== '<>') {
      const sorted = this.sortedSums(area, sums);
      if (sorted) return sortedSum(sorted, crit.num, crit.op);
    }
    const unequal = crit.op === '<>';
    if (unequal) this.areaSize(area);
    const cols = this.sheets[area.sheet].cols;
    const sumCols = this.sheets[sums.sheet].cols;
    const none = new Column(1);
    const k = new KahanSum();
    let error = null;
    for (let c = area.c1; c <= area.c2; c++) {
      const column = cols.get(c) || none;
      const target = sumCols.get(sums.c1 + c - area.c1);
      if (!target) continue;
      // Past the criteria column's last cell only "<>" is met (by the empty cells).
      const end = unequal ? area.r2 : Math.min(area.r2, column.max);
      this.work += end - area.r1 + 1;
      for (let r = area.r1; r <= end; r++) {
        if (this.meets(column, r, crit) === unequal) continue;
        const row = sums.r1 + r - area.r1;
        if (row > target.max) continue;
        const st = target.tag[row];
        if (st === NUM || st === BOOL) k.add(target.num[row]);
        else if (st === ERROR) {
          const e = target.obj.get(row);
          if (error === null) error = e;
          else if (error !== e) throw SEVERAL_ERRORS;
        } else if (st !== EMPTY_TAG && st !== TEXT) throw BAIL;
      }
    }
    return error || finite(k.get());
  }

  // For a criteria range and a sum range asked about more than once with numbers: the rows whose
  // criterion is a number, sorted by it, with the compensated sums of the values to be added from
  // either end. null where the ranges hold anything else than numbers, text and empty cells.
  sortedSums(area, sums) {
    const key = `u|${area.sheet}|${area.r1}|${area.r2}|${area.c1}|${area.c2}|${sums.sheet}|${sums.r1}|${sums.c1}`;
    const cached = this.caches.get(key);
    if (cached !== undefined) return cached;
    const n = (this.asked.get(key) || 0) + 1;
    this.asked.set(key, n);
    if (n === 1 || this.cacheBytes > MAX_CACHE_BYTES) return null;
    const pairs = [];
    let usable = true;
    const cols = this.sheets[area.sheet].cols;
    const sumCols = this.sheets[sums.sheet].cols;
    for (let c = area.c1; c <= area.c2 && usable; c++) {
      const column = cols.get(c);
      if (!column) continue;
      const target = sumCols.get(sums.c1 + c - area.c1);
      const end = Math.min(area.r2, column.max);
      this.work += end - area.r1 + 1;
      for (let r = area.r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === TEXT || t === EMPTY_TAG || t === ERROR) continue;
        if (t !== NUM && t !== BOOL) { usable = false; break; }
        const row = sums.r1 + r - area.r1;
        const st = target && row <= target.max ? target.tag[row] : EMPTY_TAG;
        if (st === NUM || st === BOOL) pairs.push([column.num[r], target.num[row], pairs.length]);
        else if (st === EMPTY_TAG || st === TEXT) pairs.push([column.num[r], 0, pairs.length]);
        else { usable = false; break; }
      }
    }
    if (!usable) {
      this.caches.set(key, null);
      return null;
    }
    pairs.sort((x, y) => x[0] - y[0] || x[2] - y[2]);
    const size = pairs.length;
    const made = {keys: Float64Array.from(pairs, (p) => p[0]), values: Float64Array.from(pairs, (p) => p[1]),
      front: new Float64Array(3 * (size + 1)), back: new Float64Array(3 * (size + 1))};
    const k = new KahanSum();
    for (let i = 0; i < size; i++) {
      k.add(made.values[i]);
      made.front.set([k.sum, k.err, k.mem], 3 * (i + 1));
    }
    const b = new KahanSum();
    for (let i = size - 1; i >= 0; i--) {
      b.add(made.values[i]);
      made.back.set([b.sum, b.err, b.mem], 3 * i);
    }
    this.caches.set(key, made);
    this.cacheBytes += 64 * size;
    return made;
  }

  // ---- VLOOKUP, MATCH, INDEX ----

  // What an exact lookup looks for: {num} for a number or a boolean, {text} for text (ASCII, ignoring
  // case; patterns are left to the other engine), and for text that is a number as it is written,
  // both: LibreOffice finds "7" in the number 7 as in the text "7". An error is the answer.
  // What is looked for; `node` is the key's formula. An error an IF or IFERROR gives is not the
  // answer in LibreOffice (it gives #VALUE! where the error is one a cell holds), which is not followed.
  keyOf(node) {
    const v = this.value(node);
    if (v instanceof FormulaError && node.t === 'call' && HANDS_ON.has(node.name)) throw BAIL;
    return this.lookupKey(v);
  }

  lookupKey(v) {
    // An empty cell looked for is found nowhere (in LibreOffice; Excel finds 0).
    if (v === EMPTY) return {};
    if (typeof v === 'number') return {num: v};
    if (typeof v === 'boolean') return {num: v ? 1 : 0};
    if (typeof v === 'string') {
      if (/[*?~]/.test(v)) throw BAIL;
      if (/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(v)) {
        if (String(Number(v)) !== v) throw BAIL;
        return {num: Number(v), text: v};
      }
      return {text: lowerAscii(v)};
    }
    if (v instanceof FormulaError) return v;
    throw BAIL;
  }

  // The first row (offset from the area's top) of one column of an area whose value meets the key;
  // -1 when none does.
  exactRow(sheet, col, r1, r2, key) {
    const ckey = `x|${sheet}|${col}|${r1}|${r2}`;
    let index = this.caches.get(ckey);
    if (!index) {
      const n = (this.asked.get(ckey) || 0) + 1;
      this.asked.set(ckey, n);
      if (n === 1 || r2 - r1 < SHORT_RANGE || this.cacheBytes > MAX_CACHE_BYTES) return this.scanExact(sheet, col, r1, r2, key);
      index = this.exactIndex(sheet, col, r1, r2);
      this.caches.set(ckey, index);
    }
    if (index.other) throw BAIL;
    let best = -1;
    if (key.text !== undefined) {
      const hit = index.texts.get(key.text);
      if (hit !== undefined) best = hit;
    }
    if (key.num === undefined) return best;
    // The numbers within LibreOffice's nearness of the key, the first row among them.
    const q = key.num;
    const {values, rows} = index;
    const lo = lowerBound(values, q);
    for (let i = lo; i < values.length && approxNear(values[i], q); i++) {
      if (approxEqual(values[i], q) && (best < 0 || rows[i] < best)) best = rows[i];
    }
    for (let i = lo - 1; i >= 0 && approxNear(values[i], q); i--) {
      if (approxEqual(values[i], q) && (best < 0 || rows[i] < best)) best = rows[i];
    }
    return best;
  }

  scanExact(sheet, col, r1, r2, key) {
    const column = this.column(sheet, col);
    if (!column) return -1;
    const end = Math.min(r2, column.max);
    this.work += end - r1 + 1;
    for (let r = r1; r <= end; r++) {
      const t = column.tag[r];
      if (t === NUM || t === BOOL) {
        if (key.num !== undefined && approxEqual(column.num[r], key.num)) return r - r1;
      } else if (t === TEXT) {
        if (key.text !== undefined && lowerAscii(column.obj.get(r)) === key.text) return r - r1;
      } else if (t !== EMPTY_TAG && t !== ERROR) {
        throw BAIL;
      }
    }
    return -1;
  }

  exactIndex(sheet, col, r1, r2) {
    const column = this.column(sheet, col);
    const texts = new Map();
    const pairs = [];
    let other = false;
    if (column) {
      const end = Math.min(r2, column.max);
      this.work += end - r1 + 1;
      for (let r = r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === NUM || t === BOOL) pairs.push([column.num[r], r - r1]);
        else if (t === TEXT) {
          const s = column.obj.get(r);
          if (!ASCII.test(s)) other = true;
          else if (!texts.has(s.toLowerCase())) texts.set(s.toLowerCase(), r - r1);
        } else if (t !== EMPTY_TAG && t !== ERROR) other = true;
      }
    }
    pairs.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    this.cacheBytes += 12 * pairs.length;
    return {values: Float64Array.from(pairs, (p) => p[0]), rows: Int32Array.from(pairs, (p) => p[1]), texts, other};
  }

  // One column or row of an area as plain numbers sorted rising (or falling), for an approximate match
  // (a column may end in empty cells and text); anything else is left to the other engine.
  ordered(sheet, area, byRow, descending) {
    const key = `o|${sheet}|${area.r1}|${area.r2}|${area.c1}|${area.c2}|${byRow}|${descending}`;
    let values = this.caches.get(key);
    if (!values) {
      const out = [];
      let tail = false;
      if (byRow) {
        for (let c = area.c1; c <= area.c2; c++) {
          const column = this.column(sheet, c);
          if (!column || area.r1 > column.max || (column.tag[area.r1] !== NUM && column.tag[area.r1] !== BOOL)) throw BAIL;
          out.push(column.num[area.r1]);
        }
      } else {
        // Numbers first; after them, empty cells and text only (an approximate number match reads
        // the numbers).
        const column = this.column(sheet, area.c1);
        if (!column) throw BAIL;
        const end = Math.min(area.r2, column.max);
        let r = area.r1;
        for (; r <= end && (column.tag[r] === NUM || column.tag[r] === BOOL); r++) out.push(column.num[r]);
        for (; r <= end; r++) {
          if (column.tag[r] === TEXT) tail = true;
          else if (column.tag[r] !== EMPTY_TAG) throw BAIL;
        }
      }
      this.work += out.length;
      // Equal neighbours are allowed: the match is the last of them, as LibreOffice finds it.
      for (let i = 1; i < out.length; i++) {
        const rising = out[i] >= out[i - 1] || approxEqual(out[i], out[i - 1]);
        const falling = out[i] <= out[i - 1] || approxEqual(out[i], out[i - 1]);
        if (descending ? !falling : !rising) throw BAIL;
      }
      values = Float64Array.from(out);
      values.text = tail;
      if (this.cacheBytes <= MAX_CACHE_BYTES) {
        this.caches.set(key, values);
        this.cacheBytes += 8 * values.length;
      }
    }
    return values;
  }

  // The offset of the last value not above the key (rising), or not below it (falling); -1 when none.
  approximate(values, found, descending) {
    if (found.num === undefined && found.text === undefined) return -1;   // an empty cell
    // Text looked for among numbers (and no text) is not found, also text that reads as a number
    // (which an exact match finds among the numbers).
    if (found.text !== undefined) {
      if (values.text) throw BAIL;
      return -1;
    }
    const key = found.num;
    let lo = 0;
    let hi = values.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const v = values[mid];
      const within = approxEqual(v, key) || (descending ? v > key : v < key);
      if (within) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  whole(v) {
    const x = this.number(v);
    if (x instanceof FormulaError) return x;
    return Math.trunc(x);
  }

  vlookup(args) {
    const area = args[1].t === 'area' ? args[1] : null;
    if (!area || args[0].t === 'missing' || args[2].t === 'missing') throw BAIL;
    const key = this.keyOf(args[0]);
    if (key instanceof FormulaError) return key;
    const index = this.whole(this.value(args[2]));
    if (index instanceof FormulaError) return index;
    let approx = true;
    if (args.length === 4) {
      if (args[3].t === 'missing') approx = false;
      else {
        const c = this.condition(this.value(args[3]));
        if (c instanceof FormulaError) return c;
        approx = c;
      }
    }
    if (index < 1) return VALUE;
    if (index > area.c2 - area.c1 + 1) return REF;
    let offset;
    if (approx) {
      offset = this.approximate(this.ordered(area.sheet, {r1: area.r1, r2: area.r2, c1: area.c1, c2: area.c1}, false, false), key, false);
    } else {
      offset = this.exactRow(area.sheet, area.c1, area.r1, area.r2, key);
    }
    if (offset < 0) return NA;
    return this.found(this.cell(area.sheet, area.r1 + offset, area.c1 + index - 1));
  }

  match(args) {
    const area = args[1].t === 'area' ? args[1] : null;
    if (!area || args[0].t === 'missing') throw BAIL;
    const byRow = area.r1 === area.r2 && area.c1 !== area.c2;
    if (!byRow && area.c1 !== area.c2) throw BAIL;
    const key = this.keyOf(args[0]);
    if (key instanceof FormulaError) return key;
    let type = 1;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      const t = this.whole(this.value(args[2]));
      if (t instanceof FormulaError) return t;
      type = t > 0 ? 1 : t < 0 ? -1 : 0;
    }
    let offset;
    if (type === 0) {
      if (byRow) throw BAIL;
      offset = this.exactRow(area.sheet, area.c1, area.r1, area.r2, key);
    } else {
      offset = this.approximate(this.ordered(area.sheet, area, byRow, type < 0), key, type < 0);
    }
    return offset < 0 ? NA : offset + 1;
  }

  index(args) {
    const area = this.areaOf(args[0]);
    if (!area || args[1].t === 'missing') throw BAIL;
    const a = this.whole(this.value(args[1]));
    if (a instanceof FormulaError) return a;
    let b = null;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      b = this.whole(this.value(args[2]));
      if (b instanceof FormulaError) return b;
    }
    const height = area.r2 - area.r1 + 1;
    const width = area.c2 - area.c1 + 1;
    let row;
    let col;
    if (b === null) {
      if (height === 1 && width > 1) {
        row = 1;
        col = a;
      } else if (width === 1) {
        row = a;
        col = 1;
      } else {
        throw BAIL;
      }
    } else {
      row = a;
      col = b;
    }
    // Past the area LibreOffice gives #VALUE! (where Excel gives #REF!); 0 stands for the whole row
    // or column, which one cell does not take.
    if (row < 1 || col < 1) throw BAIL;
    if (row > height || col > width) return VALUE;
    return this.found(this.cell(area.sheet, area.r1 + row - 1, area.c1 + col - 1));
  }
}

// Which operand's error an operator gives, as LibreOffice orders them: an error raised inside an
// operand (by an operation or a function) comes first, the left operand's before the right's; then,
// when the operator itself takes its operands, an error a referenced cell holds, or text that is no
// number, the left before the right. A function that may hand on a cell's own error (IF, IFERROR,
// INDEX, VLOOKUP) could be either; against another error, that is left to the other engine.
const HANDS_ON = new Set(['IF', 'IFERROR', 'INDEX', 'VLOOKUP']);
function operandError(node, a, x, b, y) {
  const kind = (operand, given, taken) => {
    if (!(taken instanceof FormulaError)) return null;
    if (!(given instanceof FormulaError) || operand.t === 'ref') return 'taken';
    return operand.t === 'call' && HANDS_ON.has(operand.name) ? 'either' : 'raised';
  };
  const left = kind(node.a, a, x);
  const right = kind(node.b, b, y);
  if (left === 'either' && right && x !== y) throw BAIL;
  if (right === 'either' && left && x !== y) throw BAIL;
  if (left === 'raised' || left === 'either') return x;
  if (right === 'raised' || right === 'either') return y;
  // Both taken by the operator: the left first where both are references; text written in the formula
  // that is no number is not ordered so.
  if (left && right && x !== y && (node.a.t !== 'ref' || node.b.t !== 'ref')) throw BAIL;
  return left ? x : y;
}

function matches(v, q, op) {
  switch (op) {
    case '=': return approxEqual(v, q);
    case '<': return v < q && !approxEqual(v, q);
    case '<=': return v < q || approxEqual(v, q);
    case '>': return v > q && !approxEqual(v, q);
    default: return v > q || approxEqual(v, q);   // >=
  }
}

// The order of two texts as LibreOffice's collation puts them, ignoring case, for text of ASCII
// letters, digits, spaces and full stops: a space before a full stop, before the digits, before the
// letters, character by character; other text is ordered by rules this does not follow.
const ORDERED_TEXT = /^[A-Za-z0-9 .]*$/;
function textWeight(code) {
  if (code === 32) return 1;
  if (code === 46) return 2;
  if (code <= 57) return code - 48 + 3;
  return (code | 32) - 97 + 13;
}
function textOrder(a, b) {
  if (!ORDERED_TEXT.test(a) || !ORDERED_TEXT.test(b)) throw BAIL;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const d = textWeight(a.charCodeAt(i)) - textWeight(b.charCodeAt(i));
    if (d) return d < 0 ? -1 : 1;
  }
  return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
}

// Whether two numbers are close enough that LibreOffice's nearness test could join them.
function approxNear(v, q) {
  return Math.abs(v - q) <= Math.max(Math.abs(v), Math.abs(q)) * E48 * 2;
}

function lowerBound(values, q) {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid] < q) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The sum of the values whose criterion meets (op, q), from sortedSums' record.
function sortedSum(made, q, op) {
  const [a, b] = equalRun(made.keys, q);
  const at = (states, i) => new KahanSum(states[3 * i], states[3 * i + 1], states[3 * i + 2]).get();
  switch (op) {
    case '<': return finite(at(made.front, a));
    case '<=': return finite(at(made.front, b));
    case '>': return finite(at(made.back, b));
    case '>=': return finite(at(made.back, a));
    default: {
      const k = new KahanSum();
      for (let i = a; i < b; i++) k.add(made.values[i]);
      return finite(k.get());
    }
  }
}

// [a, b): the run of sorted numbers LibreOffice takes as equal to q.
function equalRun(nums, q) {
  let a = lowerBound(nums, q);
  let b = a;
  while (a > 0 && approxEqual(nums[a - 1], q)) a--;
  while (b < nums.length && approxEqual(nums[b], q)) b++;
  return [a, b];
}

// ---- the whole workbook ----

function asResult(v) {
  if (typeof v === 'number') return {type: 'number', value: v};
  if (typeof v === 'string') return {type: 'text', value: v};
  if (typeof v === 'boolean') return {type: 'boolean', value: v};
  // An error computed here is the one spreadsheet programs give.
  return {type: 'error', value: v.code, exact: true};
}

function asValue(v) {
  if (v instanceof FormulaError) return {error: v.code};
  return v;
}

function evaluate(workbook, options = {}) {
  const sheets = (workbook && workbook.sheets) || [];
  if (!sheets.length || workbook.date1904) return null;
  const deadlineAt = options.deadlineAt || Infinity;
  const budget = options.budget || WORK_BUDGET;

  // Columns sized to their last row.
  const lastRows = sheets.map(() => new Map());
  let slots = 0;
  let cellCount = 0;
  for (let i = 0; i < sheets.length; i++) {
    cellCount += (sheets[i].cells || []).length;
    const last = lastRows[i];
    for (const c of sheets[i].cells || []) {
      if (!(Number.isInteger(c.row) && Number.isInteger(c.col) && c.row >= 1 && c.row <= MAX_ROW && c.col >= 1 && c.col <= MAX_COL)) return null;
      if ((last.get(c.col) || 0) < c.row) last.set(c.col, c.row);
    }
  }
  for (const last of lastRows) for (const r of last.values()) slots += r + 1;
  if (slots > Math.max(MAX_SLOTS, 3 * cellCount)) return null;
  const model = sheets.map((s, i) => {
    const cols = new Map();
    for (const [col, last] of lastRows[i]) cols.set(col, new Column(last + 1));
    return {name: String(s.name), cols};
  });
  const sheetIndex = new Map(model.map((s, i) => [s.name.toLowerCase(), i]));
  const sheetOf = (name) => {
    const i = sheetIndex.get(String(name).toLowerCase());
    if (i === undefined) throw BAIL;
    return i;
  };

  const formulas = [];
  const formulaOf = new Map();
  sheets.forEach((s, i) => {
    for (const c of s.cells || []) {
      const column = model[i].cols.get(c.col);
      if (c.formula !== undefined && c.formula !== null) {
        const f = {sheet: i, row: c.row, col: c.col, tree: null, refs: null, state: 0, value: null};
        formulaOf.set(c, f);
        column.tag[c.row] = PENDING;
        if (!c.array) {
          try {
            f.tree = parse(String(c.formula).replace(/^=/, ''), i, sheetOf);
            f.refs = referencesOf(f.tree, []);
          } catch (e) {
            if (e !== BAIL) throw e;
          }
        }
        column.formulaRows.push(c.row);
        column.formulaIds.push(formulas.length);
        formulas.push(f);
      } else {
        const v = c.value;
        const tag = valueTag(v);
        column.tag[c.row] = tag;
        if (tag === NUM) column.num[c.row] = v;
        else if (tag === BOOL) column.num[c.row] = v ? 1 : 0;
        else if (tag === TEXT) column.obj.set(c.row, v);
        else if (tag === ERROR) column.obj.set(c.row, errorOf(v.error));
      }
    }
  });
  if (!formulas.length) return null;
  for (const s of model) {
    for (const column of s.cols.values()) {
      const rows = column.formulaRows;
      let ordered = true;
      for (let k = 1; k < rows.length; k++) if (rows[k] < rows[k - 1]) { ordered = false; break; }
      if (!ordered) {
        const order = rows.map((r, k) => k).sort((x, y) => rows[x] - rows[y]);
        column.formulaRows = order.map((k) => rows[k]);
        column.formulaIds = order.map((k) => column.formulaIds[k]);
      }
    }
  }

  const ev = new Evaluation(model);
  const leave = (f) => {
    f.state = 3;
    model[f.sheet].cols.get(f.col).tag[f.row] = UNKNOWN;
  };
  const compute = (f) => {
    if (!f.tree) return leave(f);
    try {
      ev.here = f;
      let v = ev.value(f.tree);
      // A formula that is a reference to an empty cell is 0.
      if (v === EMPTY) v = 0;
      if (typeof v === 'number') v = finite(v);
      f.value = v;
      f.state = 2;
      store(model[f.sheet].cols.get(f.col), f.row, v);
    } catch (e) {
      if (e === SEVERAL_ERRORS) {
        f.state = 4;
        model[f.sheet].cols.get(f.col).tag[f.row] = UNKNOWN;
        return;
      }
      if (e !== BAIL) throw e;
      leave(f);
    }
  };

  // Each formula after what it reads, without recursion: a stack of [formula, next reference, next
  // formula row within a range reference].
  let computed = 0;
  const stack = [];
  for (let start = 0; start < formulas.length; start++) {
    if (formulas[start].state !== 0) continue;
    stack.push({f: formulas[start], ref: 0, pos: -1, col: 0});
    formulas[start].state = 1;
    while (stack.length) {
      const frame = stack[stack.length - 1];
      const f = frame.f;
      let waiting = null;
      let cycle = false;
      const refs = f.refs || [];
      while (frame.ref < refs.length && !waiting && !cycle) {
        const r = refs[frame.ref];
        if (r.t === 'ref') {
          const column = model[r.sheet].cols.get(r.col);
          if (column && r.row <= column.max && column.tag[r.row] === PENDING) {
            const g = formulas[column.formulaIds[lowerBound(column.formulaRows, r.row)]];
            if (g.state === 1) cycle = true;
            else if (g.state === 0) waiting = g;
          }
          if (!waiting && !cycle) frame.ref++;
          continue;
        }
        // A range: every formula inside it, column by column.
        if (frame.pos < 0) {
          frame.col = r.c1;
          frame.pos = -2;
        }
        const cols = model[r.sheet].cols;
        while (frame.col <= r.c2 && !waiting && !cycle) {
          const column = cols.get(frame.col);
          if (!column || !column.formulaRows.length) {
            frame.col++;
            frame.pos = -2;
            continue;
          }
          const rows = column.formulaRows;
          if (frame.pos === -2) {
            frame.pos = lowerBound(rows, r.r1);
            if (frame.pos < column.doneBelow) frame.pos = column.doneBelow;
          }
          while (frame.pos < rows.length && rows[frame.pos] <= r.r2) {
            const g = formulas[column.formulaIds[frame.pos]];
            if (g.state === 1) {
              cycle = true;
              break;
            }
            if (g.state === 0) {
              waiting = g;
              break;
            }
            if (frame.pos === column.doneBelow) column.doneBelow++;
            frame.pos++;
          }
          if (waiting || cycle) break;
          frame.col++;
          frame.pos = -2;
        }
        if (!waiting && !cycle) {
          frame.ref++;
          frame.pos = -1;
        }
      }
      if (waiting) {
        waiting.state = 1;
        stack.push({f: waiting, ref: 0, pos: -1, col: 0});
        continue;
      }
      stack.pop();
      if (cycle) leave(f);
      else compute(f);
      // What the formula reads is not asked again once it has its value.
      f.tree = null;
      f.refs = null;
      if ((++computed & 255) === 0 && (ev.work > budget || Date.now() > deadlineAt)) return null;
    }
  }
  if (ev.work > budget) return null;

  const results = formulas.map((f) => {
    const at = {sheet: model[f.sheet].name, row: f.row, col: f.col};
    if (f.state === 4) return {...at, type: 'uncached', value: 'it reads a range holding more than one kind of error'};
    return f.state === 2 ? {...at, ...asResult(f.value)} : {...at, left: true};
  });
  const left = formulas.reduce((n, f) => n + (f.state === 2 || f.state === 4 ? 0 : 1), 0);
  let handed = null;
  if (left) {
    // What the other engine computes reads the values computed here as plain values, except a
    // formula whose value is empty text, which stays a formula (a plain "" would be an empty cell).
    handed = {...workbook, sheets: sheets.map((s) => ({
      ...s,
      cells: (s.cells || []).map((c) => {
        const f = formulaOf.get(c);
        return f && f.state === 2 && f.value !== '' ? {row: c.row, col: c.col, value: asValue(f.value)} : c;
      }),
    }))};
  }
  return {results, left, workbook: handed};
}

module.exports = {evaluate};
