'use strict';
// Word documents: read (numbered blocks and optional sections), check (consistency findings), apply
// (surgical edits of word/document.xml, optionally as tracked revisions) and compare (a redline).
// Blocks are the children of the body in order: a paragraph or a table is one block each; the
// content of a block-level content control counts as blocks of its own.
const path = require('path');
const common = require('./common.cjs');

const {W: W_NS, R: R_NS, PKG_REL: REL_NS, CT: CT_NS} = common.OOXML;
const DOC_PART = 'word/document.xml';
const DEFAULT_MAX_CHARS = 20000;
const DEFAULT_AUTHOR = 'Quillmark';

// ---------------------------------------------------------------- small DOM helpers

function kids(node, qname) {
  const out = [];
  for (let c = node ? node.firstChild : null; c; c = c.nextSibling) {
    if (c.nodeType === 1 && (!qname || c.nodeName === qname)) out.push(c);
  }
  return out;
}

function kid(node, qname) {
  for (let c = node ? node.firstChild : null; c; c = c.nextSibling) if (c.nodeType === 1 && c.nodeName === qname) return c;
  return null;
}

function wattr(el, name) {
  if (!el) return null;
  const v = el.getAttribute('w:' + name);
  return v === '' && !el.hasAttribute('w:' + name) ? null : v;
}

function ancestor(node, qname, stop) {
  for (let p = node.parentNode; p && p !== stop; p = p.parentNode) if (p.nodeName === qname) return p;
  return null;
}

function wEl(doc, name, attrs = {}, children = []) {
  const el = doc.createElementNS(W_NS, 'w:' + name);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) el.setAttributeNS(W_NS, 'w:' + k, String(v));
  for (const c of children) if (c) el.appendChild(c);
  return el;
}

function textEl(doc, name, text) {
  const el = wEl(doc, name);
  el.setAttribute('xml:space', 'preserve');
  el.appendChild(doc.createTextNode(text));
  return el;
}

function insertAfter(node, ref) {
  ref.parentNode.insertBefore(node, ref.nextSibling);
}

function unwrap(el) {
  const parent = el.parentNode;
  while (el.firstChild) parent.insertBefore(el.firstChild, el);
  parent.removeChild(el);
}

function remove(el) {
  if (el && el.parentNode) el.parentNode.removeChild(el);
}

// ---------------------------------------------------------------- package access

async function loadDoc(file) {
  const zip = await common.openPackage(file);
  const xml = await common.readPart(zip, DOC_PART);
  if (xml === null) common.fail('not_a_word_document', `${path.basename(file)} has no word/document.xml; it is not a Word document`);
  const doc = common.parseXml(xml, DOC_PART);
  const body = doc.getElementsByTagName('w:body')[0];
  if (!body) common.fail('damaged_file', `${path.basename(file)}: word/document.xml has no body`);
  return {zip, doc, body, file};
}

async function loadPart(zip, name) {
  const xml = await common.readPart(zip, name);
  return xml === null ? null : common.parseXml(xml, name);
}

function serialize(doc) {
  let text = common.serializeXml(doc);
  if (!text.startsWith('<?xml')) text = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n' + text;
  return text;
}

// Relationships of a part: id -> {type, target, mode}
async function relsOf(zip, part) {
  const relsName = path.posix.join(path.posix.dirname(part), '_rels', path.posix.basename(part) + '.rels');
  const doc = await loadPart(zip, relsName);
  const map = new Map();
  if (!doc) return {map, doc: null, name: relsName};
  for (const r of common.elements(doc, 'Relationship')) {
    map.set(r.getAttribute('Id'), {type: r.getAttribute('Type'), target: r.getAttribute('Target'), mode: r.getAttribute('TargetMode')});
  }
  return {map, doc, name: relsName};
}

function resolveTarget(part, target) {
  if (target.startsWith('/')) return target.slice(1);
  return path.posix.normalize(path.posix.join(path.posix.dirname(part), target));
}

// ---------------------------------------------------------------- blocks and text

function blockChildren(container) {
  const out = [];
  for (const c of kids(container)) {
    if (c.nodeName === 'w:p' || c.nodeName === 'w:tbl') out.push(c);
    else if (c.nodeName === 'w:sdt') out.push(...blockChildren(kid(c, 'w:sdtContent')));
    else if (c.nodeName === 'w:customXml') out.push(...blockChildren(c));
  }
  return out;
}

const TEXT_OF = {'w:t': (e) => e.textContent, 'w:tab': () => '\t', 'w:br': () => '\n', 'w:cr': () => '\n', 'w:noBreakHyphen': () => '-', 'w:softHyphen': () => '', 'w:sym': () => ''};

// The visible text pieces of a paragraph in order: {node, run, text}. Deleted text, field codes and the
// content of nested text boxes are left out; inserted (tracked) text is in.
function atoms(p) {
  const out = [];
  const walk = (node) => {
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType !== 1) continue;
      const n = c.nodeName;
      if (n === 'w:del' || n === 'w:moveFrom' || n === 'w:pPr' || n === 'w:rPr') continue;
      if (n === 'w:r') {
        for (const x of kids(c)) {
          const f = TEXT_OF[x.nodeName];
          if (f) out.push({node: x, run: c, text: f(x)});
        }
        continue;
      }
      if (n === 'w:p' || n === 'w:drawing' || n === 'w:pict' || n === 'mc:AlternateContent' || n === 'w:object') continue;
      walk(c);
    }
  };
  walk(p);
  return out;
}

function paraText(p) {
  return atoms(p).map((a) => a.text).join('');
}

function cellText(tc) {
  return blockChildren(tc).map((b) => (b.nodeName === 'w:p' ? paraText(b) : tableRows(b).map((r) => r.join('\t')).join('\n'))).join('\n');
}

// The text boxes anchored in a paragraph (w:txbxContent of a drawing's wps:txbx or of a VML v:textbox), in
// document order. Markup written twice for older readers (mc:AlternateContent) is read in its chosen form
// only: its fallback holds the same text box again. A text box inside a text box is reached through the
// outer one's paragraphs, not here. Deleted runs are left out, as in the paragraph's own text.
function textBoxes(p) {
  const out = [];
  const walk = (node) => {
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType !== 1) continue;
      const n = c.nodeName;
      if (n === 'w:txbxContent') out.push(c);
      else if (n !== 'mc:Fallback' && n !== 'w:del' && n !== 'w:moveFrom' && n !== 'w:pPr' && n !== 'w:rPr' && n !== 'w:t') walk(c);
    }
  };
  walk(p);
  return out;
}

// What a reader sees of a block, in reading order: a paragraph's text boxes come before its own text (as
// a page shows the box where it is anchored), a table's cells row by row with a table inside a cell read in
// that cell's place. Empty paragraphs holding only text boxes add no line of their own.
function readingText(b) {
  if (b.nodeName === 'w:tbl') return readingRows(b).map((r) => r.join('\t')).join('\n');
  const parts = textBoxes(b).map(textBoxText);
  const own = paraText(b);
  if (own || !parts.length) parts.push(own);
  return parts.join('\n');
}

function textBoxText(txbx) {
  return blockChildren(txbx).map(readingText).join('\n');
}

// A table's cell texts with the text boxes and tables inside the cells, one array per row.
function readingRows(tbl) {
  return kids(tbl, 'w:tr').map((tr) => tableCells(tr).map((tc) => blockChildren(tc).map(readingText).join('\n')));
}

function tableRows(tbl) {
  return kids(tbl, 'w:tr').map((tr) => kids(tr).filter((c) => c.nodeName === 'w:tc' || c.nodeName === 'w:sdt').map((tc) => cellText(tc.nodeName === 'w:sdt' ? kid(kid(tc, 'w:sdtContent'), 'w:tc') || tc : tc)));
}

function tableCells(tr) {
  const out = [];
  for (const c of kids(tr)) {
    if (c.nodeName === 'w:tc') out.push(c);
    else if (c.nodeName === 'w:sdt') out.push(...kids(kid(c, 'w:sdtContent'), 'w:tc'));
  }
  return out;
}

// styles.xml: id -> {name, type, outline, basedOn}; plus name (lower case) -> id.
async function loadStyles(zip) {
  const doc = await loadPart(zip, 'word/styles.xml');
  const byId = new Map();
  const byName = new Map();
  if (doc) {
    for (const s of common.elements(doc, 'w:style')) {
      const id = wattr(s, 'styleId');
      const name = wattr(kid(s, 'w:name'), 'val') || id;
      const outline = wattr(kid(kid(s, 'w:pPr'), 'w:outlineLvl'), 'val');
      const numPr = kid(kid(s, 'w:pPr'), 'w:numPr');
      byId.set(id, {
        id, name, type: wattr(s, 'type') || 'paragraph', outline: outline === null ? null : Number(outline), basedOn: wattr(kid(s, 'w:basedOn'), 'val'),
        list: numPr ? {level: Number(wattr(kid(numPr, 'w:ilvl'), 'val') || 0), numId: Number(wattr(kid(numPr, 'w:numId'), 'val') || 0)} : null,
      });
      byName.set(String(name).toLowerCase(), id);
    }
  }
  return {byId, byName, doc};
}

function headingLevel(p, styles) {
  const pPr = kid(p, 'w:pPr');
  const own = wattr(kid(pPr, 'w:outlineLvl'), 'val');
  if (own !== null && Number(own) < 9) return Number(own) + 1;
  let id = wattr(kid(pPr, 'w:pStyle'), 'val');
  for (let depth = 0; id && depth < 10; depth++) {
    const s = styles.byId.get(id);
    const name = s ? s.name : id;
    const m = /^heading\s*([1-9])$/i.exec(name) || /^Heading([1-9])$/.exec(id);
    if (m) return Number(m[1]);
    if (/^title$/i.test(name)) return 0;
    if (!s) break;
    if (s.outline !== null && s.outline < 9) return s.outline + 1;
    id = s.basedOn;
  }
  return null;
}

function describeParagraph(p, styles) {
  const pPr = kid(p, 'w:pPr');
  const styleId = wattr(kid(pPr, 'w:pStyle'), 'val');
  const out = {type: 'paragraph'};
  if (styleId) out.style = (styles.byId.get(styleId) || {name: styleId}).name;
  const level = headingLevel(p, styles);
  if (level !== null) out.heading = level;
  const numPr = kid(pPr, 'w:numPr');
  if (numPr) {
    const numId = wattr(kid(numPr, 'w:numId'), 'val');
    if (numId !== '0') out.list = {level: Number(wattr(kid(numPr, 'w:ilvl'), 'val') || 0), numId: Number(numId)};
  } else if (styleId && styles.byId.get(styleId) && styles.byId.get(styleId).list) {
    out.list = {...styles.byId.get(styleId).list};
  }
  const markRPr = kid(pPr, 'w:rPr');
  if (kid(markRPr, 'w:del')) out.revision = 'deleted';
  else if (kid(markRPr, 'w:ins')) out.revision = 'inserted';
  const boxes = textBoxes(p).map(textBoxText);
  if (boxes.length) out.text_boxes = boxes;
  out.text = paraText(p);
  return out;
}

// ---------------------------------------------------------------- HTML of a block

