'use strict';
// Structured references (Sales[Qty], Sales[[#This Row],[Qty]], Sales[[#Headers],[Id]:[Qty]], ...)
// resolved to the cells they name, for the dependency graph and for the text handed to the formula
// engines, which then compute them like any range.
//
//   const tables = tableMap([{name: 'Sales', sheet: 0, ref: 'A1:D6', header: 1, totals: 1, columns: ['Id', 'Qty', ...]}]);
//   resolve(token, {sheet: 0, row: 3, col: 5}, tables)
//     → {table, area: {sheet, r1, c1, r2, c2} | null, problem: null | reason}
//
// `area` is what the reference reads (the whole table where the reference names nothing it has);
// `problem` says why the reference is not handed to the engines: it names no cell of the table
// (an unknown table or column, #Headers of a table without a header row, #This Row outside the
// table's data rows), or it is written in a form LibreOffice does not compute from a file: without
// the table's name ("[@Qty]", "[Qty]"), the "@" short form, items without a column ("Sales[#All]"),
// spaces between the brackets, a column whose name ends in "'" (written "''" before its "]"), or a
// table named alone ("SUM(Sales)").

const {rangeOf, colName} = require('./grammar.cjs');

// The tables as the graph keeps them: Map of the upper-case name to {name, sheet, r1, c1, r2, c2,
// header, totals, columns (Map of the lower-case column name to its column number)}.
function tableMap(tables) {
  const out = new Map();
  for (const t of tables || []) {
    const area = rangeOf(String(t.ref || ''));
    if (!area || !Number.isInteger(t.sheet) || !t.name) continue;
    const columns = new Map();
    (t.columns || []).forEach((name, i) => {
      const key = String(name).toLowerCase();
      if (!columns.has(key)) columns.set(key, area.c1 + i);
    });
    out.set(String(t.name).toUpperCase(), {
      name: String(t.name), sheet: t.sheet, ...area,
      header: t.header === undefined ? 1 : Number(t.header) > 0 ? 1 : 0,
      totals: Number(t.totals) > 0 ? 1 : 0,
      columns,
    });
  }
  return out;
}

