'use strict';
// COUNTIF, SUMIF, AVERAGEIF, COUNTIFS, SUMIFS and AVERAGEIFS: conditions as LibreOffice applies them.
const {MAX_ROW, MAX_COL} = require('./grammar.cjs');
const {EMPTY_TAG, NUM, TEXT, BOOL, ERROR, BAIL, SEVERAL_ERRORS, EMPTY, FormulaError, KahanSum, finite, DIV0,
  lowerAscii, matches, textOrder, equalRun, Column, wildcard, ERROR_CODES, errorOf} = require('./values.cjs');

class CriteriaFunctions {
  // A condition as LibreOffice applies it: {op, num, text}. A number (or a cell holding one, a
  // boolean, an empty cell as 0) is met by numbers; text ("5", ">4", "cat", "<>cat") is read as an
  // operator and a number or a text, and "=" and "<>" with it also compare cells' text (ASCII,
  // ignoring case): "5" meets both 5 and the text "5", ">4" only numbers. "<>" is met by every cell
  // "=" is not met by, empty ones and errors included. With "=" and "<>" text holding * or ? is a
  // pattern (wildcard()), matched against each cell's text: a number as it is written, TRUE or FALSE, an
  // error's code ("*" is met by every cell that is not empty). An error's code is met by that error.
  // An error is the answer.
  criterion(v) {
    if (v instanceof FormulaError) return v;
    if (typeof v === 'number') return {op: '=', num: v};
    if (typeof v === 'boolean') return {op: '=', num: v ? 1 : 0};
    if (v === EMPTY) return {op: '=', num: 0};
    if (typeof v !== 'string') throw BAIL;
    const m = /^(<=|>=|<>|<|>|=)?([\s\S]*)$/.exec(v);
    const op = m[1] || '=';
    const rest = m[2];
    const byText = op === '=' || op === '<>';
    if (/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/.test(rest)) {
      return byText ? {op, num: Number(rest), text: rest.toLowerCase()} : {op, num: Number(rest)};
    }
    // ">" and nothing more is met by every cell of text that is not empty.
    if (rest === '' && op === '>') return {op, anyText: true};
    if (byText) {
      const pattern = wildcard(rest);
      if (pattern && pattern.plain === null) return {op, pattern};
      // Only ~ in it: the text without them (text a program could read otherwise is not compared here).
      if (pattern) {
        if (pattern.plain === '' || /[0-9]/.test(pattern.plain) || /^\s|\s$/.test(pattern.plain) || /^(true|false)$/i.test(pattern.plain)) throw BAIL;
        return {op, text: lowerAscii(pattern.plain)};
      }
      if (ERROR_CODES.includes(rest.toUpperCase())) return {op, text: rest.toLowerCase(), error: errorOf(rest.toUpperCase())};
    }
    // A code of letters and digits that starts with a letter ("P01", "Q3", "R2D2") is no number, date
    // or time to a spreadsheet program: it is compared as text.
    if (byText && /^[A-Za-z_][A-Za-z0-9_]*$/.test(rest) && /[0-9]/.test(rest)) return {op, text: lowerAscii(rest)};
    // Other text a program could read as a number, a date, a boolean or a pattern is not compared
    // here, nor text by order, nor a condition on empty cells.
    if (rest === '' || /[0-9*?~]/.test(rest) || /^\s|\s$/.test(rest) || /^(true|false)$/i.test(rest)) throw BAIL;
    // Text by order: letters only (see textOrder); only cells of text meet it.
    if (!byText) {
      textOrder(rest, rest);
      return {op, order: rest};
    }
    return {op, text: lowerAscii(rest)};
  }

  // Whether one cell meets "=" of a condition (or, for the other operators, the condition).
  meets(column, r, crit) {
    if (crit.pattern) return this.patternMatch(column, r, crit.pattern);
    const t = r <= column.max ? column.tag[r] : EMPTY_TAG;
    if (t === NUM || t === BOOL) {
      return crit.num !== undefined && matches(column.num[r], crit.num, crit.op === '<>' ? '=' : crit.op);
    }
    if (t === TEXT) {
      if (crit.anyText) return column.obj.get(r) !== '';
      if (crit.order !== undefined) {
        const c = textOrder(column.obj.get(r), crit.order);
        return crit.op === '<' ? c < 0 : crit.op === '<=' ? c <= 0 : crit.op === '>' ? c > 0 : c >= 0;
      }
      return crit.text !== undefined && lowerAscii(column.obj.get(r)) === crit.text;
    }
    if (t === ERROR) return crit.error !== undefined && column.obj.get(r) === crit.error;
    if (t === EMPTY_TAG) return false;
    throw BAIL;
  }

