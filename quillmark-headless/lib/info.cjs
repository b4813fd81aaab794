'use strict';
// What a file is, judged by its content: its kind, size, counts, core properties and whether it is
// encrypted. `detect` is shared with convert and render.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');

const OLE_MAGIC = Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]);
const ODF_KINDS = {
  'application/vnd.oasis.opendocument.text': 'odt',
  'application/vnd.oasis.opendocument.spreadsheet': 'ods',
  'application/vnd.oasis.opendocument.presentation': 'odp',
};

// {kind, zip?, mimetype?, encrypted?}: kind is docx, xlsx, pptx, pdf, odt, ods, odp, ole or other.
async function detect(file) {
  const fd = fs.openSync(file, 'r');
  const head = Buffer.alloc(1024);
  let n;
  try {
    n = fs.readSync(fd, head, 0, head.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  const start = head.subarray(0, n);
  if (start.includes(Buffer.from('%PDF-'))) return {kind: 'pdf'};
  if (n >= 8 && start.subarray(0, 8).equals(OLE_MAGIC)) {
    // An OLE container: an encrypted OOXML document keeps its package in an "EncryptionInfo" stream.
    const bytes = fs.readFileSync(file);
    const encrypted = bytes.includes(Buffer.from('EncryptionInfo', 'utf16le'));
    return {kind: 'ole', encrypted};
  }
  if (n >= 4 && start.readUInt32LE(0) === 0x04034b50) {
    const zip = await common.openPackage(file);
    if (zip.file('word/document.xml')) return {kind: 'docx', zip};
    if (zip.file('xl/workbook.xml')) return {kind: 'xlsx', zip};
    if (zip.file('ppt/presentation.xml')) return {kind: 'pptx', zip};
    const mimetype = zip.file('mimetype') ? (await zip.file('mimetype').async('string')).trim() : null;
    if (mimetype && ODF_KINDS[mimetype]) return {kind: ODF_KINDS[mimetype], zip, mimetype};
    return {kind: 'other', zip, ...(mimetype ? {mimetype} : {})};
  }
  return {kind: 'other'};
}

function directChildren(node, qname) {
  const out = [];
  for (let c = node ? node.firstChild : null; c; c = c.nextSibling) {
    if (c.nodeType === 1 && c.nodeName === qname) out.push(c);
  }
  return out;
}

function firstText(doc, qname) {
  const el = common.elements(doc, qname)[0];
  const text = el ? el.textContent.trim() : '';
  return text || null;
}

async function coreProperties(zip) {
  const xml = await common.readPart(zip, 'docProps/core.xml');
  const props = {title: null, creator: null, created: null, modified: null};
  if (!xml) return props;
  const doc = common.parseXml(xml, 'docProps/core.xml');
  props.title = firstText(doc, 'dc:title');
  props.creator = firstText(doc, 'dc:creator');
  props.created = firstText(doc, 'dcterms:created');
  props.modified = firstText(doc, 'dcterms:modified');
  return props;
}

async function odfProperties(zip) {
  const props = {title: null, creator: null, created: null, modified: null};
  const xml = await common.readPart(zip, 'meta.xml');
  if (!xml) return props;
  const doc = common.parseXml(xml, 'meta.xml');
  props.title = firstText(doc, 'dc:title');
  props.creator = firstText(doc, 'meta:initial-creator') || firstText(doc, 'dc:creator');
  props.created = firstText(doc, 'meta:creation-date');
  props.modified = firstText(doc, 'dc:date');
  return props;
}

async function counts(kind, zip) {
  if (kind === 'docx') {
    const doc = common.parseXml(await common.readPart(zip, 'word/document.xml'), 'word/document.xml');
    const body = common.elements(doc, 'w:body')[0];
    return {paragraphs: directChildren(body, 'w:p').length, tables: directChildren(body, 'w:tbl').length};
  }
  if (kind === 'xlsx') {
    const doc = common.parseXml(await common.readPart(zip, 'xl/workbook.xml'), 'xl/workbook.xml');
    const names = Array.from(doc.getElementsByTagNameNS('*', 'sheet')).map((s) => s.getAttribute('name'));
    return {sheets: names.length, sheet_names: names.slice(0, 200)};
  }
  if (kind === 'pptx') {
    const doc = common.parseXml(await common.readPart(zip, 'ppt/presentation.xml'), 'ppt/presentation.xml');
    return {slides: common.elements(doc, 'p:sldId').length};
  }
  return {};
}

async function info({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'input');
  const size = fs.statSync(file).size;
  const found = await detect(file);
  const answer = {file, name: path.basename(file), kind: found.kind === 'ole' ? 'other' : found.kind, size};
  if (found.kind === 'pdf') {
    const pdf = require('./pdf.cjs');
    let opened;
    try {
      opened = await pdf.openPdf(file, flags.password);
    } catch (e) {
      // An encrypted PDF without its password is still described, as encrypted.
      if (e.code === 'password_required') return {...answer, encrypted: true, counts: null, properties: null, note: e.message};
      throw e;
    }
    try {
      answer.encrypted = opened.encrypted;
      answer.counts = {pages: opened.doc.getPageCount()};
      answer.properties = {
        title: pdf.metaText(opened, 'Title'),
        creator: pdf.metaText(opened, 'Author'),
        created: pdf.pdfDate(pdf.metaText(opened, 'CreationDate')),
        modified: pdf.pdfDate(pdf.metaText(opened, 'ModDate')),
      };
    } finally {
      opened.doc.destroy();
    }
    return answer;
  }
  if (found.kind === 'ole') {
    answer.encrypted = found.encrypted;
    answer.container = 'ole';
    answer.note = found.encrypted
      ? 'an encrypted Office document; the engine does not decrypt Office files, save it without a password first'
      : 'a legacy binary Office file (.doc/.xls/.ppt); convert it to the OOXML format to read it';
    return answer;
  }
  answer.encrypted = false;
  if (found.mimetype) answer.mimetype = found.mimetype;
  if (['docx', 'xlsx', 'pptx'].includes(found.kind)) {
    answer.counts = await counts(found.kind, found.zip);
    answer.properties = await coreProperties(found.zip);
  } else if (['odt', 'ods', 'odp'].includes(found.kind)) {
    answer.kind = found.kind === 'odt' ? 'odt' : 'other';
    answer.properties = await odfProperties(found.zip);
  }
  return answer;
}

module.exports = {info, detect};
