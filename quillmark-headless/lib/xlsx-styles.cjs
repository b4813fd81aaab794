'use strict';
// A workbook's styles part edited in place: new cell formats are appended (cellXfs, and the number
// formats, fonts and fills they need), so every index the sheets already use keeps its meaning.
const common = require('./common.cjs');

const BUILTIN_FORMATS = {
  General: 0, '0': 1, '0.00': 2, '#,##0': 3, '#,##0.00': 4, '0%': 9, '0.00%': 10, '0.00E+00': 11, '# ?/?': 12,
  '# ??/??': 13, 'mm-dd-yy': 14, 'd-mmm-yy': 15, 'd-mmm': 16, 'mmm-yy': 17, 'h:mm AM/PM': 18, 'h:mm:ss AM/PM': 19,
  'h:mm': 20, 'h:mm:ss': 21, 'm/d/yy h:mm': 22, '@': 49,
};
// The order of a font's children in the schema.
const FONT_ORDER = ['b', 'i', 'strike', 'condense', 'extend', 'outline', 'shadow', 'u', 'vertAlign', 'sz', 'color',
  'name', 'family', 'charset', 'scheme'];
// Children of styleSheet in the schema's order, for a list the part lacks.
const SHEET_ORDER = ['numFmts', 'fonts', 'fills', 'borders', 'cellStyleXfs', 'cellXfs', 'cellStyles', 'dxfs',
  'tableStyles', 'colors', 'extLst'];

function children(node, name) {
  const out = [];
  for (let c = node.firstChild; c; c = c.nextSibling) if (c.nodeType === 1 && c.localName === name) out.push(c);
  return out;
}

class Styles {
  // `text`: the styles part; null when the package has none (then nothing can be styled in place).
  constructor(text) {
    this.doc = common.parseXml(text, 'xl/styles.xml');
    this.root = this.doc.documentElement;
    this.ns = this.root.namespaceURI;
    this.made = new Map();
    this.changed = false;
  }

  list(name) {
    let node = children(this.root, name)[0];
    if (node) return node;
    node = this.doc.createElementNS(this.ns, name);
    const later = SHEET_ORDER.slice(SHEET_ORDER.indexOf(name) + 1);
    let before = null;
    for (let c = this.root.firstChild; c && !before; c = c.nextSibling) if (c.nodeType === 1 && later.includes(c.localName)) before = c;
    this.root.insertBefore(node, before);
    return node;
  }

  append(listName, element) {
    const list = this.list(listName);
    list.appendChild(element);
    const count = list.childNodes ? children(list, element.localName).length : 0;
    list.setAttribute('count', String(count));
    this.changed = true;
    return count - 1;
  }

  el(name, attrs = {}) {
    const e = this.doc.createElementNS(this.ns, name);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  }

  numFmtId(code) {
    if (Object.prototype.hasOwnProperty.call(BUILTIN_FORMATS, code)) return BUILTIN_FORMATS[code];
    const list = this.list('numFmts');
    let top = 163;
    for (const f of children(list, 'numFmt')) {
      const id = Number(f.getAttribute('numFmtId'));
      if (f.getAttribute('formatCode') === code) return id;
      top = Math.max(top, id);
    }
    this.append('numFmts', this.el('numFmt', {numFmtId: String(top + 1), formatCode: code}));
    return top + 1;
  }

  fontId(base, style) {
    const fonts = children(this.list('fonts'), 'font');
    const from = fonts[base] || fonts[0];
    const font = from ? from.cloneNode(true) : this.el('font');
    const set = (name, on) => {
      for (const c of children(font, name)) font.removeChild(c);
      if (on) font.appendChild(this.el(name));
    };
    if (style.bold !== undefined) set('b', style.bold);
    if (style.italic !== undefined) set('i', style.italic);
    if (style.font_color !== undefined) {
      for (const c of children(font, 'color')) font.removeChild(c);
      font.appendChild(this.el('color', {rgb: 'FF' + style.font_color.replace(/^#/, '').toUpperCase()}));
    }
    // Children back in the schema's order.
    const kids = [];
    for (let c = font.firstChild; c; c = c.nextSibling) if (c.nodeType === 1) kids.push(c);
    for (const c of kids) font.removeChild(c);
    while (font.firstChild) font.removeChild(font.firstChild);
    kids.sort((a, b) => FONT_ORDER.indexOf(a.localName) - FONT_ORDER.indexOf(b.localName));
    for (const c of kids) font.appendChild(c);
    return this.append('fonts', font);
  }

  fillId(color) {
    const fill = this.el('fill');
    const pattern = this.el('patternFill', {patternType: 'solid'});
    pattern.appendChild(this.el('fgColor', {rgb: 'FF' + color.replace(/^#/, '').toUpperCase()}));
    pattern.appendChild(this.el('bgColor', {indexed: '64'}));
    fill.appendChild(pattern);
    return this.append('fills', fill);
  }

  // The index of a cell format that is the one at `base` with `style` ({number_format, bold, italic,
  // font_color, fill, align}) laid over it; formats made once are reused.
  xf(base, style) {
    const key = `${base}|${JSON.stringify(style)}`;
    if (this.made.has(key)) return this.made.get(key);
    const xfs = children(this.list('cellXfs'), 'xf');
    const from = xfs[base] || xfs[0];
    const xf = from ? from.cloneNode(true) : this.el('xf', {numFmtId: '0', fontId: '0', fillId: '0', borderId: '0', xfId: '0'});
    if (style.number_format !== undefined) {
      xf.setAttribute('numFmtId', String(this.numFmtId(style.number_format)));
      xf.setAttribute('applyNumberFormat', '1');
    }
    if (style.bold !== undefined || style.italic !== undefined || style.font_color !== undefined) {
      xf.setAttribute('fontId', String(this.fontId(Number(xf.getAttribute('fontId')) || 0, style)));
      xf.setAttribute('applyFont', '1');
    }
    if (style.fill !== undefined) {
      xf.setAttribute('fillId', String(this.fillId(style.fill)));
      xf.setAttribute('applyFill', '1');
    }
    if (style.align !== undefined) {
      let alignment = children(xf, 'alignment')[0];
      if (!alignment) {
        alignment = this.el('alignment');
        xf.insertBefore(alignment, xf.firstChild);
      }
      alignment.setAttribute('horizontal', style.align);
      xf.setAttribute('applyAlignment', '1');
    }
    const index = this.append('cellXfs', xf);
    this.made.set(key, index);
    return index;
  }

  text() {
    return common.serializeXml(this.doc);
  }
}

module.exports = {Styles};
