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

const MAX_ROW = 1048576;
const MAX_COL = 16384;

// Functions whose reference is computed from their arguments.
const UNBOUNDED_CALLS = new Set(['INDIRECT', 'OFFSET']);

// One alternation scanned from left to right; what no alternative takes is a single character.
const TOKEN_RE = new RegExp([
  '("(?:[^"]|"")*")',                                                          // 1 text
  '(\\{[^}]*\\})',                                                             // 2 array constant
  '(#(?:NULL!|DIV\\/0!|VALUE!|REF!|NAME\\?|NUM!|N\\/A|GETTING_DATA|SPILL!|CALC!|FIELD!|BLOCKED!|CONNECT!|BUSY!|UNKNOWN!))', // 3 error literal
  '((?:_xlfn\\.|_xlws\\.)*[A-Za-z_\\\\\\u00C0-\\uFFFF][\\w.\\\\\\u00C0-\\uFFFF]*)(?=\\()', // 4 function name
  // 5-8 sheet prefix (quoted, or plain with an optional [n] book and a 3D "A:B"), then 9 the target
  "(?:'((?:[^']|'')+)'!|((?:\\[\\d+\\])?[\\w.\\u00C0-\\uFFFF]*)(?::([\\w.\\u00C0-\\uFFFF]+))?!|(\\[\\d+\\])!)?" +
    '(\\$?[A-Za-z]{1,3}\\$?\\d+(?::\\$?[A-Za-z]{1,3}\\$?\\d+)?(?![\\w.(\\\\])|\\$?[A-Za-z]{1,3}:\\$?[A-Za-z]{1,3}(?![\\w.(\\\\])|\\$?\\d+:\\$?\\d+(?![\\w.(\\\\])|#REF!|[A-Za-z_\\\\\\u00C0-\\uFFFF][\\w.\\\\?\\u00C0-\\uFFFF]*)',
  '(\\d+(?:\\.\\d*)?(?:[eE][+-]?\\d+)?|\\.\\d+(?:[eE][+-]?\\d+)?)',           // 10 number
  '([\\s\\S])',                                                                 // 11 anything else
].join('|'), 'g');

const CELL_RE = /^\$?([A-Za-z]{1,3})\$?(\d+)$/;

function colNumber(letters) {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + ch.charCodeAt(0) - 64;
  return n;
}

// The target of a reference as an area, or null when it is not one (a name).
function targetArea(text) {
  const parts = text.replace(/\$/g, '').split(':');
  if (parts.length === 1) {
    const m = CELL_RE.exec(parts[0]);
    if (!m) return null;
    const col = colNumber(m[1]);
    const row = Number(m[2]);
    return col <= MAX_COL && row >= 1 && row <= MAX_ROW ? {r1: row, r2: row, c1: col, c2: col} : null;
  }
  const [a, b] = parts;
  const ca = CELL_RE.exec(a);
  const cb = CELL_RE.exec(b);
  if (ca && cb) {
    const c1 = colNumber(ca[1]), c2 = colNumber(cb[1]), r1 = Number(ca[2]), r2 = Number(cb[2]);
    return {r1: Math.min(r1, r2), r2: Math.max(r1, r2), c1: Math.min(c1, c2), c2: Math.max(c1, c2)};
  }
  if (/^[A-Za-z]{1,3}$/.test(a) && /^[A-Za-z]{1,3}$/.test(b)) {
    const c1 = colNumber(a), c2 = colNumber(b);
    return {r1: 1, r2: MAX_ROW, c1: Math.min(c1, c2), c2: Math.max(c1, c2)};
  }
  if (/^\d+$/.test(a) && /^\d+$/.test(b)) {
    const r1 = Number(a), r2 = Number(b);
    return {r1: Math.min(r1, r2), r2: Math.max(r1, r2), c1: 1, c2: MAX_COL};
  }
  return null;
}

