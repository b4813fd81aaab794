'use strict';
// The letters of a page's simple fonts (Type 1, TrueType) as pdftotext decodes them, for the fonts
// PDFium decodes otherwise. Without a ToUnicode map a simple font's codes mean the glyph names of its
// encoding: the base encoding it names (WinAnsiEncoding, MacRomanEncoding), else StandardEncoding
// for a Type 1 font and WinAnsiEncoding for a TrueType font, with the /Differences laid over it, each
// name read through the Adobe Glyph List. PDFium reads a symbolic TrueType font through the font
// program's own cmap (MacRoman for a code above 127, /Differences ignored) and a TrueType font
// without /Encoding through other tables, so "Allgäu" written in WinAnsi codes comes out "Allg‰u";
// it reads an embedded Type 1 program's codes without its built-in encoding where it cannot load the
// program, and gives the CIDs of Identity codes over an embedded TrueType program without ToUnicode
// map as characters, where pdftotext's readers go through the program's cmap. Ligatures (U+FB00..
// U+FB06) are written out as their letters, as pdftotext writes them.
//
// PDFium gives no character codes, so the codes are read from the page's content streams here (with
// the pack's own object reader) and laid beside the text objects PDFium found, in the order both
// meet them; where the two do not agree on the objects, their fonts or the number of characters, the
// text PDFium gives is kept.
const {glyphText, BASE_ENCODINGS} = require('./pdf-glyph-names.cjs');
const {Name, Ref, isWhite, isDelimiter, hexValue} = require('./pdf-streams.cjs');

const MAX_FORM_DEPTH = 12;    // Form XObjects inside one another followed
const MAX_SHOWS = 200000;     // text-showing operations of one page read
const MAX_PARENTS = 64;       // page tree nodes walked up for inherited resources

// The text of a glyph name, as pdftotext reads it: the Adobe Glyph List, then "uniXXXX" and
// "uXXXX".."uXXXXXX"; undefined for a name it gives no text.
function glyphNameText(name) {
  const listed = glyphText(name);
  if (listed !== undefined) return listed;
  let m = /^uni([0-9A-F]{4})$/.exec(name);
  if (!m) m = /^u([0-9A-F]{4,6})$/.exec(name);
  if (!m) return undefined;
  const code = parseInt(m[1], 16);
  if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return undefined;
  return String.fromCodePoint(code);
}

function nameOf(value) {
  return value instanceof Name ? value.text : null;
}

const BASE_NAMES = {WinAnsiEncoding: 'winAnsi', MacRomanEncoding: 'macRoman', StandardEncoding: 'standard'};
// The standard fonts whose built-in encoding is not StandardEncoding.
const SYMBOL_FONTS = new Set(['Symbol', 'ZapfDingbats']);

// The Latin ligatures U+FB00..U+FB06 written out as their letters, as pdftotext writes them.
const LIGATURE_LETTERS = ['ff', 'fi', 'fl', 'ffi', 'ffl', 'st', 'st'];
function expandLigatures(text) {
  return text.replace(/[\uFB00-\uFB06]/g, (c) => LIGATURE_LETTERS[c.charCodeAt(0) - 0xfb00]);
}

// The built-in encoding of a Type 1 font program (Buffer), read from its clear-text part (before
// "eexec"): 256 glyph names, undefined where a code has none; where it says
// "/Encoding StandardEncoding def" gives the name 'StandardEncoding'; null when it has no encoding of
// its own.
function type1Encoding(program) {
  let text = Buffer.isBuffer(program) ? program.toString('latin1') : String(program);
  const eexec = text.indexOf('eexec');
  if (eexec >= 0) text = text.slice(0, eexec);
  const at = text.indexOf('/Encoding');
  if (at < 0) return null;
  let rest = text.slice(at + 9).replace(/^[ \t\r\n]+/, '');
  if (!rest) return null;
  if (rest.startsWith('StandardEncoding')) return 'StandardEncoding';
  const names = new Array(256).fill(undefined);
  // "dup <code> /<name> put" entries up to the closing "readonly def" or "def"
  const end = rest.indexOf(' def');
  if (end >= 0) rest = rest.slice(0, end);
  let any = false;
  for (const m of rest.matchAll(/dup\s*(\d{1,4})\s*\/([^\s/]*)/g)) {
    const code = Number(m[1]);
    if (code > 255) continue;
    names[code] = m[2];
    any = true;
  }
  return any ? names : null;
}

