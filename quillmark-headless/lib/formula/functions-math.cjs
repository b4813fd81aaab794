'use strict';
// MOD, ROUND, PMT and whole numbers as LibreOffice computes them.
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

  // ROUND as a spreadsheet program rounds: the number as it is written in decimal to 15 significant
  // digits, rounded half away from zero (2.675 to two places is 2.68, although its binary value lies
  // just below).
  round(args) {
    if (args[0].t === 'missing' || args[1].t === 'missing') throw BAIL;
    const x = this.number(this.value(args[0]));
    const d = this.number(this.value(args[1]));
    if (x instanceof FormulaError) return x;
    if (d instanceof FormulaError) return d;
    const places = Math.trunc(d);
    if (places < -15 || places > 15) throw BAIL;
    if (x === 0) return 0;
    // Taken at 15 significant digits, as LibreOffice rounds: 458.91499999999996 (539.9 * 0.85) is 458.915.
    const text = String(Number(Math.abs(x).toPrecision(15)));
    if (/e/i.test(text)) throw BAIL;
    const point = text.indexOf('.');
    const whole = point < 0 ? text : text.slice(0, point);
    const frac = point < 0 ? '' : text.slice(point + 1);
    const keep = whole.length + places;   // digits kept of whole + frac
    const digits = (whole + frac).split('').map(Number);
    if (keep >= digits.length) return x < 0 ? -Number(text) : Number(text);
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

  // PMT(rate, periods, present value[, future value[, due at the start]]) in LibreOffice's own terms
  // (log1p and expm1), whose last digits the other engine's formula does not give.
  pmt(args) {
    if (args.length < 3 || args.length > 5 || args.some((a) => a.t === 'missing')) throw BAIL;
    const [rate, periods, pv, fv = 0, due = 0] = args.map((a) => this.number(this.value(a)));
    const errors = [rate, periods, pv, fv, due].filter((v) => v instanceof FormulaError);
    if (errors.length > 1 && errors.some((e) => e !== errors[0])) throw BAIL;
    if (errors.length) return errors[0];
    let payment;
    if (rate === 0) {
      payment = (pv + fv) / periods;
    } else {
      const growth = periods * Math.log1p(rate);
      payment = due !== 0
        ? (fv + pv * Math.exp(growth)) * rate / (Math.expm1((periods + 1) * Math.log1p(rate)) - rate)
        : (fv + pv * Math.exp(growth)) * rate / Math.expm1(growth);
    }
    return finite(-payment);
  }

  whole(v) {
    const x = this.number(v);
    if (x instanceof FormulaError) return x;
    return Math.trunc(x);
  }
}

module.exports = {MathFunctions};