// What a formula reads: {areas: [{sheet, r1, c1, r2, c2}], any (reads what the text does not tell),
// links (Set of the link numbers it reads), structured (a table reference, directly or through a name),
// calls (Set of the upper-case function names it calls, directly or through a name)}.
function formulaReads(formula, home, ctx, seen = new Set()) {
  const out = {areas: [], any: false, links: new Set(), structured: false, calls: new Set()};
  const text = String(formula).replace(/^=/, '');
  let previousWasRef = false;
  const re = new RegExp(TOKEN_RE.source, 'g');
  let m;
  while ((m = re.exec(text))) {
    const wasRef = previousWasRef;
    previousWasRef = false;
    if (m[1] !== undefined || m[2] !== undefined || m[3] !== undefined || m[10] !== undefined) continue;
    if (m[4] !== undefined) {
      const name = m[4].toUpperCase().replace(/^(?:_XLFN\.|_XLWS\.)+/, '');
      out.calls.add(name);
      if (UNBOUNDED_CALLS.has(name)) out.any = true;
      continue;
    }
    if (m[9] !== undefined) {
      previousWasRef = true;
      const target = m[9];
      let sheet = home;
      let book = null;
      if (m[5] !== undefined) {
        const quoted = m[5].replace(/''/g, "'");
        const ext = /^\[(\d+)\]/.exec(quoted);
        if (ext) book = Number(ext[1]);
        else if (/:/.test(quoted)) { out.any = true; continue; }
        else sheet = ctx.sheetIndex.get(quoted.toLowerCase());
      } else if (m[8] !== undefined) {
        book = Number(m[8].slice(1, -1));
      } else if (m[6] !== undefined) {
        if (m[7] !== undefined) { out.any = true; continue; } // Sheet1:Sheet3!A1
        const ext = /^\[(\d+)\](.*)$/.exec(m[6]);
        if (ext) book = Number(ext[1]);
        else sheet = ctx.sheetIndex.get(m[6].toLowerCase());
      }
      if (book !== null) {
        if (book === 0) { out.any = true; continue; }
        out.links.add(book);
        continue;
      }
      if (sheet === undefined) { out.any = true; continue; }
      if (target === '#REF!') continue;
      const area = targetArea(target);
      if (area) {
        out.areas.push({sheet, ...area});
        continue;
      }
      const word = target.toUpperCase();
      if (text[re.lastIndex] === '[') {
        // Table[Column], Table[[#This Row],[Column]]: the table's whole range.
        out.structured = true;
        const table = m[5] === undefined && m[6] === undefined ? ctx.tables.get(word) : undefined;
        let depth = 0;
        let k = re.lastIndex;
        for (; k < text.length; k++) {
          if (text[k] === '[') depth++;
          else if (text[k] === ']' && --depth === 0) break;
        }
        if (!table || depth !== 0) { out.any = true; re.lastIndex = text.length; continue; }
        re.lastIndex = k + 1;
        out.areas.push({...table});
        continue;
      }
      if (m[5] === undefined && m[6] === undefined && (word === 'TRUE' || word === 'FALSE')) continue;
      const hasPrefix = m[5] !== undefined || m[6] !== undefined;
      const named = hasPrefix ? ctx.names.get(`${sheet}|${word}`) || ctx.names.get(`|${word}`)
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
      continue;
    }
    const ch = m[11];
    if (ch === '[') { out.structured = true; out.any = true; continue; }
    if (ch === '#' && wasRef) { out.any = true; continue; } // A1#: a spilled range
    if (ch === ':' || ch === '#' || ch === '!' || ch === "'") out.any = true;
  }
  return out;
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
    const area = targetArea(String(t.ref || ''));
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
      const f = {sheet: i, row: c.row, col: c.col, key: cellKey(i, c.row, c.col), cell: c,
        reads: formulaReads(c.formula, i, ctx)};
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

module.exports = {formulaGraph, formulaReads, cellKey};