// Work a cmap of a hostile font may ask (overlapping segments repeating the character range).
const CMAP_STEPS = 2 * 0x110000;

// Glyph ids of a TrueType (or OpenType) program (Buffer) to the character its Unicode cmap maps to each
// (a code point; the lowest where several share a glyph): a Map. Format 12 before format 4; empty
// when the program has neither.
function trueTypeGlyphChars(font) {
  const out = new Map();
  const u16 = (b, at) => (at >= 0 && at + 2 <= b.length ? b.readUInt16BE(at) : 0);
  const u32 = (b, at) => (at >= 0 && at + 4 <= b.length ? b.readUInt32BE(at) : 0);
  if (!Buffer.isBuffer(font)) return out;
  const tables = u16(font, 4);
  let cmap = 0;
  let cmapEnd = 0;
  for (let i = 0; i < tables && 12 + 16 * (i + 1) <= font.length; i++) {
    const entry = 12 + 16 * i;
    if (font.toString('latin1', entry, entry + 4) === 'cmap') {
      cmap = u32(font, entry + 8);
      cmapEnd = Math.min(font.length, cmap + u32(font, entry + 12));
    }
  }
  if (cmap === 0 || cmap >= cmapEnd) return out;
  const table = font.subarray(cmap, cmapEnd);
  let best = 0;
  let bestFormat = 0;
  const count = u16(table, 2);
  for (let i = 0; i < count && 4 + 8 * (i + 1) <= table.length; i++) {
    const platform = u16(table, 4 + 8 * i);
    const encoding = u16(table, 6 + 8 * i);
    const offset = u32(table, 8 + 8 * i);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10))) || offset + 4 > table.length) continue;
    const format = u16(table, offset);
    if ((format === 12 && bestFormat !== 12) || (format === 4 && bestFormat === 0)) {
      best = offset;
      bestFormat = format;
    }
  }
  let budget = CMAP_STEPS;
  const add = (c, gid) => {
    if (gid === 0 || c === 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return;
    const had = out.get(gid);
    if (had === undefined || c < had) out.set(gid, c);
  };
  const sub = table.subarray(best);
  if (bestFormat === 4) {
    const segments = u16(sub, 6) >> 1;
    const ends = 14;
    const starts = ends + 2 * segments + 2;
    const deltas = starts + 2 * segments;
    const ranges = deltas + 2 * segments;
    if (ranges + 2 * segments > sub.length) return out;
    for (let s = 0; s < segments; s++) {
      const end = u16(sub, ends + 2 * s);
      const start = u16(sub, starts + 2 * s);
      const delta = u16(sub, deltas + 2 * s);
      const range = u16(sub, ranges + 2 * s);
      for (let c = start; c <= end && c !== 0xffff && budget > 0; c++, budget--) {
        let gid;
        if (range === 0) {
          gid = (c + delta) & 0xffff;
        } else {
          const at = ranges + 2 * s + range + 2 * (c - start);
          if (at + 2 > sub.length) break;
          gid = u16(sub, at);
          if (gid !== 0) gid = (gid + delta) & 0xffff;
        }
        add(c, gid);
      }
    }
  } else if (bestFormat === 12) {
    const groups = u32(sub, 12);
    for (let g = 0; g < groups && 16 + 12 * (g + 1) <= sub.length; g++) {
      const first = u32(sub, 16 + 12 * g);
      const last = u32(sub, 20 + 12 * g);
      const gid = u32(sub, 24 + 12 * g);
      if (last < first || last > 0x10ffff || last - first > 0x10000) continue;
      for (let c = first; c <= last && budget > 0; c++, budget--) add(c, gid + (c - first));
    }
  }
  return out;
}

