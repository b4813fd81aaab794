'use strict';
// Workbooks (.xlsx): `sheet read`, `sheet check`, `sheet apply` and `sheet links`.
// Reading goes through exceljs; formulas are recomputed by the IronCalc sidecar; external links are
// read and edited part by part with jszip and @xmldom/xmldom so every other part stays as it was, and
// formulas using them are recomputed against the values cached for each link. Plain cell values are
// written straight into the sheet XML when nothing needs recomputing, and values and formulas without
// styles are read, recomputed and written from the parts without exceljs (lib/sheet-model.cjs) where
// the workbook allows it. Packages are written by zip-write, without folder entries.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');

const {fail} = common;

// ---- the formula engine ----

function sidecar() {
  const given = process.env.XLSX_SIDECAR_PATH;
  const file = given && fs.existsSync(given) ? given : path.join(__dirname, '..', 'xlsx-sidecar-wasi.cjs');
  return require(file);
}

// The answer's note on an evaluation the formula engine stopped at its deadline: {seconds, message}.
function deadlineNote(deadline, after) {
  return {seconds: deadline.seconds, message: `${deadline.message}; ${after}`};
}

async function recalcModel(model) {
  try {
    return await sidecar().recalc(model);
  } catch (e) {
    if (e && e.code && !(e instanceof common.EngineError)) fail(e.code, e.message);
    throw e;
  }
}

// ---- addresses ----

const {colName, colNumber} = common;
const {references, targetText} = require('./formula/grammar.cjs');

const MAX_ROW = 1048576;
const MAX_COL = 16384;

function parseCell(text) {
  const m = /^\$?([A-Za-z]{1,3})\$?(\d+)$/.exec(String(text).trim());
  if (!m) return null;
  const row = Number(m[2]);
  const col = colNumber(m[1]);
  if (row < 1 || row > MAX_ROW || col < 1 || col > MAX_COL) return null;
  return {row, col};
}

// "B2", "Sheet2!B2", "'My sheet'!B2" → {sheet|null, row, col}
function parseAddress(text) {
  const {sheet, rest} = splitSheet(text);
  const cell = parseCell(rest);
  return cell ? {sheet, ...cell} : null;
}

function splitSheet(text) {
  const s = String(text).trim();
  const bang = s.lastIndexOf('!');
  if (bang < 0) return {sheet: null, rest: s};
  let name = s.slice(0, bang);
  if (name.startsWith("'") && name.endsWith("'")) name = name.slice(1, -1).replace(/''/g, "'");
  return {sheet: name, rest: s.slice(bang + 1)};
}

// "A1:F30", "B2", "Sheet2!A1:B3" → {sheet|null, r1, c1, r2, c2}
function parseRange(text) {
  const {sheet, rest} = splitSheet(text);
  const parts = rest.split(':');
  if (parts.length > 2) return null;
  const a = parseCell(parts[0]);
  const b = parts.length === 2 ? parseCell(parts[1]) : a;
  if (!a || !b) return null;
  return {sheet, r1: Math.min(a.row, b.row), c1: Math.min(a.col, b.col), r2: Math.max(a.row, b.row), c2: Math.max(a.col, b.col)};
}

function rangeText(r) {
  const a = colName(r.c1) + r.r1;
  const b = colName(r.c2) + r.r2;
  return a === b ? a : `${a}:${b}`;
}

// "A,C:E" → Set of column numbers
function parseCols(text) {
  const set = new Set();
  for (const part of String(text).split(',').map((p) => p.trim()).filter(Boolean)) {
    const m = /^([A-Za-z]{1,3})(?::([A-Za-z]{1,3}))?$/.exec(part);
    if (!m) fail('invalid_argument', `--cols takes column letters like "A,C:E", got "${part}"`);
    const a = colNumber(m[1]);
    const b = m[2] ? colNumber(m[2]) : a;
    if (Math.max(a, b) - Math.min(a, b) > MAX_COL) fail('invalid_argument', `--cols range "${part}" is too wide`);
    for (let c = Math.min(a, b); c <= Math.max(a, b); c++) set.add(c);
  }
  if (!set.size) fail('invalid_argument', '--cols names no column');
  return set;
}

function quoteSheet(name) {
  return /^[A-Za-z_][A-Za-z0-9_.]*$/.test(name) && !parseCell(name) ? name : `'${name.replace(/'/g, "''")}'`;
}

// ---- loading ----

// Formulas are counted in the sheet parts before anything is built, so an oversized workbook is
// refused at once instead of after a long load.
// With `keep`, the sheet texts are kept for the light writer (lib/sheet-model.cjs partText).
async function countFormulas(zip, keep = false) {
  const {partText, readText} = require('./sheet-model.cjs');
  let n = 0;
  for (const name of Object.keys(zip.files)) {
    if (!/^xl\/worksheets\/[^/]+\.xml$/.test(name)) continue;
    const text = await (keep ? partText : readText)(zip, name);
    const matches = text.match(/<(?:\w+:)?f[\s>/]/g);
    n += matches ? matches.length : 0;
  }
  return n;
}

