'use strict';
// Counts what every stream of a PDF decodes to, before a PDF library sees the file, so a stream that
// unpacks to gigabytes is refused by name instead of being unpacked in memory.
//
// The file is read the way a PDF reader reads it, not by searching for text: every "obj" keyword
// starts an object whose value is parsed with the PDF syntax (strings, names with #xx escapes,
// comments, nested dictionaries and arrays), so a dictionary is the one its object holds, whatever
// text it contains. A stream's /Filter and /Length may be indirect; they are looked up among the
// file's objects and those kept in object streams, trying each definition a file holds (an updated
// file holds several) and counting the largest result. The whole filter chain is decoded, stage by
// stage, counting every stage's output without keeping it: FlateDecode and LZWDecode (with their PNG
// and TIFF predictors), ASCIIHexDecode, ASCII85Decode and RunLengthDecode. A filter that is not
// decoded here (images: DCT, JPX, JBIG2, CCITT; encryption) ends the count of its chain at what came
// before it; the PDF engine's own memory cap bounds what it makes of them. In an encrypted file the
// streams are ciphertext and count as such: there too the engine's memory cap is the bound.
//
// The same reading of the file walks its page tree, so a tree that loops can be laid flat for the PDF
// engine (see flatPageTree).
const {Readable, Writable, Transform, pipeline} = require('stream');
const zlib = require('zlib');

const CHUNK = 256 * 1024;
// Streams and stages at most this large decode in one synchronous call; the rest stream.
const SMALL = 4 * 1024 * 1024;
const MAX_DEPTH = 64;
const MAX_TOKENS = 200000; // tokens of one object's value; past it the value is not used
const MAX_CANDIDATES = 4;  // definitions of one object number tried

// ---- the syntax ----

function isWhite(b) {
  return b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09 || b === 0x0c || b === 0x00;
}

function isDelimiter(b) {
  return b === 0x28 || b === 0x29 || b === 0x3c || b === 0x3e || b === 0x5b || b === 0x5d || b === 0x7b || b === 0x7d ||
    b === 0x2f || b === 0x25;
}

function isRegular(b) {
  return b !== undefined && !isWhite(b) && !isDelimiter(b);
}

function hexValue(b) {
  if (b >= 0x30 && b <= 0x39) return b - 0x30;
  if (b >= 0x41 && b <= 0x46) return b - 0x37;
  if (b >= 0x61 && b <= 0x66) return b - 0x57;
  return -1;
}

class Ref {
  constructor(num, gen) {
    this.num = num;
    this.gen = gen;
  }
}

class Name {
  constructor(text) {
    this.text = text;
  }
}

class Keyword {
  constructor(text) {
    this.text = text;
  }
}

const DICT_END = {};
const ARRAY_END = {};

// A reader of PDF tokens and values over `bytes`, from `pos`.
class Lexer {
  constructor(bytes, pos) {
    this.bytes = bytes;
    this.pos = pos;
    this.tokens = 0;
  }

  skipSpace() {
    const b = this.bytes;
    for (;;) {
      while (this.pos < b.length && isWhite(b[this.pos])) this.pos++;
      if (b[this.pos] !== 0x25) return;
      while (this.pos < b.length && b[this.pos] !== 0x0a && b[this.pos] !== 0x0d) this.pos++;
    }
  }

  // The next token: a number, Name, Keyword, string (as null: its content never matters here),
  // DICT_END / ARRAY_END, '<<' or '['. undefined at the end.
  token() {
    if (++this.tokens > MAX_TOKENS) throw new Error('object too large to parse');
    this.skipSpace();
    const b = this.bytes;
    if (this.pos >= b.length) return undefined;
    const c = b[this.pos];
    if (c === 0x2f) {
      this.pos++;
      const parts = [];
      while (this.pos < b.length && isRegular(b[this.pos])) {
        if (b[this.pos] === 0x23 && hexValue(b[this.pos + 1]) >= 0 && hexValue(b[this.pos + 2]) >= 0) {
          parts.push(hexValue(b[this.pos + 1]) * 16 + hexValue(b[this.pos + 2]));
          this.pos += 3;
        } else {
          parts.push(b[this.pos++]);
        }
      }
      return new Name(Buffer.from(parts).toString('latin1'));
    }
    if (c === 0x28) {
      this.skipString();
      return null;
    }
    if (c === 0x3c) {
      if (b[this.pos + 1] === 0x3c) {
        this.pos += 2;
        return '<<';
      }
      const end = b.indexOf(0x3e, this.pos);
      this.pos = end < 0 ? b.length : end + 1;
      return null;
    }
    if (c === 0x3e) {
      this.pos += b[this.pos + 1] === 0x3e ? 2 : 1;
      return DICT_END;
    }
    if (c === 0x5b) {
      this.pos++;
      return '[';
    }
    if (c === 0x5d) {
      this.pos++;
      return ARRAY_END;
    }
    if (c === 0x7b || c === 0x7d || c === 0x29) {
      this.pos++;
      return new Keyword(String.fromCharCode(c));
    }
    const start = this.pos;
    while (this.pos < b.length && isRegular(b[this.pos])) this.pos++;
    const text = b.toString('latin1', start, this.pos);
    if (/^[+-]?(\d+\.?\d*|\.\d+)$/.test(text)) return Number(text);
    return new Keyword(text);
  }

