'use strict';
// PowerPoint decks: a bounded structural read, a layout audit, and surgical edits of slide XML that
// leave every part they do not touch byte for byte as it was.
const path = require('path');
const fs = require('fs');
const common = require('./common.cjs');

const NS = {
  a: 'http://schemas.openxmlformats.org/drawingml/2006/main',
  p: 'http://schemas.openxmlformats.org/presentationml/2006/main',
  r: 'http://schemas.openxmlformats.org/officeDocument/2006/relationships',
  rel: 'http://schemas.openxmlformats.org/package/2006/relationships',
  ct: 'http://schemas.openxmlformats.org/package/2006/content-types',
};
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/';
const UNITS = {emu: 1, in: 914400, cm: 360000, pt: 12700, px: 9525};
const DEFAULT_UNITS = 'px';
const DEFAULT_MAX_CHARS = 20000;
const MAX_ELEMENTS_LISTED = 5000;
const MAX_FINDINGS = 300;
const MAX_OPS = 5000;
const MAX_OPS_BYTES = 20 * 1024 * 1024;

// ---- package plumbing ----

function children(node, qname) {
  const out = [];
  if (!node) return out;
  for (let c = node.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1 && (!qname || c.nodeName === qname)) out.push(c);
  }
  return out;
}

function child(node, qname) {
  return children(node, qname)[0] || null;
}

function path1(node, ...names) {
  let cur = node;
  for (const n of names) {
    cur = child(cur, n);
    if (!cur) return null;
  }
  return cur;
}

function resolveTarget(fromPart, target) {
  if (target.startsWith('/')) return target.slice(1);
  return path.posix.normalize(path.posix.join(path.posix.dirname(fromPart), target));
}

function relsPathOf(part) {
  return path.posix.join(path.posix.dirname(part), '_rels', `${path.posix.basename(part)}.rels`);
}

class Deck {
  constructor(file, zip) {
    this.file = file;
    this.zip = zip;
    this.docs = new Map();   // part name -> parsed document
    this.dirty = new Set();  // part names changed (or added) by edits
  }

  async doc(part) {
    if (this.docs.has(part)) return this.docs.get(part);
    const text = await common.readPart(this.zip, part);
    if (text === null) return null;
    const doc = common.parseXml(text, part);
    this.docs.set(part, doc);
    return doc;
  }

  async rels(part) {
    const doc = await this.doc(relsPathOf(part));
    if (!doc) return [];
    return common.elements(doc, 'Relationship').map((r) => ({
      id: r.getAttribute('Id'),
      type: (r.getAttribute('Type') || '').split('/').pop(),
      target: r.getAttribute('TargetMode') === 'External' ? null : resolveTarget(part, r.getAttribute('Target') || ''),
    }));
  }

  async relOfType(part, type) {
    return (await this.rels(part)).find((r) => r.type === type && r.target) || null;
  }

  async load() {
    const pres = await this.doc('ppt/presentation.xml');
    if (!pres) common.fail('damaged_file', `${path.basename(this.file)} has no ppt/presentation.xml; is it a PowerPoint deck?`);
    this.pres = pres;
    const sz = common.elements(pres, 'p:sldSz')[0];
    this.size = {w: Number(sz ? sz.getAttribute('cx') : 12192000), h: Number(sz ? sz.getAttribute('cy') : 6858000)};
    const rels = await this.rels('ppt/presentation.xml');
    const byId = new Map(rels.map((r) => [r.id, r]));
    this.slides = [];
    for (const id of common.elements(pres, 'p:sldId')) {
      const rel = byId.get(id.getAttributeNS(NS.r, 'id') || id.getAttribute('r:id'));
      if (rel && rel.target && this.zip.file(rel.target)) this.slides.push({index: this.slides.length, part: rel.target, show: true});
    }
    this.masters = common.elements(pres, 'p:sldMasterId').map((m) => byId.get(m.getAttributeNS(NS.r, 'id') || m.getAttribute('r:id')))
      .filter((r) => r && r.target).map((r) => r.target);
    return this;
  }

  slide(index, where = 'slide') {
    if (!Number.isInteger(index) || index < 0 || index >= this.slides.length) {
      common.fail('slide_not_found', `${where} ${index} does not exist; the deck has ${this.slides.length} slide(s), numbered from 0`);
    }
    return this.slides[index];
  }

  markDirty(part) {
    this.dirty.add(part);
  }
}

async function openDeck(given) {
  const file = common.inputPath(given, 'deck');
  const zip = await common.openPackage(file);
  return new Deck(file, zip).load();
}

// ---- text ----

function paragraphText(p) {
  let text = '';
  for (const c of children(p)) {
    if (c.nodeName === 'a:r' || c.nodeName === 'a:fld') text += children(c, 'a:t').map((t) => t.textContent).join('');
    else if (c.nodeName === 'a:br') text += '\n';
  }
  return text;
}

function bodyParagraphs(txBody) {
  return children(txBody, 'a:p').map(paragraphText);
}

function txBodyOf(node) {
  return child(node, 'p:txBody') || child(node, 'a:txBody');
}

// ---- elements ----

function placeholderOf(node) {
  const nv = children(node).find((c) => /^p:nv/.test(c.nodeName));
  const ph = nv ? path1(nv, 'p:nvPr', 'p:ph') : null;
  if (!ph) return null;
  return {type: ph.getAttribute('type') || 'body', idx: ph.getAttribute('idx') || null};
}

function cNvPrOf(node) {
  const nv = children(node).find((c) => /^p:nv/.test(c.nodeName));
  return nv ? child(nv, 'p:cNvPr') : null;
}

function xfrmOf(node) {
  switch (node.nodeName) {
    case 'p:graphicFrame': return child(node, 'p:xfrm');
    case 'p:grpSp': return path1(node, 'p:grpSpPr', 'a:xfrm');
    default: return path1(node, 'p:spPr', 'a:xfrm');
  }
}

function readXfrm(x) {
  if (!x) return null;
  const off = child(x, 'a:off');
  const ext = child(x, 'a:ext');
  if (!off || !ext) return null;
  return {x: Number(off.getAttribute('x')) || 0, y: Number(off.getAttribute('y')) || 0, w: Number(ext.getAttribute('cx')) || 0, h: Number(ext.getAttribute('cy')) || 0};
}

function tableOf(node) {
  return common.elements(node, 'a:tbl')[0] || null;
}

function kindOf(node, ph) {
  if (ph) {
    if (ph.type === 'title' || ph.type === 'ctrTitle') return 'title';
    if (ph.type === 'body') return 'body';
    return ph.type;
  }
  switch (node.nodeName) {
    case 'p:pic': return 'picture';
    case 'p:grpSp': return 'group';
    case 'p:cxnSp': return 'connector';
    case 'p:graphicFrame': {
      if (tableOf(node)) return 'table';
      const gd = common.elements(node, 'a:graphicData')[0];
      const uri = gd ? gd.getAttribute('uri') || '' : '';
      if (/chart/i.test(uri)) return 'chart';
      if (/diagram/i.test(uri)) return 'diagram';
      return 'graphic';
    }
    case 'p:sp': {
      const cNvSpPr = path1(node, 'p:nvSpPr', 'p:cNvSpPr');
      const body = txBodyOf(node);
      if (cNvSpPr && cNvSpPr.getAttribute('txBox') === '1') return 'text';
      const spPr = child(node, 'p:spPr');
      const geom = spPr ? child(spPr, 'a:prstGeom') : null;
      const filled = spPr && (child(spPr, 'a:solidFill') || child(spPr, 'a:gradFill') || child(spPr, 'a:blipFill') || child(spPr, 'a:pattFill'));
      // a style reference with a fill index above 0 paints the theme's fill
      const style = child(node, 'p:style');
      const fillRef = style ? child(style, 'a:fillRef') : null;
      const styled = fillRef && Number(fillRef.getAttribute('idx')) > 0 && !(spPr && child(spPr, 'a:noFill'));
      const drawn = styled || filled || (geom && geom.getAttribute('prst') !== 'rect') || (spPr && child(spPr, 'a:custGeom'));
      if (!drawn && body && bodyParagraphs(body).some((t) => t.trim())) return 'text';
      return 'shape';
    }
    default: return 'shape';
  }
}