// The package as the workbook library needs it for computing: the workbook, its sheets' cells, styles,
// shared strings and themes, without drawings, comments, hyperlinks, tables or anything else a sheet's
// relationships bring (the library stumbles over some of them, and none is written from this copy).
async function modelPackage(zip) {
  const JSZip = require('jszip');
  const copy = new JSZip();
  const KEEP = /^(\[Content_Types\]\.xml|_rels\/\.rels|xl\/workbook\.xml|xl\/_rels\/workbook\.xml\.rels|xl\/worksheets\/[^/]+\.xml|xl\/styles\.xml|xl\/sharedStrings\.xml|xl\/theme\/[^/]+\.xml)$/;
  const SHEET_EXTRAS = /<(?:\w+:)?(drawing|legacyDrawing|legacyDrawingHF|picture|tableParts|hyperlinks|oleObjects|controls|extLst)\b(?:[^>]*\/>|[\s\S]*?<\/(?:\w+:)?\1>)/g;
  for (const name of Object.keys(zip.files)) {
    const entry = zip.files[name];
    if (entry.dir || !KEEP.test(name)) continue;
    if (/^xl\/worksheets\//.test(name)) {
      copy.file(name, (await entry.async('string')).replace(SHEET_EXTRAS, ''), {createFolders: false});
    } else if (name === 'xl/_rels/workbook.xml.rels') {
      const text = await entry.async('string');
      copy.file(name, text.replace(/<Relationship\b[^>]*\/>/g, (rel) =>
        /relationships\/(worksheet|styles|sharedStrings|theme)"/.test(rel) ? rel : ''), {createFolders: false});
    } else {
      copy.file(name, await entry.async('nodebuffer'), {createFolders: false});
    }
  }
  return copy.generateAsync({type: 'nodebuffer'});
}

async function loadBook(file, {recalc = false, beforeLoad = null, modelOnly = false} = {}) {
  // The formula engine's thread starts while the workbook is read.
  if (recalc) sidecar().prepare();
  const bytes = common.readBounded(file);
  const zip = await common.openPackage(file, bytes);
  if (!zip.file('xl/workbook.xml')) fail('not_a_workbook', `${path.basename(file)} is not an .xlsx workbook (no xl/workbook.xml)`);
  await common.refuseDtds(zip);
  if (recalc) {
    const limit = sidecar().LIMITS.formulas;
    const n = await countFormulas(zip);
    if (n > limit) fail('too_many_formulas', `the workbook has ${n} formulas; at most ${limit} are recomputed. Use sheet read to inspect it`);
  }
  if (beforeLoad) await beforeLoad(zip);
  const ExcelJS = require('exceljs');
  let wb = new ExcelJS.Workbook();
  try {
    await wb.xlsx.load(modelOnly ? await modelPackage(zip) : bytes);
  } catch (e) {
    // exceljs stumbles over some drawings (charts among them) and over comments whose relationships
    // name their parts from the package root (as openpyxl writes them): cells and formulas are read
    // without the drawings, and failing that from the cells alone.
    let loaded = false;
    let last = e;
    for (const plain of modelOnly ? [] : [await withoutDrawings(zip), await modelPackage(zip)]) {
      if (!plain || loaded) continue;
      wb = new ExcelJS.Workbook();
      try {
        await wb.xlsx.load(plain);
        loaded = true;
      } catch (e2) {
        last = e2;
      }
    }
    if (!loaded) fail('damaged_file', `${path.basename(file)} could not be read as a workbook: ${last.message}`);
  }
  await settleDate1904(wb, zip);
  return {wb, zip, bytes};
}

const DAY_MS = 86400000;

// exceljs knows a 1904 workbook only by date1904="1"; "true" (as LibreOffice writes it) is read as the
// 1900 system, so its dates come out 1462 days early. They are moved to their place here.
async function settleDate1904(wb, zip) {
  const text = (await common.readPart(zip, 'xl/workbook.xml')) || '';
  if (!/<(?:\w+:)?workbookPr\b[^>]*\bdate1904="(?:1|true)"/.test(text) || isDate1904(wb)) return;
  wb.properties = {...(wb.properties || {}), date1904: true};
  const later = (d) => new Date(d.getTime() + 1462 * DAY_MS);
  for (const ws of wb.worksheets) {
    ws.eachRow({includeEmpty: false}, (row) => {
      row.eachCell({includeEmpty: false}, (cell) => {
        const v = cell.value;
        if (v instanceof Date) cell.value = later(v);
        else if (cell.type === 6 && v && v.result instanceof Date) cell.value = {...v, result: later(v.result)};
      });
    });
  }
}

// A copy of the package whose sheets no longer point at their drawings; null when none does.
async function withoutDrawings(zip) {
  const JSZip = require('jszip');
  const copy = new JSZip();
  let changed = false;
  for (const name of Object.keys(zip.files)) {
    const entry = zip.files[name];
    if (entry.dir) continue;
    if (/^xl\/(drawings\/(_rels\/)?drawing|charts\/)/.test(name)) {
      changed = true;
      continue;
    }
    if (/^xl\/worksheets\/[^/]+\.xml$/.test(name) || /^xl\/worksheets\/_rels\/[^/]+\.rels$/.test(name)) {
      const text = await entry.async('string');
      const stripped = text.replace(/<(?:\w+:)?drawing\b[^>]*\/>/g, '').replace(/<Relationship\b[^>]*relationships\/drawing"[^>]*\/>/g, '');
      if (stripped !== text) changed = true;
      copy.file(name, stripped, {createFolders: false});
    } else {
      copy.file(name, await entry.async('nodebuffer'), {createFolders: false});
    }
  }
  return changed ? copy.generateAsync({type: 'nodebuffer'}) : null;
}

function pickSheet(wb, name) {
  const sheets = wb.worksheets;
  if (!sheets.length) fail('empty_workbook', 'the workbook has no worksheets');
  if (name === undefined || name === null || String(name).trim() === '') return sheets[0];
  const wanted = String(name).trim();
  const ws = sheets.find((s) => s.name === wanted) || sheets.find((s) => s.name.toLowerCase() === wanted.toLowerCase());
  if (!ws) fail('sheet_not_found', `no sheet "${wanted}"; sheets: ${sheets.map((s) => s.name).join(', ')}`);
  return ws;
}

// The plain value of an exceljs cell (formulas: their cached result), and a type name.
function describe(cell) {
  const v = cell.value;
  if (v === null || v === undefined) return {type: 'empty', value: null};
  if (cell.type === 6 /* Formula */) {
    const formula = cell.formula;
    let result = cell.result;
    if (result instanceof Date) result = result.toISOString();
    if (result && typeof result === 'object' && result.error) result = result.error;
    return {type: 'formula', formula, value: result === undefined ? null : result};
  }
  if (typeof v === 'number') return {type: 'number', value: v};
  if (typeof v === 'boolean') return {type: 'boolean', value: v};
  if (v instanceof Date) return {type: 'date', value: v.toISOString()};
  if (typeof v === 'string') return {type: 'text', value: v};
  if (v.error) return {type: 'error', value: v.error};
  if (v.richText) return {type: 'text', value: v.richText.map((r) => r.text).join('')};
  if (v.text !== undefined) return {type: 'text', value: typeof v.text === 'string' ? v.text : String(v.text), hyperlink: v.hyperlink};
  return {type: 'text', value: String(cell.text)};
}

function isErrorValue(value) {
  return typeof value === 'string' && /^#(NULL!|DIV\/0!|VALUE!|REF!|NAME\?|NUM!|N\/A|SPILL!|CALC!|GETTING_DATA)$/.test(value);
}

function usedBounds(ws) {
  let r1 = Infinity; let c1 = Infinity; let r2 = 0; let c2 = 0;
  ws.eachRow({includeEmpty: false}, (row, r) => {
    row.eachCell({includeEmpty: false}, (cell, c) => {
      if (cell.type === 1 /* Merge */) return;
      if (r < r1) r1 = r;
      if (r > r2) r2 = r;
      if (c < c1) c1 = c;
      if (c > c2) c2 = c;
    });
  });
  return r2 ? {r1, c1, r2, c2} : null;
}

// The value a formula cell holds from the file, as the formula engine takes a plain value; undefined
// when it holds none.
function cachedResult(cell) {
  const v = cell.result;
  if (v === undefined || v === null || v === '') return undefined;
  if (v instanceof Date) return v;
  if (typeof v === 'object') return typeof v.error === 'string' ? {error: v.error} : undefined;
  return v;
}

// The workbook as the sidecar takes it: every sheet, every value and formula (formulas with the value
// cached for them, `cached`, and `array` for the first cell of an array formula).
function bookModel(wb) {
  const sheets = [];
  for (const ws of wb.worksheets) {
    const cells = [];
    ws.eachRow({includeEmpty: false}, (row, r) => {
      row.eachCell({includeEmpty: false}, (cell, c) => {
        if (cell.type === 1) return;
        if (cell.type === 6) {
          const formula = cell.formula;
          if (!formula) return;
          const entry = {row: r, col: c, formula};
          const cached = cachedResult(cell);
          if (cached !== undefined) entry.cached = cached;
          if (cell.value && cell.value.shareType === 'array') entry.array = true;
          cells.push(entry);
          return;
        }
        const d = describe(cell);
        if (d.type === 'empty') return;
        const entry = {row: r, col: c, value: cell.value instanceof Date ? cell.value : (d.type === 'error' ? {error: d.value} : d.value)};
        // A number shown in a number format: its text is not the number's own (wildcards match text).
        if (typeof entry.value === 'number' && cell.numFmt && cell.numFmt !== 'General') entry.formatted = true;
        cells.push(entry);
      });
    });
    sheets.push({name: ws.name, cells});
  }
  return {sheets, ...(isDate1904(wb) ? {date1904: true} : {})};
}

function isDate1904(wb) {
  return Boolean(wb.properties && wb.properties.date1904);
}

// The serial of a date in the workbook's date system (1900, or 1904 with workbookPr date1904).
function serialOf(date, date1904) {
  return date.getTime() / 86400000 + 25569 - (date1904 ? 1462 : 0);
}

// A cached value as the formula engine reports it: dates as serials.
function plainCached(cell, date1904) {
  const v = cell.value;
  if (cell.type === 6 && cell.result instanceof Date) return serialOf(cell.result, date1904);
  if (v instanceof Date) return serialOf(v, date1904);
  return describe(cell).value;
}

// Defined names as the workbook part holds them: [{name, formula, sheet}] (sheet: index of the sheet a
// local name belongs to). Built-in names (_xlnm.*) are left out.
async function packageNames(zip) {
  const doc = common.parseXml(await common.readPart(zip, 'xl/workbook.xml'), 'xl/workbook.xml');
  return common.elements(doc, 'definedName').map((d) => ({
    name: d.getAttribute('name'),
    formula: d.textContent || '',
    sheet: d.hasAttribute('localSheetId') ? Number(d.getAttribute('localSheetId')) : null,
  })).filter((n) => n.name && !n.name.startsWith('_xlnm.'));
}

// The tables of the package's sheets: [{name, sheet (index), ref, header (header rows: 0 or 1),
// totals (totals rows), columns (their names, in order)}].
async function packageTables(zip) {
  const out = [];
  const sheets = await sheetParts(zip);
  for (let i = 0; i < sheets.length; i++) {
    for (const rel of await relationships(zip, sheets[i].part)) {
      if (!/\/table$/.test(rel.type) || rel.mode === 'External') continue;
      const part = joinPart(partDir(sheets[i].part), rel.target);
      const text = await common.readPart(zip, part);
      if (!text) continue;
      const doc = common.parseXml(text, part);
      const table = doc.documentElement;
      const name = table.getAttribute('displayName') || table.getAttribute('name');
      if (!name) continue;
      const header = table.hasAttribute('headerRowCount') ? Number(table.getAttribute('headerRowCount')) : 1;
      const totals = table.hasAttribute('totalsRowCount') ? Number(table.getAttribute('totalsRowCount')) : 0;
      const columns = common.elements(doc, 'tableColumn').map((c) => c.getAttribute('name') || '');
      out.push({name, sheet: i, ref: table.getAttribute('ref'), header, totals, columns});
    }
  }
  return out;
}

// Names exceljs keeps: workbook-wide names of cell ranges.
function bookNames(wb) {
  try {
    return (wb.definedNames.model || []).filter((n) => !String(n.name).startsWith('_xlnm.'))
      .map((n) => ({name: n.name, formula: n.ranges.join(','), sheet: null}));
  } catch (_) {
    return [];
  }
}

// ---- sheet read ----

const DEFAULT_MAX_ROWS = 200;
const MAX_CELLS_SHOWN = 20000;
const MAX_SHOWN_BYTES = 1200 * 1024;   // the cells of one answer, well inside the answer cap

function formatOf(cell) {
  const out = {};
  if (cell.numFmt) out.number_format = cell.numFmt;
  const f = cell.font;
  if (f) {
    const font = {};
    for (const k of ['name', 'size', 'bold', 'italic', 'underline', 'strike']) if (f[k] !== undefined) font[k] = f[k];
    if (f.color && f.color.argb) font.color = f.color.argb;
    if (Object.keys(font).length) out.font = font;
  }
  const fill = cell.fill;
  if (fill && fill.type === 'pattern' && fill.pattern && fill.pattern !== 'none') {
    out.fill = (fill.fgColor && (fill.fgColor.argb || (fill.fgColor.theme !== undefined ? `theme:${fill.fgColor.theme}` : null))) || fill.pattern;
  }
  const a = cell.alignment;
  if (a && Object.keys(a).length) out.alignment = a;
  return Object.keys(out).length ? out : null;
}

async function read({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'workbook');
  const {wb} = await loadBook(file);
  const maxRows = common.intFlag(flags, 'max-rows', DEFAULT_MAX_ROWS, {min: 1, max: MAX_ROW});
  const where = flags.where === undefined ? null : String(flags.where).trim();
  if (where && !['formula', 'error', 'empty', 'number', 'text'].includes(where)) {
    fail('invalid_argument', `--where must be formula, error, empty, number or text, got "${where}"`);
  }
  const sheets = wb.worksheets.map((ws) => {
    const b = usedBounds(ws);
    return {name: ws.name, dimension: b ? rangeText(b) : null, rows: b ? b.r2 : 0, columns: b ? b.c2 : 0, state: ws.state || 'visible'};
  });
  const ws = pickSheet(wb, flags.sheet);
  const used = usedBounds(ws);
  let area = used;
  if (flags.range !== undefined && String(flags.range).trim() !== '') {
    const r = parseRange(flags.range);
    if (!r || r.sheet) fail('invalid_argument', `--range must be like A1:F30, got "${flags.range}"`);
    area = r;
  }
  const cols = flags.cols !== undefined && String(flags.cols).trim() !== '' ? parseCols(flags.cols) : null;
  const answer = {file: path.basename(file), sheets, sheet: ws.name, range: area ? rangeText(area) : null, cells: []};
  if (!area) return answer;

  const merges = new Set();
  const wanted = (c) => !cols || cols.has(c);
  const stats = new Map();
  const rowsSeen = new Set();
  let truncated = false;
  let cellsFull = false;
  let shownBytes = 0;
  // Empty cells exist only inside the used area; elsewhere they would be endless.
  const lastRow = where === 'empty' ? Math.min(area.r2, used ? used.r2 : 0) : area.r2;
  const lastCol = where === 'empty' ? Math.min(area.c2, used ? used.c2 : 0) : area.c2;
  const rowNumbers = [];
  if (where === 'empty') {
    for (let r = area.r1; r <= lastRow; r++) rowNumbers.push(r);
  } else {
    ws.eachRow({includeEmpty: false}, (row, r) => { if (r >= area.r1 && r <= area.r2) rowNumbers.push(r); });
  }
  for (const r of rowNumbers) {
    const row = ws.getRow(r);
    const cEnd = where === 'empty' ? lastCol : Math.min(area.c2, row.cellCount);
    for (let c = area.c1; c <= cEnd; c++) {
      if (!wanted(c)) continue;
      const cell = row.getCell(c);
      if (cell.type === 1) { merges.add(c); continue; }
      const d = describe(cell);
      if (flags.stats && typeof (d.type === 'formula' ? d.value : d.value) === 'number' && d.type !== 'date') {
        const s = stats.get(c) || {count: 0, sum: 0, min: Infinity, max: -Infinity};
        s.count++; s.sum += d.value; s.min = Math.min(s.min, d.value); s.max = Math.max(s.max, d.value);
        stats.set(c, s);
      }
      let keep;
      switch (where) {
        case null: keep = d.type !== 'empty'; break;
        case 'formula': keep = d.type === 'formula'; break;
        case 'error': keep = d.type === 'error' || (d.type === 'formula' && isErrorValue(d.value)); break;
        case 'empty': keep = d.type === 'empty'; break;
        case 'number': keep = d.type === 'number' || (d.type === 'formula' && typeof d.value === 'number'); break;
        case 'text': keep = d.type === 'text' || (d.type === 'formula' && typeof d.value === 'string' && !isErrorValue(d.value)); break;
        default: keep = false;
      }
      if (!keep) continue;
      if (!rowsSeen.has(r) && rowsSeen.size >= maxRows) { truncated = true; continue; }
      if (answer.cells.length >= MAX_CELLS_SHOWN || shownBytes >= MAX_SHOWN_BYTES) { truncated = true; cellsFull = true; continue; }
      rowsSeen.add(r);
      const entry = {address: colName(c) + r, type: d.type === 'formula' && isErrorValue(d.value) ? 'formula' : d.type, value: d.value};
      if (d.formula !== undefined) entry.formula = '=' + d.formula;
      if (d.hyperlink) entry.hyperlink = d.hyperlink;
      if (flags.formats) {
        const f = formatOf(cell);
        if (f) entry.format = f;
      }
      shownBytes += JSON.stringify(entry).length;
      answer.cells.push(entry);
    }
    if (truncated && !flags.stats) break;
  }
  answer.rows_shown = rowsSeen.size;
  if (truncated) {
    answer.truncated = true;
    answer.note = cellsFull
      ? `only the first ${answer.cells.length} matching cells (${rowsSeen.size} rows) are shown, the most one answer holds; narrow with --range or --cols`
      : `only the first ${rowsSeen.size} matching rows are shown; narrow with --range or --cols, or raise --max-rows`;
  }
  if (flags.stats) {
    answer.stats = [...stats.entries()].sort((a, b) => a[0] - b[0]).map(([c, s]) => ({
      column: colName(c), count: s.count, sum: s.sum, min: s.min, max: s.max, mean: s.sum / s.count,
    }));
  }
  if (flags.formats) {
    answer.merged = (ws.model.merges || []).slice(0, 500);
    const frozen = (ws.views || []).find((v) => v.state === 'frozen');
    if (frozen) answer.frozen = {rows: frozen.ySplit || 0, columns: frozen.xSplit || 0};
    const widths = [];
    for (let c = area.c1; c <= Math.min(area.c2, area.c1 + 200); c++) {
      const col = ws.getColumn(c);
      if (col.width && wanted(c)) widths.push({column: colName(c), width: col.width});
    }
    if (widths.length) answer.column_widths = widths;
  }
  return answer;
}

// ---- external links (shared by check and links) ----

const REL_NS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

function resolveTarget(base, target) {
  let t = String(target);
  if (/^file:/i.test(t)) {
    try {
      t = require('url').fileURLToPath(t.replace(/^file:\/+/i, 'file:///'));
    } catch (_) {
      t = decodeURIComponent(t.replace(/^file:\/+/i, '/'));
    }
  } else {
    t = decodeURIComponent(t);
  }
  return path.resolve(base, t.replace(/\\/g, '/'));
}

// A linked file the engine may open: it exists and lies inside the allowed folders.
function linkedFileState(abs) {
  let real;
  try {
    real = fs.realpathSync(abs);
  } catch (_) {
    return {exists: false, allowed: false};
  }
  const allowed = common.insideRoots(real, common.allowedRoots()) && fs.statSync(real).isFile();
  return {exists: true, allowed, real};
}

function partDir(name) {
  return name.includes('/') ? name.slice(0, name.lastIndexOf('/')) : '';
}

function relsName(part) {
  return `${partDir(part)}/_rels/${part.slice(part.lastIndexOf('/') + 1)}.rels`.replace(/^\//, '');
}

function joinPart(base, target) {
  if (target.startsWith('/')) return target.slice(1);
  return path.posix.normalize(path.posix.join(base, target));
}

async function relationships(zip, part) {
  const text = await common.readPart(zip, relsName(part));
  if (!text) return [];
  const doc = common.parseXml(text, relsName(part));
  return common.elements(doc, 'Relationship').map((r) => ({
    node: r, id: r.getAttribute('Id'), type: r.getAttribute('Type'), target: r.getAttribute('Target'), mode: r.getAttribute('TargetMode'), doc,
  }));
}

// The folder a workbook's relative links to other workbooks are read from: its own, unless the host
// hands the engine a private copy of a workbook that lives elsewhere and names that place with
// --links-from.
let linksFrom = null;

// The workbook's external links, in the order formulas number them ([1] is index 0).
async function externalLinks(zip, file) {
  const wbXml = await common.readPart(zip, 'xl/workbook.xml');
  const doc = common.parseXml(wbXml, 'xl/workbook.xml');
  const rels = await relationships(zip, 'xl/workbook.xml');
  const links = [];
  const refs = common.elements(doc, 'externalReference');
  for (let i = 0; i < refs.length; i++) {
    const rid = refs[i].getAttributeNS(REL_NS, 'id') || refs[i].getAttribute('r:id');
    const rel = rels.find((r) => r.id === rid);
    const part = rel ? joinPart('xl', rel.target) : null;
    let target = null;
    let sheetNames = [];
    if (part && zip.file(part)) {
      const linkRels = await relationships(zip, part);
      const pathRel = linkRels.find((r) => /externalLinkPath$/i.test(r.type) || r.mode === 'External');
      if (pathRel) target = pathRel.target;
      const linkDoc = common.parseXml(await common.readPart(zip, part), part);
      sheetNames = common.elements(linkDoc, 'sheetName').map((s) => s.getAttribute('val'));
    }
    const abs = target ? resolveTarget(linksFrom || path.dirname(file), target) : null;
    const state = abs ? linkedFileState(abs) : {exists: false, allowed: false};
    links.push({index: i, number: i + 1, rid, part, target, path: abs, exists: state.exists, allowed: state.allowed, real: state.real, sheet_names: sheetNames});
  }
  return links;
}

// Formula texts of every sheet part: [{sheet, part, address, formula}]; shared formula clones carry
// their master's text.
async function sheetParts(zip) {
  const doc = common.parseXml(await common.readPart(zip, 'xl/workbook.xml'), 'xl/workbook.xml');
  const rels = await relationships(zip, 'xl/workbook.xml');
  return common.elements(doc, 'sheet').map((s) => {
    const rid = s.getAttributeNS(REL_NS, 'id') || s.getAttribute('r:id');
    const rel = rels.find((r) => r.id === rid);
    return {name: s.getAttribute('name'), part: rel ? joinPart('xl', rel.target) : null};
  }).filter((s) => s.part && zip.file(s.part));
}

// ---- sheet check ----

const LIST_CAP = 200;

function capped(list) {
  return list.length > LIST_CAP ? {items: list.slice(0, LIST_CAP), total: list.length, truncated: true} : list;
}

// Sheet names a formula refers to, outside string literals and external references.
function referencedSheets(formula) {
  const names = [];
  for (const t of references(formula)) {
    if (!t.prefix || t.prefix.book !== null) continue;
    names.push(t.prefix.sheet);
    if (t.prefix.sheet2 !== null) names.push(t.prefix.sheet2);
  }
  return names;
}

function sameValue(cached, computed) {
  if (computed.type === 'number') {
    if (typeof cached !== 'number') return false;
    const scale = Math.max(1, Math.abs(cached), Math.abs(computed.value));
    return Math.abs(cached - computed.value) <= 1e-9 * scale;
  }
  if (computed.type === 'boolean') return cached === computed.value;
  if (computed.type === 'error') return cached === computed.value;
  if (computed.type === 'text') return (cached === null || cached === undefined ? '' : String(cached)) === computed.value;
  return true;
}

async function check({positionals}) {
  const file = common.inputPath(positionals[0], 'workbook');
  const {wb, zip} = await loadBook(file, {recalc: true});
  const names = new Set(wb.worksheets.map((ws) => ws.name.toLowerCase()));
  const model = bookModel(wb);
  model.names = await packageNames(zip);
  const links = await externalLinks(zip, file);
  model.externals = await linkCaches(zip, links);
  const {results, formulas, deadline} = await recalcModel(model);
  const errors = []; const missingSheets = []; const refErrors = []; const mismatches = []; const circular = []; const unsupported = [];
  for (const r of results) {
    const ws = wb.getWorksheet(r.sheet);
    const cell = ws.getCell(r.row, r.col);
    const address = `${quoteSheet(r.sheet)}!${colName(r.col)}${r.row}`;
    const formula = '=' + cell.formula;
    const cached = plainCached(cell, isDate1904(wb));
    if (/#REF!/.test(String(cell.formula).replace(/"(?:[^"]|"")*"/g, '""'))) refErrors.push({address, formula});
    const missing = referencedSheets(cell.formula).filter((n) => !names.has(n.toLowerCase()));
    if (missing.length) missingSheets.push({address, formula, sheets: [...new Set(missing)]});
    if (r.type === 'error') errors.push({address, formula, error: r.value});
    else if (r.type === 'circular') circular.push({address, formula});
    else if (r.type === 'unsupported' || r.type === 'uncached') unsupported.push({address, formula, detail: r.value});
    if (['number', 'text', 'boolean', 'error'].includes(r.type) && cached !== null && cached !== undefined && !sameValue(cached, r)) {
      mismatches.push({address, formula, cached, computed: r.value});
    }
  }
  const brokenLinks = links.filter((l) => !l.exists).map((l) => ({index: l.index, target: l.target}));
  const issues = errors.length + missingSheets.length + refErrors.length + mismatches.length + circular.length + brokenLinks.length;
  return {
    file: path.basename(file),
    formulas,
    issues,
    clean: issues === 0 && !deadline,
    ...(deadline ? {formula_deadline: deadlineNote(deadline, 'the cached values of what was not computed were not compared (not_evaluated lists those formulas)')} : {}),
    formula_errors: capped(errors),
    missing_sheet_references: capped(missingSheets),
    ref_errors_in_formulas: capped(refErrors),
    stale_cached_values: capped(mismatches),
    circular_references: capped(circular),
    missing_external_links: brokenLinks,
    external_links: links.map((l) => ({index: l.index, target: l.target, exists: l.exists})),
    ...(unsupported.length ? {not_evaluated: capped(unsupported)} : {}),
  };
}

// ---- formula text rewriting (rows inserted or deleted, sheets renamed or deleted) ----

// Calls `fn(sheetName|null, ref)` for each reference into this workbook (ref: a 'ref' token of
// grammar.cjs scan, outside string literals); `fn` returns the new text of the reference (or undefined
// to keep it as written).
function mapReferences(formula, fn) {
  const text = String(formula);
  let out = '';
  let last = 0;
  for (const t of references(text)) {
    if (t.prefix && t.prefix.book !== null) continue;
    const now = fn(t.prefix ? t.prefix.sheet : null, t);
    if (now === undefined) continue;
    out += text.slice(last, t.start) + now;
    last = t.end;
  }
  return last === 0 ? text : out + text.slice(last);
}

function refText(ref) {
  return (ref.prefix ? ref.prefix.text : '') + targetText(ref);
}

// Rows `at`..`at+count-1` inserted (count > 0) or deleted (count < 0) in sheet `target`.
function shiftRows(formula, homeSheet, target, at, count) {
  return mapReferences(formula, (sheet, ref) => {
    if (ref.prefix && ref.prefix.sheet2 !== null) return undefined;
    if (!['cell', 'area', 'rows'].includes(ref.type)) return undefined;
    const name = sheet === null ? homeSheet : sheet;
    if (name.toLowerCase() !== target.toLowerCase()) return undefined;
    if (count > 0) {
      // What is pushed past the sheet's last row is gone; a range keeps its last row.
      for (const p of [ref.a, ref.b]) if (p && p.row >= at) p.row += count;
      if (!ref.b) return ref.a.row > MAX_ROW ? '#REF!' : refText(ref);
      if (Math.min(ref.a.row, ref.b.row) > MAX_ROW) return '#REF!';
      for (const p of [ref.a, ref.b]) p.row = Math.min(p.row, MAX_ROW);
      return refText(ref);
    }
    const n = -count;
    const last = at + n - 1;
    const move = (row) => (row > last ? row - n : row);
    if (!ref.b) {
      if (ref.a.row >= at && ref.a.row <= last) return '#REF!';
      ref.a.row = move(ref.a.row);
      return refText(ref);
    }
    const top = Math.min(ref.a.row, ref.b.row);
    const bottom = Math.max(ref.a.row, ref.b.row);
    if (top >= at && bottom <= last) return '#REF!';
    let newTop = top >= at && top <= last ? at : move(top);
    let newBottom = bottom >= at && bottom <= last ? at - 1 : move(bottom);
    if (newBottom < newTop) newBottom = newTop;
    ref.a.row = newTop;
    ref.b.row = newBottom;
    return refText(ref);
  });
}

// A sheet renamed: the references naming it (either end of "Sheet1:Sheet3!") name the new one.
function renameSheetRefs(formula, from, to) {
  const renamed = (name) => (name !== null && name.toLowerCase() === from.toLowerCase() ? to : name);
  return mapReferences(formula, (sheet, ref) => {
    if (!ref.prefix) return undefined;
    const {sheet: first, sheet2: second} = ref.prefix;
    if (renamed(first) === first && renamed(second) === second) return undefined;
    let prefix;
    if (second === null) {
      prefix = quoteSheet(renamed(first));
    } else {
      const a = renamed(first);
      const b = renamed(second);
      prefix = quoteSheet(a) === a && quoteSheet(b) === b ? `${a}:${b}` : `'${`${a}:${b}`.replace(/'/g, "''")}'`;
    }
    return `${prefix}!${ref.text.slice(ref.prefix.text.length)}`;
  });
}

// A sheet deleted: the references into it are #REF!.
function deletedSheetRefs(formula, name) {
  return mapReferences(formula, (sheet, ref) => (sheet !== null && ref.prefix.sheet2 === null &&
    sheet.toLowerCase() === name.toLowerCase() ? '#REF!' : undefined));
}

// ---- sheet apply ----

const OPS = {
  set_cell: {
    summary: 'Writes one value (a string starting with "=" is a formula; start with "\'" to keep such text literal).',
    fields: {cell: 'address such as "B2" or "Sheet2!B2" (alias: address)', value: 'number, text, boolean or null', style: 'optional {number_format, bold, italic, fill, font_color, align}', sheet: 'optional sheet name'},
    example: {op: 'set_cell', cell: 'B2', value: 42},
  },
  set_formula: {
    summary: 'Writes a formula; its value is computed and cached.',
    fields: {cell: 'address', formula: 'formula text, with or without "="', style: 'optional style', sheet: 'optional sheet name'},
    example: {op: 'set_formula', cell: 'C2', formula: '=A2*B2'},
  },
  clear_range: {
    summary: 'Empties the cells of a range (values and formulas; with formats: true also their formatting).',
    fields: {range: 'e.g. "A2:D20"', formats: 'optional boolean', sheet: 'optional sheet name'},
    example: {op: 'clear_range', range: 'A2:D20'},
  },
  format_range: {
    summary: 'Formats every cell of a range; give only the properties to change.',
    fields: {range: 'e.g. "B2:B20"', number_format: 'e.g. "#,##0.00", "0%", "yyyy-mm-dd"', bold: 'boolean', italic: 'boolean', fill: 'background colour "RRGGBB"', font_color: 'text colour "RRGGBB"', align: 'left | center | right', sheet: 'optional sheet name'},
    example: {op: 'format_range', range: 'B2:B20', number_format: '#,##0.00', bold: true, fill: 'FFF2CC', align: 'right'},
  },
  insert_rows: {
    summary: 'Inserts empty rows before row `at`; formulas pointing below move down.',
    fields: {at: 'row number', count: 'number of rows (default 1)', sheet: 'optional sheet name'},
    example: {op: 'insert_rows', at: 5, count: 2},
  },
  delete_rows: {
    summary: 'Deletes rows from `at`; references into them become #REF!, those below move up.',
    fields: {at: 'first row to delete', count: 'number of rows (default 1)', sheet: 'optional sheet name'},
    example: {op: 'delete_rows', at: 5, count: 1},
  },
  add_sheet: {
    summary: 'Adds an empty worksheet at the end (or at `index`, 0 being the first).',
    fields: {name: 'sheet name (at most 31 characters, none of []:*?/\\)', index: 'optional position'},
    example: {op: 'add_sheet', name: 'Summary'},
  },
  rename_sheet: {
    summary: 'Renames a worksheet; formulas referring to it follow.',
    fields: {sheet: 'current name', name: 'new name'},
    example: {op: 'rename_sheet', sheet: 'Sheet1', name: 'Data'},
  },
  delete_sheet: {
    summary: 'Deletes a worksheet; formulas referring to it become #REF!. The last sheet cannot be deleted.',
    fields: {sheet: 'name'},
    example: {op: 'delete_sheet', sheet: 'Old'},
  },
  merge_cells: {
    summary: 'Merges a range; the top-left value stays.',
    fields: {range: 'e.g. "A1:D1"', sheet: 'optional sheet name'},
    example: {op: 'merge_cells', range: 'A1:D1'},
  },
  set_column_width: {
    summary: 'Sets the width (in characters) of one column or a span of columns.',
    fields: {column: '"B" or "B:D"', width: 'number from 0 to 255', sheet: 'optional sheet name'},
    example: {op: 'set_column_width', column: 'B:D', width: 18},
  },
  freeze_panes: {
    summary: 'Freezes the rows above and the columns left of `cell`; "A1" unfreezes.',
    fields: {cell: 'top-left cell of the scrolling area, e.g. "B2"', sheet: 'optional sheet name'},
    example: {op: 'freeze_panes', cell: 'A2'},
  },
  auto_filter: {
    summary: 'Turns the filter buttons on for a range (its first row is the header); range null removes them.',
    fields: {range: 'e.g. "A1:F200" or null', sheet: 'optional sheet name'},
    example: {op: 'auto_filter', range: 'A1:F200'},
  },
};

const BAD_SHEET_CHARS = /[[\]:*?/\\]/;

function checkSheetName(name) {
  if (typeof name !== 'string' || !name.trim()) return 'a sheet name is required';
  if (name.length > 31) return `sheet name "${name}" is longer than 31 characters`;
  if (BAD_SHEET_CHARS.test(name)) return `sheet name "${name}" contains one of []:*?/\\`;
  if (/^'|'$/.test(name)) return `sheet name "${name}" starts or ends with an apostrophe`;
  return null;
}

function checkColor(v) {
  return typeof v === 'string' && /^#?([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$/.test(v);
}

function argb(v) {
  const hex = v.replace(/^#/, '').toUpperCase();
  return hex.length === 6 ? 'FF' + hex : hex;
}

function checkStyle(style) {
  if (style === undefined || style === null) return null;
  if (typeof style !== 'object' || Array.isArray(style)) return 'style must be an object';
  for (const k of Object.keys(style)) {
    if (!['number_format', 'bold', 'italic', 'fill', 'font_color', 'align'].includes(k)) return `unknown style property "${k}"`;
  }
  if (style.number_format !== undefined && typeof style.number_format !== 'string') return 'number_format must be text';
  for (const k of ['bold', 'italic']) if (style[k] !== undefined && typeof style[k] !== 'boolean') return `${k} must be true or false`;
  for (const k of ['fill', 'font_color']) if (style[k] !== undefined && !checkColor(style[k])) return `${k} must be a colour "RRGGBB"`;
  if (style.align !== undefined && !['left', 'center', 'right', 'justify'].includes(style.align)) return 'align must be left, center, right or justify';
  return null;
}

function positiveInt(v, max) {
  return Number.isInteger(v) && v >= 1 && v <= max;
}

// Checks one operation's fields; returns an error text or null.
function validateOp(op) {
  if (!op || typeof op !== 'object' || Array.isArray(op)) return 'an operation must be an object';
  const cellOf = () => op.cell !== undefined ? op.cell : op.address;
  switch (op.op) {
    case 'set_cell': {
      if (!parseAddress(cellOf() || '')) return `invalid cell address "${cellOf()}"`;
      if (!('value' in op)) return 'value is required';
      const v = op.value;
      if (v !== null && !['string', 'number', 'boolean'].includes(typeof v)) return 'value must be a number, text, boolean or null';
      if (typeof v === 'number' && !Number.isFinite(v)) return 'value must be a finite number';
      return checkStyle(op.style);
    }
    case 'set_formula':
      if (!parseAddress(cellOf() || '')) return `invalid cell address "${cellOf()}"`;
      if (typeof op.formula !== 'string' || !op.formula.replace(/^=/, '').trim()) return 'formula is required';
      return checkStyle(op.style);
    case 'clear_range':
    case 'merge_cells':
      if (!parseRange(op.range || '')) return `invalid range "${op.range}"`;
      return null;
    case 'format_range': {
      if (!parseRange(op.range || '')) return `invalid range "${op.range}"`;
      const {op: _o, range: _r, sheet: _s, ...style} = op;
      if (!Object.keys(style).length) return 'format_range needs at least one property to change';
      return checkStyle(style);
    }
    case 'insert_rows':
    case 'delete_rows':
      if (!positiveInt(op.at, MAX_ROW)) return '"at" must be a row number';
      if (op.count !== undefined && !positiveInt(op.count, 100000)) return '"count" must be a whole number from 1 to 100000';
      return null;
    case 'add_sheet':
      if (op.index !== undefined && !(Number.isInteger(op.index) && op.index >= 0)) return 'index must be 0 or more';
      return checkSheetName(op.name);
    case 'rename_sheet':
      if (typeof op.sheet !== 'string' || !op.sheet) return 'sheet (the current name) is required';
      return checkSheetName(op.name);
    case 'delete_sheet':
      return typeof op.sheet === 'string' && op.sheet ? null : 'sheet is required';
    case 'set_column_width': {
      const m = /^([A-Za-z]{1,3})(?::([A-Za-z]{1,3}))?$/.exec(String(op.column || ''));
      if (!m) return `invalid column "${op.column}"`;
      if (typeof op.width !== 'number' || !(op.width >= 0 && op.width <= 255)) return 'width must be a number from 0 to 255';
      return null;
    }
    case 'freeze_panes':
      return parseCell(op.cell || '') ? null : `invalid cell "${op.cell}"`;
    case 'auto_filter':
      if (op.range === null) return null;
      return parseRange(op.range || '') ? null : `invalid range "${op.range}"`;
    default:
      return `unknown operation "${op.op}"`;
  }
}

function applyStyle(cell, style) {
  if (!style) return;
  if (style.number_format !== undefined) cell.numFmt = style.number_format;
  if (style.bold !== undefined || style.italic !== undefined || style.font_color !== undefined) {
    const font = {...(cell.font || {})};
    if (style.bold !== undefined) font.bold = style.bold;
    if (style.italic !== undefined) font.italic = style.italic;
    if (style.font_color !== undefined) font.color = {argb: argb(style.font_color)};
    cell.font = font;
  }
  if (style.fill !== undefined) cell.fill = {type: 'pattern', pattern: 'solid', fgColor: {argb: argb(style.fill)}};
  if (style.align !== undefined) cell.alignment = {...(cell.alignment || {}), horizontal: style.align};
}

// Every formula of the workbook, rewritten by `fn(formula, homeSheetName)`; with `names`, the defined
// names too (row splices move those by themselves).
function rewriteFormulas(wb, fn, {names = true} = {}) {
  for (const ws of wb.worksheets) {
    ws.eachRow({includeEmpty: false}, (row) => {
      row.eachCell({includeEmpty: false}, (cell) => {
        if (cell.type !== 6) return;
        const before = cell.formula;
        const after = fn(before, ws.name);
        if (after !== before) setFormula(cell, after);
      });
    });
  }
  const defined = wb.definedNames;
  if (names && defined && defined.model) {
    defined.model = defined.model.map((n) => ({...n, ranges: n.ranges.map((r) => fn(r, ''))}));
  }
}

function setFormula(cell, formula) {
  const v = cell.value;
  if (v && v.shareType === 'array') cell.value = {formula, shareType: 'array', ref: v.ref};
  else cell.value = {formula};
}

// Plain formulas everywhere: shared formulas become their own text, so edits never touch a master
// another cell still relies on.
function unshareFormulas(wb) {
  for (const ws of wb.worksheets) {
    ws.eachRow({includeEmpty: false}, (row) => {
      row.eachCell({includeEmpty: false}, (cell) => {
        if (cell.type !== 6) return;
        const v = cell.value;
        if (v.sharedFormula || v.shareType === 'shared') cell.value = {formula: cell.formula, result: v.result};
      });
    });
  }
}

function resolveSheet(wb, op, defaultSheet, addressSheet) {
  const name = addressSheet || op.sheet || defaultSheet;
  return pickSheet(wb, name);
}

function literal(value) {
  if (typeof value === 'string' && value.startsWith("'")) return value.slice(1);
  return value;
}

// Rows inserted (count > 0) or deleted (count < 0) at `at`, with the merged ranges following them:
// a range wholly deleted goes, one cut through shrinks.
function spliceWithMerges(ws, at, count) {
  const merges = (ws.model.merges || []).map(parseRange).filter(Boolean);
  for (const m of merges) ws.unMergeCells(rangeText(m));
  if (count > 0) ws.spliceRows(at, 0, ...Array.from({length: count}, () => []));
  else ws.spliceRows(at, -count);
  const last = at - count - 1;
  for (const r of merges) {
    if (count > 0) {
      if (r.r1 >= at) r.r1 += count;
      if (r.r2 >= at) r.r2 += count;
    } else {
      if (r.r1 >= at && r.r2 <= last) continue;
      const top = r.r1 >= at && r.r1 <= last ? at : (r.r1 > last ? r.r1 + count : r.r1);
      const bottom = r.r2 > last ? r.r2 + count : (r.r2 >= at ? at - 1 : r.r2);
      r.r1 = top;
      r.r2 = bottom;
    }
    if (r.r2 >= r.r1 && (r.r1 !== r.r2 || r.c1 !== r.c2)) ws.mergeCells(rangeText(r));
  }
}

function runOp(wb, op, defaultSheet) {
  const cellOf = op.cell !== undefined ? op.cell : op.address;
  switch (op.op) {
    case 'set_cell':
    case 'set_formula': {
      const a = parseAddress(cellOf);
      const ws = resolveSheet(wb, op, defaultSheet, a.sheet);
      const cell = ws.getCell(a.row, a.col);
      if (cell.isMerged && cell.master !== cell) fail('merged_cell', `${cellOf} lies inside a merged range; write to ${cell.master.address}`);
      if (op.op === 'set_formula' || (typeof op.value === 'string' && op.value.startsWith('='))) {
        const f = (op.op === 'set_formula' ? op.formula : op.value).replace(/^=/, '').trim();
        cell.value = {formula: f};
      } else {
        cell.value = op.value === '' ? null : literal(op.value);
      }
      applyStyle(cell, op.style);
      return {cell: `${ws.name}!${colName(a.col)}${a.row}`};
    }
    case 'clear_range': {
      const r = parseRange(op.range);
      const ws = resolveSheet(wb, op, defaultSheet, r.sheet);
      let n = 0;
      ws.eachRow({includeEmpty: false}, (row, rn) => {
        if (rn < r.r1 || rn > r.r2) return;
        row.eachCell({includeEmpty: true}, (cell, cn) => {
          if (cn < r.c1 || cn > r.c2) return;
          if (cell.value !== null) n++;
          cell.value = null;
          if (op.formats) cell.style = {};
        });
      });
      return {cleared: n};
    }
    case 'format_range': {
      const r = parseRange(op.range);
      if ((r.r2 - r.r1 + 1) * (r.c2 - r.c1 + 1) > 1000000) fail('range_too_large', `${op.range} has more than 1,000,000 cells`);
      const ws = resolveSheet(wb, op, defaultSheet, r.sheet);
      const {op: _o, range: _r, sheet: _s, ...style} = op;
      for (let rn = r.r1; rn <= r.r2; rn++) for (let cn = r.c1; cn <= r.c2; cn++) applyStyle(ws.getCell(rn, cn), style);
      return {range: rangeText(r)};
    }
    case 'insert_rows':
    case 'delete_rows': {
      const ws = resolveSheet(wb, op, defaultSheet);
      const count = op.count || 1;
      const signed = op.op === 'insert_rows' ? count : -count;
      spliceWithMerges(ws, op.at, signed);
      rewriteFormulas(wb, (f, home) => shiftRows(f, home, ws.name, op.at, signed), {names: false});
      return {sheet: ws.name, rows: count};
    }
    case 'add_sheet': {
      if (wb.worksheets.some((s) => s.name.toLowerCase() === op.name.toLowerCase())) fail('sheet_exists', `a sheet "${op.name}" already exists`);
      const ws = wb.addWorksheet(op.name);
      if (op.index !== undefined) {
        const order = wb.worksheets.filter((s) => s !== ws);
        order.splice(Math.min(op.index, order.length), 0, ws);
        order.forEach((s, i) => { s.orderNo = i; });
      }
      return {sheet: ws.name};
    }
    case 'rename_sheet': {
      const ws = pickSheet(wb, op.sheet);
      if (wb.worksheets.some((s) => s !== ws && s.name.toLowerCase() === op.name.toLowerCase())) fail('sheet_exists', `a sheet "${op.name}" already exists`);
      const from = ws.name;
      ws.name = op.name;
      rewriteFormulas(wb, (f) => renameSheetRefs(f, from, op.name));
      return {sheet: op.name, was: from};
    }
    case 'delete_sheet': {
      const ws = pickSheet(wb, op.sheet);
      if (wb.worksheets.length === 1) fail('last_sheet', 'the only sheet of a workbook cannot be deleted');
      const name = ws.name;
      wb.removeWorksheet(ws.id);
      rewriteFormulas(wb, (f) => deletedSheetRefs(f, name));
      return {sheet: name};
    }
    case 'merge_cells': {
      const r = parseRange(op.range);
      const ws = resolveSheet(wb, op, defaultSheet, r.sheet);
      try {
        ws.mergeCells(rangeText(r));
      } catch (e) {
        fail('merge_conflict', `${op.range}: ${e.message}`);
      }
      return {range: rangeText(r)};
    }
    case 'set_column_width': {
      const ws = resolveSheet(wb, op, defaultSheet);
      const [a, b] = String(op.column).split(':');
      const c1 = colNumber(a); const c2 = b ? colNumber(b) : c1;
      for (let c = Math.min(c1, c2); c <= Math.max(c1, c2); c++) ws.getColumn(c).width = op.width;
      return {columns: String(op.column).toUpperCase()};
    }
    case 'freeze_panes': {
      const ws = resolveSheet(wb, op, defaultSheet);
      const c = parseCell(op.cell);
      if (c.row === 1 && c.col === 1) ws.views = [{state: 'normal'}];
      else ws.views = [{state: 'frozen', xSplit: c.col - 1, ySplit: c.row - 1, topLeftCell: colName(c.col) + c.row}];
      return {cell: op.cell};
    }
    case 'auto_filter': {
      const ws = resolveSheet(wb, op, defaultSheet);
      if (op.range === null) ws.autoFilter = undefined;
      else ws.autoFilter = rangeText(parseRange(op.range));
      return {range: op.range};
    }
    default:
      return fail('unknown_operation', `unknown operation "${op.op}"`);
  }
}

// Parts exceljs writes back as it read them. Anything else would be lost by a rewrite, so such a
// workbook is refused rather than damaged.
const KEPT_PARTS = [
  /^\[Content_Types\]\.xml$/, /^_rels\/\.rels$/, /^docProps\/(app|core)\.xml$/, /^xl\/workbook\.xml$/,
  /^xl\/_rels\/workbook\.xml\.rels$/, /^xl\/worksheets\/sheet\d+\.xml$/, /^xl\/worksheets\/_rels\/sheet\d+\.xml\.rels$/,
  /^xl\/styles\.xml$/, /^xl\/sharedStrings\.xml$/, /^xl\/theme\/theme\d+\.xml$/, /^xl\/comments\d*\.xml$/,
  /^xl\/drawings\/vmlDrawing\d+\.vml$/, /^xl\/tables\/table\d+\.xml$/, /^xl\/media\/image\d+\.(png|jpe?g|gif)$/i,
];
// Regenerated by the spreadsheet program on opening; dropping them loses nothing the user made.
const REBUILT_PARTS = [/^xl\/calcChain\.xml$/, /^xl\/printerSettings\/printerSettings\d+\.bin$/];

const NAME_RANGE = /^(?:'(?:[^']|'')+'|[^!'(),]+)!\$?[A-Za-z]{1,3}\$?\d+(?::\$?[A-Za-z]{1,3}\$?\d+)?$/;

async function rewritable(zip) {
  const lost = [];
  const rebuilt = [];
  // exceljs keeps workbook-wide names of plain cell ranges only.
  for (const n of await packageNames(zip)) {
    if (n.sheet !== null || !n.formula.split(',').every((part) => NAME_RANGE.test(part.trim()))) lost.push(`defined name ${n.name}`);
  }
  for (const name of Object.keys(zip.files)) {
    if (zip.files[name].dir) continue;
    if (KEPT_PARTS.some((re) => re.test(name))) continue;
    if (REBUILT_PARTS.some((re) => re.test(name))) { rebuilt.push(name); continue; }
    if (/^xl\/drawings\/(_rels\/)?drawing\d+\.xml(\.rels)?$/.test(name)) {
      const text = await zip.file(name).async('string');
      // Pictures survive; charts, shapes and other drawing content would not.
      if (name.endsWith('.rels') ? !/relationships\/(chart|diagram)/.test(text) : !/<(xdr:)?(sp|graphicFrame|grpSp|cxnSp)[\s>]/.test(text)) continue;
    }
    lost.push(name);
  }
  return {lost, rebuilt};
}

function readJsonFile(given, what) {
  const file = common.inputPath(given, what);
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, ''));
  } catch (e) {
    return fail('invalid_json', `the ${what} file is not valid JSON: ${e.message}`);
  }
}

