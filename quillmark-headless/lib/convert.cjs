'use strict';
// Conversions between office formats and PDF through LibreOffice, a Word → Markdown converter and a
// PDF → Word converter of our own, and `create --type pdf` (any document LibreOffice opens → PDF).
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');
const office = require('./office.cjs');
const {detect} = require('./info.cjs');

// Source formats by family, and what each family converts to.
const FAMILY = {
  docx: 'text', odt: 'text', rtf: 'text', html: 'text', txt: 'text', doc: 'text', md: 'text',
  xlsx: 'sheet', ods: 'sheet', csv: 'sheet', xls: 'sheet',
  pptx: 'slides', odp: 'slides', ppt: 'slides',
  pdf: 'pdf',
};
const TARGETS = {
  text: ['pdf', 'docx', 'html'],
  sheet: ['pdf', 'xlsx', 'csv'],
  slides: ['pdf', 'pptx'],
  pdf: ['docx'],
};
const EXTENSION_FORMAT = {
  rtf: 'rtf', html: 'html', htm: 'html', xhtml: 'html', txt: 'txt', text: 'txt', md: 'md', markdown: 'md',
  csv: 'csv', doc: 'doc', xls: 'xls', ppt: 'ppt',
};
const LEGACY = {doc: 'doc', xls: 'xls', ppt: 'ppt'};
const PACKAGE_EXTENSIONS = new Set(['docx', 'xlsx', 'pptx', 'odt', 'ods', 'odp', 'zip']);

// The LibreOffice export for a target, by source family.
function exportFilter(family, to, sheetNumber) {
  switch (to) {
    case 'pdf': return 'pdf';
    case 'docx': return 'docx:MS Word 2007 XML';
    case 'html': return 'html:HTML (StarWriter)';
    case 'xlsx': return 'xlsx:Calc MS Excel 2007 XML';
    case 'pptx': return 'pptx:Impress MS PowerPoint 2007 XML';
    // comma, double quote, UTF-8, first line; cells as shown; the sheet by its number
    case 'csv': return `csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,${sheetNumber || 1}`;
    default: return common.fail('unsupported_conversion', `unsupported_conversion: ${family} → ${to}`);
  }
}

// The format of a source: by content for PDF and the packages, by extension for the text formats.
async function sourceFormat(file, password) {
  const found = await detect(file);
  const ext = path.extname(file).slice(1).toLowerCase();
  if (found.kind === 'ole') {
    if (found.encrypted) common.fail('password_not_supported', `${path.basename(file)} is an encrypted Office document; the engine cannot open it, save it without a password first`);
    if (LEGACY[ext]) return {format: LEGACY[ext]};
    common.fail('unsupported_conversion', `${path.basename(file)} is a binary Office file of unknown type`);
  }
  if (found.kind === 'pdf') {
    await checkPdfOpens(file, password);
    return {format: 'pdf'};
  }
  if (found.kind !== 'other') return {format: found.kind, zip: found.zip};
  if (EXTENSION_FORMAT[ext] && !found.zip) return {format: EXTENSION_FORMAT[ext], ext};
  // Not a format known by its content or name (a .docx that is no package lands here too).
  return {format: 'unknown', ext};
}

// LibreOffice cannot be handed a PDF password: a PDF that needs one to open is refused clearly.
async function checkPdfOpens(file, password) {
  const pdf = require('./pdf.cjs');
  let opened;
  try {
    opened = await pdf.openPdf(file, '');
  } catch (e) {
    if (e.code !== 'password_required') throw e;
    if (!password) throw e;
    const check = await pdf.openPdf(file, password);
    check.doc.destroy();
    common.fail('password_not_supported', `${path.basename(file)} needs a password to open, and LibreOffice cannot convert such a PDF; save an unprotected copy first`);
  }
  opened.doc.destroy();
}

