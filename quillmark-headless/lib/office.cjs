'use strict';
// Runs LibreOffice headless for one conversion: on a kept profile of the program's, in its own process
// group, with a time limit inside the engine's deadline, and the whole group killed on time-out.
// The source is copied into the scratch folder under a plain name first, so the file name of the
// result is known and nothing beside the source is touched.
//
// A profile LibreOffice has never started on costs seconds at every start (first-start set-up, and on a
// new profile a graphics self-test), so the profiles are prepared once and kept: QUILLMARK_OFFICE_PROFILE
// when the host names one (a folder in its private area), else a folder in the user's cache. Two
// LibreOffice instances on one profile do not both convert (the second hands its job to the first and
// leaves), so the folder holds a few slots and a conversion takes a free one; when all are taken it runs
// on a prepared profile in its scratch folder instead.
const fs = require('fs');
const os = require('os');
const net = require('net');
const path = require('path');
const crypto = require('crypto');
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

// Where LibreOffice is installed when no PATH folder has it.
const FIXED_SOFFICE = [
  '/usr/bin/soffice',
  '/usr/local/bin/soffice',
  '/opt/homebrew/bin/soffice',
  '/Applications/LibreOffice.app/Contents/MacOS/soffice',
  '/Applications/LibreOfficeDev.app/Contents/MacOS/soffice',
];

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch (_) {
    return false;
  }
}

// The soffice program: QUILLMARK_SOFFICE when set (the host resolved it, as its slide renders do), else
// OXVANTIS_SOFFICE, else the first soffice or libreoffice on PATH, else the usual install places. A
// setting that names nothing is an error, never silently replaced.
function sofficeProgram(what) {
  for (const setting of ['QUILLMARK_SOFFICE', 'OXVANTIS_SOFFICE']) {
    const configured = String(process.env[setting] || '').trim();
    if (configured === '') continue;
    if (!isFile(configured)) common.fail('libreoffice_missing', `LibreOffice is needed for ${what}: ${setting} names ${configured}, which does not exist; ${INSTALL_HINT}`);
    return configured;
  }
  const found = findInPath('soffice') || findInPath('libreoffice') || FIXED_SOFFICE.find(isFile);
  if (!found) common.fail('libreoffice_missing', `LibreOffice is needed for ${what}: ${INSTALL_HINT}`);
  return found;
}

// ---- the kept profile ----

// How many LibreOffice instances may run on kept profiles at once.
const KEPT_SLOTS = 4;

// What a profile gets before LibreOffice first starts on it. The last version it has seen is higher than
// any release, so no start counts as the first after an upgrade (which runs a graphics self-test of about
// four seconds before the document opens). Macros are off altogether: a converted document is anyone's,
// and none of its macros or event scripts may run.
const PROFILE_SETTINGS = [
  '<?xml version="1.0" encoding="UTF-8"?>',
  '<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">',
  '<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>99.9</value></prop></item>',
  '<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>',
  '<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>',
  '</oor:items>',
  '',
].join('\n');
const MACROS_OFF = /oor:name="DisableMacrosExecution"[^>]*>\s*<value>true<\/value>/;

