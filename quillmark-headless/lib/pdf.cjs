'use strict';
// PDF reading with PDFium (WebAssembly): page count, page sizes in points and the text of each page.
// The PDFium loader and the document opener here are shared with `info` and `render`.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');
const letters = require('./pdf-letters.cjs');

const DEFAULT_MAX_CHARS = 20000;
// Even with --full the answer must fit the host's output cap (text may be up to 3 bytes a character
// once written as JSON).
const FULL_MAX_CHARS = 500000;

let library = null;
let lastOpened = null; // the file a PDFium failure is reported for

// The PDFium module: the host names the pack's wasm in QUILLMARK_PDFIUM_WASM; without it the pack's own
// wasm/ folder is used.
async function pdfium() {
  if (library) return library;
  const wasmPath = process.env.QUILLMARK_PDFIUM_WASM || path.join(__dirname, '..', 'wasm', 'pdfium.wasm');
  let binary;
  try {
    binary = fs.readFileSync(wasmPath);
  } catch (e) {
    common.fail('engine_incomplete', `the PDF module is missing (${wasmPath}): ${e.message}`);
  }
  const {PDFiumLibrary} = require('@hyzyla/pdfium');
  // The module may grow its memory to 2 GiB, which with Node.js itself is more than an engine process
  // may hold: its maximum is lowered, and an allocation past it ends the call as "pdf_too_large".
  const {capWasmMemory} = require('./wasm-memory.cjs');
  try {
    binary = capWasmMemory(binary, common.LIMITS.pdfiumMemoryBytes);
  } catch (e) {
    common.fail('engine_incomplete', `the PDF module (${wasmPath}) is damaged: ${e.message}`);
  }
  const wasmBinary = binary.buffer.slice(binary.byteOffset, binary.byteOffset + binary.byteLength);
  library = await PDFiumLibrary.init({wasmBinary});
  common.onModuleFailure((e) => pdfEngineError(e, lastOpened));
  return library;
}

function looksLikePdf(bytes) {
  return bytes.subarray(0, 1024).includes(Buffer.from('%PDF-'));
}

// The stream budgets of a PDF, and how passing one is answered.
function streamLimits(name) {
  const limits = {streamBytes: common.LIMITS.pdfStreamBytes, totalBytes: common.LIMITS.pdfBytes, objects: common.LIMITS.pdfObjects};
  return [limits, (what) => common.fail('pdf_too_large', `${name} ${what}; the PDF is refused`)];
}

// Decodes, counting and within the limits, every stream of a PDF through its whole filter chain before
// a PDF library sees it: a stream or the sum of them decoding past its budget is refused as
// "pdf_too_large", so a compression bomb can never make PDFium or pdf-lib unpack it. What cannot be
// counted (image codecs, encrypted streams) is bounded by PDFium's memory cap (see pdfium()).
async function checkPdfStreams(bytes, name) {
  const {countPdfStreams} = require('./pdf-streams.cjs');
  return countPdfStreams(bytes, ...streamLimits(name));
}

// A PDFium failure as the engine's answer: the module stops (Emscripten's abort, a trap) when an
// allocation fails inside its capped memory, which a PDF of more work than that memory holds causes.
function pdfEngineError(e, name) {
  const {isWasmFailure} = require('./wasm-memory.cjs');
  if (e instanceof common.EngineError || !isWasmFailure(e)) return e;
  const mib = Math.round(common.LIMITS.pdfiumMemoryBytes / (1024 * 1024));
  return new common.EngineError('pdf_too_large', `${name || 'the PDF'} needs more memory than the PDF engine may use (${mib} MiB); the PDF is refused`);
}

