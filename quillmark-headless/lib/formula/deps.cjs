'use strict';
// Which formulas of a workbook can depend on a set of changed cells. Each formula is read for the
// cells it refers to: single cells, ranges, whole columns and rows, other sheets, and defined names
// followed to what they refer to. A formula whose reach cannot be told from its text (INDIRECT,
// OFFSET, structured references without a known table, spilled ranges, unknown names, ranges built by
// the range operator from calls) is taken to read every cell; a table reference reads the whole table. References into other workbooks read nothing of
// this one; they are noted by link number.
//
//   const graph = formulaGraph(model);   // model: {sheets: [{name, cells}], names, tables: [{name, sheet, ref}]}
//   const reached = graph.reach([{sheet: 0, row: 1, col: 1}]);   // Set of formula keys "0|2|3"

const {scan, rangeOf} = require('./grammar.cjs');

// Functions whose reference is computed from their arguments.
const UNBOUNDED_CALLS = new Set(['INDIRECT', 'OFFSET']);

// What a formula reads: {areas: [{sheet, r1, c1, r2, c2}], any (reads what the text does not tell),
// links (Set of the link numbers it reads), structured (a table reference, directly or through a name),
// calls (Set of the upper-case function names it calls, directly or through a name)}.
function formulaReads(formula, home, ctx, seen = new Set()) {
  const out = {areas: [], any: false, links: new Set(), structured: false, calls: new Set()};
  let previousWasRef = false;
  for (const t of scan(String(formula).replace(/^=/, ''))) {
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
      // Table[Column], Table[[#This Row],[Column]]: the table's whole range.
      out.structured = true;
      const table = !prefix && t.table !== null ? ctx.tables.get(t.table.toUpperCase()) : undefined;
      if (!table || t.unclosed) { out.any = true; continue; }
      out.areas.push({...table});
      continue;
    }
    const word = t.name.toUpperCase();
    const named = prefix ? ctx.names.get(`${sheet}|${word}`) || ctx.names.get(`|${word}`)
      : ctx.names.get(`${home}|${word}`) || ctx.names.get(`|${word}`);
    if (!named || seen.has(named)) { out.any = true; continue; }
    seen.add(named);
    const inner = formulaReads(named.formula, named.sheet === null ? home : named.sheet, ctx, seen);
    seen.delete(named);
    out.areas.push(...inner.areas);
    for (const l of inner.links) out.links.add(l);
    for (const c of inner.calls) out.calls.add(c);
    if (inner.any) out.any = true;
    if (inner.structured) out.structured = true;
  }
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
  const tables = new Map();
  for (const t of model.tables || []) {
    const area = rangeOf(String(t.ref || ''));
    if (area && Number.isInteger(t.sheet)) tables.set(String(t.name).toUpperCase(), {sheet: t.sheet, ...area});
  }
  const ctx = {sheetIndex, names, tables};
  const formulas = [];
  const single = new Map();
  const byColumn = sheets.map(() => new Map());
  const wide = sheets.map(() => []);
  const unbounded = [];
  sheets.forEach((s, i) => {
    for (const c of s.cells || []) {
      if (c.formula === undefined || c.formula === null) continue;
      let reads = plainReads(String(c.formula), i);
      if (!reads) {
        reads = formulaReads(c.formula, i, ctx);
        // Most formulas read no other workbook; they share one empty set.
        if (!reads.links.size) reads.links = NONE;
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

module.exports = {formulaGraph, formulaReads, plainReads, cellKey};
