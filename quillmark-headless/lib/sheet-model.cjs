'use strict';
// The computing model of a workbook (its sheets' values and formulas, as lib/sheet.cjs bookModel()
// builds it from the workbook library) read straight from the package's parts: the sheet parts,
// shared strings, styles and the workbook part, without the library. Parts are inflated by the
// platform's zlib (the package was checked against its limits when it was opened). Only what it
// reads as the library does is read here: anything else (prefixed namespaces, cells without their
// address or out of order, overlapping merged ranges, phonetic runs, ISO-dated cells, data tables)
// gives null, and the caller takes the library's path.
//
//   const book = await readModel(zip, sheets);   // sheets: [{name, part}] in the workbook's order
//   book.model       // {sheets: [{name, cells}], date1904?}: as bookModel() gives it
//   book.sheets[i]   // {name, part, cells, merges, found, styledLines}

const zlib = require('zlib');
const common = require('./common.cjs');
const {scan, colName} = require('./formula/grammar.cjs');

const DAY_MS = 86400000;

// Sheet parts' texts kept while a call reads and writes them: zip -> name -> text.
const kept = new WeakMap();

// A part's text, null when the package has none. Sheet parts are kept for the next reader until
// forget(zip).
async function partText(zip, name) {
  const texts = kept.get(zip);
  if (texts && texts.has(name)) return texts.get(name);
  const text = await readText(zip, name);
  if (text !== null && /^xl\/worksheets\/[^/]+\.xml$/.test(name)) {
    if (!kept.has(zip)) kept.set(zip, new Map());
    kept.get(zip).set(name, text);
  }
  return text;
}

function forget(zip) {
  kept.delete(zip);
}

async function readText(zip, name) {
  const entry = zip.file(name);
  if (!entry) return null;
  const d = entry._data;
  // Parts under xl/ were charged to the call's XML budget when the package was opened.
  if (/^xl\/.+\.xml$/i.test(name) && d && d.compression && d.compression.magic === '\x08\x00' && d.compressedContent) {
    const bytes = zlib.inflateRawSync(d.compressedContent, {maxOutputLength: (d.uncompressedSize || 0) + 1});
    if (bytes.length >= 2 && (bytes[0] === 0xff || bytes[0] === 0xfe)) return common.readPart(zip, name);
    let text = bytes.toString('utf8');
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    if (/<!DOCTYPE/i.test(text.slice(0, 4096)) || /<!ENTITY/i.test(text)) {
      common.fail('xml_dtd_refused', `${name} declares a DTD or entities; refused`);
    }
    return text;
  }
  return common.readPart(zip, name);
}

