'use strict';
// New decks from a page description (--spec, or an equivalent list of operations): the minimal
// PresentationML package written by hand with jszip, one master, one "Title Only" layout, px geometry at
// 96 dpi.
const fs = require('fs');
const path = require('path');
const common = require('./common.cjs');

const EMU_PER_PX = 9525;
const MAX_SLIDES = 500;
const MAX_ELEMENTS = 2000;
const MAX_SPEC_BYTES = 20 * 1024 * 1024;

const NS_A = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const NS_P = 'http://schemas.openxmlformats.org/presentationml/2006/main';
const {R: NS_R, R: REL, PKG_REL, XML_HEAD} = common.OOXML;

function esc(text) {
  return String(text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    // characters XML 1.0 cannot hold
    .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '');
}

function emu(px) {
  return Math.round(Number(px) * EMU_PER_PX);
}

function color(value, where) {
  const text = String(value).trim().replace(/^#/, '');
  if (!/^[0-9a-fA-F]{6}$/.test(text)) common.fail('invalid_spec', `${where}: a colour is "#RRGGBB", got "${value}"`);
  return text.toUpperCase();
}

function num(value, where, {min = -1e7, max = 1e7, required = true} = {}) {
  if (value === undefined || value === null) {
    if (required) common.fail('invalid_spec', `${where} is required`);
    return undefined;
  }
  const n = Number(value);
  if (typeof value === 'boolean' || !Number.isFinite(n) || n < min || n > max) {
    common.fail('invalid_spec', `${where} must be a number between ${min} and ${max}, got ${JSON.stringify(value)}`);
  }
  return n;
}

// ---- images ----

function imageInfo(bytes, where) {
  if (bytes.length > 24 && bytes.readUInt32BE(0) === 0x89504e47) {
    return {ext: 'png', mime: 'image/png', w: bytes.readUInt32BE(16), h: bytes.readUInt32BE(20)};
  }
  if (bytes.length > 10 && bytes.toString('ascii', 0, 4) === 'GIF8') {
    return {ext: 'gif', mime: 'image/gif', w: bytes.readUInt16LE(6), h: bytes.readUInt16LE(8)};
  }
  if (bytes.length > 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    let i = 2;
    while (i + 9 < bytes.length) {
      if (bytes[i] !== 0xff) { i++; continue; }
      const marker = bytes[i + 1];
      const len = bytes.readUInt16BE(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return {ext: 'jpeg', mime: 'image/jpeg', w: bytes.readUInt16BE(i + 7), h: bytes.readUInt16BE(i + 5)};
      }
      i += 2 + len;
    }
    return {ext: 'jpeg', mime: 'image/jpeg', w: 0, h: 0};
  }
  return common.fail('invalid_spec', `${where}: only PNG, JPEG and GIF images can be placed`);
}

// ---- shapes ----

function runProps(el, where, tag = 'a:rPr') {
  const attrs = ['lang="en-US"'];
  if (el.font_size !== undefined) attrs.push(`sz="${Math.round(num(el.font_size, `${where}.font_size`, {min: 1, max: 400}) * 100)}"`);
  if (el.bold !== undefined) attrs.push(`b="${el.bold ? 1 : 0}"`);
  if (el.italic !== undefined) attrs.push(`i="${el.italic ? 1 : 0}"`);
  attrs.push('dirty="0"');
  const fill = el.color !== undefined ? `<a:solidFill><a:srgbClr val="${color(el.color, `${where}.color`)}"/></a:solidFill>` : '';
  return fill ? `<${tag} ${attrs.join(' ')}>${fill}</${tag}>` : `<${tag} ${attrs.join(' ')}/>`;
}

function paragraphsXml(text, el, where) {
  const rPr = runProps(el, where);
  const endPr = runProps(el, where, 'a:endParaRPr');
  const pPr = el.align !== undefined ? `<a:pPr algn="${alignAttr(el.align, where)}"/>` : '';
  const lines = text === undefined || text === null ? [''] : String(text).split(/\r?\n/);
  return lines.map((line) => (line === ''
    ? `<a:p>${pPr}${endPr}</a:p>`
    : `<a:p>${pPr}<a:r>${rPr}<a:t>${esc(line)}</a:t></a:r></a:p>`)).join('');
}

function alignAttr(value, where) {
  const map = {left: 'l', center: 'ctr', right: 'r', justify: 'just'};
  if (!map[value]) common.fail('invalid_spec', `${where}.align must be left, center, right or justify`);
  return map[value];
}

function xfrm(el, where, tag = 'a:xfrm') {
  const x = emu(num(el.x, `${where}.x`));
  const y = emu(num(el.y, `${where}.y`));
  const w = emu(num(el.w, `${where}.w`, {min: 0}));
  const h = emu(num(el.h, `${where}.h`, {min: 0}));
  return `<${tag}><a:off x="${x}" y="${y}"/><a:ext cx="${w}" cy="${h}"/></${tag}>`;
}

function textShape(id, el, where) {
  const title = el.title === true;
  const nv = title
    ? `<p:nvSpPr><p:cNvPr id="${id}" name="Title ${id}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>`
    : `<p:nvSpPr><p:cNvPr id="${id}" name="TextBox ${id}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>`;
  const fill = el.fill !== undefined ? `<a:solidFill><a:srgbClr val="${color(el.fill, `${where}.fill`)}"/></a:solidFill>` : (title ? '' : '<a:noFill/>');
  return `<p:sp>${nv}<p:spPr>${xfrm(el, where)}<a:prstGeom prst="rect"><a:avLst/></a:prstGeom>${fill}</p:spPr>`
    + `<p:txBody><a:bodyPr wrap="square" rtlCol="0"><a:noAutofit/></a:bodyPr><a:lstStyle/>${paragraphsXml(el.text, el, where)}</p:txBody></p:sp>`;
}

const SHAPES = new Set(['rect', 'roundRect', 'ellipse', 'triangle', 'diamond', 'rightArrow', 'leftArrow', 'chevron', 'line']);

function autoShape(id, el, where) {
  const prst = el.shape === undefined ? 'rect' : String(el.shape);
  if (!SHAPES.has(prst)) common.fail('invalid_spec', `${where}.shape must be one of ${[...SHAPES].join(', ')}`);
  const fill = el.fill !== undefined ? `<a:solidFill><a:srgbClr val="${color(el.fill, `${where}.fill`)}"/></a:solidFill>` : '';
  const line = el.line !== undefined ? `<a:ln w="12700"><a:solidFill><a:srgbClr val="${color(el.line, `${where}.line`)}"/></a:solidFill></a:ln>` : '';
  const text = el.text !== undefined
    ? `<p:txBody><a:bodyPr rtlCol="0" anchor="ctr"/><a:lstStyle/>${paragraphsXml(el.text, {align: 'center', ...el}, where)}</p:txBody>`
    : '';
  return `<p:sp><p:nvSpPr><p:cNvPr id="${id}" name="Shape ${id}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>${xfrm(el, where)}`
    + `<a:prstGeom prst="${prst}"><a:avLst/></a:prstGeom>${fill}${line}</p:spPr>${text}</p:sp>`;
}

function tableFrame(id, el, where) {
  const rows = el.rows;
  if (!Array.isArray(rows) || rows.length === 0 || !rows.every(Array.isArray)) common.fail('invalid_spec', `${where}.rows must be a non-empty array of rows (arrays of cell texts)`);
  const cols = common.widestRow(rows);
  if (cols === 0) common.fail('invalid_spec', `${where}.rows has no cells`);
  if (rows.length * cols > 10000) common.fail('invalid_spec', `${where} has more than 10000 cells`);
  const w = emu(num(el.w, `${where}.w`, {min: 0}));
  const h = emu(num(el.h, `${where}.h`, {min: 0}));
  const colW = Math.floor(w / cols);
  const rowH = Math.floor(h / rows.length);
  const grid = Array.from({length: cols}, () => `<a:gridCol w="${colW}"/>`).join('');
  const border = (tag) => `<a:${tag} w="12700"><a:solidFill><a:srgbClr val="808080"/></a:solidFill></a:${tag}>`;
  const cellPr = `<a:tcPr>${border('lnL')}${border('lnR')}${border('lnT')}${border('lnB')}</a:tcPr>`;
  const body = rows.map((row, r) => {
    const cells = Array.from({length: cols}, (_, c) => {
      const value = row[c] === undefined || row[c] === null ? '' : row[c];
      const cellEl = {...el, bold: r === 0 && el.header !== false ? true : el.bold};
      return `<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>${paragraphsXml(value, cellEl, `${where}.rows[${r}][${c}]`)}</a:txBody>${cellPr}</a:tc>`;
    }).join('');
    return `<a:tr h="${rowH}">${cells}</a:tr>`;
  }).join('');
  return `<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="${id}" name="Table ${id}"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp="1"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr>`
    + `${xfrm(el, where, 'p:xfrm')}<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">`
    + `<a:tbl><a:tblPr firstRow="${el.header === false ? 0 : 1}" bandRow="1"/><a:tblGrid>${grid}</a:tblGrid>${body}</a:tbl></a:graphicData></a:graphic></p:graphicFrame>`;
}

function picture(id, el, where, media) {
  if (typeof el.path !== 'string') common.fail('invalid_spec', `${where}.path (an image file) is required`);
  const file = common.inputPath(el.path, 'image');
  const bytes = fs.readFileSync(file);
  const info = imageInfo(bytes, where);
  const sized = {...el};
  if (sized.w === undefined) sized.w = info.w;
  if (sized.h === undefined) sized.h = info.w && sized.w !== undefined ? Math.round(info.h * Number(sized.w) / info.w) : info.h;
  const rId = media(bytes, info);
  const descr = el.alt !== undefined ? ` descr="${esc(el.alt)}"` : '';
  return `<p:pic><p:nvPicPr><p:cNvPr id="${id}" name="Picture ${id}"${descr}/><p:cNvPicPr><a:picLocks noChangeAspect="1"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>`
    + `<p:blipFill><a:blip r:embed="${rId}"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>`
    + `<p:spPr>${xfrm(sized, where)}<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>`;
}

// ---- fixed parts ----

function contentTypes(slideCount, mediaTypes) {
  const defaults = [
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
    '<Default Extension="xml" ContentType="application/xml"/>',
    ...[...mediaTypes].map(([ext, mime]) => `<Default Extension="${ext}" ContentType="${mime}"/>`),
  ];
  const overrides = [
    ['/ppt/presentation.xml', 'application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml'],
    ['/ppt/slideMasters/slideMaster1.xml', 'application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml'],
    ['/ppt/slideLayouts/slideLayout1.xml', 'application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml'],
    ['/ppt/theme/theme1.xml', 'application/vnd.openxmlformats-officedocument.theme+xml'],
    ['/ppt/presProps.xml', 'application/vnd.openxmlformats-officedocument.presentationml.presProps+xml'],
    ['/ppt/viewProps.xml', 'application/vnd.openxmlformats-officedocument.presentationml.viewProps+xml'],
    ['/ppt/tableStyles.xml', 'application/vnd.openxmlformats-officedocument.presentationml.tableStyles+xml'],
    ['/docProps/core.xml', 'application/vnd.openxmlformats-package.core-properties+xml'],
    ['/docProps/app.xml', 'application/vnd.openxmlformats-officedocument.extended-properties+xml'],
  ];
  for (let i = 1; i <= slideCount; i++) overrides.push([`/ppt/slides/slide${i}.xml`, 'application/vnd.openxmlformats-officedocument.presentationml.slide+xml']);
  return `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">${defaults.join('')}`
    + `${overrides.map(([p, t]) => `<Override PartName="${p}" ContentType="${t}"/>`).join('')}</Types>`;
}

function rels(list) {
  return `${XML_HEAD}<Relationships xmlns="${PKG_REL}">${list.map(([id, type, target]) => `<Relationship Id="${id}" Type="${REL}/${type}" Target="${target}"/>`).join('')}</Relationships>`;
}

const THEME = `${XML_HEAD}<a:theme xmlns:a="${NS_A}" name="Office Theme"><a:themeElements>`
  + '<a:clrScheme name="Office"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>'
  + '<a:dk2><a:srgbClr val="44546A"/></a:dk2><a:lt2><a:srgbClr val="E7E6E6"/></a:lt2><a:accent1><a:srgbClr val="4472C4"/></a:accent1>'
  + '<a:accent2><a:srgbClr val="ED7D31"/></a:accent2><a:accent3><a:srgbClr val="A5A5A5"/></a:accent3><a:accent4><a:srgbClr val="FFC000"/></a:accent4>'
  + '<a:accent5><a:srgbClr val="5B9BD5"/></a:accent5><a:accent6><a:srgbClr val="70AD47"/></a:accent6><a:hlink><a:srgbClr val="0563C1"/></a:hlink>'
  + '<a:folHlink><a:srgbClr val="954F72"/></a:folHlink></a:clrScheme>'
  + '<a:fontScheme name="Office"><a:majorFont><a:latin typeface="Calibri Light"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>'
  + '<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>'
  + '<a:fmtScheme name="Office"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst>'
  + '<a:lnStyleLst><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="12700"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="19050"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst>'
  + '<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>'
  + '<a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst>'
  + '</a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>';

function level(n, size) {
  return `<a:lvl${n}pPr marL="0" algn="l" defTabSz="914400"><a:defRPr sz="${size}" kern="1200"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill><a:latin typeface="+mn-lt"/><a:ea typeface="+mn-ea"/><a:cs typeface="+mn-cs"/></a:defRPr></a:lvl${n}pPr>`;
}

function master(wEmu, hEmu) {
  const titleBox = `<a:xfrm><a:off x="${Math.round(wEmu * 0.05)}" y="${Math.round(hEmu * 0.05)}"/><a:ext cx="${Math.round(wEmu * 0.9)}" cy="${Math.round(hEmu * 0.17)}"/></a:xfrm>`;
  return `${XML_HEAD}<p:sldMaster xmlns:a="${NS_A}" xmlns:r="${NS_R}" xmlns:p="${NS_P}"><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg>`
    + '<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>'
    + `<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title Placeholder 1"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr>${titleBox}<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>`
    + '<p:txBody><a:bodyPr vert="horz" lIns="91440" tIns="45720" rIns="91440" bIns="45720" rtlCol="0" anchor="ctr"><a:normAutofit/></a:bodyPr><a:lstStyle/><a:p><a:r><a:rPr lang="en-US"/><a:t>Click to edit the title</a:t></a:r></a:p></p:txBody></p:sp>'
    + '</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>'
    + '<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>'
    + '<p:txStyles><p:titleStyle><a:lvl1pPr algn="l" rtl="0" eaLnBrk="1" latinLnBrk="0" hangingPunct="1"><a:lnSpc><a:spcPct val="90000"/></a:lnSpc><a:spcBef><a:spcPct val="0"/></a:spcBef><a:buNone/><a:defRPr sz="4000" kern="1200"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill><a:latin typeface="+mj-lt"/><a:ea typeface="+mj-ea"/><a:cs typeface="+mj-cs"/></a:defRPr></a:lvl1pPr></p:titleStyle>'
    + `<p:bodyStyle>${level(1, 2400)}</p:bodyStyle><p:otherStyle><a:defPPr><a:defRPr lang="en-US"/></a:defPPr>${level(1, 1800)}</p:otherStyle></p:txStyles></p:sldMaster>`;
}

const LAYOUT = `${XML_HEAD}<p:sldLayout xmlns:a="${NS_A}" xmlns:r="${NS_R}" xmlns:p="${NS_P}" type="titleOnly" preserve="1"><p:cSld name="Title Only"><p:spTree>`
  + '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>'
  + '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title 1"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US"/><a:t>Click to edit the title</a:t></a:r></a:p></p:txBody></p:sp>'
  + '</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>';

function presentation(slideCount, wEmu, hEmu) {
  const ids = Array.from({length: slideCount}, (_, i) => `<p:sldId id="${256 + i}" r:id="rId${i + 2}"/>`).join('');
  return `${XML_HEAD}<p:presentation xmlns:a="${NS_A}" xmlns:r="${NS_R}" xmlns:p="${NS_P}" saveSubsetFonts="1">`
    + `<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>${ids ? `<p:sldIdLst>${ids}</p:sldIdLst>` : ''}`
    + `<p:sldSz cx="${wEmu}" cy="${hEmu}"/><p:notesSz cx="6858000" cy="9144000"/><p:defaultTextStyle>${level(1, 1800)}</p:defaultTextStyle></p:presentation>`;
}

// ---- the page description (--spec or --ops) ----

// The members each level of a spec may hold; anything else is refused by name, so that a misspelt
// member ("colour", "slide") cannot quietly leave a slide empty or plain.
const GEOMETRY = ['x', 'y', 'w', 'h'];
const RUN = ['font_size', 'bold', 'italic', 'color', 'align'];
const MEMBERS = {
  spec: ['size', 'slides', 'title'],
  size: ['w', 'h'],
  slide: ['background', 'elements'],
  text: ['type', ...GEOMETRY, 'text', ...RUN, 'fill', 'title'],
  shape: ['type', ...GEOMETRY, 'shape', 'fill', 'line', 'text', ...RUN],
  image: ['type', ...GEOMETRY, 'path', 'alt'],
  table: ['type', ...GEOMETRY, 'rows', 'header', ...RUN],
};

const {knownMembers} = common;


function specFromOps(ops) {
  if (!Array.isArray(ops)) common.fail('invalid_spec', 'the operations must be a JSON array');
  const spec = {slides: []};
  const ELEMENT_OPS = {add_text: 'text', add_shape: 'shape', add_image: 'image', add_table: 'table'};
  ops.forEach((op, i) => {
    const where = `ops[${i}]`;
    if (!op || typeof op !== 'object' || typeof op.op !== 'string') common.fail('invalid_spec', `${where} needs an "op" name`);
    const {op: name, slide, ...rest} = op;
    const members = name === 'set_size' ? MEMBERS.size : name === 'add_slide' ? MEMBERS.slide
      : ELEMENT_OPS[name] ? ['slide', ...MEMBERS[ELEMENT_OPS[name]].filter((m) => m !== 'type')] : null;
    if (members) knownMembers(op, ['op', ...members], where);
    if (name === 'set_size') {
      spec.size = {w: rest.w, h: rest.h};
    } else if (name === 'add_slide') {
      spec.slides.push({background: rest.background, elements: Array.isArray(rest.elements) ? [...rest.elements] : []});
    } else if (ELEMENT_OPS[name]) {
      if (!spec.slides.length) common.fail('invalid_spec', `${where}: "${name}" comes before any "add_slide"`);
      const index = slide === undefined ? spec.slides.length - 1 : num(slide, `${where}.slide`, {min: 0, max: spec.slides.length - 1});
      spec.slides[index].elements.push({type: ELEMENT_OPS[name], ...rest});
    } else {
      common.fail('unknown_operation', `unknown operation "${name}"`);
    }
  });
  return spec;
}

function readJsonFile(given, what) {
  const file = common.inputPath(given, what);
  const size = fs.statSync(file).size;
  if (size > MAX_SPEC_BYTES) common.fail('file_too_large', `${given} is ${size} bytes; a ${what} holds at most ${MAX_SPEC_BYTES}`);
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    return common.fail('invalid_json', `${given} is not valid JSON: ${e.message}`);
  }
}