function esc(t) {
  return String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function on(rPr, name) {
  const e = kid(rPr, name);
  if (!e) return false;
  const v = wattr(e, 'val');
  return v === null || !['0', 'false', 'none', 'off'].includes(v);
}

function paraHtml(p, info, rels) {
  let html = '';
  const walk = (node, href) => {
    for (const c of kids(node)) {
      const n = c.nodeName;
      if (n === 'w:del' || n === 'w:moveFrom' || n === 'w:pPr') continue;
      if (n === 'w:hyperlink') {
        const rid = c.getAttribute('r:id');
        const anchor = wattr(c, 'anchor');
        const target = rid && rels.map.get(rid) ? rels.map.get(rid).target : anchor ? '#' + anchor : '';
        html += `<a href="${esc(target)}">`;
        walk(c, target);
        html += '</a>';
      } else if (n === 'w:r') {
        const rPr = kid(c, 'w:rPr');
        let t = '';
        for (const x of kids(c)) {
          const f = TEXT_OF[x.nodeName];
          if (f) t += x.nodeName === 'w:br' || x.nodeName === 'w:cr' ? '<br>' : esc(f(x));
        }
        if (!t) continue;
        if (on(rPr, 'w:b')) t = `<b>${t}</b>`;
        if (on(rPr, 'w:i')) t = `<i>${t}</i>`;
        if (on(rPr, 'w:u')) t = `<u>${t}</u>`;
        if (on(rPr, 'w:strike')) t = `<s>${t}</s>`;
        html += t;
      } else if (n !== 'w:p') {
        walk(c, href);
      }
    }
  };
  walk(p, null);
  const tag = info.heading >= 1 && info.heading <= 6 ? 'h' + info.heading : info.list ? 'li' : 'p';
  return `<${tag}>${html}</${tag}>`;
}

function tableHtml(tbl, styles, rels) {
  const rows = kids(tbl, 'w:tr').map((tr) => '<tr>' + tableCells(tr).map((tc) => '<td>' + blockChildren(tc).map((b) => (b.nodeName === 'w:p' ? paraHtml(b, describeParagraph(b, styles), rels) : tableHtml(b, styles, rels))).join('') + '</td>').join('') + '</tr>');
  return `<table>${rows.join('')}</table>`;
}

// ---------------------------------------------------------------- the body without a tree

// A read cuts the body of word/document.xml into pieces by a scan of its text instead of building the
// tree of the whole part (many times the size of the text): every child of the body, and of the
// block-level content controls and custom XML elements that blocks are found in, is one piece, in
// document order; a paragraph or table piece is a block. A piece is parsed alone when it is needed,
// inside a stand-in for its parent that carries the namespace declarations in scope there.
const TAG_RE = /<(\/?)([^\s/>]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>/y;
const ATTR_RE = /\s+([^\s=/>]+)\s*=\s*("[^"]*"|'[^']*')/g;
const INSIDE = {kind: 'inside', piece: null};

function nsScope(outer, attrs) {
  if (!attrs || !attrs.includes('xmlns')) return outer;
  const scope = new Map(outer);
  for (const m of attrs.matchAll(ATTR_RE)) if (m[1] === 'xmlns' || m[1].startsWith('xmlns:')) scope.set(m[1], m[2]);
  return scope;
}

// {xml, pieces: [{start, end, at, run, parent, block, table}], blocks: the block pieces}. `at` is the
// piece's index; `parent` the container it lies in ({name, scope}); `block` the block index or null;
// `table` the table number of a table block.
function scanBody(xml, file) {
  const damaged = (why) => common.fail('damaged_file', `${path.basename(file)}: ${DOC_PART} is not well-formed XML: ${why}`);
  const pieces = [];
  const blocks = [];
  let tables = 0;
  const names = [];
  // per open element: {kind: 'outer' | 'container' | 'sdt', name, scope} above and around the blocks,
  // {kind: 'inside', piece} for the element that is a piece, INSIDE below it
  const roles = [];
  const top = {kind: 'outer', scope: new Map()};
  let body = null;
  let done = false;
  let pos = 0;
  let run = 0; // changes wherever a container opens or closes: pieces of one run are neighbours in the text
  const skip = (from, open, close, what) => {
    const e = xml.indexOf(close, from + open.length);
    if (e < 0) damaged(`an unclosed ${what}`);
    return e + close.length;
  };
  while (!done) {
    const lt = xml.indexOf('<', pos);
    if (lt < 0) break;
    if (xml.startsWith('<!--', lt)) pos = skip(lt, '<!--', '-->', 'comment');
    else if (xml.startsWith('<![CDATA[', lt)) pos = skip(lt, '<![CDATA[', ']]>', 'CDATA section');
    else if (xml.startsWith('<?', lt)) pos = skip(lt, '<?', '?>', 'processing instruction');
    else if (xml.startsWith('<!', lt)) damaged(`a declaration at character ${lt}`);
    if (pos > lt) continue;
    TAG_RE.lastIndex = lt;
    const m = TAG_RE.exec(xml);
    if (!m) damaged(`a broken tag at character ${lt}`);
    pos = TAG_RE.lastIndex;
    const name = m[2];
    if (m[1]) {
      const open = names.pop();
      const role = roles.pop();
      if (open !== name) damaged(`</${name}> closes ${open ? `<${open}>` : 'nothing'}`);
      if (role.piece) role.piece.end = pos;
      else if (role !== INSIDE) run++;
      if (role === body) done = true;
      continue;
    }
    const parent = roles.length ? roles[roles.length - 1] : top;
    let role;
    if (parent.kind === 'inside') {
      role = INSIDE;
    } else if (parent.kind === 'outer') {
      role = {kind: name === 'w:body' && !body ? 'container' : 'outer', name, scope: nsScope(parent.scope, m[3])};
      if (role.kind === 'container') body = role;
    } else if (parent.kind === 'container' && (name === 'w:customXml' || name === 'w:sdt')) {
      role = {kind: name === 'w:sdt' ? 'sdt' : 'container', name, scope: nsScope(parent.scope, m[3])};
    } else if (parent.kind === 'sdt' && name === 'w:sdtContent' && !parent.opened) {
      parent.opened = true;
      role = {kind: 'container', name, scope: nsScope(parent.scope, m[3])};
    } else {
      const isBlock = parent.kind === 'container' && (name === 'w:p' || name === 'w:tbl');
      const piece = {start: lt, end: -1, at: pieces.length, run, parent, block: isBlock ? blocks.length : null, table: isBlock && name === 'w:tbl' ? tables++ : null};
      pieces.push(piece);
      if (isBlock) blocks.push(piece);
      role = {kind: 'inside', piece};
    }
    if (!role.piece && role !== INSIDE) run++;
    if (m[4]) {
      if (role.piece) role.piece.end = pos;
      if (role === body) done = true;
      continue;
    }
    names.push(name);
    roles.push(role);
  }
  if (!body) common.fail('damaged_file', `${path.basename(file)}: word/document.xml has no body`);
  if (!done) damaged('the body is not closed');
  return {xml, pieces, blocks};
}

const BATCH_CHARS = 16 * 1024;

// The stand-in parent of pieces[from..to) (consecutive pieces of one container) with them parsed inside it.
function parsePieces(scan, from, to) {
  const text = scan.xml.slice(scan.pieces[from].start, scan.pieces[to - 1].end);
  return parseInParent(scan, scan.pieces[from], text);
}

// `text` (the piece's own text or a stand-in for it) parsed inside the stand-in of the piece's parent.
function parseInParent(scan, piece, text) {
  const parent = piece.parent;
  if (parent.open === undefined) parent.open = `<${parent.name}${[...parent.scope].map(([k, v]) => ` ${k}=${v}`).join('')}>`;
  return common.parseXml(parent.open + text + `</${parent.name}>`, DOC_PART).documentElement;
}

function pieceElement(scan, piece) {
  return kids(parsePieces(scan, piece.at, piece.at + 1))[0];
}

// The element at xml[start, end) cut into its start tag, its end tag and the ranges of its child
// elements ({start, end, name}); the text, comments and processing instructions between the children
// are left out (no reader of a paragraph, table or row looks at them). The range was checked when the
// body was scanned.
function elementParts(xml, start, end) {
  TAG_RE.lastIndex = start;
  const head = TAG_RE.exec(xml);
  const open = xml.slice(start, TAG_RE.lastIndex);
  const close = `</${head[2]}>`;
  const children = [];
  let depth = 0;
  let child = null;
  let pos = TAG_RE.lastIndex;
  const stop = end - close.length;
  while (pos < stop) {
    const lt = xml.indexOf('<', pos);
    if (lt < 0 || lt >= stop) break;
    const skipTo = (closer) => xml.indexOf(closer, lt) + closer.length;
    if (xml.startsWith('<!--', lt)) pos = skipTo('-->');
    else if (xml.startsWith('<![CDATA[', lt)) pos = skipTo(']]>');
    else if (xml.startsWith('<?', lt)) pos = skipTo('?>');
    if (pos > lt) continue;
    TAG_RE.lastIndex = lt;
    const m = TAG_RE.exec(xml);
    pos = TAG_RE.lastIndex;
    if (m[1]) {
      if (--depth === 0) {
        child.end = pos;
        children.push(child);
      }
    } else if (m[4]) {
      if (depth === 0) children.push({start: lt, end: pos, name: m[2]});
    } else {
      if (depth++ === 0) child = {start: lt, end: -1, name: m[2]};
    }
  }
  return {open, close, children};
}

// Neighbouring ranges grouped up to BATCH_CHARS of text a group (a larger range is a group alone).
function groups(ranges) {
  const out = [];
  for (const r of ranges) {
    const last = out[out.length - 1];
    if (last && r.end - last[0].start <= BATCH_CHARS) last.push(r);
    else out.push([r]);
  }
  return out;
}

// A large table is parsed a few rows at a time, and a large row a few cells at a time, each group
// inside stand-ins for the table (and row) with their own start tags: {root, table, part} per group,
// `root` the parent's stand-in, `table` the table's stand-in in it and `part` true for the second and
// later groups of one row. A small table is one group. Readers that map over the rows of a table, or
// visit its elements in order, see the same as in the whole table.
function* tableGroups(scan, piece) {
  const {xml} = scan;
  if (piece.end - piece.start <= BATCH_CHARS) {
    const root = parsePieces(scan, piece.at, piece.at + 1);
    yield {root, table: kids(root)[0], part: false};
    return;
  }
  const tbl = elementParts(xml, piece.start, piece.end);
  const text = (g) => xml.slice(g[0].start, g[g.length - 1].end);
  for (const g of groups(tbl.children)) {
    if (g.length === 1 && g[0].name === 'w:tr' && g[0].end - g[0].start > BATCH_CHARS) {
      const tr = elementParts(xml, g[0].start, g[0].end);
      let part = false;
      for (const h of tr.children.length ? groups(tr.children) : [null]) {
        const root = parseInParent(scan, piece, tbl.open + tr.open + (h ? text(h) : '') + tr.close + tbl.close);
        yield {root, table: kids(root)[0], part};
        part = true;
      }
    } else {
      const root = parseInParent(scan, piece, tbl.open + text(g) + tbl.close);
      yield {root, table: kids(root)[0], part: false};
    }
  }
}

// A large paragraph is parsed a few children at a time, each group inside a stand-in with the
// paragraph's own start tag; the first group holds its properties. Yields the stand-in paragraphs.
function* paragraphGroups(scan, piece) {
  if (piece.end - piece.start <= BATCH_CHARS) {
    yield pieceElement(scan, piece);
    return;
  }
  const {xml} = scan;
  const p = elementParts(xml, piece.start, piece.end);
  if (!p.children.length) {
    yield kids(parseInParent(scan, piece, p.open + p.close))[0];
    return;
  }
  for (const g of groups(p.children)) yield kids(parseInParent(scan, piece, p.open + xml.slice(g[0].start, g[g.length - 1].end) + p.close))[0];
}

// Whole-body findings are gathered by collectors: `visit(root, blockOf)` is called for the whole
// document element, or for each piece in order with its stand-in parent; `result()` gives the finding.
function visitAll(doc, blockOf, collectors) {
  for (const c of collectors) c.visit(doc.documentElement, blockOf);
}

// Consecutive pieces of one container are parsed together, up to a bounded amount of text at a time;
// a large table is visited a few rows at a time (tableGroups).
// Collectors that name the elements they look at (`needs`) let the pieces without them go unparsed.
function visitPieces(scan, collectors) {
  const {pieces, xml} = scan;
  const needs = collectors.every((c) => c.needs) ? [...new Set(collectors.flatMap((c) => c.needs))].map((n) => `<${n}`) : null;
  const wanted = (start, end) => {
    if (!needs) return true;
    for (const n of needs) {
      const at = xml.indexOf(n, start);
      if (at >= 0 && at < end) return true;
    }
    return false;
  };
  const visitRoot = (root, blocks) => {
    const blockOfChild = new Map(kids(root).map((el, i) => [el, blocks[i]]));
    const blockOf = (node) => {
      let n = node;
      while (n && n.parentNode !== root) n = n.parentNode;
      return n ? blockOfChild.get(n) : null;
    };
    for (const c of collectors) c.visit(root, blockOf);
  };
  for (let from = 0; from < pieces.length;) {
    if (!wanted(pieces[from].start, pieces[from].end)) {
      from++;
      continue;
    }
    if (pieces[from].table !== null && pieces[from].end - pieces[from].start > BATCH_CHARS) {
      for (const {root} of tableGroups(scan, pieces[from])) visitRoot(root, [pieces[from].block]);
      from++;
      continue;
    }
    let to = from + 1;
    while (to < pieces.length && pieces[to].run === pieces[from].run && pieces[to].end - pieces[from].start <= BATCH_CHARS) to++;
    const root = parsePieces(scan, from, to);
    if (kids(root).length !== to - from) common.fail('damaged_file', `${DOC_PART}: the body could not be cut into its blocks`);
    visitRoot(root, pieces.slice(from, to).map((p) => p.block));
    from = to;
  }
}

// ---------------------------------------------------------------- read

function parseRange(text, count) {
  if (text === undefined) return [0, count - 1];
  const m = /^\s*(\d+)\s*(?:-\s*(\d*)\s*)?$/.exec(String(text));
  if (!m) common.fail('invalid_argument', `--range must be a block index or A-B (e.g. 0-20), got "${text}"`);
  const a = Number(m[1]);
  const b = m[2] === undefined ? a : m[2] === '' ? count - 1 : Number(m[2]);
  if (b < a) common.fail('invalid_argument', `--range ${text}: the end comes before the start`);
  return [a, Math.min(b, count - 1)];
}

// The room the blocks of a read leave for the rest of the answer: the engine's wrapper, the range and a
// note on where to read on.
const ANSWER_RESERVE = 2048;

// A paragraph block read a few children at a time (paragraphGroups): its description from the first
// group, its text (and HTML) joined from all of them.
function readParagraph(scan, piece, styles, rels, html) {
  let block = null;
  let inner = '';
  for (const p of paragraphGroups(scan, piece)) {
    if (!block) {
      block = describeParagraph(p, styles);
      if (html) inner = paraHtml(p, block, rels);
      continue;
    }
    block.text += paraText(p);
    const boxes = textBoxes(p).map(textBoxText);
    if (boxes.length) block.text_boxes = (block.text_boxes || []).concat(boxes);
    if (html) {
      const more = paraHtml(p, block, rels);
      inner = inner.slice(0, inner.lastIndexOf('</')) + more.slice(more.indexOf('>') + 1, more.lastIndexOf('</')) + inner.slice(inner.lastIndexOf('</'));
    }
  }
  return {block, html: inner};
}

// The rows of a table block read a few at a time (tableGroups), handed to `onRow(cells)` in order;
// gives the table's HTML when asked.
function readTable(scan, piece, styles, rels, html, onRow) {
  let rows = [];
  let inner = '';
  let pending = null;
  const flush = () => {
    if (pending) onRow(pending);
    pending = null;
  };
  for (const {table, part} of tableGroups(scan, piece)) {
    rows = readingRows(table);
    if (part && pending) {
      pending.push(...(rows[0] || []));
      rows = rows.slice(1);
    }
    for (const r of rows) {
      flush();
      pending = r;
    }
    if (html) {
      const t = tableHtml(table, styles, rels);
      let body = t.slice('<table>'.length, t.length - '</table>'.length);
      if (part) {
        body = body.replace(/^<tr>/, '');
        inner = inner.replace(/<\/tr>$/, '');
      }
      inner += body;
    }
  }
  flush();
  return html ? `<table>${inner}</table>` : '';
}

async function read({positionals, flags}) {
  const file = common.inputPath(positionals[0], 'Word');
  const zip = await common.openPackage(file);
  const xml = await common.readPart(zip, DOC_PART);
  if (xml === null) common.fail('not_a_word_document', `${path.basename(file)} has no word/document.xml; it is not a Word document`);
  const scan = scanBody(xml, file);
  const styles = await loadStyles(zip);
  const rels = await relsOf(zip, DOC_PART);
  const all = scan.blocks;
  const [from, to] = parseRange(flags.range, all.length);
  const maxChars = flags.full ? Infinity : common.intFlag(flags, 'max-chars', DEFAULT_MAX_CHARS, {min: 1});

  // the asked sections that look at the whole body share one pass over its pieces; they come first,
  // so that the blocks are held to the room they leave in one answer
  const wanted = [
    ['comments', 'comments', () => commentsCollector(zip)],
    ['revisions', 'revisions', revisionsCollector],
    ['styles', 'styles', () => stylesCollector(styles)],
    ['header-footer', 'headers_footers', () => headersFootersCollector(zip, rels)],
    ['sections', 'sections', sectionsCollector],
    ['fields', 'fields', () => fieldsCollector(true)],
    ['notes', 'notes', () => notesCollector(zip)],
  ].filter(([flag]) => flags[flag]).map(([, key, make]) => [key, make()]);
  if (wanted.length) visitPieces(scan, wanted.map(([, c]) => c));
  const sections = {};
  for (const [key, c] of wanted) sections[key] = await c.result();
  if (flags.properties) sections.properties = await readProperties(zip);
  let room = common.LIMITS.answerBytes - ANSWER_RESERVE - Buffer.byteLength(JSON.stringify({file: positionals[0], block_count: all.length, blocks: [], ...sections}));

  let used = 0;
  let truncated = false;
  let full = false; // the answer holds no more
  let next = null; // the block to read on from
  const blocks = [];
  for (let i = from; i <= to && i < all.length; i++) {
    let block;
    let html;
    if (all[i].table === null) {
      const got = readParagraph(scan, all[i], styles, rels, flags.html);
      block = {index: i, ...got.block};
      html = got.html;
      // the text boxes come before the paragraph's own text and share the budget with it
      const cut = (t) => {
        const room = Math.max(0, maxChars - used);
        const kept = t.length > room ? t.slice(0, room) : t;
        if (kept.length < t.length) block.truncated = true;
        used += kept.length;
        return kept;
      };
      if (block.text_boxes) block.text_boxes = block.text_boxes.map(cut);
      block.text = cut(block.text);
      if (block.truncated) truncated = true;
    } else {
      block = {index: i, type: 'table', table: all[i].table, rows: 0, cols: 0, cells: []};
      let taking = true;
      html = readTable(scan, all[i], styles, rels, flags.html, (r) => {
        block.rows++;
        block.cols = Math.max(block.cols, r.length);
        if (!taking) return;
        const row = [];
        for (const t of r) {
          const limit = maxChars - used;
          const cut = t.length > limit ? t.slice(0, Math.max(0, limit)) : t;
          if (cut.length < t.length) truncated = true;
          used += cut.length;
          row.push(cut);
        }
        block.cells.push(row);
        if (used >= maxChars) taking = false;
      });
    }
    if (flags.html) block.html = html;
    const size = Buffer.byteLength(JSON.stringify(block)) + 1;
    if (size > room) {
      // the answer is full: read on from this block, or, when it is the first, show what fits of it
      full = true;
      truncated = true;
      next = i;
      if (blocks.length) break;
      fitBlock(block, room);
      blocks.push(block);
      next = i < to ? i + 1 : null;
      break;
    }
    room -= size;
    blocks.push(block);
    if (used >= maxChars && i < to) {
      truncated = true;
      break;
    }
  }
  const answer = {file: positionals[0], block_count: all.length, range: {from, to: blocks.length ? blocks[blocks.length - 1].index : from - 1}, blocks};
  if (truncated) {
    answer.truncated = true;
    const last = blocks[blocks.length - 1];
    if (full) {
      const most = `${common.LIMITS.answerBytes / 1024} KiB`;
      const rest = next !== null ? `; continue with --range ${next}-${to}` : '';
      answer.note = last.truncated
        ? `block ${last.index} is cut at the most one answer holds (${most}); the rest of it is not shown${rest}`
        : `blocks ${from}-${last.index} of ${from}-${to} shown, the most one answer holds (${most})${rest}`;
    } else {
      const at = !last ? from : last.truncated || (last.type === 'table' && used >= maxChars) ? last.index : last.index + 1;
      answer.note = `text cut at ${maxChars} characters; read on with --range ${at}-${to}, a larger --max-chars or --full`;
    }
  }
  return Object.assign(answer, sections);
}

// Cuts the text of a block (its HTML left out) until its answer fits in `room` bytes.
function fitBlock(block, room) {
  delete block.html;
  block.truncated = true;
  const over = () => Buffer.byteLength(JSON.stringify(block)) + 1 - room;
  if (block.type === 'table') {
    while (block.cells.length && over() > 0) block.cells.pop();
    return;
  }
  const text = block.text;
  let [lo, hi] = [0, text.length]; // the longest start of the text that fits lies in [lo, hi]
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    block.text = text.slice(0, mid);
    if (over() > 0) hi = mid - 1;
    else lo = mid;
  }
  block.text = text.slice(0, lo);
}

// Walks the document in order, handing every visible text piece to the comment ranges open at it.
function commentAnchors() {
  const open = new Map();
  const text = new Map();
  const walk = (node) => {
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType !== 1) continue;
      const n = c.nodeName;
      if (n === 'w:commentRangeStart') {
        open.set(wattr(c, 'id'), true);
        text.set(wattr(c, 'id'), '');
      } else if (n === 'w:commentRangeEnd') {
        open.delete(wattr(c, 'id'));
      } else if (n === 'w:del' || n === 'w:moveFrom' || n === 'w:instrText') {
        continue;
      } else if (TEXT_OF[n] && c.parentNode.nodeName === 'w:r') {
        const t = TEXT_OF[n](c);
        for (const id of open.keys()) text.set(id, text.get(id) + t);
      } else {
        walk(c);
        if (n === 'w:p') for (const id of open.keys()) text.set(id, text.get(id) + '\n');
      }
    }
  };
  return {walk, text};
}

