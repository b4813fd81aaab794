#!/usr/bin/python3
"""Fills in "expected" of every row of formula_cases.json with LibreOffice's own value.

Each row becomes a workbook (its sheets, its tables, its formula at "at", no cached values); LibreOffice computes
them all in one conversion, with a profile of its own, and the value it writes for each row's formula
cell becomes the row's "expected". The file keeps its rows' order, one row a line.

    /usr/bin/python3 tests/engine_pack/formula_cases_from_libreoffice.py [cases.json]
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

import openpyxl
from openpyxl.utils.cell import coordinate_from_string, range_boundaries
from openpyxl.worksheet.table import Table, TableColumn

HERE = os.path.dirname(os.path.abspath(__file__))


def put(ws, address, given):
    cell = ws[address]
    if isinstance(given, dict):
        if 'formula' in given:
            cell.value = given['formula'] if given['formula'].startswith('=') else '=' + given['formula']
        elif 'error' in given:
            cell.value = given['error']
            cell.data_type = 'e'
        elif 'date' in given:
            cell.value = datetime.date.fromisoformat(given['date'])
        else:
            raise ValueError('cell %s: %r is not a value, formula, error or date' % (address, given))
    elif isinstance(given, str):
        cell.value = given
        cell.data_type = 's'
    else:
        cell.value = given


def workbook(row, path):
    book = openpyxl.Workbook()
    sheets = row.get('sheets') or {'Main': {}}
    for i, (name, cells) in enumerate(sheets.items()):
        ws = book.active if i == 0 else book.create_sheet()
        ws.title = name
        for address, given in (cells or {}).items():
            put(ws, address, given)
    first = book.worksheets[0]
    first[row.get('at', 'Z1')].value = row['formula']
    # Tables: {name, sheet (default the first), ref, header (0 or 1), totals (rows), columns}.
    for t in row.get('tables') or []:
        ws = book[t.get('sheet') or first.title]
        c1, r1, c2, _ = range_boundaries(t['ref'])
        header = t.get('header', 1)
        columns = t.get('columns') or [str(ws.cell(r1, c).value) for c in range(c1, c2 + 1)]
        table = Table(displayName=t['name'], ref=t['ref'], headerRowCount=header, totalsRowCount=t.get('totals') or None,
                      totalsRowShown=bool(t.get('totals')))
        table.tableColumns = [TableColumn(id=i + 1, name=n) for i, n in enumerate(columns)]
        ws.add_table(table)
    book.save(path)
    return first.title


def value_of(cell):
    v = cell.value
    if v is None:
        return {'type': 'empty'}
    if cell.data_type == 'e':
        return {'type': 'error', 'value': v}
    if isinstance(v, bool):
        return {'type': 'boolean', 'value': v}
    if isinstance(v, (int, float)):
        return {'type': 'number', 'value': v}
    if isinstance(v, (datetime.datetime, datetime.date)):
        raise ValueError('LibreOffice wrote a date, not a number: give the formula cell no date format')
    return {'type': 'text', 'value': str(v)}


def dump(rows):
    return '[\n' + ',\n'.join(json.dumps(r, ensure_ascii=False) for r in rows) + '\n]\n'


def main():
    cases = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, 'formula_cases.json')
    with open(cases, encoding='utf-8') as f:
        rows = json.load(f)
    work = tempfile.mkdtemp(prefix='formula-cases-')
    try:
        books, firsts = [], []
        for i, row in enumerate(rows):
            path = os.path.join(work, 'case%04d.xlsx' % i)
            firsts.append(workbook(row, path))
            books.append(path)
        out = os.path.join(work, 'lo')
        profile = os.path.join(work, 'profile')
        # One conversion of a few hundred workbooks ends early without a word: they go a hundred at a time.
        for start in range(0, len(books), 100):
            subprocess.run(['soffice', '-env:UserInstallation=file://' + profile, '--headless', '--convert-to', 'xlsx',
                            '--outdir', out] + books[start:start + 100], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
        for i, row in enumerate(rows):
            done = os.path.join(out, os.path.basename(books[i]))
            if not os.path.exists(done):
                sys.exit('LibreOffice did not convert the workbook of row "%s"' % row['name'])
            ws = openpyxl.load_workbook(done, data_only=True)[firsts[i]]
            column, number = coordinate_from_string(row.get('at', 'Z1'))
            row['expected'] = value_of(ws['%s%d' % (column, number)])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = dump(rows)
    with open(cases, 'w', encoding='utf-8') as f:
        f.write(text)
    print('%d rows' % len(rows))


if __name__ == '__main__':
    main()
