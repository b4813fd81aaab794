'use strict';
// Which formulas of a workbook can depend on a set of changed cells. Each formula is read for the
// cells it refers to: single cells, ranges, whole columns and rows, other sheets, defined names
// followed to what they refer to, and table references resolved to the cells they name (a column's
// data rows, this row's cell, the header or totals row, column ranges: see tables.cjs). A formula
// whose reach cannot be told from its text (INDIRECT, OFFSET, spilled ranges, unknown names, ranges
// built by the range operator from calls, tables the workbook does not list) is taken to read every
// cell. References into other workbooks read nothing of this one; they are noted by link number.
//
//   const graph = formulaGraph(model);   // model: {sheets: [{name, cells}], names, tables: [{name, sheet, ref, header, totals, columns}]}
//   const reached = graph.reach([{sheet: 0, row: 1, col: 1}]);   // Set of formula keys "0|2|3"

const {scan} = require('./grammar.cjs');
const {tableMap, resolve, areaText} = require('./tables.cjs');

// Functions whose reference is computed from their arguments.
const UNBOUNDED_CALLS = new Set(['INDIRECT', 'OFFSET']);

// What a formula (at home: a sheet index, or {sheet, row, col} for references to this row) reads:
// {areas: [{sheet, r1, c1, r2, c2}], any (reads what the text does not tell), links (Set of the link
// numbers it reads), calls (Set of the upper-case function names it calls, directly or through a
// name), structured (it holds a table reference, directly or through a name), tableProblem (why its
// table references cannot be handed to the engines as plain references, or null; see handedText)}.
function formulaReads(formula, home, ctx, seen = new Set()) {
  const at = typeof home === 'object' && home !== null ? home : null;
  if (at) home = at.sheet;
  const out = {areas: [], any: false, links: new Set(), structured: false, calls: new Set(), tableProblem: null};
  const text = String(formula);
  const lead = text.startsWith('=') ? 1 : 0;
  const swaps = [];
  // How the same text reads from another row of the same column (see readsAtRow): which areas and
  // swaps are this row's cells of a table ({area, swap, rows: the table's data rows}); null where
  // the text reads a name or a sheet's table.
  const template = {text, swaps, rows: []};
  const problem = (reason) => { if (!out.tableProblem) out.tableProblem = reason; };
  let previousWasRef = false;
  const body = text.slice(lead);
  // A table's column repeats one text down its rows: it is read once.
  let tokens = ctx.scans && ctx.scans.get(body);
  if (!tokens) {
    tokens = scan(body);
    if (ctx.scans && body.includes('[')) ctx.scans.set(body, tokens);
  }
  for (const t of tokens) {
    const wasRef = previousWasRef;
    previousWasRef = false;
    if (t.kind === 'function') {
      const name = t.name.toUpperCase().replace(/^(?:_XLFN\.|_XLWS\.)+/, '');
      out.calls.add(name);
      if (UNBOUNDED_CALLS.has(name)) out.any = true;
      continue;
    }
    if (t.kind === 'op') {
      const ch = t.text;
      if (ch === '#' && wasRef) { out.any = true; continue; } // A1#: a spilled range
      if (ch === ':' || ch === '#' || ch === '!' || ch === "'" || ch === '[') out.any = true;
      continue;
    }
    if (t.kind !== 'ref') continue; // text, numbers, booleans, error literals, array constants
    previousWasRef = true;
    const prefix = t.prefix;
    let sheet = home;
    if (prefix) {
      if (t.type === 'structured') {
        out.structured = true;
        problem(`the table reference ${t.text} names ${prefix.book !== null ? 'a table of another workbook' : 'its sheet'}, which the formula engine does not compute`);
      }
      if (prefix.book !== null) {
        if (typeof prefix.book !== 'number' || prefix.book === 0) out.any = true;
        else out.links.add(prefix.book);
        continue;
      }
      if (prefix.sheet2 !== null) { out.any = true; continue; } // Sheet1:Sheet3!A1
      sheet = ctx.sheetIndex.get(prefix.sheet.toLowerCase());
      if (sheet === undefined) { out.any = true; continue; }
    }
    if (t.type === 'error') continue;
    if (t.type === 'cell' || t.type === 'area' || t.type === 'columns' || t.type === 'rows') {
      out.areas.push({sheet, r1: t.r1, r2: t.r2, c1: t.c1, c2: t.c2});
      continue;
    }
    if (t.type === 'structured') {
      // Table[Column], Table[[#This Row],[Column]]: the cells it names.
      out.structured = true;
      if (prefix) {
        template.rows = null;
        const table = ctx.tables.get(String(t.table).toUpperCase());
        if (table && table.sheet === sheet) out.areas.push({sheet, r1: table.r1, c1: table.c1, r2: table.r2, c2: table.c2});
        continue;
      }
      const r = resolve(t, at || {sheet: home}, ctx.tables);
      // A table the workbook does not list: what it reads cannot be told.
      if (!r.table) out.any = true;
      if (r.area) out.areas.push(r.area);
      if (r.problem) {
        problem(r.problem);
      } else {
        if (r.thisRow && template.rows) template.rows.push({area: out.areas.length - 1, swap: swaps.length, rows: r.thisRow});
        swaps.push([t.start + lead, t.end + lead, areaText(r.area, (ctx.sheetNames || [])[r.area.sheet])]);
      }
      continue;
    }
    const word = t.name.toUpperCase();
    const named = prefix ? ctx.names.get(`${sheet}|${word}`) || ctx.names.get(`|${word}`)
      : ctx.names.get(`${home}|${word}`) || ctx.names.get(`|${word}`);
    const alone = !named && !prefix && ctx.tables.get(word);
    if (alone) {
      // A table named alone: its data rows in Excel, its whole range in LibreOffice's ROWS().
      out.structured = true;
      out.areas.push({sheet: alone.sheet, r1: alone.r1, c1: alone.c1, r2: alone.r2, c2: alone.c2});
      problem(`the table ${t.name} is named without brackets, which spreadsheet programs do not all read alike`);
      continue;
    }
    if (!named || seen.has(named)) { out.any = true; continue; }
    template.rows = null;
    seen.add(named);
    const inner = formulaReads(named.formula, named.sheet === null ? (at || home) : named.sheet, ctx, seen);
    seen.delete(named);
    out.areas.push(...inner.areas);
    for (const l of inner.links) out.links.add(l);
    for (const c of inner.calls) out.calls.add(c);
    if (inner.any) out.any = true;
    if (inner.structured) {
      out.structured = true;
      problem(`the name ${t.name} holds a table reference, which the formula engine does not compute`);
    }
  }
  if (!out.tableProblem && out.structured) TEMPLATES.set(out, {template, sheetNames: ctx.sheetNames || []});
  return out;
}