async function buildDeck(spec) {
  if (!spec || typeof spec !== 'object' || Array.isArray(spec)) common.fail('invalid_spec', 'the spec must be an object {size?, slides: [...]}');
  if (!Array.isArray(spec.slides) || spec.slides.length === 0) common.fail('invalid_spec', 'the spec needs "slides": a non-empty array');
  if (spec.slides.length > MAX_SLIDES) common.fail('invalid_spec', `a deck holds at most ${MAX_SLIDES} slides`);
  knownMembers(spec, MEMBERS.spec, 'the spec');
  const size = spec.size || {};
  if (typeof size !== 'object' || Array.isArray(size)) common.fail('invalid_spec', 'size must be an object {w, h}');
  knownMembers(size, MEMBERS.size, 'size');
  const wPx = num(size.w === undefined ? 1280 : size.w, 'size.w', {min: 100, max: 10000});
  const hPx = num(size.h === undefined ? 720 : size.h, 'size.h', {min: 100, max: 10000});
  const wEmu = emu(wPx);
  const hEmu = emu(hPx);

  // The parts in the order written; the package gets no folder entries.
  const parts = new Map();
  const zip = {file: (name, data) => parts.set(name, data)};
  const mediaTypes = new Map();
  let mediaCount = 0;
  let elementCount = 0;
  const slideRels = [];

  spec.slides.forEach((slide, s) => {
    const where = `slides[${s}]`;
    if (!slide || typeof slide !== 'object' || Array.isArray(slide)) common.fail('invalid_spec', `${where} must be an object`);
    knownMembers(slide, MEMBERS.slide, where);
    const elements = slide.elements === undefined ? [] : slide.elements;
    if (!Array.isArray(elements)) common.fail('invalid_spec', `${where}.elements must be an array`);
    elementCount += elements.length;
    if (elementCount > MAX_ELEMENTS) common.fail('invalid_spec', `a deck holds at most ${MAX_ELEMENTS} elements`);
    const relList = [['rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml']];
    const media = (bytes, info) => {
      mediaCount++;
      const name = `image${mediaCount}.${info.ext}`;
      zip.file(`ppt/media/${name}`, bytes);
      mediaTypes.set(info.ext, info.mime);
      const rId = `rId${relList.length + 1}`;
      relList.push([rId, 'image', `../media/${name}`]);
      return rId;
    };
    const shapes = elements.map((el, e) => {
      const at = `${where}.elements[${e}]`;
      if (!el || typeof el !== 'object') common.fail('invalid_spec', `${at} must be an object`);
      const id = e + 2;
      if (['text', 'shape', 'image', 'table'].includes(el.type)) knownMembers(el, MEMBERS[el.type], at);
      switch (el.type) {
        case 'text': return textShape(id, el, at);
        case 'shape': return autoShape(id, el, at);
        case 'image': return picture(id, el, at, media);
        case 'table': return tableFrame(id, el, at);
        default: return common.fail('invalid_spec', `${at}.type must be text, shape, image or table, got ${JSON.stringify(el.type)}`);
      }
    }).join('');
    const bg = slide.background !== undefined
      ? `<p:bg><p:bgPr><a:solidFill><a:srgbClr val="${color(slide.background, `${where}.background`)}"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>`
      : '';
    zip.file(`ppt/slides/slide${s + 1}.xml`, `${XML_HEAD}<p:sld xmlns:a="${NS_A}" xmlns:r="${NS_R}" xmlns:p="${NS_P}"><p:cSld>${bg}<p:spTree>`
      + '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>'
      + `${shapes}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>`);
    slideRels.push(relList);
  });

  const count = spec.slides.length;
  zip.file('[Content_Types].xml', contentTypes(count, mediaTypes));
  zip.file('_rels/.rels', `${XML_HEAD}<Relationships xmlns="${PKG_REL}">`
    + `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="ppt/presentation.xml"/>`
    + '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>'
    + `<Relationship Id="rId3" Type="${REL}/extended-properties" Target="docProps/app.xml"/></Relationships>`);
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  zip.file('docProps/core.xml', `${XML_HEAD}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">`
    + `<dc:title>${esc(spec.title || '')}</dc:title><dcterms:created xsi:type="dcterms:W3CDTF">${now}</dcterms:created><dcterms:modified xsi:type="dcterms:W3CDTF">${now}</dcterms:modified></cp:coreProperties>`);
  zip.file('docProps/app.xml', `${XML_HEAD}<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>quillmark-headless</Application><Slides>${count}</Slides></Properties>`);
  const presRels = [['rId1', 'slideMaster', 'slideMasters/slideMaster1.xml']];
  for (let i = 1; i <= count; i++) presRels.push([`rId${i + 1}`, 'slide', `slides/slide${i}.xml`]);
  presRels.push([`rId${count + 2}`, 'theme', 'theme/theme1.xml'], [`rId${count + 3}`, 'presProps', 'presProps.xml'],
    [`rId${count + 4}`, 'viewProps', 'viewProps.xml'], [`rId${count + 5}`, 'tableStyles', 'tableStyles.xml']);
  zip.file('ppt/presentation.xml', presentation(count, wEmu, hEmu));
  zip.file('ppt/_rels/presentation.xml.rels', rels(presRels));
  zip.file('ppt/slideMasters/slideMaster1.xml', master(wEmu, hEmu));
  zip.file('ppt/slideMasters/_rels/slideMaster1.xml.rels', rels([['rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml'], ['rId2', 'theme', '../theme/theme1.xml']]));
  zip.file('ppt/slideLayouts/slideLayout1.xml', LAYOUT);
  zip.file('ppt/slideLayouts/_rels/slideLayout1.xml.rels', rels([['rId1', 'slideMaster', '../slideMasters/slideMaster1.xml']]));
  zip.file('ppt/theme/theme1.xml', THEME);
  zip.file('ppt/presProps.xml', `${XML_HEAD}<p:presentationPr xmlns:a="${NS_A}" xmlns:r="${NS_R}" xmlns:p="${NS_P}"/>`);
  zip.file('ppt/viewProps.xml', `${XML_HEAD}<p:viewPr xmlns:a="${NS_A}" xmlns:r="${NS_R}" xmlns:p="${NS_P}"><p:gridSpacing cx="76200" cy="76200"/></p:viewPr>`);
  zip.file('ppt/tableStyles.xml', `${XML_HEAD}<a:tblStyleLst xmlns:a="${NS_A}" def="{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}"/>`);
  slideRels.forEach((list, i) => zip.file(`ppt/slides/_rels/slide${i + 1}.xml.rels`, rels(list)));
  const names = ['[Content_Types].xml', ...[...parts.keys()].filter((n) => n !== '[Content_Types].xml')];
  const bytes = require('./zip-write.cjs').zipBuffer(names.map((name) => ({name, data: parts.get(name), store: name.startsWith('ppt/media/')})));
  return {bytes, slides: count, elements: elementCount, size: {w: wPx, h: hPx}};
}

// create --type pptx (--spec F | --ops F) --out P [--force]
async function create({flags}) {
  let spec;
  if (flags.spec !== undefined) spec = readJsonFile(flags.spec, 'spec');
  else if (flags.ops !== undefined) spec = specFromOps(readJsonFile(flags.ops, 'operations'));
  else common.fail('missing_argument', 'create --type pptx needs --spec F (a page spec) or --ops F (an operation list)');
  const out = common.outputPath(flags.out, {force: !!flags.force});
  if (path.extname(out).toLowerCase() !== '.pptx') common.fail('invalid_argument', `--out must name a .pptx file, got ${flags.out}`);
  const deck = await buildDeck(spec);
  const bytes = common.writeAtomic(out, deck.bytes);
  return {type: 'pptx', out, bytes, slides: deck.slides, elements: deck.elements, size_px: deck.size};
}

module.exports = {create, buildDeck, specFromOps, EMU_PER_PX};
