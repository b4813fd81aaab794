'use strict';
// A new workbook of 199,000 rows is written whole: nothing in `create --type xlsx` may take the rows as
// one argument list.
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

test('a workbook of 199,000 rows is created', {skip: !installed && 'the pack is not installed'}, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'long-table-'));
  try {
    const rows = Array.from({length: 199000}, (_, i) => (i === 5 ? [i, 'x', true] : [i]));
    fs.writeFileSync(path.join(dir, 'rows.json'), JSON.stringify(rows));
    const answer = JSON.parse(execFileSync(process.execPath, ['--no-warnings', path.join(PACK, 'quillmark-headless.cjs'),
      'create', '--type', 'xlsx', '--from', path.join(dir, 'rows.json'), '--out', path.join(dir, 'long.xlsx'), '--json'],
    {env: {...process.env, QUILLMARK_ALLOWED_ROOTS: dir}}).toString());
    assert.deepStrictEqual(answer.sheets, [{name: 'Sheet1', rows: 199000, columns: 3}], JSON.stringify(answer));
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
