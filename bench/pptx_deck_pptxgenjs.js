// The same 50-slide deck as pptx_deck_bench built with PptxGenJS: titles, five bullets per slide, a
// 6 × 4 table on every fifth slide and the 640 × 360 picture on every fifth. Prints milliseconds per deck
// built in memory and written to disk. Run by scripts/bench.sh with PptxGenJS installed under build-bench/.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const zlib = require("zlib");
const PptxGenJS = require("pptxgenjs");

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function gradientPng() {
  const raw = Buffer.alloc(360 * (1 + 640 * 3));
  let at = 0;
  for (let y = 0; y < 360; y++) {
    raw[at++] = 0;
    for (let x = 0; x < 640; x++) { raw[at++] = Math.floor(x * 255 / 640); raw[at++] = Math.floor(y * 255 / 360); raw[at++] = 160; }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(640, 0); header.writeUInt32BE(360, 4); header[8] = 8; header[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
                        chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const picture = "image/png;base64," + gradientPng().toString("base64");
const cells = [["指标", "Q1", "Q2", "Q3"]];
for (let r = 1; r < 6; r++) cells.push([`渠道 ${r}`, String(r * 100 + 7), String(r * 100 + 14), String(r * 100 + 21)]);

function buildDeck() {
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  for (let i = 0; i < 50; i++) {
    const slide = pptx.addSlide();
    slide.addText(`第 ${i + 1} 页：季度增长与渠道复盘`, { x: 0.7, y: 0.5, w: 11.6, h: 0.9, fontSize: 30, bold: true });
    const bullets = [];
    for (let b = 0; b < 5; b++)
      bullets.push({ text: `要点 ${b + 1}：渠道覆盖扩展到 ${8 + b} 个城市，转化率提升 ${3 + (i % 7)}%`, options: { bullet: true } });
    if (i % 5 === 1) {
      slide.addTable(cells.map((row) => row.map((text) => ({ text }))), { x: 0.8, y: 2.2, w: 11.7, fontSize: 16 });
      slide.addText(bullets, { x: 0.8, y: 5.3, w: 11.7, h: 1.1, fontSize: 15 });
    } else if (i % 5 === 3) {
      slide.addImage({ data: picture, x: 6.9, y: 2.1, w: 5.6, h: 3.15 });
      slide.addText(bullets, { x: 0.8, y: 2.4, w: 5.2, h: 3.6, fontSize: 16 });
    } else {
      slide.addText(bullets, { x: 0.8, y: 2.3, w: 11.6, h: 3.7, fontSize: 18 });
    }
    slide.addText(`${i + 1} / 50`, { x: 10.9, y: 6.95, w: 1.6, h: 0.3, fontSize: 10 });
  }
  return pptx;
}

// The deck of BM_CreateDeckFiftySlides*: 15 native charts (addChart), 10 tables (two of 40 rows split
// over `longTablePages` slides each, as our table pagination splits them), 10 pictures and text slides,
// 50 slides in all, each with the same two paragraphs of speaker notes as ours.
const chartTypes = ["bar", "line", "pie"];
function engineBullets(i) {
  const out = [];
  for (let b = 0; b < 5; b++)
    out.push({ text: `要点 ${b + 1}：渠道覆盖扩展到 ${8 + b} 个城市，转化率提升 ${3 + (i % 7)}%`, options: { bullet: true } });
  return out;
}
function engineTableRows(rows) {
  const out = [["指标", "Q1", "Q2", "Q3"]];
  for (let r = 1; r <= rows; r++) out.push([`渠道 ${r}`, String(r * 100 + 7), String(r * 100 + 14), String(r * 100 + 21)]);
  return out;
}
function engineNotes(i) {
  return `讲者备注 ${i + 1}：先讲结论，再讲数据来源与口径。\n追问时展开渠道明细，控制在两分钟内。`;
}
function buildEngineDeck(longTablePages) {
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  const pages = [];
  for (let i = 0; i < 50; i++) {
    const kind = i % 5;
    if (kind === 0 || (kind === 2 && i < 25)) pages.push({ i, chart: chartTypes[Math.floor(i / 2) % 3] });
    else if (kind === 1) pages.push({ i, rows: i === 1 || i === 21 ? 40 : 5 });
    else if (kind === 3) pages.push({ i, picture: true });
    else pages.push({ i, text: true });
  }
  let extra = 2 * (longTablePages - 1);
  for (let k = pages.length - 1; k >= 0 && extra > 0; k--) if (pages[k].text) { pages.splice(k, 1); extra--; }
  for (const p of pages) {
    const title = `第 ${p.i + 1} 页：季度增长与渠道复盘`;
    if (p.rows) {
      const rows = engineTableRows(p.rows);
      const parts = p.rows > 5 ? longTablePages : 1;
      const per = Math.ceil(p.rows / parts);
      for (let k = 0; k < parts; k++) {
        const slide = pptx.addSlide();
        slide.addText(k === 0 ? title : `${title}（续 ${k + 1}/${parts}）`, { x: 0.7, y: 0.5, w: 11.6, h: 0.9, fontSize: 30, bold: true });
        const body = [rows[0], ...rows.slice(1 + k * per, 1 + (k + 1) * per)];
        slide.addTable(body.map((row) => row.map((text) => ({ text }))), { x: 0.8, y: 2.2, w: 11.7, fontSize: 15 });
        slide.addNotes(engineNotes(p.i));
      }
      continue;
    }
    const slide = pptx.addSlide();
    slide.addText(title, { x: 0.7, y: 0.5, w: 11.6, h: 0.9, fontSize: 30, bold: true });
    slide.addNotes(engineNotes(p.i));
    if (p.chart) {
      const type = p.chart === "bar" ? pptx.ChartType.bar : p.chart === "line" ? pptx.ChartType.line : pptx.ChartType.pie;
      const values = [120 + p.i, 135 + p.i, 150 + p.i, 149 + p.i];
      slide.addChart(type, [{ name: "收入", labels: ["Q1", "Q2", "Q3", "Q4"], values }],
                     { x: 0.8, y: 1.6, w: 11.7, h: 5.0, title: `渠道收入 ${p.i + 1}`, showTitle: true });
    } else if (p.picture) {
      slide.addImage({ data: picture, x: 6.9, y: 2.1, w: 5.6, h: 3.15 });
      slide.addText(engineBullets(p.i), { x: 0.8, y: 2.4, w: 5.2, h: 3.6, fontSize: 16 });
    } else {
      slide.addText(engineBullets(p.i), { x: 0.8, y: 2.3, w: 11.6, h: 3.7, fontSize: 18 });
    }
  }
  return pptx;
}

// PptxGenJS's write() and writeFile() store every part uncompressed under Node.js, whatever their
// `compression` option says; the engine deflates every part at level 6. So that both sides do the same
// work, PptxGenJS builds its package through stream({ compression: true }), which deflates with JSZip at
// the same level. The engine's on-disk write makes the deck durable: one write to a temporary file beside
// it, that file synced, renamed over the deck and the folder synced. The on-disk timing does the same here.
const packed = (pptx) => pptx.stream({ compression: true });
const packedToFile = async (pptx, file) => {
  const bytes = await packed(pptx);
  const temp = `${file}.tmp`;
  const handle = await fs.promises.open(temp, "w");
  try {
    await handle.writeFile(bytes);
    await handle.sync();
  } finally {
    await handle.close();
  }
  await fs.promises.rename(temp, file);
  const folder = await fs.promises.open(path.dirname(file), "r");
  try {
    await folder.sync();
  } finally {
    await folder.close();
  }
};

async function time(label, iterations, run) {
  for (let i = 0; i < 3; i++) await run();
  const start = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) await run();
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / iterations;
  console.log(`${label.padEnd(34)} ${ms.toFixed(2)} ms per deck`);
}

// node pptx_deck_pptxgenjs.js                 the slide renderer comparison, both timings
// node pptx_deck_pptxgenjs.js slides           one in-memory timing (ms) of the slide renderer deck and the
//                                              peak memory, as JSON, for the alternating runs
// node pptx_deck_pptxgenjs.js engine <pages>   one in-memory timing (ms) of the engine deck, for the
//                                              alternating runs; <pages> is how many slides a long table takes
(async () => {
  const file = path.join(os.tmpdir(), `oxv-pptxgenjs-bench-${process.pid}.pptx`);
  if (process.argv[2] === "slides") {
    const iterations = 10;
    for (let i = 0; i < 2; i++) await packed(buildDeck());
    const start = process.hrtime.bigint();
    for (let i = 0; i < iterations; i++) await packed(buildDeck());
    const memory = Number(process.hrtime.bigint() - start) / 1e6 / iterations;
    console.log(JSON.stringify({ memory, peak_rss_mb: process.resourceUsage().maxRSS / 1024 }));
    return;
  }
  if (process.argv[2] === "engine") {
    const pages = Number(process.argv[3] || 3);
    const iterations = 10;
    for (let i = 0; i < 2; i++) await packed(buildEngineDeck(pages));
    let start = process.hrtime.bigint();
    for (let i = 0; i < iterations; i++) await packed(buildEngineDeck(pages));
    const memory = Number(process.hrtime.bigint() - start) / 1e6 / iterations;
    start = process.hrtime.bigint();
    for (let i = 0; i < iterations; i++) await packedToFile(buildEngineDeck(pages), file);
    const disk = Number(process.hrtime.bigint() - start) / 1e6 / iterations;
    fs.rmSync(file, { force: true });
    console.log(JSON.stringify({ memory, disk, peak_rss_mb: process.resourceUsage().maxRSS / 1024 }));
    return;
  }
  await time("PptxGenJS 50 slides in memory", 20, async () => packed(buildDeck()));
  await time("PptxGenJS 50 slides on disk", 20, async () => packedToFile(buildDeck(), file));
  fs.rmSync(file, { force: true });
})();
