'use strict';
// New Word documents from GitHub-flavoured Markdown, simple HTML or plain text, written as
// WordprocessingML directly (one string per part, one ZIP pass). The sources first become one small block model:
//   {type: 'heading', level, inlines} | {type: 'paragraph', inlines, pageBreakBefore?} | {type: 'list', ordered, items: [[block]]}
//   {type: 'table', rows: [[inlines]], header: bool} | {type: 'quote', blocks} | {type: 'code', text} | {type: 'rule'}
// and inlines are {text, bold, italic, underline, strike, code, link, br}.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');

// ---------------------------------------------------------------- Markdown

function mdInlines(tokens, style = {}) {
  const out = [];
  for (const t of tokens || []) {
    switch (t.type) {
      case 'strong': out.push(...mdInlines(t.tokens, {...style, bold: true})); break;
      case 'em': out.push(...mdInlines(t.tokens, {...style, italic: true})); break;
      case 'del': out.push(...mdInlines(t.tokens, {...style, strike: true})); break;
      case 'codespan': out.push({...style, text: decode(t.text), code: true}); break;
      case 'link': out.push(...mdInlines(t.tokens, {...style, link: t.href})); break;
      case 'image': out.push({...style, text: t.text || t.title || ''}); break;
      case 'br': out.push({br: true}); break;
      case 'text':
        if (t.tokens && t.tokens.length) out.push(...mdInlines(t.tokens, style));
        else out.push({...style, text: decode(t.text)});
        break;
      case 'escape': out.push({...style, text: decode(t.text)}); break;
      case 'html': out.push({...style, text: decode(t.text.replace(/<[^>]*>/g, ''))}); break;
      default: if (t.text) out.push({...style, text: decode(t.text)});
    }
  }
  return out;
}

function mdBlocks(tokens) {
  const out = [];
  for (const t of tokens || []) {
    switch (t.type) {
      case 'heading': out.push({type: 'heading', level: t.depth, inlines: mdInlines(t.tokens)}); break;
      case 'paragraph': out.push({type: 'paragraph', inlines: mdInlines(t.tokens)}); break;
      case 'text': out.push({type: 'paragraph', inlines: t.tokens ? mdInlines(t.tokens) : [{text: decode(t.text)}]}); break;
      case 'list': out.push({type: 'list', ordered: !!t.ordered, start: t.start === '' ? 1 : Number(t.start) || 1, items: t.items.map((item) => mdBlocks(item.tokens))}); break;
      case 'table': out.push({type: 'table', header: true, rows: [t.header.map((c) => mdInlines(c.tokens)), ...t.rows.map((r) => r.map((c) => mdInlines(c.tokens)))]}); break;
      case 'blockquote': out.push({type: 'quote', blocks: mdBlocks(t.tokens)}); break;
      case 'code': out.push({type: 'code', text: t.text}); break;
      case 'hr': out.push({type: 'rule'}); break;
      case 'html': {
        const text = decode(t.text.replace(/<[^>]*>/g, '')).trim();
        if (text) out.push({type: 'paragraph', inlines: [{text}]});
        break;
      }
      default: break;
    }
  }
  return out;
}

const ENTITIES = {amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', copy: '©', reg: '®', hellip: '…', mdash: '—', ndash: '–', laquo: '«', raquo: '»', euro: '€', trade: '™', bull: '•'};

function decode(text) {
  return String(text).replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e) => {
    if (e[0] === '#') {
      const code = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return code > 0 && code < 0x110000 ? String.fromCodePoint(code) : m;
    }
    return ENTITIES[e.toLowerCase()] !== undefined ? ENTITIES[e.toLowerCase()] : m;
  });
}

// ---------------------------------------------------------------- HTML (a small tolerant parser)

const VOID = new Set(['br', 'hr', 'img', 'meta', 'link', 'input', 'col', 'area', 'base', 'wbr', 'source']);
const SKIP = new Set(['script', 'style', 'head', 'title', 'template', 'noscript']);
// an open element of the key is closed when one of the listed tags starts
const AUTO_CLOSE = {p: /^(p|h[1-6]|ul|ol|table|pre|blockquote|div|li|hr)$/, li: /^li$/, td: /^(td|th|tr)$/, th: /^(td|th|tr)$/, tr: /^tr$/};

