'use strict';
// Shared plumbing of the engine: arguments, errors, the allowed folders, bounded reads, atomic writes,
// OOXML packages opened with limits, XML without DTDs, and the one JSON answer on standard output.
const fs = require('fs');
const path = require('path');

// An engine process must stay well inside the memory its host allows it (1 GiB resident; the host ends
// it above that). The sizes below are what the work they imply can afford within it: a package is held
// inflated while it is edited and written back, an XML part parsed into a tree costs some 30 times its
// size, and each WebAssembly module gets a memory of its own that cannot grow past its cap.
const LIMITS = {
  inputBytes: 200 * 1024 * 1024,      // a source file larger than this is refused
  packageEntries: 20000,              // parts in one OOXML/ZIP package
  packageBytes: 256 * 1024 * 1024,    // declared uncompressed size of all parts together
  partBytes: 256 * 1024 * 1024,       // declared uncompressed size of one part
  xmlPartBytes: 16 * 1024 * 1024,     // one XML part (.xml, .rels, .vml), which is parsed whole
  sheetPartBytes: 32 * 1024 * 1024,   // one worksheet, read by a streaming parser into cells
  xmlBytes: 48 * 1024 * 1024,         // the XML parts one call parses, together
  ratio: 200,                         // uncompressed : compressed, per part larger than 1 MiB
  pdfStreamBytes: 128 * 1024 * 1024,  // one stream of a PDF, decoded through all its filters
  pdfBytes: 1024 * 1024 * 1024,       // all streams of a PDF together, decoded
  pdfObjects: 2000000,                // objects of a PDF looked at by the stream count
  pdfiumMemoryBytes: 512 * 1024 * 1024,   // the PDF engine's WebAssembly memory
  formulaMemoryBytes: 512 * 1024 * 1024,  // the formula engine's WebAssembly memory
  answerBytes: 1900 * 1024,           // the answer must fit the host's 2 MiB cap
};

// Namespaces and the XML declaration of the OOXML parts the engine writes.
const OOXML = {
  XML_HEAD: '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n',
  W: 'http://schemas.openxmlformats.org/wordprocessingml/2006/main',
  R: 'http://schemas.openxmlformats.org/officeDocument/2006/relationships',
  PKG_REL: 'http://schemas.openxmlformats.org/package/2006/relationships',
  CT: 'http://schemas.openxmlformats.org/package/2006/content-types',
};

class EngineError extends Error {
  constructor(code, message, details) {
    super(message);
    this.code = code;
    if (details !== undefined) this.details = details;
  }
}

// The length of the longest row of a table, at least `least` (spreading the rows into Math.max overflows
// the stack for a long table).
function widestRow(rows, least = 0) {
  let n = least;
  for (const r of rows) if (r.length > n) n = r.length;
  return n;
}

function fail(code, message, details) {
  throw new EngineError(code, message, details);
}

// Flags that stand alone; every other "--name" takes the next argument as its value.
const BOOLEAN_FLAGS = new Set([
  'json', 'html', 'full', 'comments', 'revisions', 'styles', 'header-footer', 'sections', 'fields', 'notes',
  'properties', 'stats', 'formats', 'layouts', 'index', 'track', 'dry-run', 'best-effort', 'stop-on-error',
  'force', 'header', 'strict', 'grid', 'update',
]);

// {positionals: [...], flags: {name: value|true}}; a value flag without its value is refused.
function parseArgs(argv) {
  const positionals = [];
  const flags = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg.startsWith('--') && arg.length > 2) {
      const name = arg.slice(2);
      if (BOOLEAN_FLAGS.has(name)) {
        flags[name] = true;
      } else {
        if (i + 1 >= argv.length) fail('missing_value', `option --${name} needs a value`);
        flags[name] = argv[++i];
      }
    } else {
      positionals.push(arg);
    }
  }
  return {positionals, flags};
}

function intFlag(flags, name, fallback, {min = 0, max = Number.MAX_SAFE_INTEGER} = {}) {
  if (flags[name] === undefined) return fallback;
  const text = String(flags[name]).trim();
  if (!/^-?\d+$/.test(text)) fail('invalid_argument', `--${name} must be a whole number, got "${flags[name]}"`);
  const n = Number(text);
  if (n < min || n > max) fail('invalid_argument', `--${name} must be between ${min} and ${max}, got ${n}`);
  return n;
}