function commentsCollector(zip) {
  const anchors = commentAnchors();
  const refs = new Map();
  const starts = new Map();
  return {
    visit(root, blockOf) {
      anchors.walk(root);
      for (const r of common.elements(root, 'w:commentReference')) refs.set(wattr(r, 'id'), blockOf(r));
      for (const r of common.elements(root, 'w:commentRangeStart')) starts.set(wattr(r, 'id'), blockOf(r));
    },
    async result() {
      const part = await loadPart(zip, 'word/comments.xml');
      if (!part) return [];
      const refBlock = new Map([...refs, ...starts]);
      return common.elements(part, 'w:comment').map((c) => {
        const id = wattr(c, 'id');
        return {
          id: Number(id), author: wattr(c, 'author'), date: wattr(c, 'date'), initials: wattr(c, 'initials') || undefined,
          text: common.elements(c, 'w:p').map(paraText).join('\n'),
          anchor: anchors.text.has(id) ? anchors.text.get(id).replace(/\n$/, '') : null,
          block: refBlock.has(id) ? refBlock.get(id) : null,
        };
      });
    },
  };
}

const REVISION_KINDS = {'w:ins': 'insertion', 'w:del': 'deletion', 'w:moveFrom': 'move_from', 'w:moveTo': 'move_to', 'w:rPrChange': 'format', 'w:pPrChange': 'paragraph_format', 'w:sectPrChange': 'section_format', 'w:tblPrChange': 'table_format', 'w:trPrChange': 'table_format', 'w:tcPrChange': 'table_format'};

function revisionText(el) {
  let t = '';
  for (const x of common.elements(el, '*')) {
    if (x.nodeName === 'w:t' || x.nodeName === 'w:delText') t += x.textContent;
    else if (x.nodeName === 'w:tab') t += '\t';
    else if (x.nodeName === 'w:br') t += '\n';
  }
  return t;
}

function revisionsCollector() {
  const out = [];
  return {
    visit(root, blockOf) {
      for (const el of common.elements(root, '*')) {
        const kind = REVISION_KINDS[el.nodeName];
        if (!kind) continue;
        const entry = {type: kind, id: Number(wattr(el, 'id')), author: wattr(el, 'author'), date: wattr(el, 'date'), block: blockOf(el)};
        const parent = el.parentNode.nodeName;
        if ((kind === 'insertion' || kind === 'deletion') && parent === 'w:rPr') entry.scope = ancestor(el, 'w:pPr') ? 'paragraph_mark' : 'run';
        else if ((kind === 'insertion' || kind === 'deletion') && parent === 'w:trPr') entry.scope = 'table_row';
        else if (kind === 'insertion' || kind === 'deletion' || kind.startsWith('move')) entry.text = revisionText(el);
        out.push(entry);
      }
    },
    result: () => out,
  };
}

function stylesCollector(styles) {
  // one table per kind, so that the order of first use within a kind decides ties as a walk of the
  // whole document would
  const counts = {paragraph: new Map(), character: new Map(), table: new Map()};
  const count = (id, type) => counts[type].set(id, (counts[type].get(id) || 0) + 1);
  let paragraphDefault;
  return {
    visit(root) {
      for (const p of common.elements(root, 'w:p')) {
        const own = wattr(kid(kid(p, 'w:pPr'), 'w:pStyle'), 'val');
        if (!own && paragraphDefault === undefined) paragraphDefault = defaultStyle(styles, 'paragraph');
        count(own || paragraphDefault, 'paragraph');
      }
      for (const r of common.elements(root, 'w:rStyle')) count(wattr(r, 'val'), 'character');
      for (const t of common.elements(root, 'w:tblStyle')) count(wattr(t, 'val'), 'table');
    },
    result: () => Object.entries(counts).flatMap(([type, map]) => [...map].map(([id, uses]) => {
      const s = styles.byId.get(id);
      return {id, name: s ? s.name : id, type, uses, defined: !!s};
    })).sort((a, b) => b.uses - a.uses),
  };
}

function defaultStyle(styles, type) {
  if (!styles.doc) return 'Normal';
  for (const s of common.elements(styles.doc, 'w:style')) if (wattr(s, 'type') === type && ['1', 'true', 'on'].includes(wattr(s, 'default'))) return wattr(s, 'styleId');
  return 'Normal';
}

function headersFootersCollector(zip, rels) {
  const refs = [];
  const seen = new Set();
  let section = 0;
  return {
    needs: ['w:sectPr'],
    visit(root) {
      for (const sect of common.elements(root, 'w:sectPr')) {
        if (sect.parentNode.nodeName === 'w:pPrChange' || ancestor(sect, 'w:sectPrChange')) continue;
        for (const ref of kids(sect).filter((c) => c.nodeName === 'w:headerReference' || c.nodeName === 'w:footerReference')) {
          const rel = rels.map.get(ref.getAttribute('r:id'));
          if (!rel) continue;
          const part = resolveTarget(DOC_PART, rel.target);
          const key = `${section}:${part}`;
          if (seen.has(key)) continue;
          seen.add(key);
          refs.push({section, kind: ref.nodeName === 'w:headerReference' ? 'header' : 'footer', type: wattr(ref, 'type') || 'default', part});
        }
        section++;
      }
    },
    async result() {
      const out = [];
      for (const ref of refs) {
        const pdoc = await loadPart(zip, ref.part);
        out.push({...ref, text: pdoc ? blockChildren(pdoc.documentElement).map(readingText).join('\n') : null});
      }
      return out;
    },
  };
}

const twipsToMm = (v) => (v === null || v === undefined || v === '' ? null : Math.round((Number(v) / 1440) * 25.4 * 10) / 10);

function sectionsCollector() {
  const list = [];
  return {
    needs: ['w:sectPr'],
    visit(root, blockOf) {
      for (const sect of common.elements(root, 'w:sectPr')) {
        if (ancestor(sect, 'w:sectPrChange') || ancestor(sect, 'w:pPrChange')) continue;
        const pg = kid(sect, 'w:pgSz');
        const mar = kid(sect, 'w:pgMar');
        const cols = kid(sect, 'w:cols');
        const w = wattr(pg, 'w');
        const h = wattr(pg, 'h');
        list.push({
          index: list.length,
          ends_at_block: sect.parentNode.nodeName === 'w:body' ? null : blockOf(sect),
          break: wattr(kid(sect, 'w:type'), 'val') || 'nextPage',
          page: {width_mm: twipsToMm(w), height_mm: twipsToMm(h), orientation: wattr(pg, 'orient') || (Number(w) > Number(h) ? 'landscape' : 'portrait')},
          margins_mm: mar ? Object.fromEntries(['top', 'right', 'bottom', 'left', 'header', 'footer', 'gutter'].map((k) => [k, twipsToMm(wattr(mar, k))])) : null,
          columns: cols ? Number(wattr(cols, 'num') || 1) : 1,
          title_page: !!kid(sect, 'w:titlePg'),
          headers: kids(sect, 'w:headerReference').map((r) => wattr(r, 'type') || 'default'),
          footers: kids(sect, 'w:footerReference').map((r) => wattr(r, 'type') || 'default'),
        });
      }
    },
    result: () => list,
  };
}

// Simple and complex fields: {instruction, result, block, dirty}; with `shape`, as `docs read` lists them.
function fieldsCollector(shape = false) {
  const simple = [];
  const complex = [];
  const stack = [];
  return {
    visit(root, blockOf) {
      for (const f of common.elements(root, 'w:fldSimple')) {
        simple.push({block: blockOf(f), instruction: (wattr(f, 'instr') || '').trim(), result: paraText(f), dirty: ['1', 'true', 'on'].includes(wattr(f, 'dirty'))});
      }
      for (const el of common.elements(root, '*')) {
        const n = el.nodeName;
        if (n === 'w:fldChar') {
          const type = wattr(el, 'fldCharType');
          if (type === 'begin') stack.push({block: blockOf(el), instruction: '', result: '', phase: 'code', dirty: ['1', 'true', 'on'].includes(wattr(el, 'dirty'))});
          else if (type === 'separate' && stack.length) stack[stack.length - 1].phase = 'result';
          else if (type === 'end' && stack.length) {
            const f = stack.pop();
            f.instruction = f.instruction.trim();
            complex.push(f);
            if (stack.length && stack[stack.length - 1].phase === 'result') stack[stack.length - 1].result += f.result;
          }
        } else if (stack.length) {
          const top = stack[stack.length - 1];
          if (n === 'w:instrText' && top.phase === 'code') top.instruction += el.textContent;
          else if (n === 'w:t' && top.phase === 'result' && !ancestor(el, 'w:del')) top.result += el.textContent;
        }
      }
    },
    result() {
      const all = simple.concat(complex);
      if (!shape) return all;
      return all.map((f) => ({type: f.instruction.split(/\s+/)[0].toUpperCase(), instruction: f.instruction, result: f.result, dirty: f.dirty || undefined, block: f.block}));
    },
  };
}