// Opens a PDF; a password problem or a damaged file becomes a clear engine error. Returns
// {doc, module, handle, encrypted, pageTree} where `handle` is PDFium's document handle and
// `pageTree` is null, or {pages, claimed, loops} when the file's page tree loops and PDFium was given
// the tree laid flat (each page it reaches once) instead.
async function openPdf(file, password) {
  let bytes = common.readBounded(file);
  const name = path.basename(file);
  lastOpened = name;
  if (!looksLikePdf(bytes)) common.fail('damaged_file', `${name} is not a PDF file`);
  const {inspectPdf} = require('./pdf-streams.cjs');
  const {pageTree, reader} = await inspectPdf(bytes, ...streamLimits(name));
  // PDFium finds a page by the counts of the tree's nodes, which a loop makes it follow round again.
  if (pageTree) bytes = pageTree.bytes;
  const lib = await pdfium();
  let doc;
  try {
    doc = await lib.loadDocument(new Uint8Array(bytes), password || '');
  } catch (e) {
    const mapped = pdfEngineError(e, name);
    if (mapped !== e) throw mapped;
    const message = String(e && e.message);
    if (/password/i.test(message)) {
      if (password) common.fail('wrong_password', `the password given for ${name} is wrong`);
      common.fail('password_required', `${name} is encrypted; pass its password with --password`);
    }
    common.fail('damaged_file', `${name} is damaged or not a PDF: ${message}`);
  }
  const module = lib.module;
  const handle = doc.documentIdx;
  const encrypted = module._FPDF_GetSecurityHandlerRevision(handle) !== -1;
  const tree = pageTree && {pages: pageTree.pages, claimed: pageTree.claimed, loops: pageTree.loops};
  // the file's own objects, read again where PDFium's decoding of a font is not pdftotext's (see
  // pdf-letters.cjs); the streams of an encrypted file are ciphertext to that reader
  return {doc, module, handle, encrypted, pageTree: tree, reader: encrypted ? null : reader};
}

// A document information entry ("Title", "Author", "CreationDate", "ModDate"), or null.
function metaText(opened, tag) {
  const {module, handle} = opened;
  const tagBytes = Buffer.from(tag + '\0', 'latin1');
  const tagPtr = module.wasmExports.malloc(tagBytes.length);
  try {
    module.HEAPU8.set(tagBytes, tagPtr);
    const size = module._FPDF_GetMetaText(handle, tagPtr, 0, 0);
    if (size <= 2) return null;
    const buf = module.wasmExports.malloc(size);
    try {
      module._FPDF_GetMetaText(handle, tagPtr, buf, size);
      const text = Buffer.from(module.HEAPU8.slice(buf, buf + size - 2)).toString('utf16le');
      return text || null;
    } finally {
      module.wasmExports.free(buf);
    }
  } finally {
    module.wasmExports.free(tagPtr);
  }
}

// "D:20240102030405+01'00'" → "2024-01-02T03:04:05+01:00"; anything else unchanged.
function pdfDate(text) {
  if (!text) return null;
  const m = /^D:(\d{4})(\d{2})?(\d{2})?(\d{2})?(\d{2})?(\d{2})?(Z|[+-]\d{2}'?\d{2}'?)?/.exec(text);
  if (!m) return text;
  const [, y, mo = '01', d = '01', h = '00', mi = '00', s = '00', zone] = m;
  let z = '';
  if (zone === 'Z') z = 'Z';
  else if (zone) z = `${zone.slice(0, 3)}:${zone.replace(/'/g, '').slice(3, 5) || '00'}`;
  return `${y}-${mo}-${d}T${h}:${mi}:${s}${z}`;
}

// Page size in points, from the document without loading the page.
function pageSize(opened, index) {
  const {module, handle} = opened;
  const ptr = module.wasmExports.malloc(8);
  try {
    if (!module._FPDF_GetPageSizeByIndexF(handle, index, ptr)) return {width: 0, height: 0};
    const view = new Float32Array(module.HEAPU8.buffer, ptr, 2);
    return {width: round2(view[0]), height: round2(view[1])};
  } finally {
    module.wasmExports.free(ptr);
  }
}

function round2(n) {
  return Math.round(n * 100) / 100;
}

