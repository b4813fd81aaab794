'use strict';
// Runs LibreOffice headless for one conversion: its own profile in this run's scratch folder, its own
// process group, a time limit inside the engine's deadline, and the whole group killed on time-out.
// The source is copied into the scratch folder under a plain name first, so the file name of the
// result is known and nothing beside the source is touched.
const fs = require('fs');
const path = require('path');
const {spawn} = require('child_process');
const common = require('./common.cjs');

const INSTALL_HINT = 'apt-get install libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui';
// The engine gives up at its deadline (85 s after its start); LibreOffice must be done 10 s before it,
// so the answer can still say what happened.
const LIBREOFFICE_BUDGET_MS = common.DEADLINE_MS - 10000;

function findInPath(name) {
  for (const dir of String(process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      const st = fs.statSync(candidate);
      if (st.isFile()) {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      }
    } catch (_) {
      // not here
    }
  }
  return null;
}

// The soffice program: OXVANTIS_SOFFICE when set, else the first soffice on PATH.
function sofficeProgram(what) {
  const configured = process.env.OXVANTIS_SOFFICE;
  if (configured && configured.trim() !== '') {
    let ok = false;
    try {
      ok = fs.statSync(configured).isFile();
    } catch (_) {
      ok = false;
    }
    if (!ok) common.fail('libreoffice_missing', `LibreOffice is needed for ${what}: OXVANTIS_SOFFICE names ${configured}, which does not exist; ${INSTALL_HINT}`);
    return configured;
  }
  const found = findInPath('soffice') || findInPath('libreoffice');
  if (!found) common.fail('libreoffice_missing', `LibreOffice is needed for ${what}: ${INSTALL_HINT}`);
  return found;
}

const children = new Set();
process.on('exit', () => {
  for (const pid of children) {
    try { process.kill(-pid, 'SIGKILL'); } catch (_) { /* already gone */ }
  }
});

// Runs soffice with `args` in its own process group; resolves {code, signal, stderr, timedOut}.
function runGroup(program, args, timeoutMs, cwd) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(program, args, {cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe'], env: process.env});
    } catch (e) {
      reject(e);
      return;
    }
    let stderr = '';
    let timedOut = false;
    const keep = (chunk) => {
      if (stderr.length < 8192) stderr += chunk.toString();
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    child.on('error', (e) => {
      clearTimeout(timer);
      if (child.pid) children.delete(child.pid);
      reject(e);
    });
    if (child.pid) children.add(child.pid);
    const timer = setTimeout(() => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    }, timeoutMs);
    let done = false;
    const finish = (code, signal) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      // Helpers LibreOffice may have left in the group go with it.
      try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* none left */ }
      children.delete(child.pid);
      child.stdout.destroy();
      child.stderr.destroy();
      resolve({code, signal, stderr, timedOut});
    };
    child.on('close', finish);
    // A helper outside the group could hold the pipes open: the exit of soffice itself is enough.
    child.on('exit', (code, signal) => setTimeout(() => finish(code, signal), 2000).unref());
  });
}

let runCount = 0;

// Converts `input` with LibreOffice. `target` is the --convert-to value ("pdf", "docx:MS Word 2007 XML",
// ...), `ext` the extension of the result, `sourceExt` the extension the copy of the source gets (it
// tells LibreOffice what it reads), `infilter` an optional import filter, `what` names the job in
// errors. Returns the path of the result inside the scratch folder.
async function convertFile({input, target, ext, sourceExt, infilter, what}) {
  const program = sofficeProgram(what);
  const scratch = common.scratchDir();
  const job = path.join(scratch, `lo-job-${++runCount}`);
  const inDir = path.join(job, 'in');
  const outDir = path.join(job, 'out');
  fs.mkdirSync(inDir, {recursive: true});
  fs.mkdirSync(outDir, {recursive: true});
  const source = path.join(inDir, `source.${sourceExt || (path.extname(input).slice(1) || 'bin')}`);
  fs.copyFileSync(input, source);
  const profile = path.join(scratch, 'lo-profile');
  const args = [
    '--headless', '--norestore', '--nolockcheck', '--nologo', '--nodefault',
    `-env:UserInstallation=file://${profile.split(path.sep).map(encodeURIComponent).join('/')}`,
  ];
  if (infilter) args.push(`--infilter=${infilter}`);
  args.push('--convert-to', target, '--outdir', outDir, source);
  const elapsed = process.uptime() * 1000;
  const timeoutMs = Math.max(1000, LIBREOFFICE_BUDGET_MS - elapsed);
  let run;
  try {
    run = await runGroup(program, args, timeoutMs, job);
  } catch (e) {
    common.fail('libreoffice_missing', `LibreOffice is needed for ${what} but ${program} could not be started (${e.message}); ${INSTALL_HINT}`);
  }
  if (run.timedOut) common.fail('timeout', `LibreOffice did not finish ${what} within ${Math.round(timeoutMs / 1000)} s and was stopped`);
  // A sheet exported on its own is named "source-<sheet>.<ext>"; there is only ever one result.
  const made = fs.readdirSync(outDir).filter((name) => name.startsWith('source') && name.endsWith(`.${ext}`));
  const result = path.join(outDir, made.includes(`source.${ext}`) ? `source.${ext}` : (made[0] || `source.${ext}`));
  let size = 0;
  try {
    size = fs.statSync(result).size;
  } catch (_) {
    size = 0;
  }
  if (!size) {
    const detail = run.stderr.trim().split('\n').filter(Boolean).slice(-3).join(' ').slice(0, 500);
    common.fail('conversion_failed', `LibreOffice produced nothing for ${what}${detail ? `: ${detail}` : ` (exit ${run.code === null ? run.signal : run.code})`}`);
  }
  return result;
}

module.exports = {convertFile, sofficeProgram, INSTALL_HINT};