const ELEMENT_TAGS = new Set(['p:sp', 'p:pic', 'p:graphicFrame', 'p:grpSp', 'p:cxnSp', 'p:contentPart']);

function shapeChildren(container) {
  const out = [];
  for (const c of children(container)) {
    if (ELEMENT_TAGS.has(c.nodeName)) out.push(c);
    else if (c.nodeName === 'mc:AlternateContent') {
      const choice = child(c, 'mc:Choice') || child(c, 'mc:Fallback');
      if (choice) out.push(...children(choice).filter((n) => ELEMENT_TAGS.has(n.nodeName)));
    }
  }
  return out;
}

// Placeholder geometry and text styles inherited from the layout and the master.
async function inheritance(deck, slidePart) {
  const layoutRel = await deck.relOfType(slidePart, 'slideLayout');
  const layoutPart = layoutRel ? layoutRel.target : null;
  const masterRel = layoutPart ? await deck.relOfType(layoutPart, 'slideMaster') : null;
  const masterPart = masterRel ? masterRel.target : null;
  const layout = layoutPart ? await deck.doc(layoutPart) : null;
  const master = masterPart ? await deck.doc(masterPart) : null;
  const phList = (doc) => (doc ? common.elements(doc, 'p:sp').map((n) => ({node: n, ph: placeholderOf(n)})).filter((e) => e.ph) : []);
  const layoutPhs = phList(layout);
  const masterPhs = phList(master);
  const cSld = layout ? common.elements(layout, 'p:cSld')[0] : null;
  const family = (t) => (t === 'ctrTitle' ? 'title' : t === 'subTitle' || t === 'obj' ? 'body' : t);
  const match = (list, ph) => (ph.idx !== null && list.find((e) => e.ph.idx === ph.idx && (ph.type === 'body' || e.ph.type === ph.type)))
    || list.find((e) => e.ph.type === ph.type) || list.find((e) => family(e.ph.type) === family(ph.type));
  return {
    layoutPart,
    masterPart,
    layoutName: cSld ? cSld.getAttribute('name') || null : null,
    master,
    chain(ph) {
      const out = [];
      const l = match(layoutPhs, ph);
      if (l) out.push(l.node);
      const m = match(masterPhs, l ? l.ph : ph);
      if (m) out.push(m.node);
      return out;
    },
  };
}

// Every element of a slide, groups expanded, with absolute geometry in EMU.
function collectElements(spTree, inh) {
  const list = [];
  const walk = (container, transform, parent) => {
    for (const node of shapeChildren(container)) {
      const ph = node.nodeName === 'p:sp' || node.nodeName === 'p:pic' || node.nodeName === 'p:graphicFrame' ? placeholderOf(node) : null;
      const cNvPr = cNvPrOf(node);
      let geo = readXfrm(xfrmOf(node));
      let inherited = false;
      const chain = ph ? inh.chain(ph) : [];
      if (!geo) {
        for (const n of chain) {
          geo = readXfrm(xfrmOf(n));
          if (geo) { inherited = true; break; }
        }
      }
      const abs = geo ? transform(geo) : null;
      const el = {node, id: cNvPr ? cNvPr.getAttribute('id') : null, name: cNvPr ? cNvPr.getAttribute('name') : '', ph, kind: kindOf(node, ph), geo: abs, inherited, chain, parent};
      list.push(el);
      if (node.nodeName === 'p:grpSp') {
        const gx = path1(node, 'p:grpSpPr', 'a:xfrm');
        const off = readXfrm(gx);
        const chOff = gx ? child(gx, 'a:chOff') : null;
        const chExt = gx ? child(gx, 'a:chExt') : null;
        let inner = transform;
        if (off && chOff && chExt) {
          const cx = Number(chOff.getAttribute('x')) || 0;
          const cy = Number(chOff.getAttribute('y')) || 0;
          const sx = Number(chExt.getAttribute('cx')) ? off.w / Number(chExt.getAttribute('cx')) : 1;
          const sy = Number(chExt.getAttribute('cy')) ? off.h / Number(chExt.getAttribute('cy')) : 1;
          inner = (g) => transform({x: off.x + (g.x - cx) * sx, y: off.y + (g.y - cy) * sy, w: g.w * sx, h: g.h * sy});
        }
        walk(node, inner, el);
      }
    }
  };
  walk(spTree, (g) => g, null);
  return list;
}

async function slideModel(deck, slide) {
  const doc = await deck.doc(slide.part);
  if (!doc) common.fail('damaged_file', `${slide.part} is missing`);
  const sld = doc.documentElement;
  const spTree = common.elements(doc, 'p:spTree')[0];
  const inh = await inheritance(deck, slide.part);
  return {doc, hidden: sld.getAttribute('show') === '0', spTree, inh, elements: spTree ? collectElements(spTree, inh) : []};
}

function findElement(model, el, where) {
  const id = typeof el === 'number' ? String(el) : typeof el === 'string' ? el.trim().replace(/^e_/, '') : null;
  if (id === null || !/^\d+$/.test(id)) common.fail('invalid_operation', `${where}: "el" must be an element id such as "e_3", got ${JSON.stringify(el)}`);
  const found = model.elements.find((e) => e.id === id);
  if (!found) {
    const ids = model.elements.map((e) => `e_${e.id}`).slice(0, 40).join(', ');
    common.fail('element_not_found', `${where} has no element e_${id}; its elements: ${ids || '(none)'}`);
  }
  return found;
}

async function notesOf(deck, slidePart) {
  const rel = await deck.relOfType(slidePart, 'notesSlide');
  if (!rel) return null;
  const doc = await deck.doc(rel.target);
  if (!doc) return null;
  // The notes are the body placeholder, named so; a placeholder without a type is an object, and the
  // page's header, date, footer, number and slide picture are placeholders of their own, never notes.
  const body = common.elements(doc, 'p:sp').find((n) => {
    const nv = children(n).find((c) => c.nodeName === 'p:nvSpPr');
    const ph = nv ? path1(nv, 'p:nvPr', 'p:ph') : null;
    return Boolean(ph) && ph.getAttribute('type') === 'body';
  });
  return {part: rel.target, doc, body};
}

// ---- read ----

function unitsFlag(flags) {
  const units = flags.units === undefined ? DEFAULT_UNITS : String(flags.units).trim();
  if (!UNITS[units]) common.fail('invalid_argument', `--units must be emu, in, cm, pt or px, got "${flags.units}"`);
  return units;
}

function toUnits(v, units) {
  if (units === 'emu') return Math.round(v);
  return Math.round((v / UNITS[units]) * 100) / 100;
}

function geometry(geo, units) {
  if (!geo) return {};
  return {x: toUnits(geo.x, units), y: toUnits(geo.y, units), w: toUnits(geo.w, units), h: toUnits(geo.h, units)};
}

