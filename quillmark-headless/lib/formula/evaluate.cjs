'use strict';
// The formulas workbooks are mostly made of, computed here in plain JavaScript before the WebAssembly
// formula engine sees the workbook: arithmetic, comparisons and "&" on cells and constants, SUM,
// AVERAGE, COUNT, COUNTA, MIN, MAX, the STDEV and VAR family, COUNTIF, SUMIF, AVERAGEIF, COUNTIFS,
// SUMIFS, AVERAGEIFS, VLOOKUP, HLOOKUP, LOOKUP, MATCH, INDEX, IF, IFERROR, NA, ROW, MOD, ROUND, PMT and
// DATE over cells, ranges and whole columns of any sheet of the workbook. The WebAssembly engine reads every cell of a
// range again for each formula (10,000 running totals take it half a minute, 10,000 COUNTIFs over one
// column two); here the values sit in one typed array per column, and what many formulas ask of the
// same range is worked out once: running totals from the start of a range, the range's numbers sorted
// for counts and sums by a condition, a first-row index for exact lookups, binary search for
// approximate ones on a sorted column. A date cell is its serial number in the 1900 date system.
//
//   const fast = require('./formula/evaluate.cjs');
//   const done = fast.evaluate(workbook, {deadlineAt});   // the sidecar's workbook, see xlsx-sidecar-wasi.cjs
//   // null: nothing here applies (a 1904 workbook, too large, past its budget); else
//   // {results: [{sheet, row, col, type, value} per formula cell in workbook order, or {sheet, row, col,
//   //  left: true} for one not computed here], left (how many those are),
//   //  workbook (what the WebAssembly engine is handed for those: computed cells as plain values)}
//
// A formula is computed here only where its value is the one spreadsheet programs agree on, or, where
// they differ, LibreOffice's. Anything else stops its evaluation ("bail") and the formula goes to the
// WebAssembly engine, with every formula reading it: defined names, functions not listed, other
// workbooks, array formulas, dates before 1900-03-01, text taken as a number unless it is a plain
// decimal number, comparisons of text by order beyond letters, digits, spaces and full stops,
// non-ASCII text compared without case, numbers written as text with an exponent, a lookup's or a
// function's value taken from an empty cell inside another formula, reference cycles. Where
// LibreOffice's value follows rules this does not follow and the other engine's is known to be wrong
// (an approximate lookup in cells that are not sorted, a range holding two kinds of error, a pattern
// matched against a date), the formula gets no value, with the reason (`Uncached`), and so does
// every formula reading it.
//
// Numbers follow LibreOffice's arithmetic: a sum or difference within 2^-48 of zero relative to its
// operands is zero, numbers that close compare equal, and sums of ranges are compensated. TRUE and
// FALSE are the numbers 1 and 0, as LibreOffice holds them (Excel skips them in ranges). Text never
// meets a condition on a number ("5" is not counted by COUNTIF(A:A,5)), as in LibreOffice.

const {MAX_ROW, MAX_COL} = require('./grammar.cjs');
const {EMPTY_TAG, NUM, TEXT, BOOL, ERROR, PENDING, UNKNOWN, BAIL, Uncached, EMPTY, FormulaError,
  errorOf, DIV0, NA, VALUE, approxEqual, approxAdd, approxSub, finite, numberText, lowerAscii,
  textOrder, lowerBound, Column, valueTag, store, HANDS_ON} = require('./values.cjs');
const {parse, referencesOf} = require('./parse.cjs');
const {RangeCaches} = require('./range-cache.cjs');
const {colName} = require('../common.cjs');
const {MathFunctions} = require('./functions-math.cjs');
const {AggregateFunctions} = require('./functions-aggregate.cjs');
const {CriteriaFunctions} = require('./functions-criteria.cjs');
const {LookupFunctions} = require('./functions-lookup.cjs');