  // The cells of an area: "<>" over whole columns is not counted here.
  areaSize(area) {
    if (area.r2 === MAX_ROW || area.c2 - area.c1 === MAX_COL - 1) throw BAIL;
    return (area.r2 - area.r1 + 1) * (area.c2 - area.c1 + 1);
  }

  countif(args) {
    const area = this.areaOf(args[0]);
    if (!area) throw BAIL;
    const crit = this.criterion(this.value(args[1]));
    if (crit instanceof FormulaError) return crit;
    const s = crit.anyText || crit.order !== undefined || crit.pattern || crit.error ? this.countDirect(area, crit) : this.sortedArea(area, crit);
    if (typeof s === 'number') return s;
    if (s.other || (crit.text !== undefined && s.nonAscii)) throw BAIL;
    this.work += 1;
    const byText = crit.text !== undefined ? s.texts.get(crit.text) || 0 : 0;
    if (crit.op === '<>') return this.areaSize(area) - byText - (crit.num !== undefined ? this.countNumbers(s, crit.num, '=') : 0);
    return byText + (crit.num !== undefined ? this.countNumbers(s, crit.num, crit.op) : 0);
  }

  countNumbers(s, q, op) {
    const nums = s.nums;
    const [a, b] = equalRun(nums, q);
    switch (op) {
      case '=': return b - a;
      case '<': return a;
      case '<=': return b;
      case '>': return nums.length - b;
      default: return nums.length - a;   // >=
    }
  }

  sumif(args) {
    const area = this.areaOf(args[0]);
    if (!area) throw BAIL;
    let sums = area;
    if (args.length === 3) {
      if (args[2].t === 'missing') throw BAIL;
      const given = this.areaOf(args[2]);
      if (!given) throw BAIL;
      // The values added are those of the criteria range's size from the sum range's first cell.
      sums = {sheet: given.sheet, r1: given.r1, c1: given.c1, r2: given.r1 + area.r2 - area.r1, c2: given.c1 + area.c2 - area.c1};
      if (sums.r2 > MAX_ROW || sums.c2 > MAX_COL) throw BAIL;
    }
    const crit = this.criterion(this.value(args[1]));
    if (crit instanceof FormulaError) return crit;
    if (crit.num !== undefined && crit.text === undefined && crit.op !== '<>') {
      const sorted = this.sortedSums(area, sums);
      if (sorted) return sortedSum(sorted, crit.num, crit.op);
    }
    const unequal = crit.op === '<>';
    if (unequal) this.areaSize(area);
    const cols = this.sheets[area.sheet].cols;
    const sumCols = this.sheets[sums.sheet].cols;
    const none = new Column(1);
    const k = new KahanSum();
    let error = null;
    for (let c = area.c1; c <= area.c2; c++) {
      const column = cols.get(c) || none;
      const target = sumCols.get(sums.c1 + c - area.c1);
      if (!target) continue;
      // Past the criteria column's last cell only "<>" is met (by the empty cells).
      const end = unequal ? area.r2 : Math.min(area.r2, column.max);
      this.work += end - area.r1 + 1;
      for (let r = area.r1; r <= end; r++) {
        if (this.meets(column, r, crit) === unequal) continue;
        const row = sums.r1 + r - area.r1;
        if (row > target.max) continue;
        const st = target.tag[row];
        if (st === NUM || st === BOOL) k.add(target.num[row]);
        else if (st === ERROR) {
          const e = target.obj.get(row);
          if (error === null) error = e;
          else if (error !== e) throw SEVERAL_ERRORS;
        } else if (st !== EMPTY_TAG && st !== TEXT) throw BAIL;
      }
    }
    return error || finite(k.get());
  }

  // AVERAGEIF(range, condition, [cells averaged, from their first cell as the range's size]).
  averageif(args) {
    const area = this.areaOf(args[0]);
    if (!area) throw BAIL;
    let values = area;
    if (args.length === 3) {
      const given = args[2].t === 'missing' ? null : this.areaOf(args[2]);
      if (!given) throw BAIL;
      values = {sheet: given.sheet, r1: given.r1, c1: given.c1, r2: given.r1 + area.r2 - area.r1, c2: given.c1 + area.c2 - area.c1};
      if (values.r2 > MAX_ROW || values.c2 > MAX_COL) throw BAIL;
    }
    const crit = this.criterion(this.value(args[1]));
    if (crit instanceof FormulaError) return crit;
    return this.ifs([{area, crit}], values, true);
  }