// --sheet as a name or a 1-based number → the sheet number, against the workbook's sheet names.
async function sheetNumber(format, zip, sheet) {
  let names = null;
  if (format === 'xlsx') {
    const doc = common.parseXml(await common.readPart(zip, 'xl/workbook.xml'), 'xl/workbook.xml');
    names = Array.from(doc.getElementsByTagNameNS('*', 'sheet')).map((s) => s.getAttribute('name'));
  } else if (format === 'ods') {
    const xml = (await common.readPart(zip, 'content.xml')) || '';
    names = Array.from(xml.matchAll(/<table:table\b[^>]*?\btable:name="([^"]*)"/g)).map((m) => decodeEntities(m[1]));
  } else {
    names = ['Sheet1'];
  }
  if (sheet === undefined || sheet === true || String(sheet).trim() === '') return 1;
  const wanted = String(sheet).trim();
  const index = names.indexOf(wanted);
  if (index >= 0) return index + 1;
  if (/^\d+$/.test(wanted) && Number(wanted) >= 1 && Number(wanted) <= names.length) return Number(wanted);
  return common.fail('sheet_not_found', `no sheet "${wanted}"; the sheets are: ${names.join(', ')}`);
}

function decodeEntities(text) {
  return text.replace(/&(lt|gt|amp|quot|apos);/g, (_, e) => ({lt: '<', gt: '>', amp: '&', quot: '"', apos: "'"})[e]);
}

async function convert({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'source');
  const to = String(flags.to || '').trim().toLowerCase().replace(/^\./, '');
  if (!to) common.fail('missing_argument', 'convert needs --to pdf|docx|xlsx|pptx|md|html|csv');
  const {format, zip, ext} = await sourceFormat(file, flags.password);
  if (format === 'unknown') {
    common.fail('unsupported_conversion', `unsupported_conversion: ${ext ? `.${ext}` : 'unknown'} → ${to}; ${path.basename(file)} is not a document the engine recognises`);
  }
  const family = FAMILY[format];
  const allowed = family ? TARGETS[family].concat(format === 'docx' ? ['md'] : []) : [];
  if (!allowed.includes(to)) {
    const hint = allowed.length ? `; ${format} converts to ${allowed.join(', ')}` : '';
    common.fail('unsupported_conversion', `unsupported_conversion: ${format} → ${to}${hint}`);
  }
  const out = common.outputPath(flags.out, {force: !!flags.force});
  const answer = {file, from: format, to, out};
  if (to === 'md') {
    const markdown = await docxToMarkdown(zip);
    answer.bytes = common.writeAtomic(out, markdown);
    return answer;
  }
  if (format === 'pdf') {
    const {blocks, pages} = await pdfParagraphs(file);
    answer.bytes = common.writeAtomic(out, require('./docs-create.cjs').buildPackage(blocks, ''));
    answer.pages = pages;
    answer.paragraphs = blocks.length;
    return answer;
  }
  let filter;
  if (to === 'csv') {
    const number = await sheetNumber(format, zip, flags.sheet);
    answer.sheet = number;
    filter = exportFilter(family, to, number);
  } else {
    if (flags.sheet !== undefined) answer.note = '--sheet applies to csv output only and was not used';
    filter = exportFilter(family, to);
  }
  const result = await office.convertFile({
    input: file,
    target: filter,
    ext: to,
    sourceExt: format === 'md' ? 'txt' : format,
    what: `converting ${format} to ${to}`,
  });
  answer.bytes = common.writeAtomic(out, fs.readFileSync(result));
  return answer;
}

// create --type pdf --from <document>: any document LibreOffice opens becomes a PDF.
async function createPdf({flags}) {
  const file = common.inputPath(flags.from, 'source (--from)');
  const {format, ext} = await sourceFormat(file);
  if (format === 'pdf') common.fail('unsupported_conversion', 'unsupported_conversion: pdf → pdf; the source is already a PDF');
  const out = common.outputPath(flags.out, {force: !!flags.force});
  const result = await office.convertFile({
    input: file,
    target: 'pdf',
    ext: 'pdf',
    // Markdown and other plain text are laid out as text.
    sourceExt: format === 'md' ? 'txt' : format === 'unknown' ? (ext && !PACKAGE_EXTENSIONS.has(ext) ? ext : 'txt') : format,
    what: `making a PDF of ${path.basename(file)}`,
  });
  const bytes = common.writeAtomic(out, fs.readFileSync(result));
  return {type: 'pdf', from: file, source_format: format, out, bytes};
}

