'use strict';
// How formulas name cells: column letters, row numbers and the sheet's limits.

const MAX_ROW = 1048576;
const MAX_COL = 16384;

// ---- reading formulas ----

const NUMBER_RE = /(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?/y;
const FUNCTION_RE = /([A-Za-z][A-Za-z0-9.]*)\(/y;
const BOOL_RE = /(TRUE|FALSE)(?![A-Za-z0-9_.(!])/iy;
const SHEET_RE = /([A-Za-z_\u00C0-\uFFFF][A-Za-z0-9_.\u00C0-\uFFFF]*)!/y;
const CELL_RE = /\$?([A-Za-z]{1,3})\$?(\d{1,7})/y;
const COLUMNS_RE = /\$?([A-Za-z]{1,3}):\$?([A-Za-z]{1,3})(?![A-Za-z0-9_.(!$])/y;
const AFTER_REF = /[A-Za-z0-9_.(!$]/;

function colNumber(letters) {
  let n = 0;
  for (let i = 0; i < letters.length; i++) n = n * 26 + (letters.charCodeAt(i) & ~32) - 64;
  return n;
}

function cellAt(text, i) {
  CELL_RE.lastIndex = i;
  const m = CELL_RE.exec(text);
  if (!m) return null;
  const col = colNumber(m[1]);
  const row = Number(m[2]);
  if (col > MAX_COL || row < 1 || row > MAX_ROW) return null;
  return {row, col, end: CELL_RE.lastIndex};
}

module.exports = {
  MAX_ROW, MAX_COL, NUMBER_RE, FUNCTION_RE, BOOL_RE, SHEET_RE, CELL_RE, COLUMNS_RE, AFTER_REF, colNumber,
  cellAt,
};
