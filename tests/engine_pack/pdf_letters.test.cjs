'use strict';
// The page text pieces of `pdf read` that need no PDF engine (lib/pdf-letters.cjs): what pdftotext
// reads for a simple font's codes, content streams read for the codes they show, line-end hyphens
// joined as pdftotext joins them, and text cleared of noncharacters.
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const letters = require(path.join(PACK, 'lib', 'pdf-letters.cjs'));
const {Name, Ref} = require(path.join(PACK, 'lib', 'pdf-streams.cjs'));

const n = (text) => new Name(text);
const dict = (entries) => new Map(Object.entries(entries));

test('a simple font decodes as pdftotext decodes it', () => {
  const descriptor = dict({Flags: 4, FontFile2: new Ref(9, 0)});
  const objects = new Map([[7, [n('Euro'), 0xe4, n('adieresis'), n('uni0141'), n('u1F600'), n('nosuchglyph')]],
                           [8, descriptor]]);
  const get = (v) => (v instanceof Ref ? objects.get(v.num) : v);
  const trueType = (extra) => dict({Subtype: n('TrueType'), BaseFont: n('ABCDEF+DejaVuSans'), FontDescriptor: new Ref(8, 0), ...extra});
  const cases = [
    // [font, {code: text}]: a TrueType font without /Encoding reads WinAnsi codes, symbolic or not
    [trueType({}), {0xe4: 'ä', 0x80: '€', 0x8a: 'Š', 0x41: 'A', 0xad: '-'}],
    [trueType({Encoding: n('MacRomanEncoding')}), {0xe4: '‰', 0x8a: 'ä', 0x80: 'Ä'}],
    // /Differences over the font's default (WinAnsi for TrueType), a reference followed
    [trueType({Encoding: dict({Differences: new Ref(7, 0)})}), {0x80: '€', 0xe4: 'ä', 0xe5: 'Ł', 0xe6: '😀', 0xe7: undefined, 0xe8: 'è'}],
    [trueType({Encoding: dict({BaseEncoding: n('MacRomanEncoding'), Differences: [128, n('Euro')]})}), {0x80: '€', 0x81: 'Å'}],
    // Type 1: StandardEncoding by default, its empty codes unknown
    [dict({Subtype: n('Type1'), BaseFont: n('Helvetica')}), {0x27: '’', 0xe1: 'Æ', 0xe4: undefined}],
    [dict({Subtype: n('Type1'), BaseFont: n('Helvetica'), Encoding: n('WinAnsiEncoding')}), {0xe4: 'ä', 0x27: "'"}],
  ];
  for (const [font, expected] of cases) {
    const codes = letters.simpleFontDecoding(font, get);
    assert.ok(codes, font.get('BaseFont').text);
    for (const [code, text] of Object.entries(expected)) assert.strictEqual(codes[Number(code)], text, `code ${code}`);
  }
  // fonts whose letters are left to the PDF engine
  for (const font of [trueType({ToUnicode: new Ref(3, 0)}),
                      dict({Subtype: n('Type0'), BaseFont: n('X')}),
                      dict({Subtype: n('Type3')}),
                      dict({Subtype: n('Type1'), BaseFont: n('Symbol')}),
                      dict({Subtype: n('Type1'), BaseFont: n('Embedded'), FontDescriptor: dict({FontFile: new Ref(4, 0)})}),
                      trueType({Encoding: n('MacExpertEncoding')})]) {
    assert.strictEqual(letters.simpleFontDecoding(font, get), null);
  }
});

test('content streams give the codes each text object shows, forms followed', () => {
  const font1 = dict({Subtype: n('TrueType'), BaseFont: n('F-One')});
  const font2 = dict({Subtype: n('Type1'), BaseFont: n('F-Two')});
  const form = Buffer.from('BT (in form) Tj /F2 9 Tf [(a) -20 (b)] TJ ET');
  const page = Buffer.from([
    'q BT /F1 12 Tf (Allg\\344u) Tj <4B E4> Tj () Tj ET Q',
    '/Span << /ActualText (x) /MCID 3 >> BDC EMC',
    'BI /W 2 /H 1 /BPC 8 /CS /G ID \x00EI\x01 EI',
    "BT /F1 10 Tf [(K) 120 (\\(\\)\\\\)] TJ 1 2 (q\\\nr) \" (s) ' ET",
    '/X1 Do',
  ].join('\n'), 'latin1');
  const objects = new Map([
    [1, dict({Contents: new Ref(2, 0), Resources: dict({Font: dict({F1: new Ref(3, 0), F2: font2}), XObject: dict({X1: new Ref(5, 0)})})})],
    [3, font1],
    [5, dict({Subtype: n('Form')})],
  ]);
  const streams = new Map([[2, page], [5, form]]);
  const reader = {get: (v) => (v instanceof Ref ? objects.get(v.num) : v), stream: (r) => streams.get(r.num) || null};
  const shows = letters.pageTextShows(new Ref(1, 0), reader);
  assert.deepStrictEqual(shows.map((s) => [s.font && s.font.get('BaseFont').text, s.codes.toString('latin1')]), [
    ['F-One', 'Allg\xe4u'], ['F-One', 'K\xe4'], ['F-One', 'K()\\'], ['F-One', 'qr'], ['F-One', 's'],
    ['F-One', 'in form'], ['F-Two', 'ab'],
  ]);
  // a form that draws itself is no content to follow
  streams.set(5, Buffer.from('/X1 Do'));
  objects.get(5).set('Resources', objects.get(1).get('Resources'));
  assert.strictEqual(letters.pageTextShows(new Ref(1, 0), reader), null);
});

