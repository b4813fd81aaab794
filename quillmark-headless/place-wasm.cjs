'use strict';
// Copies the two WebAssembly modules from the installed dependencies into wasm/, where the host looks
// for them: the spreadsheet formula engine and PDFium.
const fs = require('fs');
const path = require('path');

const here = __dirname;
const modules = [
  [require.resolve('@ironcalc/wasm/wasm_bg.wasm', {paths: [here]}), 'xlsx-sidecar.wasm'],
  [path.join(path.dirname(require.resolve('@hyzyla/pdfium', {paths: [here]})), 'pdfium.wasm'), 'pdfium.wasm'],
];
fs.mkdirSync(path.join(here, 'wasm'), {recursive: true});
for (const [from, name] of modules) {
  const to = path.join(here, 'wasm', name);
  const tmp = to + '.tmp';
  fs.copyFileSync(from, tmp);
  fs.renameSync(tmp, to);
}