// ---- the allowed folders ----

// The folder relative paths are given from: the one the host names (its workspace; the engine itself
// runs in a folder of the host's own), else the working folder.
function workingFolder() {
  const named = String(process.env.QUILLMARK_WORKING_DIR || '');
  return named !== '' && path.isAbsolute(named) ? named : process.cwd();
}

function allowedRoots() {
  const raw = process.env.QUILLMARK_ALLOWED_ROOTS;
  const list = raw ? raw.split(path.delimiter).filter(Boolean) : [workingFolder()];
  const roots = [];
  for (const root of list) {
    try {
      roots.push(fs.realpathSync(root));
    } catch (_) {
      // a root that does not exist admits nothing
    }
  }
  return roots;
}

function insideRoots(real, roots) {
  return roots.some((root) => real === root || real.startsWith(root.endsWith(path.sep) ? root : root + path.sep));
}

function rootsText(roots) {
  return roots.length ? roots.join(', ') : '(none)';
}

// A file to read: it must exist, be a regular file (links followed) and lie inside an allowed folder
// once every link is resolved. Returns the resolved path.
function inputPath(given, what = 'input') {
  if (typeof given !== 'string' || given.trim() === '') fail('missing_argument', `the ${what} file is required`);
  const abs = path.resolve(workingFolder(), given);
  let real;
  try {
    real = fs.realpathSync(abs);
  } catch (e) {
    fail('not_found', `${what} file not found: ${given}`);
  }
  const roots = allowedRoots();
  if (!insideRoots(real, roots)) {
    fail('path_not_allowed', `${given} is outside the allowed folders (${rootsText(roots)})`);
  }
  const stat = fs.statSync(real);
  if (!stat.isFile()) fail('not_a_file', `${given} is not a regular file`);
  if (stat.size > LIMITS.inputBytes) {
    fail('file_too_large', `${given} is ${stat.size} bytes; the engine reads at most ${LIMITS.inputBytes}`);
  }
  return real;
}

// A file to write: its folder must exist inside an allowed folder (links resolved); an existing file
// there must be a regular file, and is replaced only with `force`. A link at the output is refused, so
// the write can never land outside through it. Returns the resolved path.
function outputPath(given, {force = false, allowExisting = false} = {}) {
  if (typeof given !== 'string' || given.trim() === '') fail('missing_argument', 'the output path (--out) is required');
  const abs = path.resolve(workingFolder(), given);
  let dir;
  try {
    dir = fs.realpathSync(path.dirname(abs));
  } catch (_) {
    fail('not_found', `the folder of ${given} does not exist`);
  }
  const roots = allowedRoots();
  const real = path.join(dir, path.basename(abs));
  if (!insideRoots(real, roots)) {
    fail('path_not_allowed', `${given} is outside the allowed folders (${rootsText(roots)})`);
  }
  let stat = null;
  try {
    stat = fs.lstatSync(real);
  } catch (_) {
    stat = null;
  }
  if (stat) {
    if (stat.isSymbolicLink()) fail('path_not_allowed', `${given} is a symbolic link; the engine does not write through links`);
    if (!stat.isFile()) fail('not_a_file', `${given} exists and is not a regular file`);
    if (!force && !allowExisting) fail('output_exists', `${given} already exists; pass --force to replace it`);
  }
  return real;
}

// A folder to write into (created when missing), inside an allowed folder.
function outputDir(given) {
  if (typeof given !== 'string' || given.trim() === '') fail('missing_argument', 'the output folder (--out) is required');
  const abs = path.resolve(workingFolder(), given);
  const roots = allowedRoots();
  // The nearest folder that exists, links resolved, must lie inside; only then is anything created.
  let existing = abs;
  const missing = [];
  while (!fs.existsSync(existing) && path.dirname(existing) !== existing) {
    missing.unshift(path.basename(existing));
    existing = path.dirname(existing);
  }
  const planned = path.join(fs.realpathSync(existing), ...missing);
  if (!insideRoots(planned, roots)) fail('path_not_allowed', `${given} is outside the allowed folders (${rootsText(roots)})`);
  fs.mkdirSync(planned, {recursive: true});
  const real = fs.realpathSync(planned);
  if (!insideRoots(real, roots)) fail('path_not_allowed', `${given} is outside the allowed folders (${rootsText(roots)})`);
  if (!fs.statSync(real).isDirectory()) fail('not_a_folder', `${given} is not a folder`);
  return real;
}

