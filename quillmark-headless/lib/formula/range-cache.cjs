'use strict';
// What many formulas ask of the same range, worked out once: running totals from a range's start,
// a range's numbers sorted, the sums by a sorted condition.
const {EMPTY_TAG, NUM, TEXT, BOOL, ERROR, BAIL, SEVERAL_ERRORS, DIV0, KahanSum, finite, ASCII} = require('./values.cjs');

// A range shorter than this is read directly; longer ones asked for again get a cache.
const SHORT_RANGE = 32;
// Bytes all caches together may take; past them, ranges are read directly.
const MAX_CACHE_BYTES = 64 * 1024 * 1024;

class RangeCaches {
  // Running totals of one column from row r1: after each row, the compensated sum's state and the
  // count of numbers; the first row holding an error (and the first holding another error), and the
  // first holding what is left to the other engine. null when the caches are full.
  prefix(sheet, col, r1, column) {
    const key = `${sheet}|${col}|${r1}`;
    let p = this.prefixes.get(key);
    if (!p) {
      const ckey = `${sheet}|${col}`;
      const made = this.prefixCount.get(ckey) || 0;
      if (made >= 16 || this.cacheBytes + 28 * (column.max - r1 + 1) > MAX_CACHE_BYTES) return null;
      this.prefixCount.set(ckey, made + 1);
      const size = column.max - r1 + 1;
      this.cacheBytes += 28 * size;
      p = {r1, upto: r1 - 1, column, sum: new Float64Array(size), err: new Float64Array(size), mem: new Float64Array(size),
        count: new Int32Array(size), firstError: Infinity, error: null, otherError: Infinity, firstBail: Infinity};
      this.prefixes.set(key, p);
    }
    return p;
  }

  fromPrefix(p, end, kind) {
    if (end > p.upto) {
      const {column} = p;
      const k = new KahanSum();
      let count = 0;
      if (p.upto >= p.r1) {
        const i = p.upto - p.r1;
        k.sum = p.sum[i];
        k.err = p.err[i];
        k.mem = p.mem[i];
        count = p.count[i];
      }
      this.work += end - p.upto;
      for (let r = p.upto + 1; r <= end; r++) {
        const t = column.tag[r];
        if (t === NUM || t === BOOL) {
          k.add(column.num[r]);
          count++;
        } else if (t === ERROR) {
          const e = column.obj.get(r);
          if (p.error === null) {
            p.error = e;
            p.firstError = r;
          } else if (e !== p.error && p.otherError === Infinity) {
            p.otherError = r;
          }
        } else if (t !== EMPTY_TAG && t !== TEXT && p.firstBail === Infinity) {
          p.firstBail = r;
        }
        const i = r - p.r1;
        p.sum[i] = k.sum;
        p.err[i] = k.err;
        p.mem[i] = k.mem;
        p.count[i] = count;
      }
      p.upto = end;
    }
    if (p.firstBail <= end) throw BAIL;
    const i = end - p.r1;
    if (kind === 'count') return i >= 0 ? p.count[i] : 0;
    if (p.firstError <= end) {
      if (p.otherError <= end) throw SEVERAL_ERRORS;
      return p.error;
    }
    if (i < 0) return kind === 'sum' ? 0 : DIV0;
    const total = new KahanSum(p.sum[i], p.err[i], p.mem[i]).get();
    if (kind === 'sum') return finite(total);
    return p.count[i] ? finite(total / p.count[i]) : DIV0;
  }

  // The numbers of an area sorted, with what else it holds; made for areas asked about more than once.
  // The first time an area is asked about, the count itself (a number) is made in one pass.
  sortedArea(area, crit) {
    const key = `s|${area.sheet}|${area.r1}|${area.r2}|${area.c1}|${area.c2}`;
    const cached = this.caches.get(key);
    if (cached) return cached;
    const n = (this.asked.get(key) || 0) + 1;
    this.asked.set(key, n);
    if (n === 1 || this.cacheBytes > MAX_CACHE_BYTES) return this.countDirect(area, crit);
    const made = this.scanArea(area);
    this.caches.set(key, made);
    this.cacheBytes += 8 * made.nums.length;
    return made;
  }

