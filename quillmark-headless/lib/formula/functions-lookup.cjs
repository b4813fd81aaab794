'use strict';
// VLOOKUP, MATCH and INDEX.
const {EMPTY_TAG, NUM, TEXT, BOOL, ERROR, BAIL, EMPTY, FormulaError, NA, REF, VALUE, approxEqual, ASCII,
  lowerAscii, approxNear, lowerBound, HANDS_ON} = require('./values.cjs');
const {SHORT_RANGE, MAX_CACHE_BYTES} = require('./range-cache.cjs');

class LookupFunctions {
  // What an exact lookup looks for: {num} for a number or a boolean, {text} for text (ASCII, ignoring
  // case; patterns are left to the other engine), and for text that is a number as it is written,
  // both: LibreOffice finds "7" in the number 7 as in the text "7". An error is the answer.
  // What is looked for; `node` is the key's formula. An error an IF or IFERROR gives is not the
  // answer in LibreOffice (it gives #VALUE! where the error is one a cell holds), which is not followed.
  keyOf(node) {
    const v = this.value(node);
    if (v instanceof FormulaError && node.t === 'call' && HANDS_ON.has(node.name)) throw BAIL;
    return this.lookupKey(v);
  }

  lookupKey(v) {
    // An empty cell looked for is found nowhere (in LibreOffice; Excel finds 0).
    if (v === EMPTY) return {};
    if (typeof v === 'number') return {num: v};
    if (typeof v === 'boolean') return {num: v ? 1 : 0};
    if (typeof v === 'string') {
      if (/[*?~]/.test(v)) throw BAIL;
      if (/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(v)) {
        if (String(Number(v)) !== v) throw BAIL;
        return {num: Number(v), text: v};
      }
      return {text: lowerAscii(v)};
    }
    if (v instanceof FormulaError) return v;
    throw BAIL;
  }

  // The first row (offset from the area's top) of one column of an area whose value meets the key;
  // -1 when none does.
  exactRow(sheet, col, r1, r2, key) {
    const ckey = `x|${sheet}|${col}|${r1}|${r2}`;
    let index = this.caches.get(ckey);
    if (!index) {
      const n = (this.asked.get(ckey) || 0) + 1;
      this.asked.set(ckey, n);
      if (n === 1 || r2 - r1 < SHORT_RANGE || this.cacheBytes > MAX_CACHE_BYTES) return this.scanExact(sheet, col, r1, r2, key);
      index = this.exactIndex(sheet, col, r1, r2);
      this.caches.set(ckey, index);
    }
    if (index.other) throw BAIL;
    let best = -1;
    if (key.text !== undefined) {
      const hit = index.texts.get(key.text);
      if (hit !== undefined) best = hit;
    }
    if (key.num === undefined) return best;
    // The numbers within LibreOffice's nearness of the key, the first row among them.
    const q = key.num;
    const {values, rows} = index;
    const lo = lowerBound(values, q);
    for (let i = lo; i < values.length && approxNear(values[i], q); i++) {
      if (approxEqual(values[i], q) && (best < 0 || rows[i] < best)) best = rows[i];
    }
    for (let i = lo - 1; i >= 0 && approxNear(values[i], q); i--) {
      if (approxEqual(values[i], q) && (best < 0 || rows[i] < best)) best = rows[i];
    }
    return best;
  }

  scanExact(sheet, col, r1, r2, key) {
    const column = this.column(sheet, col);
    if (!column) return -1;
    const end = Math.min(r2, column.max);
    this.work += end - r1 + 1;
    for (let r = r1; r <= end; r++) {
      const t = column.tag[r];
      if (t === NUM || t === BOOL) {
        if (key.num !== undefined && approxEqual(column.num[r], key.num)) return r - r1;
      } else if (t === TEXT) {
        if (key.text !== undefined && lowerAscii(column.obj.get(r)) === key.text) return r - r1;
      } else if (t !== EMPTY_TAG && t !== ERROR) {
        throw BAIL;
      }
    }
    return -1;
  }

