'use strict';
// VLOOKUP, HLOOKUP, LOOKUP, MATCH and INDEX.
//
// An approximate lookup follows LibreOffice's search. Down a column it is a binary search over the
// column's cells that are not empty, numbers ordered before text; the answer is then the last cell not
// above the key (not below it for MATCH's -1), among cells of the key's kind: numbers for a number (TRUE
// and FALSE are 1 and 0), text for text, by the order of text ignoring case. Text before the numbers is
// passed over when a number is looked for; a first cell of text past the key is passed over when text
// is. Over a column not so sorted, or holding errors, where the search lands hangs on its steps: such a
// lookup is left uncached. Across a row (HLOOKUP, MATCH or LOOKUP over one row) the search goes cell by
// cell from the left, passing over empty cells and cells of the other kind (and a first cell of text
// past a text key), and stops at the first cell past the key or holding an error: the answer is the
// last cell before it.
const {EMPTY_TAG, NUM, TEXT, BOOL, ERROR, BAIL, Uncached, EMPTY, FormulaError, NA, VALUE, approxEqual, ASCII,
  lowerAscii, approxNear, lowerBound, HANDS_ON, textOrder, numberText, wildcard} = require('./values.cjs');
const {SHORT_RANGE, MAX_CACHE_BYTES} = require('./range-cache.cjs');

const UNSORTED = 'an approximate lookup in cells that are not sorted (or hold errors), where LibreOffice\'s answer depends on the steps of its search';
const MIXED_ROW = 'an approximate lookup along a row holding both text and numbers, where LibreOffice\'s answer depends on the steps of its search';

class LookupFunctions {
  // What an exact lookup looks for: {num} for a number or a boolean, {text} for text (ASCII, ignoring
  // case), {pattern} for text with wildcards, and for text that is a number as it is written, both:
  // LibreOffice finds "7" in the number 7 as in the text "7". An error is the answer.
  // What is looked for; `node` is the key's formula. An error an IF or IFERROR gives is not the
  // answer in LibreOffice (it gives #VALUE! where the error is one a cell holds), which is not followed.
  keyOf(node, exact) {
    const v = this.value(node);
    if (v instanceof FormulaError && node.t === 'call' && HANDS_ON.has(node.name)) throw BAIL;
    return this.lookupKey(v, exact);
  }

  lookupKey(v, exact) {
    // An empty cell looked for is found nowhere (in LibreOffice; Excel finds 0).
    if (v === EMPTY) return {};
    if (typeof v === 'number') return {num: v};
    if (typeof v === 'boolean') return {num: v ? 1 : 0};
    if (typeof v === 'string') {
      if (exact) {
        const pattern = wildcard(v);
        if (pattern) return pattern.plain !== null ? {text: pattern.plain} : {pattern};
      }
      if (/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(v)) {
        if (String(Number(v)) !== v) throw BAIL;
        return {num: Number(v), text: v};
      }
      return {text: lowerAscii(v)};
    }
    if (v instanceof FormulaError) return v;
    throw BAIL;
  }

  // The text a pattern is matched against: a cell's text, a number as LibreOffice writes it in the
  // General format, TRUE or FALSE, an error's code; null for an empty cell.
  patternText(column, r) {
    const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
    switch (t) {
      case EMPTY_TAG: return null;
      case TEXT: {
        const s = column.obj.get(r);
        if (!ASCII.test(s)) throw BAIL;
        return s;
      }
      case BOOL: return column.num[r] ? 'TRUE' : 'FALSE';
      case ERROR: return column.obj.get(r).code;
      case NUM: {
        // A date, a number in a number format, or a formula's number (whose format LibreOffice infers)
        // is written in a format this does not know.
        const rows = column.formulaRows;
        const k = rows.length ? lowerBound(rows, r) : 0;
        if ((column.styled && column.styled.has(r)) || (k < rows.length && rows[k] === r)) {
          throw new Uncached('a pattern compared with a number written in a number format (a date, a formula\'s number), whose text is not known here');
        }
        try {
          return numberText(column.num[r]);
        } catch (e) {
          if (e !== BAIL) throw e;
          throw new Uncached('a pattern compared with a number LibreOffice writes with an exponent');
        }
      }
      default: throw BAIL;
    }
  }

