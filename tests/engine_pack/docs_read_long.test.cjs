'use strict';
// `docs read` of large and long Word files: a body of tens of thousands of runs (a paragraph of
// thousands of runs, a table of hundreds of rows, a row wider than what is parsed at a time) reads the
// same text as python-docx, with and without the headers and footers; a file of 300 pages that does not
// fit one answer is read on, answer after answer, by the continuation each answer names, until every
// block has been given once. The packages are written here as Word writes them.
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const installed = fs.existsSync(path.join(PACK, 'node_modules'));
const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' +
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const MAIN = 'application/vnd.openxmlformats-officedocument.wordprocessingml';
const RPR = '<w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Arial"/><w:color w:val="1F3864"/>' +
  '<w:sz w:val="18"/><w:szCs w:val="18"/><w:lang w:val="en-US"/></w:rPr>';

const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');
const run = (t) => `<w:r>${RPR}<w:t xml:space="preserve">${esc(t)}</w:t></w:r>`;

// A paragraph of the given run texts: {xml, text}.
function para(texts, pPr = '') {
  return {xml: `<w:p>${pPr}${texts.map(run).join('')}</w:p>`, text: texts.join('')};
}

function table(rows) {
  const grid = '<w:tblGrid>' + '<w:gridCol w:w="1000"/>'.repeat(Math.max(...rows.map((r) => r.length))) + '</w:tblGrid>';
  const xml = `<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr>${grid}` + rows.map((r) => '<w:tr><w:trPr><w:cantSplit/></w:trPr>' +
    r.map((cell) => `<w:tc><w:tcPr><w:tcW w:w="1000" w:type="dxa"/></w:tcPr>${cell.xml}</w:tc>`).join('') + '</w:tr>').join('') + '</w:tbl>';
  return {xml, cells: rows.map((r) => r.map((c) => c.text))};
}

async function wordFile(file, blocks, {header, footer} = {}) {
  const JSZip = require(path.join(PACK, 'node_modules', 'jszip'));
  const zip = new JSZip();
  const refs = (header ? '<w:headerReference w:type="default" r:id="rH"/>' : '') + (footer ? '<w:footerReference w:type="default" r:id="rF"/>' : '');
  zip.file('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    `<Override PartName="/word/document.xml" ContentType="${MAIN}.document.main+xml"/>` +
    (header ? `<Override PartName="/word/header1.xml" ContentType="${MAIN}.header+xml"/>` : '') +
    (footer ? `<Override PartName="/word/footer1.xml" ContentType="${MAIN}.footer+xml"/>` : '') + '</Types>');
  zip.file('_rels/.rels', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`);
  zip.file('word/_rels/document.xml.rels', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    (header ? `<Relationship Id="rH" Type="${REL}/header" Target="header1.xml"/>` : '') +
    (footer ? `<Relationship Id="rF" Type="${REL}/footer" Target="footer1.xml"/>` : '') + '</Relationships>');
  zip.file('word/document.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document ${W}><w:body>` +
    blocks.map((b) => b.xml).join('') + `<w:sectPr>${refs}<w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>`);
  if (header) zip.file('word/header1.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:hdr ${W}>${para([header]).xml}</w:hdr>`);
  if (footer) zip.file('word/footer1.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:ftr ${W}>${para([footer]).xml}</w:ftr>`);
  fs.writeFileSync(file, await zip.generateAsync({type: 'nodebuffer', compression: 'DEFLATE'}));
}

function docsRead(dir, file, args) {
  const out = execFileSync(process.execPath, ['--no-warnings', path.join(PACK, 'quillmark-headless.cjs'), 'docs', 'read', file, ...args, '--json'],
    {cwd: dir, env: {...process.env, QUILLMARK_ALLOWED_ROOTS: dir}, maxBuffer: 64 << 20}).toString();
  assert.ok(Buffer.byteLength(out) <= 1900 * 1024, `an answer of ${Buffer.byteLength(out)} bytes`);
  const answer = JSON.parse(out);
  assert.strictEqual(answer.ok, true, out.slice(0, 400));
  return answer;
}

// python-docx's text of the body, block by block (the paragraphs of a content control as blocks of
// their own): a text per paragraph, rows of cell texts per table; null without python-docx.
function referenceBlocks(file) {
  const script = `
import json, sys
try:
    import docx
except ImportError:
    print("null"); sys.exit(0)
from docx.oxml.ns import qn
from docx.table import _Cell
from docx.text.paragraph import Paragraph
d = docx.Document(sys.argv[1])
out = []
for child in d.element.body.iterchildren():
    if child.tag == qn("w:p"):
        out.append(Paragraph(child, d).text)
    elif child.tag == qn("w:tbl"):
        out.append([[_Cell(tc, d).text for tc in tr.tc_lst] for tr in child.tr_lst])
    elif child.tag == qn("w:sdt"):
        out.extend(Paragraph(p, d).text for p in child.iter(qn("w:p")))
print(json.dumps(out))
`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], {maxBuffer: 64 << 20}).toString());
}