// ---- recomputing what an edit can change ----
//
// Only the formulas that can depend on the changed cells (directly or through other formulas), and
// those the file holds no value for, are recomputed. Every other formula goes to the engine as the
// value the file caches for it, so a value the engine would compute differently from a spreadsheet
// program is neither written nor read by the formulas that are recomputed. A recomputed formula the
// engine cannot compute as a spreadsheet program does is left without a value (the workbook is then
// marked to be recomputed when it is opened): array formulas, table references, GETPIVOTDATA inside a
// larger formula and the functions returning arrays, and any error the file did not hold for the cell
// unless the formula is plain arithmetic whose errors the engine gives as spreadsheet programs do. A
// formula that is one GETPIVOTDATA call keeps the value the file caches for it, as an office program
// shows it until its pivot table is refreshed (the pack refreshes no pivot table), and what reads it
// is computed from that value; it is listed among the formula problems.
const INEXACT_CALLS = new Set(['GETPIVOTDATA', 'FILTER', 'SORT', 'SORTBY', 'UNIQUE', 'SEQUENCE', 'RANDARRAY', 'LET', 'LAMBDA',
  'MAP', 'REDUCE', 'SCAN', 'MAKEARRAY', 'BYROW', 'BYCOL', 'ISOMITTED', 'TEXTSPLIT', 'VSTACK', 'HSTACK', 'TOCOL', 'TOROW',
  'WRAPROWS', 'WRAPCOLS', 'TAKE', 'DROP', 'CHOOSEROWS', 'CHOOSECOLS', 'EXPAND', 'ANCHORARRAY', 'SINGLE', 'TRANSPOSE',
  'MMULT', 'MINVERSE', 'MUNIT', 'FREQUENCY', 'LINEST', 'LOGEST', 'TREND', 'GROWTH']);