  // Whether a cell matches a pattern (wildcard()).
  patternMatch(column, r, pattern) {
    const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
    if (t === EMPTY_TAG) return false;
    if (pattern.every && (t === NUM || t === BOOL || t === ERROR || t === TEXT)) return true;
    const s = this.patternText(column, r);
    return s !== null && pattern.re.test(s);
  }

  // The first row (offset from the area's top) of one column of an area whose value meets the key;
  // -1 when none does.
  exactRow(sheet, col, r1, r2, key) {
    if (key.pattern) {
      const column = this.column(sheet, col);
      if (!column) return -1;
      const end = Math.min(r2, column.max);
      this.work += end - r1 + 1;
      for (let r = r1; r <= end; r++) if (this.patternMatch(column, r, key.pattern)) return r - r1;
      return -1;
    }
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

  // Whether one cell holds the exact key.
  meetsExact(column, r, key) {
    if (key.pattern) return this.patternMatch(column, r, key.pattern);
    const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
    if (t === NUM || t === BOOL) return key.num !== undefined && approxEqual(column.num[r], key.num);
    if (t === TEXT) return key.text !== undefined && lowerAscii(column.obj.get(r)) === key.text;
    if (t !== EMPTY_TAG && t !== ERROR) throw BAIL;
    return false;
  }

  scanExact(sheet, col, r1, r2, key) {
    const column = this.column(sheet, col);
    if (!column) return -1;
    const end = Math.min(r2, column.max);
    this.work += end - r1 + 1;
    for (let r = r1; r <= end; r++) if (this.meetsExact(column, r, key)) return r - r1;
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

  // The columns of a sheet that hold cells, in order.
  sheetColumns(sheet) {
    const key = `c|${sheet}`;
    let cols = this.caches.get(key);
    if (!cols) {
      cols = Int32Array.from(this.sheets[sheet].cols.keys()).sort();
      this.caches.set(key, cols);
    }
    return cols;
  }

  // The first column (offset from c1) of row r whose cell holds the exact key; -1 when none does.
  exactColumn(sheet, r, c1, c2, key) {
    const all = this.sheetColumns(sheet);
    const cols = this.sheets[sheet].cols;
    for (let k = lowerBound(all, c1); k < all.length && all[k] <= c2; k++) {
      this.work++;
      if (this.meetsExact(cols.get(all[k]), r, key)) return all[k] - c1;
    }
    return -1;
  }

  // One column of an area as LibreOffice's approximate search sees it: its cells that are not empty,
  // in order, numbers and text apart (made once for each range).
  columnView(sheet, col, r1, r2) {
    const ckey = `o|${sheet}|${col}|${r1}|${r2}`;
    let view = this.caches.get(ckey);
    if (view) return view;
    const column = this.column(sheet, col);
    const nums = [];
    const numRows = [];
    const texts = [];
    const textRows = [];
    let first = -1;         // the kind of the first cell: NUM or TEXT
    let shape = 0;          // 0 text before numbers, 1 numbers, 2 text after numbers
    let mixed = false;      // text between numbers, errors
    let other = false;      // cells this evaluator does not know
    if (column) {
      const end = Math.min(r2, column.max);
      this.work += end - r1 + 1;
      for (let r = r1; r <= end; r++) {
        const t = column.tag[r];
        if (t === EMPTY_TAG) continue;
        if (t === NUM || t === BOOL) {
          if (first < 0) first = NUM;
          if (shape === 2) mixed = true;
          shape = 1;
          nums.push(column.num[r]);
          numRows.push(r - r1);
        } else if (t === TEXT) {
          if (first < 0) first = TEXT;
          if (shape === 1) shape = 2;
          texts.push(column.obj.get(r));
          textRows.push(r - r1);
        } else if (t === ERROR) {
          mixed = true;
        } else {
          other = true;
        }
      }
    }
    let rising = true;
    let falling = true;
    for (let i = 1; i < nums.length; i++) {
      if (approxEqual(nums[i], nums[i - 1])) continue;
      if (nums[i] < nums[i - 1]) rising = false;
      else falling = false;
    }
    view = {nums: Float64Array.from(nums), numRows: Int32Array.from(numRows), texts, textRows: Int32Array.from(textRows),
      first, mixed, other, rising, falling, order: null};
    if (this.cacheBytes <= MAX_CACHE_BYTES) {
      this.caches.set(ckey, view);
      this.cacheBytes += 16 * (nums.length + texts.length);
    }
    return view;
  }

  // Whether the view's text, from its index `from`, is sorted rising (or falling) by LibreOffice's order
  // of text; false where the text is not in the order followed here.
  textsSorted(view, from, descending) {
    if (!view.order) {
      const cmp = new Int8Array(Math.max(0, view.texts.length - 1));
      let usable = true;
      try {
        for (let i = 1; i < view.texts.length; i++) cmp[i - 1] = textOrder(view.texts[i - 1], view.texts[i]);
      } catch (e) {
        if (e !== BAIL) throw e;
        usable = false;
      }
      // The first index from which the text is sorted each way.
      let up = cmp.length;
      while (up > 0 && cmp[up - 1] <= 0) up--;
      let down = cmp.length;
      while (down > 0 && cmp[down - 1] >= 0) down--;
      view.order = {usable, up, down};
      this.work += view.texts.length;
    }
    const o = view.order;
    return o.usable && (descending ? o.down : o.up) <= from;
  }

  // The offset within the area of the cell an approximate search down a column finds; -1 when none.
  approxInColumn(sheet, col, r1, r2, key, descending) {
    if (key.num === undefined && key.text === undefined) return -1;   // an empty cell
    // Text that reads as a number is looked for as text: numbers never meet it.
    if (key.num !== undefined && key.text !== undefined) key = {text: key.text};
    const view = this.columnView(sheet, col, r1, r2);
    if (view.other) throw BAIL;
    if (view.mixed) throw new Uncached(UNSORTED);
    if (key.num !== undefined) {
      // Text before and after the numbers is passed over; the numbers sorted.
      if (!(descending ? view.falling : view.rising)) throw new Uncached(UNSORTED);
      const q = key.num;
      const nums = view.nums;
      let lo = 0;
      let hi = nums.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        const v = nums[mid];
        if (approxEqual(v, q) || (descending ? v > q : v < q)) lo = mid + 1;
        else hi = mid;
      }
      return lo > 0 ? view.numRows[lo - 1] : -1;
    }
    // Text: a first cell of text past the key is passed over; numbers before the text (rising) or
    // after it (falling), the text sorted.
    const q = key.text;
    const texts = view.texts;
    let from = 0;
    if (view.first === TEXT && texts.length) {
      const c = this.textCompare(texts[0], q);
      if (descending ? c < 0 : c > 0) from = 1;
    }
    if (view.nums.length && from < texts.length) {
      // The numbers must lie wholly before the text looked through (rising) or after it (falling).
      const textFrom = view.textRows[from];
      const before = view.numRows[view.numRows.length - 1] < textFrom;
      const after = view.numRows[0] > view.textRows[texts.length - 1];
      if (descending ? !after : !before) throw new Uncached(UNSORTED);
    }
    if (!this.textsSorted(view, from, descending)) throw new Uncached(UNSORTED);
    let lo = from;
    let hi = texts.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const c = this.textCompare(texts[mid], q);
      if (descending ? c >= 0 : c <= 0) lo = mid + 1;
      else hi = mid;
    }
    return lo > from ? view.textRows[lo - 1] : -1;
  }