  countDirect(area, crit) {
    let n = 0;
    this.columnsOf(area, (column, end) => {
      for (let r = area.r1; r <= end; r++) if (this.meets(column, r, crit)) n++;
    });
    return crit.op === '<>' ? this.areaSize(area) - n : n;
  }

  scanArea(area) {
    const nums = [];
    const texts = new Map();
    let other = false;   // unknown values
    let nonAscii = false;
    this.columnsOf(area, (column, end) => {
      for (let r = area.r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === NUM || t === BOOL) nums.push(column.num[r]);
        else if (t === TEXT) {
          const text = column.obj.get(r);
          if (!ASCII.test(text)) nonAscii = true;
          else texts.set(text.toLowerCase(), (texts.get(text.toLowerCase()) || 0) + 1);
        } else if (t !== EMPTY_TAG && t !== ERROR) other = true;
      }
    });
    const array = Float64Array.from(nums);
    array.sort();
    return {nums: array, texts, other, nonAscii};
  }

  // For a criteria range and a sum range asked about more than once with numbers: the rows whose
  // criterion is a number, sorted by it, with the compensated sums of the values to be added from
  // either end. null where the ranges hold anything else than numbers, text and empty cells.
  sortedSums(area, sums) {
    const key = `u|${area.sheet}|${area.r1}|${area.r2}|${area.c1}|${area.c2}|${sums.sheet}|${sums.r1}|${sums.c1}`;
    const cached = this.caches.get(key);
    if (cached !== undefined) return cached;
    const n = (this.asked.get(key) || 0) + 1;
    this.asked.set(key, n);
    if (n === 1 || this.cacheBytes > MAX_CACHE_BYTES) return null;
    const pairs = [];
    let usable = true;
    const cols = this.sheets[area.sheet].cols;
    const sumCols = this.sheets[sums.sheet].cols;
    for (let c = area.c1; c <= area.c2 && usable; c++) {
      const column = cols.get(c);
      if (!column) continue;
      const target = sumCols.get(sums.c1 + c - area.c1);
      const end = Math.min(area.r2, column.max);
      this.work += end - area.r1 + 1;
      for (let r = area.r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === TEXT || t === EMPTY_TAG || t === ERROR) continue;
        if (t !== NUM && t !== BOOL) { usable = false; break; }
        const row = sums.r1 + r - area.r1;
        const st = target && row <= target.max ? target.tag[row] : EMPTY_TAG;
        if (st === NUM || st === BOOL) pairs.push([column.num[r], target.num[row], pairs.length]);
        else if (st === EMPTY_TAG || st === TEXT) pairs.push([column.num[r], 0, pairs.length]);
        else { usable = false; break; }
      }
    }
    if (!usable) {
      this.caches.set(key, null);
      return null;
    }
    pairs.sort((x, y) => x[0] - y[0] || x[2] - y[2]);
    const size = pairs.length;
    const made = {keys: Float64Array.from(pairs, (p) => p[0]), values: Float64Array.from(pairs, (p) => p[1]),
      front: new Float64Array(3 * (size + 1)), back: new Float64Array(3 * (size + 1))};
    const k = new KahanSum();
    for (let i = 0; i < size; i++) {
      k.add(made.values[i]);
      made.front.set([k.sum, k.err, k.mem], 3 * (i + 1));
    }
    const b = new KahanSum();
    for (let i = size - 1; i >= 0; i--) {
      b.add(made.values[i]);
      made.back.set([b.sum, b.err, b.mem], 3 * i);
    }
    this.caches.set(key, made);
    this.cacheBytes += 64 * size;
    return made;
  }
}

module.exports = {RangeCaches, SHORT_RANGE, MAX_CACHE_BYTES};