const FLATTEN_SUCCESS = 1;
const FLAT_NORMALDISPLAY = 0;
const FORMTYPE_NONE = 0;
// FPDF_FORMFILLINFO: its version first, then callbacks, all left empty (nothing is shown or typed).
const FORM_FILL_INFO_BYTES = 1024;
const FORM_FILL_INFO_VERSION = 2;

// PDFium's form environment for a document with a form, made once: with it, a page's form fields
// get appearances (for a field that has none, or when the form asks for them to be made again) that
// show their values. null for a document without a form.
function formHandle(opened) {
  if (opened.form !== undefined) return opened.form;
  const {module, handle} = opened;
  opened.form = null;
  if (module._FPDF_GetFormType(handle) === FORMTYPE_NONE) return null;
  const info = module.wasmExports.malloc(FORM_FILL_INFO_BYTES);
  module.HEAPU8.fill(0, info, info + FORM_FILL_INFO_BYTES);
  module.HEAP32[info >> 2] = FORM_FILL_INFO_VERSION;
  const form = module._FPDFDOC_InitFormFillEnvironment(handle, info);
  if (!form) {
    module.wasmExports.free(info);
    return null;
  }
  opened.form = {form, info};
  return opened.form;
}

function closeForm(opened) {
  if (!opened.form) return;
  opened.module._FPDFDOC_ExitFormFillEnvironment(opened.form.form);
  opened.module.wasmExports.free(opened.form.info);
  opened.form = null;
}

// The text of one page, lines joined with "\n"; null when PDFium cannot load the page. What the
// page's annotations show (the values of form fields above all) is part of the page's text, in its
// place: fields are given appearances where they lack them, the annotations are laid into the page's
// content (in the copy PDFium holds, never the file) and the page is loaded again, since PDFium reads
// text from the content alone.
function pageText(opened, index) {
  let page = opened.doc.getPage(index);
  if (!page.pageIdx) return null;
  const {module} = opened;
  if (module._FPDFPage_GetAnnotCount(page.pageIdx) > 0) {
    const form = formHandle(opened);
    if (form) {
      module._FORM_OnAfterLoadPage(page.pageIdx, form.form);
      module._FORM_OnBeforeClosePage(page.pageIdx, form.form);
    }
  }
  let flattened = false;
  if (module._FPDFPage_GetAnnotCount(page.pageIdx) > 0 &&
      module._FPDFPage_Flatten(page.pageIdx, FLAT_NORMALDISPLAY) === FLATTEN_SUCCESS) {
    module._FPDF_ClosePage(page.pageIdx);
    page = opened.doc.getPage(index);
    if (!page.pageIdx) return null;
    flattened = true;
  }
  try {
    const text = loadedPageText(opened, index, page.pageIdx, flattened);
    return text === null ? null
      : letters.expandLigatures(letters.withoutNoncharacters(text.replace(/\r\n?/g, '\n').replace(/\u0000/g, '')));
  } finally {
    opened.module._FPDF_ClosePage(page.pageIdx);
  }
}

// The text PDFium reads from a loaded page (page `index` of the file, its annotations `flattened`
// into it or not), character by character: the letters of simple fonts PDFium decodes otherwise than
// pdftotext are those pdftotext reads, and a hyphen at a line's end joins its word as pdftotext joins
// it. null when PDFium cannot read the page's text.
function loadedPageText(opened, index, pageIdx, flattened) {
  const {module} = opened;
  const textPage = module._FPDFText_LoadPage(pageIdx);
  if (!textPage) return null;
  const scratch = module.wasmExports.malloc(64);
  try {
    const count = module._FPDFText_CountChars(textPage);
    if (count <= 0) return '';
    const chars = pageChars(module, textPage, count, scratch);
    simpleFontLetters(opened, index, pageIdx, chars, flattened);
    letters.joinLineEndHyphens(chars);
    if (hasType3Text(module, textPage, count, scratch)) return type3SpacedText(module, textPage, chars, scratch);
    return chars.map((c) => c.text).join('');
  } finally {
    module.wasmExports.free(scratch);
    module._FPDFText_ClosePage(textPage);
  }
}