// What pdftotext reads for the codes of a composite font without ToUnicode map whose codes are
// Identity-H/V over an embedded TrueType program: each 2-byte code a CID, the CID a glyph id through
// /CIDToGIDMap (/Identity or a stream of 2-byte ids), the glyph id a character through the program's
// cmap. {codeBytes: 2, texts: Map code → text}; null for any other font. `stream` reads a stream's data.
function compositeFontDecoding(font, get, stream) {
  if (!(font instanceof Map) || nameOf(font.get('Subtype')) !== 'Type0' || typeof stream !== 'function') return null;
  if (font.get('ToUnicode') !== undefined) return null;
  const encoding = nameOf(get(font.get('Encoding')));
  if (encoding !== 'Identity-H' && encoding !== 'Identity-V') return null;
  const descendants = get(font.get('DescendantFonts'));
  const cid = Array.isArray(descendants) && descendants.length ? get(descendants[0]) : null;
  if (!(cid instanceof Map)) return null;
  const descriptor = get(cid.get('FontDescriptor'));
  const program = descriptor instanceof Map ? descriptor.get('FontFile2') : undefined;
  if (!(program instanceof Ref)) return null;
  const data = stream(program);
  if (!data) return null;
  const chars = trueTypeGlyphChars(data);
  if (!chars.size) return null;
  const texts = new Map();
  const add = (code, gid) => {
    const c = chars.get(gid);
    if (c !== undefined) texts.set(code, expandLigatures(String.fromCodePoint(c)));
  };
  const map = cid.get('CIDToGIDMap');
  const gidMap = map instanceof Ref ? stream(map) : null;
  if (gidMap) {
    for (let code = 0; 2 * code + 1 < gidMap.length && code < 0x10000; code++) add(code, gidMap.readUInt16BE(2 * code));
  } else {
    for (const gid of chars.keys()) if (gid < 0x10000) add(gid, gid);
  }
  return {codeBytes: 2, texts};
}

// What pdftotext reads for each code 0..255 of a simple font: an array of texts, undefined where
// this reader does not know (a code its encoding leaves empty, a glyph name outside the list);
// null for a font that is not simple, has a ToUnicode map, or whose encoding comes from its embedded
// CFF program (or a Type 1 program of no readable encoding) or is the Symbol fonts' own. `get`
// resolves a reference, `stream` (when given) reads a stream's data: an embedded Type 1 program
// without a base encoding in /Encoding gives its built-in encoding, /Differences laid over it.
function simpleFontDecoding(font, get, stream) {
  if (!(font instanceof Map)) return null;
  const subtype = nameOf(font.get('Subtype'));
  if (subtype !== 'Type1' && subtype !== 'MMType1' && subtype !== 'TrueType') return null;
  if (font.get('ToUnicode') !== undefined) return null;
  const baseFont = (nameOf(font.get('BaseFont')) || '').replace(/^[A-Z]{6}\+/, '');
  let encoding = get(font.get('Encoding'));
  let base = null;
  let differences = null;
  if (encoding instanceof Name) {
    base = encoding.text;
  } else if (encoding instanceof Map) {
    base = nameOf(get(encoding.get('BaseEncoding')));
    differences = get(encoding.get('Differences'));
  } else if (encoding !== undefined && encoding !== null && !(encoding instanceof Map)) {
    encoding = undefined;
  }
  let table;
  if (base !== null) {
    if (!BASE_NAMES[base]) return null;
    table = BASE_ENCODINGS[BASE_NAMES[base]];
  } else if (subtype === 'TrueType') {
    table = BASE_ENCODINGS.winAnsi;
  } else {
    if (SYMBOL_FONTS.has(baseFont)) return null;
    const descriptor = get(font.get('FontDescriptor'));
    const program = descriptor instanceof Map ? descriptor.get('FontFile') : undefined;
    if (program instanceof Ref && typeof stream === 'function') {
      const data = stream(program);
      const names = data ? type1Encoding(data) : null;
      if (names === 'StandardEncoding') table = BASE_ENCODINGS.standard;
      else if (names) table = names.map((name) => (name && name !== '.notdef' ? glyphNameText(name) : undefined));
    }
    if (!table && descriptor instanceof Map && (descriptor.has('FontFile') || descriptor.has('FontFile3'))) return null;
    if (!table) table = BASE_ENCODINGS.standard;
  }
  const codes = table.map((text) => (text === '' || text === undefined ? undefined : expandLigatures(text)));
  if (Array.isArray(differences)) {
    let code = -1;
    for (const item of differences) {
      const value = get(item);
      if (typeof value === 'number') code = Math.trunc(value);
      else if (value instanceof Name && code >= 0 && code < 256) codes[code++] = glyphNameText(value.text);
    }
  }
  return codes;
}