  skipString() {
    const b = this.bytes;
    let depth = 0;
    while (this.pos < b.length) {
      const c = b[this.pos++];
      if (c === 0x5c) this.pos++;
      else if (c === 0x28) depth++;
      else if (c === 0x29 && --depth === 0) return;
    }
  }

  // One value; references "N G R" inside arrays and dictionaries become Ref.
  value(depth = 0) {
    const t = this.token();
    return this.valueFrom(t, depth);
  }

  valueFrom(t, depth) {
    if (depth > MAX_DEPTH) throw new Error('objects nested too deep');
    if (t === '<<') {
      const dict = new Map();
      for (;;) {
        const key = this.token();
        if (key === DICT_END || key === undefined) return dict;
        if (!(key instanceof Name)) continue;
        const items = this.items(depth, DICT_END, 1);
        if (items.value !== undefined) dict.set(key.text, items.value);
        if (items.closed) return dict;
      }
    }
    if (t === '[') {
      const array = [];
      for (;;) {
        const items = this.items(depth, ARRAY_END, Infinity, array);
        if (items.closed || items.ended) return array;
      }
    }
    return t;
  }

  // Reads values up to `count` (a dictionary's one value, with a reference read whole) or up to `end`.
  items(depth, end, count, into = null) {
    const out = into || [];
    let read = 0;
    while (read < count) {
      const t = this.token();
      if (t === undefined) return {ended: true, value: out[0]};
      if (t === end) return {closed: true, value: into ? undefined : out[0]};
      if (typeof t === 'number' && Number.isInteger(t)) {
        const save2 = this.pos;
        const gen = this.token();
        if (typeof gen === 'number' && Number.isInteger(gen)) {
          const save3 = this.pos;
          const r = this.token();
          if (r instanceof Keyword && r.text === 'R') {
            out.push(new Ref(t, gen));
            read++;
            continue;
          }
          this.pos = save3;
        }
        this.pos = save2;
        out.push(t);
        read++;
        continue;
      }
      out.push(this.valueFrom(t, depth + 1));
      read++;
    }
    return {value: into ? undefined : out[0]};
  }
}

// ---- the objects of the file ----

const OBJ = Buffer.from('obj');
const ENDSTREAM = Buffer.from('endstream');

// The integer that ends just before `end` (whitespace skipped first), or null; {value, start}.
function integerBefore(bytes, end) {
  let at = end;
  while (at > 0 && isWhite(bytes[at - 1])) at--;
  const stop = at;
  while (at > 0 && bytes[at - 1] >= 0x30 && bytes[at - 1] <= 0x39 && stop - at < 10) at--;
  if (at === stop || (at > 0 && isRegular(bytes[at - 1]))) return null;
  return {value: Number(bytes.toString('latin1', at, stop)), start: at};
}

// Every object of the file: {num, gen, at (where its value starts), value, stream?} in file order,
// where `stream` is {dict, dataStarts: [...]} for a stream object.
function scanObjects(bytes, limits) {
  const objects = [];
  let at = 0;
  for (;;) {
    const found = bytes.indexOf(OBJ, at);
    if (found < 0) break;
    at = found + OBJ.length;
    if (found > 0 && isRegular(bytes[found - 1])) continue;
    if (isRegular(bytes[at])) continue;
    if (objects.length >= limits.objects) {
      const e = new Error(`more than ${limits.objects} objects`);
      e.tooMany = true;
      throw e;
    }
    const gen = integerBefore(bytes, found);
    const num = gen ? integerBefore(bytes, gen.start) : null;
    const object = {num: num ? num.value : null, gen: gen ? gen.value : null, at, value: undefined, stream: null};
    const lexer = new Lexer(bytes, at);
    try {
      object.value = lexer.value();
      if (object.value instanceof Map) {
        const save = lexer.pos;
        const next = lexer.token();
        if (next instanceof Keyword && next.text === 'stream') object.stream = {dict: object.value, dataStarts: dataStarts(bytes, lexer.pos)};
        else lexer.pos = save;
      }
    } catch (_) {
      // too large or too deep: the object counts as nothing here
    }
    objects.push(object);
  }
  return objects;
}

// Where the data of a stream may start after its keyword: after the end of the keyword's line (what
// a writer should put there, and where a reader goes on when something else stands before it), and
// after whatever white space follows instead, so a sloppy writer is decoded from where its reader
// would start.
function dataStarts(bytes, after) {
  const starts = new Set();
  let at = after;
  while (at < bytes.length && bytes[at] !== 0x0a && bytes[at] !== 0x0d) at++;
  if (bytes[at] === 0x0d) at++;
  if (bytes[at] === 0x0a) at++;
  starts.add(Math.min(at, bytes.length));
  let skipped = after;
  while (skipped < bytes.length && isWhite(bytes[skipped])) skipped++;
  starts.add(skipped);
  return [...starts];
}