  // textOrder, with text outside its order leaving the formula uncached.
  textCompare(a, b) {
    try {
      return textOrder(a, b);
    } catch (e) {
      if (e !== BAIL) throw e;
      throw new Uncached('an approximate lookup of text whose order is not followed here');
    }
  }

  // The offset from c1 of the cell an approximate search along row r finds; -1 when none.
  approxInRow(sheet, r, c1, c2, key, descending) {
    if (key.num === undefined && key.text === undefined) return -1;
    // Text that reads as a number is looked for as text: numbers never meet it.
    if (key.num !== undefined && key.text !== undefined) key = {text: key.text};
    const all = this.sheetColumns(sheet);
    const cols = this.sheets[sheet].cols;
    // A row holding both text and numbers is searched by steps this does not follow (LibreOffice finds
    // 5 in 5,"x",9 for 7 but nothing in 5,"x",6).
    let kinds = 0;
    for (let k = lowerBound(all, c1); k < all.length && all[k] <= c2; k++) {
      const column = cols.get(all[k]);
      const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
      this.work++;
      if (t === TEXT) kinds |= 1;
      else if (t !== EMPTY_TAG) kinds |= 2;
    }
    if (kinds === 3) throw new Uncached(MIXED_ROW);
    let found = -1;
    let exact = false;     // a cell equal to the key met: only cells equal to it follow
    let seen = false;      // a cell not empty passed
    let textSeen = false;
    for (let k = lowerBound(all, c1); k < all.length && all[k] <= c2; k++) {
      this.work++;
      const column = cols.get(all[k]);
      const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
      if (t === EMPTY_TAG) continue;
      const firstCell = !seen;
      seen = true;
      if (t === ERROR) break;
      if (t !== NUM && t !== BOOL && t !== TEXT) throw BAIL;
      if (key.num !== undefined) {
        if (t === TEXT) continue;
        const v = column.num[r];
        const equal = approxEqual(v, key.num);
        // After a cell equal to the key, LibreOffice's search ends at the first that is not.
        if (exact && !equal) break;
        if (equal || (descending ? v > key.num : v < key.num)) {
          exact = equal;
          found = all[k] - c1;
        } else {
          break;
        }
      } else {
        if (t !== TEXT) continue;
        const firstText = !textSeen;
        textSeen = true;
        const text = column.obj.get(r);
        const c = this.textCompare(text, key.text);
        // Whether a text meeting the key after one equal to it is taken is not known.
        if (exact && c !== 0 && (descending ? c > 0 : c < 0)) throw new Uncached(UNSORTED);
        if (descending ? c >= 0 : c <= 0) {
          exact = c === 0;
          found = all[k] - c1;
        } else if (firstCell) {
          continue;
        } else if (firstText) {
          // Whether a first text past the key after a number is passed over is not known.
          throw new Uncached(UNSORTED);
        } else {
          break;
        }
      }
    }
    return found;
  }