function notesCollector(zip) {
  const kinds = [['footnote', 'word/footnotes.xml', 'w:footnote', 'w:footnoteReference'], ['endnote', 'word/endnotes.xml', 'w:endnote', 'w:endnoteReference']];
  const refs = new Map(kinds.map(([, , , ref]) => [ref, new Map()]));
  return {
    needs: kinds.map(([, , , ref]) => ref),
    visit(root, blockOf) {
      for (const [ref, map] of refs) for (const r of common.elements(root, ref)) map.set(wattr(r, 'id'), blockOf(r));
    },
    async result() {
      const out = [];
      for (const [kind, part, tag, ref] of kinds) {
        const pdoc = await loadPart(zip, part);
        if (!pdoc) continue;
        const map = refs.get(ref);
        for (const n of common.elements(pdoc, tag)) {
          const type = wattr(n, 'type');
          if (type === 'separator' || type === 'continuationSeparator' || type === 'continuationNotice') continue;
          const id = wattr(n, 'id');
          out.push({kind, id: Number(id), text: common.elements(n, 'w:p').map(paraText).join('\n').trim(), block: map.has(id) ? map.get(id) : null});
        }
      }
      return out;
    },
  };
}

async function readProperties(zip) {
  const out = {};
  const core = await loadPart(zip, 'docProps/core.xml');
  if (core) {
    for (const el of kids(core.documentElement)) {
      const name = el.localName || el.nodeName.replace(/^.*:/, '');
      out[name === 'creator' ? 'author' : name] = el.textContent;
    }
  }
  const app = await loadPart(zip, 'docProps/app.xml');
  if (app) {
    for (const k of ['Pages', 'Words', 'Characters', 'Paragraphs', 'Application', 'Company', 'Template']) {
      const el = kids(app.documentElement).find((e) => (e.localName || e.nodeName) === k);
      if (el) out[k.toLowerCase()] = /^\d+$/.test(el.textContent) ? Number(el.textContent) : el.textContent;
    }
  }
  return out;
}


// ---------------------------------------------------------------- check

async function check({positionals}) {
  const file = common.inputPath(positionals[0], 'Word');
  const {zip, doc, body} = await loadDoc(file);
  const styles = await loadStyles(zip);
  const rels = await relsOf(zip, DOC_PART);
  const all = blockChildren(body);
  const index = new Map(all.map((b, i) => [b, i]));
  const blockOf = (node) => {
    for (let n = node; n; n = n.parentNode) if (index.has(n)) return index.get(n);
    return null;
  };
  const findings = [];
  const add = (severity, code, message, block = null) => findings.push({severity, code, message, block});

  // headings: empty ones and level jumps
  let lastLevel = 0;
  let emptyRun = [];
  const flushEmpty = () => {
    if (emptyRun.length >= 3) add('info', 'empty_paragraphs', `${emptyRun.length} empty paragraphs in a row (blocks ${emptyRun[0]}-${emptyRun[emptyRun.length - 1]}); use spacing or a page break instead`, emptyRun[0]);
    emptyRun = [];
  };
  all.forEach((b, i) => {
    if (b.nodeName !== 'w:p') {
      flushEmpty();
      return;
    }
    const text = paraText(b);
    const hasObject = common.elements(b, 'w:drawing').length + common.elements(b, 'w:pict').length + common.elements(b, 'w:object').length > 0;
    const level = headingLevel(b, styles);
    if (level !== null && level >= 1) {
      if (!text.trim()) add('warning', 'empty_heading', `block ${i} is a level ${level} heading without text`, i);
      else if (level > lastLevel + 1) add('warning', 'heading_level_jump', `heading "${text.slice(0, 60)}" (level ${level}) follows level ${lastLevel || 'none'}; a level is skipped`, i);
      lastLevel = level;
    }
    const isBreak = common.elements(b, 'w:br').some((x) => wattr(x, 'type') === 'page') || !!kid(kid(b, 'w:pPr'), 'w:sectPr');
    if (!text.trim() && !hasObject && !isBreak && level === null) emptyRun.push(i);
    else flushEmpty();
    if (/\s{2,}\S/.test(text.replace(/\t/g, ' ').trim())) add('info', 'repeated_spaces', `block ${i} has runs of spaces; use tabs or indentation for alignment`, i);
  });
  flushEmpty();
  if (!all.some((b) => b.nodeName === 'w:p' && headingLevel(b, styles) >= 1) && all.length > 20) add('info', 'no_headings', 'the document has no headings; a navigation pane and table of contents need them', null);

  // bookmarks and internal links
  const bookmarks = new Map();
  for (const bm of common.elements(doc, 'w:bookmarkStart')) {
    const name = wattr(bm, 'name');
    if (!name || name === '_GoBack') continue;
    if (bookmarks.has(name)) add('error', 'duplicate_bookmark', `bookmark "${name}" is defined more than once`, blockOf(bm));
    else bookmarks.set(name, bm);
  }
  for (const h of common.elements(doc, 'w:hyperlink')) {
    const anchor = wattr(h, 'anchor');
    const rid = h.getAttribute('r:id');
    if (anchor && !bookmarks.has(anchor)) add('error', 'broken_internal_link', `the link "${paraText(h).slice(0, 60)}" points to the missing bookmark "${anchor}"`, blockOf(h));
    if (rid && !rels.map.has(rid)) add('error', 'broken_link_relationship', `the link "${paraText(h).slice(0, 60)}" names the missing relationship ${rid}`, blockOf(h));
  }
  const fieldList = fieldsCollector();
  const revisionList = revisionsCollector();
  visitAll(doc, blockOf, [fieldList, revisionList]);
  const fields = fieldList.result();
  for (const f of fields) {
    const m = /^(?:REF|PAGEREF|NOTEREF)\s+([^\s\\]+)/i.exec(f.instruction);
    if (m && !bookmarks.has(m[1])) add('error', 'broken_reference', `the field "${f.instruction}" refers to the missing bookmark "${m[1]}"`, f.block);
    if (f.dirty) add('info', 'dirty_field', `the field "${f.instruction}" is marked for update; its shown result may be stale until the fields are updated`, f.block);
    if (/Error! (Reference source not found|Bookmark not defined)/i.test(f.result)) add('error', 'field_error', `the field "${f.instruction}" shows "${f.result.trim()}"`, f.block);
  }

  // images and other related parts
  for (const el of common.elements(doc.documentElement, '*')) {
    for (const attr of ['r:embed', 'r:link', 'r:id']) {
      const rid = el.getAttribute(attr);
      if (!rid || el.nodeName === 'w:hyperlink') continue;
      const rel = rels.map.get(rid);
      if (!rel) {
        add('error', el.nodeName === 'a:blip' || el.nodeName === 'v:imagedata' ? 'missing_image' : 'missing_relationship', `${el.nodeName} names the relationship ${rid}, which the document does not have`, blockOf(el));
      } else if (rel.mode !== 'External' && !zip.file(resolveTarget(DOC_PART, rel.target))) {
        add('error', el.nodeName === 'a:blip' ? 'missing_image' : 'missing_part', `${el.nodeName} points to ${rel.target}, which is not in the package`, blockOf(el));
      }
    }
  }
  for (const dp of common.elements(doc, 'wp:docPr')) {
    if (!(dp.getAttribute('descr') || dp.getAttribute('title'))) add('info', 'image_without_alt_text', `the picture "${dp.getAttribute('name') || ''}" has no alternative text`, blockOf(dp));
  }

  // revisions and comments left open
  const revisions = revisionList.result();
  if (revisions.length) {
    const authors = [...new Set(revisions.map((r) => r.author).filter(Boolean))];
    add('warning', 'pending_revisions', `${revisions.length} tracked change(s) are not accepted or rejected yet${authors.length ? ` (by ${authors.join(', ')})` : ''}`, revisions[0].block);
  }
  const comments = await loadPart(zip, 'word/comments.xml');
  const commentCount = comments ? common.elements(comments, 'w:comment').length : 0;
  if (commentCount) add('warning', 'comments', `${commentCount} comment(s) remain in the document`, blockOf(common.elements(doc, 'w:commentReference')[0] || doc));
  const declared = new Set(comments ? common.elements(comments, 'w:comment').map((c) => wattr(c, 'id')) : []);
  for (const r of common.elements(doc, 'w:commentReference')) {
    if (!declared.has(wattr(r, 'id'))) add('error', 'missing_comment', `a comment mark refers to comment ${wattr(r, 'id')}, which comments.xml does not hold`, blockOf(r));
  }

  // styles named but not defined
  for (const el of [...common.elements(doc, 'w:pStyle'), ...common.elements(doc, 'w:rStyle')]) {
    const id = wattr(el, 'val');
    if (styles.doc && id && !styles.byId.has(id)) add('warning', 'undefined_style', `style "${id}" is used but not defined in styles.xml`, blockOf(el));
  }
  // tables
  for (const tbl of all.filter((b) => b.nodeName === 'w:tbl')) {
    const widths = kids(tbl, 'w:tr').map((tr) => tableCells(tr).reduce((n, tc) => n + Number(wattr(kid(kid(tc, 'w:tcPr'), 'w:gridSpan'), 'val') || 1), 0));
    if (new Set(widths).size > 1) add('info', 'ragged_table', `the table at block ${index.get(tbl)} has rows of ${[...new Set(widths)].join('/')} cells`, index.get(tbl));
  }
  const counts = {error: 0, warning: 0, info: 0};
  for (const f of findings) counts[f.severity]++;
  return {file: positionals[0], block_count: all.length, counts, findings: findings.slice(0, 500), ...(findings.length > 500 ? {truncated: true} : {})};
}

// ---------------------------------------------------------------- editing primitives

const RPR_ORDER = ['rStyle', 'rFonts', 'b', 'bCs', 'i', 'iCs', 'caps', 'smallCaps', 'strike', 'dstrike', 'outline', 'shadow', 'emboss', 'imprint', 'noProof', 'snapToGrid', 'vanish', 'webHidden', 'color', 'spacing', 'w', 'kern', 'position', 'sz', 'szCs', 'highlight', 'u', 'effect', 'bdr', 'shd', 'fitText', 'vertAlign', 'rtl', 'cs', 'em', 'lang', 'eastAsianLayout', 'specVanish', 'oMath', 'ins', 'del', 'moveFrom', 'moveTo', 'rPrChange'];
const PPR_ORDER = ['pStyle', 'keepNext', 'keepLines', 'pageBreakBefore', 'framePr', 'widowControl', 'numPr', 'suppressLineNumbers', 'pBdr', 'shd', 'tabs', 'suppressAutoHyphens', 'kinsoku', 'wordWrap', 'overflowPunct', 'topLinePunct', 'autoSpaceDE', 'autoSpaceDN', 'bidi', 'adjustRightInd', 'snapToGrid', 'spacing', 'ind', 'contextualSpacing', 'mirrorIndents', 'suppressOverlap', 'jc', 'textDirection', 'textAlignment', 'textboxTightWrap', 'outlineLvl', 'divId', 'cnfStyle', 'rPr', 'sectPr', 'pPrChange'];

// Puts `child` into `parent` at its place in the schema order (Word refuses misordered properties).
function placeOrdered(parent, child, order) {
  const rank = (el) => order.indexOf(el.nodeName.replace(/^w:/, ''));
  const mine = rank(child);
  const existing = kid(parent, child.nodeName);
  if (existing) {
    parent.replaceChild(child, existing);
    return child;
  }
  for (const c of kids(parent)) {
    const r = rank(c);
    if (r > mine) {
      parent.insertBefore(child, c);
      return child;
    }
  }
  parent.appendChild(child);
  return child;
}

function ensureChild(parent, name, order, first = false) {
  let el = kid(parent, 'w:' + name);
  if (!el) {
    el = wEl(parent.ownerDocument, name);
    if (first) parent.insertBefore(el, parent.firstChild);
    else placeOrdered(parent, el, order);
  }
  return el;
}

// The properties element (`name`: "pPr" or "rPr") that leads `el`, made when missing.
function ensureProps(el, name) {
  let props = kid(el, 'w:' + name);
  if (!props) {
    props = wEl(el.ownerDocument, name);
    el.insertBefore(props, el.firstChild);
  }
  return props;
}

const ensurePPr = (p) => ensureProps(p, 'pPr');
const ensureRPr = (r) => ensureProps(r, 'rPr');

// Text -> run content: line breaks become w:br, tabs w:tab.
function makeRun(doc, rPr, text, deleted = false) {
  const r = wEl(doc, 'r');
  if (rPr) {
    const copy = rPr.cloneNode(true);
    for (const c of kids(copy)) if (['w:ins', 'w:del', 'w:rPrChange', 'w:moveFrom', 'w:moveTo'].includes(c.nodeName)) copy.removeChild(c);
    if (kids(copy).length) r.appendChild(copy);
  }
  const parts = String(text).split(/(\n|\t)/);
  for (const part of parts) {
    if (part === '\n') r.appendChild(wEl(doc, 'br'));
    else if (part === '\t') r.appendChild(wEl(doc, 'tab'));
    else if (part) r.appendChild(textEl(doc, deleted ? 'delText' : 't', part));
  }
  return r;
}

// One run per content child, so a run boundary can be placed anywhere in the text.
function explodeRun(run) {
  const content = kids(run).filter((c) => c.nodeName !== 'w:rPr');
  if (content.length <= 1) return;
  const rPr = kid(run, 'w:rPr');
  let after = run;
  for (const c of content.slice(1)) {
    const r = wEl(run.ownerDocument, 'r');
    if (rPr) r.appendChild(rPr.cloneNode(true));
    r.appendChild(c);
    insertAfter(r, after);
    after = r;
  }
}

function splitAt(p, offset) {
  let pos = 0;
  for (const a of atoms(p)) {
    const end = pos + a.text.length;
    if (offset > pos && offset < end) {
      explodeRun(a.run);
      // the text may have moved into a run of its own
      const run = a.node.parentNode;
      const copy = run.cloneNode(true);
      const k = offset - pos;
      const t = a.node.textContent;
      a.node.textContent = t.slice(0, k);
      a.node.setAttribute('xml:space', 'preserve');
      const t2 = kid(copy, 'w:t');
      t2.textContent = t.slice(k);
      t2.setAttribute('xml:space', 'preserve');
      insertAfter(copy, run);
      return;
    }
    pos = end;
    if (pos >= offset) return;
  }
}

// The runs that carry exactly the visible text [s, e) of paragraph p.
function runsIn(p, s, e) {
  splitAt(p, s);
  splitAt(p, e);
  const runs = [];
  let pos = 0;
  for (const a of atoms(p)) {
    const end = pos + a.text.length;
    if (pos >= s && end <= e && a.text.length && !runs.includes(a.run)) {
      explodeRun(a.run);
      runs.push(a.run);
    }
    pos = end;
  }
  return runs;
}

function isAttached(el, root) {
  for (let n = el; n; n = n.parentNode) if (n === root) return true;
  return false;
}