// How a formula's reads came from its text (see formulaReads): {template: {text, swaps ([start, end,
// plain reference] for each table reference), rows}, sheetNames}.
const TEMPLATES = new WeakMap();

// The formula of `reads` with each table reference written as the plain absolute reference it
// names; null when it holds none, or one that cannot be handed over (reads.tableProblem).
function handedText(reads) {
  const t = TEMPLATES.get(reads);
  if (!t || !reads.structured) return null;
  const {text, swaps, rows} = t.template;
  const thisRow = new Map((rows || []).map((r) => [r.swap, r]));
  let handed = '';
  let from = 0;
  swaps.forEach(([start, end, plain], i) => {
    const r = thisRow.get(i);
    const area = r && reads.areas[r.area];
    handed += text.slice(from, start) + (r ? areaText(area, t.sheetNames[area.sheet]) : plain);
    from = end;
  });
  return handed + text.slice(from);
}

// What a formula of the same text as `first` (its reads at another row of the same column) reads at
// `row`, or null when first's reads do not tell: a table's calculated column repeats one text, which
// names this row's cells.
function readsAtRow(first, row) {
  const t = TEMPLATES.get(first);
  if (!t || !t.template.rows) return null;
  if (!t.template.rows.length) return first;
  const areas = first.areas.slice();
  for (const r of t.template.rows) {
    if (row < r.rows.r1 || row > r.rows.r2) return null;
    areas[r.area] = {...areas[r.area], r1: row, r2: row};
  }
  const out = {...first, areas};
  TEMPLATES.set(out, t);
  return out;
}

// Plain arithmetic on single cells of the formula's own sheet ("A1*2+1", "$B$2-C3/4"): what it reads,
// told without the full scan; null for any other text (calls, ranges, names, sheets, strings, ...).
const NONE = new Set();
const PLAIN_RE = /^=?[0-9A-Z$.+\-*/^&=<>() %]*$/;
const PLAIN_CELL_RE = /(\$?)([A-Z]+)(\$?)([0-9]+)/g;
function plainReads(formula, home) {
  if (!PLAIN_RE.test(formula) || /[0-9.][A-Z$]/.test(formula)) return null;
  const areas = [];
  let last = 0;
  PLAIN_CELL_RE.lastIndex = 0;
  let m;
  while ((m = PLAIN_CELL_RE.exec(formula))) {
    if (/[A-Z$]/.test(formula.slice(last, m.index))) return null;
    last = PLAIN_CELL_RE.lastIndex;
    const next = formula[last];
    if (next === '(' || next === '.' || m[2].length > 3) return null;
    let col = 0;
    for (let i = 0; i < m[2].length; i++) col = col * 26 + m[2].charCodeAt(i) - 64;
    const row = Number(m[4]);
    if (col > 16384 || row < 1 || row > 1048576) return null;
    areas.push({sheet: home, r1: row, r2: row, c1: col, c2: col});
  }
  if (/[A-Z$]/.test(formula.slice(last))) return null;
  return {areas, any: false, links: NONE, structured: false, calls: NONE};
}

