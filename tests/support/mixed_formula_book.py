# A random mix of formulas over edge-case data, for comparing cached values and timings with LibreOffice.
# argv: the workbook to write, the cells file for `sheet apply --cells`[, count (1500)[, seed (18203)]].
# Prints the count of formulas. Data!A1:A30 mixed kinds, B numbers with gaps, C text with gaps and
# wildcard characters, D dates, E TRUE, FALSE, numbers and text; Clean!A1:G40 codes, numbers,
# categories, dates, sorted numbers, prices, quantities. The formulas fill Main!A1:E300 (300 a
# column), one in fourteen reading another.
import sys, json, random, datetime, openpyxl
N = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 18203)
book = openpyxl.Workbook()
main = book.active; main.title = 'Main'
data = book.create_sheet('Data'); clean = book.create_sheet('Clean')
D = datetime.date
# Data!A1:A30 mixed kinds; B numbers; C text (with empty); D dates; E booleans and numbers
mixed = [12, 'abc', None, '=1/0', 7.5, True, '7', -3, None, 40, False, 'zz', 0.25, D(2025, 1, 5), 'x', 88,
         '#N/A', 5, 'Apple pie', '=NA()', 3, ' padded ', 'a*b', 2.5, '2024-03-01', 19, 'B?', None, -12.5, 60]
for i, v in enumerate(mixed, 1):
    data.cell(i, 1, v)
    data.cell(i, 2, i * 3 - 20 if i % 7 else None)
    data.cell(i, 3, ['north', 'south', 'East', 'west', None, 'North', 'n*th'][i % 7])
    data.cell(i, 4, D(2024, 1, 1) + datetime.timedelta(days=17 * i))
    data.cell(i, 5, [True, 4, False, 9, 'yes', 2][i % 6])
# Clean!A1:A40 codes, B numbers, C categories, D dates, E sorted numbers, F prices, G quantities
for i in range(1, 41):
    clean.cell(i, 1, 'K%03d' % i)
    clean.cell(i, 2, round((i * 37 % 101) * 1.25, 2))
    clean.cell(i, 3, ['Food', 'Rent', 'Travel', 'Tools'][i % 4])
    clean.cell(i, 4, D(2024, 1, 1) + datetime.timedelta(days=11 * i))
    clean.cell(i, 5, i * 10)
    clean.cell(i, 6, round(2 + (i * 13 % 17) * 0.75, 2))
    clean.cell(i, 7, i * 7 % 23)
bad = ['Data!$A$1:$A$30', 'Data!A1:A30', 'Data!$E$1:$E$30', 'Data!C1:C30', 'Data!B1:B30', 'Data!A:A', 'Data!D1:D30']
good = ['Clean!$B$1:$B$40', 'Clean!B1:B40', 'Clean!G1:G40', 'Clean!F1:F40', 'Clean!E1:E40', 'Clean!B:B', 'Clean!E:E']
texts = ['Data!C1:C30', 'Clean!C1:C40', 'Clean!$C$1:$C$40', 'Clean!A1:A40', 'Data!A1:A30']
dates = ['Clean!D1:D40', 'Data!D1:D30', 'Clean!D:D']
def rcell(kind):
    if kind == 'bad': return 'Data!A%d' % rng.randint(1, 30)
    if kind == 'date': return rng.choice(['Clean!D%d' % rng.randint(1, 40), 'Data!D%d' % rng.randint(1, 30)])
    if kind == 'text': return rng.choice(['Clean!C%d' % rng.randint(1, 40), 'Clean!A%d' % rng.randint(1, 40), 'Data!C%d' % rng.randint(1, 30)])
    return rng.choice(['Clean!B%d' % rng.randint(1, 40), 'Clean!E%d' % rng.randint(1, 40), 'Clean!G%d' % rng.randint(1, 40)])
def num(): return rng.choice(['3', '2.5', '-4', '0', '100', '1/3', '7', rcell('num'), rcell('num'), rcell('bad')])
def rng_(): return rng.choice(good * 2 + bad)
def pair():
    return rng.choice([('Clean!C1:C40', 'Clean!B1:B40'), ('Clean!$C$1:$C$40', 'Clean!$G$1:$G$40'), ('Data!C1:C30', 'Data!B1:B30'),
                       ('Data!A1:A30', 'Data!B1:B30'), ('Data!E1:E30', 'Data!A1:A30'), ('Clean!C:C', 'Clean!B:B'),
                       ('Clean!A1:A40', 'Clean!F1:F40'), ('Data!D1:D30', 'Data!B1:B30'), ('Clean!D1:D40', 'Clean!F1:F40')])