// A line of characters as PDFium gives them: placed letters 6 points apart from x, a generated break.
function line(text, x, y, size = 12) {
  return [...text].map((ch, i) => ({text: ch, generated: false, hyphen: false, x: x + 6 * i, y, size}));
}
const brk = () => [{text: '\r', generated: true}, {text: '\n', generated: true}];
const marked = (x, y, size = 12) => ({text: '-', generated: false, hyphen: true, x, y, size});
const joined = (chars) => letters.joinLineEndHyphens(chars).map((c) => c.text).join('');

test('a line-end hyphen joins its word as pdftotext joins it', () => {
  const cases = [
    // PDFium's mark between letters: the next line goes on below
    [[...line('com', 72, 700), marked(90, 700), ...line('pile', 72, 686)], 'compile'],
    // marked, but the next line is a paragraph set far below, or a column further up
    [[...line('end', 72, 700), marked(90, 700), ...line('next', 72, 640)], 'end-\nnext'],
    [[...line('inter', 72, 300), marked(102, 300), ...line('national', 350, 700)], 'inter-\nnational'],
    // a hyphen PDFium left with its line break: joined when the next line follows, whatever the letters
    [[...line('12-', 72, 700), ...brk(), ...line('34', 72, 686)], '1234'],
    [[...line('x-', 72, 700), {text: ' ', generated: true}, ...brk(), ...line('(y)', 72, 686)], 'x(y)'],
    [[...line('New par-', 72, 700), ...brk(), ...line('agraph', 72, 650)], 'New par-\r\nagraph'],
    // type of another size starts another block; a hyphen inside a line stays
    [[...line('com-', 72, 700), ...brk(), ...line('pile', 72, 680, 20)], 'com-\r\npile'],
    [[...line('a well-known', 72, 700)], 'a well-known'],
    // soft hyphen and U+2010 keep their line break
    [[...line('com\u00ad', 72, 700), ...brk(), ...line('pile', 72, 686)], 'com\u00ad\r\npile'],
    [[...line('com\u2010', 72, 700), ...brk(), ...line('pile', 72, 686)], 'com\u2010\r\npile'],
  ];
  for (const [chars, expected] of cases) assert.strictEqual(joined(chars), expected);
});

test('text keeps no noncharacter and no lone surrogate', () => {
  const cases = [
    ['com\uFFFEpile', 'compile'],
    ['a\uFFFFb\uFDD0c\uFDEFd', 'abcd'],
    ['x\uD83F\uDFFEy\uDBFF\uDFFFz', 'xyz'],  // U+1FFFE, U+10FFFF
    ['lone \uD800 and \uDC00 end', 'lone  and  end'],
    ['kept \uD83D\uDE00 \uFDCF \uFFFD \u00AD', 'kept \uD83D\uDE00 \uFDCF \uFFFD \u00AD'],
  ];
  for (const [text, expected] of cases) assert.strictEqual(letters.withoutNoncharacters(text), expected, JSON.stringify(text));
});

test('glyph names read as pdftotext reads them', () => {
  assert.strictEqual(letters.glyphNameText('adieresis'), 'ä');
  assert.strictEqual(letters.glyphNameText('uni00E4'), 'ä');
  assert.strictEqual(letters.glyphNameText('u1D53C'), '𝔼');
  assert.strictEqual(letters.glyphNameText('uniD800'), undefined);
  assert.strictEqual(letters.glyphNameText('g123'), undefined);
});

test('ligatures are written out as their letters', () => {
  assert.strictEqual(letters.expandLigatures('\uFB00 \uFB01nd \uFB02ow \uFB03 \uFB04 \uFB05 \uFB06 \uFB07'),
                     'ff find flow ffi ffl st st \uFB07');
});

