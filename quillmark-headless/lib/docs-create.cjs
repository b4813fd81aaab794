'use strict';
// New Word documents from GitHub-flavoured Markdown, simple HTML or plain text, built with the `docx`
// package. Both sources first become one small block model:
//   {type: 'heading', level, inlines} | {type: 'paragraph', inlines} | {type: 'list', ordered, items: [[block]]}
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

// ---------------------------------------------------------------- docx building

function buildDocument(blocks, title) {
  const d = require('docx');
  const lists = [];
  const numbering = [];
  const runs = (inlines, base = {}) => {
    const out = [];
    for (const i of inlines) {
      if (i.br) {
        out.push(new d.TextRun({break: 1}));
        continue;
      }
      if (!i.text) continue;
      const opts = {text: i.text, bold: i.bold || base.bold, italics: i.italic || base.italic, strike: i.strike, underline: i.underline ? {} : undefined};
      if (i.code) opts.font = 'Courier New';
      if (i.link) {
        if (/^#/.test(i.link)) out.push(new d.InternalHyperlink({anchor: i.link.slice(1), children: [new d.TextRun({...opts, style: 'Hyperlink'})]}));
        else out.push(new d.ExternalHyperlink({link: i.link, children: [new d.TextRun({...opts, style: 'Hyperlink'})]}));
      } else {
        out.push(new d.TextRun(opts));
      }
    }
    return out;
  };
  const HEADINGS = [d.HeadingLevel.HEADING_1, d.HeadingLevel.HEADING_2, d.HeadingLevel.HEADING_3, d.HeadingLevel.HEADING_4, d.HeadingLevel.HEADING_5, d.HeadingLevel.HEADING_6];
  const children = [];
  const emit = (block, ctx) => {
    switch (block.type) {
      case 'heading':
        children.push(new d.Paragraph({heading: HEADINGS[Math.min(6, Math.max(1, block.level)) - 1], children: runs(block.inlines)}));
        break;
      case 'paragraph':
        children.push(new d.Paragraph({children: runs(block.inlines, ctx.quote ? {italic: true} : {}), style: ctx.quote ? 'Quote' : undefined, ...(ctx.list ? {numbering: ctx.list} : {}), ...(ctx.indent ? {indent: {left: ctx.indent}} : {})}));
        ctx.list = null;
        break;
      case 'list': {
        const level = ctx.level === undefined ? 0 : ctx.level + 1;
        const reference = block.ordered ? 'numbered' : 'bullets';
        const instance = lists.length + 1;
        lists.push(instance);
        block.items.forEach((item) => {
          const itemCtx = {...ctx, level, list: {reference, level: Math.min(level, 8), instance}, indent: null};
          if (!item.length) item = [{type: 'paragraph', inlines: []}];
          let first = true;
          for (const b of item) {
            if (b.type === 'list') emit(b, {...ctx, level});
            else if (first && (b.type === 'paragraph')) {
              emit(b, itemCtx);
              first = false;
            } else emit(b, {...ctx, indent: 720 * (level + 1)});
          }
        });
        break;
      }
      case 'table': {
        const width = Math.max(1, ...block.rows.map((r) => r.length));
        const colWidth = Math.floor(9000 / width);
        const rows = block.rows.map((r, ri) => new d.TableRow({
          tableHeader: block.header && ri === 0,
          children: Array.from({length: width}, (_, ci) => new d.TableCell({
            width: {size: colWidth, type: d.WidthType.DXA},
            children: [new d.Paragraph({children: runs(r[ci] || [], block.header && ri === 0 ? {bold: true} : {})})],
          })),
        }));
        children.push(new d.Table({rows, width: {size: colWidth * width, type: d.WidthType.DXA}, columnWidths: Array(width).fill(colWidth)}));
        children.push(new d.Paragraph({}));
        break;
      }
      case 'quote':
        for (const b of block.blocks) emit(b, {...ctx, quote: true});
        break;
      case 'code':
        children.push(new d.Paragraph({style: 'CodeBlock', children: block.text.split('\n').map((line, i) => new d.TextRun({text: line, break: i ? 1 : 0, font: 'Courier New'}))}));
        break;
      case 'rule':
        children.push(new d.Paragraph({border: {bottom: {style: d.BorderStyle.SINGLE, size: 6, color: 'auto', space: 1}}}));
        break;
      default: break;
    }
  };
  for (const b of blocks) emit(b, {});
  if (!children.length) children.push(new d.Paragraph({}));
  const levels = (kind) => Array.from({length: 9}, (_, level) => ({
    level,
    format: kind === 'numbered' ? [d.LevelFormat.DECIMAL, d.LevelFormat.LOWER_LETTER, d.LevelFormat.LOWER_ROMAN][level % 3] : d.LevelFormat.BULLET,
    text: kind === 'numbered' ? `%${level + 1}.` : ['•', '◦', '▪'][level % 3],
    alignment: d.AlignmentType.LEFT,
    style: {paragraph: {indent: {left: 720 * (level + 1), hanging: 360}}},
  }));
  numbering.push({reference: 'bullets', levels: levels('bullets')}, {reference: 'numbered', levels: levels('numbered')});
  return new d.Document({
    title: title || undefined,
    creator: 'Quillmark',
    numbering: {config: numbering},
    styles: {
      paragraphStyles: [
        {id: 'Normal', name: 'Normal', quickFormat: true},
        {id: 'Quote', name: 'Quote', basedOn: 'Normal', next: 'Normal', quickFormat: true, run: {italics: true, color: '555555'}, paragraph: {indent: {left: 720}}},
        {id: 'CodeBlock', name: 'Code Block', basedOn: 'Normal', next: 'Normal', run: {font: 'Courier New', size: 20}, paragraph: {shading: {type: d.ShadingType.CLEAR, fill: 'F2F2F2', color: 'auto'}}},
      ],
    },
    sections: [{children}],
  });
}

// Readers look for the paragraph style flagged as the default; the package writes "Normal" without it.
async function markDefaultStyle(bytes) {
  const JSZip = require('jszip');
  const zip = await JSZip.loadAsync(bytes);
  const xml = await zip.file('word/styles.xml').async('string');
  const fixed = xml.replace(/<w:style\b(?![^>]*w:default=)([^>]*w:styleId="Normal"[^>]*)>/, '<w:style w:default="1"$1>');
  if (fixed === xml) return bytes;
  zip.file('word/styles.xml', fixed);
  return zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE'});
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
  const d = require('docx');
  const bytes = await markDefaultStyle(await d.Packer.toBuffer(buildDocument(blocks, firstHeading ? plainText(firstHeading.inlines) : '')));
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

module.exports = {create, parseHtml, htmlBlocks, mdBlocks};