class TextBudget {
  constructor(max) {
    this.left = max;
    this.truncated = false;
  }

  take(text) {
    if (this.left === Infinity) return text;
    if (text.length <= this.left) {
      this.left -= text.length;
      return text;
    }
    this.truncated = true;
    const cut = text.slice(0, Math.max(0, this.left));
    this.left = 0;
    return cut ? `${cut}…` : null;
  }
}

function describe(el, units, budget) {
  const out = {id: `e_${el.id}`, name: el.name, kind: el.kind, ...geometry(el.geo, units)};
  if (el.inherited) out.geometry_from = 'layout';
  if (el.ph) out.placeholder = el.ph.idx !== null ? {type: el.ph.type, idx: Number(el.ph.idx)} : {type: el.ph.type};
  if (el.parent) out.group = `e_${el.parent.id}`;
  const cNvPr = cNvPrOf(el.node);
  if (cNvPr && cNvPr.getAttribute('descr')) out.alt = budget.take(cNvPr.getAttribute('descr'));
  const body = txBodyOf(el.node);
  if (body) {
    const paragraphs = [];
    for (const t of bodyParagraphs(body)) {
      const taken = budget.take(t);
      if (taken === null) break;
      paragraphs.push(taken);
    }
    out.paragraphs = paragraphs;
  }
  const tbl = el.node.nodeName === 'p:graphicFrame' ? tableOf(el.node) : null;
  if (tbl) {
    const rows = children(tbl, 'a:tr');
    out.rows = rows.length;
    out.cols = children(child(tbl, 'a:tblGrid'), 'a:gridCol').length;
    out.cells = [];
    for (const tr of rows) {
      const row = [];
      for (const tc of children(tr, 'a:tc')) {
        const taken = budget.take(bodyParagraphs(txBodyOf(tc)).join('\n'));
        row.push(taken === null ? '' : taken);
      }
      out.cells.push(row);
      if (budget.left === 0) break;
    }
  }
  return out;
}

async function layoutsOf(deck, units) {
  const masters = [];
  for (const masterPart of deck.masters) {
    const mdoc = await deck.doc(masterPart);
    if (!mdoc) continue;
    const phs = (doc) => common.elements(doc, 'p:sp').map((n) => ({n, ph: placeholderOf(n)})).filter((e) => e.ph).map((e) => ({
      type: e.ph.type, ...(e.ph.idx !== null ? {idx: Number(e.ph.idx)} : {}), name: (cNvPrOf(e.n) || {getAttribute: () => ''}).getAttribute('name'),
      ...geometry(readXfrm(xfrmOf(e.n)), units),
    }));
    const layouts = [];
    for (const rel of (await deck.rels(masterPart)).filter((r) => r.type === 'slideLayout' && r.target)) {
      const ldoc = await deck.doc(rel.target);
      if (!ldoc) continue;
      const cSld = common.elements(ldoc, 'p:cSld')[0];
      layouts.push({name: cSld ? cSld.getAttribute('name') : '', type: ldoc.documentElement.getAttribute('type') || null, part: rel.target, placeholders: phs(ldoc)});
    }
    const cSld = common.elements(mdoc, 'p:cSld')[0];
    masters.push({name: (cSld && cSld.getAttribute('name')) || '', part: masterPart, placeholders: phs(mdoc), layouts});
  }
  return masters;
}

async function read({positionals, flags}) {
  const deck = await openDeck(positionals[0]);
  const units = unitsFlag(flags);
  const maxChars = flags.full ? Infinity : common.intFlag(flags, 'max-chars', DEFAULT_MAX_CHARS, {min: 1});
  const budget = new TextBudget(maxChars);
  const only = flags.slide !== undefined ? common.intFlag(flags, 'slide', 0, {min: 0}) : null;
  if (only !== null) deck.slide(only);
  const slides = [];
  let listed = 0;
  let elementsCut = false;
  for (const slide of deck.slides) {
    if (only !== null && slide.index !== only) continue;
    const model = await slideModel(deck, slide);
    const elements = [];
    for (const el of model.elements) {
      if (listed >= MAX_ELEMENTS_LISTED) { elementsCut = true; break; }
      elements.push(describe(el, units, budget));
      listed++;
    }
    const notes = await notesOf(deck, slide.part);
    const entry = {index: slide.index, part: slide.part, layout: model.inh.layoutName, elements};
    if (model.hidden) entry.hidden = true;
    const title = model.elements.find((e) => e.kind === 'title');
    if (title && txBodyOf(title.node)) entry.title = bodyParagraphs(txBodyOf(title.node)).join(' ').slice(0, 300);
    if (notes && notes.body && txBodyOf(notes.body)) entry.notes = budget.take(bodyParagraphs(txBodyOf(notes.body)).join('\n'));
    slides.push(entry);
  }
  const answer = {
    file: deck.file,
    units,
    slide_size: {w: toUnits(deck.size.w, units), h: toUnits(deck.size.h, units)},
    slide_count: deck.slides.length,
    slides,
  };
  if (flags.layouts) answer.masters = await layoutsOf(deck, units);
  if (budget.truncated || elementsCut) {
    answer.truncated = true;
    answer.note = budget.truncated ? `text cut at ${maxChars} characters; pass --slide N, a larger --max-chars or --full` : `element list cut at ${MAX_ELEMENTS_LISTED}; pass --slide N`;
  }
  return answer;
}

// ---- audit ----

function sizeFromRunProps(node) {
  const sz = node ? node.getAttribute('sz') : '';
  return sz ? Number(sz) / 100 : null;
}

function lstStyleSize(lstStyle) {
  if (!lstStyle) return null;
  const lvl = child(lstStyle, 'a:lvl1pPr');
  return sizeFromRunProps(lvl ? child(lvl, 'a:defRPr') : null);
}

// The font size (pt) a paragraph's text shows in, following the inheritance chain far enough for an
// estimate: runs, the shape's list style, the placeholder's layout and master shapes, the master's
// text styles, then 18 pt.
function baseSize(el, inh) {
  const body = txBodyOf(el.node);
  const own = body ? lstStyleSize(child(body, 'a:lstStyle')) : null;
  if (own) return own;
  for (const n of el.chain) {
    const s = txBodyOf(n) ? lstStyleSize(child(txBodyOf(n), 'a:lstStyle')) : null;
    if (s) return s;
  }
  if (inh.master) {
    const styles = common.elements(inh.master, 'p:txStyles')[0];
    const name = el.kind === 'title' ? 'p:titleStyle' : el.ph ? 'p:bodyStyle' : 'p:otherStyle';
    const s = styles ? lstStyleSize(child(styles, name)) : null;
    if (s) return s;
  }
  return 18;
}

function runSizes(body) {
  return common.elements(body, 'a:rPr').map(sizeFromRunProps).filter((s) => s);
}

function textWidthEm(text) {
  let em = 0;
  for (const ch of text) {
    const code = ch.codePointAt(0);
    em += code >= 0x2e80 ? 1 : ch === ' ' ? 0.28 : /[A-Z0-9mwMW]/.test(ch) ? 0.6 : 0.5;
  }
  return em;
}