// The definitions of each object number, the last first (an update adds its definitions at the end).
function objectIndex(objects) {
  const index = new Map();
  for (const object of objects) {
    if (object.num === null || object.value === undefined) continue;
    const list = index.get(object.num) || [];
    list.unshift(object.value);
    index.set(object.num, list.slice(0, MAX_CANDIDATES));
  }
  return index;
}

// The values `value` may stand for: itself, or each definition of the object it refers to.
function resolve(value, index) {
  if (!(value instanceof Ref)) return [value];
  const found = index.get(value.num);
  return found && found.length ? found.filter((v) => !(v instanceof Ref)) : [];
}

// The filter chains a stream dictionary may mean: [{filters: [name...], parms: [Map|null...]}]; an
// entry that names no known value becomes the filter "?" (not decoded).
function filterChains(dict, index) {
  const filters = dict.get('Filter') !== undefined ? dict.get('Filter') : dict.get('F');
  const parmsValue = dict.get('DecodeParms') !== undefined ? dict.get('DecodeParms') : dict.get('DP');
  if (filters === undefined || filters === null) return [{filters: [], parms: []}];
  const chains = [];
  for (const f of resolve(filters, index).slice(0, MAX_CANDIDATES)) {
    const list = Array.isArray(f) ? f : [f];
    const names = list.map((item) => {
      const values = resolve(item, index);
      return values.length && values[0] instanceof Name ? values[0].text : '?';
    });
    const parmsList = [];
    const given = resolve(parmsValue, index)[0];
    for (let i = 0; i < names.length; i++) {
      const p = Array.isArray(given) ? given[i] : (i === 0 || !Array.isArray(f) ? given : undefined);
      const resolved = resolve(p, index)[0];
      parmsList.push(resolved instanceof Map ? resolved : null);
    }
    chains.push({filters: names, parms: parmsList});
  }
  return chains.length ? chains : [{filters: ['?'], parms: [null]}];
}

// The integer values /Length may stand for.
function lengths(dict, index) {
  const given = dict.get('Length');
  if (given === undefined) return [];
  return resolve(given, index).filter((v) => typeof v === 'number' && Number.isInteger(v) && v >= 0);
}

// ---- the decoders: push(chunk) → [Buffer...], end() → [Buffer...] ----

function numberParm(parms, name, fallback) {
  const v = parms ? parms.get(name) : undefined;
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

class HexDecoder {
  constructor() {
    this.half = -1;
    this.done = false;
  }

  push(chunk) {
    if (this.done) return [];
    const out = Buffer.allocUnsafe(Math.ceil(chunk.length / 2) + 1);
    let n = 0;
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk[i];
      if (c === 0x3e) {
        this.done = true;
        break;
      }
      const v = hexValue(c);
      if (v < 0) continue;
      if (this.half < 0) this.half = v;
      else {
        out[n++] = this.half * 16 + v;
        this.half = -1;
      }
    }
    return [out.subarray(0, n)];
  }

  end() {
    return this.half >= 0 && !this.done ? [Buffer.from([this.half * 16])] : [];
  }
}

class Ascii85Decoder {
  constructor() {
    this.group = [];
    this.done = false;
  }

  push(chunk) {
    if (this.done) return [];
    const out = [];
    // 'z' makes four bytes of one character: at most 4 bytes out per byte in
    let buffer = Buffer.allocUnsafe(4 * chunk.length + 8);
    let n = 0;
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk[i];
      if (isWhite(c)) continue;
      if (c === 0x7e) {
        this.done = true;
        break;
      }
      if (c === 0x7a && this.group.length === 0) {
        buffer.fill(0, n, n + 4);
        n += 4;
        continue;
      }
      if (c < 0x21 || c > 0x75) continue;
      this.group.push(c - 0x21);
      if (this.group.length === 5) {
        let v = 0;
        for (const d of this.group) v = v * 85 + d;
        buffer.writeUInt32BE(v >>> 0, n);
        n += 4;
        this.group = [];
      }
    }
    out.push(buffer.subarray(0, n));
    buffer = null;
    return out;
  }

  end() {
    if (this.group.length < 2) return [];
    const count = this.group.length - 1;
    while (this.group.length < 5) this.group.push(84);
    let v = 0;
    for (const d of this.group) v = v * 85 + d;
    const out = Buffer.alloc(4);
    out.writeUInt32BE(v >>> 0, 0);
    return [out.subarray(0, count)];
  }
}

class RunLengthDecoder {
  constructor() {
    this.pending = Buffer.alloc(0);
    this.done = false;
  }

  push(chunk) {
    if (this.done) return [];
    const data = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    const out = [];
    let i = 0;
    while (i < data.length) {
      const l = data[i];
      if (l === 128) {
        this.done = true;
        break;
      }
      if (l < 128) {
        if (i + 1 + l + 1 > data.length) break;
        out.push(data.subarray(i + 1, i + 2 + l));
        i += l + 2;
      } else {
        if (i + 1 >= data.length) break;
        out.push(Buffer.alloc(257 - l, data[i + 1]));
        i += 2;
      }
    }
    this.pending = this.done ? Buffer.alloc(0) : Buffer.from(data.subarray(i));
    return out;
  }

