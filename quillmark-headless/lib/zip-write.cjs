'use strict';
// ZIP archives written in one pass with the platform's own deflate: the entries in the order given, no
// folder entries, sizes and checksums in the local headers (no data descriptors). An OOXML package is
// this and nothing more; "[Content_Types].xml" should come first, as office applications write it.
//
//   const {zipBuffer} = require('./zip-write.cjs');
//   const bytes = zipBuffer([{name: '[Content_Types].xml', data: xml}, {name: 'word/media/a.png', data: png, store: true}]);
const zlib = require('zlib');

const CRC_TABLE = (() => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
})();

function crc32(buf) {
  let c = -1;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function dosTime(date) {
  const year = Math.max(1980, date.getFullYear());
  return {
    time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
    day: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
  };
}

const LIMIT = 0xffffffff;

function asBuffer(data) {
  if (Buffer.isBuffer(data)) return data;
  if (data instanceof Uint8Array) return Buffer.from(data.buffer, data.byteOffset, data.length);
  return Buffer.from(String(data ?? ''), 'utf8');
}

// entries: [{name, data: Buffer | Uint8Array | string, store?: true to keep the bytes uncompressed}], or
// [{name, raw: {method: 0 | 8, crc, size, packed}}] for an entry carried over from another archive as it
// was stored there (stored or deflated, with its checksum and inflated size), never inflated here.
// Returns the whole archive. Names are UTF-8 (flagged as such); a name must not repeat.
function zipBuffer(entries, {level = 6, date = new Date()} = {}) {
  const {time, day} = dosTime(date);
  const chunks = [];
  const central = [];
  const seen = new Set();
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(String(entry.name), 'utf8');
    if (!name.length || name.length > 0xffff) throw new Error(`invalid ZIP entry name "${entry.name}"`);
    if (seen.has(entry.name)) throw new Error(`ZIP entry "${entry.name}" is given twice`);
    seen.add(entry.name);
    let crc;
    let method = 0;
    let packed;
    let size;
    if (entry.raw) {
      ({crc, method} = entry.raw);
      packed = asBuffer(entry.raw.packed);
      size = entry.raw.size;
      if (method !== 0 && method !== 8) throw new Error(`ZIP entry "${entry.name}" is stored by method ${method}, which is not carried over`);
    } else {
      const data = asBuffer(entry.data);
      crc = crc32(data);
      packed = data;
      size = data.length;
      if (!entry.store && data.length > 0) {
        const deflated = zlib.deflateRawSync(data, {level});
        if (deflated.length < data.length) {
          method = 8;
          packed = deflated;
        }
      }
    }
    if (size >= LIMIT || packed.length >= LIMIT || offset >= LIMIT) throw new Error('the archive would need ZIP64, which is not written');
    const utf8 = /[^\x20-\x7e]/.test(entry.name) ? 0x0800 : 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(utf8, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(time, 10);
    local.writeUInt16LE(day, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    chunks.push(local, name, packed);
    const head = Buffer.alloc(46);
    head.writeUInt32LE(0x02014b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(20, 6);
    head.writeUInt16LE(utf8, 8);
    head.writeUInt16LE(method, 10);
    head.writeUInt16LE(time, 12);
    head.writeUInt16LE(day, 14);
    head.writeUInt32LE(crc, 16);
    head.writeUInt32LE(packed.length, 20);
    head.writeUInt32LE(size, 24);
    head.writeUInt16LE(name.length, 28);
    head.writeUInt32LE(offset, 42);
    central.push(head, name);
    offset += local.length + name.length + packed.length;
  }
  const centralSize = central.reduce((n, b) => n + b.length, 0);
  if (entries.length > 0xffff || offset + centralSize >= LIMIT) throw new Error('the archive would need ZIP64, which is not written');
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...chunks, ...central, end]);
}

// The raw form of an entry of a package jszip loaded (for zipBuffer's `raw`), while it still holds the
// bytes it was loaded with; null for one replaced since, or stored by another method.
function carriedRaw(entry) {
  const d = entry && entry._data;
  if (!d || !d.compressedContent || !d.compression || typeof d.crc32 !== 'number') return null;
  const method = d.compression.magic === '\x00\x00' ? 0 : d.compression.magic === '\x08\x00' ? 8 : null;
  if (method === null) return null;
  return {method, crc: d.crc32 >>> 0, size: d.uncompressedSize, packed: d.compressedContent};
}

module.exports = {zipBuffer, carriedRaw, crc32};