def crit():
    return rng.choice(['"Food"', '"north"', '"*th"', '"*"', '"?ood"', '">5"', '"<>Rent"', '"<=20"', '5', '"=5"', '"<>"', '""',
                       '">"&' + num(), rcell('text'), rcell('num'), '"n~*th"', '"T*"', '">=2024-06-01"', '">="&DATE(2024,6,1)', 'TRUE'])
def text(): return rng.choice(['"Hello World"', '" a  b "', '"abc"', rcell('text'), rcell('bad'), '"2024"', rcell('num')])
def date(): return rng.choice([rcell('date'), 'DATE(2024,%d,%d)' % (rng.randint(1, 12), rng.randint(1, 28)), rcell('bad'), rcell('num')])
fmt = ['"0.00"', '"#,##0"', '"yyyy-mm-dd"', '"mmm yyyy"', '"dd/mm/yyyy"', '"0%"', '"mmmm"', '"ddd"', '"$#,##0.00"', '"0"', '"General"', '"@"']
kinds = [
    lambda: 'SUM(%s)' % rng_(), lambda: 'AVERAGE(%s)' % rng_(), lambda: 'COUNT(%s)' % rng_(), lambda: 'COUNTA(%s)' % rng_(),
    lambda: 'MIN(%s)' % rng_(), lambda: 'MAX(%s)' % rng_(), lambda: 'COUNTBLANK(%s)' % rng_(),
    lambda: 'COUNTIF(%s,%s)' % (rng.choice(texts + good + bad), crit()),
    lambda: 'SUMIF(%s,%s,%s)' % (lambda p: (p[0], crit(), p[1]))(pair()),
    lambda: 'SUMIFS(%s,%s,%s)' % (lambda p: (p[1], p[0], crit()))(pair()),
    lambda: 'SUMIFS(%s,%s,%s,%s,%s)' % (lambda p: (p[1], p[0], crit(), p[1], rng.choice(['">0"', '"<50"', '">="&' + num()])))(pair()),
    lambda: 'COUNTIFS(%s,%s)' % (rng.choice(texts + good + bad), crit()),
    lambda: 'COUNTIFS(%s,%s,%s,%s)' % (lambda p: (p[0], crit(), p[1], rng.choice(['">0"', '"<50"', '"<>"'])))(pair()),
    lambda: 'AVERAGEIF(%s,%s,%s)' % (lambda p: (p[0], crit(), p[1]))(pair()),
    lambda: 'AVERAGEIF(%s,%s)' % (rng.choice(good + bad), rng.choice(['">5"', '"<50"', '"<>0"', '">"&' + num()])),
    lambda: 'AVERAGEIFS(%s,%s,%s)' % (lambda p: (p[1], p[0], crit()))(pair()),
    lambda: 'RANK(%s,%s)' % (rcell(rng.choice(['num', 'num', 'bad'])), rng_()),
    lambda: 'RANK(%s,%s,1)' % (rcell('num'), rng_()),
    lambda: 'TEXT(%s,%s)' % (rng.choice([num(), date(), text()]), rng.choice(fmt)),
    lambda: 'YEAR(%s)' % date(), lambda: 'MONTH(%s)' % date(), lambda: 'DAY(%s)' % date(),
    lambda: 'DATE(%s,%s,%s)' % (rng.choice(['2024', '2025', rcell('num'), 'YEAR(%s)' % date()]), rng.choice(['1', '13', '0', '6', rcell('num')]), rng.choice(['1', '31', '0', '15'])),
    lambda: 'EDATE(%s,%s)' % (date(), rng.choice(['1', '-1', '12', '3', rcell('num')])),
    lambda: 'EOMONTH(%s,%s)' % (date(), rng.choice(['0', '1', '-1', '2'])),
    lambda: 'PMT(%s,%s,%s)' % (rng.choice(['0.05/12', '0.04/12', '0', rcell('num') + '/1000']), rng.choice(['360', '60', '12', rcell('num')]), rng.choice(['-200000', '10000', rcell('num')])),
    lambda: 'PMT(%s,%s,%s,0,1)' % (rng.choice(['0.05/12', '0.03']), rng.choice(['24', '36']), rng.choice(['-5000', '8000'])),
    lambda: 'AND(%s>%s,%s)' % (num(), num(), rng.choice(['TRUE', rcell('bad'), num() + '<5'])),
    lambda: 'OR(%s,%s)' % (rng.choice([num() + '>5', rcell('bad'), rng_()]), rng.choice(['FALSE', num() + '=0'])),
    lambda: 'NOT(%s)' % rng.choice([num(), rcell('bad'), num() + '>3']),
    lambda: 'ABS(%s)' % num(), lambda: 'INT(%s)' % num(), lambda: 'ROUNDUP(%s,%s)' % (num(), rng.choice(['0', '1', '2', '-1'])),
    lambda: 'ROUNDDOWN(%s,%s)' % (num(), rng.choice(['0', '1', '2', '-1'])), lambda: 'ROUND(%s,%s)' % (num(), rng.choice(['0', '2', '-1'])),
    lambda: 'MOD(%s,%s)' % (num(), rng.choice(['3', '-3', '0.5', num()])),
    lambda: 'LEN(%s)' % text(), lambda: 'LEFT(%s,%s)' % (text(), rng.choice(['1', '3', '0'])), lambda: 'RIGHT(%s,%s)' % (text(), rng.choice(['2', '4'])),
    lambda: 'MID(%s,%s,%s)' % (text(), rng.choice(['1', '2', '5']), rng.choice(['2', '3'])), lambda: 'UPPER(%s)' % text(),
    lambda: 'LOWER(%s)' % text(), lambda: 'TRIM(%s)' % text(), lambda: 'CONCATENATE(%s,"-",%s)' % (text(), num()),
    lambda: '%s&" / "&%s' % (text(), rng.choice([num(), date()])),
    lambda: 'SUMPRODUCT(%s,%s)' % rng.choice([('Clean!F1:F40', 'Clean!G1:G40'), ('Data!A1:A30', 'Data!B1:B30'), ('Data!E1:E30', 'Data!B1:B30'), ('Clean!B1:B40', 'Clean!E1:E40')]),
    lambda: 'SUMPRODUCT((%s=%s)*%s)' % (lambda p: (p[0], rng.choice(['"Food"', '"north"', rcell('text')]), p[1]))(pair()),
    lambda: 'MEDIAN(%s)' % rng_(), lambda: 'PRODUCT(%s)' % rng.choice(['Clean!G1:G5', 'Data!A1:A8', 'Data!E1:E6']),
    lambda: 'VLOOKUP(%s,Clean!$A$1:$G$40,%d,FALSE)' % (rng.choice(['"K%03d"' % rng.randint(1, 45), rcell('text'), rcell('bad')]), rng.randint(2, 7)),
    lambda: 'VLOOKUP(%s,%s,2,TRUE)' % (rng.choice([num(), rcell('num'), '"K020"', rcell('bad')]), rng.choice(['Clean!E1:F40', 'Clean!E:F', 'Data!A1:B30', 'Clean!A1:B40', 'Data!B1:C30'])),
    lambda: 'VLOOKUP(%s,%s,2)' % (rng.choice([num(), '"K020"', rcell('text')]), rng.choice(['Clean!E1:F40', 'Clean!A:B', 'Data!C1:D30'])),
    lambda: 'INDEX(%s,MATCH(%s,%s,0))' % (rng.choice(['Clean!B1:B40', 'Clean!F1:F40', 'Data!B1:B30']), rng.choice(['"K%03d"' % rng.randint(1, 45), rcell('text'), rcell('bad'), num()]), rng.choice(['Clean!A1:A40', 'Data!A1:A30', 'Data!C1:C30', 'Clean!E1:E40'])),
    lambda: 'MATCH(%s,%s,%s)' % (rng.choice([num(), '"K020"', '"m"', rcell('text'), rcell('bad')]), rng.choice(['Clean!E1:E40', 'Clean!E:E', 'Clean!A1:A40', 'Data!A1:A30', 'Data!C1:C30', 'Clean!A:A']), rng.choice(['1', '', '-1', '0'])),
    lambda: 'HLOOKUP(%s,Data!A1:E3,%d,%s)' % (rng.choice(['12', '"abc"', '5', rcell('bad')]), rng.randint(1, 3), rng.choice(['FALSE', 'TRUE'])),
    lambda: 'LOOKUP(%s,%s,%s)' % (rng.choice([num(), '"K020"', rcell('text')]), *rng.choice([('Clean!E1:E40', 'Clean!B1:B40'), ('Clean!E:E', 'Clean!B:B'), ('Clean!A1:A40', 'Clean!F1:F40'), ('Data!A1:A30', 'Data!B1:B30')])),
    lambda: '_xlfn.XLOOKUP(%s,Clean!A1:A40,Clean!B1:B40,"none")' % rng.choice(['"K%03d"' % rng.randint(1, 45), rcell('text')]),
    lambda: '_xlfn.XMATCH(%s,Clean!E1:E40)' % num(),
    lambda: 'IF(%s>%s,%s,%s)' % (num(), num(), rng.choice(['"yes"', num()]), rng.choice(['"no"', text()])),
    lambda: 'IFERROR(%s,%s)' % (rng.choice(['1/' + num(), 'VLOOKUP(%s,Clean!A1:B40,2,FALSE)' % rcell('text'), rcell('bad') + '*2']), rng.choice(['0', '"-"'])),
    lambda: 'ISNUMBER(%s)' % rcell(rng.choice(['bad', 'num', 'date'])), lambda: 'ISBLANK(%s)' % rcell('bad'), lambda: 'ISTEXT(%s)' % rcell('bad'),
    lambda: 'ISERROR(%s)' % rcell('bad'), lambda: 'N(%s)' % rcell('bad'), lambda: 'VALUE(%s)' % rng.choice([text(), '"12.5"', '"1,234"']),
    lambda: 'WEEKDAY(%s)' % date(), lambda: 'DATEDIF(%s,%s,"m")' % (date(), date()), lambda: 'NETWORKDAYS(%s,%s)' % (date(), date()),
    lambda: 'SQRT(%s)' % num(), lambda: 'POWER(%s,2)' % num(), lambda: 'CEILING(%s,%s)' % (num(), rng.choice(['1', '5', '0.5'])),
    lambda: 'FLOOR(%s,%s)' % (num(), rng.choice(['1', '5', '0.5'])), lambda: 'MAX(%s,%s)-MIN(%s)' % (num(), num(), rng_()),
    lambda: 'SUBSTITUTE(%s,"a","o")' % text(), lambda: 'FIND("a",%s)' % text(), lambda: 'SEARCH("*b",%s)' % text(),
    lambda: 'EXACT(%s,%s)' % (text(), text()), lambda: 'REPT("-",%s)' % rng.choice(['3', rcell('num')]),
    lambda: 'CHOOSE(%s,"a","b","c")' % rng.choice(['1', '2', '3', '4', rcell('num')]),
    lambda: 'SUMIF(%s,%s)' % (rng.choice(good + bad), rng.choice(['">5"', '"<0"', '"<>"'])),
    lambda: 'LARGE(%s,%d)' % (rng_(), rng.randint(1, 4)), lambda: 'SMALL(%s,%d)' % (rng_(), rng.randint(1, 4)),
    lambda: 'STDEV(%s)' % rng_(), lambda: 'COUNTIF(%s,%s)' % (rng.choice(dates), rng.choice(['">="&DATE(2024,6,1)', '">2024-06-01"', rcell('date')])),
    lambda: '%s+%s' % (rcell(rng.choice(['bad', 'num', 'date'])), num()), lambda: '%s*%s' % (rcell('bad'), rcell('bad')),
    lambda: '%s=%s' % (rcell('bad'), rcell(rng.choice(['bad', 'text']))), lambda: '%s<%s' % (rcell('bad'), rcell(rng.choice(['bad', 'text']))),
    lambda: 'TODAY()>%s' % date(),
]
cells = []
placed = []
for i in range(N):
    col = 1 + i // 300; row = 1 + i % 300
    addr = openpyxl.utils.get_column_letter(col) + str(row)
    if placed and rng.random() < 0.07:
        # a formula reading an earlier formula
        other = rng.choice(placed)
        f = rng.choice(['%s+1', 'IFERROR(%s*2,-1)', 'LEN(%s)', '%s&"!"', 'ROUND(%s,1)', 'IF(ISNUMBER(%s),%s,0)'])
        f = f.replace('%s', other)
    else:
        f = rng.choice(kinds)()
    cells.append({'address': addr, 'formula': '=' + f})
    placed.append(addr)
book.save(sys.argv[1])
json.dump(cells, open(sys.argv[2], 'w'))
print(len(cells))