  // VLOOKUP, or HLOOKUP (`across`).
  vlookup(args, across) {
    const area = args[1].t === 'area' ? args[1] : null;
    if (!area || args[0].t === 'missing' || args[2].t === 'missing') throw BAIL;
    let approx = true;
    if (args.length === 4) {
      if (args[3].t === 'missing') approx = false;
      else {
        const c = this.condition(this.value(args[3]));
        if (c instanceof FormulaError) return c;
        approx = c;
      }
    }
    const key = this.keyOf(args[0], !approx);
    if (key instanceof FormulaError) return key;
    const index = this.whole(this.value(args[2]));
    if (index instanceof FormulaError) return index;
    // An index outside the area is #VALUE! in LibreOffice (where Excel gives #REF! past it).
    if (index < 1 || index > (across ? area.r2 - area.r1 + 1 : area.c2 - area.c1 + 1)) return VALUE;
    if (across) {
      const offset = approx ? this.approxInRow(area.sheet, area.r1, area.c1, area.c2, key, false) :
        this.exactColumn(area.sheet, area.r1, area.c1, area.c2, key);
      if (offset < 0) return NA;
      return this.cell(area.sheet, area.r1 + index - 1, area.c1 + offset);
    }
    const offset = approx ? this.approxInColumn(area.sheet, area.c1, area.r1, area.r2, key, false) :
      this.exactRow(area.sheet, area.c1, area.r1, area.r2, key);
    if (offset < 0) return NA;
    return this.cell(area.sheet, area.r1 + offset, area.c1 + index - 1);
  }