function unescape(text) {
  return text.replace(/'(.)/gs, '$1');
}

// The bracketed part as written ("[Qty]", "[[#This Row],[Qty]]", "[@[Qty]:[Price]]"):
// {items (lower case, "@" read as "#this row"), columns ([] | [name] | [first, last]), short ("@"),
// spaced, bare (items without a column)}, or null when it is not well formed.
function parseBrackets(brackets) {
  if (brackets.length < 2 || brackets[0] !== '[' || brackets[brackets.length - 1] !== ']') return null;
  let inner = brackets.slice(1, -1);
  const out = {items: [], columns: [], short: false, spaced: false, bare: false};
  if (inner.startsWith('@')) {
    out.short = true;
    out.items.push('#this row');
    inner = inner.slice(1);
    if (inner === '') return out;
  }
  if (!/^(?:[^'[]|'.)*\[/s.test(inner)) {
    // One specifier: a column, an item, or nothing (the data rows).
    if (inner === '') return out;
    if (inner.startsWith('#') && !out.short) {
      out.items.push(inner.toLowerCase());
      out.bare = true;
      return out;
    }
    if (/^\s|\s$/.test(inner)) out.spaced = true;
    out.columns.push(unescape(inner.trim()));
    return out;
  }
  const groups = [];
  const separators = [];
  let i = 0;
  for (;;) {
    while (i < inner.length && /\s/.test(inner[i])) { i++; out.spaced = true; }
    if (inner[i] !== '[') return null;
    const item = inner[i + 1] === '#';
    let j = i + 1;
    let text = '';
    for (; j < inner.length && inner[j] !== ']'; j++) {
      if (inner[j] === "'" && j + 1 < inner.length) text += inner[++j];
      else if (inner[j] === '[') return null;
      else text += inner[j];
    }
    if (j >= inner.length) return null;
    groups.push({text, item});
    i = j + 1;
    while (i < inner.length && /\s/.test(inner[i])) { i++; out.spaced = true; }
    if (i >= inner.length) break;
    if (inner[i] !== ',' && inner[i] !== ':') return null;
    separators.push(inner[i]);
    i++;
  }
  for (const g of groups) {
    if (g.item && out.columns.length) return null; // items come first
    if (g.item) out.items.push(g.text.trim().toLowerCase());
    else out.columns.push(g.text);
  }
  // Columns come last: one, or a range of two.
  const firstColumn = groups.length - out.columns.length;
  if (out.columns.length > 2) return null;
  if (separators.slice(0, Math.max(0, firstColumn - 1)).some((s) => s !== ',')) return null;
  if (out.columns.length === 2 && separators[firstColumn] !== ':') return null;
  if (out.columns.length === 1 && firstColumn > 0 && separators[firstColumn - 1] !== ',') return null;
  if (out.items.length && !out.columns.length) out.bare = true;
  return out;
}

const ROW_ITEMS = new Set(['#all', '#data', '#headers', '#totals', '#this row']);

// parseBrackets with the rows it names as one key ('' for the data rows, '#data,#headers', ...), or
// null where its items are not well formed; a table's column repeats the same brackets down its rows.
const parsed = new Map();
function bracketsOf(brackets) {
  let p = parsed.get(brackets);
  if (p !== undefined) return p;
  p = parseBrackets(brackets);
  if (p) {
    const items = new Set(p.items);
    const key = items.size !== p.items.length || [...items].some((i) => !ROW_ITEMS.has(i)) ? null : [...items].sort().join(',');
    p = {...p, key};
  }
  if (parsed.size > 10000) parsed.clear();
  parsed.set(brackets, p);
  return p;
}

// The table a reference without a table's name belongs to: the one holding its cell.
function tableAt(home, tables) {
  for (const t of tables.values()) {
    if (t.sheet === home.sheet && home.row >= t.r1 && home.row <= t.r2 && home.col >= t.c1 && home.col <= t.c2) return t;
  }
  return null;
}

// A 'structured' token of grammar.scan, in the formula at home {sheet, row, col}.
function resolve(token, home, tables) {
  const written = token.text;
  let table = null;
  if (token.table !== null && token.table !== undefined) {
    table = tables.get(String(token.table).toUpperCase()) || null;
    if (!table) return {table: null, area: null, problem: `the table reference ${written} names a table the workbook does not have`};
  } else {
    table = home && Number.isInteger(home.row) ? tableAt(home, tables) : null;
    if (!table) return {table: null, area: null, problem: `the table reference ${written} lies outside every table`};
  }
  const whole = {sheet: table.sheet, r1: table.r1, c1: table.c1, r2: table.r2, c2: table.c2};
  const fail = (problem) => ({table, area: whole, problem});
  if (token.unclosed) return fail(`the table reference ${written} is not closed`);
  const p = bracketsOf(token.brackets);
  if (!p || p.key === null) return fail(`the table reference ${written} is not well formed`);
  // Rows.
  const dataR1 = table.r1 + table.header;
  const dataR2 = table.r2 - table.totals;
  const key = p.key;
  let r1;
  let r2;
  let thisRow = false;
  switch (key) {
    case '': case '#data': r1 = dataR1; r2 = dataR2; break;
    case '#all': r1 = table.r1; r2 = table.r2; break;
    case '#headers':
      if (!table.header) return fail(`the table reference ${written} names the header row of a table that has none`);
      r1 = r2 = table.r1;
      break;
    case '#totals':
      if (!table.totals) return fail(`the table reference ${written} names the totals row of a table that has none`);
      r1 = r2 = table.r2;
      break;
    case '#data,#headers':
      if (!table.header) return fail(`the table reference ${written} names the header row of a table that has none`);
      r1 = table.r1; r2 = dataR2;
      break;
    case '#data,#totals':
      if (!table.totals) return fail(`the table reference ${written} names the totals row of a table that has none`);
      r1 = dataR1; r2 = table.r2;
      break;
    case '#this row':
      thisRow = true;
      if (!home || !Number.isInteger(home.row)) return fail(`the table reference ${written} has no row of its own here`);
      r1 = r2 = home.row;
      break;
    default:
      return fail(`the table reference ${written} is not well formed`);
  }
  if (r1 > r2) return fail(`the table reference ${written} names no row`);
  // Columns.
  let c1 = table.c1;
  let c2 = table.c2;
  for (const c of p.columns) {
    const at = table.columns.get(c.toLowerCase());
    if (at === undefined) return fail(`the table reference ${written} names a column the table ${table.name} does not have ("${c}")`);
    if (c === p.columns[0]) {
      c1 = c2 = at;
    } else {
      c1 = Math.min(c1, at);
      c2 = Math.max(c2, at);
    }
  }
  if (thisRow) {
    const rowArea = {sheet: table.sheet, r1, c1, r2, c2};
    if (home.sheet !== table.sheet) return {table, area: rowArea, problem: `the table reference ${written} takes this row of a table on another sheet`};
    if (home.row < dataR1 || home.row > dataR2) {
      return {table, area: home.row >= table.r1 && home.row <= table.r2 ? rowArea : null,
        problem: `the table reference ${written} takes this row, which is not a data row of the table ${table.name}`};
    }
  }
  const area = {sheet: table.sheet, r1, c1, r2, c2};
  if (thisRow && token.table !== null && token.table !== undefined && !p.short && !p.spaced &&
      !p.columns.some((c) => c.endsWith("'"))) {
    return {table, area, problem: null, thisRow: {r1: dataR1, r2: dataR2}};
  }
  if (token.table === null || token.table === undefined) return {table, area, problem: `the table reference ${written} does not name its table, which LibreOffice does not compute`};
  if (p.short) return {table, area, problem: `the table reference ${written} is written with "@", which LibreOffice does not compute`};
  if (p.bare) return {table, area, problem: `the table reference ${written} names rows without a column, which LibreOffice does not compute`};
  if (p.columns.some((c) => c.endsWith("'"))) return {table, area, problem: `the table reference ${written} names a column ending in "'", which LibreOffice does not compute`};
  if (p.spaced) return {table, area, problem: `the table reference ${written} has spaces between its brackets, which LibreOffice does not compute`};
  return {table, area, problem: null};
}

// The text of an area as handed to the engines: the sheet always named, every corner absolute.
function areaText(area, sheetName) {
  const sheet = `'${String(sheetName).replace(/'/g, "''")}'!`;
  const a = `$${colName(area.c1)}$${area.r1}`;
  return area.r1 === area.r2 && area.c1 === area.c2 ? sheet + a : `${sheet}${a}:$${colName(area.c2)}$${area.r2}`;
}

module.exports = {tableMap, parseBrackets, resolve, areaText, tableAt};
