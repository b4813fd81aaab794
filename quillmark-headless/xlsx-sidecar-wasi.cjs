'use strict';
// The spreadsheet formula engine: IronCalc compiled to WebAssembly. A workbook is handed over as plain
// sheets and cells, every formula is evaluated, and the computed value of each formula cell comes back.
//
//   const sidecar = require('./xlsx-sidecar-wasi.cjs');
//   const {results} = await sidecar.recalc({sheets: [{name: 'Data', cells: [
//     {row: 1, col: 1, value: 2}, {row: 1, col: 2, formula: 'A1*3'}]}]});
//   // results: [{sheet: 'Data', row: 1, col: 2, type: 'number', value: 6}]
//
// Result types: number, text, boolean, error (value "#DIV/0!", ...), circular (the cell is part of a
// reference cycle), external (the formula reads another workbook, which this engine does not open; the
// caller keeps its cached value, unless the values cached for that workbook are handed over, see
// externalSheets), unsupported (IronCalc has no implementation for what it calls) and uncached (in a
// 1904 workbook, a value that may depend on the date system; see below; and every formula of an
// evaluation stopped at the formula deadline, when the answer also carries `deadline`, see recalc).
const fs = require('fs');
const path = require('path');
const {references} = require('./lib/formula/grammar.cjs');

const LIMITS = {
  formulas: 200000,      // more formulas than this are refused before any work starts
  cells: 2000000,        // cells of all sheets together
  buildMs: 60000,        // time for loading the cells; the evaluation itself is bounded by the counts
};

const EXCEL_ERRORS = new Set(['#NULL!', '#DIV/0!', '#VALUE!', '#REF!', '#NAME?', '#NUM!', '#N/A', '#GETTING_DATA',
  '#SPILL!', '#CALC!', '#FIELD!', '#BLOCKED!', '#CONNECT!', '#BUSY!', '#UNKNOWN!']);

class SidecarError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

let loaded = null;

// The module's memory cap: well inside what an engine process may hold besides Node.js and the
// workbook library.
const MEMORY_BYTES = 512 * 1024 * 1024;

// TODAY() and NOW() follow the machine's clock and time zone, as a spreadsheet program's do. A zone
// that never leaves UTC is named so without starting the (slow to load) time zone database.
//
// The zone is the C library's: the program that starts the engine passes its offset from UTC now
// (QUILLMARK_UTC_OFFSET_SECONDS). Node reads a TZ that only the C library understands, such as the
// POSIX "<-12>12", as UTC; where its own offset differs from the C library's, the engine computes in
// UTC on a clock moved by that offset, so its "now" is the C library's local time.
let timezone = null;
let clockShiftMs = 0;
function localTimezone() {
  if (timezone) return timezone;
  const given = process.env.QUILLMARK_UTC_OFFSET_SECONDS;
  if (given !== undefined && /^[+-]?\d{1,6}$/.test(given) && Number(given) * 1000 !== -new Date().getTimezoneOffset() * 60000) {
    clockShiftMs = Number(given) * 1000;
    timezone = 'UTC';
    return timezone;
  }
  const year = new Date().getFullYear();
  if (new Date(year, 0, 1).getTimezoneOffset() === 0 && new Date(year, 6, 1).getTimezoneOffset() === 0) {
    timezone = 'UTC';
    return timezone;
  }
  try {
    timezone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch (_) {
    timezone = 'UTC';
  }
  return timezone;
}

function wasmPath() {
  const given = process.env.XLSX_WASM_PATH;
  if (given && fs.existsSync(given)) return given;
  return path.join(__dirname, 'wasm', 'xlsx-sidecar.wasm');
}

async function engine() {
  if (loaded) return loaded;
  const glue = await import('@ironcalc/wasm');
  let bytes;
  try {
    bytes = fs.readFileSync(wasmPath());
  } catch (e) {
    throw new SidecarError('engine_missing', `the formula engine module is missing (${wasmPath()}): ${e.message}`);
  }
  // Without a maximum the module's memory may grow to 4 GiB; it is capped so that a workbook of more
  // work than an engine process can hold ends as "workbook_too_large" (see recalc) instead.
  const {capWasmMemory} = require('./lib/wasm-memory.cjs');
  glue.initSync({module: capWasmMemory(bytes, MEMORY_BYTES)});
  loaded = glue;
  return loaded;
}

// Whether a formula reaches into another workbook: "[1]Sheet!A1", "'[book.xlsx]S'!A1" outside string
// literals.
function isExternalFormula(formula) {
  return references(formula).some((t) => t.prefix && t.prefix.book !== null);
}

// Formulas reading another workbook are evaluated against the values cached for it when the caller
// hands them over: externals [{number, sheets: [{name, cells}]}], number being the n of "[n]Sheet!A1".
// Each such sheet becomes a hidden helper sheet and the references are pointed at it.
function externalSheets(externals) {
  const out = [];
  const byRef = new Map();
  for (const book of externals || []) {
    for (const sh of book.sheets || []) {
      const helper = `__qm_link_${book.number}_${out.length}`;
      out.push({name: helper, cells: sh.cells || []});
      byRef.set(`${book.number}|${String(sh.name).toLowerCase()}`, helper);
    }
  }
  return {sheets: out, byRef};
}

function pointAtExternals(formula, byRef) {
  if (!byRef.size) return formula;
  const text = String(formula);
  let out = '';
  let last = 0;
  for (const t of references(text)) {
    const p = t.prefix;
    if (!p || p.book === null || p.sheet === null || p.sheet2 !== null) continue;
    const helper = byRef.get(`${p.book}|${p.sheet.toLowerCase()}`);
    if (!helper) continue;
    out += `${text.slice(last, t.start)}'${helper}'!`;
    last = t.start + p.text.length;
  }
  return out + text.slice(last);
}

// Whether the formula names one of `names` (defined names, any case).
function usesName(formula, names) {
  if (!names.length) return false;
  const wanted = new Set(names.map((n) => String(n).toUpperCase()));
  return references(formula).some((t) => t.type === 'name' && wanted.has(t.name.toUpperCase()));
}

function stripStrings(formula) {
  return String(formula).replace(/"(?:[^"]|"")*"/g, '""');
}