// ---- PDF → Word ----
// LibreOffice opens a PDF as a drawing (every line a text box), which no reader sees as body text. The
// text is taken with PDFium instead, line by line with its position, and the lines are joined back into
// paragraphs; each page after the first begins on a new page.

const CJK = /[\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/;

// The text lines of one page in reading order as PDFium gives them: {text, y (baseline), left, right, size}.
function pageLines(opened, index) {
  const {module} = opened;
  const page = opened.doc.getPage(index);
  const textPage = module._FPDFText_LoadPage(page.pageIdx);
  const buf = module.wasmExports.malloc(32);
  const lines = [];
  try {
    if (!textPage) return lines;
    const count = module._FPDFText_CountChars(textPage);
    let line = null;
    for (let i = 0; i < count; i++) {
      const code = module._FPDFText_GetUnicode(textPage, i);
      if (code === 13 || code === 10) {
        if (line) lines.push(line);
        line = null;
        continue;
      }
      if (code === 0) continue;
      const text = code > 0xffff ? String.fromCodePoint(code) : String.fromCharCode(code);
      module._FPDFText_GetCharOrigin(textPage, i, buf, buf + 8);
      const origin = new Float64Array(module.HEAPU8.buffer, buf, 2);
      const x = origin[0];
      const y = origin[1];
      module._FPDFText_GetCharBox(textPage, i, buf, buf + 8, buf + 16, buf + 24);
      const right = new Float64Array(module.HEAPU8.buffer, buf, 2)[1];
      if (!line) line = {text: '', y, left: x, right: x, size: module._FPDFText_GetFontSize(textPage, i)};
      line.text += text;
      if (text.trim()) line.right = Math.max(line.right, right);
    }
    if (line) lines.push(line);
  } finally {
    module.wasmExports.free(buf);
    if (textPage) module._FPDFText_ClosePage(textPage);
    module._FPDF_ClosePage(page.pageIdx);
  }
  return lines.filter((l) => l.text.trim());
}

// Where one paragraph ends and the next begins: a change of font size, a line that ends well short of
// the text's right edge, a wider gap than the document's line spacing, or an indented first line. The
// edges and the spacing are measured over the whole document, so a page with a few short lines is read
// by the same measure as the full pages.
function paragraphsOf(pages) {
  const all = pages.flat();
  if (!all.length) return pages.map(() => []);
  const leftEdge = Math.min(...all.map((l) => l.left));
  const rightEdge = Math.max(...all.map((l) => l.right));
  const width = Math.max(1, rightEdge - leftEdge);
  const full = (l) => l.right >= rightEdge - 0.15 * width;
  const sameSize = (a, b) => Math.abs(a.size - b.size) <= 0.5;
  // the line spacing inside paragraphs, in font sizes: the closest step after a full line
  let spacing = Infinity;
  for (const lines of pages) {
    for (let i = 1; i < lines.length; i++) {
      const a = lines[i - 1];
      const b = lines[i];
      if (full(a) && sameSize(a, b) && a.y > b.y) spacing = Math.min(spacing, (a.y - b.y) / Math.max(1, a.size));
    }
  }
  if (spacing === Infinity) spacing = 1.2;
  return pages.map((lines) => {
    if (!lines.length) return [];
    const paragraphs = [];
    let text = lines[0].text.trim();
    for (let i = 1; i < lines.length; i++) {
      const a = lines[i - 1];
      const b = lines[i];
      const step = (a.y - b.y) / Math.max(1, a.size);
      const next = b.text.trim();
      if (!sameSize(a, b) || !full(a) || step <= 0 || step > spacing * 1.25 + 0.1 || b.left > a.left + a.size) {
        paragraphs.push(text);
        text = next;
      } else if (/[\u00ad\u0002]$/.test(text)) {
        text = text.slice(0, -1) + next; // a hyphen that only broke the word
      } else if (CJK.test(text.slice(-1)) && CJK.test(next[0])) {
        text += next;
      } else {
        text += ` ${next}`;
      }
    }
    paragraphs.push(text);
    return paragraphs;
  });
}

// The paragraphs of a PDF as document blocks, and its page count.
async function pdfParagraphs(file) {
  const pdf = require('./pdf.cjs');
  const opened = await pdf.openPdf(file, '');
  try {
    const pages = opened.doc.getPageCount();
    const lines = [];
    for (let index = 0; index < pages; index++) lines.push(pageLines(opened, index));
    const blocks = [];
    for (const paragraphs of paragraphsOf(lines)) {
      paragraphs.forEach((text, i) => blocks.push({type: 'paragraph', inlines: [{text}], pageBreakBefore: i === 0 && blocks.length > 0}));
    }
    return {blocks, pages};
  } finally {
    opened.doc.destroy();
  }
}

// ---- Word → Markdown ----

function child(node, qname) {
  for (let c = node ? node.firstChild : null; c; c = c.nextSibling) if (c.nodeType === 1 && c.nodeName === qname) return c;
  return null;
}

function children(node, qname) {
  const out = [];
  for (let c = node ? node.firstChild : null; c; c = c.nextSibling) if (c.nodeType === 1 && (!qname || c.nodeName === qname)) out.push(c);
  return out;
}

function val(node) {
  return node ? node.getAttribute('w:val') : null;
}

// A toggle property (w:b, w:i) is on when present and not switched off by its value.
function isOn(node) {
  if (!node) return false;
  const v = val(node);
  return v === null || v === '' || !['0', 'false', 'off', 'none'].includes(v);
}

async function docxToMarkdown(zip) {
  const doc = common.parseXml(await common.readPart(zip, 'word/document.xml'), 'word/document.xml');
  const styles = await loadStyles(zip);
  const numbering = await loadNumbering(zip);
  const links = await loadLinks(zip);
  const context = {styles, numbering, links, counters: new Map()};
  const body = common.elements(doc, 'w:body')[0];
  const blocks = [];
  blockElements(body, (el) => {
    if (el.nodeName === 'w:p') {
      const block = paragraphBlock(el, context);
      if (block) blocks.push(block);
    } else if (el.nodeName === 'w:tbl') {
      context.counters.clear();
      blocks.push({kind: 'table', text: tableMarkdown(el, context)});
    }
  });
  let out = '';
  for (let i = 0; i < blocks.length; i++) {
    const block = blocks[i];
    if (i > 0) out += block.kind === 'list' && blocks[i - 1].kind === 'list' && block.list === blocks[i - 1].list ? '\n' : '\n\n';
    out += block.text;
  }
  return out ? out + '\n' : '';
}

// Paragraphs and tables of a body in order, looking through content controls.
function blockElements(node, visit) {
  for (const el of children(node)) {
    if (el.nodeName === 'w:p' || el.nodeName === 'w:tbl') visit(el);
    else if (el.nodeName === 'w:sdt') blockElements(child(el, 'w:sdtContent'), visit);
    else if (el.nodeName === 'w:customXml') blockElements(el, visit);
  }
}

async function loadStyles(zip) {
  const map = new Map();
  const xml = await common.readPart(zip, 'word/styles.xml');
  if (!xml) return map;
  const doc = common.parseXml(xml, 'word/styles.xml');
  for (const style of common.elements(doc, 'w:style')) {
    const pPr = child(style, 'w:pPr');
    const numPr = child(pPr, 'w:numPr');
    const outline = val(child(pPr, 'w:outlineLvl'));
    map.set(style.getAttribute('w:styleId'), {
      name: val(child(style, 'w:name')) || '',
      basedOn: val(child(style, 'w:basedOn')),
      outline: outline === null ? null : Number(outline),
      numId: numPr ? val(child(numPr, 'w:numId')) : null,
      ilvl: numPr ? val(child(numPr, 'w:ilvl')) : null,
    });
  }
  return map;
}

async function loadNumbering(zip) {
  const formats = new Map(); // numId → ilvl → numFmt
  const xml = await common.readPart(zip, 'word/numbering.xml');
  if (!xml) return formats;
  const doc = common.parseXml(xml, 'word/numbering.xml');
  const abstract = new Map();
  for (const a of common.elements(doc, 'w:abstractNum')) {
    const levels = new Map();
    for (const lvl of children(a, 'w:lvl')) levels.set(lvl.getAttribute('w:ilvl'), val(child(lvl, 'w:numFmt')) || 'decimal');
    abstract.set(a.getAttribute('w:abstractNumId'), levels);
  }
  for (const num of common.elements(doc, 'w:num')) {
    formats.set(num.getAttribute('w:numId'), abstract.get(val(child(num, 'w:abstractNumId'))) || new Map());
  }
  return formats;
}

async function loadLinks(zip) {
  const map = new Map();
  const xml = await common.readPart(zip, 'word/_rels/document.xml.rels');
  if (!xml) return map;
  const doc = common.parseXml(xml, 'word/_rels/document.xml.rels');
  for (const rel of Array.from(doc.getElementsByTagNameNS('*', 'Relationship'))) {
    if (rel.getAttribute('TargetMode') === 'External') map.set(rel.getAttribute('Id'), rel.getAttribute('Target'));
  }
  return map;
}

// The style chain of a paragraph style, nearest first (bounded against loops).
function styleChain(styles, id) {
  const chain = [];
  for (let i = 0; id && i < 20; i++) {
    const style = styles.get(id);
    if (!style) break;
    chain.push(style);
    id = style.basedOn;
  }
  return chain;
}

function headingLevel(pPr, chain) {
  const own = val(child(pPr, 'w:outlineLvl'));
  if (own !== null && Number(own) < 9) return Math.min(6, Number(own) + 1);
  for (const style of chain) {
    const m = /^heading\s*(\d)$/i.exec(style.name);
    if (m) return Math.min(6, Number(m[1]));
    if (/^title$/i.test(style.name)) return 1;
    if (style.outline !== null && style.outline < 9) return Math.min(6, style.outline + 1);
  }
  return 0;
}

function listInfo(pPr, chain, context) {
  let numId = null;
  let ilvl = null;
  const numPr = child(pPr, 'w:numPr');
  if (numPr) {
    numId = val(child(numPr, 'w:numId'));
    ilvl = val(child(numPr, 'w:ilvl'));
  }
  for (const style of chain) {
    if (numId === null && style.numId !== null) numId = style.numId;
    if (ilvl === null && style.ilvl !== null) ilvl = style.ilvl;
  }
  const level = Math.max(0, Math.min(8, Number(ilvl || 0)));
  if (numId !== null && numId !== '0') {
    const fmt = (context.numbering.get(numId) || new Map()).get(String(level));
    return {numId, level, ordered: fmt ? fmt !== 'bullet' && fmt !== 'none' : !chain.some((s) => /bullet/i.test(s.name))};
  }
  for (const style of chain) {
    if (/^list bullet/i.test(style.name)) return {numId: style.name, level, ordered: false};
    if (/^list number/i.test(style.name)) return {numId: style.name, level, ordered: true};
  }
  return null;
}

function paragraphBlock(p, context) {
  const pPr = child(p, 'w:pPr');
  const chain = styleChain(context.styles, val(child(pPr, 'w:pStyle')));
  const text = inlineMarkdown(p, context).trim();
  const level = headingLevel(pPr, chain);
  if (level) {
    context.counters.clear();
    return text ? {kind: 'heading', text: `${'#'.repeat(level)} ${text}`} : null;
  }
  const list = listInfo(pPr, chain, context);
  if (list) {
    let marker = '-';
    if (list.ordered) {
      const key = `${list.numId}`;
      const counts = context.counters.get(key) || [];
      counts[list.level] = (counts[list.level] || 0) + 1;
      counts.length = list.level + 1; // deeper levels start again
      context.counters.set(key, counts);
      marker = `${counts[list.level]}.`;
    }
    return {kind: 'list', list: list.numId, text: `${'   '.repeat(list.level)}${marker} ${text}`};
  }
  context.counters.clear();
  if (!text) return null;
  return {kind: 'paragraph', text: escapeLineStart(text)};
}

// Text that would read as Markdown syntax at the start of a line is escaped.
function escapeLineStart(text) {
  return text.replace(/^(#{1,6}\s|[-+>]\s|\d+[.)]\s)/, '\\$1');
}

function escapeInline(text) {
  return text.replace(/([\\`*_[\]<])/g, '\\$1');
}

// The runs of a paragraph as Markdown: runs of the same look merged, then bold/italic marks put
// around them with surrounding white space kept outside the marks.
function inlineMarkdown(p, context) {
  const pieces = [];
  collectRuns(p, context, null, pieces);
  const merged = [];
  for (const piece of pieces) {
    const last = merged[merged.length - 1];
    if (last && last.bold === piece.bold && last.italic === piece.italic && last.link === piece.link) last.text += piece.text;
    else merged.push({...piece});
  }
  return merged.map((piece) => {
    let text = piece.text;
    const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text);
    let core = m[2];
    if (core && (piece.bold || piece.italic)) {
      const mark = piece.bold && piece.italic ? '***' : piece.bold ? '**' : '*';
      core = `${mark}${core}${mark}`;
    }
    text = m[1] + core + m[3];
    if (piece.link && m[2]) text = `${m[1]}[${core}](${piece.link.replace(/[()\s]/g, encodeURIComponent)})${m[3]}`;
    return text;
  }).join('');
}

function collectRuns(node, context, link, pieces) {
  for (const el of children(node)) {
    switch (el.nodeName) {
      case 'w:r': {
        const rPr = child(el, 'w:rPr');
        const rStyle = val(child(rPr, 'w:rStyle')) || '';
        const bold = isOn(child(rPr, 'w:b')) || /^strong$/i.test(rStyle);
        const italic = isOn(child(rPr, 'w:i')) || /^emphasis$/i.test(rStyle);
        let text = '';
        for (const part of children(el)) {
          if (part.nodeName === 'w:t') text += escapeInline(part.textContent);
          else if (part.nodeName === 'w:tab') text += ' ';
          else if (part.nodeName === 'w:br' || part.nodeName === 'w:cr') text += context.inTable ? '<br>' : '  \n';
          else if (part.nodeName === 'w:noBreakHyphen') text += '-';
        }
        if (text) pieces.push({text, bold, italic, link});
        break;
      }
      case 'w:hyperlink': {
        const id = el.getAttribute('r:id');
        collectRuns(el, context, (id && context.links.get(id)) || link, pieces);
        break;
      }
      case 'w:ins': case 'w:smartTag': case 'w:customXml': case 'w:fldSimple': case 'w:moveTo':
        collectRuns(el, context, link, pieces);
        break;
      case 'w:sdt':
        collectRuns(child(el, 'w:sdtContent'), context, link, pieces);
        break;
      default:
        break; // deletions, properties, bookmarks, drawings
    }
  }
}

function tableMarkdown(tbl, context) {
  const rows = [];
  for (const tr of children(tbl, 'w:tr')) {
    const cells = [];
    for (const tc of children(tr, 'w:tc')) {
      const texts = [];
      const inner = {...context, inTable: true, counters: new Map()};
      blockElements(tc, (el) => {
        if (el.nodeName === 'w:p') {
          const t = inlineMarkdown(el, inner).trim();
          if (t) texts.push(t);
        } else {
          // a nested table is flattened to its text
          for (const p of common.elements(el, 'w:p')) {
            const t = inlineMarkdown(p, inner).trim();
            if (t) texts.push(t);
          }
        }
      });
      cells.push(texts.join('<br>').replace(/\|/g, '\\|').replace(/\n/g, ' '));
      const span = Number(val(child(child(tc, 'w:tcPr'), 'w:gridSpan')) || 1);
      for (let i = 1; i < span && i < 64; i++) cells.push('');
    }
    rows.push(cells);
  }
  if (!rows.length) return '';
  const width = common.widestRow(rows, 1);
  const line = (cells) => `| ${Array.from({length: width}, (_, i) => cells[i] || '').join(' | ')} |`;
  const out = [line(rows[0]), `| ${Array.from({length: width}, () => '---').join(' | ')} |`];
  for (const row of rows.slice(1)) out.push(line(row));
  return out.join('\n');
}

module.exports = {convert, createPdf, docxToMarkdown};