// Makes `dir` (0700) when missing; an existing one must be a folder of its own (not a link) owned by
// this user, and a looser mode is tightened. Checked on the opened folder, so a link swapped in after
// the check is not what is tightened.
function ownFolder(dir) {
  try {
    fs.mkdirSync(dir, {mode: 0o700});
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
  const fd = fs.openSync(dir, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW);
  try {
    const st = fs.fstatSync(fd);
    if (st.uid !== process.geteuid()) throw new Error(`${dir} belongs to another user`);
    if ((st.mode & 0o7777) !== 0o700) fs.fchmodSync(fd, 0o700);
  } finally {
    fs.closeSync(fd);
  }
}

// Every folder above `dir` (a path without links) is this user's or the system's, and others may not
// rename what is in it: else someone else could put a profile of theirs in place of ours.
function checkAncestors(dir) {
  const euid = process.geteuid();
  for (let at = path.dirname(dir); ; at = path.dirname(at)) {
    const st = fs.lstatSync(at);
    if (!st.isDirectory()) throw new Error(`${at} is not a folder`);
    if (st.uid !== euid && st.uid !== 0) throw new Error(`${at} belongs to another user`);
    if ((st.mode & 0o022) !== 0 && (st.mode & 0o1000) === 0) throw new Error(`others may write in ${at}`);
    if (at === path.dirname(at)) return;
  }
}

// Gives a profile folder its settings when LibreOffice has not written its own, or when they lost the
// macro switch. The file is replaced whole, never written through a link.
function prepareProfile(folder) {
  ownFolder(folder);
  const user = path.join(folder, 'user');
  ownFolder(user);
  const settings = path.join(user, 'registrymodifications.xcu');
  try {
    const st = fs.lstatSync(settings);
    if (st.isFile() && MACROS_OFF.test(fs.readFileSync(settings, 'utf8'))) return;
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  const tmp = path.join(user, `.registrymodifications-${process.pid}-${crypto.randomBytes(6).toString('hex')}`);
  fs.writeFileSync(tmp, PROFILE_SETTINGS, {flag: 'wx', mode: 0o600});
  fs.renameSync(tmp, settings);
}

// The folder that holds the kept profiles, made and checked; null when there is none to use.
let keptRoot;
function keptProfileRoot() {
  if (keptRoot !== undefined) return keptRoot;
  keptRoot = null;
  let wanted = String(process.env.QUILLMARK_OFFICE_PROFILE || '').trim();
  if (wanted === '') {
    const cache = String(process.env.XDG_CACHE_HOME || '').trim() || (os.homedir() ? path.join(os.homedir(), '.cache') : '');
    if (!cache || !path.isAbsolute(cache)) return keptRoot;
    wanted = path.join(cache, 'oxvantis-quillmark', 'office-profile');
  }
  if (!path.isAbsolute(wanted)) return keptRoot;
  try {
    fs.mkdirSync(path.dirname(wanted), {recursive: true, mode: 0o700});
    const root = path.join(fs.realpathSync(path.dirname(wanted)), path.basename(wanted));
    checkAncestors(root);
    ownFolder(root);
    keptRoot = root;
  } catch (_) {
    // Not a place of our own: every conversion gets a prepared profile in its scratch folder.
  }
  return keptRoot;
}

// Holds slot `n` of `root`: a listening socket in Linux's abstract namespace, which only one process
// can hold and which goes with the last process that has it open (the kernel frees it however that
// process ends). Null when the slot is taken.
function holdSlot(root, n) {
  if (process.platform !== 'linux') return Promise.resolve(null);
  const digest = crypto.createHash('sha256').update(root).digest('hex').slice(0, 24);
  const name = `\0oxvantis-office-profile-${process.geteuid()}-${digest}-${n}`;
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({path: name, exclusive: true}, () => {
      server.unref();
      resolve(server);
    });
  });
}

// A profile for one conversion: a free kept slot, prepared when it is new, or a prepared profile in the
// scratch folder. `held` is the slot's socket (released by the caller), null for a scratch profile.
async function takeProfile() {
  const root = keptProfileRoot();
  if (root) {
    for (let n = 0; n < KEPT_SLOTS; n++) {
      const held = await holdSlot(root, n);
      if (!held) continue;
      const folder = path.join(root, `slot-${n}`);
      try {
        prepareProfile(folder);
        return {folder, held};
      } catch (_) {
        held.close();
      }
    }
  }
  const folder = path.join(common.scratchDir(), `lo-profile-${++runCount}`);
  prepareProfile(folder);
  return {folder, held: null};
}

// The descriptor of a held slot, handed to LibreOffice so the slot stays taken while any process of it
// still runs on the profile, also after this engine is gone.
function slotDescriptor(held) {
  const fd = held && held._handle && held._handle.fd;
  return Number.isInteger(fd) && fd > 2 ? fd : null;
}

let runCount = 0;

const children = new Set();
process.on('exit', () => {
  for (const pid of children) {
    try { process.kill(-pid, 'SIGKILL'); } catch (_) { /* already gone */ }
  }
});

// Runs soffice with `args` in its own process group, `keptFd` (when given) open in it as descriptor 3;
// resolves {code, signal, stderr, timedOut}.
function runGroup(program, args, timeoutMs, cwd, keptFd) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      const stdio = ['ignore', 'pipe', 'pipe'];
      if (keptFd !== null && keptFd !== undefined) stdio.push(keptFd);
      child = spawn(program, args, {cwd, detached: true, stdio, env: process.env});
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
  const {folder: profile, held} = await takeProfile();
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
    run = await runGroup(program, args, timeoutMs, job, slotDescriptor(held));
  } catch (e) {
    common.fail('libreoffice_missing', `LibreOffice is needed for ${what} but ${program} could not be started (${e.message}); ${INSTALL_HINT}`);
  } finally {
    if (held) held.close();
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

module.exports = {convertFile, sofficeProgram, keptProfileRoot, PROFILE_SETTINGS, INSTALL_HINT};