const PLAIN_CALLS = new Set(['SUM', 'PRODUCT', 'MIN', 'MAX', 'ABS', 'ROUND', 'INT', 'MOD', 'SQRT', 'IF', 'AND', 'OR', 'NOT',
  'AVERAGE', 'COUNT']);
const PLAIN_ERRORS = new Set(['#DIV/0!', '#NUM!', '#N/A', '#REF!', '#NULL!']);

const PIVOT_HELD = 'GETPIVOTDATA keeps the value the file caches for it: the pivot table is not refreshed';

// Whether a formula is one GETPIVOTDATA call and nothing else.
function pivotLookup(formula) {
  const text = String(formula).replace(/^=/, '').trim();
  const m = /^(?:_xlfn\.)?GETPIVOTDATA\s*\(/i.exec(text);
  if (!m) return false;
  let depth = 0;
  for (let i = m[0].length - 1; i < text.length; i++) {
    const ch = text[i];
    if (ch === '"') {
      i = text.indexOf('"', i + 1);
      while (i >= 0 && text[i + 1] === '"') i = text.indexOf('"', i + 2);
      if (i < 0) return false;
    } else if (ch === '(') depth++;
    else if (ch === ')' && --depth === 0) return i === text.length - 1;
  }
  return false;
}

function cachedText(cached) {
  if (cached === undefined) return 'no value';
  if (cached instanceof Date) return 'a date';
  if (cached && typeof cached === 'object') return cached.error;
  return JSON.stringify(cached);
}

// Why a formula is left uncached whatever the formula engine gives for it; null when its result decides.
function doomedReason(f) {
  if (f.cell.array) return 'an array formula, which the formula engine does not compute as spreadsheet programs do';
  if (f.reads.tableProblem) return f.reads.tableProblem;
  const call = [...f.reads.calls].find((c) => INEXACT_CALLS.has(c));
  if (call) return `${call} is not computed by the formula engine as spreadsheet programs do`;
  return null;
}

// What becomes of one recomputed formula's result: {kind: 'value'} (written), 'uncached' (with a
// reason), 'circular' or 'external' (reads a workbook whose cached values do not hold what it needs).
function verdict(f, r) {
  const cell = f.cell;
  const doomed = doomedReason(f);
  if (doomed) return {kind: 'uncached', reason: doomed};
  switch (r.type) {
    case 'number': case 'text': case 'boolean':
      return {kind: 'value'};
    case 'error': {
      const had = cell.cached && typeof cell.cached === 'object' && !(cell.cached instanceof Date) ? cell.cached.error : null;
      if (had === r.value || r.exact) return {kind: 'value'};
      if (PLAIN_ERRORS.has(r.value) && [...f.reads.calls].every((c) => PLAIN_CALLS.has(c))) return {kind: 'value'};
      return {kind: 'uncached', reason: `the formula engine gives ${r.value} where the file holds ${cachedText(cell.cached)}`};
    }
    case 'circular':
      return {kind: 'circular'};
    case 'external':
      return {kind: 'external'};
    case 'unsupported':
      return {kind: 'uncached', reason: `not evaluated: ${r.value}`};
    default: // uncached
      return {kind: 'uncached', reason: r.value || 'not computed'};
  }
}

// model: bookModel's workbook (the engine's names in model.names); graphNames: every defined name of
// the package, for telling what formulas read; changes: {cells: [{sheet (index), row, col}] whose
// content changed, formulas: keys of formula cells written by the edit, links: Set of link numbers
// whose cached values changed, all: every formula counts as changed}. Returns {recomputed: [{sheet
// (name), row, col, result, verdict}], kept (formulas left as the file holds them)}.
async function recomputeChanged(model, graphNames, changes, tables = []) {
  const {formulaGraph, handedText} = require('./formula/deps.cjs');
  const graph = formulaGraph({sheets: model.sheets, names: graphNames, tables});
  let fresh;
  if (changes.all) {
    fresh = new Set(graph.formulas.map((f) => f.key));
  } else {
    const seeds = [...(changes.formulas || [])];
    if (changes.links && changes.links.size) {
      for (const f of graph.formulas) if ([...f.reads.links].some((n) => changes.links.has(n))) seeds.push(f.key);
    }
    fresh = graph.reach(changes.cells || [], {formulasReached: seeds});
  }
  // A formula without a value in the file gets one (it makes nothing worse), but reading it does not
  // make a formula depend on the edit.
  for (const f of graph.formulas) if (f.cell.cached === undefined) fresh.add(f.key);
  // A lone GETPIVOTDATA with a cached value keeps it: it is handed over as that value.
  const held = [];
  for (const k of fresh) {
    const f = graph.byKey.get(k);
    if (f.reads.calls.has('GETPIVOTDATA') && f.cell.cached !== undefined && !f.cell.array && pivotLookup(f.cell.formula)) held.push(f);
  }
  for (const f of held) fresh.delete(f.key);
  // The engine is handed the recomputed formulas and the cells they read, unless one of them reads
  // what its text does not tell.
  // Single cells are looked up; ranges (each once, however many formulas read it) are looked through.
  const readCells = model.sheets.map(() => new Set());
  const readRanges = model.sheets.map(() => new Map());
  let everything = false;
  for (const k of fresh) {
    const f = graph.byKey.get(k);
    if (f.reads.any) { everything = true; break; }
    for (const a of f.reads.areas) {
      if (a.r1 === a.r2 && a.c1 === a.c2) readCells[a.sheet].add(`${a.r1}|${a.c1}`);
      else readRanges[a.sheet].set(`${a.r1}|${a.c1}|${a.r2}|${a.c2}`, a);
    }
  }
  const read = readRanges.map((m) => [...m.values()]);
  const areas = read.reduce((n, list) => n + list.length, 0);
  const cellCount = model.sheets.reduce((n, s) => n + (s.cells || []).length, 0);
  if (areas * cellCount > 5e7) everything = true;
  const wanted = (i, c) => everything || fresh.has(`${i}|${c.row}|${c.col}`) || readCells[i].has(`${c.row}|${c.col}`) ||
    read[i].some((a) => c.row >= a.r1 && c.row <= a.r2 && c.col >= a.c1 && c.col <= a.c2);
  // A formula left uncached whatever its value is not computed: what reads it is left uncached too.
  const doomed = new Set([...fresh].filter((k) => doomedReason(graph.byKey.get(k))));
  const handed = {...model, sheets: model.sheets.map((s, i) => ({
    name: s.name,
    cells: (s.cells || []).filter((c) => wanted(i, c) && !doomed.has(`${i}|${c.row}|${c.col}`)).map((c) => {
      if (c.formula === undefined || c.formula === null) return c;
      const key = `${i}|${c.row}|${c.col}`;
      if (!fresh.has(key)) return {row: c.row, col: c.col, value: c.cached};
      // Table references go to the engines as the plain references they name.
      const text = handedText(graph.byKey.get(key).reads);
      return text !== null ? {...c, formula: text} : c;
    }),
  }))};
  const {results, deadline} = fresh.size > doomed.size ? await recalcModel(handed) : {results: []};
  const sheetIndex = new Map(model.sheets.map((s, i) => [s.name, i]));
  const out = [];
  const bad = [];
  // They take their places among the others, sheet by sheet and row by row.
  const all = doomed.size ? [...results] : results;
  for (const k of doomed) {
    const f = graph.byKey.get(k);
    all.push({sheet: model.sheets[f.sheet].name, row: f.row, col: f.col, type: 'uncached', value: 'not computed'});
  }
  if (doomed.size) all.sort((a, b) => (sheetIndex.get(a.sheet) - sheetIndex.get(b.sheet)) || a.row - b.row || a.col - b.col);
  for (const r of all) {
    const key = `${sheetIndex.get(r.sheet)}|${r.row}|${r.col}`;
    const f = graph.byKey.get(key);
    if (!f || !fresh.has(key)) continue;
    const v = verdict(f, r);
    out.push({sheet: r.sheet, row: r.row, col: r.col, key, result: r, verdict: v});
    if (v.kind !== 'value') bad.push({sheet: f.sheet, row: f.row, col: f.col});
  }
  // What reads a formula left without its right value has none either.
  if (bad.length) {
    const spoilt = graph.reach(bad, {within: fresh});
    for (const e of out) {
      if (e.verdict.kind === 'value' && spoilt.has(e.key)) {
        e.verdict = {kind: 'uncached', reason: 'it reads a cell the formula engine could not compute'};
      }
    }
  }
  for (const f of held) {
    out.push({sheet: model.sheets[f.sheet].name, row: f.row, col: f.col, key: f.key, result: {type: 'held'},
      verdict: {kind: 'kept', reason: PIVOT_HELD}});
  }
  return {recomputed: out, kept: graph.formulas.length - out.length + held.length, deadline};
}

// The workbook part marked to be recomputed in full when it is opened; null when it cannot be.
function markedForFullCalc(text) {
  if (/<(?:\w+:)?calcPr\b/.test(text)) {
    return text.replace(/<((?:\w+:)?calcPr)\b([^>]*?)(\/?)>/, (all, name, attrs, close) =>
      `<${name}${attrs.replace(/\s+fullCalcOnLoad="[^"]*"/, '')} fullCalcOnLoad="1"${close}>`);
  }
  const prefix = (/<(\w+:)?workbook\b/.exec(text) || [])[1] || '';
  const later = /<(?:\w+:)?(?:oleSize|customWorkbookViews|pivotCaches|smartTagPr|smartTagTypes|webPublishing|fileRecoveryPr|webPublishObjects|extLst)\b|<\/(?:\w+:)?workbook>/.exec(text);
  if (!later) return null;
  return text.slice(0, later.index) + `<${prefix}calcPr fullCalcOnLoad="1"/>` + text.slice(later.index);
}

// The edit's changes as recomputeChanged takes them, from what the operations touched.
function editChanges(wb, touched, all) {
  if (all) return {all: true};
  const index = new Map(wb.worksheets.map((ws, i) => [ws.name, i]));
  const cells = [];
  const formulas = [];
  for (const [sheet, keys] of touched) {
    const i = index.get(sheet);
    if (i === undefined) return {all: true};
    const ws = wb.getWorksheet(sheet);
    for (const [key, t] of keys) {
      if (!t.values) continue;
      const [row, col] = key.split(':').map(Number);
      cells.push({sheet: i, row, col});
      if (ws.getCell(row, col).type === 6) formulas.push(`${i}|${row}|${col}`);
    }
  }
  return {cells, formulas};
}

// Writes the recomputed values into the workbook model as cached values. Returns the counts, the
// problems, and the keys (sheet|row|col) of the formulas recomputed.
async function recomputeInto(wb, changes, zip, file) {
  const model = bookModel(wb);
  model.names = bookNames(wb);
  const graphNames = zip ? await packageNames(zip) : model.names;
  if (zip) {
    const links = await externalLinks(zip, file);
    if (links.length) model.externals = await linkCaches(zip, links);
  }
  const {recomputed, kept, deadline} = await recomputeChanged(model, graphNames, changes, zip ? await packageTables(zip) : []);
  const settled = settleResults(recomputed, (e) => wb.getWorksheet(e.sheet).getCell(e.row, e.col).formula, (e, result) => {
    const cell = wb.getWorksheet(e.sheet).getCell(e.row, e.col);
    const v = cell.value;
    const base = {formula: cell.formula};
    if (v && v.shareType === 'array') { base.shareType = 'array'; base.ref = v.ref; }
    if (result === undefined) {
      cell.value = base;
      wb.calcProperties = {...(wb.calcProperties || {}), fullCalcOnLoad: true};
    } else {
      cell.value = {...base, result};
    }
  });
  return {...settled, kept, deadline};
}

// What becomes of the recomputed formulas: set(e, result) is called with each one's value (a number,
// text, boolean or {error}) or undefined (left uncached); formulaOf(e) gives its text. Returns
// {formulas (given their values), uncached (left without), problems, keys (sheet|row|col of those
// recomputed)}; a lone GETPIVOTDATA that keeps its value is only listed.
function settleResults(recomputed, formulaOf, set) {
  const problems = [];
  const keys = new Set();
  let uncached = 0;
  let formulas = 0;
  for (const e of recomputed) {
    const address = `${quoteSheet(e.sheet)}!${colName(e.col)}${e.row}`;
    const formula = '=' + formulaOf(e);
    if (e.verdict.kind === 'kept') {
      problems.push({address, formula, error: e.verdict.reason});
      continue;
    }
    keys.add(`${e.sheet}|${e.row}|${e.col}`);
    const r = e.result;
    const unvalued = (error) => {
      set(e, undefined);
      uncached++;
      problems.push({address, formula, error});
    };
    switch (e.verdict.kind) {
      case 'value':
        formulas++;
        if (r.type === 'error') {
          set(e, {error: r.value});
          problems.push({address, formula, error: r.value});
        } else {
          set(e, r.value);
        }
        break;
      case 'circular':
        unvalued('circular reference');
        break;
      case 'external':
        unvalued('left uncached (it reads a workbook whose cached values do not hold what it needs); computed when the workbook is opened');
        break;
      default:
        unvalued(`left uncached (${e.verdict.reason}); computed when the workbook is opened`);
    }
  }
  return {formulas, uncached, problems, keys};
}

// The answer of an edit: what was applied and what became of the formulas (recomputeInto's counts);
// `between`: keys that come before the formula problems (what was skipped or failed).
function editAnswer(file, applied, {formulas, kept, uncached, problems, deadline}, {between = {}, rebuilt = []} = {}) {
  const answer = {
    file: path.basename(file),
    applied: applied.length,
    operations: applied.slice(0, 500),
    formulas_recomputed: formulas,
    formulas_kept: kept,
  };
  if (uncached) {
    answer.formulas_uncached = uncached;
    answer.recalculate_on_open = true;
  }
  Object.assign(answer, between);
  if (problems.length) answer.formula_problems = capped(problems);
  if (deadline) answer.formula_deadline = deadlineNote(deadline, 'what was not computed is left uncached and the workbook is marked to be recomputed when it is opened');
  if (rebuilt.length) answer.rebuilt_parts = rebuilt;
  return answer;
}


// ---- plain cell writes straight into the sheet XML ----

// The workbook package opened and checked once for the writers that try it in turn (`opened` holds it
// between them).
async function openedPackage(file, opened) {
  if (!opened.zip) {
    const zip = await common.openPackage(file, common.readBounded(file));
    if (!zip.file('xl/workbook.xml')) fail('not_a_workbook', `${path.basename(file)} is not an .xlsx workbook (no xl/workbook.xml)`);
    await common.refuseDtds(zip);
    opened.zip = zip;
  }
  return opened.zip;
}

async function openedFormulas(zip, opened) {
  if (opened.formulas === undefined) opened.formulas = await countFormulas(zip, true);
  return opened.formulas;
}

// One entry of a cells file as the operation it stands for.
function cellOp(c) {
  if (!c || typeof c !== 'object') return c;
  const {address, cell, value, formula, style, sheet} = c;
  return formula !== undefined
    ? {op: 'set_formula', cell: address !== undefined ? address : cell, formula, style, sheet}
    : {op: 'set_cell', cell: address !== undefined ? address : cell, value: value === undefined ? null : value, style, sheet};
}

// Values written into cells without a document model: the sheet parts touched are edited as text and
// every other part is kept as it is. Taken only when nothing needs recomputing or restyling: no formula
// anywhere in the workbook or among the cells, no style, no merged cell in the way. Returns null when
// the call needs the full editor.
// "B2", "Sheet2!B2", "'My sheet'!$B$2": quoted sheet, plain sheet, column letters, row.
const CELL_ADDRESS_RE = /^\s*(?:(?:'((?:[^']|'')+)'|([^!']+))!)?\$?([A-Za-z]{1,3})\$?(\d+)\s*$/;