// PDFium marks a hyphen it took to end a line inside a word (replacing its letter by this code and
// leaving out the line break after it).
const PDFIUM_HYPHEN = 0x02;

// Each character of a text page: {text, generated (a space or line break PDFium put in), hyphen
// (PDFium's mark of a line-end hyphen), x, y (its origin), size, object (its text object)}.
function pageChars(module, textPage, count, scratch) {
  const chars = [];
  for (let i = 0; i < count; i++) {
    const code = module._FPDFText_GetUnicode(textPage, i);
    const hyphen = code === PDFIUM_HYPHEN && module._FPDFText_IsHyphen(textPage, i) === 1;
    let text = '';
    if (hyphen) text = '-';
    else if (code && code <= 0x10ffff) text = String.fromCodePoint(code);
    module._FPDFText_GetCharOrigin(textPage, i, scratch, scratch + 8);
    chars.push({
      text,
      generated: module._FPDFText_IsGenerated(textPage, i) === 1,
      hyphen,
      x: module.HEAPF64[scratch >> 3],
      y: module.HEAPF64[(scratch + 8) >> 3],
      size: module._FPDFText_GetFontSize(textPage, i),
      object: module._FPDFText_GetTextObject(textPage, i),
    });
  }
  return chars;
}

const PAGEOBJ_TEXT = 1;
const PAGEOBJ_FORM = 5;

// PDFium's text objects of a loaded page in content order, those inside Form XObjects where the
// form stands.
function textObjects(module, pageIdx) {
  const out = [];
  const walk = (count, get, depth) => {
    for (let i = 0; i < count; i++) {
      const object = get(i);
      const type = module._FPDFPageObj_GetType(object);
      if (type === PAGEOBJ_TEXT) out.push(object);
      else if (type === PAGEOBJ_FORM && depth < 16) {
        walk(module._FPDFFormObj_CountObjects(object), (k) => module._FPDFFormObj_GetObject(object, k), depth + 1);
      }
    }
  };
  walk(module._FPDFPage_CountObjects(pageIdx), (i) => module._FPDFPage_GetObject(pageIdx, i), 0);
  return out;
}

function baseFontName(module, font) {
  const size = module._FPDFFont_GetBaseFontName(font, 0, 0);
  if (size <= 1) return '';
  const buffer = module.wasmExports.malloc(size);
  try {
    module._FPDFFont_GetBaseFontName(font, buffer, size);
    return Buffer.from(module.HEAPU8.slice(buffer, buffer + size - 1)).toString('latin1');
  } finally {
    module.wasmExports.free(buffer);
  }
}

const withoutSubset = (name) => name.replace(/^[A-Z]{6}\+/, '');