  end() {
    return [];
  }
}

class LzwDecoder {
  constructor(parms) {
    this.early = numberParm(parms, 'EarlyChange', 1) ? 1 : 0;
    this.prefix = new Int32Array(4096);
    this.suffix = new Uint8Array(4096);
    this.length = new Int32Array(4096);
    for (let i = 0; i < 256; i++) {
      this.prefix[i] = -1;
      this.suffix[i] = i;
      this.length[i] = 1;
    }
    this.reset();
    this.bits = 0;
    this.bitCount = 0;
    this.done = false;
    this.scratch = Buffer.allocUnsafe(4096);
  }

  reset() {
    this.next = 258;
    this.width = 9;
    this.previous = -1;
  }

  push(chunk) {
    if (this.done) return [];
    const pieces = [];
    let out = Buffer.allocUnsafe(65536);
    let n = 0;
    const emit = (code) => {
      const len = this.length[code];
      if (n + len > out.length) {
        pieces.push(out.subarray(0, n));
        out = Buffer.allocUnsafe(Math.max(65536, len));
        n = 0;
      }
      let c = code;
      for (let k = len - 1; k >= 0; k--) {
        out[n + k] = this.suffix[c];
        c = this.prefix[c];
      }
      n += len;
    };
    const first = (code) => {
      let c = code;
      while (this.prefix[c] >= 0) c = this.prefix[c];
      return this.suffix[c];
    };
    for (let i = 0; i < chunk.length && !this.done; i++) {
      this.bits = ((this.bits << 8) | chunk[i]) & 0xffffff;
      this.bitCount += 8;
      while (this.bitCount >= this.width) {
        const code = (this.bits >>> (this.bitCount - this.width)) & ((1 << this.width) - 1);
        this.bitCount -= this.width;
        if (code === 256) {
          this.reset();
          continue;
        }
        if (code === 257) {
          this.done = true;
          break;
        }
        if (this.previous < 0) {
          if (code > 255) {
            this.done = true;
            break;
          }
          emit(code);
          this.previous = code;
          continue;
        }
        let entry;
        if (code < this.next) entry = first(code);
        else if (code === this.next) entry = first(this.previous);
        else {
          this.done = true; // damaged: what came so far counts
          break;
        }
        if (this.next < 4096) {
          this.prefix[this.next] = this.previous;
          this.suffix[this.next] = entry;
          this.length[this.next] = this.length[this.previous] + 1;
          this.next++;
        }
        emit(code);
        this.previous = code;
        if (this.next + this.early >= (1 << this.width) && this.width < 12) this.width++;
      }
    }
    pieces.push(out.subarray(0, n));
    return pieces;
  }

  end() {
    return [];
  }
}

// PNG (10-15) and TIFF (2, 8-bit samples) predictors after Flate or LZW.
class PredictorDecoder {
  constructor(parms) {
    this.predictor = numberParm(parms, 'Predictor', 1);
    const colors = Math.max(1, numberParm(parms, 'Colors', 1));
    const bpc = numberParm(parms, 'BitsPerComponent', 8);
    const columns = Math.max(1, numberParm(parms, 'Columns', 1));
    this.bpp = Math.max(1, Math.ceil((colors * bpc) / 8));
    this.rowBytes = Math.ceil((colors * bpc * columns) / 8);
    this.png = this.predictor >= 10;
    this.unsupported = !this.png && (this.predictor !== 2 || bpc !== 8) || this.rowBytes > 64 * 1024 * 1024;
    this.previousRow = Buffer.alloc(this.rowBytes);
    this.pending = Buffer.alloc(0);
  }

  push(chunk) {
    const data = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    const stride = this.rowBytes + (this.png ? 1 : 0);
    const rows = Math.floor(data.length / stride);
    const out = Buffer.allocUnsafe(rows * this.rowBytes);
    for (let r = 0; r < rows; r++) {
      const row = data.subarray(r * stride + (this.png ? 1 : 0), (r + 1) * stride);
      const target = out.subarray(r * this.rowBytes, (r + 1) * this.rowBytes);
      const type = this.png ? data[r * stride] : -1;
      const up = this.previousRow;
      for (let i = 0; i < this.rowBytes; i++) {
        const left = i >= this.bpp ? target[i - this.bpp] : 0;
        const above = up[i];
        const corner = i >= this.bpp ? up[i - this.bpp] : 0;
        let v = row[i];
        if (type === -1) v += left; // TIFF predictor 2
        else if (type === 1) v += left;
        else if (type === 2) v += above;
        else if (type === 3) v += (left + above) >> 1;
        else if (type === 4) {
          const p = left + above - corner;
          const pa = Math.abs(p - left);
          const pb = Math.abs(p - above);
          const pc = Math.abs(p - corner);
          v += pa <= pb && pa <= pc ? left : pb <= pc ? above : corner;
        }
        target[i] = v & 0xff;
      }
      this.previousRow = Buffer.from(target);
    }
    this.pending = Buffer.from(data.subarray(rows * stride));
    return [out];
  }