// IronCalc drops a pair of minus signs in front of an operand, so "--x" stays x ("--"2024-01-01"" text,
// "--TRUE" a boolean, "SUMPRODUCT(--(A1:A9>0))" a sum of booleans), where spreadsheet programs make x
// a number. Such an operand is handed over as "(1*x)", which is the number they compute.
function withoutDoubleMinus(formula) {
  const text = String(formula);
  if (!/-[\s+]*-/.test(stripStrings(text))) return text;
  let out = '';
  let i = 0;
  const n = text.length;
  const skipString = (j) => {
    for (j++; j < n; j++) {
      if (text[j] === '"') {
        if (text[j + 1] === '"') j++;
        else return j + 1;
      }
    }
    return n;
  };
  // The end of the operand starting at j; -1 when it is not one this reads.
  const operandEnd = (j) => {
    if (j >= n) return -1;
    let k = j;
    if (text[k] === '"') k = skipString(k);
    else if (text[k] === '(' || /[A-Za-z0-9_.$\\'\u00C0-\uFFFF]/.test(text[k])) {
      while (k < n && text[k] !== '(') {
        if (text[k] === "'") {
          const close = text.indexOf("'!", k + 1);
          if (close < 0) return -1;
          k = close + 2;
        } else if (/[A-Za-z0-9_.$\\:!\u00C0-\uFFFF]/.test(text[k])) k++;
        else break;
      }
      if (k < n && text[k] === '(') {
        let depth = 0;
        for (; k < n; k++) {
          if (text[k] === '"') { k = skipString(k) - 1; continue; }
          if (text[k] === '(') depth++;
          else if (text[k] === ')' && --depth === 0) { k++; break; }
        }
        if (depth !== 0) return -1;
      }
    } else return -1;
    while (k < n && text[k] === '%') k++;
    return k > j ? k : -1;
  };
  let previous = '';
  while (i < n) {
    const ch = text[i];
    if (ch === '"') {
      const end = skipString(i);
      out += text.slice(i, end);
      previous = '"';
      i = end;
      continue;
    }
    if (ch === '-' || ch === '+') {
      let j = i;
      while (j < n && /[-+\s]/.test(text[j])) j++;
      const run = text.slice(i, j);
      // After an operand the first sign is the binary operator.
      const binary = previous !== '' && /[A-Za-z0-9_.)"%}\u00C0-\uFFFF]/.test(previous);
      const lead = binary ? run.slice(0, 1) : '';
      const signs = binary ? run.slice(1) : run;
      const minus = (signs.match(/-/g) || []).length;
      const end = minus >= 2 && minus % 2 === 0 ? operandEnd(j) : -1;
      if (end > 0) {
        const inner = withoutDoubleMinus(text.slice(j, end));
        out += `${lead}(1*${inner})`;
        previous = ')';
        i = end;
        continue;
      }
      out += run;
      previous = run.trim() ? run.trim().slice(-1) : previous;
      i = j;
      continue;
    }
    out += ch;
    if (!/\s/.test(ch)) previous = ch;
    i++;
  }
  return out;
}

// The text IronCalc takes for a plain value: text is marked with a leading apostrophe so "123" or
// "=x" stay text.
function inputFor(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : null;
  if (typeof value === 'boolean') return value ? 'TRUE' : 'FALSE';
  if (value instanceof Date) return String(excelSerial(value));
  if (typeof value === 'object' && typeof value.error === 'string') return value.error;
  const text = String(value);
  if (text === '') return null;
  return "'" + text;
}

const {colName} = require('./lib/common.cjs');

// Serials count days in the workbook's date system. The engine only knows the 1900 system; a workbook
// in the 1904 system (workbookPr date1904) is computed in 1900 serials: its date cells come in as dates,
// are entered as 1900 serials and carry a date format. Which results it can then give is said at
// dateSystemDependent.
function excelSerial(date) {
  return date.getTime() / 86400000 + 25569;
}

const DAYS_1900_TO_1904 = 1462;
const DATE_FUNCTIONS = new Set(['DATE', 'DATEVALUE', 'TODAY', 'NOW', 'EOMONTH', 'EDATE', 'WORKDAY', 'WORKDAY.INTL']);

// Whether the formula is one call of a function returning a date: "EOMONTH(A1,1)", not "EOMONTH(A1,1)-A1".
function isDateCall(formula) {
  const text = stripStrings(formula).trim();
  const m = /^([A-Za-z][A-Za-z0-9.]*)\(/.exec(text);
  if (!m || !DATE_FUNCTIONS.has(m[1].toUpperCase().replace(/^_XLFN\./, ''))) return false;
  let depth = 0;
  for (let i = m[1].length; i < text.length; i++) {
    if (text[i] === '(') depth++;
    else if (text[i] === ')' && --depth === 0) return i === text.length - 1;
  }
  return false;
}

// ---- the 1904 date system ----
//
// The engine computes in 1900 serials. In a 1904 workbook a formula whose value may hang on the date
// system (it calls a function that makes or reads a date, compares or adds a date cell, turns text into
// a number, reaches cells the engine cannot follow) has no value the engine can vouch for: it is left
// uncached (result type "uncached"), and the caller marks the workbook for a full recalculation on
// open. Only one call of a date-making function on constants ("DATE(2024,1,1)", "TODAY()") is a point
// in time the engine knows, moved back by 1462 days.
const DATE_SENSITIVE_CALL = new RegExp('(?:^|[^A-Za-z0-9_.])(?:_xlfn\\.)?(?:DATE|DATEVALUE|TODAY|NOW|EOMONTH|EDATE|WORKDAY|' +
  'WORKDAY\\.INTL|NETWORKDAYS|NETWORKDAYS\\.INTL|YEAR|MONTH|DAY|DAYS|DAYS360|WEEKDAY|WEEKNUM|ISOWEEKNUM|YEARFRAC|' +
  'DATEDIF|TEXT|VALUE|NUMBERVALUE|INDIRECT|OFFSET|CELL|INFO)\\s*\\(', 'i');
const DATE_LIKE_TEXT = /\d\s*[-/:.]\s*\d|\d\s+[A-Za-z]{3}|[A-Za-z]{3}\w*\s+\d/;
// Beyond this many reference checks the analysis gives up and leaves every formula uncached.
const TAINT_BUDGET = 5e7;

// The areas a formula reads, {sheet (index), r1, c1, r2, c2}; null when it reads something else: a
// defined name, a table, another workbook, several sheets, another sheet this engine does not have.
function formulaAreas(formula, homeSheet, sheetIndex, names) {
  const areas = [];
  for (const t of references(formula)) {
    let sheet = homeSheet;
    if (t.prefix) {
      if (t.prefix.book !== null || t.prefix.sheet2 !== null) return null;
      sheet = sheetIndex.get(t.prefix.sheet.toLowerCase());
      if (sheet === undefined) return null;
    }
    if (t.type === 'name') {
      if (names.has(t.name.toUpperCase())) return null;
    } else if (t.type === 'structured') {
      return null;
    } else if (t.type !== 'error') {
      areas.push({sheet, r1: t.r1, r2: t.r2, c1: t.c1, c2: t.c2});
    }
  }
  return areas;
}

// The formulas of a 1904 workbook whose value may hang on the date system (see above), as a Set of the
// `pending` entries.
function dateSystemDependent(all, pending, names, started) {
  const sheetIndex = new Map(all.map((s, i) => [String(s.name).toLowerCase(), i]));
  const nameSet = new Set((names || []).map((n) => String(n.name).toUpperCase()));
  // Cells whose content is a date: date values, and text a formula could turn into one.
  const marked = all.map(() => []);
  all.forEach((s, i) => {
    for (const c of s.cells || []) {
      if (c.formula !== undefined && c.formula !== null) continue;
      if (c.value instanceof Date || (typeof c.value === 'string' && DATE_LIKE_TEXT.test(c.value))) marked[i].push(c);
    }
  });
  const tainted = new Set();
  const reads = new Map();
  for (const p of pending) {
    if (p.external) continue;
    const f = String(p.formula);
    const stripped = stripStrings(f);
    const literals = f.match(/"(?:[^"]|"")*"/g) || [];
    const areas = formulaAreas(f, p.sheet, sheetIndex, nameSet);
    if (areas === null || DATE_SENSITIVE_CALL.test(stripped) || literals.some((l) => DATE_LIKE_TEXT.test(l))) tainted.add(p);
    else reads.set(p, areas);
  }
  const inside = (a, c) => c.row >= a.r1 && c.row <= a.r2 && c.col >= a.c1 && c.col <= a.c2;
  for (const [p, areas] of reads) {
    for (const a of areas) if (marked[a.sheet].some((c) => inside(a, c))) { tainted.add(p); break; }
  }
  // What a tainted formula feeds is tainted too, until nothing changes.
  let work = 0;
  for (let changed = true; changed;) {
    changed = false;
    const sources = [...tainted].map((p) => ({sheet: p.sheet, row: p.row, col: p.col}));
    for (const [p, areas] of reads) {
      if (tainted.has(p)) continue;
      work += areas.length * sources.length;
      if (work > TAINT_BUDGET) return new Set(pending);
      if (areas.some((a) => sources.some((c) => c.sheet === a.sheet && inside(a, c)))) {
        tainted.add(p);
        changed = true;
      }
    }
  }
  return tainted;
}

// One call of a date-making function on constants: "DATE(2024,1,1)", "TODAY()", "EOMONTH(DATE(2024,1,1),1)".
function isConstantDateCall(formula) {
  if (!isDateCall(formula)) return false;
  // No cell, range or name anywhere in it.
  return !references(formula).length;
}

function isNumberText(text) {
  return /^-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(String(text).trim());
}

// The cells as few column ranges as cover them without taking in long stretches of other rows: one
// style change per range costs what one per cell would.
function columnRuns(cells) {
  const sorted = [...cells].sort((a, b) => a.sheet - b.sheet || a.col - b.col || a.row - b.row);
  const areas = [];
  let run = null;
  for (const c of sorted) {
    if (run && run.sheet === c.sheet && run.column === c.col && c.row - (run.row + run.height - 1) <= 64) {
      run.height = c.row - run.row + 1;
    } else {
      run = {sheet: c.sheet, row: c.row, column: c.col, width: 1, height: 1};
      areas.push(run);
    }
  }
  return areas;
}

// IronCalc shows a number in its General format with nine decimals while it stays below 1e11, and in
// short scientific notation beyond. A value whose General text is not plainly exact is read a second
// time through a helper cell holding it scaled by a power of two into [2^32, 2^33): exact scaling, and
// nine decimals there carry more digits than a double holds.
function needsExactRead(text, value) {
  if (!Number.isFinite(value) || value === 0) return false;
  if (/[eE]/.test(text)) return true;
  return !/^-?\d+$/.test(text) || Math.abs(value) >= 1e11;
}

// workbook: {sheets: [{name, cells: [{row, col, value?, formula?}]}], names?: [{name, formula, sheet?}],
// date1904?: true, externals?: see externalSheets}, values of date cells as Date objects,
// rows and columns from 1, a formula with or without its leading "=". Returns {results, formulas}.
// Runs `work` with Date.now, which the engine reads for "now", moved by the clock shift.
async function onShiftedClock(work) {
  localTimezone();
  if (!clockShiftMs) return work();
  const realNow = Date.now;
  Date.now = () => realNow.call(Date) + clockShiftMs;
  try {
    return await work();
  } finally {
    Date.now = realNow;
  }
}

// ---- where the evaluation runs ----
//
// IronCalc computes inside WebAssembly, where no timer of the thread running it can fire: formulas that
// take minutes (whole columns as operands, thousands of lookups) would hold the engine past its own
// deadline and the host's. recalc() therefore evaluates in a worker thread (lib/formula-worker.cjs),
// which the main thread ends at the formula deadline. That deadline comes at 70 % of the engine's own,
// so the rest is left for writing the file. A stopped evaluation gives no value: every formula handed
// over comes back "uncached", and the answer carries deadline {code: "formula_deadline", seconds,
// message}.
//
// Starting the thread and loading the module into it take some 100 ms; prepare() does that while the
// caller is still reading the workbook. The worker's JavaScript heap is capped apart from the main
// thread's (which holds the workbook library's model besides); the module's memory keeps its own cap
// (MEMORY_BYTES) in the worker.
const WORKER_HEAP_MB = 384;
const FORMULA_SHARE = 0.7;

// The formula deadline counts from the engine's start, so reading the workbook spends it as computing
// does and what is left after it is the time for writing.
function formulaDeadlineAt() {
  const engineStarted = Date.now() - process.uptime() * 1000;
  // Test knob: QUILLMARK_FORMULA_DEADLINE_MS sets the deadline to that many milliseconds, so that tests
  // reach it in a second or two.
  const knob = Number(process.env.QUILLMARK_FORMULA_DEADLINE_MS);
  if (knob > 0) return {at: engineStarted + knob, ms: knob};
  const ms = require('./lib/common.cjs').DEADLINE_MS * FORMULA_SHARE;
  return {at: engineStarted + ms, ms};
}

// What a stopped evaluation answers: every formula of the workbook's sheets uncached.
function stoppedAtDeadline(workbook, givenMs) {
  const seconds = givenMs < 10000 ? Math.max(0.1, Math.round(givenMs / 100) / 10) : Math.round(givenMs / 1000);
  const results = [];
  for (const s of (workbook && workbook.sheets) || []) {
    for (const c of s.cells || []) {
      if (c.formula === undefined || c.formula === null) continue;
      results.push({sheet: s.name, row: c.row, col: c.col, type: 'uncached', value: `not computed: the formula engine stopped at its deadline of ${seconds} s`});
    }
  }
  return {
    results,
    formulas: results.length,
    deadline: {
      code: 'formula_deadline',
      seconds,
      message: `the formula engine did not finish within its deadline of ${seconds} s and was stopped; the ${results.length} formula${results.length === 1 ? ' it was given was' : 's it was given were'} not computed`,
    },
  };
}

// A started worker waiting for its workbook: {worker, failure} (failure: what ended it before that).
let prepared = null;

function startWorker() {
  const {Worker} = require('worker_threads');
  const worker = new Worker(path.join(__dirname, 'lib', 'formula-worker.cjs'), {
    workerData: {sidecar: __filename},
    resourceLimits: {maxOldGenerationSizeMb: WORKER_HEAP_MB},
    // Standard output is the engine's answer: nothing of the worker's goes there.
    stdout: true,
  });
  worker.stdout.resume();
  const started = {worker, failure: null};
  // Until recalc() takes it, the worker keeps the process alive for nothing.
  worker.unref();
  worker.once('error', (e) => { started.failure = e; });
  worker.once('exit', (code) => { if (!started.failure) started.failure = code; });
  return started;
}

// Starts the formula engine's thread ahead of recalc(), which then takes it, where another core can
// do that while the workbook is read: on one core it would only take turns with the reading, and most
// workbooks never need the engine (see recalc).
function prepare() {
  const os = require('os');
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  if (!prepared && cores > 1) prepared = startWorker();
}

function workerFailure(e) {
  if (e && e.code === 'ERR_WORKER_OUT_OF_MEMORY') {
    return new SidecarError('workbook_too_large', `the workbook needs more memory than the formula engine may use (${WORKER_HEAP_MB} MiB of objects); it is not recomputed`);
  }
  if (e instanceof Error) return e;
  return new SidecarError('engine_failed', `the formula engine ended without an answer (exit code ${e})`);
}

// The formulas this file's own evaluator computes (lib/formula/) are not handed to the
// engine: it computes the rest, reading those as plain values. When nothing is left, the engine is not
// started at all.
function recalc(workbook, options = {}) {
  const started = Date.now();
  const deadline = formulaDeadlineAt();
  const deadlineAt = deadline.at;
  if (deadlineAt <= started) return Promise.resolve(stoppedAtDeadline(workbook, deadline.ms));
  let fast = null;
  try {
    const formulas = checkLimits(workbook, {...LIMITS, ...options});
    fast = formulas ? require('./lib/formula/evaluate.cjs').evaluate(workbook, {deadlineAt}) : null;
    if (fast && !fast.left) {
      dropPrepared();
      return Promise.resolve({results: fast.results, formulas});
    }
  } catch (e) {
    return Promise.reject(e);
  }
  // What the engine computes passes the gate of lib/formula/trust.cjs: a value LibreOffice may not
  // give is left uncached, with every formula the engine computed from it.
  const {gate} = require('./lib/formula/trust.cjs');
  if (!fast) {
    return inWorker(workbook, options, deadline).then((answer) =>
      (answer.deadline ? answer : {...answer, results: gate(workbook, answer.results, () => true)}));
  }
  return inWorker(fast.workbook, options, deadline).then((answer) => {
    const theirs = new Map(answer.results.map((r) => [`${r.sheet}|${r.row}|${r.col}`, r]));
    const engine = new Set();
    const results = fast.results.map((r) => {
      if (!r.left) return r;
      const t = theirs.get(`${r.sheet}|${r.row}|${r.col}`);
      if (!t) return {sheet: r.sheet, row: r.row, col: r.col, type: 'uncached', value: 'not computed'};
      engine.add(t);
      return t;
    });
    if (!answer.deadline) gate(fast.workbook, results, (r) => engine.has(r));
    return {...answer, results, formulas: fast.results.length};
  });
}

function dropPrepared() {
  if (!prepared) return;
  prepared.worker.terminate().catch(() => {});
  prepared = null;
}

// The number of formulas, once the workbook is known to be within the limits.
function checkLimits(workbook, limits) {
  let formulas = 0;
  let cells = 0;
  for (const s of (workbook && workbook.sheets) || []) {
    for (const c of s.cells || []) {
      cells++;
      if (c.formula !== undefined && c.formula !== null) formulas++;
    }
  }
  if (formulas > limits.formulas) {
    throw new SidecarError('too_many_formulas', `the workbook has ${formulas} formulas; at most ${limits.formulas} are recomputed`);
  }
  if (cells > limits.cells) {
    throw new SidecarError('too_many_cells', `the workbook has ${cells} cells; at most ${limits.cells} are recomputed`);
  }
  return formulas;
}

// The evaluation in the formula engine's thread, stopped at the deadline (what the evaluator above took
// is not given again).
function inWorker(workbook, options, deadline) {
  const started = Date.now();
  if (deadline.at <= started) {
    dropPrepared();
    return Promise.resolve(stoppedAtDeadline(workbook, deadline.ms));
  }
  let run = prepared && prepared.failure === null ? prepared : startWorker();
  if (prepared) {
    if (prepared !== run) prepared.worker.terminate().catch(() => {});
    prepared = null;
  }
  const {worker} = run;
  worker.ref();
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      worker.terminate().catch(() => {});
      fn(value);
    };
    const timer = setTimeout(() => settle(resolve, stoppedAtDeadline(workbook, deadline.ms)), deadline.at - started);
    worker.once('message', (m) => {
      if (m.answer) return settle(resolve, m.answer);
      const e = m.error || {};
      settle(reject, e.own ? new SidecarError(e.code, e.message) : Object.assign(new Error(e.message), e.code ? {code: e.code} : {}));
    });
    worker.once('error', (e) => settle(reject, workerFailure(e)));
    worker.once('exit', (code) => settle(reject, workerFailure(code)));
    worker.postMessage({workbook, options});
  });
}

