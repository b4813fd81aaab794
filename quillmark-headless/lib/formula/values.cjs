'use strict';
// The values formulas compute with, as LibreOffice holds them: cell tags, errors, its arithmetic and
// nearness of numbers, the text of a number, the order of text, and a column's storage.

// Cell tags.
const EMPTY_TAG = 0;
const NUM = 1;
const TEXT = 2;
const BOOL = 3;
const ERROR = 4;
const PENDING = 5;   // a formula not yet computed
const UNKNOWN = 6;   // a value this evaluator does not compute with (a date before 1900-03-01, a formula left to the other engine or uncached)

const BAIL = new Error('left to the formula engine');
// A formula whose value LibreOffice gives by rules this cannot follow, where the other engine's value
// is known to differ: it is given no value (the reason says why), and neither is what reads it.
class Uncached extends Error {}
// A range holding more than one kind of error: which of them LibreOffice answers follows no order this
// could match (SUM over #N/A then #DIV/0! gives #DIV/0!, MAX over the same #N/A).
const SEVERAL_ERRORS = new Uncached('it reads a range holding more than one kind of error');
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

// [a, b): the run of sorted numbers LibreOffice takes as equal to q.
function equalRun(nums, q) {
  let a = lowerBound(nums, q);
  let b = a;
  while (a > 0 && approxEqual(nums[a - 1], q)) a--;
  while (b < nums.length && approxEqual(nums[b], q)) b++;
  return [a, b];
}

// ---- wildcards ----

// A criterion's or an exact lookup's text as a pattern, as LibreOffice applies them in xlsx files: *
// any run of characters, ? one character, ~ makes the next character plain (a ~ at the end is itself);
// the whole of a cell's text must match, ignoring case. null for text without *, ? and ~; `plain` is
// the text to compare where only ~ was in it (with the ~ taken away), `every` a pattern of * alone.
function wildcard(text) {
  if (!/[*?~]/.test(text)) return null;
  if (!ASCII.test(text)) throw BAIL;
  let source = '';
  let plain = '';
  let wild = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === '~' && i + 1 < text.length) {
      const next = text[++i];
      source += next.replace(/[\\^$.*+?()[\]{}|\/-]/g, '\\$&');
      plain += next;
    } else if (ch === '*' || ch === '?') {
      source += ch === '*' ? '[\\s\\S]*' : '[\\s\\S]';
      wild = true;
    } else {
      source += ch.replace(/[\\^$.*+?()[\]{}|\/-]/g, '\\$&');
      plain += ch;
    }
  }
  const every = wild && /^\*+$/.test(text);
  return {re: new RegExp(`^${source}$`, 'i'), every, plain: wild ? null : plain.toLowerCase()};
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
    this.styled = null;         // rows of numbers LibreOffice writes in a number format (dates among them)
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

// Functions that may hand on an error a cell holds as their own value.
const HANDS_ON = new Set(['IF', 'IFERROR', 'INDEX', 'VLOOKUP', 'HLOOKUP', 'LOOKUP']);

module.exports = {
  HANDS_ON, EMPTY_TAG, NUM, TEXT, BOOL, ERROR, PENDING, UNKNOWN, BAIL, Uncached, SEVERAL_ERRORS, wildcard, EMPTY, FormulaError,
  ERROR_CODES, errorOf, DIV0, NA, REF, VALUE, E48, approxEqual, approxAdd, approxSub, KahanSum, finite,
  numberText, ASCII, lowerAscii, matches, ORDERED_TEXT, textWeight, textOrder, approxNear, lowerBound,
  equalRun, Column, valueTag, store,
};