  end() {
    return [];
  }
}

// The stages of a chain, each a factory of a decoder, or null at the first filter not decoded here.
function stagesOf(chain) {
  const stages = [];
  for (let i = 0; i < chain.filters.length; i++) {
    const name = chain.filters[i];
    const parms = chain.parms[i];
    const predictor = numberParm(parms, 'Predictor', 1);
    if (name === 'FlateDecode' || name === 'Fl' || name === 'LZWDecode' || name === 'LZW') {
      stages.push(name === 'FlateDecode' || name === 'Fl' ? {flate: true} : {make: () => new LzwDecoder(parms)});
      if (predictor > 1) {
        const probe = new PredictorDecoder(parms);
        if (probe.unsupported) return {stages, complete: false};
        stages.push({make: () => new PredictorDecoder(parms)});
      }
    } else if (name === 'ASCIIHexDecode' || name === 'AHx') {
      stages.push({make: () => new HexDecoder()});
    } else if (name === 'ASCII85Decode' || name === 'A85') {
      stages.push({make: () => new Ascii85Decoder()});
    } else if (name === 'RunLengthDecode' || name === 'RL') {
      stages.push({make: () => new RunLengthDecoder()});
    } else if (name === 'Crypt' && parms && parms.get('Name') instanceof Name && parms.get('Name').text === 'Identity') {
      continue;
    } else {
      return {stages, complete: false};
    }
  }
  return {stages, complete: true};
}

// ---- decoding, counted ----

// Decodes `data` through `stages` in one synchronous pass while every stage's output stays small;
// null when a stage grows past that or the data is damaged (then the stream pass counts how far it
// goes).
function decodeSmall(data, stages, limit) {
  let current = data;
  let largest = 0;
  for (const stage of stages) {
    if (stage.flate) {
      try {
        current = zlib.inflateSync(current, {maxOutputLength: Math.max(1, Math.min(limit, SMALL))});
      } catch (_) {
        return null;
      }
    } else {
      const decoder = stage.make();
      const pieces = [...decoder.push(current), ...decoder.end()];
      current = Buffer.concat(pieces);
      if (current.length > SMALL) return null;
    }
    largest = Math.max(largest, current.length);
  }
  return {bytes: largest, over: largest > limit};
}

function decoderTransform(decoder) {
  return new Transform({
    transform(chunk, _encoding, callback) {
      try {
        for (const piece of decoder.push(chunk)) if (piece.length) this.push(piece);
        callback();
      } catch (e) {
        callback(e);
      }
    },
    flush(callback) {
      try {
        for (const piece of decoder.end()) if (piece.length) this.push(piece);
        callback();
      } catch (e) {
        callback(e);
      }
    },
  });
}

// Decodes `data` through `stages` as streams, counting each stage's output and stopping at the first
// that passes `limit`. Resolves {bytes (the largest stage output), over}.
function decodeCounted(data, stages, limit) {
  return new Promise((resolve) => {
    const counts = stages.map(() => 0);
    let over = false;
    let settled = false;
    const finish = () => {
      if (settled) return;
      settled = true;
      resolve({bytes: Math.max(0, ...counts), over});
    };
    function* chunks() {
      for (let at = 0; at < data.length; at += CHUNK) yield data.subarray(at, Math.min(data.length, at + CHUNK));
    }
    const source = Readable.from(chunks(), {objectMode: false});
    const parts = [source];
    stages.forEach((stage, i) => {
      parts.push(stage.flate ? zlib.createInflate({chunkSize: 64 * 1024}) : decoderTransform(stage.make()));
      parts.push(new Transform({
        transform(chunk, _encoding, callback) {
          counts[i] += chunk.length;
          if (counts[i] > limit) {
            over = true;
            callback(new Error('over the limit'));
            return;
          }
          callback(null, chunk);
        },
      }));
    });
    parts.push(new Writable({write(_chunk, _encoding, callback) { callback(); }}));
    // A damaged stage ends the count where it stopped, as a reader would stop decoding there.
    pipeline(...parts, () => finish());
  });
}

// The decoded size of one stream, the largest over the ways its dictionary and data may be read.
async function streamSize(bytes, object, index, limit) {
  const dict = object.stream.dict;
  const ends = [];
  for (const length of lengths(dict, index)) {
    for (const start of object.stream.dataStarts) if (start + length <= bytes.length) ends.push({start, end: start + length});
  }
  const lengthKnown = ends.length > 0;
  if (!lengthKnown) {
    // No usable length: the data may run to the end of the file as far as the filters go.
    for (const start of object.stream.dataStarts) ends.push({start, end: bytes.length});
  }
  let best = {bytes: 0, over: false};
  for (const chain of filterChains(dict, index)) {
    const {stages} = stagesOf(chain);
    for (const {start, end} of ends) {
      let result;
      if (!stages.length) {
        // Unfiltered data is as large as it stands in the file (up to "endstream" without a length).
        const stop = lengthKnown ? end : bytes.indexOf(ENDSTREAM, start);
        const size = (stop < 0 ? bytes.length : stop) - start;
        result = {bytes: size, over: size > limit};
      } else {
        const data = bytes.subarray(start, end);
        result = (data.length <= SMALL && decodeSmall(data, stages, limit)) || await decodeCounted(data, stages, limit);
      }
      if (result.over) return result;
      if (result.bytes > best.bytes) best = result;
    }
  }
  return best;
}