class Editor {
  constructor(pkg, styles, {track, author, date}) {
    this.zip = pkg.zip;
    this.doc = pkg.doc;
    this.body = pkg.body;
    this.styles = styles;
    this.track = !!track;
    this.author = author;
    this.date = date;
    this.dirty = new Map([[DOC_PART, pkg.doc]]);
    let max = 0;
    for (const el of common.elements(this.doc.documentElement, '*')) {
      const v = Number(el.getAttribute('w:id'));
      if (Number.isFinite(v) && v > max) max = v;
    }
    this.id = max;
    this.revisions = 0;
  }

  nextId() {
    return ++this.id;
  }

  mark(name, children = []) {
    this.revisions++;
    return wEl(this.doc, name, {id: this.nextId(), author: this.author, date: this.date}, children);
  }

  blocks() {
    return blockChildren(this.body);
  }

  block(i, what = 'block') {
    const all = this.blocks();
    if (!Number.isInteger(i)) opFail('invalid_field', `"${what}" must be a block index (a whole number), got ${JSON.stringify(i)}`);
    if (i < 0 || i >= all.length) opFail('block_out_of_range', `block ${i} does not exist; the document has blocks 0-${all.length - 1}`);
    return all[i];
  }

  paragraph(i, what = 'block') {
    const b = this.block(i, what);
    if (b.nodeName !== 'w:p') opFail('not_a_paragraph', `block ${i} is a table, not a paragraph`);
    return b;
  }

  table(i) {
    const tables = this.blocks().filter((b) => b.nodeName === 'w:tbl');
    if (!Number.isInteger(i)) opFail('invalid_field', `"table" must be a table number (0 = the first table), got ${JSON.stringify(i)}`);
    if (i < 0 || i >= tables.length) opFail('table_out_of_range', `table ${i} does not exist; the document has ${tables.length} table(s) (numbered from 0)`);
    return tables[i];
  }

  row(tbl, r, what = 'row') {
    const rows = kids(tbl, 'w:tr');
    if (!Number.isInteger(r) || r < 0 || r >= rows.length) opFail('row_out_of_range', `${what} ${JSON.stringify(r)} does not exist; the table has rows 0-${rows.length - 1}`);
    return rows[r];
  }

  styleId(name, type = 'paragraph') {
    if (typeof name !== 'string' || !name.trim()) opFail('invalid_field', '"style" must be a style name or id');
    const byId = this.styles.byId.get(name);
    if (byId) return byId.id;
    const id = this.styles.byName.get(name.trim().toLowerCase());
    if (id) return id;
    const known = [...this.styles.byId.values()].filter((s) => s.type === type).map((s) => s.name).slice(0, 40);
    return opFail('unknown_style', `the document has no ${type} style "${name}"; it has: ${known.join(', ')}`);
  }

  // Removes the runs, or with tracking marks them deleted; returns the last node left in their place.
  deleteRuns(runs) {
    if (!this.track) {
      for (const r of runs) remove(r);
      return null;
    }
    let wrapper = null;
    let last = null;
    for (const r of runs) {
      if (ancestor(r, 'w:del')) continue;
      for (const t of kids(r, 'w:t')) {
        const d = textEl(this.doc, 'delText', t.textContent);
        r.replaceChild(d, t);
      }
      for (const t of kids(r, 'w:instrText')) {
        const d = textEl(this.doc, 'delInstrText', t.textContent);
        r.replaceChild(d, t);
      }
      if (wrapper && wrapper.nextSibling === r) {
        wrapper.appendChild(r);
      } else {
        wrapper = this.mark('del');
        r.parentNode.insertBefore(wrapper, r);
        wrapper.appendChild(r);
      }
      last = wrapper;
    }
    return last;
  }

  // A new run (inside w:ins when tracking) placed after `ref` or, without ref, at `fallback`.
  newRun(rPr, text) {
    const run = makeRun(this.doc, rPr, text);
    return this.track ? this.mark('ins', [run]) : run;
  }

  replaceRange(p, s, e, text) {
    const runs = runsIn(p, s, e);
    let rPr = runs.length ? kid(runs[0], 'w:rPr') : null;
    if (!runs.length) {
      const before = atoms(p).filter((a, i, list) => list.slice(0, i).reduce((n, x) => n + x.text.length, 0) < s);
      rPr = before.length ? kid(before[before.length - 1].run, 'w:rPr') : kid(kid(p, 'w:pPr'), 'w:rPr');
    }
    const node = text ? this.newRun(rPr, text) : null;
    if (runs.length) {
      const anchor = runs[0];
      if (node) anchor.parentNode.insertBefore(node, anchor);
      const last = this.deleteRuns(runs);
      if (node && last) insertAfter(node, last);
    } else if (node) {
      // nothing to replace: put the text at offset s
      let pos = 0;
      let placed = false;
      for (const a of atoms(p)) {
        pos += a.text.length;
        if (pos === s && s > 0) {
          const top = a.run.parentNode.nodeName === 'w:ins' ? a.run.parentNode : a.run;
          insertAfter(node, top);
          placed = true;
          break;
        }
      }
      if (!placed) {
        const pPr = kid(p, 'w:pPr');
        if (s === 0 && pPr) insertAfter(node, pPr);
        else if (s === 0) p.insertBefore(node, p.firstChild);
        else p.appendChild(node);
      }
    }
  }

  // Every run of an element (paragraph, row, table) marked deleted, or the element removed.
  allRuns(el) {
    return common.elements(el, 'w:r').filter((r) => !ancestor(r, 'w:del'));
  }

  markParagraphMark(p, kind) {
    const pPr = ensurePPr(p);
    const rPr = ensureChild(pPr, 'rPr', PPR_ORDER);
    placeOrdered(rPr, this.mark(kind), RPR_ORDER);
  }

  markRow(tr, kind) {
    let trPr = kid(tr, 'w:trPr');
    if (!trPr) {
      trPr = wEl(this.doc, 'trPr');
      const ex = kid(tr, 'w:tblPrEx');
      if (ex) insertAfter(trPr, ex);
      else tr.insertBefore(trPr, tr.firstChild);
    }
    const old = kid(trPr, 'w:' + kind);
    if (old) trPr.removeChild(old);
    const m = this.mark(kind);
    const change = kid(trPr, 'w:trPrChange');
    if (change) trPr.insertBefore(m, change);
    else trPr.appendChild(m);
  }

  paragraphsWith(find, {block, matchCase = true} = {}) {
    if (typeof find !== 'string' || find === '') opFail('invalid_field', '"find" must be a non-empty text');
    const scope = block === undefined ? this.body : this.block(block);
    const paras = scope.nodeName === 'w:p' ? [scope] : common.elements(scope, 'w:p');
    const out = [];
    const needle = matchCase ? find : find.toLowerCase();
    for (const p of paras) {
      const text = paraText(p);
      const hay = matchCase ? text : text.toLowerCase();
      const hits = [];
      for (let k = hay.indexOf(needle); k >= 0; k = hay.indexOf(needle, k + needle.length)) hits.push(k);
      if (hits.length) out.push({p, hits});
    }
    return out;
  }

  // The text nodes that show what a field computes: inside w:fldSimple, or between a complex field's
  // begin and end (nested fields and a result spread over paragraphs included). Node -> the outermost
  // field around it ({instruction}); updating that field puts its own result back.
  fieldTexts() {
    const owners = new Map();
    const open = [];
    const walk = (node) => {
      for (let c = node.firstChild; c; c = c.nextSibling) {
        if (c.nodeType !== 1) continue;
        const n = c.nodeName;
        if (n === 'w:fldChar') {
          const type = wattr(c, 'fldCharType');
          const last = open.map((f) => !f.simple).lastIndexOf(true);
          if (type === 'begin') open.push({instruction: '', phase: 'code'});
          else if (type === 'separate' && last >= 0) open[last].phase = 'result';
          else if (type === 'end' && last >= 0) open.splice(last, 1);
        } else if (n === 'w:instrText') {
          const top = open[open.length - 1];
          if (top && !top.simple && top.phase === 'code') top.instruction += c.textContent;
        } else if (TEXT_OF[n]) {
          if (open.length) owners.set(c, open[0]);
        } else if (n === 'w:fldSimple') {
          open.push({instruction: wattr(c, 'instr') || '', simple: true});
          walk(c);
          open.pop();
        } else {
          walk(c);
        }
      }
    };
    walk(this.body);
    return owners;
  }

  // node -> the index of the block it lies in (null outside the blocks), for the body as it is now.
  blockFinder() {
    const index = new Map(this.blocks().map((b, i) => [b, i]));
    return (node) => {
      for (let n = node; n; n = n.parentNode) if (index.has(n)) return index.get(n);
      return null;
    };
  }

  async part(name) {
    if (this.dirty.has(name)) return this.dirty.get(name);
    const doc = await loadPart(this.zip, name);
    return doc;
  }
}

function opFail(code, message) {
  throw new common.EngineError(code, message);
}

function str(op, name, {optional = false, empty = true} = {}) {
  const v = op[name];
  if (v === undefined && optional) return undefined;
  if (typeof v !== 'string' || (!empty && v === '')) opFail('invalid_field', `"${name}" must be ${empty ? 'a text' : 'a non-empty text'}`);
  return v;
}

function bool(op, name) {
  const v = op[name];
  if (v === undefined) return undefined;
  if (typeof v !== 'boolean') opFail('invalid_field', `"${name}" must be true or false`);
  return v;
}

// ---------------------------------------------------------------- operations

function setParagraphText(ed, p, text) {
  const len = paraText(p).length;
  ed.replaceRange(p, 0, len, text);
}

function clearCellExtra(ed, tc) {
  const paras = kids(tc).filter((c) => c.nodeName === 'w:p' || c.nodeName === 'w:tbl');
  for (const extra of paras.slice(1)) {
    if (ed.track && extra.nodeName === 'w:p') {
      ed.deleteRuns(ed.allRuns(extra));
      ed.markParagraphMark(paras[0], 'del');
    } else if (!ed.track) {
      remove(extra);
    }
  }
  return paras[0] && paras[0].nodeName === 'w:p' ? paras[0] : null;
}

function cellParagraph(ed, tc) {
  let p = clearCellExtra(ed, tc);
  if (!p) {
    p = wEl(ed.doc, 'p');
    tc.appendChild(p);
  }
  return p;
}