  exactIndex(sheet, col, r1, r2) {
    const column = this.column(sheet, col);
    const texts = new Map();
    const pairs = [];
    let other = false;
    if (column) {
      const end = Math.min(r2, column.max);
      this.work += end - r1 + 1;
      for (let r = r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === NUM || t === BOOL) pairs.push([column.num[r], r - r1]);
        else if (t === TEXT) {
          const s = column.obj.get(r);
          if (!ASCII.test(s)) other = true;
          else if (!texts.has(s.toLowerCase())) texts.set(s.toLowerCase(), r - r1);
        } else if (t !== EMPTY_TAG && t !== ERROR) other = true;
      }
    }
    pairs.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    this.cacheBytes += 12 * pairs.length;
    return {values: Float64Array.from(pairs, (p) => p[0]), rows: Int32Array.from(pairs, (p) => p[1]), texts, other};
  }

  // One column or row of an area as plain numbers sorted rising (or falling), for an approximate match
  // (a column may end in empty cells and text); anything else is left to the other engine.
  ordered(sheet, area, byRow, descending) {
    const key = `o|${sheet}|${area.r1}|${area.r2}|${area.c1}|${area.c2}|${byRow}|${descending}`;
    let values = this.caches.get(key);
    if (!values) {
      const out = [];
      let tail = false;
      if (byRow) {
        for (let c = area.c1; c <= area.c2; c++) {
          const column = this.column(sheet, c);
          if (!column || area.r1 > column.max || (column.tag[area.r1] !== NUM && column.tag[area.r1] !== BOOL)) throw BAIL;
          out.push(column.num[area.r1]);
        }
      } else {
        // Numbers first; after them, empty cells and text only (an approximate number match reads
        // the numbers).
        const column = this.column(sheet, area.c1);
        if (!column) throw BAIL;
        const end = Math.min(area.r2, column.max);
        let r = area.r1;
        for (; r <= end && (column.tag[r] === NUM || column.tag[r] === BOOL); r++) out.push(column.num[r]);
        for (; r <= end; r++) {
          if (column.tag[r] === TEXT) tail = true;
          else if (column.tag[r] !== EMPTY_TAG) throw BAIL;
        }
      }
      this.work += out.length;
      // Equal neighbours are allowed: the match is the last of them, as LibreOffice finds it.
      for (let i = 1; i < out.length; i++) {
        const rising = out[i] >= out[i - 1] || approxEqual(out[i], out[i - 1]);
        const falling = out[i] <= out[i - 1] || approxEqual(out[i], out[i - 1]);
        if (descending ? !falling : !rising) throw BAIL;
      }
      values = Float64Array.from(out);
      values.text = tail;
      if (this.cacheBytes <= MAX_CACHE_BYTES) {
        this.caches.set(key, values);
        this.cacheBytes += 8 * values.length;
      }
    }
    return values;
  }

  // The offset of the last value not above the key (rising), or not below it (falling); -1 when none.
  approximate(values, found, descending) {
    if (found.num === undefined && found.text === undefined) return -1;   // an empty cell
    // Text looked for among numbers (and no text) is not found, also text that reads as a number
    // (which an exact match finds among the numbers).
    if (found.text !== undefined) {
      if (values.text) throw BAIL;
      return -1;
    }
    const key = found.num;
    let lo = 0;
    let hi = values.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const v = values[mid];
      const within = approxEqual(v, key) || (descending ? v > key : v < key);
      if (within) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  vlookup(args) {
    const area = args[1].t === 'area' ? args[1] : null;
    if (!area || args[0].t === 'missing' || args[2].t === 'missing') throw BAIL;
    const key = this.keyOf(args[0]);
    if (key instanceof FormulaError) return key;
    const index = this.whole(this.value(args[2]));
    if (index instanceof FormulaError) return index;
    let approx = true;
    if (args.length === 4) {
      if (args[3].t === 'missing') approx = false;
      else {
        const c = this.condition(this.value(args[3]));
        if (c instanceof FormulaError) return c;
        approx = c;
      }
    }
    if (index < 1) return VALUE;
    if (index > area.c2 - area.c1 + 1) return REF;
    let offset;
    if (approx) {
      offset = this.approximate(this.ordered(area.sheet, {r1: area.r1, r2: area.r2, c1: area.c1, c2: area.c1}, false, false), key, false);
    } else {
      offset = this.exactRow(area.sheet, area.c1, area.r1, area.r2, key);
    }
    if (offset < 0) return NA;
    return this.found(this.cell(area.sheet, area.r1 + offset, area.c1 + index - 1));
  }

  match(args) {
    const area = args[1].t === 'area' ? args[1] : null;
    if (!area || args[0].t === 'missing') throw BAIL;
    const byRow = area.r1 === area.r2 && area.c1 !== area.c2;
    if (!byRow && area.c1 !== area.c2) throw BAIL;
    const key = this.keyOf(args[0]);
    if (key instanceof FormulaError) return key;
    let type = 1;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      const t = this.whole(this.value(args[2]));
      if (t instanceof FormulaError) return t;
      type = t > 0 ? 1 : t < 0 ? -1 : 0;
    }
    let offset;
    if (type === 0) {
      if (byRow) throw BAIL;
      offset = this.exactRow(area.sheet, area.c1, area.r1, area.r2, key);
    } else {
      offset = this.approximate(this.ordered(area.sheet, area, byRow, type < 0), key, type < 0);
    }
    return offset < 0 ? NA : offset + 1;
  }

  index(args) {
    const area = this.areaOf(args[0]);
    if (!area || args[1].t === 'missing') throw BAIL;
    const a = this.whole(this.value(args[1]));
    if (a instanceof FormulaError) return a;
    let b = null;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      b = this.whole(this.value(args[2]));
      if (b instanceof FormulaError) return b;
    }
    const height = area.r2 - area.r1 + 1;
    const width = area.c2 - area.c1 + 1;
    let row;
    let col;
    if (b === null) {
      if (height === 1 && width > 1) {
        row = 1;
        col = a;
      } else if (width === 1) {
        row = a;
        col = 1;
      } else {
        throw BAIL;
      }
    } else {
      row = a;
      col = b;
    }
    // Past the area LibreOffice gives #VALUE! (where Excel gives #REF!); 0 stands for the whole row
    // or column, which one cell does not take.
    if (row < 1 || col < 1) throw BAIL;
    if (row > height || col > width) return VALUE;
    return this.found(this.cell(area.sheet, area.r1 + row - 1, area.c1 + col - 1));
  }
}

module.exports = {LookupFunctions};