// ---- content streams ----

// The operations of a content stream, in order: {op, operands} with strings as Buffers, names as
// Name, arrays as arrays; dictionaries operands are kept as null. Inline images are stepped over.
function* contentOperations(bytes) {
  let pos = 0;
  let operands = [];
  const stack = [];
  const push = (value) => {
    if (stack.length) stack[stack.length - 1].push(value);
    else operands.push(value);
  };
  while (pos < bytes.length) {
    const c = bytes[pos];
    if (isWhite(c)) {
      pos++;
    } else if (c === 0x25) {
      while (pos < bytes.length && bytes[pos] !== 0x0a && bytes[pos] !== 0x0d) pos++;
    } else if (c === 0x28) {
      const out = [];
      let depth = 1;
      pos++;
      while (pos < bytes.length) {
        const b = bytes[pos++];
        if (b === 0x5c) {
          const e = bytes[pos++];
          if (e === 0x6e) out.push(0x0a);
          else if (e === 0x72) out.push(0x0d);
          else if (e === 0x74) out.push(0x09);
          else if (e === 0x62) out.push(0x08);
          else if (e === 0x66) out.push(0x0c);
          else if (e === 0x0d) { if (bytes[pos] === 0x0a) pos++; }
          else if (e === 0x0a) { /* a line continued */ }
          else if (e >= 0x30 && e <= 0x37) {
            let v = e - 0x30;
            for (let k = 0; k < 2 && bytes[pos] >= 0x30 && bytes[pos] <= 0x37; k++) v = v * 8 + bytes[pos++] - 0x30;
            out.push(v & 0xff);
          } else if (e !== undefined) out.push(e);
        } else if (b === 0x28) {
          depth++;
          out.push(b);
        } else if (b === 0x29) {
          if (--depth === 0) break;
          out.push(b);
        } else {
          out.push(b);
        }
      }
      push(Buffer.from(out));
    } else if (c === 0x3c && bytes[pos + 1] === 0x3c) {
      // a dictionary operand (marked content, inline image): its value never matters here
      let depth = 0;
      while (pos < bytes.length) {
        if (bytes[pos] === 0x3c && bytes[pos + 1] === 0x3c) { depth++; pos += 2; }
        else if (bytes[pos] === 0x3e && bytes[pos + 1] === 0x3e) { pos += 2; if (--depth === 0) break; }
        else if (bytes[pos] === 0x28) { const skip = contentOperations.skipString(bytes, pos); pos = skip; }
        else pos++;
      }
      push(null);
    } else if (c === 0x3c) {
      const digits = [];
      pos++;
      while (pos < bytes.length && bytes[pos] !== 0x3e) {
        const d = hexValue(bytes[pos++]);
        if (d >= 0) digits.push(d);
      }
      pos++;
      if (digits.length % 2) digits.push(0);
      const out = Buffer.alloc(digits.length / 2);
      for (let i = 0; i < out.length; i++) out[i] = digits[2 * i] * 16 + digits[2 * i + 1];
      push(out);
    } else if (c === 0x5b) {
      pos++;
      if (stack.length < 32) stack.push([]);
    } else if (c === 0x5d) {
      pos++;
      if (stack.length) {
        const array = stack.pop();
        push(array);
      }
    } else if (c === 0x2f) {
      const start = ++pos;
      while (pos < bytes.length && !isWhite(bytes[pos]) && !isDelimiter(bytes[pos])) pos++;
      push(new Name(bytes.toString('latin1', start, pos).replace(/#([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))));
    } else if (c === 0x29 || c === 0x3e || c === 0x7b || c === 0x7d) {
      pos++;
    } else {
      const start = pos;
      while (pos < bytes.length && !isWhite(bytes[pos]) && !isDelimiter(bytes[pos])) pos++;
      const text = bytes.toString('latin1', start, pos);
      if (/^[+-]?(\d+\.?\d*|\.\d+)$/.test(text)) {
        push(Number(text));
        continue;
      }
      if (text === 'true' || text === 'false' || text === 'null') {
        push(null);
        continue;
      }
      stack.length = 0;
      if (text === 'ID') {
        // inline image data: up to "EI" standing alone
        pos++;
        for (;;) {
          const at = bytes.indexOf('EI', pos, 'latin1');
          if (at < 0) { pos = bytes.length; break; }
          pos = at + 2;
          if (isWhite(bytes[at - 1]) && (pos >= bytes.length || isWhite(bytes[pos]) || isDelimiter(bytes[pos]))) break;
        }
        operands = [];
        continue;
      }
      yield {op: text, operands};
      operands = [];
    }
  }
}

contentOperations.skipString = (bytes, pos) => {
  let depth = 0;
  while (pos < bytes.length) {
    const b = bytes[pos++];
    if (b === 0x5c) pos++;
    else if (b === 0x28) depth++;
    else if (b === 0x29 && --depth === 0) break;
  }
  return pos;
};

// The content streams of a page (its /Contents, one stream or an array), joined as a reader joins them.
function pageContent(page, reader) {
  const contents = page.get('Contents');
  const refs = Array.isArray(reader.get(contents)) ? reader.get(contents) : [contents];
  const parts = [];
  for (const ref of refs) {
    const data = reader.stream(ref);
    if (data === null) return null;
    parts.push(data, Buffer.from('\n'));
  }
  return Buffer.concat(parts);
}

// A page's resources, inherited from the tree above it where it has none.
function pageResources(page, reader) {
  let node = page;
  for (let i = 0; i < MAX_PARENTS && node instanceof Map; i++) {
    const resources = reader.get(node.get('Resources'));
    if (resources instanceof Map) return resources;
    node = reader.get(node.get('Parent'));
  }
  return new Map();
}

// The text objects of a page as PDFium makes them, in content order: {font (the font dictionary, or
// null), codes (Buffer)}, one for each text-showing operation with a string to show, Form XObjects
// followed where they are drawn. null when a content stream cannot be read.
function pageTextShows(pageRef, reader) {
  const page = reader.get(pageRef);
  if (!(page instanceof Map)) return null;
  const content = pageContent(page, reader);
  if (content === null) return null;
  const shows = [];
  try {
    return collectShows(content, pageResources(page, reader), reader, shows, null, 0, new Set()) ? shows : null;
  } catch (_) {
    // content too damaged to follow (objects nested past what the stack holds): PDFium's text stands
    return null;
  }
}

function collectShows(content, resources, reader, shows, initialFont, depth, forms) {
  const fonts = reader.get(resources.get('Font'));
  const xobjects = reader.get(resources.get('XObject'));
  let font = initialFont;
  const saved = [];
  for (const {op, operands} of contentOperations(content)) {
    if (shows.length > MAX_SHOWS) return false;
    if (op === 'q') saved.push(font);
    else if (op === 'Q') font = saved.length ? saved.pop() : font;
    else if (op === 'Tf') {
      const name = operands[operands.length - 2];
      const dict = name instanceof Name && fonts instanceof Map ? reader.get(fonts.get(name.text)) : null;
      font = dict instanceof Map ? dict : null;
    } else if (op === 'Tj' || op === "'" || op === '"') {
      const text = operands[operands.length - 1];
      if (Buffer.isBuffer(text) && text.length) shows.push({font, codes: text});
    } else if (op === 'TJ') {
      const array = operands[operands.length - 1];
      if (!Array.isArray(array)) continue;
      const codes = Buffer.concat(array.filter((item) => Buffer.isBuffer(item)));
      if (codes.length) shows.push({font, codes});
    } else if (op === 'Do') {
      const name = operands[operands.length - 1];
      if (!(name instanceof Name) || !(xobjects instanceof Map)) continue;
      const ref = xobjects.get(name.text);
      const form = reader.get(ref);
      if (!(form instanceof Map) || nameOf(form.get('Subtype')) !== 'Form') continue;
      if (depth >= MAX_FORM_DEPTH || (ref instanceof Ref && forms.has(ref.num))) return false;
      const data = reader.stream(ref);
      if (data === null) return false;
      const inner = reader.get(form.get('Resources'));
      if (ref instanceof Ref) forms.add(ref.num);
      const done = collectShows(data, inner instanceof Map ? inner : resources, reader, shows, font, depth + 1, forms);
      if (ref instanceof Ref) forms.delete(ref.num);
      if (!done) return false;
    }
  }
  return true;
}

// ---- line-end hyphens ----

// pdftotext goes on in the same block of text with a line that stands below the last one, in type of
// the same size, its baseline at most about this many font sizes lower (a gap of two and a half sizes
// between the lines' boxes); a column that goes on higher up, a paragraph set further off or a heading
// starts another block.
const NEXT_LINE_DROP = 3.4;
const SAME_SIZE = 0.05;

function nextLineFollows(last, next) {
  if (!next || !(last.size > 0) || Math.abs(next.size - last.size) > SAME_SIZE * last.size) return false;
  const drop = last.y - next.y;
  return drop > 0 && drop <= NEXT_LINE_DROP * last.size;
}

// Joins words broken by a hyphen at a line's end as pdftotext joins them, on a page's characters
// ({text, generated, hyphen, x, y, size}, changed in place): pdftotext drops an ASCII hyphen that ends
// a line and the line break after it when the next line goes on the same paragraph, whatever stands
// on either side ("com-"/"pile" and "well-"/"known" alike, "12-"/"34" too), and keeps a soft hyphen
// or U+2010 and its line break. PDFium marks a hyphen between two letters (`hyphen`, its line break
// left out) wherever the next line stands, and leaves any other as a hyphen and a line break: a marked
// hyphen whose next line does not follow becomes a hyphen and a line break again. PDFium marks a
// soft hyphen (U+00AD) between letters the same way and the mark does not say which it was, so one
// that a font's ToUnicode map names joins its word here where pdftotext keeps it.
function joinLineEndHyphens(chars) {
  const nextPlaced = (from) => {
    for (let j = from; j < chars.length; j++) if (!chars[j].generated) return chars[j];
    return null;
  };
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c.hyphen) {
      c.text = nextLineFollows(c, nextPlaced(i + 1)) ? '' : '-\n';
      continue;
    }
    if (c.generated || c.text !== '-') continue;
    // the line break PDFium put after it, spaces before that
    let j = i + 1;
    let broken = false;
    while (j < chars.length && chars[j].generated && /^[ \r\n]$/.test(chars[j].text)) {
      if (chars[j].text === '\n' || chars[j].text === '\r') broken = true;
      j++;
    }
    if (!broken || j >= chars.length || !nextLineFollows(c, chars[j])) continue;
    c.text = '';
    for (let k = i + 1; k < j; k++) chars[k].text = '';
    i = j - 1;
  }
  return chars;
}

// ---- what text may hold ----

// `text` without noncharacters (U+FDD0..U+FDEF, and the last two code points of every plane:
// U+FFFE, U+FFFF, U+1FFFE...) and without surrogates that stand alone.
function withoutNoncharacters(text) {
  return text.replace(/[\uFDD0-\uFDEF\uFFFE\uFFFF]|[\uD83F\uD87F\uD8BF\uD8FF\uD93F\uD97F\uD9BF\uD9FF\uDA3F\uDA7F\uDABF\uDAFF\uDB3F\uDB7F\uDBBF\uDBFF][\uDFFE\uDFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '');
}

module.exports = {glyphNameText, expandLigatures, type1Encoding, trueTypeGlyphChars, compositeFontDecoding, simpleFontDecoding, contentOperations, pageTextShows, joinLineEndHyphens, withoutNoncharacters};