const OPS = {
  // A match that lies in what a field shows is not replaced: the field would bring its result back when
  // it is updated. Matches outside fields are replaced and the passed-over field matches are listed;
  // with none outside, the operation fails naming the field.
  replace_text(ed, op) {
    const find = str(op, 'find', {empty: false});
    const replace = str(op, 'replace');
    const all = bool(op, 'all');
    const matchCase = bool(op, 'match_case') !== false;
    const found = ed.paragraphsWith(find, {block: op.block, matchCase});
    if (!found.length) opFail('not_found', `"${find}" does not occur in ${op.block === undefined ? 'the document' : `block ${op.block}`}`);
    const owners = ed.fieldTexts();
    const matches = [];
    for (const {p, hits} of found) {
      const pieces = [];
      let pos = 0;
      for (const a of atoms(p)) {
        pieces.push({s: pos, e: pos + a.text.length, field: owners.get(a.node)});
        pos += a.text.length;
      }
      for (const k of hits) {
        const inside = pieces.find((x) => x.field && x.s < k + find.length && x.e > k);
        matches.push({p, k, field: inside ? inside.field : null});
      }
    }
    const first = matches.findIndex((m) => !m.field);
    const chosen = all ? matches.filter((m) => !m.field) : first >= 0 ? [matches[first]] : [];
    const passed = (all || first < 0 ? matches : matches.slice(0, first)).filter((m) => m.field);
    const blockOf = ed.blockFinder();
    const skipped = passed.map((m) => ({block: blockOf(m.p), field: m.field.instruction.trim()}));
    if (!chosen.length) {
      const names = [...new Set(skipped.map((f) => `"${f.field}"`))];
      opFail('field_result', `"${find}" occurs only in the result of the field ${names.join(', ')} (block ${skipped[0].block}); the field puts its own result back when it is updated, so it is not replaced`);
    }
    for (let i = chosen.length - 1; i >= 0; i--) ed.replaceRange(chosen[i].p, chosen[i].k, chosen[i].k + find.length, replace);
    const answer = {replaced: chosen.length, matches: matches.length};
    if (skipped.length) answer.skipped_in_fields = skipped;
    return answer;
  },

  set_paragraph_text(ed, op) {
    const p = ed.paragraph(op.block);
    setParagraphText(ed, p, str(op, 'text'));
    return {block: op.block};
  },

  insert_paragraph(ed, op) {
    const text = str(op, 'text');
    const hasAfter = op.after !== undefined;
    if (hasAfter === (op.before !== undefined)) opFail('invalid_field', 'give exactly one of "after" and "before" (a block index)');
    const anchor = ed.block(hasAfter ? op.after : op.before, hasAfter ? 'after' : 'before');
    const styleId = op.style !== undefined ? ed.styleId(op.style) : null;
    const p = wEl(ed.doc, 'p');
    if (styleId) p.appendChild(wEl(ed.doc, 'pPr', {}, [wEl(ed.doc, 'pStyle', {val: styleId})]));
    if (text) p.appendChild(ed.newRun(null, text));
    if (ed.track) ed.markParagraphMark(p, 'ins');
    if (hasAfter) insertAfter(p, anchor);
    else anchor.parentNode.insertBefore(p, anchor);
    return {block: ed.blocks().indexOf(p)};
  },

  delete_paragraph(ed, op) {
    const b = ed.block(op.block);
    if (b.nodeName === 'w:p' && kid(kid(b, 'w:pPr'), 'w:sectPr')) opFail('section_break', `block ${op.block} ends a section (it holds its page setup); deleting it would merge two sections`);
    if (!ed.track) {
      if (b.nodeName === 'w:p' && ed.blocks().filter((x) => x.nodeName === 'w:p').length === 1 && b.parentNode === ed.body) opFail('last_paragraph', 'a document keeps at least one paragraph');
      remove(b);
      return {deleted: op.block};
    }
    if (b.nodeName === 'w:p') {
      ed.deleteRuns(ed.allRuns(b));
      ed.markParagraphMark(b, 'del');
    } else {
      for (const tr of kids(b, 'w:tr')) {
        ed.deleteRuns(ed.allRuns(tr));
        ed.markRow(tr, 'del');
      }
    }
    return {deleted: op.block};
  },

  set_style(ed, op) {
    const p = ed.paragraph(op.block);
    const id = ed.styleId(op.style);
    const pPr = ensurePPr(p);
    if (ed.track) {
      const old = wEl(ed.doc, 'pPr');
      for (const c of kids(pPr)) if (!['w:rPr', 'w:sectPr', 'w:pPrChange'].includes(c.nodeName)) old.appendChild(c.cloneNode(true));
      const prior = kid(pPr, 'w:pPrChange');
      if (prior) pPr.removeChild(prior);
      pPr.appendChild(ed.mark('pPrChange', [old]));
    }
    const current = kid(pPr, 'w:pStyle');
    if (current) pPr.removeChild(current);
    pPr.insertBefore(wEl(ed.doc, 'pStyle', {val: id}), pPr.firstChild);
    return {block: op.block, style: (ed.styles.byId.get(id) || {}).name || id};
  },

  format_text(ed, op) {
    const find = str(op, 'find', {empty: false});
    const props = {bold: bool(op, 'bold'), italic: bool(op, 'italic'), underline: bool(op, 'underline')};
    if (Object.values(props).every((v) => v === undefined)) opFail('invalid_field', 'give at least one of "bold", "italic", "underline" (true or false)');
    const found = ed.paragraphsWith(find, {block: op.block, matchCase: bool(op, 'match_case') !== false});
    if (!found.length) opFail('not_found', `"${find}" does not occur in ${op.block === undefined ? 'the document' : `block ${op.block}`}`);
    const targets = bool(op, 'all') ? found : [{p: found[0].p, hits: [found[0].hits[0]]}];
    let count = 0;
    for (const {p, hits} of targets) {
      for (const k of hits) {
        for (const r of runsIn(p, k, k + find.length)) {
          const rPr = ensureRPr(r);
          if (ed.track && !kid(rPr, 'w:rPrChange')) {
            const old = wEl(ed.doc, 'rPr');
            for (const c of kids(rPr)) if (!['w:ins', 'w:del', 'w:rPrChange'].includes(c.nodeName)) old.appendChild(c.cloneNode(true));
            rPr.appendChild(ed.mark('rPrChange', [old]));
          }
          if (props.bold !== undefined) placeOrdered(rPr, wEl(ed.doc, 'b', props.bold ? {} : {val: '0'}), RPR_ORDER);
          if (props.italic !== undefined) placeOrdered(rPr, wEl(ed.doc, 'i', props.italic ? {} : {val: '0'}), RPR_ORDER);
          if (props.underline !== undefined) placeOrdered(rPr, wEl(ed.doc, 'u', {val: props.underline ? 'single' : 'none'}), RPR_ORDER);
        }
        count++;
      }
    }
    return {formatted: count};
  },

  set_table_cell(ed, op) {
    const tbl = ed.table(op.table);
    const tr = ed.row(tbl, op.row);
    const cells = tableCells(tr);
    if (!Number.isInteger(op.col) || op.col < 0 || op.col >= cells.length) opFail('col_out_of_range', `column ${JSON.stringify(op.col)} does not exist; row ${op.row} has columns 0-${cells.length - 1}`);
    const text = str(op, 'text');
    setParagraphText(ed, cellParagraph(ed, cells[op.col]), text);
    return {table: op.table, row: op.row, col: op.col};
  },

  insert_table_row(ed, op) {
    const tbl = ed.table(op.table);
    const rows = kids(tbl, 'w:tr');
    if (op.after !== undefined && op.before !== undefined) opFail('invalid_field', 'give at most one of "after" and "before" (a row number)');
    const ref = op.before !== undefined ? ed.row(tbl, op.before, 'before') : op.after !== undefined ? ed.row(tbl, op.after, 'after') : rows[rows.length - 1];
    const values = op.cells === undefined ? [] : op.cells;
    if (!Array.isArray(values) || values.some((v) => typeof v !== 'string' && typeof v !== 'number')) opFail('invalid_field', '"cells" must be an array of texts');
    const cellsOfRef = tableCells(ref);
    if (values.length > cellsOfRef.length) opFail('too_many_cells', `the row has ${cellsOfRef.length} cells; ${values.length} values were given`);
    const tr = ref.cloneNode(true);
    const trPr = kid(tr, 'w:trPr');
    if (trPr) for (const c of kids(trPr)) if (['w:ins', 'w:del', 'w:trPrChange'].includes(c.nodeName)) trPr.removeChild(c);
    for (const [i, tc] of tableCells(tr).entries()) {
      for (const c of kids(tc)) if (c.nodeName !== 'w:tcPr') tc.removeChild(c);
      const old = kid(kid(cellsOfRef[i], 'w:p'), 'w:pPr');
      const p = wEl(ed.doc, 'p');
      if (old) {
        const pPr = old.cloneNode(true);
        for (const c of kids(pPr)) if (c.nodeName === 'w:pPrChange' || c.nodeName === 'w:sectPr') pPr.removeChild(c);
        const rPr = kid(pPr, 'w:rPr');
        if (rPr) for (const c of kids(rPr)) if (['w:ins', 'w:del'].includes(c.nodeName)) rPr.removeChild(c);
        p.appendChild(pPr);
      }
      const firstRun = common.elements(cellsOfRef[i], 'w:r')[0];
      if (values[i] !== undefined && String(values[i]) !== '') p.appendChild(ed.newRun(firstRun ? kid(firstRun, 'w:rPr') : null, String(values[i])));
      tc.appendChild(p);
    }
    if (ed.track) ed.markRow(tr, 'ins');
    if (op.before !== undefined) tbl.insertBefore(tr, ref);
    else insertAfter(tr, ref);
    return {table: op.table, row: kids(tbl, 'w:tr').indexOf(tr)};
  },

  delete_table_row(ed, op) {
    const tbl = ed.table(op.table);
    const tr = ed.row(tbl, op.row);
    if (!ed.track) {
      if (kids(tbl, 'w:tr').length === 1) opFail('last_row', 'this is the table\'s only row; delete the table with delete_paragraph on its block');
      remove(tr);
    } else {
      ed.deleteRuns(ed.allRuns(tr));
      ed.markRow(tr, 'del');
    }
    return {table: op.table, row: op.row};
  },

  async add_comment(ed, op) {
    const text = str(op, 'text', {empty: false});
    const author = op.author === undefined ? ed.author : str(op, 'author', {empty: false});
    const initials = op.initials === undefined ? author.split(/\s+/).map((w) => w[0] || '').join('').slice(0, 4).toUpperCase() : str(op, 'initials');
    let startBefore;
    let endAfter;
    if (op.find !== undefined) {
      const find = str(op, 'find', {empty: false});
      const found = ed.paragraphsWith(find, {block: op.block, matchCase: bool(op, 'match_case') !== false});
      if (!found.length) opFail('not_found', `"${find}" does not occur in ${op.block === undefined ? 'the document' : `block ${op.block}`}`);
      const runs = runsIn(found[0].p, found[0].hits[0], found[0].hits[0] + find.length);
      const top = (r) => (r.parentNode.nodeName === 'w:ins' ? r.parentNode : r);
      startBefore = top(runs[0]);
      endAfter = top(runs[runs.length - 1]);
    } else if (op.block !== undefined) {
      const b = ed.block(op.block);
      const paras = b.nodeName === 'w:p' ? [b] : common.elements(b, 'w:p');
      const first = paras[0];
      const last = paras[paras.length - 1];
      const pPr = kid(first, 'w:pPr');
      startBefore = pPr ? pPr.nextSibling : first.firstChild;
      if (!startBefore) {
        startBefore = wEl(ed.doc, 'r');
        first.appendChild(startBefore);
      }
      endAfter = last.lastChild && last.lastChild.nodeName !== 'w:pPr' ? last.lastChild : null;
      if (!endAfter) {
        endAfter = wEl(ed.doc, 'r');
        last.appendChild(endAfter);
      }
    } else {
      opFail('invalid_field', 'give "block" (a block index) or "find" (a text) to anchor the comment');
    }
    // the comments part, made when the document has none
    let comments = await ed.part('word/comments.xml');
    if (!comments) comments = await createCommentsPart(ed);
    ed.dirty.set('word/comments.xml', comments);
    let id = 0;
    for (const c of common.elements(comments, 'w:comment')) id = Math.max(id, Number(wattr(c, 'id')) + 1);
    id = Math.max(id, ed.nextId());
    const cdoc = comments;
    const mk = (name, attrs, children) => {
      const el = cdoc.createElementNS(W_NS, 'w:' + name);
      for (const [k, v] of Object.entries(attrs || {})) el.setAttributeNS(W_NS, 'w:' + k, String(v));
      for (const c of children || []) el.appendChild(c);
      return el;
    };
    const paras = text.split('\n').map((line) => {
      const t = cdoc.createElementNS(W_NS, 'w:t');
      t.setAttribute('xml:space', 'preserve');
      t.appendChild(cdoc.createTextNode(line));
      return mk('p', {}, [mk('r', {}, [t])]);
    });
    comments.documentElement.appendChild(mk('comment', {id, author, date: ed.date, initials}, paras));
    const start = wEl(ed.doc, 'commentRangeStart', {id});
    const end = wEl(ed.doc, 'commentRangeEnd', {id});
    startBefore.parentNode.insertBefore(start, startBefore);
    insertAfter(end, endAfter);
    const ref = wEl(ed.doc, 'r', {}, [wEl(ed.doc, 'commentReference', {id})]);
    insertAfter(ref, end);
    return {comment: id};
  },

  accept_all_revisions(ed) {
    return resolveAll(ed, true);
  },

  reject_all_revisions(ed) {
    return resolveAll(ed, false);
  },
};

