'use strict';
// SUM, AVERAGE, COUNT, MIN, MAX, COUNTA, and the standard deviations and variances (STDEV, STDEV.S, STDEVP,
// STDEV.P, VAR, VAR.S, VARP, VAR.P and their A forms).
const {EMPTY_TAG, NUM, TEXT, BOOL, ERROR, PENDING, UNKNOWN, BAIL, Uncached, SEVERAL_ERRORS, FormulaError, DIV0, VALUE,
  KahanSum, approxSub, finite} = require('./values.cjs');
const {SHORT_RANGE} = require('./range-cache.cjs');

class AggregateFunctions {
  aggregate(args, kind) {
    if (args.length === 1) {
      const area = this.areaOf(args[0]);
      if (area && area.c1 === area.c2 && (kind === 'sum' || kind === 'average' || kind === 'count')) {
        const column = this.column(area.sheet, area.c1);
        const end = column ? Math.min(area.r2, column.max) : 0;
        if (end - area.r1 + 1 >= SHORT_RANGE) {
          const prefix = this.prefix(area.sheet, area.c1, area.r1, column);
          if (prefix) return this.fromPrefix(prefix, end, kind);
        }
      }
    }
    // As LibreOffice computes it: an argument whose own value is an error gives the answer, the
    // leftmost first; then the arguments are taken from the last to the first, and the first error
    // met in a range, or text given as an argument (#VALUE!), is the answer.
    const acc = {sum: new KahanSum(), count: 0, min: Infinity, max: -Infinity, error: null, minKind: 0, maxKind: 0,
      kinds: 0};
    const values = args.map((arg) => {
      if (arg.t === 'missing') throw BAIL;
      if (this.areaOf(arg)) return null;
      const v = this.value(arg);
      // INDEX gives a reference: text there is skipped as in a range; an error there is read where a
      // range's would be, which is not followed here. IF and IFERROR give a reference when the branch
      // taken is one, and a value else: their text and errors are left to the other engine.
      if (arg.t === 'call' && arg.name === 'INDEX') {
        if (v instanceof FormulaError) throw BAIL;
        if (typeof v === 'string') return null;
      }
      if (arg.t === 'call' && (arg.name === 'IF' || arg.name === 'IFERROR') && (typeof v === 'string' || v instanceof FormulaError)) throw BAIL;
      return v;
    });
    if (kind !== 'count') {
      const failed = values.find((v) => v instanceof FormulaError);
      if (failed) return failed;
    }
    for (let i = args.length - 1; i >= 0; i--) {
      const area = this.areaOf(args[i]);
      if (area) {
        this.accumulate(area, acc, kind === 'count');
        if (acc.error && kind !== 'count') return acc.error;
        continue;
      }
      const v = values[i];
      if (v === null) continue;
      if (typeof v === 'string' && kind !== 'count') return VALUE;
      if (typeof v === 'number' || typeof v === 'boolean') {
        const x = v === true ? 1 : v === false ? 0 : v;
        acc.sum.add(x);
        acc.count++;
        takeExtreme(acc, x, typeof v === 'boolean');
      } else if (v instanceof FormulaError) {
        if (kind !== 'count') return v;
      } else {
        throw BAIL;
      }
    }
    switch (kind) {
      case 'sum': return finite(acc.sum.get());
      case 'count': return acc.count;
      case 'average': return acc.count ? finite(acc.sum.get() / acc.count) : DIV0;
      case 'min': return acc.count ? extreme(acc.min, acc.minKind, acc.kinds) : 0;
      default: return acc.count ? extreme(acc.max, acc.maxKind, acc.kinds) : 0;
    }
  }

  accumulate(area, acc, countOnly) {
    this.columnsOf(area, (column, end) => {
      const tag = column.tag;
      const num = column.num;
      for (let r = area.r1; r <= end; r++) {
        const t = tag[r];
        if (t === NUM || t === BOOL) {
          const x = num[r];
          acc.count++;
          if (!countOnly) {
            acc.sum.add(x);
            takeExtreme(acc, x, t === BOOL);
          }
        } else if (t === ERROR) {
          if (countOnly) continue;
          const e = column.obj.get(r);
          if (acc.error === null) acc.error = e;
          else if (acc.error !== e) throw SEVERAL_ERRORS;
        } else if (t !== EMPTY_TAG && t !== TEXT) {
          throw BAIL;
        }
      }
    });
  }