// Above this many cells of typed column storage the workbook is left to the other engine.
const MAX_SLOTS = 4e6;
// Cells read in all before the evaluation gives up on the workbook.
const WORK_BUDGET = 6e8;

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
      case 'STDEV': case 'STDEV.S': return this.spread(args, true, true, false);
      case 'STDEVP': case 'STDEV.P': return this.spread(args, false, true, false);
      case 'VAR': case 'VAR.S': return this.spread(args, true, false, false);
      case 'VARP': case 'VAR.P': return this.spread(args, false, false, false);
      case 'STDEVA': return this.spread(args, true, true, true);
      case 'STDEVPA': return this.spread(args, false, true, true);
      case 'VARA': return this.spread(args, true, false, true);
      case 'VARPA': return this.spread(args, false, false, true);
      case 'COUNTIF': return this.countif(args);
      case 'SUMIF': return this.sumif(args);
      case 'COUNTIFS': return this.countifs(args);
      case 'SUMIFS': return this.sumifs(args, false);
      case 'AVERAGEIF': return this.averageif(args);
      case 'AVERAGEIFS': return this.sumifs(args, true);
      case 'VLOOKUP': return this.found(this.vlookup(args, false), node, false);
      case 'HLOOKUP': return this.found(this.vlookup(args, true), node, false);
      case 'LOOKUP': return this.found(this.lookup(args), node, false);
      case 'MATCH': return this.match(args);
      case 'INDEX': return this.found(this.index(args), node, true);
      case 'DATE': return this.date(args);
      case 'NA': return NA;
      case 'ROW':
        if (!args.length) return this.here.row;
        if (args[0].t === 'ref') return args[0].row;
        throw BAIL;
      case 'MOD': return this.mod(args);
      case 'ROUND': return this.round(args);
      case 'PMT': return this.pmt(args);
      default: throw BAIL;
    }
  }

  // A value a function hands on as its own: an empty cell that way is 0 in one program, empty in another.
  result(v) {
    if (v === EMPTY) throw BAIL;
    return v;
  }

  // A cell a lookup or INDEX gives. INDEX gives the cell itself, a boolean staying one; VLOOKUP,
  // HLOOKUP and LOOKUP give its value, a boolean as LibreOffice holds it, a number. An empty cell is 0
  // as the formula's own value (what it is inside another is left to the other engine).
  found(v, node, reference) {
    if (typeof v === 'boolean' && !reference) return v ? 1 : 0;
    if (v === EMPTY && node === this.top) return v;
    return this.result(v);
  }

  // DATE(year, month, day) as LibreOffice computes it: each argument cut to a whole number, months and
  // days past their range carried over. Years before 1900 (LibreOffice reads 0 to 99 by a setting of its
  // own) and dates before 1900-03-01 (whose serials differ between the programs) get no value.
  date(args) {
    const parts = [];
    for (const arg of args) {
      if (arg.t === 'missing') throw BAIL;
      const x = this.number(this.value(arg));
      if (x instanceof FormulaError) return x;
      parts.push(Math.trunc(x));
    }
    const [y, m, d] = parts;
    if (y < 1900 || y > 9999 || Math.abs(m) > 120000 || Math.abs(d) > 3e6) {
      throw new Uncached('DATE of a year before 1900 or after 9999, which spreadsheet programs read differently');
    }
    const serial = Date.UTC(y, m - 1, d) / 86400000 + 25569;
    if (!(serial >= 61) || serial > 2958465) throw new Uncached('a date before 1900-03-01 or after 9999, whose serial number spreadsheet programs differ on');
    return serial;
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
}

for (const family of [RangeCaches, MathFunctions, AggregateFunctions, CriteriaFunctions, LookupFunctions]) {
  for (const name of Object.getOwnPropertyNames(family.prototype)) {
    if (name !== 'constructor') Evaluation.prototype[name] = family.prototype[name];
  }
}

// Which operand's error an operator gives, as LibreOffice orders them: an error raised inside an
// operand (by an operation or a function) comes first, the left operand's before the right's; then,
// when the operator itself takes its operands, an error a referenced cell holds, or text that is no
// number, the left before the right. A function that may hand on a cell's own error (IF, IFERROR,
// INDEX, VLOOKUP) could be either; against another error, that is left to the other engine.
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
      } else if (c.value instanceof Date) {
        // A date is its serial number in the 1900 date system; before 1900-03-01 the programs differ.
        const serial = c.value.getTime() / 86400000 + 25569;
        if (Number.isFinite(serial) && serial >= 61) {
          column.tag[c.row] = NUM;
          column.num[c.row] = serial;
          (column.styled || (column.styled = new Set())).add(c.row);
        } else {
          column.tag[c.row] = UNKNOWN;
        }
      } else {
        const v = c.value;
        const tag = valueTag(v);
        if (tag === NUM && c.formatted) (column.styled || (column.styled = new Set())).add(c.row);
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
  let uncachedCount = 0;
  // root: the reason of the formula first left uncached, which a chain of readers names.
  const uncache = (f, reason, root = reason) => {
    f.state = 4;
    f.reason = reason;
    f.root = root;
    uncachedCount++;
    model[f.sheet].cols.get(f.col).tag[f.row] = UNKNOWN;
  };
  // A formula left uncached that one the other engine would compute reads: the first found.
  const readsUncached = (f) => {
    for (const r of f.refs || []) {
      const r1 = r.t === 'ref' ? r.row : r.r1;
      const r2 = r.t === 'ref' ? r.row : r.r2;
      const c1 = r.t === 'ref' ? r.col : r.c1;
      const c2 = r.t === 'ref' ? r.col : r.c2;
      for (const [c, column] of model[r.sheet].cols) {
        if (c < c1 || c > c2) continue;
        const rows = column.formulaRows;
        for (let k = lowerBound(rows, r1); k < rows.length && rows[k] <= r2; k++) {
          ev.work++;
          const g = formulas[column.formulaIds[k]];
          if (g.state === 4) return g;
        }
      }
    }
    return null;
  };
  const compute = (f) => {
    if (!f.tree) return leave(f);
    try {
      ev.here = f;
      ev.top = f.tree;
      let v = ev.value(f.tree);
      // A formula that is a reference to an empty cell is 0.
      if (v === EMPTY) v = 0;
      if (typeof v === 'number') v = finite(v);
      f.value = v;
      f.state = 2;
      store(model[f.sheet].cols.get(f.col), f.row, v);
    } catch (e) {
      if (e instanceof Uncached) return uncache(f, e.message);
      if (e !== BAIL) throw e;
      const g = uncachedCount ? readsUncached(f) : null;
      if (g) return uncache(f, `it reads ${model[g.sheet].name}!${colName(g.col)}${g.row}, which is left uncached: ${g.root}`, g.root);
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
    if (f.state === 4) return {...at, type: 'uncached', value: f.reason};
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