// The objects held by the object streams among `objects` (decoded within the budget of the count),
// added to `index` where a number has no definition of its own.
async function addObjectStreamObjects(bytes, objects, index, limit) {
  for (const object of objects) {
    if (!object.stream) continue;
    const type = object.stream.dict.get('Type');
    if (!(type instanceof Name) || type.text !== 'ObjStm') continue;
    const n = object.stream.dict.get('N');
    const first = object.stream.dict.get('First');
    if (typeof n !== 'number' || typeof first !== 'number') continue;
    const length = lengths(object.stream.dict, index)[0];
    const start = object.stream.dataStarts[0];
    const data = bytes.subarray(start, length !== undefined ? Math.min(bytes.length, start + length) : bytes.length);
    const {stages, complete} = stagesOf(filterChains(object.stream.dict, index)[0]);
    if (!complete) continue;
    let decoded = data;
    try {
      for (const stage of stages) {
        decoded = stage.flate
          ? zlib.inflateSync(decoded, {maxOutputLength: Math.max(1, Math.min(limit, 64 * 1024 * 1024))})
          : Buffer.concat([...stage.make().push(decoded)]);
      }
    } catch (_) {
      continue;
    }
    const header = new Lexer(decoded, 0);
    const pairs = [];
    try {
      for (let i = 0; i < Math.min(n, 1000000); i++) {
        const num = header.token();
        const offset = header.token();
        if (typeof num !== 'number' || typeof offset !== 'number') break;
        pairs.push([num, offset]);
      }
    } catch (_) {
      continue;
    }
    for (const [num, offset] of pairs) {
      if (index.has(num)) continue;
      try {
        const value = new Lexer(decoded, first + offset).value();
        if (value !== undefined && !(value instanceof Ref)) index.set(num, [value]);
      } catch (_) {
        // a value too large to read is no definition
      }
    }
  }
}

// ---- the page tree ----

const TRAILER = Buffer.from('trailer');
const STARTXREF = Buffer.from('startxref');
// What a page inherits from the nodes above it; kept when the tree is laid flat.
const NOT_INHERITED = new Set(['Type', 'Kids', 'Count', 'Parent']);

// The entries of the dictionary that starts at `at`, each with where its value stands in the file:
// Map name → {value, start, end}; null when no dictionary starts there.
function dictionaryEntries(bytes, at) {
  const lexer = new Lexer(bytes, at);
  try {
    if (lexer.token() !== '<<') return null;
    const entries = new Map();
    for (;;) {
      const key = lexer.token();
      if (key === DICT_END || key === undefined) return entries;
      if (!(key instanceof Name)) continue;
      lexer.skipSpace();
      const start = lexer.pos;
      const items = lexer.items(0, DICT_END, 1);
      if (items.value !== undefined) entries.set(key.text, {value: items.value, start, end: lexer.pos});
      if (items.closed || items.ended) return entries;
    }
  } catch (_) {
    return null;
  }
}

// The file's last trailer dictionary: the one after the last "trailer" keyword, or else the dictionary
// of the last cross-reference stream.
function lastTrailer(bytes, objects) {
  let at = bytes.length;
  for (;;) {
    const found = bytes.lastIndexOf(TRAILER, at);
    if (found < 0) break;
    const entries = dictionaryEntries(bytes, found + TRAILER.length);
    if (entries && entries.has('Root')) return entries;
    at = found - 1;
    if (at < 0) break;
  }
  for (let i = objects.length - 1; i >= 0; i--) {
    const object = objects[i];
    const type = object.stream && object.stream.dict.get('Type');
    if (type instanceof Name && type.text === 'XRef' && object.stream.dict.get('Root') instanceof Ref) {
      return dictionaryEntries(bytes, object.at);
    }
  }
  return null;
}