// Estimated height (EMU) the text needs when wrapped in the box's width.
function neededHeight(el, inh) {
  const body = txBodyOf(el.node);
  const bodyPr = child(body, 'a:bodyPr');
  const ins = (name, def) => (bodyPr && bodyPr.getAttribute(name) ? Number(bodyPr.getAttribute(name)) : def);
  const width = el.geo.w - ins('lIns', 91440) - ins('rIns', 91440);
  const height = el.geo.h - ins('tIns', 45720) - ins('bIns', 45720);
  const auto = bodyPr ? child(bodyPr, 'a:normAutofit') : null;
  const scale = auto && auto.getAttribute('fontScale') ? Number(auto.getAttribute('fontScale')) / 100000 : 1;
  const base = baseSize(el, inh);
  const noWrap = bodyPr && bodyPr.getAttribute('wrap') === 'none';
  let needed = 0;
  for (const p of children(body, 'a:p')) {
    const sizes = runSizes(p);
    const size = (sizes.length ? Math.max(...sizes) : base) * scale;
    const lineEmu = size * 1.2 * 12700;
    const lines = paragraphText(p).split('\n').reduce((n, line) => {
      const w = textWidthEm(line) * size * 12700;
      return n + (noWrap || width <= 0 ? 1 : Math.max(1, Math.ceil(w / width)));
    }, 0);
    needed += lines * lineEmu;
  }
  return {needed, available: height, autofit: auto ? 'shrink' : bodyPr && child(bodyPr, 'a:spAutoFit') ? 'grow' : 'none'};
}

function textOf(el) {
  const body = txBodyOf(el.node);
  return body ? bodyParagraphs(body).join('\n') : '';
}

async function audit({positionals, flags}) {
  const deck = await openDeck(positionals[0]);
  const only = flags.slide !== undefined ? common.intFlag(flags, 'slide', 0, {min: 0}) : null;
  if (only !== null) deck.slide(only);
  const findings = [];
  let dropped = 0;
  const add = (slide, el, severity, code, message) => {
    if (findings.length >= MAX_FINDINGS) { dropped++; return; }
    findings.push({slide, el: el ? `e_${el.id}` : null, severity, code, message});
  };
  const px = (v) => Math.round(v / UNITS.px);
  const W = deck.size.w;
  const H = deck.size.h;
  for (const slide of deck.slides) {
    if (only !== null && slide.index !== only) continue;
    const model = await slideModel(deck, slide);
    const s = slide.index;
    const texty = [];
    let hasTitle = false;
    for (const el of model.elements) {
      const label = `${el.kind} e_${el.id}${el.name ? ` "${el.name}"` : ''}`;
      const text = textOf(el);
      if (el.kind === 'title' && text.trim()) hasTitle = true;
      if (el.geo && !el.parent) {
        const {x, y, w, h} = el.geo;
        if (x >= W || y >= H || x + w <= 0 || y + h <= 0) {
          add(s, el, 'error', 'off_slide', `${label} lies entirely outside the slide (at ${px(x)},${px(y)} px, ${px(w)}×${px(h)} px; slide ${px(W)}×${px(H)} px)`);
        } else if (x < 0 || y < 0 || x + w > W + 1 || y + h > H + 1) {
          add(s, el, 'warning', 'partly_off_slide', `${label} extends past the slide edge (at ${px(x)},${px(y)} px, ${px(w)}×${px(h)} px; slide ${px(W)}×${px(H)} px)`);
        }
      }
      if (el.ph && !text.trim() && el.node.nodeName === 'p:sp' && !['dt', 'ftr', 'sldNum', 'hdr'].includes(el.ph.type)) {
        add(s, el, 'info', 'empty_placeholder', `${label} is an empty ${el.ph.type} placeholder; it shows nothing in the show but its prompt text in the editor: fill it or delete it`);
      }
      if (el.node.nodeName === 'p:pic' || (el.node.nodeName === 'p:graphicFrame' && el.kind === 'chart')) {
        const cNvPr = cNvPrOf(el.node);
        const descr = cNvPr ? (cNvPr.getAttribute('descr') || '').trim() : '';
        const decorative = cNvPr && common.elements(cNvPr, 'adec:decorative').some((d) => d.getAttribute('val') === '1');
        if (!descr && !decorative) add(s, el, 'warning', 'missing_alt_text', `${label} has no alternative text (set_alt_text)`);
      }
      const body = txBodyOf(el.node);
      if (body && text.trim()) {
        const small = runSizes(body).filter((sz) => sz < 10);
        if (small.length) add(s, el, 'warning', 'small_font', `${label} uses ${Math.min(...small)} pt text; below 10 pt is hard to read when presented`);
        if (el.geo && el.geo.w > 0) {
          const fit = neededHeight(el, model.inh);
          if (fit.autofit === 'grow') {
            if (el.geo.y + fit.needed > H * 1.02) add(s, el, 'warning', 'text_overflow', `${label} grows with its text to about ${px(fit.needed)} px and runs past the bottom of the slide`);
          } else if (fit.autofit !== 'shrink' && fit.needed > fit.available * 1.15 + 12700 * 4) {
            add(s, el, 'warning', 'text_overflow', `${label} likely overflows its box: its text needs about ${px(fit.needed)} px of height, the box offers ${px(Math.max(0, fit.available))} px (shorten the text, enlarge the box or use a smaller font)`);
          }
        }
        if (el.geo && !el.parent) texty.push(el);
      }
      if (el.kind === 'table') {
        const tbl = tableOf(el.node);
        const tblPr = child(tbl, 'a:tblPr');
        const first = child(tbl, 'a:tr');
        if (first && tblPr && tblPr.getAttribute('firstRow') === '1') {
          const empty = [];
          children(first, 'a:tc').forEach((tc, c) => {
            if (tc.getAttribute('hMerge') === '1' || tc.getAttribute('vMerge') === '1') return;
            if (!bodyParagraphs(txBodyOf(tc)).join('').trim()) empty.push(c);
          });
          if (empty.length) add(s, el, 'warning', 'empty_header_cell', `${label} has empty header cells in columns ${empty.join(', ')} (from 0)`);
        }
        for (const tc of common.elements(tbl, 'a:tc')) {
          const small = runSizes(tc).filter((sz) => sz < 10);
          if (small.length) { add(s, el, 'warning', 'small_font', `${label} uses ${Math.min(...small)} pt text in its cells`); break; }
        }
      }
    }
    const pairs = texty.slice(0, 60);
    for (let i = 0; i < pairs.length; i++) {
      for (let j = i + 1; j < pairs.length; j++) {
        const a = pairs[i].geo;
        const b = pairs[j].geo;
        const ix = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
        const iy = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
        if (ix <= 0 || iy <= 0) continue;
        const smaller = Math.min(a.w * a.h, b.w * b.h);
        if (smaller > 0 && (ix * iy) / smaller > 0.1) {
          add(s, pairs[i], 'warning', 'overlapping_text', `text of e_${pairs[i].id} and e_${pairs[j].id} overlaps (${Math.round((100 * ix * iy) / smaller)}% of the smaller box)`);
        }
      }
    }
    if (!hasTitle) add(s, null, 'warning', 'missing_title', `slide ${s} has no title (a title placeholder with text); titles drive navigation, the outline and screen readers`);
  }
  const counts = {error: 0, warning: 0, info: 0};
  for (const f of findings) counts[f.severity]++;
  const answer = {file: deck.file, slide_count: deck.slides.length, counts, findings};
  if (dropped) {
    answer.truncated = true;
    answer.note = `${dropped} more finding(s) not listed; audit one slide at a time with --slide N`;
  }
  return answer;
}

// ---- apply ----