function parseHtml(text) {
  const root = {tag: '#root', children: []};
  const stack = [root];
  const top = () => stack[stack.length - 1];
  const re = /<!--[\s\S]*?-->|<!\[CDATA\[[\s\S]*?\]\]>|<![^>]*>|<\?[^>]*>|<\/([a-zA-Z][\w:-]*)\s*>|<([a-zA-Z][\w:-]*)((?:\s+[^\s=>/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*(\/?)>/g;
  let last = 0;
  let m;
  const addText = (t) => {
    if (t) top().children.push({text: decode(t)});
  };
  while ((m = re.exec(text))) {
    addText(text.slice(last, m.index));
    last = re.lastIndex;
    if (m[1]) {
      const tag = m[1].toLowerCase();
      const at = stack.map((n) => n.tag).lastIndexOf(tag);
      if (at > 0) stack.length = at;
    } else if (m[2]) {
      const tag = m[2].toLowerCase();
      if (SKIP.has(tag)) {
        const close = new RegExp(`</${tag}\\s*>`, 'i');
        const rest = text.slice(last);
        const c = close.exec(rest);
        last = c ? last + c.index + c[0].length : text.length;
        re.lastIndex = last;
        continue;
      }
      for (let i = stack.length - 1; i > 0; i--) {
        const rule = AUTO_CLOSE[stack[i].tag];
        if (rule && rule.test(tag)) {
          if (tag === 'li' && stack.slice(i + 1).some((n) => n.tag === 'ul' || n.tag === 'ol')) break;
          stack.length = i;
          continue;
        }
        if (['ul', 'ol', 'table', 'blockquote', 'div'].includes(stack[i].tag)) break;
      }
      const attrs = {};
      const ar = /([^\s=>/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
      let a;
      while ((a = ar.exec(m[3] || ''))) attrs[a[1].toLowerCase()] = decode(a[2] ?? a[3] ?? a[4] ?? '');
      const node = {tag, attrs, children: []};
      top().children.push(node);
      if (!VOID.has(tag) && !m[4]) stack.push(node);
    }
  }
  addText(text.slice(last));
  return root;
}

const BLOCK_TAGS = /^(h[1-6]|p|ul|ol|table|pre|blockquote|hr|div|section|article|main|header|footer|body|html|li|tr|td|th|thead|tbody|tfoot|figure|nav|aside|dl|dt|dd)$/;

function htmlInlines(node, style = {}, pre = false) {
  const out = [];
  for (const c of node.children || []) {
    if (c.text !== undefined) {
      const t = pre ? c.text : c.text.replace(/\s+/g, ' ');
      if (t) out.push({...style, text: t});
      continue;
    }
    const s = {...style};
    switch (c.tag) {
      case 'b': case 'strong': s.bold = true; break;
      case 'i': case 'em': case 'cite': s.italic = true; break;
      case 'u': case 'ins': s.underline = true; break;
      case 's': case 'del': case 'strike': s.strike = true; break;
      case 'code': case 'kbd': case 'samp': case 'tt': s.code = true; break;
      case 'a': if (c.attrs.href) s.link = c.attrs.href; break;
      case 'br': out.push({br: true}); continue;
      case 'img': if (c.attrs.alt) out.push({...style, text: c.attrs.alt}); continue;
      default: break;
    }
    out.push(...htmlInlines(c, s, pre || c.tag === 'pre'));
  }
  return out;
}

function trimInlines(inl) {
  const list = inl.slice();
  while (list.length && list[0].text !== undefined && !list[0].text.trim()) list.shift();
  while (list.length && list[list.length - 1].text !== undefined && !list[list.length - 1].text.trim()) list.pop();
  if (list.length && list[0].text) list[0] = {...list[0], text: list[0].text.replace(/^\s+/, '')};
  const n = list.length - 1;
  if (n >= 0 && list[n].text) list[n] = {...list[n], text: list[n].text.replace(/\s+$/, '')};
  return list;
}

function htmlBlocks(node) {
  const out = [];
  let pending = [];
  const flush = () => {
    const inl = trimInlines(pending);
    if (inl.length) out.push({type: 'paragraph', inlines: inl});
    pending = [];
  };
  for (const c of node.children || []) {
    if (c.text !== undefined || !BLOCK_TAGS.test(c.tag)) {
      pending.push(...htmlInlines({children: [c]}));
      continue;
    }
    flush();
    const tag = c.tag;
    if (/^h[1-6]$/.test(tag)) out.push({type: 'heading', level: Number(tag[1]), inlines: trimInlines(htmlInlines(c))});
    else if (tag === 'p' || tag === 'dt' || tag === 'dd') {
      const inl = trimInlines(htmlInlines(c));
      if (inl.length) out.push({type: 'paragraph', inlines: inl});
    } else if (tag === 'ul' || tag === 'ol') {
      const items = (c.children || []).filter((x) => x.tag === 'li').map((li) => htmlBlocks(li));
      out.push({type: 'list', ordered: tag === 'ol', start: Number(c.attrs.start) || 1, items});
    } else if (tag === 'table') {
      const rows = [];
      let header = false;
      const walkRows = (n) => {
        for (const x of n.children || []) {
          if (x.tag === 'tr') {
            const cells = (x.children || []).filter((y) => y.tag === 'td' || y.tag === 'th');
            if (!rows.length && cells.length && cells.every((y) => y.tag === 'th')) header = true;
            rows.push(cells.map((y) => trimInlines(htmlInlines(y))));
          } else if (['thead', 'tbody', 'tfoot'].includes(x.tag)) walkRows(x);
        }
      };
      walkRows(c);
      if (rows.length) out.push({type: 'table', header, rows});
    } else if (tag === 'pre') {
      out.push({type: 'code', text: htmlInlines(c, {}, true).map((i) => (i.br ? '\n' : i.text)).join('').replace(/^\n/, '').replace(/\n$/, '')});
    } else if (tag === 'blockquote') out.push({type: 'quote', blocks: htmlBlocks(c)});
    else if (tag === 'hr') out.push({type: 'rule'});
    else out.push(...htmlBlocks(c));
  }
  flush();
  return out;
}

function textBlocks(text) {
  return text.replace(/\r\n?/g, '\n').split(/\n\s*\n/).filter((p) => p.trim()).map((p) => {
    const inlines = [];
    p.split('\n').forEach((line, i) => {
      if (i) inlines.push({br: true});
      inlines.push({text: line});
    });
    return {type: 'paragraph', inlines};
  });
}

// ---------------------------------------------------------------- WordprocessingML

const {W: W_NS, R: R_NS, R: REL, PKG_REL, XML_HEAD} = common.OOXML;
const MONO = '<w:rFonts w:ascii="Courier New" w:hAnsi="Courier New" w:cs="Courier New"/>';
// Text width of an A4 page with 1" margins, in twentieths of a point.
const TEXT_WIDTH = 9026;
const INDENT = 720;

const NEEDS_ESCAPE = /[&<>"\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/;

function esc(text) {
  text = String(text);
  if (!NEEDS_ESCAPE.test(text)) return text;
  return text
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    // characters XML 1.0 cannot hold
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '');
}

function textRun(text, rPr) {
  return `<w:r>${rPr}<w:t xml:space="preserve">${esc(text)}</w:t></w:r>`;
}

// The document body, its relationships and the list instances it numbers, built in one walk.
class Writer {
  constructor() {
    this.body = [];
    this.links = [];      // external link targets, under the ids rLink1, rLink2, ...
    this.linkIds = new Map();
    this.lists = [];      // {ordered, start} per list instance; numId = index + 3
  }

  linkId(target) {
    let id = this.linkIds.get(target);
    if (!id) {
      id = `rLink${this.links.length + 1}`;
      this.linkIds.set(target, id);
      this.links.push({id, target});
    }
    return id;
  }

  runs(inlines, base = {}) {
    let out = '';
    for (const i of inlines) {
      if (i.br) {
        out += '<w:r><w:br/></w:r>';
        continue;
      }
      if (!i.text) continue;
      let rPr = '';
      if (i.link) rPr += '<w:rStyle w:val="Hyperlink"/>';
      if (i.code) rPr += MONO;
      if (i.bold || base.bold) rPr += '<w:b/><w:bCs/>';
      if (i.italic || base.italic) rPr += '<w:i/><w:iCs/>';
      if (i.strike) rPr += '<w:strike/>';
      if (i.underline) rPr += '<w:u w:val="single"/>';
      const run = textRun(i.text, rPr ? `<w:rPr>${rPr}</w:rPr>` : '');
      if (!i.link) out += run;
      else if (i.link[0] === '#') out += `<w:hyperlink w:anchor="${esc(i.link.slice(1))}" w:history="1">${run}</w:hyperlink>`;
      else out += `<w:hyperlink r:id="${this.linkId(i.link)}" w:history="1">${run}</w:hyperlink>`;
    }
    return out;
  }

  paragraph(pPr, content) {
    this.body.push(`<w:p>${pPr ? `<w:pPr>${pPr}</w:pPr>` : ''}${content}</w:p>`);
  }

  block(block, ctx) {
    switch (block.type) {
      case 'heading': {
        const level = Math.min(6, Math.max(1, block.level));
        this.paragraph(`<w:pStyle w:val="Heading${level}"/>`, this.runs(block.inlines));
        break;
      }
      case 'paragraph': {
        let pPr = '';
        if (ctx.quote) pPr += '<w:pStyle w:val="Quote"/>';
        else if (ctx.list) pPr += `<w:pStyle w:val="${ctx.list.ordered ? 'ListNumber' : 'ListBullet'}"/>`;
        if (block.pageBreakBefore) pPr += '<w:pageBreakBefore/>';
        if (ctx.list) pPr += `<w:numPr><w:ilvl w:val="${ctx.list.level}"/><w:numId w:val="${ctx.list.numId}"/></w:numPr>`;
        else if (ctx.indent) pPr += `<w:ind w:left="${ctx.indent}"/>`;
        this.paragraph(pPr, this.runs(block.inlines, ctx.quote ? {italic: true} : {}));
        break;
      }
      case 'list': {
        const level = ctx.level === undefined ? 0 : ctx.level + 1;
        this.lists.push({ordered: block.ordered, start: block.start || 1});
        const numId = this.lists.length + 2;
        for (let item of block.items) {
          if (!item.length) item = [{type: 'paragraph', inlines: []}];
          let first = true;
          for (const b of item) {
            if (b.type === 'list') this.block(b, {...ctx, level});
            else if (first && b.type === 'paragraph') {
              this.block(b, {...ctx, level, indent: null, list: {ordered: block.ordered, level: Math.min(level, 8), numId}});
              first = false;
            } else this.block(b, {...ctx, list: null, indent: INDENT * (level + 1)});
          }
        }
        break;
      }
      case 'table': {
        const width = Math.max(1, ...block.rows.map((r) => r.length));
        const colWidth = Math.floor(TEXT_WIDTH / width);
        let xml = `<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="${colWidth * width}" w:type="dxa"/><w:tblLook w:val="04A0" w:firstRow="1" w:lastRow="0" w:firstColumn="1" w:lastColumn="0" w:noHBand="0" w:noVBand="1"/></w:tblPr><w:tblGrid>`;
        xml += `<w:gridCol w:w="${colWidth}"/>`.repeat(width) + '</w:tblGrid>';
        block.rows.forEach((row, ri) => {
          const head = block.header && ri === 0;
          xml += `<w:tr>${head ? '<w:trPr><w:tblHeader/></w:trPr>' : ''}`;
          for (let ci = 0; ci < width; ci++) {
            xml += `<w:tc><w:tcPr><w:tcW w:w="${colWidth}" w:type="dxa"/></w:tcPr><w:p>${this.runs(row[ci] || [], head ? {bold: true} : {})}</w:p></w:tc>`;
          }
          xml += '</w:tr>';
        });
        this.body.push(`${xml}</w:tbl>`);
        this.paragraph('', '');
        break;
      }
      case 'quote':
        for (const b of block.blocks) this.block(b, {...ctx, quote: true});
        break;
      case 'code':
        this.paragraph('<w:pStyle w:val="CodeBlock"/>', block.text.split('\n').map((line, i) => `<w:r><w:rPr>${MONO}</w:rPr>${i ? '<w:br/>' : ''}<w:t xml:space="preserve">${esc(line)}</w:t></w:r>`).join(''));
        break;
      case 'rule':
        this.paragraph('<w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="auto"/></w:pBdr>', '');
        break;
      default: break;
    }
  }
}

function headingStyle(level) {
  const sizes = [32, 26, 24, 22, 22, 22];
  return `<w:style w:type="paragraph" w:styleId="Heading${level}"><w:name w:val="heading ${level}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/>`
    + `<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="${level === 1 ? 360 : 200}" w:after="80"/><w:outlineLvl w:val="${level - 1}"/></w:pPr>`
    + `<w:rPr><w:b/><w:bCs/>${level >= 4 ? '<w:i/>' : ''}<w:color w:val="2F5496"/><w:sz w:val="${sizes[level - 1]}"/><w:szCs w:val="${sizes[level - 1]}"/></w:rPr></w:style>`;
}

function listStyle(id, name, numId) {
  return `<w:style w:type="paragraph" w:styleId="${id}"><w:name w:val="${name}"/><w:basedOn w:val="Normal"/><w:uiPriority w:val="99"/><w:unhideWhenUsed/>`
    + `<w:pPr><w:numPr><w:numId w:val="${numId}"/></w:numPr><w:contextualSpacing/></w:pPr></w:style>`;
}

const STYLES = `${XML_HEAD}<w:styles xmlns:w="${W_NS}">`
  + '<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US" w:eastAsia="en-US" w:bidi="ar-SA"/></w:rPr></w:rPrDefault>'
  + '<w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>'
  + '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>'
  + [1, 2, 3, 4, 5, 6].map(headingStyle).join('')
  + '<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:rPr><w:sz w:val="56"/><w:szCs w:val="56"/></w:rPr></w:style>'
  + listStyle('ListBullet', 'List Bullet', 1) + listStyle('ListNumber', 'List Number', 2)
  + '<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:ind w:left="720"/></w:pPr><w:rPr><w:i/><w:iCs/><w:color w:val="555555"/></w:rPr></w:style>'
  + `<w:style w:type="paragraph" w:styleId="CodeBlock"><w:name w:val="Code Block"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:pPr><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/><w:spacing w:after="0"/></w:pPr><w:rPr>${MONO}<w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:style>`
  + '<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/></w:style>'
  + '<w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:basedOn w:val="DefaultParagraphFont"/><w:uiPriority w:val="99"/><w:unhideWhenUsed/><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr></w:style>'
  + '<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/><w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>'
  + '<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/><w:uiPriority w:val="39"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:tblPr><w:tblBorders>'
  + ['top', 'left', 'bottom', 'right', 'insideH', 'insideV'].map((side) => `<w:${side} w:val="single" w:sz="4" w:space="0" w:color="auto"/>`).join('')
  + '</w:tblBorders></w:tblPr></w:style>'
  + '<w:style w:type="numbering" w:default="1" w:styleId="NoList"><w:name w:val="No List"/><w:uiPriority w:val="99"/><w:semiHidden/><w:unhideWhenUsed/></w:style>'
  + '</w:styles>';

function abstractNum(id, ordered) {
  let xml = `<w:abstractNum w:abstractNumId="${id}"><w:multiLevelType w:val="hybridMultilevel"/>`;
  for (let level = 0; level < 9; level++) {
    const format = ordered ? ['decimal', 'lowerLetter', 'lowerRoman'][level % 3] : 'bullet';
    const text = ordered ? `%${level + 1}.` : ['•', '◦', '▪'][level % 3];
    xml += `<w:lvl w:ilvl="${level}"><w:start w:val="1"/><w:numFmt w:val="${format}"/><w:lvlText w:val="${text}"/><w:lvlJc w:val="left"/>`
      + `<w:pPr><w:ind w:left="${INDENT * (level + 1)}" w:hanging="360"/></w:pPr></w:lvl>`;
  }
  return `${xml}</w:abstractNum>`;
}

// Two list definitions (bullets, numbers); numbering instances 1 and 2 are those of the list styles, and
// every list of the document gets an instance of its own so that each numbered list counts from its start.
function numberingXml(lists) {
  let xml = `${XML_HEAD}<w:numbering xmlns:w="${W_NS}">${abstractNum(0, false)}${abstractNum(1, true)}`
    + '<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>';
  lists.forEach((list, i) => {
    xml += `<w:num w:numId="${i + 3}"><w:abstractNumId w:val="${list.ordered ? 1 : 0}"/>`
      + `<w:lvlOverride w:ilvl="0"><w:startOverride w:val="${list.ordered ? list.start : 1}"/></w:lvlOverride></w:num>`;
  });
  return `${xml}</w:numbering>`;
}

function buildPackage(blocks, title) {
  const writer = new Writer();
  for (const b of blocks) writer.block(b, {});
  if (!writer.body.length) writer.paragraph('', '');
  const document = `${XML_HEAD}<w:document xmlns:w="${W_NS}" xmlns:r="${R_NS}"><w:body>${writer.body.join('')}`
    + '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/><w:cols w:space="708"/></w:sectPr>'
    + '</w:body></w:document>';
  const documentRels = `${XML_HEAD}<Relationships xmlns="${PKG_REL}">`
    + `<Relationship Id="rId1" Type="${REL}/styles" Target="styles.xml"/>`
    + `<Relationship Id="rId2" Type="${REL}/numbering" Target="numbering.xml"/>`
    + `<Relationship Id="rId3" Type="${REL}/settings" Target="settings.xml"/>`
    + writer.links.map((l) => `<Relationship Id="${l.id}" Type="${REL}/hyperlink" Target="${esc(l.target)}" TargetMode="External"/>`).join('')
    + '</Relationships>';
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  const part = (name, type) => `<Override PartName="/${name}" ContentType="application/vnd.openxmlformats-${type}"/>`;
  return require('./zip-write.cjs').zipBuffer([
    {name: '[Content_Types].xml', data: `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">`
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
      + part('word/document.xml', 'officedocument.wordprocessingml.document.main+xml')
      + part('word/styles.xml', 'officedocument.wordprocessingml.styles+xml')
      + part('word/numbering.xml', 'officedocument.wordprocessingml.numbering+xml')
      + part('word/settings.xml', 'officedocument.wordprocessingml.settings+xml')
      + part('docProps/core.xml', 'package.core-properties+xml')
      + part('docProps/app.xml', 'officedocument.extended-properties+xml')
      + '</Types>'},
    {name: '_rels/.rels', data: `${XML_HEAD}<Relationships xmlns="${PKG_REL}">`
      + `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/>`
      + '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>'
      + `<Relationship Id="rId3" Type="${REL}/extended-properties" Target="docProps/app.xml"/></Relationships>`},
    {name: 'word/document.xml', data: document},
    {name: 'word/_rels/document.xml.rels', data: documentRels},
    {name: 'word/styles.xml', data: STYLES},
    {name: 'word/numbering.xml', data: numberingXml(writer.lists)},
    {name: 'word/settings.xml', data: `${XML_HEAD}<w:settings xmlns:w="${W_NS}"><w:defaultTabStop w:val="720"/><w:characterSpacingControl w:val="doNotCompress"/><w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat></w:settings>`},
    {name: 'docProps/core.xml', data: `${XML_HEAD}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">`
      + `${title ? `<dc:title>${esc(title)}</dc:title>` : ''}<dc:creator>Quillmark</dc:creator><dcterms:created xsi:type="dcterms:W3CDTF">${now}</dcterms:created><dcterms:modified xsi:type="dcterms:W3CDTF">${now}</dcterms:modified></cp:coreProperties>`},
    {name: 'docProps/app.xml', data: `${XML_HEAD}<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>quillmark-headless</Application></Properties>`},
  ]);
}

function plainText(inlines) {
  return (inlines || []).map((i) => i.text || '').join('');
}

async function create({flags}) {
  if (flags.from === undefined || flags.from === true) common.fail('missing_argument', 'create --type docx needs --from <file.md|file.html|file.txt>');
  const src = common.inputPath(flags.from, 'source');
  if (flags.out === undefined || flags.out === true) common.fail('missing_argument', 'the output path (--out) is required');
  const target = common.outputPath(flags.out, {force: !!flags.force});
  if (path.extname(target).toLowerCase() !== '.docx') common.fail('invalid_argument', `--out must name a .docx file, got "${flags.out}"`);
  const text = fs.readFileSync(src, 'utf8').replace(/^\uFEFF/, '');
  const ext = path.extname(src).toLowerCase();
  let blocks;
  let format;
  if (['.html', '.htm', '.xhtml'].includes(ext) || (!['.md', '.markdown', '.txt', '.text'].includes(ext) && /^\s*<(!doctype|html|body|p|h[1-6]|div|table|ul|ol)\b/i.test(text))) {
    format = 'html';
    const root = parseHtml(text);
    blocks = htmlBlocks(root);
  } else if (ext === '.txt' || ext === '.text') {
    format = 'text';
    blocks = textBlocks(text);
  } else {
    format = 'markdown';
    const {marked} = require('marked');
    blocks = mdBlocks(marked.lexer(text, {gfm: true}));
  }
  const firstHeading = blocks.find((b) => b.type === 'heading');
  const bytes = buildPackage(blocks, firstHeading ? plainText(firstHeading.inlines) : '');
  const size = common.writeAtomic(target, bytes);
  const count = (type) => {
    let n = 0;
    const walk = (list) => {
      for (const b of list) {
        if (b.type === type) n++;
        if (b.blocks) walk(b.blocks);
        if (b.items) b.items.forEach(walk);
      }
    };
    walk(blocks);
    return n;
  };
  return {out: flags.out, bytes: size, from: format, headings: count('heading'), paragraphs: count('paragraph'), lists: count('list'), tables: count('table'), code_blocks: count('code')};
}

module.exports = {create, parseHtml, htmlBlocks, mdBlocks, buildPackage};