  countifs(args) {
    const pairs = this.criteriaPairs(args, 0);
    return pairs instanceof FormulaError ? pairs : this.ifs(pairs, null, false);
  }

  // SUMIFS (or AVERAGEIFS): the cells to add first, then ranges and conditions.
  sumifs(args, average) {
    const values = this.areaOf(args[0]);
    if (!values) throw BAIL;
    const pairs = this.criteriaPairs(args, 1);
    return pairs instanceof FormulaError ? pairs : this.ifs(pairs, values, average);
  }

  // Ranges of one size and their conditions; an error a condition is, the first, is the answer.
  criteriaPairs(args, from) {
    if ((args.length - from) % 2 !== 0 || args.length - from < 2) throw BAIL;
    const pairs = [];
    for (let i = from; i < args.length; i += 2) {
      const area = this.areaOf(args[i]);
      if (!area || args[i + 1].t === 'missing') throw BAIL;
      pairs.push({area, arg: args[i + 1]});
    }
    for (const p of pairs) {
      p.crit = this.criterion(this.value(p.arg));
      if (p.crit instanceof FormulaError) return p.crit;
    }
    return pairs;
  }

  // The count of the cells meeting every condition (values null), or the sum or average of the
  // values beside them. Past the last filled row of every column involved, only "<>" conditions are
  // met (by empty cells): those rows are counted, not read.
  ifs(pairs, values, average) {
    const h = pairs[0].area.r2 - pairs[0].area.r1 + 1;
    const w = pairs[0].area.c2 - pairs[0].area.c1 + 1;
    const sized = (a) => a.r2 - a.r1 + 1 === h && a.c2 - a.c1 + 1 === w;
    if (!pairs.every((p) => sized(p.area)) || (values && !sized(values))) throw BAIL;
    const none = new Column(1);
    const emptyMeets = pairs.every((p) => p.crit.op === '<>');
    const k = new KahanSum();
    let count = 0;
    let error = null;
    for (let dc = 0; dc < w; dc++) {
      const columns = pairs.map((p) => this.sheets[p.area.sheet].cols.get(p.area.c1 + dc) || none);
      const target = values ? this.sheets[values.sheet].cols.get(values.c1 + dc) || none : null;
      let last = -1;
      pairs.forEach((p, i) => { last = Math.max(last, columns[i].max - p.area.r1); });
      if (target) last = Math.max(last, target.max - values.r1);
      last = Math.min(last, h - 1);
      this.work += (last + 1) * pairs.length;
      for (let dr = 0; dr <= last; dr++) {
        let all = true;
        for (let i = 0; i < pairs.length && all; i++) {
          const p = pairs[i];
          all = this.meets(columns[i], p.area.r1 + dr, p.crit) !== (p.crit.op === '<>');
        }
        if (!all) continue;
        if (!target) {
          count++;
          continue;
        }
        const row = values.r1 + dr;
        const st = row <= target.max ? target.tag[row] : EMPTY_TAG;
        if (st === NUM || st === BOOL) {
          k.add(target.num[row]);
          count++;
        } else if (st === ERROR) {
          const e = target.obj.get(row);
          if (error === null) error = e;
          else if (error !== e) throw SEVERAL_ERRORS;
        } else if (st !== EMPTY_TAG && st !== TEXT) {
          throw BAIL;
        }
      }
      if (!values && emptyMeets) count += h - 1 - Math.max(last, -1);
    }
    if (error) return error;
    if (!values) return count;
    if (average) return count ? finite(k.get() / count) : DIV0;
    return finite(k.get());
  }
}

// The sum of the values whose criterion meets (op, q), from sortedSums' record.
function sortedSum(made, q, op) {
  const [a, b] = equalRun(made.keys, q);
  const at = (states, i) => new KahanSum(states[3 * i], states[3 * i + 1], states[3 * i + 2]).get();
  switch (op) {
    case '<': return finite(at(made.front, a));
    case '<=': return finite(at(made.front, b));
    case '>': return finite(at(made.back, b));
    case '>=': return finite(at(made.back, a));
    default: {
      const k = new KahanSum();
      for (let i = a; i < b; i++) k.add(made.values[i]);
      return finite(k.get());
    }
  }
}

module.exports = {CriteriaFunctions, sortedSum};