// Gives the characters of simple fonts the letters pdftotext reads for their codes, and those of
// composite fonts of Identity codes over an embedded TrueType program the characters its cmap gives
// their glyphs, counting codes by the font's code length (see pdf-letters.cjs), where the page's content, read here, and PDFium's text objects agree: the same
// number of text objects (PDFium's may go on past the content's when the page's annotations were laid
// into it), each pair with the same font, and every plain letter code of the pair read alike. An
// object whose characters PDFium counts otherwise than its codes keeps PDFium's text.
function simpleFontLetters(opened, index, pageIdx, chars, flattened) {
  const {module, reader} = opened;
  if (!reader || reader.pages.length !== opened.doc.getPageCount() || !reader.pages[index]) return;
  const shows = letters.pageTextShows(reader.pages[index], reader);
  if (!shows || !shows.length) return;
  const objects = textObjects(module, pageIdx);
  if (flattened ? objects.length < shows.length : objects.length !== shows.length) return;
  const byObject = new Map();
  for (const c of chars) {
    if (c.generated || !c.object) continue;
    if (!byObject.has(c.object)) byObject.set(c.object, []);
    byObject.get(c.object).push(c);
  }
  const changes = [];
  for (let k = 0; k < shows.length; k++) {
    const {font, codes} = shows[k];
    const pdfiumFont = module._FPDFTextObj_GetFont(objects[k]);
    if (!font || !pdfiumFont) continue;
    const named = font.get('BaseFont');
    if (named && withoutSubset(baseFontName(module, pdfiumFont)) !== withoutSubset(named.text || '')) return;
    if (!fontDecodings.has(font)) fontDecodings.set(font, fontDecoding(font, reader));
    const decoding = fontDecodings.get(font);
    if (!decoding) continue;
    const mine = glyphGroups(byObject.get(objects[k]) || []);
    const {codeBytes} = decoding;
    if (codes.length % codeBytes || mine.length !== codes.length / codeBytes) continue;
    for (let i = 0; i < mine.length; i++) {
      const code = codeBytes === 2 ? codes.readUInt16BE(2 * i) : codes[i];
      const text = decoding.text(code);
      if (text === undefined || mine[i].some((c) => c.hyphen)) continue;
      // a letter code both read as that letter: where PDFium reads another, the two readings are not of
      // the same characters
      if (codeBytes === 1 && /^[A-Za-z]$/.test(text) && text.charCodeAt(0) === code &&
          mine[i].map((c) => c.text).join('') !== text) return;
      changes.push([mine[i], text]);
    }
  }
  for (const [group, text] of changes) {
    group[0].text = text;
    for (const c of group.slice(1)) c.text = '';
  }
}

// Decodings by font dictionary, kept while the file's reader holds the dictionary (every page read
// shares them).
const fontDecodings = new WeakMap();

// How a font's codes read where PDFium reads them otherwise: {codeBytes (a code's length), text(code)
// (undefined where PDFium's reading stands)}, or null for a font whose text PDFium's stands.
function fontDecoding(font, reader) {
  const simple = letters.simpleFontDecoding(font, reader.get, reader.stream);
  if (simple) return {codeBytes: 1, text: (code) => simple[code]};
  const composite = letters.compositeFontDecoding(font, reader.get, reader.stream);
  if (composite) return {codeBytes: composite.codeBytes, text: (code) => composite.texts.get(code)};
  return null;
}

// A text object's characters by the glyph each comes from: PDFium gives a ligature (ﬂ) as its letters,
// each at the glyph's origin.
function glyphGroups(chars) {
  const groups = [];
  for (const c of chars) {
    const last = groups.length ? groups[groups.length - 1][0] : null;
    if (last && last.x === c.x && last.y === c.y) groups[groups.length - 1].push(c);
    else groups.push([c]);
  }
  return groups;
}

// A Type 3 font draws its glyphs with the page's own operators: it counts as embedded yet has no font
// program.
function isType3Font(module, font, scratch) {
  if (!font || !module._FPDFFont_GetIsEmbedded(font)) return false;
  module.HEAPU32[scratch >> 2] = 0;
  return !module._FPDFFont_GetFontData(font, 0, 0, scratch) || module.HEAPU32[scratch >> 2] === 0;
}

function charFont(module, textPage, index) {
  const object = module._FPDFText_GetTextObject(textPage, index);
  return object ? module._FPDFTextObj_GetFont(object) : 0;
}

function hasType3Text(module, textPage, count, scratch) {
  const seen = new Map();
  for (let i = 0; i < count; i++) {
    const font = charFont(module, textPage, i);
    if (!font) continue;
    if (!seen.has(font)) seen.set(font, isType3Font(module, font, scratch));
    if (seen.get(font)) return true;
  }
  return false;
}

// Share of the em a glyph of these kinds is taken to fill, to tell a Type 3 font's scale: its glyphs
// are drawn in a space of the font's own, so its nominal size says little of how large its text is.
const M_WIDTH = 0.6;
const LETTER_WIDTH = 0.5;
// A gap wider than this share of the (scaled) font size between two glyphs parts two words.
const WORD_BREAK_SPACE = 0.1;
// Baselines closer than this (points) are one line.
const SAME_BASELINE = 0.5;

// The text of a page with Type 3 text, the spaces between that text's glyphs decided by their own
// advance widths (the font's /Widths through its /FontMatrix), as pdftotext decides them: a gap past
// a tenth of the font size breaks a word, where the font's size is scaled by how wide its "m" (or
// else its first letter) is against a common font's. PDFium's own spacing of such text goes by the
// glyphs' drawn shapes and breaks or joins words that the widths do not. Everything else on the page
// (other fonts' text, the line breaks PDFium finds) is kept as PDFium reads it.
function type3SpacedText(module, textPage, pageChars, scratch) {
  const chars = [];
  const fonts = new Map();
  for (let i = 0; i < pageChars.length; i++) {
    const c = {text: pageChars[i].text, generated: pageChars[i].generated, type3: false};
    chars.push(c);
    if (c.generated) continue;
    const font = charFont(module, textPage, i);
    if (!font) continue;
    if (!fonts.has(font)) fonts.set(font, {type3: isType3Font(module, font, scratch), ems: new Map()});
    const entry = fonts.get(font);
    if (!entry.type3) continue;
    // the glyph's advance: PDFium's loose box of a glyph is as wide as its advance width
    if (!module._FPDFText_GetLooseCharBox(textPage, i, scratch)) continue;
    const [left, , right] = module.HEAPF32.subarray(scratch >> 2, (scratch >> 2) + 4);
    module._FPDFText_GetMatrix(textPage, i, scratch);
    const [a, b, cc, d] = module.HEAPF32.subarray(scratch >> 2, (scratch >> 2) + 4);
    const size = module._FPDFText_GetFontSize(textPage, i) * Math.abs(a);
    // horizontal, upright text only; other directions keep PDFium's spacing
    if (b !== 0 || cc !== 0 || a <= 0 || d <= 0 || !(size > 0)) continue;
    module._FPDFText_GetCharOrigin(textPage, i, scratch, scratch + 8);
    const x = module.HEAPF64[scratch >> 3];
    const y = module.HEAPF64[(scratch + 8) >> 3];
    Object.assign(c, {type3: true, font: entry, x, y, end: x + (right - left), size});
    if (!entry.ems.has(c.text)) entry.ems.set(c.text, (right - left) / size);
  }
  for (const entry of fonts.values()) {
    if (!entry.type3) continue;
    let scale = 1;
    const letters = [...entry.ems.keys()].filter((t) => /^[A-Za-z]$/.test(t)).sort();
    if (entry.ems.get('m') > 0) scale = entry.ems.get('m') / M_WIDTH;
    else if (letters.length && entry.ems.get(letters[0]) > 0) scale = entry.ems.get(letters[0]) / LETTER_WIDTH;
    entry.scale = scale;
  }
  let out = '';
  let previous = null; // the last glyph written, while only generated spaces follow it
  let pending = '';    // generated characters since then
  for (const c of chars) {
    if (c.generated) {
      if (previous) pending += c.text;
      else out += c.text;
      continue;
    }
    if (previous && previous.type3 && c.type3 && previous.font === c.font && /^ *$/.test(pending) &&
        Math.abs(c.y - previous.y) < SAME_BASELINE) {
      const gap = c.x - previous.end;
      pending = gap > WORD_BREAK_SPACE * c.size * c.font.scale ? ' ' : '';
    }
    out += pending + c.text;
    pending = '';
    previous = c;
  }
  return out + pending;
}

// What the answer says of a page tree that loops: which nodes list one already walked, and how many
// pages the file claims that the tree does not hold.
function pageTreeWarning(tree) {
  const loops = tree.loops.slice(0, 5).map((l) => `object ${l.from} lists object ${l.to}`).join(', ');
  let text = `the page tree loops back on itself (${loops}${tree.loops.length > 5 ? ', …' : ''}); ` +
    `each of the ${tree.pages} page(s) it reaches is read once`;
  if (tree.claimed !== null && tree.claimed > tree.pages) {
    text += `; ${tree.claimed - tree.pages} of the ${tree.claimed} page(s) its count claims do not exist and cannot be read`;
  }
  return text;
}