const blockText = (b) => (b.type === 'table' ? b.cells : b.text);

test('a body of tens of thousands of runs reads the same as python-docx, with and without headers and footers',
  {skip: !installed && 'the pack is not installed'}, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'docs-runs-'));
    try {
      const words = (tag, n) => Array.from({length: n}, (_, k) => `${tag}.${k} `);
      const blocks = [para(words('h', 3000), '<w:pPr><w:pStyle w:val="Heading1"/></w:pPr>')];
      const rows = Array.from({length: 500}, (_, r) => Array.from({length: 6}, (_, c) => para(words(`r${r}c${c}`, 5))));
      rows.splice(250, 0, Array.from({length: 10}, (_, c) => para(words(`wide${c}`, 80)))); // a row parsed a few cells at a time
      blocks.push(table(rows));
      const inControl = Array.from({length: 30}, (_, i) => para(words(`sdt${i}`, 12)));
      blocks.push({xml: `<w:sdt><w:sdtPr/><w:sdtContent>${inControl.map((p) => p.xml).join('')}</w:sdtContent></w:sdt>`});
      for (let i = 0; i < 200; i++) blocks.push(para([`Paragraph ${i}: the quay `, 'is rebuilt', ' in two summers & the cranes are sold.']));
      await wordFile(path.join(dir, 'runs.docx'), blocks, {header: 'The header', footer: 'The footer'});
      const expected = [blocks[0].text, blocks[1].cells, ...inControl.map((p) => p.text), ...blocks.slice(3).map((b) => b.text)];
      const reference = referenceBlocks(path.join(dir, 'runs.docx'));
      if (reference) assert.deepStrictEqual(reference, expected, 'python-docx reads the fixture as written');

      for (const args of [['--full'], ['--full', '--header-footer'], ['--full', '--html']]) {
        const answer = docsRead(dir, 'runs.docx', args);
        assert.strictEqual(answer.truncated, undefined, args.join(' '));
        assert.deepStrictEqual(answer.range, {from: 0, to: expected.length - 1}, args.join(' '));
        assert.deepStrictEqual(answer.blocks.map(blockText), expected, args.join(' '));
        assert.strictEqual(answer.blocks[0].heading, 1);
        assert.deepStrictEqual([answer.blocks[1].rows, answer.blocks[1].cols], [501, 10]);
        if (args.includes('--header-footer')) {
          assert.deepStrictEqual(answer.headers_footers.map((h) => [h.kind, h.type, h.text]), [['header', 'default', 'The header'], ['footer', 'default', 'The footer']]);
        }
        if (args.includes('--html')) {
          const html = answer.blocks[1].html;
          assert.strictEqual(html.match(/<tr>/g).length, 501);
          const wide = html.split('<tr>')[251];
          assert.strictEqual(wide.match(/<td>/g).length, 10);
          assert.ok(wide.includes(esc(blocks[1].cells[250][9])));
          assert.strictEqual(answer.blocks[0].html, `<h1>${esc(blocks[0].text)}</h1>`);
        }
      }
    } finally {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });

// Follows the continuations: the answers' blocks by index, each as its last complete reading.
function readOn(dir, file, args, pattern) {
  const got = new Map();
  let range = [];
  for (let round = 0; round < 200; round++) {
    const answer = docsRead(dir, file, [...args, ...range]);
    for (const b of answer.blocks) if (!b.truncated) got.set(b.index, blockText(b));
    if (!answer.truncated) return {got, rounds: round + 1};
    const m = pattern.exec(answer.note);
    assert.ok(m, answer.note);
    assert.strictEqual(Number(m[2]), answer.block_count - 1, answer.note);
    assert.ok(Number(m[1]) <= answer.range.to + 1 && Number(m[1]) >= answer.range.from, answer.note);
    range = ['--range', `${m[1]}-${m[2]}`];
  }
  assert.fail('the reading never ended');
}

test('a 300-page file is read whole, answer after answer, by the continuation each answer names',
  {skip: !installed && 'the pack is not installed'}, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'docs-pages-'));
    try {
      const blocks = [];
      for (let page = 1; page <= 300; page++) {
        if (page > 1) blocks.push({xml: '<w:p><w:r><w:br w:type="page"/></w:r></w:p>', text: '\n'});
        blocks.push(para([`Page ${page}`], '<w:pPr><w:pStyle w:val="Heading1"/></w:pPr>'));
        for (let k = 0; k < 3; k++) blocks.push(para([`Page ${page} paragraph ${k}: `, 'the harbour board rebuilds the quay in two summers '.repeat(45)]));
      }
      await wordFile(path.join(dir, 'pages.docx'), blocks);
      const expected = blocks.map((b) => b.text);
      const reference = referenceBlocks(path.join(dir, 'pages.docx'));
      if (reference) assert.deepStrictEqual(reference, expected, 'python-docx reads the fixture as written');

      const first = docsRead(dir, 'pages.docx', ['--full']);
      assert.strictEqual(first.truncated, true);
      assert.match(first.note, new RegExp(`^blocks 0-${first.range.to} of 0-${expected.length - 1} shown, the most one answer holds \\(1900 KiB\\); continue with --range ${first.range.to + 1}-${expected.length - 1}$`));
      const whole = readOn(dir, 'pages.docx', ['--full'], /continue with --range (\d+)-(\d+)$/);
      assert.strictEqual(whole.rounds, 2);
      assert.deepStrictEqual([...whole.got.keys()], expected.map((_, i) => i));
      assert.deepStrictEqual([...whole.got.values()], expected);

      const paged = readOn(dir, 'pages.docx', ['--max-chars', '100000'], /read on with --range (\d+)-(\d+),/);
      assert.ok(paged.rounds >= 20, `${paged.rounds} answers`);
      assert.deepStrictEqual([...paged.got.keys()].sort((a, b) => a - b), expected.map((_, i) => i));
      assert.deepStrictEqual([...paged.got.entries()].sort((a, b) => a[0] - b[0]).map(([, t]) => t), expected);
    } finally {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });

test('one block larger than an answer is given as far as it fits, and the answer says so and where to read on',
  {skip: !installed && 'the pack is not installed'}, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'docs-huge-'));
    try {
      // 900,000 CJK characters (2.7 MB as UTF-8) in one paragraph between two short ones
      const text = Array.from({length: 900000}, (_, i) => String.fromCharCode(0x4e00 + ((i * 7919) % 20000))).join('');
      await wordFile(path.join(dir, 'huge.docx'), [para(['first']), para([text]), para(['last'])]);
      const answer = docsRead(dir, 'huge.docx', ['--full', '--range', '1-2']);
      assert.deepStrictEqual(answer.range, {from: 1, to: 1});
      assert.strictEqual(answer.blocks[0].truncated, true);
      assert.ok(text.startsWith(answer.blocks[0].text));
      assert.ok(answer.blocks[0].text.length > 600000, `${answer.blocks[0].text.length} characters shown`);
      assert.strictEqual(answer.note, 'block 1 is cut at the most one answer holds (1900 KiB); the rest of it is not shown; continue with --range 2-2');
      assert.deepStrictEqual(docsRead(dir, 'huge.docx', ['--full', '--range', '2-2']).blocks.map((b) => b.text), ['last']);
    } finally {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });
