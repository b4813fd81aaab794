'use strict';
// Caps the linear memory of a WebAssembly module before it is instantiated. The modules the engine
// loads grow their memory on demand up to 2 GiB (PDFium) or 4 GiB (the formula engine); the binary's
// own limits are rewritten here to a lower maximum, so an input that makes a module allocate without
// end runs out of memory inside the module, at a size the whole process can afford, and the call ends
// with an error of its own instead of the machine's memory running out. Runtime failures of a module
// are recognised by isWasmFailure() and named by the caller.

const PAGE = 65536;
const MEMORY_SECTION = 5;
const IMPORT_SECTION = 2;

function readLeb(bytes, at) {
  let value = 0;
  let shift = 0;
  let pos = at;
  for (;;) {
    if (pos >= bytes.length || shift > 35) throw new Error('malformed WebAssembly module (bad LEB128 number)');
    const b = bytes[pos++];
    value += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if (!(b & 0x80)) return {value, end: pos};
  }
}

function writeLeb(value) {
  const out = [];
  do {
    let b = value % 128;
    value = Math.floor(value / 128);
    if (value > 0) b |= 0x80;
    out.push(b);
  } while (value > 0);
  return Buffer.from(out);
}

// The limits record at `at` ({flags, min, max?}) rewritten so that its maximum is at most `maxPages`
// (and its minimum no more than that maximum). Returns {bytes, end} where `end` is where the old
// record ended. Shared and 64-bit memories are left alone.
function cappedLimits(bytes, at, maxPages) {
  const flags = bytes[at];
  if (flags !== 0 && flags !== 1) return null;
  const min = readLeb(bytes, at + 1);
  let end = min.end;
  let max = null;
  if (flags === 1) {
    const read = readLeb(bytes, end);
    max = read.value;
    end = read.end;
  }
  const newMax = max === null ? maxPages : Math.min(max, maxPages);
  const newMin = Math.min(min.value, newMax);
  return {bytes: Buffer.concat([Buffer.from([1]), writeLeb(newMin), writeLeb(newMax)]), end};
}

// A copy of `binary` whose memories (defined or imported) may grow to `maxBytes` at most.
function capWasmMemory(binary, maxBytes) {
  const bytes = Buffer.isBuffer(binary) ? binary : Buffer.from(binary);
  if (bytes.length < 8 || bytes.readUInt32LE(0) !== 0x6d736100) throw new Error('not a WebAssembly module');
  const maxPages = Math.max(1, Math.floor(maxBytes / PAGE));
  const pieces = [bytes.subarray(0, 8)];
  let at = 8;
  while (at < bytes.length) {
    const id = bytes[at];
    const size = readLeb(bytes, at + 1);
    const bodyStart = size.end;
    const bodyEnd = bodyStart + size.value;
    if (bodyEnd > bytes.length) throw new Error('malformed WebAssembly module (section past the end)');
    let body = null;
    if (id === MEMORY_SECTION) body = cappedMemorySection(bytes, bodyStart, bodyEnd, maxPages);
    else if (id === IMPORT_SECTION) body = cappedImportSection(bytes, bodyStart, bodyEnd, maxPages);
    if (body) pieces.push(Buffer.from([id]), writeLeb(body.length), body);
    else pieces.push(bytes.subarray(at, bodyEnd));
    at = bodyEnd;
  }
  return Buffer.concat(pieces);
}

function cappedMemorySection(bytes, start, end, maxPages) {
  const count = readLeb(bytes, start);
  const out = [bytes.subarray(start, count.end)];
  let at = count.end;
  for (let i = 0; i < count.value; i++) {
    const limits = cappedLimits(bytes, at, maxPages);
    if (!limits) return null;
    out.push(limits.bytes);
    at = limits.end;
  }
  if (at !== end) return null;
  return Buffer.concat(out);
}

function cappedImportSection(bytes, start, end, maxPages) {
  const count = readLeb(bytes, start);
  const out = [];
  let copied = start;
  let at = count.end;
  let changed = false;
  for (let i = 0; i < count.value; i++) {
    for (let name = 0; name < 2; name++) {
      const length = readLeb(bytes, at);
      at = length.end + length.value;
    }
    const kind = bytes[at++];
    if (kind === 0) {
      at = readLeb(bytes, at).end; // function: type index
    } else if (kind === 1) {
      at++; // table: element type, then limits
      const flags = bytes[at];
      at = readLeb(bytes, at + 1).end;
      if (flags & 1) at = readLeb(bytes, at).end;
    } else if (kind === 2) {
      const limits = cappedLimits(bytes, at, maxPages);
      if (!limits) return null;
      out.push(bytes.subarray(copied, at), limits.bytes);
      at = limits.end;
      copied = at;
      changed = true;
    } else if (kind === 3) {
      at += 2; // global: value type, mutability
    } else {
      return null;
    }
  }
  if (!changed || at !== end) return null;
  out.push(bytes.subarray(copied, end));
  return Buffer.concat(out);
}

// Whether `e` is a WebAssembly module that stopped: a trap (an allocation that failed inside the module
// ends in one), an Emscripten abort, or memory that could not grow.
function isWasmFailure(e) {
  if (!e) return false;
  if (typeof WebAssembly !== 'undefined' && e instanceof WebAssembly.RuntimeError) return true;
  const message = String(e.message || '');
  return /^Aborted\(/.test(message) || /WebAssembly\.Memory/.test(message);
}

module.exports = {capWasmMemory, isWasmFailure, PAGE};