test("a Type 1 program's clear-text part gives its built-in encoding", () => {
  const head = '%!PS-AdobeFont-1.0: X 001.000\n/FontName /X def\n';
  const own = letters.type1Encoding(Buffer.from(head + '/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n' +
    'dup 65 /R put\ndup 66 /i put\ndup  300 /x put\ndup 67/v put\nreadonly def\ndup 68 /late put\ncurrentfile eexec\ndup 69 /E put'));
  assert.strictEqual(own.length, 256);
  assert.deepStrictEqual([own[65], own[66], own[67], own[68], own[69], own[70]], ['R', 'i', 'v', undefined, undefined, undefined]);
  assert.strictEqual(letters.type1Encoding(Buffer.from(head + '/Encoding StandardEncoding def\ncurrentfile eexec')), 'StandardEncoding');
  // no encoding before the encrypted part, or one without entries
  for (const text of [head + 'currentfile eexec\n/Encoding StandardEncoding def', head + '/Encoding 256 array readonly def', head]) {
    assert.strictEqual(letters.type1Encoding(Buffer.from(text)), null, text);
  }
});

test('an embedded Type 1 font without a base encoding reads through its own encoding', () => {
  const program = Buffer.from('/Encoding 256 array\ndup 65 /R put\ndup 66 /fi put\ndup 70 /space put\nreadonly def\ncurrentfile eexec\n');
  const standard = Buffer.from('/Encoding StandardEncoding def\ncurrentfile eexec\n');
  const objects = new Map([[4, dict({FontFile: new Ref(9, 0)})], [5, dict({FontFile: new Ref(10, 0)})],
                           [6, dict({FontFile: new Ref(11, 0)})]]);
  const streams = new Map([[9, program], [10, standard], [11, Buffer.from('currentfile eexec')]]);
  const get = (v) => (v instanceof Ref ? objects.get(v.num) : v);
  const stream = (r) => streams.get(r.num) || null;
  const type1 = (descriptor, extra) => dict({Subtype: n('Type1'), BaseFont: n('ABCDEF+Own'), FontDescriptor: new Ref(descriptor, 0), ...extra});
  const cases = [
    [type1(4, {}), {65: 'R', 66: 'fi', 70: ' ', 67: undefined}],
    [type1(4, {Encoding: dict({Differences: [67, n('v')]})}), {65: 'R', 67: 'v'}],
    // a named base encoding stands over the program's
    [type1(4, {Encoding: n('WinAnsiEncoding')}), {65: 'A', 0xe4: 'ä'}],
    [type1(5, {}), {0x27: '’', 65: 'A'}],
  ];
  for (const [font, expected] of cases) {
    const codes = letters.simpleFontDecoding(font, get, stream);
    assert.ok(codes);
    for (const [code, text] of Object.entries(expected)) assert.strictEqual(codes[Number(code)], text, `code ${code}`);
  }
  // a program without an encoding of its own, or no way to read it: the PDF engine's letters stand
  assert.strictEqual(letters.simpleFontDecoding(type1(6, {}), get, stream), null);
  assert.strictEqual(letters.simpleFontDecoding(type1(4, {}), get), null);
});

// A font program holding only a cmap table with the given subtables ([platform, encoding, bytes]).
function cmapFont(subtables) {
  const header = Buffer.alloc(4 + 8 * subtables.length);
  header.writeUInt16BE(subtables.length, 2);
  let offset = header.length;
  subtables.forEach(([platform, encoding, bytes], i) => {
    header.writeUInt16BE(platform, 4 + 8 * i);
    header.writeUInt16BE(encoding, 6 + 8 * i);
    header.writeUInt32BE(offset, 8 + 8 * i);
    offset += bytes.length;
  });
  const cmap = Buffer.concat([header, ...subtables.map((s) => s[2])]);
  const dir = Buffer.alloc(12 + 16);
  dir.writeUInt32BE(0x00010000, 0);
  dir.writeUInt16BE(1, 4);
  dir.write('cmap', 12, 'latin1');
  dir.writeUInt32BE(dir.length, 12 + 8);
  dir.writeUInt32BE(cmap.length, 12 + 12);
  return Buffer.concat([dir, cmap]);
}

// Format 4 of segments [start, end, delta, glyphs (for an idRangeOffset) or null].
function format4(segments) {
  const all = [...segments, [0xffff, 0xffff, 1, null]];
  const n2 = 2 * all.length;
  const head = Buffer.alloc(14);
  head.writeUInt16BE(4, 0);
  head.writeUInt16BE(n2, 6);
  const ends = Buffer.alloc(n2 + 2), starts = Buffer.alloc(n2), deltas = Buffer.alloc(n2), ranges = Buffer.alloc(n2);
  const glyphs = [];
  all.forEach(([start, end, delta, ids], s) => {
    ends.writeUInt16BE(end, 2 * s);
    starts.writeUInt16BE(start, 2 * s);
    deltas.writeUInt16BE(delta & 0xffff, 2 * s);
    if (ids) {
      ranges.writeUInt16BE(n2 - 2 * s + 2 * glyphs.length, 2 * s);
      glyphs.push(...ids);
    }
  });
  const array = Buffer.alloc(2 * glyphs.length);
  glyphs.forEach((g, i) => array.writeUInt16BE(g, 2 * i));
  return Buffer.concat([head, ends, starts, deltas, ranges, array]);
}