async function applyCellsDirect(file, cells, flags, target, dryRun, opened = {}) {
  for (const c of cells) {
    if (!c || typeof c !== 'object' || c.formula !== undefined || c.style !== undefined && c.style !== null) return null;
    if (typeof c.value === 'string' && c.value.startsWith('=')) return null;
  }
  const zip = await openedPackage(file, opened);
  if (zip.file('xl/calcChain.xml') || await openedFormulas(zip, opened)) return null;
  if ((await rewritable(zip)).lost.length) return null;
  const sheets = await sheetParts(zip);
  if (!sheets.length) fail('empty_workbook', 'the workbook has no worksheets');
  const find = (name) => sheets.find((x) => x.name === name) || sheets.find((x) => x.name.toLowerCase() === name.toLowerCase());
  const given = flags.sheet !== undefined && String(flags.sheet).trim() !== '' ? String(flags.sheet).trim() : null;
  const fallback = given ? find(given) : sheets[0];
  if (!fallback) return null;
  const writes = new Map();
  const applied = [];
  let lastName = null;
  let lastSheet = fallback;
  for (let i = 0; i < cells.length; i++) {
    const c = cells[i];
    const address = c.address !== undefined ? c.address : c.cell;
    const m = typeof address === 'string' ? CELL_ADDRESS_RE.exec(address) : null;
    if (!m) return null;
    const row = Number(m[4]);
    const col = colNumber(m[3]);
    if (row < 1 || row > MAX_ROW || col < 1 || col > MAX_COL) return null;
    let value = c.value === undefined ? null : c.value;
    if (value !== null && typeof value !== 'string' && typeof value !== 'boolean' && !(typeof value === 'number' && Number.isFinite(value))) return null;
    const named = m[1] !== undefined ? m[1].replace(/''/g, "'") : m[2] !== undefined ? m[2] : c.sheet;
    let sh = fallback;
    if (named !== undefined && named !== null && named !== '') {
      if (named !== lastName) {
        lastName = named;
        lastSheet = find(String(named).trim());
      }
      sh = lastSheet;
    }
    if (!sh) return null;
    let rows = writes.get(sh.part);
    if (!rows) writes.set(sh.part, (rows = new Map()));
    let cols = rows.get(row);
    if (!cols) rows.set(row, (cols = new Map()));
    if (value === '') value = null;
    cols.set(col, typeof value === 'string' && value.startsWith("'") ? value.slice(1) : value);
    if (applied.length < 500) applied.push({index: i, op: 'set_cell', cell: `${sh.name}!${colName(col)}${row}`});
  }
  const edited = new Map();
  for (const [part, rows] of writes) {
    const xml = await common.readPart(zip, part);
    const out = writeCellsXml(xml, rows);
    if (out === null) return null;
    edited.set(part, out);
  }
  const answer = {file: path.basename(file), applied: cells.length, operations: applied, formulas_recomputed: 0};
  if (dryRun) return {...answer, dry_run: true, written: false};
  const size = common.writeAtomic(target, await packageBytes(zip, edited), common.readIdentity(target));
  return {...answer, out: target, bytes: size, written: true};
}

function attrOf(attrs, name) {
  const m = new RegExp(`(?:^|\\s)${name}="([^"]*)"`).exec(attrs);
  return m ? m[1] : null;
}

const MERGE_RE = /<mergeCell\b[^>]*\bref="([^"]+)"/g;