// What a file was when it was read: device, inode, size and modification time (nanoseconds). Any
// rename over it or any write into it changes one of them.
function identityOf(stat) {
  return {dev: stat.dev, ino: stat.ino, size: stat.size, mtimeNs: stat.mtimeNs};
}

function sameIdentity(a, b) {
  return a.dev === b.dev && a.ino === b.ino && a.size === b.size && a.mtimeNs === b.mtimeNs;
}

function sleepMs(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

const LOCK_WAIT_MS = 15000;
const LOCK_STALE_MS = 120000; // longer than any engine run may last

// The host stops a run after 90 s; the engine gives up a little earlier with an answer of its own. The
// timer of the entry script cannot fire while a loop runs, so loops that may wait check it themselves.
const DEADLINE_MS = Number(process.env.QUILLMARK_DEADLINE_MS) > 0 ? Number(process.env.QUILLMARK_DEADLINE_MS) : 85000;
const STARTED_AT = Date.now();

function deadlineError() {
  return new EngineError('timeout', `the engine stopped after ${Math.round(DEADLINE_MS / 1000)} s without finishing; try a smaller range or file`);
}

function checkDeadline() {
  if (Date.now() - STARTED_AT > DEADLINE_MS) throw deadlineError();
}

// What a path that is not a regular file is, for messages.
function fileKind(stat) {
  if (stat.isSymbolicLink()) return 'symbolic link';
  if (stat.isDirectory()) return 'folder';
  if (stat.isFIFO()) return 'named pipe';
  if (stat.isSocket()) return 'socket';
  return 'special file';
}

// The process id a lock file holds, read without following a link and without blocking on a pipe;
// NaN when it holds none.
function lockHolder(lock) {
  const {O_RDONLY, O_NOFOLLOW, O_NONBLOCK} = fs.constants;
  const fd = fs.openSync(lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  try {
    const buffer = Buffer.alloc(32);
    const n = fs.readSync(fd, buffer, 0, buffer.length, 0);
    return Number.parseInt(buffer.toString('latin1', 0, n), 10);
  } finally {
    fs.closeSync(fd);
  }
}

// Takes the writers' lock of `target`: a file beside it, created exclusively, holding this process's
// id. A lock left by a process that is gone (or older than any run may be) is taken over; anything else
// at the lock's path (a link, a folder, a pipe) is refused at once, since no writer made it. Returns the
// release function.
function lockFor(target) {
  const lock = path.join(path.dirname(target), `.${path.basename(target)}.quillmark-lock`);
  const {O_WRONLY, O_CREAT, O_EXCL, O_NOFOLLOW} = fs.constants;
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (let first = true; ; first = false) {
    if (!first) {
      checkDeadline();
      if (Date.now() > deadline) {
        fail('file_locked', `${path.basename(target)} is being written by another process (pid in ${path.basename(lock)}); try again`);
      }
      sleepMs(10 + Math.floor(Math.random() * 20));
    }
    try {
      const fd = fs.openSync(lock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o644);
      fs.writeSync(fd, String(process.pid));
      fs.closeSync(fd);
      return () => {
        try { fs.unlinkSync(lock); } catch (_) { /* already gone */ }
      };
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    let seen;
    try {
      seen = fs.lstatSync(lock);
    } catch (_) {
      continue; // released meanwhile
    }
    if (!seen.isFile()) {
      fail('lock_path_invalid', `${path.basename(lock)} beside ${path.basename(target)} is a ${fileKind(seen)}, not a writers' lock; nothing was written. Remove it and try again`);
    }
    let stale = false;
    try {
      const pid = lockHolder(lock);
      const young = Date.now() - seen.mtimeMs < 2000;
      stale = (Number.isInteger(pid) && pid > 0 ? !processAlive(pid) : !young) || Date.now() - seen.mtimeMs > LOCK_STALE_MS;
    } catch (_) {
      continue; // released or replaced meanwhile: looked at again
    }
    if (stale) {
      try {
        const now = fs.lstatSync(lock);
        if (now.isFile() && now.ino === seen.ino && now.mtimeMs === seen.mtimeMs) fs.unlinkSync(lock);
      } catch (_) { /* someone else took it over */ }
    }
  }
}

// The host may end a run that overstays (a kill leaves no chance to clean up): each temporary file or
// folder is listed in the journal it names before it is made, and the host removes what a killed run
// left.
function journalTemp(kind, name) {
  const journal = process.env.QUILLMARK_TEMP_JOURNAL;
  if (!journal) return;
  try {
    fs.appendFileSync(journal, `${kind} ${name}\n`);
  } catch (_) { /* the host then finds nothing to remove */ }
}

// Writes the whole content beside the target, syncs it and renames it over the target: a reader never
// sees half a file, and a failure leaves the old file as it was. `expected` is the identity of the
// target as this call read it (an edit in place): under the writers' lock the target must still be
// that file, or nothing is written and "changed_by_another_writer" is raised.
function writeAtomic(target, data, expected) {
  const tmp = path.join(path.dirname(target), `.${path.basename(target)}.${process.pid}.${require('crypto').randomBytes(4).toString('hex')}.tmp`);
  let fd = null;
  let release = null;
  try {
    journalTemp('file', tmp);
    fd = fs.openSync(tmp, 'wx', 0o644);
    const buffer = Buffer.isBuffer(data) ? data : Buffer.from(data);
    let offset = 0;
    while (offset < buffer.length) offset += fs.writeSync(fd, buffer, offset, buffer.length - offset);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = null;
    if (expected) {
      release = lockFor(target);
      let now = null;
      try {
        now = identityOf(fs.statSync(target, {bigint: true}));
      } catch (_) {
        now = null;
      }
      if (!now || !sameIdentity(now, expected)) {
        fail('changed_by_another_writer', `${path.basename(target)} was changed by another writer since it was read; nothing was written`);
      }
    }
    fs.renameSync(tmp, target);
  } catch (e) {
    if (fd !== null) fs.closeSync(fd);
    try { fs.unlinkSync(tmp); } catch (_) { /* already gone */ }
    throw e;
  } finally {
    if (release) release();
  }
  return fs.statSync(target).size;
}

// A temporary folder of this call, removed at exit.
let scratch = null;
function scratchDir() {
  if (!scratch) {
    scratch = fs.mkdtempSync(path.join(require('os').tmpdir(), 'quillmark-'));
    journalTemp('dir', scratch);
    process.on('exit', () => {
      try { fs.rmSync(scratch, {recursive: true, force: true}); } catch (_) { /* best effort */ }
    });
  }
  return scratch;
}

// ---- packages and XML ----

// Identities of the files this call has read, by path: the first read of a path counts.
const readIdentities = new Map();

// The whole file, read through one descriptor whose identity is kept for readIdentity().
function readBounded(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const stat = fs.fstatSync(fd, {bigint: true});
    if (stat.size > BigInt(LIMITS.inputBytes)) {
      fail('file_too_large', `${path.basename(file)} is ${stat.size} bytes; the engine reads at most ${LIMITS.inputBytes}`);
    }
    const bytes = fs.readFileSync(fd);
    if (!readIdentities.has(file)) readIdentities.set(file, identityOf(stat));
    return bytes;
  } finally {
    fs.closeSync(fd);
  }
}

// The identity `file` had when this call first read it through readBounded(), or undefined. Hand it
// to writeAtomic() when writing that file in place.
function readIdentity(file) {
  return readIdentities.get(file);
}

// Parts that are parsed as XML, whole.
function isXmlPart(name) {
  return /\.(xml|rels|vml)$/i.test(name);
}

// Worksheets are read into cells by a streaming parser, which costs less per byte than a tree.
function xmlPartLimit(name) {
  return /^xl\/worksheets\/[^/]+\.xml$/i.test(name) ? LIMITS.sheetPartBytes : LIMITS.xmlPartBytes;
}

function mib(bytes) {
  return `${Math.round(bytes / (1024 * 1024))} MiB`;
}

// jszip, naming every entry by the name its central directory header gives it. Left alone, jszip takes
// the name from an entry's Unicode Path extra field when the UTF-8 flag is off; office applications,
// python's zipfile and the program's own package reader go by the header, so a package whose two names
// disagree would show the engine other parts than the user sees, and an edit would write those. The
// workbook library loads packages through this same jszip, after openPackage(), and so reads the same
// names.
let headerNamedZip = null;
function jszip() {
  if (!headerNamedZip) {
    require('jszip/lib/zipEntry').prototype.findExtraFieldUnicodePath = function headerNameOnly() {
      return null;
    };
    headerNamedZip = require('jszip');
  }
  return headerNamedZip;
}

// A name as a message quotes it.
function quotedName(name) {
  return JSON.stringify(name.length > 512 ? `${name.slice(0, 512)}...` : name);
}

// Reads the package's central directory as jszip will and makes sure that loading keeps every entry
// under its own name: the directory's entry count matches the records it holds, no name repeats (also
// when only ASCII letter case differs, as part names compare in a package), and no name is one jszip
// would file under another (with a "." or ".." component, or an empty one inside). Returns the number
// of entries.
function checkDirectory(data, file) {
  const ZipEntries = require('jszip/lib/zipEntries');
  const {resolve} = require('jszip/lib/utils');
  const directory = new ZipEntries({decodeFileName: require('jszip/lib/utf8').utf8decode});
  try {
    directory.load(data);
  } catch (e) {
    fail('damaged_file', `${path.basename(file)} is not a readable package: ${e.message}`);
  }
  const entries = directory.files;
  if (directory.centralDirRecords !== entries.length) {
    fail('damaged_file', `the directory of ${path.basename(file)} counts ${directory.centralDirRecords} entries but holds ${entries.length}; the package is refused`);
  }
  if (entries.length > LIMITS.packageEntries) fail('package_too_large', `${path.basename(file)} has ${entries.length} parts; at most ${LIMITS.packageEntries} are read`);
  const seen = new Map();
  for (const entry of entries) {
    const name = entry.fileNameStr;
    if (resolve(name) !== name) {
      fail('unsafe_part_name', `${path.basename(file)} has an entry named ${quotedName(name)}, which is no plain part name; the package is refused`);
    }
    const folded = name.replace(/[A-Z]/g, (c) => c.toLowerCase());
    const earlier = seen.get(folded);
    if (earlier !== undefined) {
      const both = earlier === name ? `the entry ${quotedName(name)} twice` : `the entries ${quotedName(earlier)} and ${quotedName(name)}, which differ only in letter case`;
      fail('duplicate_part', `${path.basename(file)} holds ${both}; the package is refused`);
    }
    seen.set(folded, name);
  }
  return entries.length;
}

// The XML one call parses is held to LIMITS.xmlBytes together, and each part to its own limit,
// counting the parts the call parses and no others: readPart() charges a part when it first reads it.
// The workbook library parses every workbook part it knows when it loads a workbook, past readPart(),
// so those are charged when a workbook is opened. Parts that are only carried over (a custom XML data
// store, say) are never charged; like every part they are inflated once, counted, within the
// package's budgets.
const xmlBudgets = new WeakMap();

function parsedOnLoad(name, workbook) {
  return workbook && isXmlPart(name) && (/^xl\//i.test(name) || /^(_rels\/\.rels|docProps\/(app|core)\.xml)$/i.test(name));
}

function checkXmlPartSize(name, size, file) {
  const most = xmlPartLimit(name);
  if (size > most) {
    fail('package_too_large', `part ${name} of ${path.basename(file)} is ${size} bytes of XML; at most ${most} bytes (${mib(most)}) are parsed in one part`);
  }
}

function chargeXml(zip, name, size) {
  const budget = xmlBudgets.get(zip);
  if (!budget || budget.charged.has(name)) return;
  checkXmlPartSize(name, size, budget.file);
  if (budget.bytes + size > LIMITS.xmlBytes) {
    fail('package_too_large', `with ${name}, the XML this call parses in ${path.basename(budget.file)} would come to ${budget.bytes + size} bytes; at most ${LIMITS.xmlBytes} bytes (${mib(LIMITS.xmlBytes)}) are parsed`);
  }
  budget.bytes += size;
  budget.charged.add(name);
}

// Inflates every entry of a loaded package once, counting, within the running budget of the limits,
// so that nothing reads more than the budget later whatever the directory says; a part that inflates
// to another size than its directory declares is refused as damaged. A refusal names the limit that
// was reached: the part's own or the package's.
async function checkInflation(zip, file, charged = new Set()) {
  const {inflatedSize} = require('./zip-read.cjs');
  let total = 0;
  for (const name of Object.keys(zip.files)) {
    const entry = zip.files[name];
    const d = entry._data;
    if (entry.dir || !d || !d.compression) continue;
    const declared = d.uncompressedSize || 0;
    const own = charged.has(name) ? xmlPartLimit(name) : LIMITS.partBytes;
    const left = LIMITS.packageBytes - total;
    const limit = Math.min(own, left);
    let result;
    if (d.compression.magic === '\x00\x00') {
      result = {bytes: d.compressedSize, over: d.compressedSize > limit, error: null};
    } else {
      result = await inflatedSize(d.compressedContent, declared, limit);
    }
    if (result.over) {
      if (own <= left) {
        fail('package_too_large', `part ${name} of ${path.basename(file)} inflates past ${own} bytes (${mib(own)}), the most one part may hold (its directory says ${declared}); the package is refused`);
      }
      fail('package_too_large', `the parts of ${path.basename(file)} inflate past ${LIMITS.packageBytes} bytes (${mib(LIMITS.packageBytes)}) together, the most a package may hold, at part ${name} (its directory says ${declared}); the package is refused`);
    }
    if (result.error) fail('damaged_file', `part ${name} of ${path.basename(file)} cannot be inflated: ${result.error.message}`);
    if (result.bytes !== declared) {
      fail('damaged_file', `part ${name} of ${path.basename(file)} inflates to ${result.bytes} bytes, not the ${declared} its directory declares`);
    }
    total += result.bytes;
  }
}

// Opens an OOXML (or any ZIP) package after checking its central directory against the limits: too
// many parts, a part or the whole too large once inflated, a suspicious ratio, or names that would not
// each keep their own entry is refused before anything is inflated. Then every part is inflated once
// within the budget (and thrown away), so a directory that understates a part cannot make a later read
// unbounded. An encrypted Office file (an OLE container) is named as such. Hand bytes read elsewhere
// only when they came from readBounded().
async function openPackage(file, bytes) {
  const JSZip = jszip();
  const data = bytes || readBounded(file);
  if (data.length >= 8 && data.readUInt32LE(0) === 0xe011cfd0 && data.readUInt32LE(4) === 0xe11ab1a1) {
    fail('encrypted_or_legacy', `${path.basename(file)} is an encrypted or legacy binary Office file; save it unencrypted in the OOXML format first`);
  }
  const count = checkDirectory(data, file);
  let zip;
  try {
    zip = await JSZip.loadAsync(data, {checkCRC32: false, createFolders: false});
  } catch (e) {
    fail('damaged_file', `${path.basename(file)} is not a readable package: ${e.message}`);
  }
  const names = Object.keys(zip.files);
  if (names.length !== count) {
    fail('damaged_file', `${path.basename(file)} lists ${count} entries but ${names.length} could be loaded under their names; the package is refused`);
  }
  const workbook = Boolean(zip.file('xl/workbook.xml'));
  const charged = new Set();
  let total = 0;
  let xml = 0;
  for (const name of names) {
    const entry = zip.files[name];
    const d = entry._data || {};
    const size = d.uncompressedSize || 0;
    const packed = d.compressedSize || 0;
    total += size;
    if (size > LIMITS.partBytes) fail('package_too_large', `part ${name} inflates to ${size} bytes; at most ${LIMITS.partBytes}`);
    if (size > 1024 * 1024 && packed > 0 && size / packed > LIMITS.ratio) {
      fail('package_bomb', `part ${name} inflates ${Math.round(size / packed)} times its size; the package is refused`);
    }
    if (parsedOnLoad(name, workbook)) {
      checkXmlPartSize(name, size, file);
      xml += size;
      charged.add(name);
    }
  }
  if (total > LIMITS.packageBytes) {
    fail('package_too_large', `${path.basename(file)} inflates to ${total} bytes; at most ${LIMITS.packageBytes} bytes (${mib(LIMITS.packageBytes)}) are read`);
  }
  if (xml > LIMITS.xmlBytes) {
    fail('package_too_large', `the XML parts of ${path.basename(file)} hold ${xml} bytes; at most ${LIMITS.xmlBytes} bytes (${mib(LIMITS.xmlBytes)}) are parsed`);
  }
  await checkInflation(zip, file, charged);
  xmlBudgets.set(zip, {file, bytes: xml, charged});
  return zip;
}

// The text at the head of an XML part, decoded from UTF-8 or UTF-16 as its byte-order mark says.
function xmlHead(bytes) {
  const head = Buffer.from(bytes.buffer, bytes.byteOffset, Math.min(bytes.length, 65536));
  if (head[0] === 0xff && head[1] === 0xfe) return head.toString('utf16le');
  if (head[0] === 0xfe && head[1] === 0xff) {
    const swapped = Buffer.from(head.subarray(0, head.length - (head.length % 2)));
    return swapped.swap16().toString('utf16le');
  }
  return head.toString('utf8');
}

// The first `n` bytes (or fewer) of an entry, inflating no more of it than that.
async function entryHead(entry, n) {
  const d = entry._data;
  if (d && d.compression && d.compressedContent) {
    if (d.compression.magic === '\x00\x00') return d.compressedContent.subarray(0, n);
    return require('./zip-read.cjs').inflatedHead(d.compressedContent, n);
  }
  return (await entry.async('uint8array')).subarray(0, n);
}

// Refuses a package any of whose XML parts declares a DTD, before a library that would honour it reads
// the parts. A declaration stands before the root element, so the head of each part is enough.
async function refuseDtds(zip) {
  for (const name of Object.keys(zip.files)) {
    const entry = zip.files[name];
    if (entry.dir || !/\.(xml|rels|vml)$/i.test(name)) continue;
    const head = xmlHead(await entryHead(entry, 65536));
    if (/<!DOCTYPE/i.test(head)) fail('xml_dtd_refused', `${name} declares a DTD or entities; refused`);
  }
}

// XML text without the UTF-8 byte-order mark it may start with: the mark is no character of the
// document, and the parser would take the declaration after it for a misplaced processing instruction.
function withoutBom(text) {
  return typeof text === 'string' && text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

// The text of an XML part's bytes, decoded from UTF-8 or UTF-16 as its byte-order mark says, without
// the mark. A UTF-16 part's declaration is made to say UTF-8: the text is written back as UTF-8.
function xmlText(bytes) {
  if (bytes.length >= 2 && ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff))) {
    const even = Buffer.from(bytes.subarray(2, bytes.length - (bytes.length % 2)));
    const text = (bytes[0] === 0xfe ? even.swap16() : even).toString('utf16le');
    return text.replace(/^(<\?xml\b[^>]*?\bencoding\s*=\s*)(["'])UTF-16(?:LE|BE)?\2/i, '$1$2UTF-8$2');
  }
  return withoutBom(bytes.toString('utf8'));
}

// A part's text (null when the package has none), its XML charged to the call's budget before it is
// inflated.
async function readPart(zip, name) {
  const entry = zip.file(name);
  if (!entry) return null;
  const declared = entry._data && entry._data.compression ? entry._data.uncompressedSize : null;
  if (isXmlPart(name) && declared !== null) chargeXml(zip, name, declared || 0);
  const bytes = await entry.async('nodebuffer');
  if (isXmlPart(name) && declared === null) chargeXml(zip, name, bytes.length);
  const text = xmlText(bytes);
  if (isXmlPart(name)) refuseDtd(text, name);
  return text;
}

// Refuses a document type declaration or an entity declaration: the first would stand before the root
// element, the second anywhere inside one. Readers that scan a part's text without parsing it whole
// rely on readPart() for this.
function refuseDtd(text, name) {
  if (/<!DOCTYPE/i.test(text.slice(0, 4096)) || /<!ENTITY/i.test(text)) fail('xml_dtd_refused', `${name} declares a DTD or entities; refused`);
}

// Parses XML refusing document type declarations (entity expansion).
function parseXml(text, name = 'part') {
  const {DOMParser} = require('@xmldom/xmldom');
  text = withoutBom(text);
  // A tree costs many times the text; what arrives here from elsewhere than a checked package is held
  // to the same size.
  if (text.length > LIMITS.xmlPartBytes) {
    fail('xml_too_large', `${name} is ${text.length} characters of XML; at most ${LIMITS.xmlPartBytes} (${mib(LIMITS.xmlPartBytes)}) are parsed`);
  }
  refuseDtd(text, name);
  const errors = [];
  const doc = new DOMParser({onError: (level, msg) => { if (level !== 'warning') errors.push(msg); }}).parseFromString(text, 'application/xml');
  if (errors.length) fail('damaged_file', `${name} is not well-formed XML: ${errors[0]}`);
  return doc;
}

function serializeXml(doc) {
  const {XMLSerializer} = require('@xmldom/xmldom');
  return new XMLSerializer().serializeToString(doc);
}

// Elements below `node` (any depth) with the qualified name `qname`, e.g. "w:p".
function elements(node, qname) {
  return Array.from(node.getElementsByTagName(qname));
}

// ---- spreadsheet columns ----

// 1 → "A", 27 → "AA".
function colName(n) {
  let s = '';
  while (n > 0) {
    const m = (n - 1) % 26;
    s = String.fromCharCode(65 + m) + s;
    n = Math.floor((n - 1) / 26);
  }
  return s;
}

// "A" → 1, "aa" → 27.
function colNumber(letters) {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n;
}

// ---- the answer ----

let answered = false;

// Standard output as the answer leaves by it: written here whole, before anything may end the process.
// A stream write to a pipe that is full is finished later by the event loop, and process.exit() drops
// what is still queued; so the answer goes straight to the descriptor, through partial writes and, when
// the descriptor was left non-blocking, through a full pipe by waiting for the reader (not spinning).
const outWait = new Int32Array(new SharedArrayBuffer(4));
function writeAnswer(text) {
  const bytes = Buffer.from(text + '\n', 'utf8');
  let at = 0;
  let pause = 1;
  while (at < bytes.length) {
    try {
      at += fs.writeSync(1, bytes, at, bytes.length - at);
      pause = 1;
    } catch (e) {
      if (e.code === 'EAGAIN' || e.code === 'EWOULDBLOCK') {
        Atomics.wait(outWait, 0, 0, pause);
        pause = Math.min(pause * 2, 50);
      } else if (e.code !== 'EINTR') {
        return; // no reader is left: nobody can receive the rest
      }
    }
  }
}

function emit(value) {
  if (answered) return;
  answered = true;
  const text = JSON.stringify(value);
  const size = Buffer.byteLength(text);
  if (size > LIMITS.answerBytes) {
    const message = `the answer is ${size} bytes, over the engine's limit of ${LIMITS.answerBytes} bytes `
      + `(${LIMITS.answerBytes / 1024} KiB, inside the host's 2 MiB cap of ${2 * 1024 * 1024} bytes); `
      + 'narrow it with --range, --page, --slide, --max-chars or --max-rows, or read without --full';
    writeAnswer(JSON.stringify({ok: false, error: {code: 'answer_too_large', message}}));
    process.exitCode = 1;
    return;
  }
  writeAnswer(text);
}

// Mappers from a failure of a loaded engine module (a WebAssembly module stopping when its capped
// memory runs out) to the engine's own error; each loader adds one for its module.
const failureMappers = [];
function onModuleFailure(mapper) {
  failureMappers.push(mapper);
}

function emitError(e) {
  if (answered) return;
  answered = true;
  for (const mapper of failureMappers) {
    if (e instanceof EngineError) break;
    e = mapper(e);
  }
  const error = e instanceof EngineError
    ? {code: e.code, message: e.message, ...(e.details !== undefined ? {details: e.details} : {})}
    : {code: 'internal_error', message: String(e && e.message ? e.message : e)};
  writeAnswer(JSON.stringify({ok: false, error}));
  process.exitCode = 1;
}

// An input object whose members are all known ones: the first other is refused by name.
function knownMembers(object, known, where) {
  for (const name of Object.keys(object)) {
    if (!known.includes(name)) fail('unknown_member', `unknown member "${name}" in ${where}; known members: ${known.join(', ')}`);
  }
}

module.exports = {
  OOXML, LIMITS, DEADLINE_MS, widestRow, EngineError, fail, checkDeadline, deadlineError, knownMembers, parseArgs, intFlag, workingFolder, allowedRoots, insideRoots, inputPath, outputPath, outputDir,
  writeAtomic, readBounded, readIdentity, scratchDir, openPackage, refuseDtds, readPart, parseXml, serializeXml, elements, colName, colNumber, emit, emitError,
  onModuleFailure,
};
