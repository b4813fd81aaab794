'use strict';
// Fills {{key}} placeholders (dotted keys reach into nested objects) in .docx, .xlsx and .pptx templates,
// repeats a .docx template once per record for a mail merge, and joins PDF files after a PDF template.
// A placeholder split over several formatting runs is found on the joined text of its paragraph (or
// cell) and written into the run where it starts.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');
const docs = require('./docs.cjs');

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_$\u00c0-\uffff][\w$.\- \u00c0-\uffff]*?)\s*\}\}/g;

function lookup(data, key) {
  let v = data;
  for (const part of key.split('.')) {
    if (v === null || typeof v !== 'object' || !Object.prototype.hasOwnProperty.call(v, part)) return undefined;
    v = v[part];
  }
  if (v === null) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// Replaces placeholders over a list of text nodes that read as one text; returns nothing, records
// unresolved keys and counts in `stats`.
function fillNodes(nodes, data, stats) {
  const texts = nodes.map((n) => n.textContent);
  const joined = texts.join('');
  if (!joined.includes('{{')) return;
  const matches = [...joined.matchAll(PLACEHOLDER)];
  for (const m of matches.reverse()) {
    const key = m[1].trim();
    const value = lookup(data, key);
    if (value === undefined) {
      stats.unresolved.add(key);
      continue;
    }
    stats.filled++;
    const start = m.index;
    const end = m.index + m[0].length;
    let pos = 0;
    let first = -1;
    for (let i = 0; i < texts.length; i++) {
      const a = pos;
      const b = pos + texts[i].length;
      if (b > start && a < end) {
        const from = Math.max(start, a) - a;
        const to = Math.min(end, b) - a;
        if (first < 0) {
          first = i;
          texts[i] = texts[i].slice(0, from) + value + texts[i].slice(to);
        } else {
          texts[i] = texts[i].slice(0, from) + texts[i].slice(to);
        }
      }
      pos = b;
    }
  }
  nodes.forEach((n, i) => {
    if (n.textContent !== texts[i]) {
      n.textContent = texts[i];
      if (n.nodeName === 'w:t') n.setAttribute('xml:space', 'preserve');
    }
  });
}

// ---- Word

function fillWordTree(root, data, stats) {
  const paras = root.nodeName === 'w:p' ? [root, ...common.elements(root, 'w:p')] : common.elements(root, 'w:p');
  for (const p of paras) {
    const nodes = docs.atoms(p).filter((a) => a.node.nodeName === 'w:t').map((a) => a.node);
    fillNodes(nodes, data, stats);
  }
}

async function mergeDocx(zip, data, stats) {
  const {doc, body} = await loadWord(zip);
  const shared = {...data};
  delete shared.records;
  if (Array.isArray(data.records)) {
    if (!data.records.length) common.fail('invalid_data', '"records" is empty; give at least one record');
    const template = docs.kids(body).filter((c) => c.nodeName !== 'w:sectPr');
    const sectPr = docs.kid(body, 'w:sectPr');
    for (const c of template) body.removeChild(c);
    data.records.forEach((record, i) => {
      if (!record || typeof record !== 'object' || Array.isArray(record)) common.fail('invalid_data', `record ${i} must be a JSON object`);
      if (i > 0) {
        const br = docs.wEl(doc, 'br', {type: 'page'});
        body.insertBefore(docs.wEl(doc, 'p', {}, [docs.wEl(doc, 'r', {}, [br])]), sectPr);
      }
      const values = {...shared, ...record};
      for (const node of template) {
        const copy = node.cloneNode(true);
        fillWordTree(copy, values, stats);
        body.insertBefore(copy, sectPr);
      }
    });
    stats.records = data.records.length;
  } else {
    fillWordTree(body, shared, stats);
  }
  const dirty = new Map([[docs.DOC_PART, doc]]);
  for (const name of Object.keys(zip.files).filter((n) => /^word\/(header\d*|footer\d*|footnotes|endnotes)\.xml$/.test(n))) {
    const part = await docs.loadPart(zip, name);
    const before = stats.filled;
    fillWordTree(part.documentElement, shared, stats);
    if (stats.filled !== before) dirty.set(name, part);
  }
  for (const [name, d] of dirty) zip.file(name, docs.serialize(d), {createFolders: false});
}

async function loadWord(zip) {
  const xml = await common.readPart(zip, docs.DOC_PART);
  if (xml === null) common.fail('not_a_word_document', 'the template has no word/document.xml');
  const doc = common.parseXml(xml, docs.DOC_PART);
  return {doc, body: doc.getElementsByTagName('w:body')[0]};
}

// ---- Excel

async function mergeXlsx(zip, data, stats) {
  const names = Object.keys(zip.files).filter((n) => n === 'xl/sharedStrings.xml' || /^xl\/worksheets\/sheet[^/]*\.xml$/.test(n));
  for (const name of names) {
    const xml = await common.readPart(zip, name);
    if (!xml.includes('{{')) continue;
    const doc = common.parseXml(xml, name);
    const before = stats.filled;
    const holders = name.endsWith('sharedStrings.xml') ? common.elements(doc, 'si') : common.elements(doc, 'is');
    for (const h of holders) fillNodes(common.elements(h, 't').filter((t) => t.parentNode.nodeName !== 'rPh'), data, stats);
    for (const tag of ['oddHeader', 'oddFooter', 'evenHeader', 'evenFooter', 'firstHeader', 'firstFooter']) {
      for (const el of common.elements(doc, tag)) fillNodes([el], data, stats);
    }
    if (stats.filled !== before) zip.file(name, docs.serialize(doc), {createFolders: false});
  }
}

// ---- PowerPoint

async function mergePptx(zip, data, stats) {
  const names = Object.keys(zip.files).filter((n) => /^ppt\/(slides|notesSlides)\/[^/]+\.xml$/.test(n));
  for (const name of names) {
    const xml = await common.readPart(zip, name);
    if (!xml.includes('{{')) continue;
    const doc = common.parseXml(xml, name);
    const before = stats.filled;
    for (const p of common.elements(doc, 'a:p')) fillNodes(common.elements(p, 'a:t'), data, stats);
    if (stats.filled !== before) zip.file(name, docs.serialize(doc), {createFolders: false});
  }
}

// ---- PDF

async function mergePdf(template, data, stats) {
  const {PDFDocument} = require('pdf-lib');
  const load = async (file, label) => {
    try {
      const bytes = common.readBounded(file);
      await require('./pdf.cjs').checkPdfStreams(bytes, label);
      return await PDFDocument.load(bytes, {updateMetadata: false});
    } catch (e) {
      if (e instanceof common.EngineError) throw e;
      if (/encrypt/i.test(e.message)) common.fail('encrypted_pdf', `${label} is encrypted; decrypt it first`);
      return common.fail('damaged_file', `${label} is not a readable PDF: ${e.message}`);
    }
  };
  const out = await load(template, path.basename(template));
  const list = data.append === undefined ? [] : data.append;
  if (!Array.isArray(list) || list.some((x) => typeof x !== 'string')) common.fail('invalid_data', '"append" must be an array of PDF paths');
  const files = list.map((p) => common.inputPath(p, 'PDF to append'));
  stats.pages = {template: out.getPageCount(), appended: []};
  for (const [i, file] of files.entries()) {
    const src = await load(file, list[i]);
    const pages = await out.copyPages(src, src.getPageIndices());
    for (const p of pages) out.addPage(p);
    stats.pages.appended.push({file: list[i], pages: pages.length});
  }
  stats.pages.total = out.getPageCount();
  return Buffer.from(await out.save());
}

async function merge({positionals, flags}) {
  const template = common.inputPath(positionals[0], 'template');
  if (flags.data === undefined || flags.data === true) common.fail('missing_argument', 'merge needs --data <file.json> (a JSON object)');
  const dataFile = common.inputPath(flags.data, 'data');
  let data;
  try {
    data = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
  } catch (e) {
    common.fail('invalid_data', `the data file is not valid JSON: ${e.message}`);
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) common.fail('invalid_data', 'the data must be a JSON object of keys and values');
  if (flags.out === undefined || flags.out === true) common.fail('missing_argument', 'the output path (--out) is required');
  const target = common.outputPath(flags.out, {force: !!flags.force});
  const ext = path.extname(template).toLowerCase();
  const kinds = {'.docx': 'docx', '.docm': 'docx', '.dotx': 'docx', '.xlsx': 'xlsx', '.xlsm': 'xlsx', '.pptx': 'pptx', '.pdf': 'pdf'};
  const kind = kinds[ext];
  if (!kind) common.fail('unsupported_format', `merge takes a .docx, .xlsx, .pptx or .pdf template, got "${ext || path.basename(template)}"`);
  const outExt = path.extname(target).toLowerCase();
  if (kinds[outExt] !== kind) common.fail('invalid_argument', `--out must be a ${kind} file like the template, got "${path.basename(target)}"`);
  if (Array.isArray(data.records) && kind !== 'docx') common.fail('invalid_data', '"records" (mail merge) works with .docx templates only');
  if (data.append !== undefined && kind !== 'pdf') common.fail('invalid_data', '"append" (joining PDFs) works with .pdf templates only');
  const stats = {filled: 0, unresolved: new Set()};
  let bytes;
  if (kind === 'pdf') {
    bytes = await mergePdf(template, data, stats);
  } else {
    const zip = await common.openPackage(template);
    if (kind === 'docx') await mergeDocx(zip, data, stats);
    else if (kind === 'xlsx') await mergeXlsx(zip, data, stats);
    else await mergePptx(zip, data, stats);
    if (kind === 'docx' && ext === '.dotx') {
      const ct = await common.readPart(zip, '[Content_Types].xml');
      zip.file('[Content_Types].xml', ct.replace('wordprocessingml.template.main+xml', 'wordprocessingml.document.main+xml'));
    }
    const unresolved = [...stats.unresolved].sort();
    if (flags.strict && unresolved.length) common.fail('unresolved_placeholders', `no value for ${unresolved.map((k) => `{{${k}}}`).join(', ')}; nothing was written`, {unresolved});
    bytes = await zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE'});
  }
  const size = common.writeAtomic(target, bytes, common.readIdentity(target));
  const answer = {template: positionals[0], out: flags.out, kind, bytes: size, filled: stats.filled, unresolved: [...stats.unresolved].sort()};
  if (stats.records) answer.records = stats.records;
  if (stats.pages) answer.pages = stats.pages;
  return answer;
}

module.exports = {merge};