// The sheet part with `rows` (Map row -> Map col -> value, null empties) written in; null when the part
// is not one this writer reads (a prefixed namespace, rows or cells without their number, a write into
// a merged range). A value may be a writer instead: a function given the cell as the part holds it
// ({xml, style}, or null) that returns the cell's new XML ('' drops it, null gives up); one marked
// `styleOnly` may lie inside a merged range.
function writeCellsXml(xml, rows) {
  const open = xml.search(/<sheetData\b/);
  if (open < 0) return null;
  const openEnd = xml.indexOf('>', open);
  const selfClosed = xml[openEnd - 1] === '/';
  const close = selfClosed ? openEnd + 1 : xml.indexOf('</sheetData>', openEnd);
  if (close < 0) return null;
  const body = selfClosed ? '' : xml.slice(openEnd + 1, close);
  for (const m of xml.matchAll(MERGE_RE)) {
    const r = parseRange(m[1]);
    if (!r) return null;
    for (const [row, cols] of rows) {
      if (row < r.r1 || row > r.r2) continue;
      for (const [col, value] of cols) {
        if (typeof value === 'function' && value.styleOnly) continue;
        if (col >= r.c1 && col <= r.c2 && (row !== r.r1 || col !== r.c1)) return null;
      }
    }
  }
  const {cellXml} = require('./xlsx-write.cjs');
  const pending = [...rows.keys()].sort((a, b) => a - b);
  let next = 0;
  const out = [];
  let gaveUp = false;
  let changed = false;
  const newRow = (r) => {
    const cols = rows.get(r);
    const order = [...cols.keys()].sort((a, b) => a - b);
    const cells = order.map((col) => {
      const v = cols.get(col);
      if (typeof v !== 'function') return valueCellXml(r, col, v, 0, cellXml);
      const written = v(null);
      if (written === null) gaveUp = true;
      return written || '';
    }).join('');
    if (cells) {
      out.push(`<row r="${r}">${cells}</row>`);
      changed = true;
    }
  };
  const ROW_RE = /<row\b([^>]*?)(\/>|>([\s\S]*?)<\/row>)/g;
  let last = 0;
  // Rows kept as they are go over in runs: body[kept..] not yet copied.
  let kept = 0;
  const copy = (to) => {
    if (to > kept) out.push(body.slice(kept, to));
    kept = to;
  };
  let m;
  while ((m = ROW_RE.exec(body))) {
    const gap = body.slice(last, m.index);
    if (gap && gap.trim()) return null;
    last = ROW_RE.lastIndex;
    const r = Number(attrOf(m[1], 'r'));
    if (!r) return null;
    if (next >= pending.length || pending[next] > r) continue;
    copy(m.index);
    while (next < pending.length && pending[next] < r) newRow(pending[next++]);
    if (next < pending.length && pending[next] === r) {
      next++;
      const merged = mergeRow(m[1], m[3] || '', r, rows.get(r), cellXml);
      if (merged === null) return null;
      if (merged !== m[0]) changed = true;
      out.push(merged);
      kept = last;
    }
  }
  if (body.slice(last).trim()) return null;
  copy(last);
  while (next < pending.length) newRow(pending[next++]);
  if (gaveUp) return null;
  // Writes that leave every cell as it was leave the part as it was.
  if (!changed) return xml;
  const head = xml.slice(0, open).replace(/(<dimension\b[^>]*\bref=")([^"]*)"/, (all, start, ref) => `${start}${widened(ref, rows)}"`);
  return head + `<sheetData>${out.join('')}</sheetData>` + xml.slice(selfClosed ? close : close + '</sheetData>'.length);
}

const COLUMN_NAMES = [];

// A written value's cell; numbers, by far the most common, without the general writer.
function valueCellXml(row, col, value, style, cellXml) {
  if (typeof value === 'number' && !style) {
    const name = COLUMN_NAMES[col] || (COLUMN_NAMES[col] = colName(col));
    return `<c r="${name}${row}"><v>${value}</v></c>`;
  }
  return cellXml({row, col, value}, style, null);
}

function mergeRow(attrs, inner, r, writes, cellXml) {
  const CELL_RE = /<c\b([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)/g;
  const cells = [];
  let last = 0;
  let m;
  let tail = '';
  while ((m = CELL_RE.exec(inner))) {
    if (inner.slice(last, m.index).trim()) return null;
    last = CELL_RE.lastIndex;
    const a = parseCell(attrOf(m[1], 'r') || '');
    if (!a || a.row !== r) return null;
    cells.push({col: a.col, xml: m[0], style: Number(attrOf(m[1], 's')) || 0});
  }
  const rest = inner.slice(last);
  if (rest.trim()) {
    if (!/^\s*<extLst\b/.test(rest)) return null;
    tail = rest;
  }
  const byCol = new Map(cells.map((c) => [c.col, c]));
  for (const [col, value] of writes) {
    const old = byCol.get(col);
    if (typeof value === 'function') {
      const written = value(old ? {xml: old.xml, style: old.style} : null);
      if (written === null) return null;
      byCol.set(col, {col, xml: written});
      continue;
    }
    byCol.set(col, {col, xml: valueCellXml(r, col, value, old ? old.style : 0, cellXml)});
  }
  const ordered = [...byCol.values()].sort((a, b) => a.col - b.col);
  const body = ordered.map((c) => c.xml).join('');
  // The row's spans (the columns its cells lie in, a hint to readers) stay while they still hold them.
  const spans = /\sspans="(\d+):(\d+)"/.exec(attrs);
  const held = spans && ordered.every((c) => c.col >= Number(spans[1]) && c.col <= Number(spans[2]));
  return `<row${held ? attrs : attrs.replace(/\s+spans="[^"]*"/, '')}>${body}${tail}</row>`;
}

// A dimension reference grown to hold the written cells.
function widened(ref, rows) {
  const r = parseRange(ref) || null;
  let r1 = r ? r.r1 : Infinity; let c1 = r ? r.c1 : Infinity; let r2 = r ? r.r2 : 0; let c2 = r ? r.c2 : 0;
  for (const [row, cols] of rows) {
    for (const [col, value] of cols) {
      if (value === null) continue;
      r1 = Math.min(r1, row); r2 = Math.max(r2, row); c1 = Math.min(c1, col); c2 = Math.max(c2, col);
    }
  }
  return r2 ? rangeText({r1, c1, r2, c2}) : ref;
}

// ---- edits in place ----
//
// Values, formulas and styles written into the workbook as it is: only the sheets whose cells change
// (edited, or formulas whose cached values change), the styles part when a format is added, the
// workbook part when it must be recomputed on opening, and the calc chain (dropped when formulas come
// or go; the spreadsheet program builds it again) are written; every other part (charts, drawings,
// pivot tables and their caches, custom properties, comments, names of any scope, newer metadata) is
// carried over byte for byte. Chart and pivot caches keep the values they hold.
const IN_PLACE_OPS = new Set(['set_cell', 'set_formula', 'clear_range', 'format_range']);
const IN_PLACE_FORMAT_CELLS = 100000;
// Operations that change no value and no reference.
const LAYOUT_OPS = new Set(['set_column_width', 'freeze_panes', 'auto_filter']);

// Whether every operation can be written in place.
function inPlaceOps(ops) {
  return ops.every((op) => {
    if (!op || typeof op !== 'object' || !IN_PLACE_OPS.has(op.op)) return false;
    if (op.op !== 'format_range') return true;
    const r = typeof op.range === 'string' ? parseRange(op.range) : null;
    return !r || (r.r2 - r.r1 + 1) * (r.c2 - r.c1 + 1) <= IN_PLACE_FORMAT_CELLS;
  });
}

// The cells an operation writes, before it runs: {sheet, cells: [[row, col]], style, reset} (reset: the
// cells lose their formats).
function opCells(wb, op, defaultSheet) {
  const cellOf = op.cell !== undefined ? op.cell : op.address;
  if (op.op === 'set_cell' || op.op === 'set_formula') {
    const a = parseAddress(cellOf);
    const ws = resolveSheet(wb, op, defaultSheet, a.sheet);
    return {sheet: ws.name, cells: [[a.row, a.col]], values: true, style: op.style || null};
  }
  const r = parseRange(op.range);
  const ws = resolveSheet(wb, op, defaultSheet, r.sheet);
  if (op.op === 'format_range') {
    const {op: _o, range: _r, sheet: _s, ...style} = op;
    const cells = [];
    for (let rn = r.r1; rn <= r.r2; rn++) for (let cn = r.c1; cn <= r.c2; cn++) cells.push([rn, cn]);
    return {sheet: ws.name, cells, values: false, style};
  }
  const cells = [];
  ws.eachRow({includeEmpty: false}, (row, rn) => {
    if (rn < r.r1 || rn > r.r2) return;
    row.eachCell({includeEmpty: true}, (cell, cn) => { if (cn >= r.c1 && cn <= r.c2) cells.push([rn, cn]); });
  });
  return {sheet: ws.name, cells, values: true, style: null, reset: Boolean(op.formats)};
}

// What the edits touch, gathered operation by operation: sheet -> "row:col" -> {values, styles: [...]}.
function recordTouch(touched, target) {
  let cells = touched.get(target.sheet);
  if (!cells) touched.set(target.sheet, (cells = new Map()));
  for (const [row, col] of target.cells) {
    const key = `${row}:${col}`;
    let t = cells.get(key);
    if (!t) cells.set(key, (t = {values: false, styles: []}));
    if (target.values) t.values = true;
    if (target.reset) t.styles.push({reset: true});
    if (target.style && Object.keys(target.style).length) t.styles.push(target.style);
  }
}

// The cached value of every formula cell: sheet|row|col -> plain value.
function formulaValues(wb) {
  const date1904 = isDate1904(wb);
  const out = new Map();
  for (const ws of wb.worksheets) {
    ws.eachRow({includeEmpty: false}, (row, rn) => {
      row.eachCell({includeEmpty: false}, (cell, cn) => {
        if (cell.type === 6) out.set(`${ws.name}|${rn}|${cn}`, plainCached(cell, date1904));
      });
    });
  }
  return out;
}

// A formula's computed value as the cell XML writer takes it; null for none (uncached).
function xmlResult(cell, date1904) {
  // The workbook library's formula value leaves out a result of 0, false or "": its own is read.
  const r = cell.type === 6 ? cell.result : undefined;
  if (r === undefined || r === null) return null;
  if (r instanceof Date) return {type: 'number', value: serialOf(r, date1904)};
  if (typeof r === 'number') return {type: 'number', value: r};
  if (typeof r === 'boolean') return {type: 'boolean', value: r};
  if (typeof r === 'object' && typeof r.error === 'string') return {type: 'error', value: r.error};
  return {type: 'text', value: String(r)};
}

// The model cell as XML, with style `s`; null where it cannot be written here.
function modelCellXml(cell, row, col, s, date1904) {
  const {cellXml} = require('./xlsx-write.cjs');
  if (cell.type === 6) {
    if (cell.value.shareType || cell.value.sharedFormula) return null;
    return cellXml({row, col, formula: cell.formula, result: xmlResult(cell, date1904) || undefined}, s, null);
  }
  let v = cell.value;
  if (v instanceof Date) v = serialOf(v, date1904);
  else if (v && typeof v === 'object' && Array.isArray(v.richText)) v = v.richText.map((t) => t.text).join('');
  else if (v && typeof v === 'object') return null;
  return cellXml({row, col, value: v}, s, null);
}

const CELL_PARTS_RE = /^<c\b([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)$/;

// A cell of the part kept as it is but for its style.
function restyledXml(xml, s) {
  const m = CELL_PARTS_RE.exec(xml);
  if (!m) return null;
  const attrs = m[1].replace(/\s+s="[^"]*"/, '') + (s ? ` s="${s}"` : '');
  return m[2] === undefined ? `<c${attrs}/>` : `<c${attrs}>${m[2]}</c>`;
}

// A formula cell of the part with its formula element kept and `result` as its cached value.
function resultXml(xml, result) {
  const {escapeText} = require('./xlsx-write.cjs');
  const m = CELL_PARTS_RE.exec(xml);
  if (!m) return null;
  const f = /<f\b[^>]*?(?:\/>|>[\s\S]*?<\/f>)/.exec(m[2] || '');
  if (!f) return null;
  let attrs = m[1].replace(/\s+t="[^"]*"/, '');
  let v = '';
  if (result) {
    if (result.type === 'boolean') { attrs += ' t="b"'; v = `<v>${result.value ? 1 : 0}</v>`; }
    else if (result.type === 'error') { attrs += ' t="e"'; v = `<v>${escapeText(result.value)}</v>`; }
    else if (result.type === 'text') { attrs += ' t="str"'; v = `<v>${escapeText(result.value)}</v>`; }
    else v = `<v>${String(result.value)}</v>`;
  }
  return `<c${attrs}>${f[0]}${v}</c>`;
}

function samePlain(a, b) {
  if (a === b) return true;
  if ((a === null || a === undefined) && (b === null || b === undefined)) return true;
  return typeof a === 'number' && typeof b === 'number' && Math.abs(a - b) <= 1e-12 * Math.max(1, Math.abs(a));
}

// The parts the edits change, name -> bytes; null when a part cannot be edited here (the caller then
// takes the whole-package writer).
async function inPlaceParts(zip, wb, touched, before, recomputed, recalcOnOpen = false) {
  const date1904 = isDate1904(wb);
  const parts = new Map((await sheetParts(zip)).map((s) => [s.name, s.part]));
  let styles = null;
  const needsStyles = [...touched.values()].some((cells) => [...cells.values()].some((t) => t.styles.length));
  if (needsStyles) {
    const text = await common.readPart(zip, 'xl/styles.xml');
    if (!text) return null;
    styles = new (require('./xlsx-styles.cjs').Styles)(text);
  }
  const writes = new Map();
  const put = (sheet, row, col, write) => {
    const part = parts.get(sheet);
    if (!part) return false;
    let rows = writes.get(part);
    if (!rows) writes.set(part, (rows = new Map()));
    let cols = rows.get(row);
    if (!cols) rows.set(row, (cols = new Map()));
    cols.set(col, write);
    return true;
  };
  let formulasMoved = false;
  let uncached = recalcOnOpen;
  const styled = (s, list) => {
    for (const st of list) s = st.reset ? 0 : styles.xf(s, st);
    return s;
  };
  for (const [sheet, cells] of touched) {
    const ws = wb.getWorksheet(sheet);
    for (const [key, t] of cells) {
      const [row, col] = key.split(':').map(Number);
      const cell = ws.getCell(row, col);
      let write;
      if (t.values) {
        write = (old) => {
          if (old && /<f\b[^>]*\bt="(?:shared|array)"[^>]*\bref="/.test(old.xml)) return null;
          if ((old && /<f\b/.test(old.xml)) || cell.type === 6) formulasMoved = true;
          if (cell.type === 6 && !xmlResult(cell, date1904)) uncached = true;
          return modelCellXml(cell, row, col, styled(old ? old.style : 0, t.styles), date1904);
        };
      } else {
        write = (old) => {
          const s = styled(old ? old.style : 0, t.styles);
          if (old) return restyledXml(old.xml, s);
          return s ? `<c r="${colName(col)}${row}" s="${s}"/>` : '';
        };
        write.styleOnly = true;
      }
      if (!put(sheet, row, col, write)) return null;
    }
  }
  for (const ws of wb.worksheets) {
    ws.eachRow({includeEmpty: false}, (row, rn) => {
      row.eachCell({includeEmpty: false}, (cell, cn) => {
        if (cell.type !== 6) return;
        const t = touched.get(ws.name);
        if (t && t.has(`${rn}:${cn}`)) return;
        const key = `${ws.name}|${rn}|${cn}`;
        if (!recomputed.has(key)) return;
        const now = xmlResult(cell, date1904);
        if (before.has(key) && samePlain(now ? now.value : null, before.get(key))) return;
        if (!now) uncached = true;
        put(ws.name, rn, cn, (old) => (old ? resultXml(old.xml, now) : null));
      });
    });
  }
  const replaced = await writtenParts(zip, writes, {read: (part) => common.readPart(zip, part), uncached, formulasMoved});
  if (replaced && styles && styles.changed) replaced.set('xl/styles.xml', styles.text());
  return replaced;
}

// The sheet parts with `writes` (part -> rows, as writeCellsXml takes them) written in, the workbook
// marked to be recomputed when opened if a formula is left `uncached`, and the calc chain dropped when
// `formulasMoved`: name -> text (null: removed); null when a part cannot be written so.
async function writtenParts(zip, writes, {read, uncached, formulasMoved}) {
  const replaced = new Map();
  for (const [part, rows] of writes) {
    const text = await read(part);
    const out = writeCellsXml(text, rows);
    if (out === null) return null;
    // A part whose cells come out as they were keeps its bytes.
    if (out !== text) replaced.set(part, out);
  }
  if (uncached) {
    const marked = markedForFullCalc(await common.readPart(zip, 'xl/workbook.xml'));
    if (marked === null) return null;
    replaced.set('xl/workbook.xml', marked);
  }
  if (formulasMoved && zip.file('xl/calcChain.xml')) {
    const rels = await common.readPart(zip, 'xl/_rels/workbook.xml.rels');
    replaced.set('xl/_rels/workbook.xml.rels', rels.replace(/<Relationship\b[^>]*\bTarget="[^"]*calcChain\.xml"[^>]*\/>/g, ''));
    const types = await common.readPart(zip, '[Content_Types].xml');
    replaced.set('[Content_Types].xml', types.replace(/<Override\b[^>]*\bPartName="\/xl\/calcChain\.xml"[^>]*\/>/g, ''));
    replaced.set('xl/calcChain.xml', null);
  }
  return replaced;
}

// ---- value and formula writes without the workbook library ----
//
// set_cell and set_formula without a style, into a workbook whose model lib/sheet-model.cjs reads
// as the library does: the model is read from the parts, the writes applied to it, what depends on
// them recomputed, and the edited cells and changed cached values written into the sheet parts as
// the in-place writer writes them. Returns null whenever the library's path is needed (a write into
// a merged range or over a shared or array formula, defined names, a sheet the library would name
// otherwise, ...); that path then gives the answer.
const LIGHT_OPS = new Set(['set_cell', 'set_formula']);

function lightOps(ops) {
  return ops.every((op) => op && typeof op === 'object' && LIGHT_OPS.has(op.op) && !validateOp(op) &&
    (op.style === undefined || op.style === null || (typeof op.style === 'object' && !Object.keys(op.style).length)));
}

// The entry of a sorted cell list at row, col; null when there is none.
function cellAt(cells, row, col) {
  let lo = 0;
  let hi = cells.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const c = cells[mid];
    const d = c.row - row || c.col - col;
    if (!d) return c;
    if (d < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return null;
}

// The cell list with `writes` (Map "row:col" -> entry or null for an emptied cell) in their places.
function withWrites(cells, writes) {
  const sorted = [...writes].map(([key, e]) => {
    const at = key.indexOf(':');
    return {row: Number(key.slice(0, at)), col: Number(key.slice(at + 1)), e};
  }).sort((a, b) => a.row - b.row || a.col - b.col);
  const out = [];
  let i = 0;
  for (const w of sorted) {
    while (i < cells.length && (cells[i].row - w.row || cells[i].col - w.col) < 0) out.push(cells[i++]);
    if (i < cells.length && cells[i].row === w.row && cells[i].col === w.col) i++;
    if (w.e) out.push(w.e);
  }
  while (i < cells.length) out.push(cells[i++]);
  return out;
}

// The value a model formula entry caches, as formulaValues() gives it.
function entryPlain(entry, emptyResult, date1904) {
  const v = entry.cached;
  if (v === undefined) return emptyResult ? '' : null;
  if (v instanceof Date) return serialOf(v, date1904);
  if (v && typeof v === 'object') return v.error;
  return v;
}

// An entry's recomputed value as the cell XML writer takes it (xmlResult() of the library's cell).
function entryResult(result) {
  if (result === undefined || result === null) return null;
  if (typeof result === 'number') return {type: 'number', value: result};
  if (typeof result === 'boolean') return {type: 'boolean', value: result};
  if (typeof result === 'object' && typeof result.error === 'string') return {type: 'error', value: result.error};
  return {type: 'text', value: String(result)};
}

async function applyLight(file, ops, flags, target, dryRun, opened = {}) {
  if (!ops.length || !lightOps(ops)) return null;
  const {readModel, partText, forget} = require('./sheet-model.cjs');
  sidecar().prepare();
  let zip = await openedPackage(file, opened);
  opened.zip = null;
  const limit = sidecar().LIMITS.formulas;
  const n = await openedFormulas(zip, opened);
  if (n > limit) fail('too_many_formulas', `the workbook has ${n} formulas; at most ${limit} are recomputed. Use sheet read to inspect it`);
  const {rebuilt} = await rewritable(zip);
  if ((await packageNames(zip)).length) return null;
  const parts = await sheetParts(zip);
  if (!parts.length) return null;
  const find = (name) => parts.find((s) => s.name === name) || parts.find((s) => s.name.toLowerCase() === name.toLowerCase());
  const given = flags.sheet !== undefined && String(flags.sheet).trim() !== '' ? String(flags.sheet).trim() : null;
  const defaultSheet = given ? find(given) : parts[0];
  if (!defaultSheet) return null;

  // The writes, sheet -> "row:col" -> {formula} | {value}, in the order the operations first touch
  // them (a later write of a cell keeps the place of its first).
  const writes = new Map();
  const applied = [];
  for (let i = 0; i < ops.length; i++) {
    const op = ops[i];
    const a = parseAddress(op.cell !== undefined ? op.cell : op.address);
    const name = a.sheet || op.sheet || defaultSheet.name;
    const sh = String(name).trim() === '' ? parts[0] : find(String(name).trim());
    if (!sh) return null;
    let cells = writes.get(sh.name);
    if (!cells) writes.set(sh.name, (cells = new Map()));
    const key = `${a.row}:${a.col}`;
    if (op.op === 'set_formula' || (typeof op.value === 'string' && op.value.startsWith('='))) {
      cells.set(key, {formula: (op.op === 'set_formula' ? op.formula : op.value).replace(/^=/, '').trim()});
    } else {
      cells.set(key, {value: op.value === '' ? null : literal(op.value)});
    }
    applied.push({index: i, op: op.op, cell: `${sh.name}!${colName(a.col)}${a.row}`});
  }
  const wanted = new Map([...writes].map(([name, cells]) => [name, new Set(cells.keys())]));
  let book = await readModel(zip, parts, wanted);
  if (!book) return null;
  const date1904 = book.date1904;
  const sheetIndex = new Map(book.sheets.map((s, i) => [s.name, i]));
  const changes = {cells: [], formulas: []};
  const touched = [];   // {sheet, row, col, entry (null: emptied), style}
  for (const [name, cells] of writes) {
    const i = sheetIndex.get(name);
    const sheet = book.sheets[i];
    const entries = new Map();
    for (const [key, w] of cells) {
      const [row, col] = key.split(':').map(Number);
      if (sheet.merges.some((r) => row >= r.r1 && row <= r.r2 && col >= r.c1 && col <= r.c2 && (row !== r.r1 || col !== r.c1))) return null;
      const found = sheet.found.get(key);
      if (found ? found.empty && !found.style : sheet.styledLines) return null;
      const style = found ? found.style : 0;
      let entry = null;
      if (w.formula !== undefined) {
        entry = {row, col, formula: w.formula};
        changes.formulas.push(`${i}|${row}|${col}`);
      } else if (w.value !== null) {
        entry = {row, col, value: w.value};
        const fmt = style ? book.formats[style] : undefined;
        if (typeof w.value === 'number' && fmt && fmt !== 'General') entry.formatted = true;
      }
      entries.set(key, entry);
      changes.cells.push({sheet: i, row, col});
      touched.push({sheet: name, row, col, entry, style});
    }
    sheet.cells = withWrites(sheet.cells, entries);
    book.model.sheets[i].cells = sheet.cells;
  }

  const model = book.model;
  model.names = [];
  const links = await externalLinks(zip, file);
  if (links.length) model.externals = await linkCaches(zip, links);
  const {recomputed, kept, deadline} = await recomputeChanged(model, [], changes, await packageTables(zip));
  const results = new Map();   // entry -> result (undefined: uncached)
  const entryOf = (e) => cellAt(book.sheets[sheetIndex.get(e.sheet)].cells, e.row, e.col);
  const settled = settleResults(recomputed, (e) => entryOf(e).formula, (e, result) => results.set(entryOf(e), result));
  const {uncached, keys} = settled;
  const answer = editAnswer(file, applied, {...settled, kept, deadline}, {rebuilt});
  if (dryRun) {
    answer.dry_run = true;
    answer.written = false;
    return answer;
  }

  // The writes into the parts, part -> row -> col -> writer, as inPlaceParts() gives them.
  const {cellXml} = require('./xlsx-write.cjs');
  const partOf = new Map(book.sheets.map((s) => [s.name, s.part]));
  const partWrites = new Map();
  const put = (sheet, row, col, write) => {
    const part = partOf.get(sheet);
    let rows = partWrites.get(part);
    if (!rows) partWrites.set(part, (rows = new Map()));
    let cols = rows.get(row);
    if (!cols) rows.set(row, (cols = new Map()));
    cols.set(col, write);
  };
  let formulasMoved = false;
  let unvaluedCell = uncached > 0;
  let gaveUp = false;
  const touchedKeys = new Set();
  for (const t of touched) {
    touchedKeys.add(`${t.sheet}|${t.row}|${t.col}`);
    const formula = t.entry && t.entry.formula !== undefined;
    const result = formula ? entryResult(results.get(t.entry)) : null;
    put(t.sheet, t.row, t.col, (old) => {
      if (old && /<f\b[^>]*\bt="(?:shared|array)"[^>]*\bref="/.test(old.xml)) { gaveUp = true; return null; }
      if ((old && /<f\b/.test(old.xml)) || formula) formulasMoved = true;
      if (formula && !result) unvaluedCell = true;
      const s = old ? old.style : 0;
      return formula
        ? cellXml({row: t.row, col: t.col, formula: t.entry.formula, result: result || undefined}, s, null)
        : cellXml({row: t.row, col: t.col, value: t.entry ? t.entry.value : null}, s, null);
    });
  }
  for (const s of book.sheets) {
    for (const c of s.cells) {
      if (c.formula === undefined || !results.has(c)) continue;
      const key = `${s.name}|${c.row}|${c.col}`;
      if (touchedKeys.has(key) || !keys.has(key)) continue;
      const now = entryResult(results.get(c));
      if (samePlain(now ? now.value : null, entryPlain(c, book.emptyResults.has(key), date1904))) continue;
      if (!now) unvaluedCell = true;
      put(s.name, c.row, c.col, (old) => (old ? resultXml(old.xml, now) : null));
    }
  }
  // The model is no longer needed: the parts are written with its memory given back.
  book = null;
  model.sheets = null;
  const replaced = await writtenParts(zip, partWrites, {read: (part) => partText(zip, part), uncached: unvaluedCell, formulasMoved});
  if (!replaced || gaveUp) return null;
  if (replaced.has('xl/calcChain.xml')) answer.rebuilt_parts = ['xl/calcChain.xml'];
  else delete answer.rebuilt_parts;
  forget(zip);
  const out = await packageBytes(zip, replaced);
  zip = null;
  replaced.clear();
  answer.out = target;
  answer.bytes = common.writeAtomic(target, out, common.readIdentity(target));
  answer.written = true;
  return answer;
}

async function apply({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'workbook');
  if (flags.ops !== undefined && flags.cells !== undefined) fail('invalid_argument', 'give either --ops or --cells, not both');
  if (flags.ops === undefined && flags.cells === undefined) fail('missing_argument', 'sheet apply needs --ops <file> or --cells <file>');
  if (flags['best-effort'] && flags['stop-on-error']) fail('invalid_argument', '--best-effort and --stop-on-error exclude each other');
  const dryRun = Boolean(flags['dry-run']);
  const target = dryRun ? null : (flags.out !== undefined ? common.outputPath(flags.out, {force: Boolean(flags.force)}) : common.outputPath(file, {allowExisting: true}));

  let ops;
  // The package as the first writer tried opened it.
  let opened = {};
  if (flags.ops !== undefined) {
    ops = readJsonFile(flags.ops, 'operations');
    if (ops && !Array.isArray(ops) && Array.isArray(ops.ops)) ops = ops.ops;
    if (!Array.isArray(ops)) fail('invalid_argument', 'the operations file must hold a JSON array of operations');
  } else {
    const cells = readJsonFile(flags.cells, 'cells');
    if (!Array.isArray(cells)) fail('invalid_argument', 'the cells file must hold a JSON array [{address, value|formula, style?}]');
    if (cells.length > 100000) fail('too_many_operations', `${cells.length} operations; at most 100000 per call`);
    const direct = await applyCellsDirect(file, cells, flags, target, dryRun, opened);
    if (direct) return direct;
    ops = cells.map(cellOp);
  }
  if (ops.length > 100000) fail('too_many_operations', `${ops.length} operations; at most 100000 per call`);
  const unknown = ops.find((op) => op && typeof op === 'object' && !OPS[op.op]);
  if (unknown) fail('unknown_operation', `unknown operation "${unknown.op}"; known: ${Object.keys(OPS).join(', ')}`);
  if (module.exports.lightWrites) {
    const light = await applyLight(file, ops, flags, target, dryRun, opened);
    if (light) return light;
  }

  let rebuilt = [];
  let lost = [];
  // Values, formulas and styles are written into the package as it is; other operations rewrite it
  // through the workbook library, which keeps only what it knows.
  const inPlace = inPlaceOps(ops);
  const refuseLost = () => fail('unsupported_content', `the workbook holds content that this editor cannot carry over (${lost.slice(0, 10).join(', ')}${lost.length > 10 ? ', ...' : ''}); nothing was changed. Use sheet links --break for external links, or edit it in a spreadsheet program`);
  const {wb, zip} = await loadBook(file, {
    recalc: true,
    modelOnly: inPlace,
    beforeLoad: async (zip) => {
      const parts = await rewritable(zip);
      lost = parts.lost;
      if (lost.length && !inPlace) refuseLost();
      rebuilt = parts.rebuilt;
    },
  });
  unshareFormulas(wb);
  const before = inPlace ? formulaValues(wb) : null;
  const touched = new Map();
  // Operations that move or rename cells change what formulas read: every formula is then recomputed.
  let everything = false;
  const defaultSheet = flags.sheet !== undefined && String(flags.sheet).trim() !== '' ? pickSheet(wb, flags.sheet).name : wb.worksheets[0].name;

  const failures = [];
  const applied = [];
  const invalid = ops.map((op, i) => ({i, error: validateOp(op)})).filter((x) => x.error);
  const invalidAt = new Map(invalid.map((x) => [x.i, x.error]));
  if (invalid.length && !flags['best-effort'] && !flags['stop-on-error']) {
    fail('invalid_operations', `${invalid.length} operation(s) are invalid; nothing was changed: ` + invalid.slice(0, 5).map((x) => `#${x.i} ${x.error}`).join('; '),
      invalid.slice(0, LIST_CAP).map((x) => ({index: x.i, op: ops[x.i] && ops[x.i].op, error: x.error})));
  }
  let stoppedAt = null;
  for (let i = 0; i < ops.length; i++) {
    const op = ops[i];
    let error = invalidAt.get(i);
    let detail = null;
    if (!error) {
      try {
        let target = null;
        if (inPlace) {
          target = opCells(wb, op, defaultSheet);
        } else if (IN_PLACE_OPS.has(op.op) && !everything) {
          try { target = opCells(wb, op, defaultSheet); } catch (_) { everything = true; }
        }
        detail = runOp(wb, op, defaultSheet);
        if (target) recordTouch(touched, target);
        else if (!IN_PLACE_OPS.has(op.op) && !LAYOUT_OPS.has(op.op)) everything = true;
      } catch (e) {
        error = e.message;
      }
    }
    if (error) {
      failures.push({index: i, op: op && op.op, error});
      if (flags['stop-on-error']) { stoppedAt = i; break; }
      if (!flags['best-effort']) {
        fail('operation_failed', `operation #${i} (${op.op}) failed: ${error}; nothing was changed`, failures);
      }
      continue;
    }
    applied.push({index: i, op: op.op, ...detail});
  }

  const settled = await recomputeInto(wb, editChanges(wb, touched, everything), zip, file);
  const {uncached, keys} = settled;
  const between = {};
  if (failures.length) between[flags['stop-on-error'] ? 'failed' : 'skipped'] = capped(failures);
  if (stoppedAt !== null) between.stopped_at = stoppedAt;
  const answer = editAnswer(file, applied, settled, {between, rebuilt});
  if (dryRun) {
    answer.dry_run = true;
    answer.written = false;
    return answer;
  }
  let bytes = null;
  if (inPlace) {
    const replaced = await inPlaceParts(zip, wb, touched, before, keys, uncached > 0);
    if (replaced) {
      bytes = await packageBytes(zip, replaced);
      if (replaced.has('xl/calcChain.xml')) answer.rebuilt_parts = ['xl/calcChain.xml'];
      else delete answer.rebuilt_parts;
    } else if (lost.length) {
      refuseLost();
    }
  }
  // Otherwise the package is written again part by part: the library's own writer adds folder entries.
  if (!bytes) bytes = await packageBytes(await common.openPackage(target, Buffer.from(await wb.xlsx.writeBuffer())));
  const size = common.writeAtomic(target, bytes, common.readIdentity(target));
  answer.out = target;
  answer.bytes = size;
  answer.written = true;
  return answer;
}

// ---- sheet links ----

function parseIndexes(text, count) {
  const out = new Set();
  for (const part of String(text).split(',').map((p) => p.trim()).filter(Boolean)) {
    if (!/^\d+$/.test(part)) fail('invalid_argument', `--break takes link indexes like "0,1", got "${part}"`);
    const n = Number(part);
    if (n >= count) fail('link_not_found', `no external link ${n}; the workbook has ${count} (indexes 0 to ${count - 1})`);
    out.add(n);
  }
  if (!out.size) fail('invalid_argument', '--break names no link');
  return out;
}

// Link numbers ([1], [2], ...) a formula uses.
function linkNumbers(formula) {
  const text = String(formula).replace(/"(?:[^"]|"")*"/g, '""');
  const out = new Set();
  const re = /\[(\d+)\]/g;
  let m;
  while ((m = re.exec(text))) out.add(Number(m[1]));
  return out;
}

function renumberLinks(formula, map) {
  const pieces = String(formula).split(/("(?:[^"]|"")*")/);
  return pieces.map((p, i) => (i % 2 ? p : p.replace(/\[(\d+)\]/g, (all, n) => (map.has(Number(n)) ? `[${map.get(Number(n))}]` : all)))).join('');
}

async function formulaCells(zip) {
  const out = [];
  for (const s of await sheetParts(zip)) {
    const doc = common.parseXml(await common.readPart(zip, s.part), s.part);
    const shared = new Map();
    for (const f of common.elements(doc, 'f')) {
      const si = f.getAttribute('si');
      const text = f.textContent || '';
      if (si && text) shared.set(si, text);
    }
    for (const f of common.elements(doc, 'f')) {
      const c = f.parentNode;
      const si = f.getAttribute('si');
      const text = f.textContent || (si ? shared.get(si) || '' : '');
      out.push({sheet: s.name, part: s.part, address: c.getAttribute('r'), formula: text, node: f, doc, si});
    }
  }
  return out;
}

// The package's parts, in their order, as ZIP bytes without folder entries.
async function packageBytes(zip, replaced = new Map()) {
  const {zipBuffer, carriedRaw} = require('./zip-write.cjs');
  const entries = [];
  for (const name of Object.keys(zip.files)) {
    const entry = zip.files[name];
    if (entry.dir) continue;
    // null: the part goes
    if (replaced.has(name) && replaced.get(name) === null) continue;
    if (replaced.has(name)) {
      entries.push({name, data: replaced.get(name)});
      continue;
    }
    // A part carried over keeps the bytes it was stored with: never inflated and deflated again.
    const raw = carriedRaw(entry);
    entries.push(raw ? {name, raw} : {name, data: await entry.async('nodebuffer')});
  }
  return zipBuffer(entries);
}

// Replaces a part without adding folder entries the package did not have.
function putPart(zip, name, data) {
  zip.file(name, data, {createFolders: false});
}

async function removeContentType(zip, partName) {
  const text = await common.readPart(zip, '[Content_Types].xml');
  const doc = common.parseXml(text, '[Content_Types].xml');
  for (const o of common.elements(doc, 'Override')) {
    if (o.getAttribute('PartName') === '/' + partName) o.parentNode.removeChild(o);
  }
  putPart(zip, '[Content_Types].xml', common.serializeXml(doc));
}

// The values a workbook caches for each of its links: [{number, sheets: [{name, cells}]}].
async function linkCaches(zip, list) {
  const out = [];
  for (const l of list) {
    if (!l.part || !zip.file(l.part)) continue;
    const doc = common.parseXml(await common.readPart(zip, l.part), l.part);
    const sheets = [];
    for (const sd of common.elements(doc, 'sheetData')) {
      const name = l.sheet_names[Number(sd.getAttribute('sheetId'))];
      if (name === undefined) continue;
      const cells = [];
      for (const c of common.elements(sd, 'cell')) {
        const a = parseCell(c.getAttribute('r') || '');
        const v = common.elements(c, 'v')[0];
        if (!a || !v) continue;
        const text = v.textContent;
        const t = c.getAttribute('t') || 'n';
        const value = t === 'n' ? Number(text) : t === 'b' ? text === '1' || text === 'true' : t === 'e' ? {error: text} : text;
        if (typeof value === 'number' && !Number.isFinite(value)) continue;
        cells.push({row: a.row, col: a.col, value});
      }
      sheets.push({name, cells});
    }
    out.push({number: l.number, sheets});
  }
  return out;
}

// After the link caches are refreshed, the formulas reading the refreshed links, and those reading
// them in turn, are computed again with the linked workbooks' cached values standing in for them,
// and the new values are written as the formulas' cached values; every other formula keeps its value
// (see recomputeChanged). Formulas the cached values cannot serve keep their value and are listed;
// those the engine cannot compute exactly are left uncached and the workbook is marked to be
// recomputed when it is opened.
async function recomputeLinked(file, zip, list, cells, numbers) {
  const {wb} = await loadBook(file);
  const model = bookModel(wb);
  model.names = await packageNames(zip);
  model.externals = await linkCaches(zip, list);
  const {recomputed, kept, deadline} = await recomputeChanged(model, model.names, {links: numbers}, await packageTables(zip));
  const byCell = new Map(cells.map((c) => [`${c.sheet}!${c.address}`, c]));
  const touched = new Map();
  const left = [];
  const uncached = [];
  let written = 0;
  for (const e of recomputed) {
    const r = e.result;
    const c = byCell.get(`${e.sheet}!${colName(e.col)}${e.row}`);
    if (!c) continue;
    const cellText = `${quoteSheet(e.sheet)}!${c.address}`;
    if (e.verdict.kind === 'external') {
      left.push({cell: cellText, formula: '=' + c.formula, reason: 'reads a workbook whose cached values do not hold what it needs'});
      continue;
    }
    if (e.verdict.kind === 'kept') {
      left.push({cell: cellText, formula: '=' + c.formula, reason: e.verdict.reason});
      continue;
    }
    // Formulas the engine did not get to before its deadline keep their values.
    if (deadline && r.type === 'uncached') {
      left.push({cell: cellText, formula: '=' + c.formula, reason: `not evaluated (${r.value})`});
      continue;
    }
    if (e.verdict.kind === 'circular') continue;
    const cell = c.node.parentNode;
    const doc = c.doc;
    for (const old of [...common.elements(cell, 'v'), ...common.elements(cell, 'is')]) cell.removeChild(old);
    touched.set(c.part, doc);
    if (e.verdict.kind !== 'value') {
      cell.removeAttribute('t');
      uncached.push({cell: cellText, formula: '=' + c.formula, reason: `left uncached (${e.verdict.reason}); computed when the workbook is opened`});
      continue;
    }
    const ve = doc.createElementNS(doc.documentElement.namespaceURI, 'v');
    if (r.type === 'number') cell.removeAttribute('t');
    else cell.setAttribute('t', r.type === 'boolean' ? 'b' : r.type === 'error' ? 'e' : 'str');
    ve.appendChild(doc.createTextNode(r.type === 'boolean' ? (r.value ? '1' : '0') : String(r.value)));
    cell.insertBefore(ve, c.node.nextSibling);
    written++;
  }
  for (const [part, doc] of touched) putPart(zip, part, common.serializeXml(doc));
  const report = {formulas_recomputed: written, formulas_kept: kept};
  if (uncached.length) {
    const marked = markedForFullCalc(await common.readPart(zip, 'xl/workbook.xml'));
    if (marked !== null) putPart(zip, 'xl/workbook.xml', marked);
    report.formulas_uncached = uncached.length;
    report.formula_problems = capped(uncached);
    report.recalculate_on_open = marked !== null;
  }
  if (left.length) report.not_recomputed = capped(left);
  if (deadline) report.formula_deadline = deadlineNote(deadline, 'what was not computed keeps its cached values (not_recomputed lists those formulas)');
  return report;
}

async function links({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'workbook');
  if (flags['links-from'] !== undefined) linksFrom = path.resolve(common.workingFolder(), String(flags['links-from']));
  const bytes = common.readBounded(file);
  const zip = await common.openPackage(file, bytes);
  if (!zip.file('xl/workbook.xml')) fail('not_a_workbook', `${path.basename(file)} is not an .xlsx workbook`);
  const list = await externalLinks(zip, file);
  const cells = await formulaCells(zip);
  const usage = (n) => cells.filter((c) => linkNumbers(c.formula).has(n));
  const summary = () => list.map((l) => {
    const used = usage(l.number);
    return {
      index: l.index, target: l.target, path: l.path, exists: l.exists, inside_allowed_folders: l.allowed,
      sheets: l.sheet_names, formulas: used.length,
      used_by: used.slice(0, 50).map((c) => ({cell: `${quoteSheet(c.sheet)}!${c.address}`, formula: '=' + c.formula})),
    };
  });
  if (!flags.update && flags.break === undefined) return {file: path.basename(file), links: summary()};

  const target = common.outputPath(file, {allowExisting: true});
  const report = {file: path.basename(file)};
  if (flags.update) {
    const date1904 = /<(?:\w+:)?workbookPr\b[^>]*\bdate1904="(?:1|true)"/.test(await common.readPart(zip, 'xl/workbook.xml'));
    const updated = [];
    const skipped = [];
    for (const l of list) {
      if (!l.part || !l.allowed) {
        skipped.push({index: l.index, target: l.target, reason: l.exists ? 'outside the allowed folders' : 'file not found'});
        continue;
      }
      let source;
      try {
        source = (await loadBook(l.real)).wb;
      } catch (e) {
        skipped.push({index: l.index, target: l.target, reason: e.message});
        continue;
      }
      const doc = common.parseXml(await common.readPart(zip, l.part), l.part);
      let n = 0;
      for (const sd of common.elements(doc, 'sheetData')) {
        const name = l.sheet_names[Number(sd.getAttribute('sheetId'))];
        const ws = name !== undefined ? source.getWorksheet(name) : null;
        if (!ws) continue;
        for (const c of common.elements(sd, 'cell')) {
          const a = parseCell(c.getAttribute('r') || '');
          if (!a) continue;
          let v = plainCached(ws.getCell(a.row, a.col), date1904);
          for (const old of common.elements(c, 'v')) c.removeChild(old);
          if (v === null || v === undefined) { c.removeAttribute('t'); n++; continue; }
          const ve = doc.createElementNS(doc.documentElement.namespaceURI, 'v');
          if (typeof v === 'number') c.setAttribute('t', 'n');
          else if (typeof v === 'boolean') { c.setAttribute('t', 'b'); v = v ? 1 : 0; } else if (isErrorValue(v)) c.setAttribute('t', 'e');
          else c.setAttribute('t', 'str');
          ve.appendChild(doc.createTextNode(String(v)));
          c.appendChild(ve);
          n++;
        }
      }
      putPart(zip, l.part, common.serializeXml(doc));
      updated.push({index: l.index, target: l.target, values: n});
    }
    report.updated = updated;
    if (skipped.length) report.skipped = skipped;
    if (updated.length) Object.assign(report, await recomputeLinked(file, zip, list, cells, new Set(updated.map((u) => u.index + 1))));
  }
  if (flags.break !== undefined) {
    const chosen = parseIndexes(flags.break, list.length);
    const numbers = new Set([...chosen].map((i) => i + 1));
    const renumber = new Map();
    let next = 1;
    for (const l of list) if (!chosen.has(l.index)) renumber.set(l.number, next++);
    const touchedDocs = new Map();
    let converted = 0;
    const brokenSi = new Set();
    for (const c of cells) {
      const uses = [...linkNumbers(c.formula)].some((n) => numbers.has(n));
      if (uses) {
        const cellNode = c.node.parentNode;
        cellNode.removeChild(c.node);
        if (c.si) brokenSi.add(`${c.part}#${c.si}`);
        converted++;
        touchedDocs.set(c.part, c.doc);
      } else if (c.node.textContent && linkNumbers(c.node.textContent).size) {
        const text = renumberLinks(c.node.textContent, renumber);
        if (text !== c.node.textContent) {
          c.node.textContent = text;
          touchedDocs.set(c.part, c.doc);
        }
      }
    }
    // Clones of a removed shared formula lose their formula too: their master is gone.
    for (const c of cells) {
      if (c.node.parentNode && c.si && brokenSi.has(`${c.part}#${c.si}`)) {
        c.node.parentNode.removeChild(c.node);
        converted++;
        touchedDocs.set(c.part, c.doc);
      }
    }
    for (const [part, doc] of touchedDocs) putPart(zip, part, common.serializeXml(doc));

    const wbDoc = common.parseXml(await common.readPart(zip, 'xl/workbook.xml'), 'xl/workbook.xml');
    const refs = common.elements(wbDoc, 'externalReference');
    const removedRids = new Set();
    for (const i of chosen) {
      const ref = refs[i];
      removedRids.add(list[i].rid);
      ref.parentNode.removeChild(ref);
    }
    for (const er of common.elements(wbDoc, 'externalReferences')) if (!common.elements(er, 'externalReference').length) er.parentNode.removeChild(er);
    let namesChanged = 0;
    for (const dn of common.elements(wbDoc, 'definedName')) {
      const text = dn.textContent || '';
      if ([...linkNumbers(text)].some((n) => numbers.has(n))) { dn.parentNode.removeChild(dn); namesChanged++; } else if (linkNumbers(text).size) dn.textContent = renumberLinks(text, renumber);
    }
    const wbRels = await relationships(zip, 'xl/workbook.xml');
    const relDoc = wbRels.length ? wbRels[0].doc : null;
    for (const r of wbRels) if (removedRids.has(r.id)) r.node.parentNode.removeChild(r.node);
    // The calculation chain lists formula cells; the spreadsheet program rebuilds it.
    if (converted && zip.file('xl/calcChain.xml')) {
      for (const r of wbRels) if (/calcChain$/.test(r.type) && r.node.parentNode) r.node.parentNode.removeChild(r.node);
      zip.remove('xl/calcChain.xml');
      await removeContentType(zip, 'xl/calcChain.xml');
    }
    if (relDoc) putPart(zip, 'xl/_rels/workbook.xml.rels', common.serializeXml(relDoc));
    putPart(zip, 'xl/workbook.xml', common.serializeXml(wbDoc));
    for (const i of chosen) {
      const part = list[i].part;
      if (!part) continue;
      zip.remove(part);
      zip.remove(relsName(part));
      await removeContentType(zip, part);
    }
    report.broken = [...chosen].sort().map((i) => ({index: i, target: list[i].target}));
    report.formulas_replaced_by_values = converted;
    if (namesChanged) report.defined_names_removed = namesChanged;
  }
  const out = await packageBytes(zip);
  report.bytes = common.writeAtomic(target, out, common.readIdentity(target));
  report.written = true;
  const after = await common.openPackage(target, out);
  report.links = (await externalLinks(after, file)).map((l) => ({index: l.index, target: l.target, exists: l.exists}));
  return report;
}

// ---- the guide ----

const GUIDE = {
  summary: 'Excel workbooks: read cells (sheet read), audit formulas (sheet check), edit with cells or operations (sheet apply), manage external links (sheet links), create from data (create --type xlsx). Every formula written is recomputed and its value cached.',
  topics: {
    cells: {
      summary: 'sheet apply --cells: a JSON array [{address, value | formula, style?}].',
      text: 'address is "B2" or "Sheet2!B2" (without a sheet: --sheet, else the first sheet). value is a number, text, boolean or null (null empties the cell); text starting with "=" is a formula, start it with "\'" to keep it as text. formula is the formula text. style takes the format_range properties. Example: [{"address": "A1", "value": "Total"}, {"address": "B1", "formula": "=SUM(B2:B9)", "style": {"bold": true}}]',
    },
    formulas: {
      summary: 'How formulas are kept and recomputed.',
      text: 'Formulas stay formulas. After every edit the formulas that can depend on the edited cells (and those holding no value) are recomputed by the built-in formula engine and their cached values written, so programs that read cached values see current numbers; every other formula keeps the value the file holds, byte for byte (formulas_recomputed counts the recomputed formulas given their values, formulas_uncached those left without one, formulas_kept the others). A recomputed formula the engine cannot compute as spreadsheet programs do (array formulas, table references without the table\'s name, with @, naming rows without a column, or this row outside the table\'s data rows, GETPIVOTDATA inside a larger formula, functions returning arrays, a value whose conventions differ among spreadsheet programs, or an error the file did not hold for it) is left uncached and the workbook is marked to be recomputed when it is opened (recalculate_on_open); formula_problems lists each with the reason. A formula that is one GETPIVOTDATA call keeps the value the file caches for it (pivot tables are not refreshed; formula_problems says so) and what reads it is computed from that value. Errors (#DIV/0!, #REF!, ...) and circular references are listed in formula_problems. Dates and times are cached as serial numbers in the date system of the workbook (1900, or 1904). In a 1904 workbook a formula whose value may depend on the date system (one that makes or reads a date, uses a date cell, or turns text into a number) is left uncached and the workbook is marked to be recomputed when it is opened; formula_problems lists each. References to other workbooks are computed from the values the workbook caches for its links (see links); a formula those values cannot serve is left uncached after an edit it depends on, and keeps its cached value in sheet links --update (listed in not_recomputed). Inserting or deleting rows, merging cells and adding, renaming or deleting sheets rewrite the references of every formula, and every formula is then recomputed. sheet check compares cached values with recomputed ones.',
    },
    editing: {
      summary: 'sheet apply --ops: a JSON array of operations, each {"op": name, ...fields}; fields "sheet" pick the sheet.',
      text: 'All operations are checked before anything is changed. By default any failure is an error and nothing is written; --best-effort skips failing operations and lists them; --stop-on-error keeps the operations before the first failure. --dry-run writes nothing. Without --out the workbook is replaced in place. Workbooks holding charts, pivot tables, external links or other content the editor cannot carry over are refused.',
      ops: Object.fromEntries(Object.entries(OPS).filter(([k]) => !['format_range'].includes(k))),
    },
    format_range: {
      summary: 'Number formats, bold/italic, fill and font colours, alignment of a range.',
      ops: {format_range: OPS.format_range},
    },
    links: {
      summary: 'sheet links: external workbook links.',
      text: 'sheet links <file> lists each link (index from 0, target, whether it exists inside the allowed folders, formulas using it). --update reads linked workbooks that lie inside the allowed folders, refreshes the values cached for the link and recomputes the formulas that use them and those reading these (formulas_recomputed; formulas_kept the others; not_recomputed lists those the link values cannot serve; formula_problems those left uncached, with recalculate_on_open). --break 0,1 replaces every formula using those links by its cached value and removes the links.',
    },
    reading: {
      summary: 'sheet read <file> [--sheet S] [--range A1:F30] [--cols A,C:E] [--max-rows N] [--where formula|error|empty|number|text] [--stats] [--formats].',
      text: 'Lists the sheets with their used range, then the cells of one sheet (address, value, formula, type). At most 200 rows by default ("truncated": true says more exist). --stats adds count, sum, min, max and mean per column; --formats adds number formats, fonts, fills, merged ranges, frozen panes and column widths.',
    },
    create: {
      summary: 'create --type xlsx --from data.json|data.csv [--header] [--decimal ,] --out P.',
      text: 'data.json is a 2-D array (one sheet) or {"sheets": [{"name": "Data", "rows": [[...], ...]}]}; a text starting with "=" is a formula. --header makes the first row bold, frozen and filtered. --decimal is the decimal separator of CSV numbers (with ",", fields are separated by ";").',
    },
  },
};

module.exports = {
  read, check, apply, links, GUIDE,
  // shared with sheet-create
  colName, recalcModel, deadlineNote, quoteSheet, checkSheetName,
  // what an edit caches (the formula cases' test computes its rows through it)
  recomputeChanged,
  // value and formula writes read and written without the workbook library (tests turn it off to
  // compare it with the library's path); what the library's model of a workbook is
  lightWrites: true, loadBook, unshareFormulas, bookModel, sheetParts,
  // formula text helpers
  shiftRows, renameSheetRefs, deletedSheetRefs, referencedSheets,
};