// The evaluation itself, in the thread that calls it (the worker's).
async function recalcHere(workbook, options = {}) {
  try {
    return await onShiftedClock(() => recalcNow(workbook, options));
  } catch (e) {
    // An allocation that fails inside the capped memory ends the module with a trap.
    if (!(e instanceof SidecarError) && require('./lib/wasm-memory.cjs').isWasmFailure(e)) {
      throw new SidecarError('workbook_too_large', `the workbook needs more memory than the formula engine may use (${Math.round(MEMORY_BYTES / (1024 * 1024))} MiB); it is not recomputed`);
    }
    throw e;
  }
}

async function recalcNow(workbook, options = {}) {
  const limits = {...LIMITS, ...options};
  const sheets = (workbook && workbook.sheets) || [];
  if (!sheets.length) return {results: [], formulas: 0};
  const formulas = checkLimits(workbook, limits);
  const ic = await engine();
  const started = Date.now();
  let model;
  try {
    model = new ic.Model('workbook', 'en', localTimezone(), 'en');
  } catch (_) {
    model = new ic.Model('workbook', 'en', 'UTC', 'en');
  }
  const linked = externalSheets(workbook.externals);
  const all = sheets.concat(linked.sheets);
  try {
    model.pauseEvaluation();
    for (let i = 1; i < all.length; i++) model.newSheet();
    // Temporary names first, so a wanted name never collides with a default one.
    for (let i = 0; i < all.length; i++) model.renameSheet(i, `__qm_sheet_${i}`);
    for (let i = 0; i < all.length; i++) model.renameSheet(i, String(all[i].name));
    // Defined names: {name, formula, sheet (index of the sheet it belongs to, or none for the workbook)}.
    const skippedNames = [];
    for (const n of workbook.names || []) {
      try {
        const scope = Number.isInteger(n.sheet) && n.sheet >= 0 && n.sheet < sheets.length ? n.sheet : null;
        model.newDefinedName(String(n.name), scope, String(n.formula).replace(/^=/, ''));
      } catch (_) {
        skippedNames.push(String(n.name));
      }
    }
    const pending = [];
    let counter = 0;
    // Whole columns and rows reach the engine cut to the used cells where that keeps their value.
    const {clip, extentOf} = require('./lib/formula/clip.cjs');
    const extent = extentOf(all);
    for (let i = 0; i < all.length; i++) {
      for (const c of all[i].cells || []) {
        if ((++counter & 4095) === 0 && Date.now() - started > limits.buildMs) {
          throw new SidecarError('recalc_timeout', `loading the workbook into the formula engine took more than ${Math.round(limits.buildMs / 1000)} s`);
        }
        if (c.formula !== undefined && c.formula !== null) {
          const f = pointAtExternals(withoutDoubleMinus(String(c.formula).replace(/^=/, '')), linked.byRef);
          const entry = {sheet: i, row: c.row, col: c.col, formula: f};
          if (isExternalFormula(f)) {
            entry.external = true;
          } else {
            model.setUserInput(i, c.row, c.col, '=' + clip(f, extent));
          }
          pending.push(entry);
        } else {
          const input = inputFor(c.value);
          if (input !== null) model.setUserInput(i, c.row, c.col, input);
          if (workbook.date1904 && c.value instanceof Date) {
            model.updateRangeStyle({sheet: i, row: c.row, column: c.col, width: 1, height: 1}, 'num_fmt', 'yyyy-mm-dd hh:mm:ss');
          }
        }
      }
    }
    model.resumeEvaluation();
    model.evaluate();
    // Reading results changes nothing that needs evaluating again (date results are re-read in General).
    model.pauseEvaluation();
    const results = [];
    const inexact = [];
    const datedEntries = [];
    const formatted = [];
    const readNumber = (p, entry, text, dated) => {
      if (!isNumberText(text)) {
        entry.type = 'unsupported';
        entry.value = `a number the engine could not read (${text})`;
        return;
      }
      entry.value = Number(text);
      if (needsExactRead(text, entry.value)) inexact.push([p, entry]);
      if (isDateCall(p.formula)) entry.pointInTime = true;
      else if (dated) entry.dated = true;
      if (entry.pointInTime || entry.dated) datedEntries.push(entry);
    };
    for (const p of pending) {
      const out = {sheet: sheets[p.sheet].name, row: p.row, col: p.col};
      if (p.external) {
        results.push({...out, type: 'external'});
        continue;
      }
      const type = model.getCellType(p.sheet, p.row, p.col);
      if (type === 1) {
        const text = model.getFormattedCellValue(p.sheet, p.row, p.col);
        const entry = {...out, type: 'number', value: null};
        results.push(entry);
        // A date or time result comes back formatted ("2/28/2025"); it is read again in General below.
        if (isNumberText(text)) readNumber(p, entry, text, false);
        else formatted.push([p, entry]);
      } else if (type === 2) {
        results.push({...out, type: 'text', value: model.getFormattedCellValue(p.sheet, p.row, p.col)});
      } else if (type === 4) {
        results.push({...out, type: 'boolean', value: model.getFormattedCellValue(p.sheet, p.row, p.col) === 'TRUE'});
      } else if (type === 16) {
        const code = model.getFormattedCellValue(p.sheet, p.row, p.col);
        if (code === '#CIRC!') results.push({...out, type: 'circular'});
        else if (code === '#NAME?' && usesName(p.formula, skippedNames)) results.push({...out, type: 'unsupported', value: 'a defined name the engine cannot evaluate'});
        else if (EXCEL_ERRORS.has(code)) results.push({...out, type: 'error', value: code});
        else results.push({...out, type: 'unsupported', value: code});
      } else {
        results.push({...out, type: 'unsupported', value: model.getFormattedCellValue(p.sheet, p.row, p.col)});
      }
    }
    if (formatted.length) {
      for (const area of columnRuns(formatted.map(([p]) => p))) model.updateRangeStyle(area, 'num_fmt', 'general');
      for (const [p, entry] of formatted) readNumber(p, entry, model.getFormattedCellValue(p.sheet, p.row, p.col), true);
    }
    if (inexact.length) {
      model.pauseEvaluation();
      model.newSheet();
      const helper = all.length;
      model.renameSheet(helper, `__qm_exact_${Date.now()}`);
      const scales = [];
      inexact.forEach(([p, entry], i) => {
        const k = 32 - Math.floor(Math.log2(Math.abs(entry.value)));
        scales.push(k);
        const ref = `'${String(sheets[p.sheet].name).replace(/'/g, "''")}'!$${colName(p.col)}$${p.row}`;
        model.setUserInput(helper, i + 1, 1, `=${ref}*POWER(2,${k})`);
      });
      model.resumeEvaluation();
      model.evaluate();
      inexact.forEach(([, entry], i) => {
        const text = model.getFormattedCellValue(helper, i + 1, 1);
        const scaled = Number(text);
        if (!/[eE]/.test(text) && Number.isFinite(scaled)) entry.value = scaled * Math.pow(2, -scales[i]);
      });
    }
    if (workbook.date1904) {
      // One result a pending formula, in their order.
      const dependent = dateSystemDependent(all, pending, workbook.names);
      pending.forEach((p, i) => {
        const entry = results[i];
        if (!dependent.has(p) || !['number', 'text', 'boolean', 'error'].includes(entry.type)) return;
        if (entry.type === 'number' && isConstantDateCall(p.formula)) {
          entry.value -= DAYS_1900_TO_1904;
          return;
        }
        entry.type = 'uncached';
        entry.value = 'its value may depend on the 1904 date system, which the engine does not compute in';
      });
    }
    for (const entry of datedEntries) {
      delete entry.pointInTime;
      delete entry.dated;
    }
    return {results, formulas, ...(skippedNames.length ? {skipped_names: skippedNames} : {})};
  } finally {
    // After a trap the module refuses to free the model it was computing; the trap is what is reported.
    try { model.free(); } catch (_) { /* the module is gone with its thread */ }
  }
}

module.exports = {recalc, prepare, recalcHere, loadEngine: engine, isExternalFormula, withoutDoubleMinus, SidecarError, LIMITS,
  formulaAreas, usesName};