function format12(groups) {
  const out = Buffer.alloc(16 + 12 * groups.length);
  out.writeUInt16BE(12, 0);
  out.writeUInt32BE(out.length, 4);
  out.writeUInt32BE(groups.length, 12);
  groups.forEach(([first, last, gid], g) => {
    out.writeUInt32BE(first, 16 + 12 * g);
    out.writeUInt32BE(last, 20 + 12 * g);
    out.writeUInt32BE(gid, 24 + 12 * g);
  });
  return out;
}

test("a TrueType program's cmap read back from glyph ids to characters", () => {
  // A-C by delta to glyphs 10-12, ä and ö through the glyph array, Ⓐ sharing glyph 10 with A
  const basic = format4([[0x41, 0x43, 10 - 0x41, null], [0xe4, 0xe5, 0, [20, 0]], [0xf6, 0xf6, 0, [21]], [0x24b6, 0x24b6, 10 - 0x24b6, null]]);
  const chars = letters.trueTypeGlyphChars(cmapFont([[1, 0, format12([[0x41, 0x41, 99]])], [3, 1, basic]]));
  assert.deepStrictEqual([...chars.entries()].sort((a, b) => a[0] - b[0]), [[10, 0x41], [11, 0x42], [12, 0x43], [20, 0xe4], [21, 0xf6]]);
  // format 12 before format 4, beyond the basic plane
  const full = letters.trueTypeGlyphChars(cmapFont([[3, 1, basic], [3, 10, format12([[0x1f600, 0x1f601, 30], [0xd800, 0xd801, 40]])]]));
  assert.deepStrictEqual([...full.entries()], [[30, 0x1f600], [31, 0x1f601]]);
  // damaged tables give nothing; groups that repeat the whole range are read within a bound of work
  assert.strictEqual(letters.trueTypeGlyphChars(Buffer.from('not a font')).size, 0);
  assert.strictEqual(letters.trueTypeGlyphChars(cmapFont([[3, 1, basic.subarray(0, 20)]])).size, 0);
  const hostile = letters.trueTypeGlyphChars(cmapFont([[3, 10, format12(Array.from({length: 20000}, () => [0, 0x10000, 1]))]]));
  assert.ok(hostile.size <= 0x10001);
});

test('Identity codes over an embedded TrueType program read through its cmap', () => {
  const program = cmapFont([[3, 1, format4([[0x41, 0x43, 10 - 0x41, null], [0xfb01, 0xfb01, 13 - 0xfb01, null]])]]);
  const map = Buffer.from([0, 0, 0, 12, 0, 10, 0, 13, 0, 99]);
  const objects = new Map([[6, dict({FontDescriptor: new Ref(7, 0), CIDToGIDMap: n('Identity')})],
                           [7, dict({FontFile2: new Ref(8, 0)})],
                           [9, dict({FontDescriptor: new Ref(7, 0), CIDToGIDMap: new Ref(10, 0)})]]);
  const streams = new Map([[8, program], [10, map]]);
  const get = (v) => (v instanceof Ref ? objects.get(v.num) : v);
  const stream = (r) => streams.get(r.num) || null;
  const type0 = (cid, extra) => dict({Subtype: n('Type0'), BaseFont: n('X'), Encoding: n('Identity-H'), DescendantFonts: [new Ref(cid, 0)], ...extra});
  const identity = letters.compositeFontDecoding(type0(6, {}), get, stream);
  assert.strictEqual(identity.codeBytes, 2);
  assert.deepStrictEqual([...identity.texts.entries()].sort(), [[10, 'A'], [11, 'B'], [12, 'C'], [13, 'fi']]);
  const mapped = letters.compositeFontDecoding(type0(9, {Encoding: n('Identity-V')}), get, stream);
  assert.deepStrictEqual([...mapped.texts.entries()].sort(), [[1, 'C'], [2, 'A'], [3, 'fi']]);
  for (const font of [type0(6, {ToUnicode: new Ref(3, 0)}), type0(6, {Encoding: n('UniGB-UCS2-H')}), type0(7, {}),
                      dict({Subtype: n('TrueType')})]) {
    assert.strictEqual(letters.compositeFontDecoding(font, get, stream), null);
  }
});