async function createCommentsPart(ed) {
  const comments = common.parseXml(`<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<w:comments xmlns:w="${W_NS}" xmlns:r="${R_NS}"/>`, 'word/comments.xml');
  const rels = await relsOf(ed.zip, DOC_PART);
  const relsDoc = rels.doc || common.parseXml(`<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<Relationships xmlns="${REL_NS}"/>`, rels.name);
  let n = 1;
  while (rels.map.has('rId' + n)) n++;
  const rel = relsDoc.createElementNS(REL_NS, 'Relationship');
  rel.setAttribute('Id', 'rId' + n);
  rel.setAttribute('Type', 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments');
  rel.setAttribute('Target', 'comments.xml');
  relsDoc.documentElement.appendChild(rel);
  ed.dirty.set(rels.name, relsDoc);
  const types = await ed.part('[Content_Types].xml');
  if (types && !common.elements(types, 'Override').some((o) => o.getAttribute('PartName') === '/word/comments.xml')) {
    const o = types.createElementNS(CT_NS, 'Override');
    o.setAttribute('PartName', '/word/comments.xml');
    o.setAttribute('ContentType', 'application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml');
    types.documentElement.appendChild(o);
    ed.dirty.set('[Content_Types].xml', types);
  }
  return comments;
}

// Joins a paragraph whose mark goes away with the paragraph after it.
function mergeWithNext(p) {
  let next = p.nextSibling;
  while (next && next.nodeType !== 1) next = next.nextSibling;
  const pPr = kid(p, 'w:pPr');
  const rPr = kid(pPr, 'w:rPr');
  if (rPr) for (const c of kids(rPr)) if (c.nodeName === 'w:ins' || c.nodeName === 'w:del') rPr.removeChild(c);
  if (!next || next.nodeName !== 'w:p') {
    // a paragraph left without content at the end of its container goes, unless it is the only block
    if (!kids(p).some((c) => c.nodeName !== 'w:pPr') && !kid(pPr, 'w:sectPr') && blockChildren(p.parentNode).length > 1) remove(p);
    return;
  }
  const content = kids(p).filter((c) => c.nodeName !== 'w:pPr');
  const nextPPr = kid(next, 'w:pPr');
  const at = nextPPr ? nextPPr.nextSibling : next.firstChild;
  for (const c of content) next.insertBefore(c, at);
  if (kid(pPr, 'w:sectPr') && !kid(nextPPr, 'w:sectPr')) return; // keep the section's end where it is
  remove(p);
}

function resolveRoot(ed, root, accept) {
  const all = (name) => common.elements(root, name);
  let count = 0;
  const live = (el) => isAttached(el, root);
  const markIn = (el, parent) => el.parentNode && el.parentNode.nodeName === parent;
  const toText = (el) => {
    for (const t of common.elements(el, 'w:delText')) {
      const n = textEl(t.ownerDocument, 't', t.textContent);
      t.parentNode.replaceChild(n, t);
    }
    for (const t of common.elements(el, 'w:delInstrText')) {
      const n = textEl(t.ownerDocument, 'instrText', t.textContent);
      t.parentNode.replaceChild(n, t);
    }
  };
  const drop = accept ? ['w:del', 'w:moveFrom'] : ['w:ins', 'w:moveTo'];
  const keep = accept ? ['w:ins', 'w:moveTo'] : ['w:del', 'w:moveFrom'];
  // content first
  for (const name of drop) for (const el of all(name)) {
    if (!live(el) || markIn(el, 'w:rPr') || markIn(el, 'w:trPr')) continue;
    remove(el);
    count++;
  }
  for (const name of keep) for (const el of all(name)) {
    if (!live(el) || markIn(el, 'w:rPr') || markIn(el, 'w:trPr')) continue;
    if (!accept) toText(el);
    unwrap(el);
    count++;
  }
  // table rows
  for (const name of ['w:ins', 'w:del']) for (const el of all(name)) {
    if (!live(el) || !markIn(el, 'w:trPr')) continue;
    const tr = el.parentNode.parentNode;
    if (drop.includes(name)) remove(tr);
    else remove(el);
    count++;
  }
  for (const tbl of all('w:tbl')) if (live(tbl) && !kids(tbl, 'w:tr').length) remove(tbl);
  // paragraph marks and run marks
  for (const name of ['w:ins', 'w:del']) for (const el of all(name)) {
    if (!live(el) || !markIn(el, 'w:rPr')) continue;
    const pPr = el.parentNode.parentNode;
    if (pPr.nodeName === 'w:pPr' && drop.includes(name)) mergeWithNext(pPr.parentNode);
    else remove(el);
    count++;
  }
  // formatting changes
  const restore = {'w:rPrChange': ['w:ins', 'w:del', 'w:moveFrom', 'w:moveTo'], 'w:pPrChange': ['w:rPr', 'w:sectPr'], 'w:tblPrChange': [], 'w:trPrChange': ['w:ins', 'w:del'], 'w:tcPrChange': ['w:cellIns', 'w:cellDel', 'w:cellMerge'], 'w:tblPrExChange': [], 'w:sectPrChange': null, 'w:tblGridChange': null, 'w:numberingChange': null};
  for (const [name, kept] of Object.entries(restore)) for (const el of all(name)) {
    if (!live(el)) continue;
    const parent = el.parentNode;
    remove(el);
    count++;
    if (accept || !kept) continue;
    const old = kids(el)[0];
    for (const c of kids(parent)) if (!kept.includes(c.nodeName)) parent.removeChild(c);
    const first = parent.firstChild;
    if (old) for (const c of kids(old)) parent.insertBefore(c, first);
  }
  for (const name of ['w:moveFromRangeStart', 'w:moveFromRangeEnd', 'w:moveToRangeStart', 'w:moveToRangeEnd', 'w:cellIns', 'w:cellDel']) {
    for (const el of all(name)) if (live(el)) remove(el);
  }
  return count;
}

async function resolveAll(ed, accept) {
  let count = resolveRoot(ed, ed.doc.documentElement, accept);
  const names = Object.keys(ed.zip.files).filter((n) => /^word\/(header\d*|footer\d*|footnotes|endnotes|comments)\.xml$/.test(n));
  for (const name of names) {
    const doc = await ed.part(name);
    if (!doc) continue;
    const n = resolveRoot(ed, doc.documentElement, accept);
    if (n) ed.dirty.set(name, doc);
    count += n;
  }
  return {resolved: count};
}

// ---------------------------------------------------------------- apply

function isoNow(given) {
  if (given !== undefined) {
    const d = new Date(String(given));
    if (Number.isNaN(d.getTime())) common.fail('invalid_argument', `--date must be an ISO date, got "${given}"`);
    return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }
  return new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function readOps(given) {
  if (!given || given === true) common.fail('missing_argument', '--ops <file.json> is required (a JSON array of operations)');
  const file = common.inputPath(given, 'operations');
  let ops;
  try {
    ops = JSON.parse(require('fs').readFileSync(file, 'utf8'));
  } catch (e) {
    common.fail('invalid_ops', `the operations file is not valid JSON: ${e.message}`);
  }
  if (ops && !Array.isArray(ops) && Array.isArray(ops.ops)) ops = ops.ops;
  if (!Array.isArray(ops)) common.fail('invalid_ops', 'the operations file must hold a JSON array of operations');
  ops.forEach((op, i) => {
    if (!op || typeof op !== 'object' || Array.isArray(op) || typeof op.op !== 'string') common.fail('invalid_operation', `operation ${i} must be an object with an "op" name`);
  });
  for (const op of ops) {
    if (!Object.prototype.hasOwnProperty.call(OPS, op.op)) common.fail('unknown_operation', `unknown operation "${op.op}"; known: ${Object.keys(OPS).join(', ')}`);
  }
  return ops;
}

async function writePackage(zip, dirty, target) {
  for (const [name, doc] of dirty) zip.file(name, serialize(doc), {createFolders: false});
  const bytes = await zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE', compressionOptions: {level: 6}});
  return common.writeAtomic(target, bytes, common.readIdentity(target));
}

async function apply({positionals, flags}) {
  const src = common.inputPath(positionals[0], 'Word');
  const ops = readOps(flags.ops);
  if (flags['best-effort'] && flags['stop-on-error']) common.fail('invalid_argument', '--best-effort and --stop-on-error exclude each other');
  const dry = !!flags['dry-run'];
  let target = src;
  if (flags.out !== undefined) target = common.outputPath(flags.out, {force: !!flags.force, allowExisting: dry});
  const pkg = await loadDoc(src);
  const styles = await loadStyles(pkg.zip);
  const author = flags.author && flags.author !== true && String(flags.author).trim() ? String(flags.author).trim() : DEFAULT_AUTHOR;
  const ed = new Editor(pkg, styles, {track: flags.track, author, date: isoNow()});
  const results = [];
  const failed = [];
  for (const [i, op] of ops.entries()) {
    try {
      const r = await OPS[op.op](ed, op);
      results.push({index: i, op: op.op, ok: true, ...r});
    } catch (e) {
      if (!(e instanceof common.EngineError)) throw e;
      const entry = {index: i, op: op.op, ok: false, error: {code: e.code, message: e.message}};
      results.push(entry);
      failed.push(entry);
      if (flags['best-effort']) continue;
      if (flags['stop-on-error']) break;
      common.fail('operation_failed', `operation ${i} (${op.op}) failed: ${e.message}; nothing was written`, {index: i, op: op.op, code: e.code});
    }
  }
  const applied = results.filter((r) => r.ok).length;
  const answer = {file: positionals[0], dry_run: dry, track: !!flags.track, applied, failed: failed.length, results};
  if (flags.track) answer.revisions_added = ed.revisions;
  if (flags['stop-on-error'] && failed.length) answer.stopped_at = failed[0].index;
  if (dry || applied === 0) {
    answer.written = false;
    if (dry) answer.would_write = flags.out !== undefined ? flags.out : positionals[0];
    return answer;
  }
  answer.bytes = await writePackage(pkg.zip, ed.dirty, target);
  answer.written = true;
  answer.out = flags.out !== undefined ? flags.out : positionals[0];
  answer.parts_changed = [...ed.dirty.keys()];
  return answer;
}

// ---------------------------------------------------------------- compare

// Text pieces of a paragraph with the run properties they carry: [{text, rPr}]
function segments(p) {
  return atoms(p).map((a) => ({text: a.text, rPr: kid(a.run, 'w:rPr')}));
}

function hasObjects(el) {
  return ['w:drawing', 'w:pict', 'w:object', 'w:fldChar', 'w:fldSimple', 'm:oMath', 'w:footnoteReference', 'w:endnoteReference'].some((n) => common.elements(el, n).length > 0);
}

function normalizer(ignore) {
  return (t) => {
    let x = t;
    if (ignore.has('whitespace')) x = x.replace(/\s+/g, ' ').trim();
    if (ignore.has('case')) x = x.toLowerCase();
    return x;
  };
}

function rPrKey(rPr) {
  if (!rPr) return '';
  return kids(rPr).filter((c) => !['w:ins', 'w:del', 'w:rPrChange', 'w:lang', 'w:noProof', 'w:rFonts'].includes(c.nodeName)).map((c) => common.serializeXml(c)).join('');
}

class Redliner {
  constructor(doc, {author, date, granularity, ignore}) {
    this.doc = doc;
    this.author = author;
    this.date = date;
    this.granularity = granularity;
    this.ignore = ignore;
    this.norm = normalizer(ignore);
    this.id = 0;
    for (const el of common.elements(doc.documentElement, '*')) {
      const v = Number(el.getAttribute('w:id'));
      if (Number.isFinite(v) && v > this.id) this.id = v;
    }
    this.insertions = 0;
    this.deletions = 0;
    this.formatChanges = 0;
  }

  mark(name, children = []) {
    if (name === 'ins') this.insertions++;
    else if (name === 'del') this.deletions++;
    return wEl(this.doc, name, {id: ++this.id, author: this.author, date: this.date}, children);
  }

  // runs covering [a, b) of a segment list, as runs (deleted ones with w:delText)
  runsFor(segs, a, b, deleted) {
    const out = [];
    let pos = 0;
    for (const s of segs) {
      const end = pos + s.text.length;
      const from = Math.max(a, pos);
      const to = Math.min(b, end);
      if (to > from) out.push(makeRun(this.doc, s.rPr ? this.doc.importNode(s.rPr, true) : null, s.text.slice(from - pos, to - pos), deleted));
      pos = end;
    }
    return out;
  }

  // A paragraph holding only the text of `base`, all of it deleted (images and fields are not carried over).
  deletedParagraph(base) {
    const p = wEl(this.doc, 'p');
    const pPr = kid(base, 'w:pPr');
    if (pPr) {
      const copy = this.doc.importNode(pPr, true);
      for (const c of kids(copy)) if (['w:sectPr', 'w:pPrChange'].includes(c.nodeName)) copy.removeChild(c);
      p.appendChild(copy);
    }
    const segs = segments(base);
    const text = segs.map((s) => s.text).join('');
    if (text) p.appendChild(this.mark('del', this.runsFor(segs, 0, text.length, true)));
    this.markParagraph(p, 'del');
    return p;
  }

  markParagraph(p, kind) {
    const pPr = ensurePPr(p);
    const rPr = ensureChild(pPr, 'rPr', PPR_ORDER);
    placeOrdered(rPr, this.mark(kind === 'ins' ? 'ins' : 'del'), RPR_ORDER);
    if (kind === 'ins') this.insertions--;
    else this.deletions--;
  }

  // Puts the run inside a new insertion mark.
  wrapInserted(r) {
    const ins = this.mark('ins');
    r.parentNode.insertBefore(ins, r);
    ins.appendChild(r);
  }

  // The revised paragraph with every run marked inserted.
  insertedParagraph(rev) {
    const p = rev.cloneNode(true);
    for (const r of common.elements(p, 'w:r')) {
      if (ancestor(r, 'w:ins') || ancestor(r, 'w:del')) continue;
      this.wrapInserted(r);
    }
    this.markParagraph(p, 'ins');
    return p;
  }

  insertedTable(tbl) {
    const t = tbl.cloneNode(true);
    for (const tr of kids(t, 'w:tr')) {
      for (const r of common.elements(tr, 'w:r')) this.wrapInserted(r);
      this.markTableRow(tr, 'ins');
    }
    return t;
  }

  deletedTable(tbl) {
    const t = this.doc.importNode(tbl, true);
    for (const tr of kids(t, 'w:tr')) {
      for (const tc of tableCells(tr)) {
        const paras = common.elements(tc, 'w:p');
        for (const p of paras) {
          const fresh = this.deletedParagraph(p);
          p.parentNode.replaceChild(fresh, p);
        }
      }
      this.markTableRow(tr, 'del');
    }
    return t;
  }

  markTableRow(tr, kind) {
    let trPr = kid(tr, 'w:trPr');
    if (!trPr) {
      trPr = wEl(this.doc, 'trPr');
      const ex = kid(tr, 'w:tblPrEx');
      if (ex) insertAfter(trPr, ex);
      else tr.insertBefore(trPr, tr.firstChild);
    }
    trPr.appendChild(this.mark(kind));
  }

  // Word- or character-level redline of one paragraph pair, built on the revised paragraph's properties.
  diffParagraph(base, rev) {
    const Diff = require('diff');
    if (hasObjects(base) || hasObjects(rev)) return [this.deletedParagraph(base), this.insertedParagraph(rev)];
    const bs = segments(base);
    const rs = segments(rev);
    const bt = bs.map((s) => s.text).join('');
    const rt = rs.map((s) => s.text).join('');
    const p = wEl(this.doc, 'p');
    const pPr = kid(rev, 'w:pPr');
    if (pPr) p.appendChild(pPr.cloneNode(true));
    const opts = {ignoreCase: this.ignore.has('case')};
    const parts = this.granularity === 'char' ? Diff.diffChars(bt, rt, opts) : this.ignore.has('whitespace') ? Diff.diffWords(bt, rt, opts) : Diff.diffWordsWithSpace(bt, rt, opts);
    let bi = 0;
    let ri = 0;
    for (const part of parts) {
      const n = part.value.length;
      if (part.added) {
        p.appendChild(this.mark('ins', this.runsFor(rs, ri, ri + n, false)));
        ri += n;
      } else if (part.removed) {
        p.appendChild(this.mark('del', this.runsFor(bs, bi, bi + n, true)));
        bi += n;
      } else {
        const runs = this.runsFor(rs, ri, ri + n, false);
        for (const r of runs) p.appendChild(r);
        ri += n;
        bi += n;
      }
    }
    this.styleChange(base, p);
    return [p];
  }

  styleChange(base, p) {
    if (this.ignore.has('formatting')) return;
    const style = (x) => wattr(kid(kid(x, 'w:pPr'), 'w:pStyle'), 'val') || '';
    if (style(base) === style(p)) return;
    const pPr = ensurePPr(p);
    const old = wEl(this.doc, 'pPr');
    if (style(base)) old.appendChild(wEl(this.doc, 'pStyle', {val: style(base)}));
    pPr.appendChild(this.mark('pPrChange', [old]));
    this.formatChanges++;
  }

  // Same text: keep the revised paragraph, noting formatting that changed.
  sameParagraph(base, rev) {
    const p = rev.cloneNode(true);
    if (this.ignore.has('formatting')) return [p];
    this.styleChange(base, p);
    const bs = segments(base);
    let pos = 0;
    const baseAt = (k) => {
      let q = 0;
      for (const s of bs) {
        if (k < q + s.text.length) return s.rPr;
        q += s.text.length;
      }
      return null;
    };
    const seen = new Set();
    for (const a of atoms(p)) {
      if (!a.text.length) continue;
      const old = baseAt(pos);
      pos += a.text.length;
      if (seen.has(a.run)) continue;
      seen.add(a.run);
      const now = kid(a.run, 'w:rPr');
      if (rPrKey(old) === rPrKey(now)) continue;
      const rPr = ensureRPr(a.run);
      const oldCopy = wEl(this.doc, 'rPr');
      if (old) for (const c of kids(old)) if (!['w:ins', 'w:del', 'w:rPrChange'].includes(c.nodeName)) oldCopy.appendChild(this.doc.importNode(c, true));
      rPr.appendChild(this.mark('rPrChange', [oldCopy]));
      this.formatChanges++;
    }
    return [p];
  }

  blockKey(b) {
    if (b.nodeName === 'w:tbl') return 'T\u0000' + tableRows(b).map((r) => r.map(this.norm).join('\u0001')).join('\u0002');
    return 'P\u0000' + this.norm(paraText(b)) + (hasObjects(b) ? '\u0000obj' : '');
  }

  pair(base, rev) {
    if (base.nodeName === 'w:p' && rev.nodeName === 'w:p') return this.diffParagraph(base, rev);
    if (base.nodeName === 'w:tbl' && rev.nodeName === 'w:tbl') {
      const brows = kids(base, 'w:tr');
      const rrows = kids(rev, 'w:tr');
      const sameShape = brows.length === rrows.length && brows.every((tr, i) => tableCells(tr).length === tableCells(rrows[i]).length);
      if (sameShape) {
        const t = rev.cloneNode(true);
        kids(t, 'w:tr').forEach((tr, i) => {
          tableCells(tr).forEach((tc, j) => {
            const btc = tableCells(brows[i])[j];
            const bp = kids(btc, 'w:p');
            const rp = kids(tc, 'w:p');
            if (cellText(btc) === cellText(tc) || this.norm(cellText(btc)) === this.norm(cellText(tc))) return;
            rp.forEach((p, k) => {
              const out = bp[k] ? this.diffParagraph(bp[k], p) : [this.insertedParagraph(p)];
              for (const o of out) tc.insertBefore(o, p);
              tc.removeChild(p);
            });
            const lastP = kids(tc, 'w:p').slice(-1)[0];
            for (const extra of bp.slice(rp.length)) tc.insertBefore(this.deletedParagraph(extra), lastP || null);
          });
        });
        return [t];
      }
      return [this.deletedTable(base), this.insertedTable(rev)];
    }
    return [base.nodeName === 'w:p' ? this.deletedParagraph(base) : this.deletedTable(base), rev.nodeName === 'w:p' ? this.insertedParagraph(rev) : this.insertedTable(rev)];
  }
}

function similar(a, b) {
  const Diff = require('diff');
  const ta = paraText(a);
  const tb = paraText(b);
  if (!ta.length && !tb.length) return true;
  let same = 0;
  for (const part of Diff.diffWords(ta, tb)) if (!part.added && !part.removed) same += part.value.length;
  return same / Math.max(ta.length, tb.length) >= 0.4;
}

async function compare({positionals, flags}) {
  const Diff = require('diff');
  if (positionals.length < 2) common.fail('missing_argument', 'docs compare needs <base.docx> <revised.docx> --out <redline.docx>');
  const basePath = common.inputPath(positionals[0], 'base');
  const revPath = common.inputPath(positionals[1], 'revised');
  if (flags.out === undefined || flags.out === true) common.fail('missing_argument', 'the output path (--out) is required');
  const target = common.outputPath(flags.out, {force: !!flags.force});
  const granularity = flags.granularity === undefined ? 'word' : String(flags.granularity).trim().toLowerCase();
  if (!['word', 'char'].includes(granularity)) common.fail('invalid_argument', `--granularity must be word or char, got "${flags.granularity}"`);
  const ignore = new Set(flags.ignore === undefined ? [] : String(flags.ignore).split(',').map((x) => x.trim().toLowerCase()).filter(Boolean));
  for (const x of ignore) if (!['formatting', 'case', 'whitespace'].includes(x)) common.fail('invalid_argument', `--ignore takes formatting, case and/or whitespace, got "${x}"`);
  const author = flags.author && flags.author !== true && String(flags.author).trim() ? String(flags.author).trim() : DEFAULT_AUTHOR;
  const date = isoNow(flags.date);
  const base = await loadDoc(basePath);
  const rev = await loadDoc(revPath);
  const red = new Redliner(rev.doc, {author, date, granularity, ignore});
  const bb = blockChildren(base.body);
  const rb = blockChildren(rev.body);
  const bk = bb.map((b) => red.blockKey(b));
  const rk = rb.map((b) => red.blockKey(b));
  const chunks = Diff.diffArrays(bk, rk);
  const out = [];
  let bi = 0;
  let ri = 0;
  let changedBlocks = 0;
  for (let c = 0; c < chunks.length; c++) {
    const chunk = chunks[c];
    const n = chunk.count;
    if (!chunk.added && !chunk.removed) {
      for (let k = 0; k < n; k++) {
        const b = bb[bi + k];
        const r = rb[ri + k];
        out.push({rev: r, nodes: b.nodeName === 'w:p' ? red.sameParagraph(b, r) : [r.cloneNode(true)]});
      }
      bi += n;
      ri += n;
      continue;
    }
    let removed = [];
    let added = [];
    if (chunk.removed) {
      removed = bb.slice(bi, bi + n);
      bi += n;
      if (chunks[c + 1] && chunks[c + 1].added) {
        added = rb.slice(ri, ri + chunks[c + 1].count);
        ri += chunks[c + 1].count;
        c++;
      }
    } else {
      added = rb.slice(ri, ri + n);
      ri += n;
    }
    changedBlocks += Math.max(removed.length, added.length);
    const m = Math.min(removed.length, added.length);
    const nodes = [];
    for (let k = 0; k < m; k++) {
      const a = removed[k];
      const b = added[k];
      if (a.nodeName === 'w:p' && b.nodeName === 'w:p' && !similar(a, b)) nodes.push(red.deletedParagraph(a), red.insertedParagraph(b));
      else nodes.push(...red.pair(a, b));
    }
    for (const b of removed.slice(m)) nodes.push(b.nodeName === 'w:p' ? red.deletedParagraph(b) : red.deletedTable(b));
    for (const r of added.slice(m)) nodes.push(r.nodeName === 'w:p' ? red.insertedParagraph(r) : red.insertedTable(r));
    out.push({rev: added[0] || null, nodes});
  }
  // rebuild the body: new nodes in order, the final section properties kept
  const sectPr = kid(rev.body, 'w:sectPr');
  const keep = kids(rev.body).filter((c) => c.nodeName === 'w:sectPr');
  for (const c of kids(rev.body)) if (c.nodeName !== 'w:sectPr') rev.body.removeChild(c);
  for (const o of out) for (const node of o.nodes) rev.body.insertBefore(node, sectPr || null);
  if (!keep.length && sectPr) rev.body.appendChild(sectPr);
  if (!blockChildren(rev.body).length) rev.body.insertBefore(wEl(rev.doc, 'p'), sectPr || null);
  const bytes = await writePackage(rev.zip, new Map([[DOC_PART, rev.doc]]), target);
  return {
    base: positionals[0], revised: positionals[1], out: flags.out, bytes, author, date, granularity, ignore: [...ignore],
    insertions: red.insertions, deletions: red.deletions, format_changes: red.formatChanges, changed_blocks: changedBlocks,
    identical: red.insertions + red.deletions + red.formatChanges === 0,
  };
}

// ---------------------------------------------------------------- guide

const GUIDE = {
  summary: 'Word (.docx) documents: `docs read` lists the body as numbered blocks (a paragraph or a table each; the index is the "block" of every operation), `docs check` reports consistency findings, `docs apply --ops F` edits word/document.xml surgically (other parts stay byte-identical), `docs compare` writes a redline, `create --type docx` builds a document from Markdown/HTML/text and `merge` fills {{placeholders}}.',
  topics: {
    edit: {
      summary: 'Text and paragraph operations of `docs apply`. Operations run in order, each on the document as the previous ones left it (block numbers shift after an insert or delete: read again, or order edits from the end).',
      text: 'The ops file is a JSON array of objects with an "op" name. By default every operation must succeed or nothing is written; --best-effort skips failing ones and reports them; --stop-on-error keeps what succeeded before the first failure; --dry-run writes nothing and reports what each operation would do. Without --out the file is replaced in place (atomically); with --out the result goes there (--force replaces an existing file). "find" matches text within one paragraph (across runs and formatting), case-sensitive unless "match_case": false.',
      ops: {
        replace_text: {summary: 'Replace the first (or every, with "all": true) occurrence of a text; the new text takes the formatting of the first replaced character. Text that a field shows (a page number, a date, a table of contents) is left alone, since updating the field brings it back: such matches are listed under "skipped_in_fields", and a text found only there fails with "field_result" naming the field.', fields: {find: 'text, required', replace: 'text, required ("" deletes)', all: 'boolean, default false', match_case: 'boolean, default true', block: 'optional block index to search in'}, example: {op: 'replace_text', find: '30 days', replace: '45 days', all: true}},
        set_paragraph_text: {summary: 'Replace the whole text of a paragraph, keeping its paragraph properties and the formatting of its first run. "\\n" becomes a line break, "\\t" a tab.', fields: {block: 'block index of a paragraph, required', text: 'text, required'}, example: {op: 'set_paragraph_text', block: 3, text: 'New wording of the paragraph.'}},
        insert_paragraph: {summary: 'Insert a new paragraph after or before a block (paragraph or table).', fields: {after: 'block index (or use before)', before: 'block index (or use after)', text: 'text, required', style: 'optional paragraph style name or id, e.g. "Heading 2", "List Bullet"'}, example: {op: 'insert_paragraph', after: 4, text: 'Delivery', style: 'Heading 2'}},
        delete_paragraph: {summary: 'Delete a block (a paragraph or a whole table). A paragraph that ends a section is refused.', fields: {block: 'block index, required'}, example: {op: 'delete_paragraph', block: 7}},
        set_style: {summary: 'Give a paragraph another paragraph style (the style must exist in the document).', fields: {block: 'block index of a paragraph, required', style: 'style name or id, required'}, example: {op: 'set_style', block: 2, style: 'Heading 1'}},
        format_text: {summary: 'Set or clear bold, italic or underline on the first (or every) occurrence of a text.', fields: {find: 'text, required', bold: 'boolean', italic: 'boolean', underline: 'boolean', all: 'boolean, default false', match_case: 'boolean, default true', block: 'optional block index'}, example: {op: 'format_text', find: 'must', bold: true, all: true}},
      },
    },
    tables: {
      summary: 'Table operations. "table" counts the body\'s tables from 0 in reading order (the "table" member of a table block in `docs read`); rows and columns count from 0.',
      ops: {
        set_table_cell: {summary: 'Replace the text of one cell (its first paragraph keeps its formatting; further paragraphs go).', fields: {table: 'table number, required', row: 'row number, required', col: 'column number, required', text: 'text, required'}, example: {op: 'set_table_cell', table: 0, row: 2, col: 1, text: '1,250'}},
        insert_table_row: {summary: 'Insert a row copying the formatting of a neighbour row; without after/before it is appended.', fields: {table: 'table number, required', after: 'row number (optional)', before: 'row number (optional)', cells: 'array of cell texts (optional; missing cells stay empty)'}, example: {op: 'insert_table_row', table: 0, after: 2, cells: ['Widget', '3', '12.50']}},
        delete_table_row: {summary: 'Delete one row (the last row of a table is refused: delete the table\'s block instead).', fields: {table: 'table number, required', row: 'row number, required'}, example: {op: 'delete_table_row', table: 1, row: 4}},
      },
    },
    review: {
      summary: 'Comments and tracked changes.',
      ops: {
        add_comment: {summary: 'Attach a comment to a text (first occurrence) or to a whole block; comments.xml is created when the document has none.', fields: {text: 'comment text, required', find: 'text to anchor to (or use block)', block: 'block index to anchor to, or to search "find" in', author: 'optional, default the --author', initials: 'optional'}, example: {op: 'add_comment', find: 'penalty clause', text: 'Please confirm the amount with legal.', author: 'Reviewer'}},
        accept_all_revisions: {summary: 'Accept every tracked change (body, headers, footers, notes, comments).', fields: {}, example: {op: 'accept_all_revisions'}},
        reject_all_revisions: {summary: 'Reject every tracked change, restoring the text and formatting before them.', fields: {}, example: {op: 'reject_all_revisions'}},
      },
    },
    track: {
      summary: 'Edits as tracked changes: `docs apply ... --track --author "Name"`.',
      text: 'With --track, replace_text, set_paragraph_text, set_table_cell, insert_paragraph, delete_paragraph and the row operations are written as revision marks (w:ins / w:del with the author and the current time); set_style and format_text record the former formatting (w:pPrChange / w:rPrChange). Word and LibreOffice list them under Review and can accept or reject each. `docs read --revisions` lists pending changes; accept_all_revisions / reject_all_revisions resolve them. Without --author the author is "Quillmark".',
    },
    compare: {
      summary: '`docs compare <base.docx> <revised.docx> --out redline.docx [--author A] [--date ISO] [--granularity word|char] [--ignore formatting,case,whitespace] [--force]`.',
      text: 'Paragraphs and tables are aligned by their text; changed paragraphs are redlined word by word (or character by character) as w:del/w:ins runs, removed and added blocks are marked whole, and with formatting not ignored a changed paragraph style or run formatting is recorded as a formatting change. The redline is built on the revised document (its styles, headers and page setup); deleted text keeps its base formatting, deleted pictures are not carried over. The answer counts insertions, deletions and formatting changes.',
    },
    merge: {
      summary: '`merge <template> --data F --out P [--strict]`: fill {{key}} placeholders in .docx, .xlsx or .pptx templates; mail merge and PDF joining.',
      text: 'Data is a JSON object; {{client.name}} looks up nested keys. A placeholder may be split across formatting runs: it is still found. With {"records": [{...}, ...]} a .docx template is repeated once per record (a page break between; top-level keys are shared by all records). A .pdf template with {"append": ["b.pdf", "c.pdf"]} gets the pages of those files after its own. Placeholders without a value are listed as "unresolved" and left in place; --strict fails instead, naming them.',
    },
    create: {
      summary: '`create --type docx --from file.md|file.html|file.txt --out P`: a new document from GitHub-flavoured Markdown, simple HTML or plain text.',
      text: 'Markdown: # headings, paragraphs, **bold**, *italic*, `code`, [links](url), bullet and numbered lists (nested by indentation), tables, > quotes, fenced code blocks and --- rules. HTML: h1-h6, p, b/strong, i/em, u, a, ul/ol/li, table/tr/th/td, br, pre/code, blockquote; other tags contribute their text. Headings use the built-in Heading 1-6 styles, so a table of contents and the navigation pane work.',
    },
    design: {
      summary: 'Advice for well-structured Word documents.',
      text: 'Use heading styles (Heading 1, 2, 3 without skipping levels) rather than bold body text, so navigation, outlines and tables of contents work. Use real lists (List Bullet / List Number styles) instead of typed dashes or numbers, tables for tabular data (one header row), page breaks or "page break before" instead of runs of empty paragraphs, styles instead of direct formatting for anything repeated, and alternative text on pictures. Keep one idea per paragraph. Before sending, run `docs check` (heading jumps, broken links and references, leftover tracked changes and comments, stale fields) and resolve pending revisions.',
    },
  },
};

module.exports = {
  GUIDE,
  W_NS, R_NS, REL_NS, CT_NS, DOC_PART, DEFAULT_AUTHOR,
  kids, kid, wattr, wEl, textEl, insertAfter, unwrap, remove, ancestor,
  loadDoc, loadPart, serialize, relsOf, resolveTarget, blockChildren, atoms, paraText, tableRows, tableCells, textBoxes, textBoxText, readingText,
  loadStyles, headingLevel, read, check, apply, compare,
  makeRun, runsIn, placeOrdered, RPR_ORDER, PPR_ORDER, isoNow, writePackage, explodeRun,
};
