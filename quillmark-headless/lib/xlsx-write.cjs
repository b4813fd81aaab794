'use strict';
// Workbook XML written directly: the cells of a sheet part and a whole new workbook package. Used where
// a workbook is made or edited cell by cell, without building a document model first.
//
//   const bytes = workbookPackage([{name: 'Data', rows: [[1, 'x', '=A1*2']], results: new Map(), widths: []}],
//     {header: true});
const {zipBuffer} = require('./zip-write.cjs');
const {colName, OOXML, widestRow} = require('./common.cjs');

const MAIN_NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const {R: REL_NS, PKG_REL: PKG_REL_NS, XML_HEAD} = OOXML;

// Characters XML 1.0 cannot carry are written as the spreadsheet escape "_xHHHH_" (and a text that
// looks like such an escape has its underscore escaped).
function escapeText(text) {
  return String(text).replace(/_(x[0-9A-Fa-f]{4}_)/g, '_x005F_$1').replace(/[&<>\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, (ch) => {
    if (ch === '&') return '&amp;';
    if (ch === '<') return '&lt;';
    if (ch === '>') return '&gt;';
    return `_x${ch.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}_`;
  });
}

function escapeAttr(text) {
  return escapeText(text).replace(/"/g, '&quot;');
}

function numberText(v) {
  return String(v);
}

// The XML of one cell. cell: {row, col, value} (number, boolean or text) or {row, col, formula, result?:
// {type, value}}; `style` is the index of its cell format (0 or absent: none); `strings` (optional) turns
// text values into shared strings, else they are written inline.
function cellXml(cell, style, strings) {
  const ref = colName(cell.col) + cell.row;
  const s = style ? ` s="${style}"` : '';
  if (cell.formula !== undefined) {
    const f = `<f>${escapeText(cell.formula)}</f>`;
    const r = cell.result;
    if (!r) return `<c r="${ref}"${s}>${f}</c>`;
    switch (r.type) {
      case 'number': return `<c r="${ref}"${s}>${f}<v>${numberText(r.value)}</v></c>`;
      case 'boolean': return `<c r="${ref}"${s} t="b">${f}<v>${r.value ? 1 : 0}</v></c>`;
      case 'error': return `<c r="${ref}"${s} t="e">${f}<v>${escapeText(r.value)}</v></c>`;
      default: return `<c r="${ref}"${s} t="str">${f}<v>${escapeText(r.value)}</v></c>`;
    }
  }
  const v = cell.value;
  if (v === null || v === undefined) return style ? `<c r="${ref}"${s}/>` : '';
  if (typeof v === 'number') return `<c r="${ref}"${s}><v>${numberText(v)}</v></c>`;
  if (typeof v === 'boolean') return `<c r="${ref}"${s} t="b"><v>${v ? 1 : 0}</v></c>`;
  const text = String(v);
  const space = /^\s|\s$/.test(text) ? ' xml:space="preserve"' : '';
  if (strings) return `<c r="${ref}"${s} t="s"><v>${strings.index(text)}</v></c>`;
  return `<c r="${ref}"${s} t="inlineStr"><is><t${space}>${escapeText(text)}</t></is></c>`;
}

class SharedStrings {
  constructor() {
    this.map = new Map();
    this.list = [];
    this.count = 0;
  }

  index(text) {
    this.count++;
    let i = this.map.get(text);
    if (i === undefined) {
      i = this.list.length;
      this.map.set(text, i);
      this.list.push(text);
    }
    return i;
  }

  xml() {
    const items = this.list.map((t) => `<si><t${/^\s|\s$/.test(t) ? ' xml:space="preserve"' : ''}>${escapeText(t)}</t></si>`);
    return `${XML_HEAD}<sst xmlns="${MAIN_NS}" count="${this.count}" uniqueCount="${this.list.length}">${items.join('')}</sst>`;
  }
}

// A cell's place in a sheet as one number.
function cellKey(row, col) {
  return (row - 1) * 16384 + (col - 1);
}

// The sheet part of {rows: [[value | "=formula" | "'=text"]], results: Map cellKey -> {type, value},
// widths}.
function sheetXml(s, header, strings) {
  let maxCol = 0;
  let lastRow = 0;
  const body = [];
  s.rows.forEach((row, ri) => {
    const r = ri + 1;
    const parts = [];
    row.forEach((v, ci) => {
      if (v === null || v === undefined || v === '') return;
      const c = ci + 1;
      const style = header && r === 1 ? 1 : 0;
      let xml;
      if (typeof v === 'number' && !style) xml = `<c r="${colName(c)}${r}"><v>${numberText(v)}</v></c>`;
      else if (typeof v === 'string' && v.startsWith('=') && v.length > 1) xml = cellXml({row: r, col: c, formula: v.slice(1), result: s.results.get(cellKey(r, c))}, style, strings);
      else xml = cellXml({row: r, col: c, value: typeof v === 'string' && v.startsWith("'=") ? v.slice(1) : v}, style, strings);
      parts.push(xml);
      if (c > maxCol) maxCol = c;
    });
    if (parts.length) {
      body.push(`<row r="${r}">${parts.join('')}</row>`);
      lastRow = r;
    }
  });
  const dimension = lastRow ? `A1:${colName(Math.max(1, maxCol))}${lastRow}` : 'A1';
  const out = [`${XML_HEAD}<worksheet xmlns="${MAIN_NS}" xmlns:r="${REL_NS}"><dimension ref="${dimension}"/>`];
  if (header && s.rows.length) {
    out.push('<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>' +
      '<selection pane="bottomLeft" activeCell="A2" sqref="A2"/></sheetView></sheetViews>');
  } else {
    out.push('<sheetViews><sheetView workbookViewId="0"/></sheetViews>');
  }
  out.push('<sheetFormatPr defaultRowHeight="15"/>');
  const cols = [];
  (s.widths || []).forEach((w, c) => { if (w > 8) cols.push(`<col min="${c}" max="${c}" width="${w + 2}" customWidth="1"/>`); });
  if (cols.length) out.push(`<cols>${cols.join('')}</cols>`);
  out.push('<sheetData>', body.join(''), '</sheetData>');
  if (header && s.rows.length) out.push(`<autoFilter ref="${filterRange(s)}"/>`);
  out.push('<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>');
  return out.join('');
}

function filterRange(s) {
  const width = widestRow(s.rows, 1);
  return `A1:${colName(width)}${Math.max(1, s.rows.length)}`;
}

const STYLES = `${XML_HEAD}<styleSheet xmlns="${MAIN_NS}">` +
  '<fonts count="2"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font>' +
  '<font><b/><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>' +
  '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>' +
  '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
  '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
  '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
  '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>' +
  '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>';

// A new workbook package from sheets [{name, rows, results, widths}] (see sheetXml).
function workbookPackage(sheets, {header = false, recalcOnOpen = false} = {}) {
  const strings = new SharedStrings();
  const sheetParts = sheets.map((s) => sheetXml(s, header, strings));
  const names = header
    ? sheets.map((s, i) => (s.rows.length ? `<definedName name="_xlnm._FilterDatabase" localSheetId="${i}" hidden="1">'${escapeText(s.name.replace(/'/g, "''"))}'!$A$1:$${filterRange(s).split(':')[1].replace(/(\d+)$/, '$$$1')}</definedName>` : '')).join('')
    : '';
  const workbook = `${XML_HEAD}<workbook xmlns="${MAIN_NS}" xmlns:r="${REL_NS}"><bookViews><workbookView/></bookViews><sheets>` +
    sheets.map((s, i) => `<sheet name="${escapeAttr(s.name)}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('') +
    `</sheets>${names ? `<definedNames>${names}</definedNames>` : ''}<calcPr calcId="191029"${recalcOnOpen ? ' fullCalcOnLoad="1"' : ''}/></workbook>`;
  const n = sheets.length;
  const wbRels = `${XML_HEAD}<Relationships xmlns="${PKG_REL_NS}">` +
    sheets.map((s, i) => `<Relationship Id="rId${i + 1}" Type="${REL_NS}/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join('') +
    `<Relationship Id="rId${n + 1}" Type="${REL_NS}/styles" Target="styles.xml"/>` +
    (strings.list.length ? `<Relationship Id="rId${n + 2}" Type="${REL_NS}/sharedStrings" Target="sharedStrings.xml"/>` : '') +
    '</Relationships>';
  const ct = 'application/vnd.openxmlformats-officedocument.spreadsheetml';
  const types = `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    `<Override PartName="/xl/workbook.xml" ContentType="${ct}.sheet.main+xml"/>` +
    sheets.map((s, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="${ct}.worksheet+xml"/>`).join('') +
    `<Override PartName="/xl/styles.xml" ContentType="${ct}.styles+xml"/>` +
    (strings.list.length ? `<Override PartName="/xl/sharedStrings.xml" ContentType="${ct}.sharedStrings+xml"/>` : '') +
    '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>' +
    '<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>' +
    '</Types>';
  const rootRels = `${XML_HEAD}<Relationships xmlns="${PKG_REL_NS}">` +
    `<Relationship Id="rId1" Type="${REL_NS}/officeDocument" Target="xl/workbook.xml"/>` +
    '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>' +
    `<Relationship Id="rId3" Type="${REL_NS}/extended-properties" Target="docProps/app.xml"/></Relationships>`;
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  const core = `${XML_HEAD}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" ` +
    'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">' +
    `<dcterms:created xsi:type="dcterms:W3CDTF">${now}</dcterms:created><dcterms:modified xsi:type="dcterms:W3CDTF">${now}</dcterms:modified></cp:coreProperties>`;
  const app = `${XML_HEAD}<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Quillmark</Application></Properties>`;
  const entries = [
    {name: '[Content_Types].xml', data: types},
    {name: '_rels/.rels', data: rootRels},
    {name: 'docProps/core.xml', data: core},
    {name: 'docProps/app.xml', data: app},
    {name: 'xl/workbook.xml', data: workbook},
    {name: 'xl/_rels/workbook.xml.rels', data: wbRels},
    {name: 'xl/styles.xml', data: STYLES},
    ...sheetParts.map((x, i) => ({name: `xl/worksheets/sheet${i + 1}.xml`, data: x})),
  ];
  if (strings.list.length) entries.push({name: 'xl/sharedStrings.xml', data: strings.xml()});
  return zipBuffer(entries);
}

module.exports = {workbookPackage, cellXml, cellKey, escapeText, escapeAttr};