const OPS = {
  set_text: {required: {slide: 'int', el: 'el'}, check: (op) => (op.text === undefined && op.paragraphs === undefined ? '"text" or "paragraphs" is required' : null)},
  replace_text: {required: {find: 'string', replace: 'string'}, optional: {slide: 'int'}},
  set_table_cell: {required: {slide: 'int', el: 'el', row: 'int', col: 'int', text: 'string'}},
  move_resize: {required: {slide: 'int', el: 'el'}, optional: {x: 'number', y: 'number', w: 'number', h: 'number', units: 'string'},
    check: (op) => (['x', 'y', 'w', 'h'].every((k) => op[k] === undefined) ? 'at least one of x, y, w, h is required' : op.units !== undefined && !UNITS[op.units] ? '"units" must be emu, in, cm, pt or px' : null)},
  delete_element: {required: {slide: 'int', el: 'el'}},
  set_notes: {required: {slide: 'int', text: 'string'}},
  set_alt_text: {required: {slide: 'int', el: 'el', text: 'string'}},
};

function checkShape(op, i) {
  const spec = OPS[op.op];
  const problems = [];
  const test = (k, type) => {
    const v = op[k];
    if (type === 'int') return Number.isInteger(v) && v >= 0;
    if (type === 'number') return typeof v === 'number' && Number.isFinite(v);
    if (type === 'string') return typeof v === 'string';
    if (type === 'el') return (typeof v === 'string' && /^(e_)?\d+$/.test(v.trim())) || (Number.isInteger(v) && v >= 0);
    return true;
  };
  const label = {int: 'a whole number from 0', number: 'a number', string: 'a string', el: 'an element id such as "e_3"'};
  for (const [k, type] of Object.entries(spec.required || {})) {
    if (op[k] === undefined) problems.push(`"${k}" is required`);
    else if (!test(k, type)) problems.push(`"${k}" must be ${label[type]}`);
  }
  for (const [k, type] of Object.entries(spec.optional || {})) {
    if (op[k] !== undefined && !test(k, type)) problems.push(`"${k}" must be ${label[type]}`);
  }
  if (op.text !== undefined && op.op === 'set_text' && typeof op.text !== 'string') problems.push('"text" must be a string');
  if (op.paragraphs !== undefined && (!Array.isArray(op.paragraphs) || !op.paragraphs.every((p) => typeof p === 'string'))) problems.push('"paragraphs" must be an array of strings');
  if (op.op === 'replace_text' && op.find === '') problems.push('"find" must not be empty');
  const extra = spec.check ? spec.check(op) : null;
  if (extra) problems.push(extra);
  return problems.length ? `ops[${i}] ${op.op}: ${problems.join('; ')}` : null;
}

function newEl(doc, qname) {
  const prefix = qname.split(':')[0];
  return doc.createElementNS(NS[prefix], qname);
}

// Replaces the paragraphs of a text body, keeping the first paragraph's properties and the first run's
// formatting for every new paragraph.
function setBodyText(body, paragraphs) {
  const doc = body.ownerDocument;
  const old = children(body, 'a:p');
  const firstRPr = common.elements(body, 'a:rPr')[0] || null;
  const firstEnd = common.elements(body, 'a:endParaRPr')[0] || null;
  const pPrs = old.map((p) => child(p, 'a:pPr'));
  for (const p of old) body.removeChild(p);
  paragraphs.forEach((text, i) => {
    const p = newEl(doc, 'a:p');
    const pPr = pPrs[i] || pPrs[0];
    if (pPr) p.appendChild(pPr.cloneNode(true));
    if (text !== '') {
      const r = newEl(doc, 'a:r');
      if (firstRPr) r.appendChild(firstRPr.cloneNode(true));
      else if (firstEnd) {
        const rPr = newEl(doc, 'a:rPr');
        for (const a of Array.from(firstEnd.attributes)) rPr.setAttribute(a.name, a.value);
        for (const c of children(firstEnd)) rPr.appendChild(c.cloneNode(true));
        r.appendChild(rPr);
      }
      const t = newEl(doc, 'a:t');
      if (/^\s|\s$/.test(text)) t.setAttribute('xml:space', 'preserve');
      t.appendChild(doc.createTextNode(text));
      r.appendChild(t);
      p.appendChild(r);
    }
    if (firstEnd) p.appendChild(firstEnd.cloneNode(true));
    body.appendChild(p);
  });
}

function ensureTxBody(node) {
  let body = txBodyOf(node);
  if (body) return body;
  if (node.nodeName !== 'p:sp') return null;
  const doc = node.ownerDocument;
  body = newEl(doc, 'p:txBody');
  body.appendChild(newEl(doc, 'a:bodyPr'));
  body.appendChild(newEl(doc, 'a:lstStyle'));
  const spPr = child(node, 'p:spPr');
  const style = child(node, 'p:style');
  const after = style || spPr;
  if (after && after.nextSibling) node.insertBefore(body, after.nextSibling);
  else node.appendChild(body);
  return body;
}

// Replaces `find` in the runs of one paragraph, also across run boundaries (the replacement goes into
// the run where the match starts). Returns the number of replacements.
function replaceInParagraph(p, find, replace) {
  const ts = [];
  for (const r of children(p, 'a:r')) ts.push(...children(r, 'a:t'));
  if (!ts.length) return 0;
  const full = ts.map((t) => t.textContent).join('');
  if (!full.includes(find)) return 0;
  const starts = [];
  let pos = 0;
  for (const t of ts) { starts.push(pos); pos += t.textContent.length; }
  const texts = ts.map((t) => t.textContent);
  const hits = [];
  for (let at = full.indexOf(find); at !== -1; at = full.indexOf(find, at + find.length)) hits.push(at);
  for (const at of hits.reverse()) {
    const end = at + find.length;
    const si = starts.findIndex((s, k) => at >= s && at < s + texts[k].length + (k === ts.length - 1 ? 1 : 0));
    let ei = si;
    while (ei < ts.length - 1 && end > starts[ei] + texts[ei].length) ei++;
    for (let k = si; k <= ei; k++) {
      const s0 = starts[k];
      const t = texts[k];
      const a = Math.max(0, at - s0);
      const b = Math.min(t.length, end - s0);
      texts[k] = t.slice(0, a) + (k === si ? replace : '') + t.slice(b);
    }
    // offsets after this hit are not used again (hits go from last to first)
  }
  ts.forEach((t, k) => {
    if (t.textContent !== texts[k]) {
      while (t.firstChild) t.removeChild(t.firstChild);
      t.appendChild(t.ownerDocument.createTextNode(texts[k]));
      if (/^\s|\s$/.test(texts[k])) t.setAttribute('xml:space', 'preserve');
    }
  });
  return hits.length;
}

async function addRelationship(deck, part, type, target) {
  const relsPart = relsPathOf(part);
  let doc = await deck.doc(relsPart);
  if (!doc) {
    doc = common.parseXml(`<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="${NS.rel}"/>`, relsPart);
    deck.docs.set(relsPart, doc);
  }
  const used = new Set(common.elements(doc, 'Relationship').map((r) => r.getAttribute('Id')));
  let n = 1;
  while (used.has(`rId${n}`)) n++;
  const rel = doc.createElementNS(NS.rel, 'Relationship');
  rel.setAttribute('Id', `rId${n}`);
  rel.setAttribute('Type', REL + type);
  rel.setAttribute('Target', path.posix.relative(path.posix.dirname(part), target));
  doc.documentElement.appendChild(rel);
  deck.markDirty(relsPart);
  return `rId${n}`;
}

