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
