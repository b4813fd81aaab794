'use strict';
// The engine's reading order of Word text boxes on hand-written paragraphs: a box written twice for older
// readers is read once, a box in a deleted run is not read, boxes in run-level content controls and
// hyperlinks are, a box inside a box comes before the line that anchors it, and a table inside a box is
// read in the box's place.
//
//   node --test tests/engine_pack/

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');

const PACK = path.resolve(__dirname, '../../quillmark-headless');
const common = require(path.join(PACK, 'lib', 'common.cjs'));
const docs = require(path.join(PACK, 'lib', 'docs.cjs'));

const NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" xmlns:v="urn:schemas-microsoft-com:vml"';
const run = (t) => `<w:r><w:t xml:space="preserve">${t}</w:t></w:r>`;
const para = (inner) => `<w:p>${inner}</w:p>`;
const box = (...blocks) => `<w:r><w:drawing><wps:txbx><w:txbxContent>${blocks.join('')}</w:txbxContent></wps:txbx></w:drawing></w:r>`;
const vmlBox = (...blocks) => `<w:r><w:pict><v:shape><v:textbox><w:txbxContent>${blocks.join('')}</w:txbxContent></v:textbox></v:shape></w:pict></w:r>`;
const twice = (...blocks) =>
  `<w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wps:txbx><w:txbxContent>${blocks.join('')}</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent>${blocks.join('')}</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>`;
const table = (...rows) => `<w:tbl>${rows.map((r) => `<w:tr>${r.map((c) => `<w:tc>${para(run(c))}</w:tc>`).join('')}</w:tr>`).join('')}</w:tbl>`;

function paragraph(inner) {
  return common.parseXml(`<w:body ${NS}>${para(inner)}</w:body>`).documentElement.firstChild;
}

const CASES = [
  ['a box and its fallback', run('Anchor') + twice(para(run('Allison, Timothy B.')), para(run('Phone 555'))), ['Allison, Timothy B.\nPhone 555'], 'Allison, Timothy B.\nPhone 555\nAnchor'],
  ['a VML box alone', vmlBox(para(run('Old box'))), ['Old box'], 'Old box'],
  ['a box in a deleted run', run('Kept') + `<w:del w:id="1" w:author="A">${box(para(run('Gone')))}</w:del>`, [], 'Kept'],
  ['boxes in a content control and a hyperlink', `<w:sdt><w:sdtContent>${box(para(run('In control')))}</w:sdtContent></w:sdt><w:hyperlink w:anchor="x">${run('Link')}${box(para(run('In link')))}</w:hyperlink>`, ['In control', 'In link'], 'In control\nIn link\nLink'],
  ['a box inside a box', run('Page') + box(para(run('Outer') + box(para(run('Inner'))))), ['Inner\nOuter'], 'Inner\nOuter\nPage'],
  ['a table inside a box', box(para(run('Before')), table(['a1', 'b1'], ['a2', 'b2']), para(run('After'))), ['Before\na1\tb1\na2\tb2\nAfter'], 'Before\na1\tb1\na2\tb2\nAfter'],
];

for (const [name, inner, boxes, reading] of CASES) {
  test(`text boxes: ${name}`, () => {
    const p = paragraph(inner);
    assert.deepStrictEqual(docs.textBoxes(p).map(docs.textBoxText), boxes);
    assert.strictEqual(docs.readingText(p), reading);
    // the paragraph's own text, which edits address, holds no box
    for (const b of boxes) assert.ok(!docs.paraText(p).includes(b));
  });
}
