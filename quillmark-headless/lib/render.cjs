'use strict';
// Page images: PDF pages rendered by PDFium and written as PNG (office files are made PDF first through
// LibreOffice), an optional contact sheet of all pages, and the crop of one slide element.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');
const office = require('./office.cjs');
const pdf = require('./pdf.cjs');
const {detect} = require('./info.cjs');

const DEFAULT_SCALE = 1.5;
const MAX_SCALE = 10;
const MAX_PAGE_PIXELS = 50 * 1000 * 1000;
const MAX_PAGES = 50;
const THUMB_SIZE = 320;  // longest side of a page on the contact sheet, in pixels
const GRID_GAP = 12;
const GRID_BACKGROUND = [0xe6, 0xe6, 0xe6];
const EMU_PER_POINT = 12700;

function scaleFlag(flags) {
  if (flags.scale === undefined) return DEFAULT_SCALE;
  const text = String(flags.scale).trim();
  const scale = /^\d+(\.\d+)?$|^\.\d+$/.test(text) ? Number(text) : NaN;
  if (!(scale > 0) || scale > MAX_SCALE) common.fail('invalid_argument', `--scale must be a number above 0 and at most ${MAX_SCALE}, got "${flags.scale}"`);
  return scale;
}

// An RGB PNG of RGBA pixels. Each row is filtered (Sub) straight into the one buffer that is deflated,
// so a page of 50 Mpx costs that buffer (3 bytes a pixel) and the compressed output beside the pixels,
// and no intermediate copies of the image.
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

let crcTable = null;
function crc32(buffers) {
  if (!crcTable) {
    crcTable = new Int32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c;
    }
  }
  let c = -1;
  for (const data of buffers) {
    for (let i = 0; i < data.length; i++) c = crcTable[(c ^ data[i]) & 0xff] ^ (c >>> 8);
  }
  return (c ^ -1) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32([head.subarray(4), data]), 0);
  return [head, data, tail];
}

function encodePng(width, height, rgba) {
  const zlib = require('zlib');
  const stride = width * 3 + 1;
  const rows = Buffer.allocUnsafe(stride * height);
  for (let y = 0; y < height; y++) {
    const at = y * stride;
    const from = y * width * 4;
    rows[at] = 1;
    let r = 0;
    let g = 0;
    let b = 0;
    for (let x = 0, i = from, o = at + 1; x < width; x++, i += 4, o += 3) {
      const nr = rgba[i];
      const ng = rgba[i + 1];
      const nb = rgba[i + 2];
      rows[o] = (nr - r) & 0xff;
      rows[o + 1] = (ng - g) & 0xff;
      rows[o + 2] = (nb - b) & 0xff;
      r = nr;
      g = ng;
      b = nb;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const idat = zlib.deflateSync(rows, {level: 6});
  return Buffer.concat([PNG_SIGNATURE, ...pngChunk('IHDR', header), ...pngChunk('IDAT', idat), ...pngChunk('IEND', Buffer.alloc(0))]);
}

// Renders one page (0-based index) at `scale`; {width, height, data: RGBA}.
async function renderPage(opened, index, scale) {
  const page = opened.doc.getPage(index);
  return page.render({scale, render: 'bitmap'});
}

// The scale that keeps a page under the pixel bound (PDFium floors the page size in points first).
function boundedScale(size, scale) {
  const w = Math.max(1, Math.floor(size.width));
  const h = Math.max(1, Math.floor(size.height));
  if (w * scale * h * scale <= MAX_PAGE_PIXELS) return scale;
  return Math.floor(Math.sqrt(MAX_PAGE_PIXELS / (w * h)) * 1000) / 1000;
}

async function sourcePdf(file, found) {
  if (found.kind === 'pdf') return {pdfFile: file, kind: 'pdf', zip: null};
  if (found.kind === 'ole' && found.encrypted) {
    common.fail('password_not_supported', `${path.basename(file)} is an encrypted Office document; save it without a password first`);
  }
  const ext = path.extname(file).slice(1).toLowerCase();
  const slides = found.kind === 'pptx' || found.kind === 'odp' || ext === 'ppt';
  // Hidden slides are exported too, so page N is always slide N.
  const target = slides ? 'pdf:impress_pdf_Export:{"ExportHiddenSlides":{"type":"boolean","value":"true"}}' : 'pdf';
  const sourceExt = found.kind === 'other' || found.kind === 'ole' ? (ext === 'md' || !ext ? 'txt' : ext) : found.kind;
  const pdfFile = await office.convertFile({input: file, target, ext: 'pdf', sourceExt, what: `rendering ${path.basename(file)}`});
  return {pdfFile, kind: found.kind};
}

// ---- slide elements ----

function child(node, qname) {
  for (let c = node ? node.firstChild : null; c; c = c.nextSibling) if (c.nodeType === 1 && c.nodeName === qname) return c;
  return null;
}

function resolvePart(base, target) {
  if (target.startsWith('/')) return target.slice(1);
  return path.posix.normalize(path.posix.join(path.posix.dirname(base), target));
}

// Slide part names in show order, and the slide size in EMU.
async function slideParts(zip) {
  const pres = common.parseXml(await common.readPart(zip, 'ppt/presentation.xml'), 'ppt/presentation.xml');
  const relsXml = await common.readPart(zip, 'ppt/_rels/presentation.xml.rels');
  const rels = new Map();
  if (relsXml) {
    const doc = common.parseXml(relsXml, 'ppt/_rels/presentation.xml.rels');
    for (const rel of Array.from(doc.getElementsByTagNameNS('*', 'Relationship'))) rels.set(rel.getAttribute('Id'), rel.getAttribute('Target'));
  }
  const parts = common.elements(pres, 'p:sldId').map((s) => {
    const target = rels.get(s.getAttribute('r:id'));
    return target ? resolvePart('ppt/presentation.xml', target) : null;
  });
  const sz = common.elements(pres, 'p:sldSz')[0];
  const size = sz ? {cx: Number(sz.getAttribute('cx')), cy: Number(sz.getAttribute('cy'))} : {cx: 9144000, cy: 6858000};
  return {parts, size};
}

function readXfrm(xfrm) {
  if (!xfrm) return null;
  const off = child(xfrm, 'a:off');
  const ext = child(xfrm, 'a:ext');
  if (!off || !ext) return null;
  const box = {
    x: Number(off.getAttribute('x')), y: Number(off.getAttribute('y')),
    cx: Number(ext.getAttribute('cx')), cy: Number(ext.getAttribute('cy')),
  };
  const chOff = child(xfrm, 'a:chOff');
  const chExt = child(xfrm, 'a:chExt');
  if (chOff && chExt) {
    box.chx = Number(chOff.getAttribute('x'));
    box.chy = Number(chOff.getAttribute('y'));
    box.chcx = Number(chExt.getAttribute('cx'));
    box.chcy = Number(chExt.getAttribute('cy'));
  }
  return Object.values(box).every(Number.isFinite) ? box : null;
}

function shapeXfrm(shape) {
  switch (shape.nodeName) {
    case 'p:graphicFrame': return readXfrm(child(shape, 'p:xfrm'));
    case 'p:grpSp': return readXfrm(child(child(shape, 'p:grpSpPr'), 'a:xfrm'));
    default: return readXfrm(child(child(shape, 'p:spPr'), 'a:xfrm'));
  }
}

// The box of the element whose p:cNvPr id is `id` on a slide, in slide EMU (group transforms applied):
// undefined when the slide has no such element, null when it has no box of its own.
function elementBox(slideDoc, id) {
  const nv = common.elements(slideDoc, 'p:cNvPr').find((el) => el.getAttribute('id') === String(id));
  if (!nv) return undefined;
  const shape = nv.parentNode && nv.parentNode.parentNode;
  let box = shape ? shapeXfrm(shape) : null;
  if (!box) return null;
  box = {x: box.x, y: box.y, cx: box.cx, cy: box.cy};
  for (let group = shape.parentNode; group && group.nodeName === 'p:grpSp'; group = group.parentNode) {
    const g = shapeXfrm(group);
    if (!g || g.chcx === undefined) continue;
    const sx = g.chcx ? g.cx / g.chcx : 1;
    const sy = g.chcy ? g.cy / g.chcy : 1;
    box = {x: g.x + (box.x - g.chx) * sx, y: g.y + (box.y - g.chy) * sy, cx: box.cx * sx, cy: box.cy * sy};
  }
  return box;
}

// --el e_N [--page P]: the slide (1-based) holding the element and its box.
async function findElement(zip, el, page) {
  const m = /^e_(\d+)$/.exec(String(el).trim());
  if (!m) common.fail('invalid_argument', `--el must be an element id like e_12, got "${el}"`);
  const id = Number(m[1]);
  const {parts, size} = await slideParts(zip);
  const candidates = page ? [page] : parts.map((_, i) => i + 1);
  for (const n of candidates) {
    const part = parts[n - 1];
    if (!part) {
      if (page) common.fail('page_out_of_range', `slide ${n} does not exist; the deck has ${parts.length} slide(s)`);
      continue;
    }
    const xml = await common.readPart(zip, part);
    if (!xml) continue;
    const box = elementBox(common.parseXml(xml, part), id);
    if (box !== undefined) return {slide: n, box, size};
  }
  return common.fail('element_not_found', page ? `slide ${page} has no element ${el}` : `no slide has an element ${el}`);
}

function cropRgba(bitmap, x0, y0, w, h) {
  const out = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++) {
    const from = ((y0 + y) * bitmap.width + x0) * 4;
    out.set(bitmap.data.subarray(from, from + w * 4), y * w * 4);
  }
  return out;
}

// ---- contact sheet ----

async function contactSheet(opened, pages) {
  const thumbs = [];
  for (const n of pages) {
    const size = pdf.pageSize(opened, n - 1);
    const longest = Math.max(1, Math.floor(size.width), Math.floor(size.height));
    const bitmap = await renderPage(opened, n - 1, Math.min(THUMB_SIZE / longest, 4));
    thumbs.push(bitmap);
  }
  const columns = Math.max(1, Math.ceil(Math.sqrt(thumbs.length)));
  const rows = Math.ceil(thumbs.length / columns);
  const cellW = Math.max(...thumbs.map((t) => t.width));
  const cellH = Math.max(...thumbs.map((t) => t.height));
  const width = GRID_GAP + columns * (cellW + GRID_GAP);
  const height = GRID_GAP + rows * (cellH + GRID_GAP);
  const data = new Uint8Array(width * height * 4);
  for (let i = 0; i < data.length; i += 4) {
    data[i] = GRID_BACKGROUND[0];
    data[i + 1] = GRID_BACKGROUND[1];
    data[i + 2] = GRID_BACKGROUND[2];
    data[i + 3] = 255;
  }
  thumbs.forEach((t, i) => {
    const left = GRID_GAP + (i % columns) * (cellW + GRID_GAP) + Math.floor((cellW - t.width) / 2);
    const top = GRID_GAP + Math.floor(i / columns) * (cellH + GRID_GAP) + Math.floor((cellH - t.height) / 2);
    for (let y = 0; y < t.height; y++) {
      data.set(t.data.subarray(y * t.width * 4, (y + 1) * t.width * 4), ((top + y) * width + left) * 4);
    }
  });
  return {width, height, data, columns, rows};
}


async function render({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'source');
  const scale = scaleFlag(flags);
  const wantedPage = flags.page !== undefined ? common.intFlag(flags, 'page', 1, {min: 1}) : null;
  const dir = common.outputDir(flags.out);
  const found = await detect(file);
  let element = null;
  if (flags.el !== undefined) {
    if (found.kind !== 'pptx') common.fail('invalid_argument', '--el names a slide element and needs a .pptx file');
    element = await findElement(found.zip, flags.el, wantedPage);
  }
  const source = await sourcePdf(file, found);
  const opened = await pdf.openPdf(source.pdfFile, flags.password);
  try {
    const count = opened.doc.getPageCount();
    let pages;
    let truncated = false;
    if (element) {
      pages = [element.slide];
    } else if (wantedPage) {
      pages = [wantedPage];
    } else {
      pages = Array.from({length: Math.min(count, MAX_PAGES)}, (_, i) => i + 1);
      truncated = count > MAX_PAGES;
    }
    for (const n of pages) {
      if (n > count) common.fail('page_out_of_range', `page ${n} does not exist; the document has ${count} page(s)`);
    }
    const files = [];
    const notes = [];
    for (const n of pages) {
      const size = pdf.pageSize(opened, n - 1);
      const pageScale = boundedScale(size, scale);
      if (pageScale < scale) notes.push(`page ${n} was rendered at scale ${pageScale} to stay under ${MAX_PAGE_PIXELS / 1e6} Mpx`);
      const bitmap = await renderPage(opened, n - 1, pageScale);
      const target = path.join(dir, `page-${n}.png`);
      common.writeAtomic(target, encodePng(bitmap.width, bitmap.height, bitmap.data));
      files.push({kind: 'page', page: n, file: target, width: bitmap.width, height: bitmap.height, scale: pageScale});
      if (element && element.box) {
        const {box, size: slide} = element;
        const fx = bitmap.width / slide.cx;
        const fy = bitmap.height / slide.cy;
        const x0 = Math.max(0, Math.floor(box.x * fx));
        const y0 = Math.max(0, Math.floor(box.y * fy));
        const x1 = Math.min(bitmap.width, Math.ceil((box.x + box.cx) * fx));
        const y1 = Math.min(bitmap.height, Math.ceil((box.y + box.cy) * fy));
        const boxPt = {
          x: round1(box.x / EMU_PER_POINT), y: round1(box.y / EMU_PER_POINT),
          width: round1(box.cx / EMU_PER_POINT), height: round1(box.cy / EMU_PER_POINT),
        };
        if (x1 > x0 && y1 > y0) {
          const name = `element-${String(flags.el).trim()}.png`;
          const crop = path.join(dir, name);
          common.writeAtomic(crop, encodePng(x1 - x0, y1 - y0, cropRgba(bitmap, x0, y0, x1 - x0, y1 - y0)));
          files.push({kind: 'element', el: String(flags.el).trim(), page: n, file: crop, width: x1 - x0, height: y1 - y0, box_pt: boxPt, box_px: {x: x0, y: y0}});
        } else {
          notes.push(`element ${flags.el} lies outside slide ${n}; no crop was written`);
        }
      } else if (element) {
        notes.push(`element ${flags.el} takes its position from its layout; only the slide was rendered`);
      }
    }
    if (flags.grid && count > 0) {
      const gridPages = Array.from({length: Math.min(count, MAX_PAGES)}, (_, i) => i + 1);
      const sheet = await contactSheet(opened, gridPages);
      const target = path.join(dir, 'grid.png');
      common.writeAtomic(target, encodePng(sheet.width, sheet.height, sheet.data));
      files.push({kind: 'grid', file: target, width: sheet.width, height: sheet.height, pages: gridPages.length, columns: sheet.columns, rows: sheet.rows});
    }
    const answer = {file, out: dir, page_count: count, scale, files, truncated};
    if (source.kind !== 'pdf') answer.via = 'LibreOffice PDF export';
    if (truncated) notes.push(`only the first ${MAX_PAGES} of ${count} pages were rendered; use --page N for the others`);
    if (notes.length) answer.notes = notes;
    return answer;
  } finally {
    opened.doc.destroy();
  }
}

function round1(n) {
  return Math.round(n * 10) / 10;
}

module.exports = {render};