const ENTITY_RE = /&(?:#x([0-9a-fA-F]+)|#(\d+)|(lt|gt|amp|quot|apos));/g;
const NAMED = {lt: '<', gt: '>', amp: '&', quot: '"', apos: "'"};

// XML character data as the parser gives it.
function decode(text) {
  if (text.indexOf('\r') >= 0) text = text.replace(/\r\n?/g, '\n');
  if (text.indexOf('&') < 0) return text;
  return text.replace(ENTITY_RE, (all, hex, dec, name) =>
    name ? NAMED[name] : String.fromCodePoint(hex ? parseInt(hex, 16) : Number(dec)));
}

// The library's second decoding of texts written as t="str".
function decodeAgain(text) {
  return text.replace(/&([a-z]*);/g, (c, n) => (Object.prototype.hasOwnProperty.call(NAMED, n) ? NAMED[n] : c));
}

function attr(attrs, name) {
  let i = attrs.indexOf(` ${name}="`);
  if (i < 0) {
    if (/[\t\n\r]/.test(attrs)) {
      const m = new RegExp(`(?:^|\\s)${name}="([^"]*)"`).exec(attrs);
      return m ? m[1] : null;
    }
    if (!attrs.startsWith(`${name}="`)) return null;
    i = -1;
  }
  const start = i + name.length + 3;
  return attrs.slice(start, attrs.indexOf('"', start));
}

// The text of a string item (<si> or <is>): its runs joined; undefined when it holds none; null when
// it holds what the library would read otherwise.
function itemText(inner) {
  if (inner.indexOf('<rPh') >= 0 || /<\w+:/.test(inner)) return null;
  let out;
  const T_RE = /<t\b[^>]*?(?:\/>|>([\s\S]*?)<\/t>)/g;
  let m;
  while ((m = T_RE.exec(inner))) {
    if (m[1] === undefined || m[1] === '') continue;
    out = (out === undefined ? '' : out) + decode(m[1]);
  }
  return out;
}

async function sharedStrings(zip) {
  const text = await partText(zip, 'xl/sharedStrings.xml');
  if (text === null) return [];
  if (/<\w+:si\b/.test(text)) return null;
  const out = [];
  const SI_RE = /<si\b[^>]*?(?:\/>|>([\s\S]*?)<\/si>)/g;
  let m;
  while ((m = SI_RE.exec(text))) {
    const t = itemText(m[1] || '');
    if (t === null) return null;
    out.push(t === undefined ? '' : t);
  }
  return out;
}

// The number format of each cell format (index of cellXfs), as the library names it; undefined for none.
async function cellFormats(zip) {
  const text = await partText(zip, 'xl/styles.xml');
  if (text === null) return [];
  if (/<\w+:styleSheet\b/.test(text)) return null;
  const custom = new Map();
  const fmts = /<numFmts\b[^>]*>([\s\S]*?)<\/numFmts>/.exec(text);
  if (fmts) {
    for (const m of fmts[1].matchAll(/<numFmt\b([^>]*?)\/?>/g)) {
      const code = attr(m[1], 'formatCode');
      if (code !== null) custom.set(parseInt(attr(m[1], 'numFmtId'), 10), decode(code).replace(/[\\](.)/g, '$1'));
    }
  }
  const defaults = require('exceljs/lib/xlsx/defaultnumformats');
  const out = [];
  const xfs = /<cellXfs\b[^>]*>([\s\S]*?)<\/cellXfs>/.exec(text);
  if (!xfs) return out;
  for (const m of xfs[1].matchAll(/<xf\b([^>]*?)(?:\/>|>)/g)) {
    const id = parseInt(attr(m[1], 'numFmtId'), 10);
    out.push(id ? (custom.get(id) || (defaults[id] && defaults[id].f) || undefined) : undefined);
  }
  return out;
}

function isDateFmt(fmt) {
  if (!fmt) return false;
  return /[ymdhMsb]+/.test(fmt.replace(/\[[^\]]*]/g, '').replace(/"[^"]*"/g, ''));
}

// The workbook's date system as the library reads it: 'library' for date1904="1", 'late' for other
// true spellings (the library reads them as 1900 and the caller moves the dates), null for 1900.
function dateSystem(workbookXml) {
  const m = /<(?:\w+:)?workbookPr\b([^>]*)>/.exec(workbookXml || '');
  const v = m ? attr(m[1], 'date1904') : null;
  if (v === '1') return 'library';
  if (v === 'true') return 'late';
  return null;
}

function excelToDate(v, date1904) {
  return new Date(Math.round((v - 25569 + (date1904 ? 1462 : 0)) * 24 * 3600 * 1000));
}

// A shared formula's text compiled once: pieces of text and the relative references shifted for
// each cell that uses it. Returns (row offset, column offset) -> text.
function sharedFormula(text) {
  const pieces = [];
  let last = 0;
  for (const t of scan(text)) {
    if (t.kind !== 'ref' || !['cell', 'area', 'columns', 'rows'].includes(t.type)) continue;
    if (t.prefix && t.prefix.book !== null) continue;
    pieces.push(text.slice(last, t.start));
    pieces.push(t);
    last = t.end;
  }
  pieces.push(text.slice(last));
  if (pieces.length === 1) return () => text;
  const point = (p, dr, dc) => {
    const col = p.col === undefined ? undefined : (p.colAbs ? p.col : p.col + dc);
    const row = p.row === undefined ? undefined : (p.rowAbs ? p.row : p.row + dr);
    if ((col !== undefined && (col < 1 || col > 16384)) || (row !== undefined && (row < 1 || row > 1048576))) return null;
    return (col === undefined ? '' : (p.colAbs || '') + colName(col)) + (row === undefined ? '' : (p.rowAbs || '') + row);
  };
  return (dr, dc) => {
    let out = '';
    for (const p of pieces) {
      if (typeof p === 'string') { out += p; continue; }
      const prefix = p.prefix ? p.prefix.text : '';
      const a = point(p.a, dr, dc);
      const b = p.b ? point(p.b, dr, dc) : '';
      out += prefix + (a === null || b === null ? '#REF!' : p.b ? `${a}:${b}` : a);
    }
    return out;
  };
}

const CELL_RE = /<c\b([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)/g;
const ROW_RE = /<row\b([^>]*?)(?:\/>|>([\s\S]*?)<\/row>)/g;
const F_RE = /<f\b([^>]*?)(?:\/>|>([\s\S]*?)<\/f>)/;
const V_RE = /<v\b[^>]*?(?:\/>|>([\s\S]*?)<\/v>)/;
const IS_RE = /<is\b[^>]*?(?:\/>|>([\s\S]*?)<\/is>)/;
const ADDRESS_RE = /^([A-Z]{1,3})(\d+)$/;

const colCache = new Map();
function colOf(letters) {
  let n = colCache.get(letters);
  if (n === undefined) {
    n = 0;
    for (let i = 0; i < letters.length; i++) n = n * 26 + letters.charCodeAt(i) - 64;
    colCache.set(letters, n);
  }
  return n;
}

// One sheet part's cells as bookModel() gives them; null when the part is not one read here.
function sheetCells(xml, ctx) {
  if (/<\w+:(?:worksheet|sheetData|row|c)\b/.test(xml)) return null;
  const merges = [];
  for (const m of xml.matchAll(/<mergeCell\b[^>]*\bref="([^"]+)"/g)) {
    const [a, b = a] = m[1].split(':');
    const p = ADDRESS_RE.exec(a);
    const q = ADDRESS_RE.exec(b);
    if (!p || !q) return null;
    const r = {r1: Number(p[2]), c1: colOf(p[1]), r2: Number(q[2]), c2: colOf(q[1])};
    if (r.r1 > r.r2 || r.c1 > r.c2) return null;
    if (merges.some((o) => o.r1 <= r.r2 && r.r1 <= o.r2 && o.c1 <= r.c2 && r.c1 <= o.c2)) return null;
    merges.push(r);
  }
  const open = xml.search(/<sheetData\b/);
  const close = xml.indexOf('</sheetData>');
  const body = open < 0 || close < 0 ? '' : xml.slice(open, close);
  const cells = [];
  const masters = new Map();
  const inMerge = merges.length ? (row, col) => merges.some((r) => row >= r.r1 && row <= r.r2 && col >= r.c1 && col <= r.c2 && (row !== r.r1 || col !== r.c1)) : null;
  let lastRow = 0;
  ROW_RE.lastIndex = 0;
  let rm;
  while ((rm = ROW_RE.exec(body))) {
    const r = Number(attr(rm[1], 'r'));
    if (!r || r <= lastRow) return null;
    lastRow = r;
    const inner = rm[2];
    if (!inner) continue;
    let lastCol = 0;
    CELL_RE.lastIndex = 0;
    let m;
    while ((m = CELL_RE.exec(inner))) {
      const attrs = m[1];
      const a = ADDRESS_RE.exec(attr(attrs, 'r') || '');
      if (!a || Number(a[2]) !== r) return null;
      const col = colOf(a[1]);
      if (col <= lastCol) return null;
      lastCol = col;
      const content = m[2];
      const s = attr(attrs, 's');
      if (ctx.wanted && ctx.wanted.has(`${r}:${col}`)) ctx.found.set(`${r}:${col}`, {style: Number(s) || 0, empty: !content});
      if (!content) continue;
      const t = attr(attrs, 't');
      const fmt = s ? ctx.formats[parseInt(s, 10)] : undefined;
      const dated = isDateFmt(fmt);
      const f = content.indexOf('<f') >= 0 ? F_RE.exec(content) : null;
      const vm = V_RE.exec(content);
      const raw = vm && vm[1] ? decode(vm[1]) : undefined;
      if (f && ((f[2] !== undefined && f[2] !== '') || attr(f[1], 't'))) {
        const shareType = attr(f[1], 't');
        let formula = f[2] ? decode(f[2]) : undefined;
        if (shareType === 'shared') {
          const si = attr(f[1], 'si');
          if (attr(f[1], 'ref')) {
            if (formula === undefined) return null;
            masters.set(si, {row: r, col, shift: sharedFormula(formula)});
          } else {
            const master = masters.get(si);
            if (!master) return null;
            formula = master.shift(r - master.row, col - master.col);
          }
        } else if (shareType && shareType !== 'array' && shareType !== 'normal') {
          return null;
        }
        if (inMerge && inMerge(r, col)) continue;
        if (!formula) continue;
        let result;
        if (raw) {
          if (t === 'str') result = decodeAgain(raw);
          else if (t === 'b') result = parseInt(raw, 10) !== 0;
          else if (t === 'e') result = {error: raw};
          else result = parseFloat(raw);
        }
        if (result !== undefined && dated) result = ctx.date(result);
        // As the editor's model has them once shared formulas are made plain: the library hands
        // over a shared formula's value only when it is truthy, so 0, FALSE and "" are not held.
        if (shareType === 'shared' && !result) result = undefined;
        const entry = {row: r, col, formula};
        if (result !== undefined && result !== null && result !== '' &&
          (typeof result !== 'object' || result instanceof Date || typeof result.error === 'string')) {
          entry.cached = result instanceof Date || typeof result !== 'object' ? result : {error: result.error};
        } else if (result === '') {
          ctx.emptyResults.add(`${ctx.sheet}|${r}|${col}`);
        }
        if (shareType === 'array') entry.array = true;
        cells.push(entry);
        continue;
      }
      let value;
      if (t === 'inlineStr') {
        const is = IS_RE.exec(content);
        value = is && is[1] ? itemText(is[1]) : undefined;
        if (value === null) return null;
      } else if (raw !== undefined) {
        switch (t) {
          case 's': {
            value = ctx.strings[parseInt(raw, 10)];
            if (value === undefined) return null;
            break;
          }
          case 'str': value = decodeAgain(raw); break;
          case 'b': value = parseInt(raw, 10) !== 0; break;
          case 'e': value = {error: raw}; break;
          case 'd': return null;
          default:
            value = parseFloat(raw);
            if (dated) value = ctx.date(value);
        }
      }
      if (value === undefined) continue;
      if (inMerge && inMerge(r, col)) continue;
      const entry = {row: r, col, value};
      if (typeof value === 'number' && fmt && fmt !== 'General') entry.formatted = true;
      cells.push(entry);
    }
  }
  return {cells, merges};
}

// The workbook's model read from its parts, as the editor's is once shared formulas are made plain
// (lib/sheet.cjs unshareFormulas); null when it holds what is read only by the library.
// sheets: [{name, part}] as the workbook part lists them; wanted: sheet name -> Set of "row:col"
// whose cell elements are looked up (sheets[i].found: "row:col" -> {style, empty}).
async function readModel(zip, sheets, wanted = new Map()) {
  const workbookXml = await partText(zip, 'xl/workbook.xml');
  if (!workbookXml || /<\w+:workbook\b/.test(workbookXml)) return null;
  const listed = (workbookXml.match(/<sheet\b/g) || []).length;
  if (!sheets.length || listed !== sheets.length || sheets.some((s) => !/^xl\/worksheets\//.test(s.part))) return null;
  const system = dateSystem(workbookXml);
  const strings = await sharedStrings(zip);
  const formats = await cellFormats(zip);
  if (strings === null || formats === null) return null;
  // A serial past the dates a Date holds stays a number.
  const date = (v) => {
    const d = system === 'late' ? new Date(excelToDate(v, false).getTime() + 1462 * DAY_MS) : excelToDate(v, system === 'library');
    return Number.isNaN(d.getTime()) ? v : d;
  };
  const ctx = {strings, formats, date, emptyResults: new Set(), sheet: null};
  const out = [];
  for (const s of sheets) {
    const xml = await partText(zip, s.part);
    if (xml === null) return null;
    ctx.sheet = s.name;
    ctx.wanted = wanted.get(s.name) || null;
    ctx.found = new Map();
    const read = sheetCells(xml, ctx);
    if (!read) return null;
    // Cells the library would create with their row's or column's format.
    const styledLines = /<col\b[^>]*\bstyle="[1-9]|<row\b[^>]*\bs="[1-9]/.test(xml);
    out.push({name: s.name, part: s.part, cells: read.cells, merges: read.merges, found: ctx.found, styledLines});
  }
  return {
    model: {sheets: out.map((s) => ({name: s.name, cells: s.cells})), ...(system ? {date1904: true} : {})},
    sheets: out,
    date1904: Boolean(system),
    formats,
    emptyResults: ctx.emptyResults,
  };
}

module.exports = {readModel, partText, readText, forget, isDateFmt};
