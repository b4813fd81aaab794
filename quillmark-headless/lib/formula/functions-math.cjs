'use strict';
// MOD, ROUND and whole numbers as LibreOffice computes them.
const {BAIL, FormulaError, DIV0, finite} = require('./values.cjs');

class MathFunctions {
  // MOD of whole numbers, with the sign of the divisor; fractions are left to the other engine.
  mod(args) {
    if (args[0].t === 'missing' || args[1].t === 'missing') throw BAIL;
    const a = this.number(this.value(args[0]));
    const b = this.number(this.value(args[1]));
    if (a instanceof FormulaError) return a;
    if (b instanceof FormulaError) return b;
    if (b === 0) return DIV0;
    if (!Number.isSafeInteger(a) || !Number.isSafeInteger(b)) throw BAIL;
    const r = a % b;
    return r !== 0 && (r < 0) !== (b < 0) ? r + b : r === 0 ? 0 : r;
  }

  // ROUND as a spreadsheet program rounds: the number as it is written in decimal, rounded half away
  // from zero (2.675 to two places is 2.68, although its binary value lies just below).
  round(args) {
    if (args[0].t === 'missing' || args[1].t === 'missing') throw BAIL;
    const x = this.number(this.value(args[0]));
    const d = this.number(this.value(args[1]));
    if (x instanceof FormulaError) return x;
    if (d instanceof FormulaError) return d;
    const places = Math.trunc(d);
    if (places < -15 || places > 15) throw BAIL;
    if (x === 0) return 0;
    const text = String(Math.abs(x));
    if (/e/i.test(text)) throw BAIL;
    const point = text.indexOf('.');
    const whole = point < 0 ? text : text.slice(0, point);
    const frac = point < 0 ? '' : text.slice(point + 1);
    const keep = whole.length + places;   // digits kept of whole + frac
    const digits = (whole + frac).split('').map(Number);
    if (keep >= digits.length) return x;
    if (keep < 0) return 0;
    const kept = digits.slice(0, keep);
    if (digits[keep] >= 5) {
      let i = keep - 1;
      while (i >= 0 && kept[i] === 9) kept[i--] = 0;
      if (i >= 0) kept[i]++;
      else kept.unshift(1);
    }
    const grown = kept.length - keep;   // 1 when 9.9 became 10
    const intDigits = whole.length + grown;
    let out = kept.join('');
    if (out.length < intDigits) out += '0'.repeat(intDigits - out.length);
    const value = Number(out.slice(0, intDigits) + (out.length > intDigits ? '.' + out.slice(intDigits) : ''));
    return finite(x < 0 ? -value : value);
  }

  whole(v) {
    const x = this.number(v);
    if (x instanceof FormulaError) return x;
    return Math.trunc(x);
  }
}

module.exports = {MathFunctions};