// "--page N" or "--range A-B" ("3", "2-", "-4" too) against the page count: [first, last], 1-based.
function pageSelection(flags, count) {
  if (flags.page !== undefined) {
    const n = common.intFlag(flags, 'page', 1, {min: 1});
    if (n > count) common.fail('page_out_of_range', `page ${n} does not exist; the document has ${count} page(s)`);
    return [n, n];
  }
  if (flags.range !== undefined && String(flags.range).trim() !== '') {
    const text = String(flags.range).trim();
    const m = /^(\d*)\s*(?:-\s*(\d*))?$/.exec(text);
    if (!m || (m[1] === '' && (m[2] === undefined || m[2] === ''))) {
      common.fail('invalid_argument', `--range must look like 1-5, 3, 2- or -4, got "${flags.range}"`);
    }
    const first = m[1] === '' ? 1 : Number(m[1]);
    const last = m[2] === undefined ? first : (m[2] === '' ? count : Number(m[2]));
    if (first < 1 || last < first) common.fail('invalid_argument', `--range ${text} selects no pages`);
    if (first > count) common.fail('page_out_of_range', `page ${first} does not exist; the document has ${count} page(s)`);
    return [first, Math.min(last, count)];
  }
  return [1, count];
}

async function read({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'PDF');
  const maxChars = flags.full ? FULL_MAX_CHARS : common.intFlag(flags, 'max-chars', DEFAULT_MAX_CHARS, {min: 1});
  const opened = await openPdf(file, flags.password);
  try {
    const count = opened.doc.getPageCount();
    const [first, last] = count ? pageSelection(flags, count) : [1, 0];
    const pages = [];
    let budget = maxChars;
    let truncated = false;
    let nextPage = null;
    const unreadable = [];
    for (let n = first; n <= last; n++) {
      if (budget <= 0) {
        truncated = true;
        nextPage = n;
        break;
      }
      const size = pageSize(opened, n - 1);
      let text = pageText(opened, n - 1);
      if (text === null) {
        unreadable.push(n);
        pages.push({page: n, width: size.width, height: size.height, chars: 0, unreadable: true, text: ''});
        continue;
      }
      const entry = {page: n, width: size.width, height: size.height, chars: text.length};
      if (text.length > budget) {
        text = text.slice(0, budget);
        entry.truncated = true;
        truncated = true;
        if (n < last) nextPage = n + 1;
      }
      budget -= text.length;
      entry.text = text;
      pages.push(entry);
      if (entry.truncated) break;
    }
    const answer = {
      file,
      page_count: count,
      encrypted: opened.encrypted,
      range: count ? {first, last} : null,
      pages,
      truncated,
    };
    const warnings = [];
    if (opened.pageTree) warnings.push(pageTreeWarning(opened.pageTree));
    if (unreadable.length) warnings.push(`page(s) ${unreadable.join(', ')} cannot be loaded and have no text`);
    if (warnings.length) answer.warnings = warnings;
    if (truncated) {
      answer.max_chars = maxChars;
      if (flags.full) {
        answer.note = nextPage
          ? `text cut at ${maxChars} characters, the most --full reads; continue with --range ${nextPage}-${last}`
          : `text cut at ${maxChars} characters, the most --full reads; the rest of page ${pages[pages.length - 1].page} is not shown`;
      } else {
        answer.note = nextPage
          ? `text cut at ${maxChars} characters; continue with --range ${nextPage}-${last}, or raise --max-chars`
          : `text cut at ${maxChars} characters; raise --max-chars or use --full`;
      }
    }
    return answer;
  } finally {
    closeForm(opened);
    opened.doc.destroy();
  }
}

module.exports = {read, pdfium, openPdf, checkPdfStreams, pdfEngineError, metaText, pdfDate, pageSize, looksLikePdf};