async function addOverride(deck, part, contentType) {
  const doc = await deck.doc('[Content_Types].xml');
  const o = doc.createElementNS(NS.ct, 'Override');
  o.setAttribute('PartName', `/${part}`);
  o.setAttribute('ContentType', contentType);
  doc.documentElement.appendChild(o);
  deck.markDirty('[Content_Types].xml');
}

function freePart(deck, pattern) {
  let n = 1;
  while (deck.zip.file(pattern.replace('#', n)) || deck.docs.has(pattern.replace('#', n))) n++;
  return pattern.replace('#', n);
}

const XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const NS_DECL = `xmlns:a="${NS.a}" xmlns:r="${NS.r}" xmlns:p="${NS.p}"`;
const GROUP_HEAD = '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>';

// The deck's notes master, made (with a theme of its own) when the deck has none.
async function notesMaster(deck) {
  const rel = await deck.relOfType('ppt/presentation.xml', 'notesMaster');
  if (rel) return rel.target;
  const part = freePart(deck, 'ppt/notesMasters/notesMaster#.xml');
  const theme = freePart(deck, 'ppt/theme/theme#.xml');
  const masterTheme = deck.masters.length ? await deck.relOfType(deck.masters[0], 'theme') : null;
  const themeText = masterTheme ? await common.readPart(deck.zip, masterTheme.target) : null;
  if (!themeText) common.fail('damaged_file', 'the deck has no theme to give a new notes master');
  deck.docs.set(theme, common.parseXml(themeText, theme));
  deck.markDirty(theme);
  const box = (id, name, type, idx, x, y, cx, cy) => `<p:sp><p:nvSpPr><p:cNvPr id="${id}" name="${name}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="${type}"${idx ? ` idx="${idx}"` : ''}/></p:nvPr></p:nvSpPr>`
    + `<p:spPr><a:xfrm><a:off x="${x}" y="${y}"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>`
    + (type === 'body' ? '<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang="en-US"/></a:p></p:txBody>' : '') + '</p:sp>';
  const xml = `${XML_HEAD}<p:notesMaster ${NS_DECL}><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg><p:spTree>${GROUP_HEAD}`
    + box(2, 'Slide Image Placeholder 1', 'sldImg', 2, 685800, 1143000, 5486400, 3086100)
    + box(3, 'Notes Placeholder 2', 'body', 3, 685800, 4400550, 5486400, 3600450)
    + '</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>'
    + '<p:notesStyle><a:lvl1pPr marL="0" algn="l" defTabSz="914400" rtl="0" eaLnBrk="1" latinLnBrk="0" hangingPunct="1"><a:defRPr sz="1200" kern="1200"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill><a:latin typeface="+mn-lt"/><a:ea typeface="+mn-ea"/><a:cs typeface="+mn-cs"/></a:defRPr></a:lvl1pPr></p:notesStyle></p:notesMaster>';
  deck.docs.set(part, common.parseXml(xml, part));
  deck.markDirty(part);
  await addRelationship(deck, part, 'theme', theme);
  const rId = await addRelationship(deck, 'ppt/presentation.xml', 'notesMaster', part);
  const pres = deck.pres.documentElement;
  const list = newEl(deck.pres, 'p:notesMasterIdLst');
  const id = newEl(deck.pres, 'p:notesMasterId');
  id.setAttributeNS(NS.r, 'r:id', rId);
  list.appendChild(id);
  const after = child(pres, 'p:sldMasterIdLst');
  pres.insertBefore(list, after ? after.nextSibling : pres.firstChild);
  deck.markDirty('ppt/presentation.xml');
  await addOverride(deck, part, 'application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml');
  await addOverride(deck, theme, 'application/vnd.openxmlformats-officedocument.theme+xml');
  return part;
}

async function setNotes(deck, slide, text) {
  const existing = await notesOf(deck, slide.part);
  const paragraphs = text.split(/\r?\n/);
  if (existing) {
    let body = existing.body;
    if (!body) common.fail('notes_without_body', `the notes page of slide ${slide.index} has no notes placeholder to hold text`);
    setBodyText(ensureTxBody(body), paragraphs);
    deck.markDirty(existing.part);
    return {notes: existing.part, created: false};
  }
  const master = await notesMaster(deck);
  const part = freePart(deck, 'ppt/notesSlides/notesSlide#.xml');
  const xml = `${XML_HEAD}<p:notes ${NS_DECL}><p:cSld><p:spTree>${GROUP_HEAD}`
    + '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Slide Image Placeholder 1"/><p:cNvSpPr><a:spLocks noGrp="1" noRot="1" noChangeAspect="1"/></p:cNvSpPr><p:nvPr><p:ph type="sldImg"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>'
    + '<p:sp><p:nvSpPr><p:cNvPr id="3" name="Notes Placeholder 2"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr><p:spPr/>'
    + '<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang="en-US"/></a:p></p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>';
  const doc = common.parseXml(xml, part);
  deck.docs.set(part, doc);
  deck.markDirty(part);
  setBodyText(txBodyOf(common.elements(doc, 'p:sp')[1]), paragraphs);
  await addRelationship(deck, part, 'slide', slide.part);
  await addRelationship(deck, part, 'notesMaster', master);
  await addRelationship(deck, slide.part, 'notesSlide', part);
  await addOverride(deck, part, 'application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml');
  return {notes: part, created: true};
}

function setXfrm(el, values) {
  const node = el.node;
  const doc = node.ownerDocument;
  let x = xfrmOf(node);
  if (!x) {
    if (node.nodeName === 'p:graphicFrame') common.fail('no_geometry', `e_${el.id} has no position to change`);
    const holder = node.nodeName === 'p:grpSp' ? child(node, 'p:grpSpPr') : child(node, 'p:spPr');
    if (!holder) common.fail('no_geometry', `e_${el.id} has no shape properties to hold a position`);
    x = newEl(doc, 'a:xfrm');
    const off = newEl(doc, 'a:off');
    const ext = newEl(doc, 'a:ext');
    x.appendChild(off);
    x.appendChild(ext);
    holder.insertBefore(x, holder.firstChild);
  }
  const off = child(x, 'a:off');
  const ext = child(x, 'a:ext');
  const cur = el.geo || {x: 0, y: 0, w: 0, h: 0};
  const v = {...cur, ...values};
  off.setAttribute('x', String(Math.round(v.x)));
  off.setAttribute('y', String(Math.round(v.y)));
  ext.setAttribute('cx', String(Math.max(0, Math.round(v.w))));
  ext.setAttribute('cy', String(Math.max(0, Math.round(v.h))));
  return v;
}