  // A standard deviation or variance as LibreOffice computes it: the values are taken from the last
  // argument to the first, a range column by column; the mean is their compensated sum over their
  // count, and the squared deviations (each deviation a LibreOffice difference, which is zero for
  // numbers within 2^-48 of each other) are added up plainly, in the same order. `sample` divides by
  // the count less one, `root` takes the square root; `textAsZero` (the A forms) counts text, in a
  // cell or given as an argument, as 0 where the others skip text in cells and give #VALUE! for text
  // given as an argument. An argument's own error, the leftmost first, is the answer; then the first
  // error met the same way (an error in a range, text given as an argument).
  spread(args, sample, root, textAsZero) {
    const values = args.map((arg) => {
      if (arg.t === 'missing') throw BAIL;
      if (this.areaOf(arg)) return null;
      // Functions that may give a reference, whose cell is read as a range's would be.
      if (arg.t === 'call' && (arg.name === 'INDEX' || arg.name === 'IF' || arg.name === 'IFERROR')) throw BAIL;
      return this.value(arg);
    });
    const failed = values.find((v) => v instanceof FormulaError);
    if (failed) return failed;
    const xs = [];
    const mean = new KahanSum();
    for (let i = args.length - 1; i >= 0; i--) {
      const area = this.areaOf(args[i]);
      if (area) {
        let error = null;
        this.columnsOf(area, (column, end) => {
          if (error) return;
          const tag = column.tag;
          const num = column.num;
          for (let r = area.r1; r <= end; r++) {
            const t = tag[r];
            if (t === NUM || t === BOOL) {
              xs.push(num[r]);
              mean.add(num[r]);
            } else if (t === TEXT) {
              if (textAsZero) xs.push(0);
            } else if (t === ERROR) {
              error = column.obj.get(r);
              return;
            } else if (t !== EMPTY_TAG) {
              throw BAIL;
            }
          }
        });
        if (error) return error;
        continue;
      }
      const v = values[i];
      if (typeof v === 'number' || typeof v === 'boolean') {
        const x = v === true ? 1 : v === false ? 0 : v;
        xs.push(x);
        mean.add(x);
      } else if (typeof v === 'string') {
        if (!textAsZero) return VALUE;
        xs.push(0);
      } else {
        throw BAIL;
      }
    }
    const n = xs.length;
    if (n < (sample ? 2 : 1)) return DIV0;
    const m = mean.get() / n;
    let squares = 0;
    for (let k = 0; k < n; k++) {
      const d = approxSub(xs[k], m);
      squares += d * d;
    }
    const v = squares / (sample ? n - 1 : n);
    return finite(root ? Math.sqrt(v) : v);
  }

  counta(args) {
    let n = 0;
    for (const arg of args) {
      const area = this.areaOf(arg);
      if (!area) {
        if (arg.t === 'missing') throw BAIL;
        this.value(arg);
        n++;
        continue;
      }
      this.columnsOf(area, (column, end) => {
        for (let r = area.r1; r <= end; r++) {
          const t = column.tag[r];
          if (t === UNKNOWN || t === PENDING) throw BAIL;
          if (t !== EMPTY_TAG) n++;
        }
      });
    }
    return n;
  }
}

// MIN and MAX give the type of the value they take, as LibreOffice writes them: TRUE or FALSE where
// every value they took is a boolean. Kinds: 1 a number, 2 a boolean, 3 both.
function takeExtreme(acc, x, bool) {
  const kind = bool ? 2 : 1;
  acc.kinds |= kind;
  if (x < acc.min) {
    acc.min = x;
    acc.minKind = kind;
  } else if (x === acc.min) {
    acc.minKind |= kind;
  }
  if (x > acc.max) {
    acc.max = x;
    acc.maxKind = kind;
  } else if (x === acc.max) {
    acc.maxKind |= kind;
  }
}

function extreme(x, kind, kinds) {
  if (kind === 1) return x;
  // Picked among numbers too, a boolean is written as TRUE or as 1 by rules this does not follow.
  if (kind === 2 && kinds === 2) return x !== 0;
  throw new Uncached('MIN or MAX picking TRUE or FALSE among numbers, which LibreOffice writes as a boolean or a number');
}

module.exports = {AggregateFunctions};