  // LOOKUP: a vector and a result vector, or one area searched along its first column (first row
  // where it is wider than high) giving the cell of its last column (row).
  lookup(args) {
    const area = this.areaOf(args[1]);
    if (!area || args[0].t === 'missing') throw BAIL;
    const key = this.keyOf(args[0], false);
    if (key instanceof FormulaError) return key;
    const height = area.r2 - area.r1 + 1;
    const width = area.c2 - area.c1 + 1;
    const across = width > height;
    if (args.length === 3) {
      if (height > 1 && width > 1) throw BAIL;
      const result = args[2].t === 'missing' ? null : this.areaOf(args[2]);
      if (!result) throw BAIL;
      const offset = across ? this.approxInRow(area.sheet, area.r1, area.c1, area.c2, key, false) :
        this.approxInColumn(area.sheet, area.c1, area.r1, area.r2, key, false);
      if (offset < 0) return NA;
      // LibreOffice reads the result vector on past its end, as far as the offset goes: cells the
      // formula does not name, which are not known here.
      if (offset > Math.max(result.r2 - result.r1, result.c2 - result.c1)) {
        throw new Uncached('LOOKUP reading its result vector past its end');
      }
      let row;
      let col;
      if (result.c1 === result.c2 && result.r1 !== result.r2) {
        row = result.r1 + offset;
        col = result.c1;
      } else if (result.r1 === result.r2 && result.c1 !== result.c2) {
        row = result.r1;
        col = result.c1 + offset;
      } else if (offset === 0 && result.r1 === result.r2 && result.c1 === result.c2) {
        row = result.r1;
        col = result.c1;
      } else {
        throw BAIL;
      }
      return this.cell(result.sheet, row, col);
    }
    if (across) {
      const offset = this.approxInRow(area.sheet, area.r1, area.c1, area.c2, key, false);
      return offset < 0 ? NA : this.cell(area.sheet, area.r2, area.c1 + offset);
    }
    const offset = this.approxInColumn(area.sheet, area.c1, area.r1, area.r2, key, false);
    return offset < 0 ? NA : this.cell(area.sheet, area.r1 + offset, area.c2);
  }

  match(args) {
    const area = args[1].t === 'area' ? args[1] : null;
    if (!area || args[0].t === 'missing') throw BAIL;
    const byRow = area.r1 === area.r2 && area.c1 !== area.c2;
    if (!byRow && area.c1 !== area.c2) throw BAIL;
    let type = 1;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      const t = this.whole(this.value(args[2]));
      if (t instanceof FormulaError) return t;
      type = t > 0 ? 1 : t < 0 ? -1 : 0;
    }
    const key = this.keyOf(args[0], type === 0);
    if (key instanceof FormulaError) return key;
    let offset;
    if (type === 0) {
      offset = byRow ? this.exactColumn(area.sheet, area.r1, area.c1, area.c2, key) :
        this.exactRow(area.sheet, area.c1, area.r1, area.r2, key);
    } else if (byRow) {
      offset = this.approxInRow(area.sheet, area.r1, area.c1, area.c2, key, type < 0);
    } else {
      offset = this.approxInColumn(area.sheet, area.c1, area.r1, area.r2, key, type < 0);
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
    return this.cell(area.sheet, area.r1 + row - 1, area.c1 + col - 1);
  }
}

module.exports = {LookupFunctions};