async function runOp(deck, op) {
  const models = new Map();
  const model = async (slide) => {
    if (!models.has(slide.index)) models.set(slide.index, await slideModel(deck, slide));
    return models.get(slide.index);
  };
  switch (op.op) {
    case 'set_text': {
      const slide = deck.slide(op.slide);
      const el = findElement(await model(slide), op.el, `slide ${slide.index}`);
      if (el.kind === 'table') common.fail('wrong_element', `e_${el.id} is a table; use set_table_cell`);
      const body = ensureTxBody(el.node);
      if (!body) common.fail('wrong_element', `e_${el.id} (${el.kind}) cannot hold text`);
      const paragraphs = op.paragraphs !== undefined ? op.paragraphs : op.text.split(/\r?\n/);
      setBodyText(body, paragraphs);
      deck.markDirty(slide.part);
      return {slide: slide.index, el: `e_${el.id}`, paragraphs: paragraphs.length};
    }
    case 'replace_text': {
      let count = 0;
      const touched = [];
      const targets = op.slide !== undefined ? [deck.slide(op.slide)] : deck.slides;
      for (const slide of targets) {
        const doc = await deck.doc(slide.part);
        let here = 0;
        for (const p of common.elements(doc, 'a:p')) here += replaceInParagraph(p, op.find, op.replace);
        if (here) { deck.markDirty(slide.part); touched.push(slide.index); count += here; }
      }
      if (!count) common.fail('no_match', `"${op.find}" was not found${op.slide !== undefined ? ` on slide ${op.slide}` : ''}`);
      return {replacements: count, slides: touched};
    }
    case 'set_table_cell': {
      const slide = deck.slide(op.slide);
      const el = findElement(await model(slide), op.el, `slide ${slide.index}`);
      const tbl = el.node.nodeName === 'p:graphicFrame' ? tableOf(el.node) : null;
      if (!tbl) common.fail('wrong_element', `e_${el.id} is a ${el.kind}, not a table`);
      const rows = children(tbl, 'a:tr');
      if (op.row >= rows.length) common.fail('cell_not_found', `row ${op.row} does not exist; the table has ${rows.length} rows, from 0`);
      const cells = children(rows[op.row], 'a:tc');
      if (op.col >= cells.length) common.fail('cell_not_found', `column ${op.col} does not exist; the row has ${cells.length} cells, from 0`);
      const tc = cells[op.col];
      let body = child(tc, 'a:txBody');
      if (!body) {
        const doc = tc.ownerDocument;
        body = newEl(doc, 'a:txBody');
        body.appendChild(newEl(doc, 'a:bodyPr'));
        body.appendChild(newEl(doc, 'a:lstStyle'));
        tc.insertBefore(body, tc.firstChild);
      }
      setBodyText(body, op.text.split(/\r?\n/));
      deck.markDirty(slide.part);
      return {slide: slide.index, el: `e_${el.id}`, row: op.row, col: op.col};
    }
    case 'move_resize': {
      const slide = deck.slide(op.slide);
      const el = findElement(await model(slide), op.el, `slide ${slide.index}`);
      if (el.parent) common.fail('inside_group', `e_${el.id} is inside group e_${el.parent.id}; move or resize the group`);
      const unit = UNITS[op.units || DEFAULT_UNITS];
      const values = {};
      for (const k of ['x', 'y', 'w', 'h']) if (op[k] !== undefined) values[k] = op[k] * unit;
      if ((values.w !== undefined && values.w < 0) || (values.h !== undefined && values.h < 0)) common.fail('invalid_operation', 'w and h must not be negative');
      const v = setXfrm(el, values);
      deck.markDirty(slide.part);
      const units = op.units || DEFAULT_UNITS;
      return {slide: slide.index, el: `e_${el.id}`, units, ...geometry(v, units)};
    }
    case 'delete_element': {
      const slide = deck.slide(op.slide);
      const el = findElement(await model(slide), op.el, `slide ${slide.index}`);
      let node = el.node;
      if (node.parentNode && node.parentNode.nodeName === 'mc:Choice') node = node.parentNode.parentNode;
      node.parentNode.removeChild(node);
      deck.markDirty(slide.part);
      return {slide: slide.index, el: `e_${el.id}`, deleted: el.kind};
    }
    case 'set_notes': {
      const slide = deck.slide(op.slide);
      return {slide: slide.index, ...(await setNotes(deck, slide, op.text))};
    }
    case 'set_alt_text': {
      const slide = deck.slide(op.slide);
      const el = findElement(await model(slide), op.el, `slide ${slide.index}`);
      const cNvPr = cNvPrOf(el.node);
      if (!cNvPr) common.fail('wrong_element', `e_${el.id} has no properties to hold alternative text`);
      cNvPr.setAttribute('descr', op.text);
      deck.markDirty(slide.part);
      return {slide: slide.index, el: `e_${el.id}`};
    }
    default:
      return common.fail('unknown_operation', `unknown operation "${op.op}"`);
  }
}

function readOps(given) {
  const file = common.inputPath(given, 'operations');
  const size = fs.statSync(file).size;
  if (size > MAX_OPS_BYTES) common.fail('file_too_large', `${given} is ${size} bytes; an operation list holds at most ${MAX_OPS_BYTES}`);
  let ops;
  try {
    ops = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    common.fail('invalid_json', `${given} is not valid JSON: ${e.message}`);
  }
  if (ops && !Array.isArray(ops) && Array.isArray(ops.ops)) ops = ops.ops;
  if (!Array.isArray(ops)) common.fail('invalid_operation', 'the operations must be a JSON array of {"op": ..., ...} objects');
  if (ops.length > MAX_OPS) common.fail('too_many_operations', `at most ${MAX_OPS} operations per call`);
  ops.forEach((op, i) => {
    if (!op || typeof op !== 'object' || Array.isArray(op) || typeof op.op !== 'string') common.fail('invalid_operation', `ops[${i}] must be an object with an "op" name`);
    if (!Object.prototype.hasOwnProperty.call(OPS, op.op)) {
      common.fail('unknown_operation', `unknown operation "${op.op}" (ops[${i}]); known operations: ${Object.keys(OPS).join(', ')}`);
    }
  });
  return ops;
}

async function apply({positionals, flags}) {
  if (!flags.ops) common.fail('missing_argument', 'slides apply needs --ops F (a JSON array of operations)');
  const deck = await openDeck(positionals[0]);
  const ops = readOps(flags.ops);
  const dryRun = !!flags['dry-run'];
  const mode = flags['stop-on-error'] ? 'stop_on_error' : flags['best-effort'] ? 'best_effort' : 'all_or_nothing';
  let out = null;
  if (!dryRun || flags.out !== undefined) {
    out = flags.out !== undefined ? common.outputPath(flags.out, {force: !!flags.force}) : common.outputPath(deck.file, {allowExisting: true});
  }
  const results = [];
  const failures = [];
  // Every operation checks its target before it changes anything, so a failing one leaves no
  // half-done change behind.
  for (let i = 0; i < ops.length; i++) {
    const op = ops[i];
    const shape = checkShape(op, i);
    try {
      if (shape) common.fail('invalid_operation', shape);
      const detail = await runOp(deck, op);
      results.push({index: i, op: op.op, ok: true, ...detail});
    } catch (e) {
      if (!(e instanceof common.EngineError)) throw e;
      failures.push({index: i, op: op.op, code: e.code, message: e.message});
      results.push({index: i, op: op.op, ok: false, code: e.code, message: e.message});
      if (mode === 'stop_on_error') break;
    }
  }
  const skipped = mode === 'stop_on_error' && failures.length ? ops.length - results.length : 0;
  if (failures.length && mode === 'all_or_nothing' && !dryRun) {
    common.fail('operation_failed', `${failures.length} of ${ops.length} operation(s) failed; nothing was written. First: ops[${failures[0].index}] ${failures[0].op}: ${failures[0].message}`, {failures});
  }
  const changed = [...deck.dirty].sort();
  const answer = {
    file: deck.file, mode, dry_run: dryRun, applied: results.filter((r) => r.ok).length, failed: failures.length,
    ...(skipped ? {not_run: skipped} : {}), results, changed_parts: changed,
  };
  if (dryRun) return {...answer, out: null, written: false, ...(failures.length && mode === 'all_or_nothing' ? {would_fail: true} : {})};
  if (!changed.length) return {...answer, out, written: false};
  for (const part of changed) deck.zip.file(part, common.serializeXml(deck.docs.get(part)), {createFolders: false});
  const bytes = await deck.zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE', compressionOptions: {level: 6}});
  const size = common.writeAtomic(out, bytes, common.readIdentity(out));
  return {...answer, out, written: true, bytes: size};
}