function nameText(text) {
  return '/' + text.replace(/[^!-~]|[#()<>[\]{}/%]/g, (c) => '#' + c.charCodeAt(0).toString(16).padStart(2, '0'));
}

// A parsed value written as PDF, or null when it holds a string (which the lexer does not keep).
function valueText(value) {
  if (typeof value === 'number') return String(value);
  if (value instanceof Name) return nameText(value.text);
  if (value instanceof Ref) return `${value.num} ${value.gen} R`;
  if (value instanceof Keyword && ['true', 'false', 'null'].includes(value.text)) return value.text;
  if (Array.isArray(value)) {
    const items = value.map(valueText);
    return items.includes(null) ? null : `[${items.join(' ')}]`;
  }
  if (value instanceof Map) {
    let text = '<<';
    for (const [key, item] of value) {
      const itemText = valueText(item);
      if (itemText === null) return null;
      text += ` ${nameText(key)} ${itemText}`;
    }
    return text + ' >>';
  }
  return null;
}

function typeOf(dict) {
  const type = dict.get('Type');
  return type instanceof Name ? type.text : null;
}

// The pages the tree reaches from the catalog, in reading order, each node walked once: {root (the
// top node's Ref), pages: [Ref...], loops: [{from, to}] (a node listing a node already walked),
// trailer}; null when the file has no catalog with a page tree.
function walkPageTree(bytes, objects, index) {
  const trailer = lastTrailer(bytes, objects);
  let catalog = null;
  const rootRef = trailer && trailer.get('Root').value;
  if (rootRef instanceof Ref) catalog = resolve(rootRef, index)[0];
  if (!(catalog instanceof Map)) {
    for (let i = objects.length - 1; i >= 0 && !(catalog instanceof Map); i--) {
      if (objects[i].value instanceof Map && typeOf(objects[i].value) === 'Catalog') catalog = objects[i].value;
    }
  }
  if (!(catalog instanceof Map) || !(catalog.get('Pages') instanceof Ref)) return null;
  const root = catalog.get('Pages');
  const pages = [];
  const loops = [];
  const seen = new Set([root.num]);
  // Depth first, kids in their order: a stack of [node number, kids, next kid].
  const rootNode = resolve(root, index)[0];
  if (!(rootNode instanceof Map)) return null;
  const stack = [{num: root.num, kids: rootNode.get('Kids'), next: 0}];
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (!Array.isArray(top.kids) || top.next >= top.kids.length) {
      stack.pop();
      continue;
    }
    const kid = top.kids[top.next++];
    if (!(kid instanceof Ref)) continue;
    const node = resolve(kid, index)[0];
    if (!(node instanceof Map)) continue;
    const type = typeOf(node);
    if (type === 'Pages' || (type !== 'Page' && Array.isArray(node.get('Kids')))) {
      // a node walked before: its pages are read where it was first met
      if (seen.has(kid.num)) {
        loops.push({from: top.num, to: kid.num});
        continue;
      }
      seen.add(kid.num);
      if (stack.length < MAX_DEPTH * 16) stack.push({num: kid.num, kids: node.get('Kids'), next: 0});
    } else {
      // a page listed twice is shown twice by every reader; only nodes can loop
      pages.push(kid);
    }
  }
  return {root, pages, loops, trailer};
}

// A page tree that loops (a node listing one already walked, such as its own ancestor) makes a reader
// that follows the counts read pages twice and miss others. For such a file, the bytes of an update
// appended to it that lays the tree flat: the top node lists each page the tree reaches once, in
// order, and keeps what its pages inherit from it (pages keep their own parents, so what they inherit
// from the nodes between is kept too). {bytes, pages, claimed (the top node's count), loops}; null
// when the tree has no loop.
function flatPageTree(bytes, objects, index) {
  const tree = walkPageTree(bytes, objects, index);
  if (!tree || !tree.loops.length) return null;
  let definition = null;
  for (const object of objects) if (object.num === tree.root.num && object.value instanceof Map) definition = object;
  const latest = resolve(tree.root, index)[0];
  let entries;
  if (definition && definition.value === latest) {
    // as written in the file, so strings (which the lexer does not keep) are kept too
    entries = dictionaryEntries(bytes, definition.at);
    for (const entry of entries ? entries.values() : []) entry.text = bytes.toString('latin1', entry.start, entry.end).trim();
  } else {
    // the node stands in an object stream: its values written again, those holding strings left out
    entries = new Map();
    for (const [key, value] of latest) {
      const text = valueText(value);
      if (text !== null) entries.set(key, {value, text});
    }
  }
  if (!entries) return null;
  const gen = definition && definition.value === latest ? definition.gen : 0;
  const claimed = entries.has('Count') && typeof entries.get('Count').value === 'number' ? entries.get('Count').value : null;
  let node = `<< /Type /Pages /Count ${tree.pages.length} /Kids [${tree.pages.map((p) => `${p.num} ${p.gen} R`).join(' ')}]`;
  for (const [key, entry] of entries) if (!NOT_INHERITED.has(key)) node += ` ${nameText(key)} ${entry.text}`;
  node += ' >>';
  const head = Buffer.concat([bytes, Buffer.from('\n', 'latin1')]);
  const objectAt = head.length;
  const body = `${tree.root.num} ${gen} obj\n${node}\nendobj\n`;
  const xrefAt = objectAt + Buffer.byteLength(body, 'latin1');
  let maxNum = 0;
  for (const object of objects) if (object.num !== null && object.num > maxNum) maxNum = object.num;
  const size = tree.trailer && typeof (tree.trailer.get('Size') || {}).value === 'number'
    ? Math.max(tree.trailer.get('Size').value, tree.root.num + 1)
    : Math.max(maxNum, tree.root.num) + 1;
  let trailer = `<< /Size ${size}`;
  for (const key of ['Root', 'Encrypt', 'ID', 'Info']) {
    const entry = tree.trailer && tree.trailer.get(key);
    if (entry) trailer += ` /${key} ${bytes.toString('latin1', entry.start, entry.end).trim()}`;
  }
  const startAt = bytes.lastIndexOf(STARTXREF);
  const previous = startAt >= 0 ? /^\s*(\d+)/.exec(bytes.toString('latin1', startAt + STARTXREF.length, startAt + STARTXREF.length + 32)) : null;
  if (previous) trailer += ` /Prev ${previous[1]}`;
  trailer += ' >>';
  const xref = `xref\n${tree.root.num} 1\n${String(objectAt).padStart(10, '0')} ${String(gen).padStart(5, '0')} n \n` +
    `trailer\n${trailer}\nstartxref\n${xrefAt}\n%%EOF\n`;
  return {
    bytes: Buffer.concat([head, Buffer.from(body + xref, 'latin1')]),
    pages: tree.pages.length,
    claimed,
    loops: tree.loops,
  };
}

// The objects of `bytes`, those inside object streams included, and their index.
async function indexedObjects(bytes, limits, fail) {
  let objects;
  try {
    objects = scanObjects(bytes, limits);
  } catch (e) {
    if (e.tooMany) fail(`holds more than ${limits.objects} objects`);
    throw e;
  }
  const index = objectIndex(objects);
  await addObjectStreamObjects(bytes, objects, index, limits.streamBytes);
  return {objects, index};
}

// The decoded data of the stream `ref` refers to (its latest definition), or null when it is no
// stream, its filters are not all decoded here or it decodes past `limit` bytes.
function streamData(bytes, streams, index, ref, limit) {
  if (!(ref instanceof Ref)) return null;
  const object = streams.get(ref.num);
  if (!object || resolve(ref, index)[0] !== object.value) return null;
  const dict = object.stream.dict;
  const start = object.stream.dataStarts[0];
  const length = lengths(dict, index)[0];
  let data = bytes.subarray(start, length !== undefined ? Math.min(bytes.length, start + length) : bytes.length);
  if (length === undefined) {
    const stop = data.indexOf(ENDSTREAM);
    if (stop >= 0) data = data.subarray(0, stop);
  }
  const {stages, complete} = stagesOf(filterChains(dict, index)[0]);
  if (!complete) return null;
  try {
    for (const stage of stages) {
      if (stage.flate) {
        data = zlib.inflateSync(data, {maxOutputLength: Math.max(1, limit), finishFlush: zlib.constants.Z_SYNC_FLUSH});
      } else {
        const decoder = stage.make();
        data = Buffer.concat([...decoder.push(data), ...decoder.end()]);
        if (data.length > limit) return null;
      }
    }
  } catch (_) {
    return null;
  }
  return data;
}

// What a reader of page content needs of the file's own objects: the pages in the order the tree
// lists them (each once), the value a reference stands for, and a stream's decoded data.
function documentReader(bytes, objects, index, limits) {
  const streams = new Map();
  for (const object of objects) if (object.stream && object.num !== null) streams.set(object.num, object);
  const tree = walkPageTree(bytes, objects, index);
  return {
    pages: tree ? tree.pages : [],
    get: (value) => resolve(value, index)[0],
    stream: (ref) => streamData(bytes, streams, index, ref, limits.streamBytes),
  };
}

// Counts every stream of `bytes` (see countPdfStreams) and looks at its page tree: {total, pageTree,
// reader} where pageTree is what flatPageTree makes of the file and reader its documentReader.
async function inspectPdf(bytes, limits, fail) {
  const {objects, index} = await indexedObjects(bytes, limits, fail);
  const total = await countStreams(bytes, objects, index, limits, fail);
  return {total, pageTree: flatPageTree(bytes, objects, index), reader: documentReader(bytes, objects, index, limits)};
}

// Counts every stream of `bytes`. `fail(message)` is called (and must throw) when a stream, or all of
// them together, decode past the limits {streamBytes, totalBytes, objects}. Returns the total.
async function countPdfStreams(bytes, limits, fail) {
  const {objects, index} = await indexedObjects(bytes, limits, fail);
  return countStreams(bytes, objects, index, limits, fail);
}

async function countStreams(bytes, objects, index, limits, fail) {
  let total = 0;
  for (const object of objects) {
    if (!object.stream) continue;
    const left = limits.totalBytes - total;
    const limit = Math.min(limits.streamBytes, left);
    const result = await streamSize(bytes, object, index, limit);
    if (result.over) {
      const which = limits.streamBytes <= left
        ? `past ${limits.streamBytes} bytes, the most one stream may decode to`
        : `past the ${limits.totalBytes} bytes all streams together may decode to (${total} bytes decoded before it)`;
      fail(`holds a stream (object ${object.num === null ? '?' : object.num}) that decodes ${which}`);
    }
    total += result.bytes;
  }
  return total;
}

module.exports = {countPdfStreams, inspectPdf, Name, Ref, isWhite, isDelimiter, hexValue};
