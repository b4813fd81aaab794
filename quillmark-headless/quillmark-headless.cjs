#!/usr/bin/env node
'use strict';
// The headless office engine: one subcommand per run, one JSON answer on standard output.
//   info | convert | create | docs | sheet | slides | pdf | merge | render | guide
// Reads and writes stay inside QUILLMARK_ALLOWED_ROOTS; outputs are written beside their target and
// renamed into place; an error is {"ok": false, "error": {"code", "message"}} with exit status 1.
// WebAssembly runs on the baseline compiler only. Optimising the formula and PDF engines' large
// functions as they get hot costs more memory than all the rest of a call (some 100 MiB over 10,000
// formulas) and, on a call of a second or two, more time than it saves; very long evaluations run about
// a third slower for it.
require('v8').setFlagsFromString('--liftoff-only');
const common = require('./lib/common.cjs');


const COMMANDS = {
  info: (a) => require('./lib/info.cjs').info(a),
  convert: (a) => require('./lib/convert.cjs').convert(a),
  create: (a) => create(a),
  docs: (a) => verb(a, 'docs', require('./lib/docs.cjs'), ['read', 'check', 'apply', 'compare']),
  sheet: (a) => verb(a, 'sheet', require('./lib/sheet.cjs'), ['read', 'check', 'apply', 'links']),
  slides: (a) => verb(a, 'slides', require('./lib/slides.cjs'), ['read', 'audit', 'apply']),
  pdf: (a) => verb(a, 'pdf', require('./lib/pdf.cjs'), ['read']),
  merge: (a) => require('./lib/merge.cjs').merge(a),
  render: (a) => require('./lib/render.cjs').render(a),
  guide: (a) => require('./lib/guide.cjs').guide(a),
};

function verb(args, command, module, verbs) {
  const name = args.positionals.shift();
  if (!name) common.fail('missing_argument', `${command} needs one of: ${verbs.join(', ')}`);
  if (!verbs.includes(name)) common.fail('unknown_command', `unknown ${command} command "${name}"; expected one of: ${verbs.join(', ')}`);
  return module[name](args);
}

function create(args) {
  const type = String(args.flags.type || '').trim();
  switch (type) {
    case 'docx': return require('./lib/docs-create.cjs').create(args);
    case 'xlsx': return require('./lib/sheet-create.cjs').create(args);
    case 'pdf': return require('./lib/convert.cjs').createPdf(args);
    case 'pptx': return require('./lib/slides-create.cjs').create(args);
    default: return common.fail('invalid_argument', `--type must be docx, xlsx, pdf or pptx, got "${type}"`);
  }
}

async function main() {
  const [command, ...rest] = process.argv.slice(2);
  if (!command) common.fail('missing_argument', `a subcommand is required: ${Object.keys(COMMANDS).join(', ')}`);
  const handler = COMMANDS[command];
  if (!handler) common.fail('unknown_command', `unknown subcommand "${command}"; expected one of: ${Object.keys(COMMANDS).join(', ')}`);
  const args = common.parseArgs(rest);
  const result = await handler(args);
  common.emit({ok: true, command: command, ...result});
}

const watchdog = setTimeout(() => {
  common.emitError(common.deadlineError());
  process.exit(1);
}, common.DEADLINE_MS);
watchdog.unref();

// The answer is out once emit() or emitError() returns (they write it whole to the descriptor), so the
// run ends then: a WebAssembly module or a library timer must not keep the process alive after it.
main().then(
  () => process.exit(),
  (e) => {
    common.emitError(e);
    process.exit();
  },
);