// ---- guide ----

const GUIDE = {
  summary: 'Read, audit and surgically edit existing PowerPoint decks (.pptx). `slides read` lists slides and their elements with ids '
    + '("e_" + the shape id), kinds, geometry and text; `slides audit` finds layout problems; `slides apply --ops F` runs a JSON '
    + 'array of operations that change slide XML only, every other part staying byte-identical. New decks normally come from the '
    + "host's own deck engine; `create --type pptx --spec F` builds a simple deck from a px page spec only when allowed.",
  topics: {
    elements: {
      summary: 'How slides, elements and geometry are addressed.',
      text: 'Slides are numbered from 0 in show order. Elements are addressed by "el": "e_N", N being the shape id that '
        + '`slides read` lists (stable across edits; group members are listed with "group"). Kinds: title, body, text, '
        + 'picture, table, chart, diagram, group, connector, shape, or another placeholder type (subTitle, dt, ftr, sldNum, ...). '
        + 'Geometry x, y, w, h is in px at 96 dpi by default (`--units emu|in|cm|pt|px` on read; "units" on move_resize); '
        + 'a placeholder without its own position reports its layout\'s ("geometry_from": "layout").',
      ops: {
        move_resize: {
          summary: 'Move and/or resize an element (not one inside a group: move the group).',
          fields: {slide: 'slide index from 0', el: 'element id "e_N"', x: 'left (optional)', y: 'top (optional)', w: 'width (optional)', h: 'height (optional)', units: 'px (default), emu, in, cm or pt'},
          example: {op: 'move_resize', slide: 0, el: 'e_3', x: 64, y: 180, w: 560},
        },
        delete_element: {
          summary: 'Remove an element (a group with its members) from a slide.',
          fields: {slide: 'slide index from 0', el: 'element id "e_N"'},
          example: {op: 'delete_element', slide: 2, el: 'e_7'},
        },
        set_alt_text: {
          summary: 'Set the alternative text (description) of a picture, chart or any element.',
          fields: {slide: 'slide index from 0', el: 'element id "e_N"', text: 'the description'},
          example: {op: 'set_alt_text', slide: 0, el: 'e_5', text: 'Bar chart of revenue by quarter, rising from 2.1 to 3.4 M'},
        },
      },
    },
    text: {
      summary: 'Replacing and rewriting text while keeping its formatting.',
      text: 'set_text replaces all paragraphs of a shape; every new paragraph takes the first paragraph\'s properties and the '
        + 'first run\'s formatting (font, size, colour). "text" splits on newlines; "paragraphs" gives them as a list. '
        + 'replace_text works run by run and also matches across run boundaries inside one paragraph (the replacement takes '
        + 'the formatting of the run where the match starts); it fails when nothing matches.',
      ops: {
        set_text: {
          summary: 'Replace the text of a title, body, text box or shape.',
          fields: {slide: 'slide index from 0', el: 'element id "e_N"', text: 'new text, newlines start paragraphs', paragraphs: 'or: an array of paragraph texts'},
          example: {op: 'set_text', slide: 0, el: 'e_2', paragraphs: ['Revenue up 12%', 'Costs flat']},
        },
        replace_text: {
          summary: 'Replace every occurrence of a text on all slides, or on one.',
          fields: {find: 'text to find (case-sensitive)', replace: 'replacement', slide: 'optional slide index from 0'},
          example: {op: 'replace_text', find: 'FY2023', replace: 'FY2024'},
        },
        set_notes: {
          summary: 'Set the speaker notes of a slide (a notes page is created when the slide has none).',
          fields: {slide: 'slide index from 0', text: 'notes text, newlines start paragraphs'},
          example: {op: 'set_notes', slide: 1, text: 'Stress the cost trend.\nTake questions.'},
        },
      },
    },
    tables: {
      summary: 'Table cells.',
      text: '`slides read` lists a table\'s "cells" as rows of texts. Rows and columns count from 0 in the table\'s own cell '
        + 'order (a merged-away cell still counts).',
      ops: {
        set_table_cell: {
          summary: 'Set the text of one table cell, keeping its formatting.',
          fields: {slide: 'slide index from 0', el: 'table element id "e_N"', row: 'row from 0', col: 'column from 0', text: 'new text'},
          example: {op: 'set_table_cell', slide: 3, el: 'e_4', row: 1, col: 2, text: '12.5%'},
        },
      },
    },
    apply: {
      summary: 'How `slides apply` runs an operation list.',
      text: '`slides apply <file> --ops F [--dry-run] [--best-effort] [--stop-on-error] [--out P] [--force]`. F is a JSON array '
        + 'of {"op": name, ...fields}. Every name is checked first: an unknown operation refuses the whole call. Operations '
        + 'run in order, each seeing the result of the ones before it. By default any failing operation fails the call and '
        + 'nothing is written; --best-effort skips failing operations and writes the rest; --stop-on-error writes what '
        + 'succeeded before the first failure; --dry-run reports what would happen and writes nothing. Without --out the '
        + 'file is replaced in place (atomically); --out P writes a new file (--force replaces an existing one). The answer '
        + 'lists each operation\'s result and the parts changed.',
    },
    audit: {
      summary: 'What `slides audit` checks.',
      text: 'Findings {slide, el, severity (error|warning|info), code, message}: off_slide (entirely outside the slide), '
        + 'partly_off_slide, text_overflow (estimated from font size, box size and text length; boxes that shrink text to '
        + 'fit are skipped, boxes that grow are checked against the slide bottom), overlapping_text (text boxes covering '
        + 'more than 10% of each other), empty_placeholder, small_font (under 10 pt), missing_alt_text (pictures and charts '
        + 'without a description, unless marked decorative), missing_title, empty_header_cell (tables with a header row). '
        + 'At most 300 findings are listed ("truncated" says more exist; audit one slide with --slide N).',
    },
    design: {
      summary: 'Keeping edits clean.',
      text: 'Read first and address elements by id. Prefer set_text on existing placeholders over new shapes so the layout\'s '
        + 'fonts and positions stay in charge. Keep body text at 18 pt or more and never under 10 pt; about six lines per '
        + 'box; keep elements inside the slide with a margin of about 5% of its width. Give every picture and chart an '
        + 'alternative text and every slide a title. After editing, run `slides audit` and fix what it finds.',
    },
    create: {
      summary: 'A simple new deck from a page spec (only when the host allows it).',
      text: '`create --type pptx --spec F --out P [--force]`: F = {"size"?: {"w", "h"} px (default 1280×720), "slides": '
        + '[{"background"?: "#RRGGBB", "elements": [{"type": "text"|"shape"|"image"|"table", "x", "y", "w", "h" (px), '
        + '"text", "font_size" (pt), "bold", "italic", "color", "fill", "align" (left|center|right|justify), "title" (text: '
        + 'make it the slide title), "shape" (rect, roundRect, ellipse, ...), "line", "path" + "alt" (image; w/h default to '
        + 'the picture\'s own size), "rows" (table: array of rows of texts; "header": false for no header row)}]}]}. '
        + '`--ops F` takes [{"op": "set_size", "w", "h"}, {"op": "add_slide", "background"?, "elements"?}, {"op": '
        + '"add_text"|"add_shape"|"add_image"|"add_table", "slide"? (default: the last), ...element fields}].',
    },
  },
};

module.exports = {read, audit, apply, GUIDE};
