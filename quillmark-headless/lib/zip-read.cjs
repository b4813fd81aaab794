'use strict';
// Bounded inflation of ZIP entries. Whatever a package's directory claims, no entry is inflated past a
// byte budget: the inflater counts its output and is stopped at the first chunk past the budget, so
// memory stays bounded by a chunk, not by what the archive would unpack to.
const zlib = require('zlib');

const CHUNK = 256 * 1024;
// Entries at most this large (as declared) are inflated in one synchronous call capped just past the
// declared size; larger ones, and any that overrun their declaration, are counted by a stream.
const SMALL = 4 * 1024 * 1024;

// Inflates `raw` (raw deflate, or zlib-wrapped with {wrapped: true}) and counts the output without
// keeping it. Resolves {bytes, over, error}: `over` when the output passed `limit` (counting stops
// there), `error` the inflater's complaint about damaged or truncated data (bytes counted up to it).
function countInflated(raw, limit, {wrapped = false} = {}) {
  return new Promise((resolve) => {
    const inflater = wrapped ? zlib.createInflate({chunkSize: CHUNK}) : zlib.createInflateRaw({chunkSize: CHUNK});
    let bytes = 0;
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      resolve(result);
    };
    inflater.on('data', (chunk) => {
      bytes += chunk.length;
      if (bytes > limit) {
        finish({bytes, over: true, error: null});
        inflater.destroy();
      }
    });
    inflater.on('end', () => finish({bytes, over: false, error: null}));
    inflater.on('error', (e) => finish({bytes, over: false, error: e}));
    inflater.on('close', () => finish({bytes, over: bytes > limit, error: null}));
    inflater.end(raw);
  });
}

// The inflated size of one raw-deflate entry, never inflating more than `limit` + one chunk.
// Resolves {bytes, over, error} as countInflated does.
async function inflatedSize(raw, declared, limit) {
  if (declared <= SMALL && declared < limit) {
    try {
      return {bytes: zlib.inflateRawSync(raw, {maxOutputLength: declared + 1}).length, over: false, error: null};
    } catch (e) {
      if (e.code !== 'ERR_BUFFER_TOO_LARGE') return {bytes: 0, over: false, error: e};
      // more than declared: count how far it goes, up to the budget
    }
  }
  return countInflated(raw, limit);
}

// countInflated() for data of unknown inflated size: one synchronous call while the output stays small,
// the counting stream beyond that or when the data is damaged (to count as far as it goes).
async function countInflatedQuickly(raw, limit, options = {}) {
  try {
    const inflate = options.wrapped ? zlib.inflateSync : zlib.inflateRawSync;
    const bytes = inflate(raw, {maxOutputLength: Math.max(1, Math.min(limit, SMALL))}).length;
    return {bytes, over: bytes > limit, error: null};
  } catch (_) {
    return countInflated(raw, limit, options);
  }
}

// The first `n` bytes (or fewer, when it is shorter) of raw-deflate data, inflating little past them.
// Damaged data gives what inflated before the damage.
function inflatedHead(raw, n) {
  return new Promise((resolve) => {
    const inflater = zlib.createInflateRaw({chunkSize: Math.min(CHUNK, Math.max(n, 1024))});
    const chunks = [];
    let bytes = 0;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve(Buffer.concat(chunks).subarray(0, n));
    };
    inflater.on('data', (chunk) => {
      chunks.push(chunk);
      bytes += chunk.length;
      if (bytes >= n) {
        finish();
        inflater.destroy();
      }
    });
    inflater.on('end', finish);
    inflater.on('error', finish);
    inflater.on('close', finish);
    inflater.end(raw);
  });
}

module.exports = {countInflated, countInflatedQuickly, inflatedSize, inflatedHead};
