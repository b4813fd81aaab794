// The 50 chart slides of pptx_chart_bench built with PptxGenJS's addChart: column, bar, stacked column,
// line, pie, doughnut, area, radar and scatter in turn, 6 categories and 3 series (1 for pies, 2 for the
// scatter), the same numbers, each chart with its embedded workbook. Prints milliseconds per deck built in
// memory, as the median of ROUNDS (argv[2], default 5) timed batches of ITERATIONS (argv[3], default 10).
"use strict";
const PptxGenJS = require("pptxgenjs");

const labels = ["Month 1", "Month 2", "Month 3", "Month 4", "Month 5", "Month 6"];
const series = (count) => Array.from({ length: count }, (_, s) => ({
  name: `Series ${s + 1}`, labels, values: labels.map((_, c) => 20 + (7 * s + 3 * c) % 17),
}));

function addChart(pptx, slide, kind) {
  const where = { x: 0.67, y: 0.5, w: 12, h: 6.5, title: "季度渠道表现", showTitle: true };
  const C = pptx.ChartType;
  switch (kind) {
    case 0: return slide.addChart(C.bar, series(3), { ...where, barDir: "col", showLegend: true });
    case 1: return slide.addChart(C.bar, series(3), { ...where, barDir: "bar", showLegend: true });
    case 2: return slide.addChart(C.bar, series(3), { ...where, barDir: "col", barGrouping: "stacked", showLegend: true });
    case 3: return slide.addChart(C.line, series(3), { ...where, showLegend: true });
    case 4: return slide.addChart(C.pie, series(1), { ...where, showLegend: true });
    case 5: return slide.addChart(C.doughnut, series(1), { ...where, showLegend: true });
    case 6: return slide.addChart(C.area, series(3), { ...where, showLegend: true });
    case 7: return slide.addChart(C.radar, series(3), { ...where, showLegend: true });
    default:
      return slide.addChart(C.scatter, [{ name: "X", values: [1, 2, 3, 4, 5, 6] },
        { name: "Series 1", values: [20, 27, 34, 24, 31, 21] }, { name: "Series 2", values: [23, 30, 20, 27, 34, 24] }],
        { ...where, showLegend: true });
  }
}

function buildDeck() {
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  for (let i = 0; i < 50; i++) addChart(pptx, pptx.addSlide(), i % 9);
  // write() stores every part uncompressed under Node.js; the engine deflates at level 6, and so does
  // stream({ compression: true }) through JSZip, so both sides do the same work.
  return pptx.stream({ compression: true });
}

(async () => {
  const rounds = Number(process.argv[2] || 5), iterations = Number(process.argv[3] || 10);
  for (let i = 0; i < 3; i++) await buildDeck();
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < iterations; i++) await buildDeck();
    times.push(Number(process.hrtime.bigint() - start) / 1e6 / iterations);
  }
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)].toFixed(3));
})();