function cellKey(sheet, row, col) {
  return `${sheet}|${row}|${col}`;
}

// Ranges at most this wide are filed under each of their columns; wider ones are looked through.
const NARROW = 64;
// Beyond this many area checks the search stops and every formula counts as reached.
const SEARCH_BUDGET = 5e7;

function formulaGraph(model) {
  const sheets = model.sheets || [];
  const sheetIndex = new Map(sheets.map((s, i) => [String(s.name).toLowerCase(), i]));
  const names = new Map();
  for (const n of model.names || []) {
    const scope = Number.isInteger(n.sheet) && n.sheet >= 0 ? n.sheet : null;
    names.set(`${scope === null ? '' : scope}|${String(n.name).toUpperCase()}`, {formula: String(n.formula), sheet: scope});
  }
  const tables = tableMap(model.tables);
  const ctx = {sheetIndex, names, tables, sheetNames: sheets.map((s) => String(s.name)), scans: new Map()};
  const formulas = [];
  const single = new Map();
  const byColumn = sheets.map(() => new Map());
  const wide = sheets.map(() => []);
  const unbounded = [];
  const repeated = new Map();
  sheets.forEach((s, i) => {
    for (const c of s.cells || []) {
      if (c.formula === undefined || c.formula === null) continue;
      const text = String(c.formula);
      let reads = plainReads(text, i);
      if (!reads) {
        // Formulas reading tables repeat their text down a column: it is read once for the column.
        const same = text.includes('[') ? `${i}|${c.col}|${text}` : null;
        const first = same && repeated.get(same);
        reads = first ? readsAtRow(first, c.row) : null;
        if (!reads) {
          reads = formulaReads(text, {sheet: i, row: c.row, col: c.col}, ctx);
          if (same && !first) repeated.set(same, reads);
          // Most formulas read no other workbook; they share one empty set.
          if (!reads.links.size) reads.links = NONE;
        }
      }
      const f = {sheet: i, row: c.row, col: c.col, key: cellKey(i, c.row, c.col), cell: c, reads};
      formulas.push(f);
      if (f.reads.any) { unbounded.push(f); continue; }
      for (const a of f.reads.areas) {
        if (a.r1 === a.r2 && a.c1 === a.c2) {
          const k = cellKey(a.sheet, a.r1, a.c1);
          const list = single.get(k);
          if (list) list.push(f); else single.set(k, [f]);
        } else if (a.c2 - a.c1 < NARROW) {
          for (let col = a.c1; col <= a.c2; col++) {
            const list = byColumn[a.sheet].get(col);
            if (list) list.push([f, a]); else byColumn[a.sheet].set(col, [[f, a]]);
          }
        } else {
          wide[a.sheet].push([f, a]);
        }
      }
    }
  });
  const byKey = new Map(formulas.map((f) => [f.key, f]));

  // The formulas reached from `cells` ([{sheet, row, col}]) and from `formulasReached` (formula keys
  // that count as reached themselves), through formulas reading them, as a Set of formula keys.
  // `within` (a Set of keys) limits the search to those formulas.
  function reach(cells, {formulasReached = [], within = null} = {}) {
    const found = new Set();
    const queue = [];
    const take = (f) => {
      if (found.has(f.key) || (within && !within.has(f.key))) return;
      found.add(f.key);
      queue.push(f);
    };
    for (const k of formulasReached) { const f = byKey.get(k); if (f) take(f); }
    if (cells.length || queue.length) for (const f of unbounded) take(f);
    let budget = SEARCH_BUDGET;
    const visit = (sheet, row, col) => {
      for (const f of single.get(cellKey(sheet, row, col)) || []) take(f);
      const lists = [byColumn[sheet] && byColumn[sheet].get(col), wide[sheet]];
      for (const list of lists) {
        if (!list) continue;
        budget -= list.length;
        for (const [f, a] of list) if (row >= a.r1 && row <= a.r2 && col >= a.c1 && col <= a.c2) take(f);
      }
    };
    for (const c of cells) {
      if (budget < 0) break;
      visit(c.sheet, c.row, c.col);
    }
    while (queue.length && budget >= 0) {
      const f = queue.pop();
      visit(f.sheet, f.row, f.col);
    }
    if (budget < 0) for (const f of formulas) take(f);
    return found;
  }

  return {formulas, byKey, reach};
}

module.exports = {formulaGraph, formulaReads, plainReads, handedText, cellKey};
