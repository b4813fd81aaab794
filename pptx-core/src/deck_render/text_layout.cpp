#include "deck_render/text_layout.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <fmt/format.h>
#include <thread>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "common/beneath.h"
#include "common/child_environment.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "deck_render/chart_text.h"
#include "deck_render/page_checks.h"
#include "deck_render/word_compare.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/qa_gate/probes.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_script.h"

namespace deck_render::text_layout {

namespace {

using oxv::Json;

constexpr std::string_view kProgram = R"PY(
import sys, json, math, unicodedata, collections, struct
import fitz

LIMIT = 8388608

def lin(c):
    c = c / 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

def lum(rgb):
    return 0.2126 * lin(rgb[0]) + 0.7152 * lin(rgb[1]) + 0.0722 * lin(rgb[2])

INK = lum((0x1E, 0x29, 0x3B))

class Image:
    def __init__(self, page):
        pix = page.get_pixmap(matrix=fitz.Matrix(1, 1), colorspace=fitz.csRGB, alpha=False)
        self.w, self.h, self.n, self.stride, self.s = pix.width, pix.height, pix.n, pix.stride, pix.samples
    def at(self, x, y):
        i = y * self.stride + x * self.n
        return (self.s[i], self.s[i + 1], self.s[i + 2])

def line_color(spans):
    colors = [s.get("color") for s in spans if s.get("text", "").strip()]
    if not colors:
        return None
    first = colors[0]
    if not isinstance(first, int) or first < 0 or first > 0xFFFFFF:
        return None
    if any(c != first for c in colors):
        return None
    # PyMuPDF of this generation reports no span alpha: text is taken as opaque.
    if any(s.get("alpha", 255) != 255 for s in spans if s.get("text", "").strip()):
        return None
    return first

# Every other pixel of every other row of the box, counted by colour (in the order each colour is first
# met, so ties go to the first): the box's flat colour is the commonest, and each test below is read off
# the counts, each colour's luminance worked out once. Two answers: the flat colour when it is light
# enough for dark ink (the brand check's background), and the flat colour whatever it is (what text of
# about that colour would be invisible on).
def backgrounds_of_line(img, bbox):
    x0 = max(0, math.floor(bbox[0])); y0 = max(0, math.floor(bbox[1]))
    x1 = min(img.w, math.ceil(bbox[2])); y1 = min(img.h, math.ceil(bbox[3]))
    w, h = x1 - x0, y1 - y0
    if w < 12 or h < 8 or w * h > 250000:
        return None, None
    n, stride, s = img.n, img.stride, img.s
    step = 2 * n
    counts = collections.Counter()
    for y in range(y0, y1, 2):
        row = s[y * stride + x0 * n:y * stride + x1 * n]
        counts.update(zip(row[0::step], row[1::step], row[2::step]))
    total = sum(counts.values())
    if total < 40:
        return None, None
    best = max(counts, key=counts.__getitem__)
    near = sum(c for p, c in counts.items() if all(abs(p[i] - best[i]) <= 3 for i in range(3)))
    if counts[best] / total < 0.55 or near / total < 0.60:
        return None, None
    flat = (best[0] << 16) | (best[1] << 8) | best[2]
    readable = sum(c for p, c in counts.items() if (lum(p) + 0.05) / (INK + 0.05) >= 4.5)
    if readable / total < 0.98:
        return None, flat
    return flat, flat

def r3(p):
    return (round(p[0], 3), round(p[1], 3))

def solid_rect(d):
    items = d.get("items") or []
    rect = fitz.Rect(d["rect"])
    if len(items) == 1 and items[0][0] == "re":
        return fitz.Rect(items[0][1]) == rect
    if len(items) != 4 or any(it[0] != "l" for it in items):
        return False
    segs = [(r3(it[1]), r3(it[2])) for it in items]
    for i, (a, b) in enumerate(segs):
        if a != segs[i - 1][1]:
            return False
        if a[0] != b[0] and a[1] != b[1]:
            return False
    corners = {r3(rect.tl), r3(rect.tr), r3(rect.br), r3(rect.bl)}
    return {a for a, _ in segs} == corners

def inside(inner, outer):
    return inner[0] >= outer[0] and inner[1] >= outer[1] and inner[2] <= outer[2] and inner[3] <= outer[3]

def intersects(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]

def backgrounds(page, img, line_boxes):
    try:
        if page.rect.width * page.rect.height > 16000000:
            return []
        drawings = page.get_drawings()
        if len(drawings) > 10000:
            return []
        log = page.get_bboxlog()
        out = []
        for d in drawings:
            if d.get("type") not in ("f", "fs") or d.get("fill_opacity") != 1.0:
                continue
            fill = d.get("fill")
            if not fill or len(fill) != 3 or not all(isinstance(c, (int, float)) and math.isfinite(c) and 0 <= c <= 1 for c in fill):
                continue
            seq = d.get("seqno")
            if not isinstance(seq, int) or not solid_rect(d):
                continue
            r = fitz.Rect(d["rect"])
            if r.width < 6 or r.height < 6:
                continue
            box = (r.x0, r.y0, r.x1, r.y1)
            enclosed = [lb for lb in line_boxes if inside(lb, box)]
            if not enclosed:
                continue
            covered = False
            for kind, lrect in log[seq + 1:]:
                if kind in ("fill-path", "fill-image", "fill-imgmask", "fill-shade") and any(intersects(tuple(lrect), lb) for lb in enclosed):
                    covered = True
                    break
            if covered:
                continue
            color = tuple(round(c * 255) for c in fill)
            read = 0
            ok = True
            for fy in (0.05, 0.25, 0.5, 0.75, 0.95):
                for fx in (0.02, 0.25, 0.5, 0.75, 0.98):
                    ox = min(max(r.width * fx, 1.5), r.width - 1.5)
                    oy = min(max(r.height * fy, 1.5), r.height - 1.5)
                    x, y = r.x0 + ox, r.y0 + oy
                    if any(lb[0] - 1 <= x <= lb[2] + 1 and lb[1] - 1 <= y <= lb[3] + 1 for lb in enclosed):
                        continue
                    px, py = math.floor(x), math.floor(y)
                    if 0 <= px < img.w and 0 <= py < img.h:
                        read += 1
                        s = img.at(px, py)
                        if any(abs(s[i] - color[i]) > 1 for i in range(3)):
                            ok = False
            if ok and read >= 6:
                out.append({"bbox": list(box), "color": (color[0] << 16) | (color[1] << 8) | color[2], "pixel_verified": True})
        return out
    except (AttributeError, ValueError, RuntimeError):
        return []

RTL = ("R", "AL")

def rtl(ch):
    return unicodedata.bidirectional(ch) in RTL

def mark(ch):
    return unicodedata.category(ch) in ("Mn", "Me")

# A line holding right-to-left letters as it is drawn, left to right, one character per glyph: the
# extractor gives its characters in the order the converter wrote them (runs in reading order, each
# drawn left to right), a ligature's characters in reading order behind one glyph (the rest of them
# without width), and a right-to-left mark before its letter. The glyphs are put in the order of their
# place on the line and a ligature's characters turned to how they would be drawn one by one, so that
# the audit can read the line back in reading order. A glyph that is a piece of a right-to-left letter
# next to it (a letter's dots drawn apart, which the converter maps to a digit of its own) lies within
# that letter's box: it is not drawn as a character of its own.
def inside_letter(chars, i):
    x0, x1 = chars[i]["bbox"][0], chars[i]["bbox"][2]
    if x1 - x0 < 0.01 or rtl(chars[i]["c"]) or mark(chars[i]["c"]) or chars[i]["c"].isspace():
        return False
    for j in (i - 1, i + 1):
        if 0 <= j < len(chars) and rtl(chars[j]["c"]):
            b = chars[j]["bbox"]
            if min(x1, b[2]) - max(x0, b[0]) >= 0.8 * (x1 - x0):
                return True
    return False

def visual_text(chars):
    units = []  # [x0, marks before the letter, letters, x1]
    pending = []
    for i, c in enumerate(chars):
        ch, x0, x1 = c["c"], c["bbox"][0], c["bbox"][2]
        if inside_letter(chars, i):
            continue
        if mark(ch):
            nxt = next((d["c"] for d in chars[i + 1:] if not mark(d["c"])), None)
            if (nxt is not None and rtl(nxt)) or not units:
                pending.append(ch)
            else:
                units[-1][2].append(ch)
            continue
        if x1 - x0 < 0.01 and units and not pending and abs(units[-1][3] - x0) < 0.5:
            units[-1][2].append(ch)
            continue
        units.append([x0, pending, [ch], x1])
        pending = []
    if pending and units:
        units[-1][2].extend(pending)
    units.sort(key=lambda u: u[0])
    out = []
    for _, marks, letters, _ in units:
        out.extend(marks)
        out.extend(reversed(letters) if rtl(letters[0]) else letters)
    return "".join(out)

# A span's box takes its height from the face's ascender and descender as PyMuPDF reads them. For the
# CFF faces the converter embeds for CJK text (Noto Sans CJK, named like "NotoSansCJKjp-Regular-VK" or
# "NotoSansCJKjp-Bold-VKana") the embedded font carries no line metrics and PyMuPDF falls back to its
# FontBBox: ascender 1.808 and descender -1.048, so a 20 pt line's box is 57 pt tall and starts 16 pt
# above its glyphs, where a Latin face (Liberation Sans: 0.905 and -0.212) gives 1.12 em. Boxes that tall
# reach past the text box their glyphs are drawn in, so that the audit cannot place the line, and they
# overstate the line's height wherever it is measured. A horizontal span whose ascender and descender lie
# more than TALL em apart is given the ideographic em box instead, 0.88 em above its baseline to 0.12 em
# below it, where these faces draw their glyphs (the box's middle stays where the FontBBox put it); its
# line's top and bottom are then those of its spans. Spans of honest faces keep their boxes. Character
# boxes are read only for their left and right edges, which this leaves alone. The pixel test of a line's
# background still samples the box as reported: it asks whether the area the line stands on is flat and
# light, and a bold CJK line's glyphs cover so much of their em box that faint text there would no longer
# count as standing on its background.
TALL = 1.5
ASCENT, DESCENT = 0.88, 0.12

def horizontal(direction):
    return abs(direction[0] - 1) < 0.01 and abs(direction[1]) < 0.01

def drawn_box(span):
    box = list(span["bbox"])
    asc, desc, size, origin = span.get("ascender"), span.get("descender"), span.get("size"), span.get("origin")
    if not all(isinstance(v, (int, float)) and math.isfinite(v) for v in (asc, desc, size)) or not origin:
        return box, False
    if asc - desc <= TALL or size <= 0:
        return box, False
    y = origin[1]
    return [box[0], y - ASCENT * size, box[2], y + DESCENT * size], True

# Which glyphs of an embedded TrueType font draw nothing readable: the missing-glyph outline (glyph 0
# and every glyph whose outline is the same bytes; the converter gives each character it has no glyph
# for such a copy, mapped to one of those characters) and glyphs without an outline. None for a font
# whose outlines are not TrueType (CFF, bitmap colour fonts): its glyphs count as drawn.
def ttf_glyph_kinds(buf):
    count = struct.unpack_from(">H", buf, 4)[0]
    tables = {}
    for i in range(min(count, 64)):
        tag, _, off, ln = struct.unpack_from(">4sIII", buf, 12 + 16 * i)
        tables[tag] = (off, ln)
    if not all(t in tables for t in (b"head", b"loca", b"glyf")):
        return None
    long_offsets = struct.unpack_from(">h", buf, tables[b"head"][0] + 50)[0] == 1
    lo, ll = tables[b"loca"]
    n = min(ll // (4 if long_offsets else 2), 65537)
    offsets = struct.unpack_from(">%d%s" % (n, "I" if long_offsets else "H"), buf, lo)
    if not long_offsets:
        offsets = [2 * o for o in offsets]
    go = tables[b"glyf"][0]
    outlines = [buf[go + offsets[i]:go + offsets[i + 1]] for i in range(n - 1)]
    if not outlines:
        return None
    notdef = {0} | {g for g in range(1, len(outlines)) if outlines[g] and outlines[g] == outlines[0]}
    blank = {g for g in range(len(outlines)) if not outlines[g]}
    return notdef, blank

FONT_KINDS = {}

def font_kinds(doc, xref):
    if xref not in FONT_KINDS:
        try:
            _, ext, _, buf = doc.extract_font(xref)
            FONT_KINDS[xref] = ttf_glyph_kinds(buf) if ext == "ttf" and buf else None
        except Exception:
            FONT_KINDS[xref] = None
    return FONT_KINDS[xref]

# The trace names a font without its subset tag and may cut the name short; a name that fits several
# of the page's fonts counts a glyph as missing only where it is missing in all of them.
def trace_font_kinds(doc, page_fonts, name):
    found = [font_kinds(doc, xref) for xref, base in page_fonts if base == name or base.split("+", 1)[-1].startswith(name)]
    if not found or any(k is None for k in found):
        return None
    notdef, blank = set(found[0][0]), set(found[0][1])
    for n, b in found[1:]:
        notdef &= n
        blank &= b
    return notdef, blank

INVISIBLE = ("Zs", "Zl", "Zp", "Cc", "Cf", "Mn", "Me")

# The characters the page draws, from each glyph's ToUnicode text: those drawn with a real glyph, and
# those drawn only as a missing-glyph box or as nothing. A glyph drawn for a cluster or a ligature
# carries all its characters (the trace lists the ones after the first with no glyph of their own, and a
# character outside the basic plane as two UTF-16 halves); invisible text is not drawn.
def page_glyphs(doc, page):
    page_fonts = [(f[0], f[3]) for f in page.get_fonts()]
    kinds = {}
    drawn, undrawn, undrawn_glyphs = set(), set(), 0
    for span in page.get_texttrace():
        if span.get("type") == 3 or span.get("opacity", 1) == 0:
            continue
        name = span.get("font", "")
        if name not in kinds:
            kinds[name] = trace_font_kinds(doc, page_fonts, name)
        k = kinds[name]
        missing = notdef = False
        high = None
        for c in span.get("chars", ()):
            u, gid = c[0], c[1]
            if gid >= 0:
                missing = k is not None and (gid in k[0] or gid in k[1])
                notdef = k is not None and gid in k[0]
            if 0xD800 <= u < 0xDC00:
                high = u
                continue
            if 0xDC00 <= u < 0xE000 and high is not None:
                u = 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00)
            high = None
            if u <= 0 or u == 0xFFFD or 0xD800 <= u < 0xE000:
                continue
            ch = chr(u)
            if missing and not ch.isspace():
                undrawn.add(ch)
                if gid >= 0 and (notdef or unicodedata.category(ch) not in INVISIBLE):
                    undrawn_glyphs += 1
            else:
                drawn.add(ch)
    return {"drawn": "".join(sorted(drawn)), "undrawn": "".join(sorted(undrawn)), "undrawn_glyphs": undrawn_glyphs}

# The extractor hands a character outside the basic plane over as its two UTF-16 halves: put together
# again, a half without its partner read as unknown.
def whole(text):
    if not any(0xD800 <= ord(ch) < 0xE000 for ch in text):
        return text
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")

# Pieces of one line the extractor hands over as lines of their own: a change of face (digits, a space or
# a symbol drawn with another font) can end a line and start another at the same height, listed after
# it. Lines of a block on one baseline that touch or overlap across are one line of the page.
def same_row(a, b):
    size = max(a["font_size"], b["font_size"], 1.0)
    if not (horizontal(a["direction"]) and horizontal(b["direction"])):
        return False
    if abs(a["baseline"] - b["baseline"]) > 0.25 * size:
        return False
    return max(a["reported"][0], b["reported"][0]) - min(a["reported"][2], b["reported"][2]) <= 0.6 * size

def rows_of(lines):
    parent = list(range(len(lines)))
    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i
    placed = sorted((i for i, l in enumerate(lines) if l["baseline"] is not None), key=lambda i: lines[i]["baseline"])
    for k, i in enumerate(placed):
        for j in placed[k + 1:]:
            if lines[j]["baseline"] - lines[i]["baseline"] > 0.25 * max(lines[i]["font_size"], lines[j]["font_size"], 1.0):
                break
            if same_row(lines[i], lines[j]):
                parent[root(j)] = root(i)
    rows = collections.defaultdict(list)
    for i in range(len(lines)):
        rows[root(i)].append(i)
    return sorted(rows.values(), key=lambda r: r[0])

# The characters of a row's lines as the page shows them from left to right: each line keeps its own
# order (a vowel sign drawn before its consonant stays after it), the lines' characters are interleaved
# by where they start.
def merged_chars(parts):
    out = []
    heads = [0] * len(parts)
    while True:
        best = None
        for k, part in enumerate(parts):
            if heads[k] < len(part) and (best is None or part[heads[k]]["bbox"][0] < parts[best][heads[best]]["bbox"][0]):
                best = k
        if best is None:
            return out
        out.append(parts[best][heads[best]])
        heads[best] += 1

# Two lines drawn over each other: their boxes cover each other across at least a letter's width and
# half the lower line's height. Only then are their characters looked at.
def covering(a, b):
    p, q = a["bbox"], b["bbox"]
    across = min(p[2], q[2]) - max(p[0], q[0])
    down = min(p[3], q[3]) - max(p[1], q[1])
    return across >= min(a["font_size"], b["font_size"]) and down >= 0.5 * min(p[3] - p[1], q[3] - q[1])

# Characters of two lines drawn on one another: a visible character of each whose boxes share more than
# half the narrower one's width (pieces of one line drawn in other faces fill each other's gaps instead).
def chars_collide(first, second):
    def seen(chars):
        return [c for c in chars if not c["c"].isspace() and c["bbox"][2] > c["bbox"][0]]
    b = sorted(seen(second), key=lambda c: c["bbox"][0])
    for c in seen(first):
        x0, x1 = c["bbox"][0], c["bbox"][2]
        for d in b:
            if d["bbox"][0] >= x1:
                break
            if min(x1, d["bbox"][2]) - max(x0, d["bbox"][0]) > 0.5 * min(x1 - x0, d["bbox"][2] - d["bbox"][0]):
                return True
    return False

# Texts that stand apart on one line: the extractor joins what the converter draws on one baseline, so
# the cells of a table row written right to left, or a chart's labels, come as one line. The line is cut
# where the gap between two glyphs, in the order of their place, is wider than GAP em; each piece keeps
# its characters in the extractor's order, its glyphs as drawn and its box. None when nothing stands apart.
GAP = 0.6

def texts_apart(chars, size):
    seen = sorted((i for i, c in enumerate(chars) if not c["c"].isspace() and c["bbox"][2] > c["bbox"][0]),
                  key=lambda i: chars[i]["bbox"][0])
    if len(seen) < 2 or size <= 0:
        return None
    groups, right = [[seen[0]]], chars[seen[0]]["bbox"][2]
    for i in seen[1:]:
        if chars[i]["bbox"][0] - right > GAP * size:
            groups.append([])
        groups[-1].append(i)
        right = max(right, chars[i]["bbox"][2])
    if len(groups) < 2:
        return None
    # Characters without a width (marks, a ligature's other letters) go with the glyph before them.
    owner = {}
    for k, g in enumerate(groups):
        for i in g:
            owner[i] = k
    last = owner[seen[0]]
    members = [[] for _ in groups]
    for i, c in enumerate(chars):
        if i in owner:
            last = owner[i]
        members[last].append(i)
    pieces = []
    for k, m in enumerate(members):
        part = [chars[i] for i in m]
        boxes = [chars[i]["bbox"] for i in groups[k]]
        text = whole("".join(c["c"] for c in part))
        piece = {"text": text, "bbox": [min(b[0] for b in boxes), min(b[1] for b in boxes),
                                        max(b[2] for b in boxes), max(b[3] for b in boxes)]}
        if any(rtl(ch) for ch in text):
            piece["visual_text"] = visual_text(part)
        pieces.append(piece)
    return pieces

def page_record(doc, page):
    img = Image(page)
    flags = fitz.TEXTFLAGS_DICT & ~fitz.TEXT_PRESERVE_IMAGES
    textpage = page.get_textpage(flags=flags)
    data = page.get_text("dict", textpage=textpage)
    text_blocks = [b for b in data.get("blocks", []) if b.get("type") == 0]
    line_sets = []
    for b in text_blocks:
        lines = []
        for l in b.get("lines", []):
            spans = []
            corrected = False
            for s in l.get("spans", []):
                box, tall = drawn_box(s) if horizontal(l["dir"]) else (list(s["bbox"]), False)
                corrected = corrected or tall
                spans.append({"text": whole(s["text"]), "font": s["font"], "size": s["size"], "bbox": box})
            reported = list(l["bbox"])
            bbox = list(reported)
            if corrected:
                bbox[1] = min(s["bbox"][1] for s in spans)
                bbox[3] = max(s["bbox"][3] for s in spans)
            origin = next((s.get("origin") for s in l.get("spans", []) if s.get("origin")), None)
            lines.append({"text": "".join(s["text"] for s in spans), "bbox": bbox, "reported": reported,
                          "direction": list(l["dir"]), "font_size": max((s["size"] for s in spans), default=0),
                          "baseline": origin[1] if origin else None, "raw_spans": l.get("spans", []), "spans": spans})
        line_sets.append(lines)
    rows = [rows_of(lines) for lines in line_sets]
    placed = [(bi, li, line) for bi, lines in enumerate(line_sets) for li, line in enumerate(lines)
              if horizontal(line["direction"]) and line["text"].strip()]
    pairs = [(x, y) for i, x in enumerate(placed) for y in placed[i + 1:] if covering(x[2], y[2])] if len(placed) < 400 else []
    needs_chars = bool(pairs) or any(len(r) > 1 for block_rows in rows for r in block_rows) or any(
        rtl(ch) for lines in line_sets for line in lines for ch in line["text"])
    raw = None
    if needs_chars:
        raw = [b for b in page.get_text("rawdict", textpage=textpage).get("blocks", []) if b.get("type") == 0]
    def chars_of(bi, li, line):
        try:
            chars = [c for s in raw[bi]["lines"][li]["spans"] for c in s["chars"]]
        except (IndexError, KeyError, TypeError):
            return None
        return chars if chars and whole("".join(c["c"] for c in chars)) == line["text"] else None
    overlaps = []
    for (ab, al, a), (bb, bl, b) in pairs:
        ca, cb = chars_of(ab, al, a), chars_of(bb, bl, b)
        if ca and cb and chars_collide(ca, cb) and len(overlaps) < 10:
            overlaps.append({"text": a["text"], "bbox": a["bbox"], "other_text": b["text"], "other_bbox": b["bbox"]})
    blocks = []
    line_boxes = []
    for bi, lines in enumerate(line_sets):
        records = []
        for row in rows[bi]:
            parts = [lines[li] for li in row]
            chars = None
            if raw is not None:
                chars = [chars_of(bi, li, lines[li]) for li in row]
                if any(c is None for c in chars):
                    chars = None
                # Lines drawn on one another are two texts, not pieces of one line.
                elif any(chars_collide(chars[m], chars[k]) for m in range(len(row)) for k in range(m + 1, len(row))):
                    chars = None
            if len(row) > 1 and chars is None:
                groups = [([line], [chars_of(bi, li, line)] if raw is not None else None) for li, line in zip(row, parts)]
            else:
                groups = [(parts, chars)]
            for group, group_chars in groups:
                merged = merged_chars(group_chars) if group_chars and all(c is not None for c in group_chars) else None
                spans = [s for line in group for s in line["spans"]]
                raw_spans = [s for line in group for s in line["raw_spans"]]
                if len(group) > 1:
                    spans.sort(key=lambda s: s["bbox"][0])
                    text = whole("".join(c["c"] for c in merged))
                else:
                    text = group[0]["text"]
                def union(key):
                    return [min(l[key][0] for l in group), min(l[key][1] for l in group),
                            max(l[key][2] for l in group), max(l[key][3] for l in group)]
                light, flat = backgrounds_of_line(img, union("reported"))
                record = {
                    "text": text,
                    "bbox": union("bbox"),
                    "direction": group[0]["direction"],
                    "font_size": max(l["font_size"] for l in group),
                    "color": line_color(raw_spans),
                    "uniform_background": light,
                    "flat_background": flat,
                    "spans": spans,
                }
                if merged and any(rtl(ch) for ch in text):
                    record["visual_text"] = visual_text(merged)
                    split = texts_apart(merged, record["font_size"])
                    if split:
                        record["pieces"] = split
                records.append(record)
                line_boxes.append(tuple(record["bbox"]))
        blocks.append({"lines": records})
    try:
        images = len(page.get_image_info())
    except (AttributeError, ValueError, RuntimeError):
        images = None
    return {"width": page.rect.width, "height": page.rect.height, "blocks": blocks,
            "backgrounds": backgrounds(page, img, line_boxes), "glyphs": page_glyphs(doc, page), "images": images,
            "text_overlaps": overlaps}

def main():
    pdf_path, out_path = sys.argv[1], sys.argv[2]
    doc = fitz.open(pdf_path)
    if doc.needs_pass or doc.is_encrypted or doc.page_count > 500:
        sys.exit("unsupported PDF")
    pages = []
    total = 0
    for page in doc:
        record = page_record(doc, page)
        total += len(json.dumps(record, ensure_ascii=False).encode("utf-8")) + 2
        if total > LIMIT:
            sys.exit("PDF text evidence too large")
        pages.append(record)
    text = json.dumps(pages, ensure_ascii=False).encode("utf-8")
    if len(text) > LIMIT:
        sys.exit("PDF text evidence too large")
    with open(out_path, "xb") as out:
        out.write(text)

main()
)PY";

std::atomic<uint64_t> g_evidence_counter{0};

// --- Evidence reading --------------------------------------------------------------------------------

// Reads required members; the first fault is kept and named.
struct TlReader {
  std::string error;

  const Json* need(const Json& object, std::string_view key, std::string_view where) {
    if (!error.empty()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) {
      error = fmt::format("{} 缺少 {}", where, key);
      return nullptr;
    }
    return &*it;
  }
  double number(const Json& object, std::string_view key, std::string_view where) {
    const Json* v = need(object, key, where);
    if (!v) return 0;
    if (!v->is_number()) {
      error = fmt::format("{}.{} 不是数字", where, key);
      return 0;
    }
    return v->get<double>();
  }
  std::string string(const Json& object, std::string_view key, std::string_view where) {
    const Json* v = need(object, key, where);
    if (!v) return {};
    if (!v->is_string()) {
      error = fmt::format("{}.{} 不是字符串", where, key);
      return {};
    }
    return v->get<std::string>();
  }
  const Json* array(const Json& object, std::string_view key, std::string_view where) {
    const Json* v = need(object, key, where);
    if (v && !v->is_array()) {
      error = fmt::format("{}.{} 不是数组", where, key);
      return nullptr;
    }
    return v;
  }
  template <std::size_t N>
  std::array<double, N> numbers(const Json& object, std::string_view key, std::string_view where) {
    std::array<double, N> out{};
    const Json* v = array(object, key, where);
    if (!v) return out;
    if (v->size() != N) {
      error = fmt::format("{}.{} 应有 {} 个数", where, key, N);
      return out;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(*v)[i].is_number()) {
        error = fmt::format("{}.{} 不是数字数组", where, key);
        return out;
      }
      out[i] = (*v)[i].get<double>();
    }
    return out;
  }
  std::optional<uint64_t> unsigned_value(const Json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
  }
  std::optional<uint32_t> colour(const Json& object, std::string_view key, std::string_view where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    auto value = unsigned_value(*it);
    if (!value || *value > 0xFFFFFF) {
      error = fmt::format("{}.{} 不是颜色", where, key);
      return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
  }
};

// --- Text rules ------------------------------------------------------------------------------------

std::u32string tl_compact(std::string_view text) {
  std::u32string out;
  for (char32_t c : oxv::text::to_chars32(text))
    if (!oxv::text::is_white_space(c)) out.push_back(c);
  return out;
}

bool tl_is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F);
}

bool tl_forbidden_start(char32_t c) {
  static const std::u32string kForbidden = U"，、。！？：；）】》」』〕〉”’％,.:;!?)]}";
  return kForbidden.find(c) != std::u32string::npos;
}

bool tl_sentence_end(char32_t c) { return c == U'。' || c == U'！' || c == U'？' || c == U'.' || c == U'!' || c == U'?'; }

std::string tl_hex(uint32_t color) { return fmt::format("#{:06X}", color & 0xFFFFFF); }

double tl_luminance(uint32_t rgb) {
  auto lin = [](uint32_t c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin((rgb >> 16) & 0xff) + 0.7152 * lin((rgb >> 8) & 0xff) + 0.0722 * lin(rgb & 0xff);
}

bool tl_finite(const Box& b) { return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]); }

Json tl_box(const Box& b) { return Json::array({b[0], b[1], b[2], b[3]}); }

std::string tl_text(const Json& slot) {
  auto it = slot.find("text");
  return it != slot.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool tl_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

std::optional<Box> tl_slot_box(const Json& slot) {
  auto it = slot.find("bounds");
  if (it == slot.end() || !it->is_object()) return std::nullopt;
  const Json& b = *it;
  auto unit = b.find("unit");
  if (unit == b.end() || *unit != "emu") return std::nullopt;
  double v[4];
  const char* keys[] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto f = b.find(keys[i]);
    if (f == b.end() || !f->is_number()) return std::nullopt;
    v[i] = f->get<double>();
  }
  const Box box{v[0] / 12700, v[1] / 12700, (v[0] + v[2]) / 12700, (v[1] + v[3]) / 12700};
  if (!tl_finite(box) || !(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
  return box;
}

bool tl_is_table_cell(const Json& slot) {
  auto it = slot.find("table_cell");
  return it != slot.end() && !it->is_null();
}

std::optional<std::string> tl_key(const Json& slot) {
  auto it = slot.find("replacement_key");
  if (it == slot.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool tl_line_fits(const PdfLine& line, const Box& box) {
  const Box& b = line.bbox;
  if (!tl_finite(b) || !std::isfinite(line.direction[0]) || !std::isfinite(line.direction[1]) ||
      !std::isfinite(line.font_size))
    return false;
  if (!(b[0] < b[2]) || !(b[1] < b[3]) || !(line.font_size > 0)) return false;
  if (!(std::abs(line.direction[0] - 1) < 0.01) || !(std::abs(line.direction[1]) < 0.01)) return false;
  if (line.text.find("\xEF\xBF\xBD") != std::string::npos) return false;
  const double e = std::max(0.4 * line.font_size, 2.0);
  return b[0] >= box[0] - e && b[1] >= box[1] - e && b[2] <= box[2] + e && b[3] <= box[3] + e;
}

enum class MatchMode { WholeBlock, Filter };

using Lines = std::vector<const PdfLine*>;

// The lines of the one block of the page that carries the slot's text inside its box; none when no block
// or more than one does (an ambiguous match proves nothing).
std::optional<Lines> tl_match(const PdfPage& page, const Box& box, std::string_view slot_text, MatchMode mode) {
  const std::u32string want = tl_compact(slot_text);
  std::optional<Lines> found;
  for (const auto& block : page.blocks) {
    Lines taken;
    bool all_fit = true;
    for (const auto& line : block.lines) {
      if (tl_line_fits(line, box))
        taken.push_back(&line);
      else
        all_fit = false;
    }
    if (mode == MatchMode::WholeBlock && !all_fit) continue;
    if (taken.empty()) continue;
    std::string joined;
    for (const PdfLine* line : taken) joined += line->text;
    if (tl_compact(joined) != want) continue;
    if (found) return std::nullopt;
    found = std::move(taken);
  }
  return found;
}

std::size_t tl_count_han(const std::u32string& text) {
  std::size_t n = 0;
  for (char32_t c : text) n += tl_is_han(c);
  return n;
}

bool tl_span_ok(const PdfSpan& span, const Box& line) {
  const std::string_view font = oxv::text::trim(span.font);
  if (font.empty() || span.font.size() > 512) return false;
  if (span.text.find("\xEF\xBF\xBD") != std::string::npos) return false;
  if (!std::isfinite(span.size) || !(span.size > 0) || span.size > 1000) return false;
  const Box& b = span.bbox;
  if (!tl_finite(b) || !(b[2] > b[0]) || !(b[3] > b[1])) return false;
  return b[0] >= line[0] - 0.5 && b[1] >= line[1] - 0.5 && b[2] <= line[2] + 0.5 && b[3] <= line[3] + 0.5;
}

Json tl_span_json(const PdfSpan& span) {
  return Json{{"text", span.text}, {"font", span.font}, {"size", span.size}, {"bbox", tl_box(span.bbox)}};
}

Json tl_member_or_null(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

void tl_bump(Json& report, std::string_view key) { report[std::string(key)] = report[std::string(key)].get<uint64_t>() + 1; }

void tl_line_break_slot(const PdfPage& page, uint64_t page_number, const Json& slot, Json& report, Json& findings) {
  const std::string text = tl_text(slot);
  auto breaks = slot.find("explicit_line_breaks");
  if (breaks == slot.end() || !breaks->is_number_integer() || breaks->get<int64_t>() != 0) return;
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) return;
  if (tl_count_han(oxv::text::to_chars32(text)) < 10) return;
  auto box = tl_slot_box(slot);
  auto key = tl_key(slot);
  if (!box || !key) return;
  tl_bump(report, "eligible_slots");
  auto lines = tl_match(page, *box, text, tl_is_table_cell(slot) ? MatchMode::Filter : MatchMode::WholeBlock);
  if (!lines) return;
  tl_bump(report, "matched_slots");
  Json listed = Json::array();
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const PdfLine& line = *(*lines)[i];
    listed.push_back(Json{{"line_number", i + 1}, {"text", line.text}, {"bounds", tl_box(line.bbox)}, {"font_size", line.font_size}});
  }
  report["verified_slots"].push_back(Json{{"page", page_number},
                                          {"replacement_key", *key},
                                          {"table_cell", tl_member_or_null(slot, "table_cell")},
                                          {"bounds", tl_box(*box)},
                                          {"unit", "pdf_pt"},
                                          {"lines", std::move(listed)}});
  for (std::size_t i = 1; i < lines->size(); ++i) {
    const PdfLine& prev = *(*lines)[i - 1];
    const PdfLine& cur = *(*lines)[i];
    const double fs = std::max(prev.font_size, cur.font_size);
    const double drop = cur.bbox[1] - prev.bbox[1];
    if (drop < 0.5 * fs || drop > 2 * fs) continue;
    if (std::abs(prev.font_size - cur.font_size) > 0.1 * fs) continue;
    if (std::abs(prev.bbox[0] - cur.bbox[0]) > 0.5 * fs) continue;
    const std::u32string p = tl_compact(prev.text), c = tl_compact(cur.text);
    if (p.size() < 6 || tl_sentence_end(p.back())) continue;
    std::optional<std::string_view> kind;
    if (!c.empty() && tl_forbidden_start(c.front())) {
      kind = "forbidden_line_start";
    } else if (i + 1 == lines->size() && tl_count_han(c) == 1 &&
               std::all_of(c.begin(), c.end(), [](char32_t ch) { return tl_is_han(ch) || tl_forbidden_start(ch); })) {
      kind = "single_han_tail";
    }
    if (!kind) continue;
    findings.push_back(Json{{"page", page_number},
                            {"replacement_key", *key},
                            {"kind", std::string(*kind)},
                            {"line_number", i + 1},
                            {"line_text", cur.text},
                            {"previous_line", prev.text},
                            {"bounds", tl_box(cur.bbox)},
                            {"unit", "pdf_pt"}});
  }
}

void tl_table_contrast(const PdfPage& page, uint64_t page_number, const Json& slot, Json& report) {
  if (!tl_is_table_cell(slot)) return;
  const std::string text = tl_text(slot);
  if (tl_blank(text)) return;
  auto box = tl_slot_box(slot);
  auto key = tl_key(slot);
  if (!box || !key) return;
  tl_bump(report, "contrast_eligible_slots");
  auto lines = tl_match(page, *box, text, MatchMode::Filter);
  if (!lines) return;
  const PdfBackground* background = nullptr;
  std::size_t qualifying = 0;
  for (const auto& bg : page.backgrounds) {
    if (!bg.pixel_verified || bg.color > 0xFFFFFF || !tl_finite(bg.bbox)) continue;
    const double d[] = {(*box)[0] - bg.bbox[0], (*box)[1] - bg.bbox[1], bg.bbox[2] - (*box)[2], bg.bbox[3] - (*box)[3]};
    if (!std::all_of(std::begin(d), std::end(d), [](double v) { return v >= -0.5 && v <= 12.0; })) continue;
    const bool holds = std::all_of(lines->begin(), lines->end(), [&](const PdfLine* l) {
      return l->bbox[0] >= bg.bbox[0] && l->bbox[1] >= bg.bbox[1] && l->bbox[2] <= bg.bbox[2] && l->bbox[3] <= bg.bbox[3];
    });
    if (!holds) continue;
    ++qualifying;
    background = &bg;
  }
  if (qualifying != 1) return;
  if (!std::all_of(lines->begin(), lines->end(), [](const PdfLine* l) { return l->color.has_value(); })) return;
  const auto bg_color = static_cast<uint32_t>(background->color);
  Json listed = Json::array();
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const PdfLine& line = *(*lines)[i];
    const double ratio = contrast_ratio(*line.color, bg_color);
    Json entry{{"line_number", i + 1},           {"line_text", line.text}, {"foreground", tl_hex(*line.color)},
               {"background", tl_hex(bg_color)}, {"ratio", ratio},         {"bounds", tl_box(line.bbox)},
               {"font_size", line.font_size}};
    if (ratio < 3.0) {
      Json finding = entry;
      finding["page"] = page_number;
      finding["replacement_key"] = *key;
      finding["kind"] = "low_contrast";
      finding["threshold"] = 3.0;
      finding["unit"] = "pdf_pt";
      report["contrast_findings"].push_back(std::move(finding));
    }
    listed.push_back(std::move(entry));
  }
  report["verified_contrast_slots"].push_back(Json{{"page", page_number},
                                                   {"replacement_key", *key},
                                                   {"background_bounds", tl_box(background->bbox)},
                                                   {"unit", "pdf_pt"},
                                                   {"lines", std::move(listed)}});
}

void tl_brand_contrast(const PdfPage& page, uint64_t page_number, const Json& slot, Json& report) {
  if (auto cell = slot.find("table_cell"); cell != slot.end() && cell->is_object()) return;
  auto name = slot.find("shape_name");
  if (name == slot.end() || !name->is_string()) return;
  const std::string& shape_name = name->get_ref<const std::string&>();
  if (shape_name != "OXVANTIS_TITLE" && shape_name != "OXVANTIS_SUBTITLE" && shape_name != "OXVANTIS_BODY") return;
  const std::string text = tl_text(slot);
  if (tl_blank(text)) return;
  auto box = tl_slot_box(slot);
  auto key = tl_key(slot);
  auto id = slot.find("shape_id");
  if (!box || !key || id == slot.end() || !id->is_string()) return;
  auto lines = tl_match(page, *box, text, MatchMode::Filter);
  if (!lines) return;
  const PdfLine& first = *lines->front();
  if (!first.color || !first.uniform_background) return;
  for (const PdfLine* line : *lines)
    if (line->color != first.color || line->uniform_background != first.uniform_background) return;
  const double ratio = contrast_ratio(*first.color, *first.uniform_background);
  if (!(ratio < 3.0) || contrast_ratio(0x1E293B, *first.uniform_background) < 4.5) return;
  Json boxes = Json::array();
  for (const PdfLine* line : *lines) boxes.push_back(tl_box(line->bbox));
  report["brand_contrast_findings"].push_back(Json{{"page", page_number},
                                                   {"replacement_key", *key},
                                                   {"shape_id", *id},
                                                   {"shape_name", shape_name},
                                                   {"line_text", text},
                                                   {"kind", "low_contrast"},
                                                   {"foreground", tl_hex(*first.color)},
                                                   {"background", tl_hex(*first.uniform_background)},
                                                   {"ratio", ratio},
                                                   {"replacement", "#1E293B"},
                                                   {"threshold", 3.0},
                                                   {"unit", "pdf_pt"},
                                                   {"pixel_verified", true},
                                                   {"line_bounds", std::move(boxes)}});
}

void tl_typography(const PdfPage& page, uint64_t page_number, const Json& slot, Json& report) {
  const std::string text = tl_text(slot);
  if (tl_blank(text)) return;
  auto box = tl_slot_box(slot);
  auto key = tl_key(slot);
  if (!box || !key) return;
  tl_bump(report, "typography_eligible_slots");
  auto lines = tl_match(page, *box, text, tl_is_table_cell(slot) ? MatchMode::Filter : MatchMode::WholeBlock);
  if (!lines) return;
  for (const PdfLine* line : *lines) {
    if (line->spans.empty()) return;
    std::string joined;
    for (const auto& span : line->spans) {
      if (!tl_span_ok(span, line->bbox)) return;
      joined += span.text;
    }
    if (joined != line->text) return;
  }
  bool complete = false;
  Json requested = Json::array();
  if (auto runs = slot.find("runs"); runs != slot.end() && runs->is_array()) {
    complete = true;
    std::string joined;
    for (const Json& run : *runs) {
      if (!run.is_object() || !run.contains("text") || !run["text"].is_string()) {
        complete = false;
        break;
      }
      joined += run["text"].get<std::string>();
    }
    complete = complete && tl_compact(joined) == tl_compact(text);
    if (complete)
      for (const Json& run : *runs)
        requested.push_back(Json{{"text", tl_member_or_null(run, "text")},
                                 {"font_size", tl_member_or_null(run, "font_size")},
                                 {"font_size_source", tl_member_or_null(run, "font_size_source")},
                                 {"font_bindings", tl_member_or_null(run, "font_bindings")}});
  }
  Json listed = Json::array();
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const PdfLine& line = *(*lines)[i];
    Json spans = Json::array();
    for (const auto& span : line.spans) spans.push_back(tl_span_json(span));
    listed.push_back(Json{{"line_number", i + 1}, {"text", line.text}, {"bounds", tl_box(line.bbox)}, {"spans", std::move(spans)}});
  }
  report["verified_typography_slots"].push_back(Json{{"page", page_number},
                                                     {"replacement_key", *key},
                                                     {"unit", "pdf_pt"},
                                                     {"source_text", text},
                                                     {"explicit_line_breaks", tl_member_or_null(slot, "explicit_line_breaks")},
                                                     {"requested_runs", std::move(requested)},
                                                     {"requested_text_complete", complete},
                                                     {"lines", std::move(listed)},
                                                     {"font_family_equivalence", "not_proven"},
                                                     {"authorizes_font_or_host_gate", false}});
}

// The rendered lines of a slot when they may leave its box: the one run of consecutive lines of one
// block that carries the slot's text, starts inside the box, stays within its left and right edges and
// may run past its top or bottom (text the host wrapped more than the writer measured grows out of the
// box, and the block may then take in the lines of the element it runs over). None when no run or more
// than one carries the text.
std::optional<Lines> tl_match_spilling(const PdfPage& page, const Box& box, std::string_view slot_text) {
  const std::u32string want = tl_compact(slot_text);
  if (want.empty()) return std::nullopt;
  std::optional<Lines> found;
  for (const auto& block : page.blocks) {
    for (std::size_t first = 0; first < block.lines.size(); ++first) {
      if (!tl_line_fits(block.lines[first], box)) continue;
      std::u32string joined;
      Lines taken;
      for (std::size_t i = first; i < block.lines.size() && joined.size() < want.size(); ++i) {
        const PdfLine& line = block.lines[i];
        const Box widened{box[0], -1e9, box[2], 1e9};
        if (!tl_line_fits(line, widened)) break;
        joined += tl_compact(line.text);
        taken.push_back(&line);
      }
      if (joined != want) continue;
      if (found) return std::nullopt;
      found = std::move(taken);
    }
  }
  return found;
}

// The written lines of a slot: its text split at each line break, white space trimmed.
std::vector<std::string> tl_written_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(oxv::text::trim(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// A slot whose rendered lines are not the lines the deck wrote, or that runs out of its box. A slot
// written with explicit line breaks was written as measured: each written line must render as one
// line. Any slot must keep its lines within its box, with the same margin the matching allows.
void tl_line_mismatch(const PdfPage& page, uint64_t page_number, const Json& slot, Json& report) {
  if (tl_is_table_cell(slot)) return;
  const std::string text = tl_text(slot);
  if (tl_blank(text)) return;
  auto box = tl_slot_box(slot);
  auto key = tl_key(slot);
  if (!box || !key) return;
  auto lines = tl_match_spilling(page, *box, text);
  if (!lines) return;
  const std::vector<std::string> written = tl_written_lines(text);
  const bool measured = written.size() > 1;
  bool outside = false;
  double overflow = 0;
  double font_size = 0;
  for (const PdfLine* line : *lines) {
    font_size = std::max(font_size, line->font_size);
    if (tl_line_fits(*line, *box)) continue;
    outside = true;
    overflow = std::max({overflow, line->bbox[3] - (*box)[3], (*box)[1] - line->bbox[1], line->bbox[2] - (*box)[2]});
  }
  // Pieces of one line on the same baseline (a change of face can split it) are one line on the page.
  std::vector<std::u32string> shown;
  const PdfLine* previous = nullptr;
  for (const PdfLine* line : *lines) {
    const double middle = (line->bbox[1] + line->bbox[3]) / 2;
    if (previous != nullptr && middle > previous->bbox[1] && middle < previous->bbox[3] && line->bbox[0] >= previous->bbox[2] - 1)
      shown.back() += tl_compact(line->text);
    else
      shown.push_back(tl_compact(line->text));
    previous = line;
  }
  // An empty written line draws no text.
  std::vector<std::u32string> expected;
  for (const auto& w : written)
    if (!tl_compact(w).empty()) expected.push_back(tl_compact(w));
  const bool differ = measured && expected != shown;
  if (!outside && !differ) return;
  Json written_json = Json::array();
  for (const auto& w : written) written_json.push_back(w);
  Json rendered = Json::array();
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const PdfLine& line = *(*lines)[i];
    Json fonts = Json::array();
    for (const auto& span : line.spans)
      if (std::find(fonts.begin(), fonts.end(), Json(span.font)) == fonts.end()) fonts.push_back(span.font);
    rendered.push_back(Json{{"line_number", i + 1},
                            {"text", line.text},
                            {"bounds", tl_box(line.bbox)},
                            {"width", line.bbox[2] - line.bbox[0]},
                            {"font_size", line.font_size},
                            {"fonts", std::move(fonts)}});
  }
  report["rendered_line_mismatches"].push_back(Json{{"page", page_number},
                                                    {"replacement_key", *key},
                                                    {"shape_id", tl_member_or_null(slot, "shape_id")},
                                                    {"shape_name", tl_member_or_null(slot, "shape_name")},
                                                    {"kind", outside ? "text_outside_box" : "rendered_lines_differ"},
                                                    {"bounds", tl_box(*box)},
                                                    {"unit", "pdf_pt"},
                                                    {"box_width", (*box)[2] - (*box)[0]},
                                                    {"font_size", font_size},
                                                    {"written_lines", std::move(written_json)},
                                                    {"written_line_count", written.size()},
                                                    {"rendered_lines", std::move(rendered)},
                                                    {"rendered_line_count", shown.size()},
                                                    {"outside_box", outside},
                                                    {"overflow", outside ? Json(overflow) : Json(0.0)}});
}

// --- Words in text boxes ---------------------------------------------------------------------------

// A line drawn in a box: horizontal, within the box's left and right edges with the matching margin,
// its middle between the box's top and bottom. The middle, not the whole line box: a line box reaches
// above and below its glyphs by its face's ascender and descender.
bool wd_usable(const PdfLine& line) {
  const Box& b = line.bbox;
  return tl_finite(b) && std::isfinite(line.direction[0]) && std::isfinite(line.direction[1]) &&
         std::isfinite(line.font_size) && b[0] < b[2] && b[1] < b[3] && line.font_size > 0 &&
         std::abs(line.direction[0] - 1) < 0.01 && std::abs(line.direction[1]) < 0.01;
}

double wd_margin(const PdfLine& line) { return std::max(0.4 * line.font_size, 2.0); }
double wd_middle(const PdfLine& line) { return (line.bbox[1] + line.bbox[3]) / 2; }

bool wd_fits_across(const PdfLine& line, const Box& box) {
  const double e = wd_margin(line);
  return line.bbox[0] >= box[0] - e && line.bbox[2] <= box[2] + e;
}

bool wd_in_box(const PdfLine& line, const Box& box) {
  const double e = wd_margin(line), middle = wd_middle(line);
  return wd_fits_across(line, box) && middle >= box[1] - e && middle <= box[3] + e;
}

bool wd_middle_in(const PdfLine& line, const Box& area) {
  const double x = (line.bbox[0] + line.bbox[2]) / 2, y = wd_middle(line);
  return x >= area[0] && x <= area[2] && y >= area[1] && y <= area[3];
}

// One text box of a slide: the consecutive slots of one shape (its paragraphs), or of one table cell.
struct WdBox {
  std::vector<const Json*> slots;
  std::string written;
  std::optional<Box> box;
  bool table = false;  // a table cell: `box` is the cell's text area
  std::optional<std::string> reason;
  std::vector<const PdfLine*> lines;
};

std::vector<WdBox> wd_boxes(const std::vector<Json>& slots) {
  std::vector<WdBox> out;
  std::string last_id, last_cell;
  for (const Json& slot : slots) {
    if (!slot.is_object()) continue;
    const std::string id = oxv::json::compact(tl_member_or_null(slot, "shape_id"));
    const bool table = tl_is_table_cell(slot);
    const std::string cell = table ? oxv::json::compact(slot["table_cell"]) : "";
    if (out.empty() || id != last_id || table != out.back().table || cell != last_cell) {
      out.emplace_back();
      out.back().table = table;
    }
    last_id = id;
    last_cell = cell;
    WdBox& box = out.back();
    if (!box.slots.empty()) box.written += '\n';
    box.written += tl_text(slot);
    box.slots.push_back(&slot);
  }
  for (WdBox& box : out) {
    bool complete = true;
    for (std::size_t i = 0; i < box.slots.size(); ++i) {
      const Json& slot = *box.slots[i];
      auto b = tl_slot_box(slot);
      if (!b || !tl_key(slot)) {
        complete = false;
        continue;
      }
      if (i == 0) box.box = b;
      else if (!box.box || *box.box != *b) complete = false;
    }
    if (!complete || !box.box) box.reason = "no_text_box_bounds";
    else if (auto limits = box.slots.front()->find("word_check_limits"); limits != box.slots.front()->end() && limits->is_array())
      for (const Json& limit : *limits)
        if (limit.is_string() && !box.reason) box.reason = limit.get<std::string>();
  }
  return out;
}

// The rendered lines as the reader sees them: pieces of one line on the same baseline (a change of face
// can split it) joined, each with the readings it may have (right-to-left text: two orders).
// `drawn`, when given, gets each line as drawn when it holds right-to-left text.

// Whether a line goes on the row of the line before it: the same baseline, further right.
bool wd_same_row(const PdfLine& line, const PdfLine* previous) {
  return previous != nullptr && std::abs(wd_middle(line) - wd_middle(*previous)) < 0.3 * line.font_size &&
         line.bbox[0] >= previous->bbox[2] - 1;
}

std::vector<std::vector<std::string>> wd_line_readings(const std::vector<const PdfLine*>& lines, word_compare::DrawnLines* drawn = nullptr) {
  struct Joined {
    std::string text, visual;
    bool right_to_left = false;
  };
  std::vector<Joined> joined;
  const PdfLine* previous = nullptr;
  for (const PdfLine* line : lines) {
    const bool same_row = wd_same_row(*line, previous);
    if (!same_row) joined.emplace_back();
    Joined& j = joined.back();
    // Texts that stood apart on the row (cut apart by the extraction, or poppler's words) are words apart.
    if (same_row && line->bbox[0] - previous->bbox[2] > 0.15 * line->font_size) {
      j.text += ' ';
      j.visual += ' ';
    }
    j.text += line->text;
    j.visual += line->visual_text.value_or(line->text);
    j.right_to_left = j.right_to_left || line->visual_text.has_value();
    previous = line;
  }
  std::vector<std::vector<std::string>> out;
  for (auto& j : joined) {
    if (drawn) drawn->push_back(j.right_to_left ? std::optional<std::string>(j.visual) : std::nullopt);
    out.push_back(j.right_to_left ? word_compare::reading_orders(j.visual) : std::vector<std::string>{std::move(j.text)});
  }
  return out;
}

std::size_t wd_word_count(const std::vector<std::vector<std::string>>& readings) {
  std::vector<std::string> first;
  for (const auto& r : readings) first.push_back(r.front());
  return word_compare::words_of_lines(first).size();
}

// The folded word characters of lines, sorted: what an extraction read of a box, whatever its order.
std::u32string wd_read_characters(const std::vector<std::vector<std::string>>& readings) {
  std::u32string out;
  for (const auto& r : readings) {
    std::vector<word_compare::Word> tokens;
    word_compare::append_words(r.front(), tokens);
    for (const auto& t : tokens) out += t.text;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lines of text that ran out of the box (the host wrapped it more than the writer measured, or grew the
// box to its text): going down from the box's last line, or up from its first, the next free line across
// the box at a line's distance, of the same size, while the box still shows fewer words than written.
void wd_follow_spill(const std::vector<const PdfLine*>& usable, const WdBox& box, const std::vector<const PdfLine*>& taken_anywhere,
                     std::size_t written_words, std::vector<const PdfLine*>& lines, bool& spilled) {
  auto count = [&] { return wd_word_count(wd_line_readings(lines)); };
  for (int direction : {1, -1}) {
    while (count() < written_words) {
      const PdfLine* edge = lines.front();
      for (const PdfLine* l : lines)
        if (direction > 0 ? wd_middle(*l) > wd_middle(*edge) : wd_middle(*l) < wd_middle(*edge)) edge = l;
      const PdfLine* next = nullptr;
      for (const PdfLine* candidate : usable) {
        const PdfLine& line = *candidate;
        if (!wd_fits_across(line, *box.box)) continue;
        if (std::find(taken_anywhere.begin(), taken_anywhere.end(), &line) != taken_anywhere.end()) continue;
        if (std::find(lines.begin(), lines.end(), &line) != lines.end()) continue;
        const double fs = std::max(line.font_size, edge->font_size);
        const double step = direction * (wd_middle(line) - wd_middle(*edge));
        if (step < 0.5 * fs || step > 2.5 * fs || std::abs(line.font_size - edge->font_size) > 0.15 * fs) continue;
        if (next == nullptr || direction * (wd_middle(line) - wd_middle(*next)) < 0) next = &line;
      }
      if (next == nullptr) break;
      if (direction > 0) lines.push_back(next);
      else lines.insert(lines.begin(), next);
      spilled = true;
    }
  }
}

Json wd_keys(const WdBox& box) {
  Json keys = Json::array();
  for (const Json* slot : box.slots) keys.push_back(tl_member_or_null(*slot, "replacement_key"));
  return keys;
}

// Which boxes (and other text areas, as boxes.size()) each line is drawn in.
std::vector<std::vector<std::size_t>> wd_owners(const std::vector<const PdfLine*>& lines, const std::vector<WdBox>& boxes,
                                                const std::vector<Box>& other_text_areas) {
  std::vector<std::vector<std::size_t>> owners(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (tl_blank(boxes[b].written)) continue;
      if (boxes[b].box && wd_in_box(*lines[i], *boxes[b].box)) owners[i].push_back(b);
    }
    for (const Box& area : other_text_areas)
      if (wd_middle_in(*lines[i], area)) owners[i].push_back(boxes.size());
  }
  return owners;
}

// The lines of one extraction of a page as the word check reads them, each text that stands apart a line
// of its own: the extraction program's lines, cut where it joined texts standing apart on one baseline,
// or poppler's lines, cut the same way between their words. Both extractions are placed in the boxes and
// compared by the same rules; only where they come from differs.
struct WdSource {
  std::deque<PdfLine> made;  // the cut lines (stable addresses)
  std::vector<const PdfLine*> usable;
  bool second = false;
};

WdSource wd_primary_source(const PdfPage& page) {
  WdSource out;
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines) {
      if (!wd_usable(line)) continue;
      if (line.pieces.empty()) {
        out.usable.push_back(&line);
        continue;
      }
      for (const auto& piece : line.pieces) {
        PdfLine& cut = out.made.emplace_back();
        cut.text = piece.text;
        cut.visual_text = piece.visual_text;
        cut.bbox = Box{piece.bbox[0], line.bbox[1], piece.bbox[2], line.bbox[3]};
        cut.direction = line.direction;
        cut.font_size = line.font_size;
        cut.color = line.color;
        if (wd_usable(cut)) out.usable.push_back(&cut);
      }
    }
  return out;
}

// Poppler gives no size: the line's height stands for it. Words further apart than kWdWordGap of it stand
// apart (cells of a row, labels), as in the extraction program's cut; words that touch (kWdWordTouch) are
// pieces of one word poppler read cluster by cluster ("৩." and "১", a vowel sign's box apart).
constexpr double kWdWordGap = 0.6;
constexpr double kWdWordTouch = 0.08;

WdSource wd_second_source(const WordBoxPage& page) {
  WdSource out;
  out.second = true;
  // Poppler may hand one row over as two lines (a mark's word put on a line of its own): the words of
  // lines on one row are taken together, left to right.
  struct Row {
    Box bbox{};
    bool right_to_left = false;
    std::vector<WordBoxLine::Word> words;
  };
  std::vector<Row> rows;
  for (const auto& line : page.lines) {
    std::vector<WordBoxLine::Word> words = line.words;
    if (words.empty()) words.push_back(WordBoxLine::Word{line.text, line.bbox});
    const double middle = (line.bbox[1] + line.bbox[3]) / 2, height = line.bbox[3] - line.bbox[1];
    Row* row = nullptr;
    for (Row& r : rows) {
      const double m = (r.bbox[1] + r.bbox[3]) / 2, h = r.bbox[3] - r.bbox[1];
      if (std::abs(m - middle) < 0.3 * std::max(h, height) && r.bbox[0] < line.bbox[2] && line.bbox[0] < r.bbox[2]) row = &r;
    }
    if (row == nullptr) {
      rows.push_back(Row{line.bbox, line.right_to_left, {}});
      row = &rows.back();
    }
    const Box& b = line.bbox;
    row->bbox = Box{std::min(row->bbox[0], b[0]), std::min(row->bbox[1], b[1]), std::max(row->bbox[2], b[2]), std::max(row->bbox[3], b[3])};
    row->right_to_left = row->right_to_left || line.right_to_left;
    row->words.insert(row->words.end(), words.begin(), words.end());
  }
  for (Row& row : rows) {
    auto& words = row.words;
    std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.bbox[0] < b.bbox[0]; });
    const double height = row.bbox[3] - row.bbox[1];
    for (std::size_t begin = 0, i = 1; i <= words.size(); ++i) {
      if (i < words.size() && words[i].bbox[0] - words[i - 1].bbox[2] <= kWdWordGap * height) continue;
      PdfLine& cut = out.made.emplace_back();
      cut.bbox = words[begin].bbox;
      for (std::size_t k = begin; k < i; ++k) {
        if (k > begin && words[k].bbox[0] - words[k - 1].bbox[2] > kWdWordTouch * height) cut.text += ' ';
        cut.text += words[k].text;
        const Box& w = words[k].bbox;
        cut.bbox = Box{std::min(cut.bbox[0], w[0]), std::min(cut.bbox[1], w[1]), std::max(cut.bbox[2], w[2]), std::max(cut.bbox[3], w[3])};
      }
      cut.bbox[1] = std::min(cut.bbox[1], row.bbox[1]);
      cut.bbox[3] = std::max(cut.bbox[3], row.bbox[3]);
      cut.direction = {1, 0};
      cut.font_size = cut.bbox[3] - cut.bbox[1];
      if (row.right_to_left) {
        const std::u32string chars = oxv::text::to_chars32(cut.text);
        if (std::any_of(chars.begin(), chars.end(), word_compare::is_right_to_left)) cut.visual_text = cut.text;
      }
      if (wd_usable(cut)) out.usable.push_back(&cut);
      begin = i;
    }
  }
  return out;
}

bool wd_owned_by(const std::vector<std::size_t>& owners, std::size_t b) {
  return std::find(owners.begin(), owners.end(), b) != owners.end();
}

bool wd_unmapped(const std::string& text) { return text.find("\xEF\xBF\xBD") != std::string::npos; }

// The written words that no reading of a box shows: all the differences are words missing from the
// page, and neither extraction has any of them anywhere in the box.
bool wd_missing_from_every_reading(const std::vector<word_compare::WordDifference>& differences,
                                   const std::vector<std::vector<std::vector<std::string>>>& readings) {
  std::vector<std::u32string> read;
  for (const auto& extraction : readings)
    for (const auto& line : extraction)
      for (const auto& reading : line) {
        std::vector<word_compare::Word> tokens;
        word_compare::append_words(reading, tokens);
        for (auto& t : tokens) read.push_back(std::move(t.text));
      }
  for (const auto& d : differences) {
    if (!d.rendered.empty()) return false;
    std::vector<word_compare::Word> missing;
    word_compare::append_words(d.written, missing);
    for (const auto& t : missing)
      if (std::find(read.begin(), read.end(), t.text) != read.end()) return false;
  }
  return !differences.empty();
}

// The words a box with glyphs mapped to no character shows that the written text has nowhere: a word
// beside an unmapped glyph may lack what the glyph hides, and an extraction that loses glyphs may split
// a word in pieces, so a word counts only when its letters are found nowhere in the written letters.
std::u32string wd_letters(const std::u32string& key) { return key.substr(0, key.find(U'\x01')); }

// `rows`: each line's text, and whether it is right-to-left text as drawn.
std::vector<std::string> wd_foreign_words(const std::vector<word_compare::Word>& written,
                                          const std::vector<std::pair<std::string, bool>>& rows) {
  std::u32string known;
  for (const word_compare::Word& t : written) known += wd_letters(t.text);
  std::vector<std::string> out;
  for (const auto& [text, right_to_left] : rows) {
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
      const std::size_t at = text.find("\xEF\xBF\xBD", from);
      pieces.push_back(std::string_view(text).substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 3;
    }
    for (std::size_t m = 0; m < pieces.size(); ++m) {
      std::vector<word_compare::Word> tokens;
      word_compare::append_words(pieces[m], tokens);
      for (std::size_t q = 0; q < tokens.size(); ++q) {
        // A word beside an unmapped glyph may also be drawn in another order than written (a vowel
        // sign placed before its consonant, the glyph between them).
        if ((q == 0 && m > 0) || (q + 1 == tokens.size() && m + 1 < pieces.size())) continue;
        const word_compare::Word& t = tokens[q];
        if (m == 0 && q == 0 && word_compare::is_list_marker(t.text)) continue;
        const bool turned = right_to_left && std::any_of(t.folded.begin(), t.folded.end(), word_compare::is_right_to_left);
        const std::u32string letters = wd_letters(turned ? word_compare::reader_key({t.folded.rbegin(), t.folded.rend()}) : t.text);
        if (letters.empty() || known.find(letters) != std::u32string::npos) continue;
        out.push_back(word_compare::utf8_of(turned ? std::u32string(t.shown.rbegin(), t.shown.rend()) : t.shown));
      }
    }
  }
  return out;
}

// A box's word differences before they are reported.
struct WdPending {
  std::vector<word_compare::WordDifference> differences;
  Json entry;
};

// Words missing from one box of a page that another box of it shows as words of its own are text that
// ran out of its box into the other one: the page shows them, out of place, which the check of the
// lines the host drew says; they are no words the page shows other than written.
void wd_drop_moved_words(std::vector<WdPending>& pending) {
  auto keys = [](const std::string& text) {
    std::vector<word_compare::Word> tokens;
    word_compare::append_words(text, tokens);
    std::u32string out;
    for (const auto& t : tokens) out += t.text + U' ';
    return out;
  };
  for (std::size_t a = 0; a < pending.size(); ++a)
    for (std::size_t b = 0; b < pending.size(); ++b) {
      if (a == b) continue;
      auto& missing = pending[a].differences;
      auto& extra = pending[b].differences;
      for (std::size_t i = 0; i < missing.size();) {
        const word_compare::WordDifference& m = missing[i];
        bool moved = false;
        if (m.rendered.empty())
          for (std::size_t j = 0; j < extra.size() && !moved; ++j)
            if (extra[j].written.empty() && keys(extra[j].rendered) == keys(m.written)) {
              extra.erase(extra.begin() + static_cast<std::ptrdiff_t>(j));
              moved = true;
            }
        if (moved) missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
      }
    }
}

// A text box whose right-to-left paragraphs the host laid out left to right: the slide's XML writes a
// paragraph of right-to-left script without rtl="1" (so its bullet goes to the left, a line mixing Latin
// words reads out of order and the text starts at the left), and the page shows it so: a row holding
// right-to-left letters starts at the box's left side, clearly nearer it than the right, and no such row
// starts from the right. Rows that fill the box or stand in its middle say nothing. Only boxes whose
// words were matched are judged, and only paragraphs the XML was read for. In a table cell the writing
// decides the direction (a cell holds one short paragraph, and cells of Latin or figures in a
// right-to-left table are written right to left too): a cell paragraph written right to left (rtl="1",
// flush right) that the page draws from the cell's left is the finding there.
void tl_text_direction(uint64_t page_number, const WdBox& box, Json& report) {
  if (!box.box || box.lines.empty()) return;
  Json keys = Json::array();
  for (const Json* slot : box.slots) {
    auto written = slot->find("written_right_to_left");
    if (written == slot->end() || !written->is_boolean()) continue;
    if (box.table) {
      const std::string align = slot->value("written_align", std::string());
      if (!written->get<bool>() || !(align.empty() || align == "r")) continue;
    } else if (written->get<bool>() || !pptx_gen::paragraph_is_rtl(tl_text(*slot))) {
      continue;
    }
    if (auto key = tl_key(*slot)) keys.push_back(*key);
  }
  if (keys.empty()) return;
  struct Row {
    Box bbox;
    double font_size = 0;
    std::string drawn;
    bool right_to_left = false;
  };
  std::vector<Row> rows;
  const PdfLine* previous = nullptr;
  for (const PdfLine* line : box.lines) {
    if (!wd_same_row(*line, previous)) rows.push_back(Row{line->bbox, 0, "", false});
    Row& row = rows.back();
    row.bbox = Box{std::min(row.bbox[0], line->bbox[0]), std::min(row.bbox[1], line->bbox[1]),
                   std::max(row.bbox[2], line->bbox[2]), std::max(row.bbox[3], line->bbox[3])};
    row.font_size = std::max(row.font_size, line->font_size);
    row.drawn += line->visual_text.value_or(line->text);
    row.right_to_left = row.right_to_left || line->visual_text.has_value();
    previous = line;
  }
  const Box& b = *box.box;
  bool from_left = false, from_right = false;
  Json drawn = Json::array();
  for (const Row& row : rows) {
    if (!row.right_to_left) continue;
    const double left = row.bbox[0] - b[0], right = b[2] - row.bbox[2], clear = 2 * row.font_size;
    from_left = from_left || left + clear < right;
    from_right = from_right || right + clear < left;
    drawn.push_back(Json{{"text", row.drawn}, {"bounds", tl_box(row.bbox)}, {"font_size", row.font_size}});
  }
  if (!from_left || from_right) return;
  const Json& first = *box.slots.front();
  Json finding{{"page", page_number},
               {"shape_id", tl_member_or_null(first, "shape_id")},
               {"shape_name", tl_member_or_null(first, "shape_name")},
               {"replacement_keys", std::move(keys)},
               {"kind", "text_direction_mismatch"},
               {"bounds", tl_box(b)},
               {"unit", "pdf_pt"},
               {"written_text", box.written},
               {"drawn_lines", std::move(drawn)},
               {"hint", std::string(kTextDirectionHint)}};
  if (box.table) finding["table_cell"] = tl_member_or_null(first, "table_cell");
  report["text_direction_findings"].push_back(std::move(finding));
}

// A right-to-left table (a:tblPr rtl) the host drew left to right: its first column is drawn at the
// left, where the last column belongs. Each column's words are read down the column (rows a host grew
// included) both where the table puts the column and at the mirrored place; the table was drawn left
// to right when column 1's words are found at the mirrored place and not at their own, and no more
// columns read right at their own places than mirrored. Tables with merged cells across columns, and
// tables of one column, are not judged. The cells of such a table are then read where the host drew
// them, so their words are still compared (the direction is the fault, not the words), and the table
// is one direction finding.
void wd_unmirrored_tables(uint64_t page_number, std::vector<WdBox>& boxes, const WdSource& source, Json& report) {
  std::map<std::string, std::vector<std::size_t>> tables;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const WdBox& box = boxes[b];
    if (!box.table || !box.box || box.reason) continue;
    const Json& first = *box.slots.front();
    if (!first.value("table_right_to_left", false)) continue;
    tables[oxv::json::compact(tl_member_or_null(first, "shape_id"))].push_back(b);
  }
  const auto column_of = [&](std::size_t b) -> uint64_t {
    const Json& cell = tl_member_or_null(*boxes[b].slots.front(), "table_cell");
    return cell.is_object() && cell.contains("column") && cell["column"].is_number_unsigned() ? cell["column"].get<uint64_t>() : 0;
  };
  for (const auto& [id, cells] : tables) {
    Box area = *boxes[cells.front()].box;
    for (std::size_t b : cells) {
      const Box& c = *boxes[b].box;
      area = Box{std::min(area[0], c[0]), std::min(area[1], c[1]), std::max(area[2], c[2]), std::max(area[3], c[3])};
    }
    const auto mirrored = [&](const Box& c) { return Box{area[0] + area[2] - c[2], c[1], area[0] + area[2] - c[0], c[3]}; };
    std::vector<std::pair<double, double>> columns;
    for (std::size_t b : cells) {
      const std::pair<double, double> range{(*boxes[b].box)[0], (*boxes[b].box)[2]};
      if (std::find(columns.begin(), columns.end(), range) == columns.end()) columns.push_back(range);
    }
    bool merged = columns.size() < 2;
    for (const auto& a : columns)
      for (const auto& c : columns) merged = merged || (a != c && a.first < c.second && c.first < a.second);
    if (merged) continue;
    // Whether the column's words, top down, are drawn in the range [x0, x1].
    struct Reading {
      bool matches = false;
      std::vector<const PdfLine*> lines;
    };
    const auto read_column = [&](const std::pair<double, double>& column, double x0, double x1) {
      std::vector<std::size_t> in_column;
      for (std::size_t b : cells)
        if ((*boxes[b].box)[0] == column.first && (*boxes[b].box)[2] == column.second) in_column.push_back(b);
      std::stable_sort(in_column.begin(), in_column.end(), [&](std::size_t a, std::size_t b) { return (*boxes[a].box)[1] < (*boxes[b].box)[1]; });
      std::string written;
      for (std::size_t b : in_column) written += boxes[b].written + "\n";
      Reading out;
      for (const PdfLine* l : source.usable) {
        const double e = wd_margin(*l), y = wd_middle(*l);
        if (wd_fits_across(*l, Box{x0, 0, x1, 0}) && y >= area[1] - e && y <= area[3] + (area[3] - area[1])) out.lines.push_back(l);
      }
      std::stable_sort(out.lines.begin(), out.lines.end(), [](const PdfLine* a, const PdfLine* b) { return wd_middle(*a) < wd_middle(*b); });
      std::vector<word_compare::Word> words;
      word_compare::append_words(written, words);
      if (words.empty() || out.lines.empty()) return out;
      word_compare::DrawnLines drawn;
      const auto readings = wd_line_readings(out.lines, &drawn);
      const auto compared = word_compare::compare_readings(words, readings, &drawn);
      out.matches = compared && compared->differences.empty();
      return out;
    };
    std::size_t own = 0, swapped = 0;
    bool first_own = false, first_swapped = false;
    std::vector<const PdfLine*> first_lines;
    Json keys = Json::array();
    std::string first_written;
    for (const auto& column : columns) {
      const Box m = mirrored(Box{column.first, 0, column.second, 0});
      const Reading at_own = read_column(column, column.first, column.second);
      const Reading at_mirror = read_column(column, m[0], m[2]);
      own += at_own.matches;
      swapped += at_mirror.matches;
      std::vector<std::size_t> in_column;
      for (std::size_t b : cells)
        if ((*boxes[b].box)[0] == column.first && (*boxes[b].box)[2] == column.second && column_of(b) == 1) in_column.push_back(b);
      if (in_column.empty()) continue;
      first_own = at_own.matches;
      first_swapped = at_mirror.matches;
      first_lines = at_mirror.lines;
      for (std::size_t b : in_column) {
        for (const Json* slot : boxes[b].slots)
          if (auto key = tl_key(*slot)) keys.push_back(*key);
        if (!first_written.empty()) first_written += '\n';
        first_written += boxes[b].written;
      }
    }
    if (!first_swapped || first_own || swapped < own) continue;
    for (std::size_t b : cells) boxes[b].box = mirrored(*boxes[b].box);
    Json drawn = Json::array();
    for (const PdfLine* l : first_lines)
      drawn.push_back(Json{{"text", l->visual_text.value_or(l->text)}, {"bounds", tl_box(l->bbox)}, {"font_size", l->font_size}});
    const Json& first = *boxes[cells.front()].slots.front();
    report["text_direction_findings"].push_back(Json{{"page", page_number},
                                                    {"shape_id", tl_member_or_null(first, "shape_id")},
                                                    {"shape_name", tl_member_or_null(first, "shape_name")},
                                                    {"replacement_keys", std::move(keys)},
                                                    {"kind", "text_direction_mismatch"},
                                                    {"table", true},
                                                    {"first_column_drawn", "left"},
                                                    {"bounds", tl_box(area)},
                                                    {"unit", "pdf_pt"},
                                                    {"written_text", first_written},
                                                    {"drawn_lines", std::move(drawn)},
                                                    {"hint", std::string(kTextDirectionHint)}});
  }
}

// The bullet or number a written line opens with: a bullet marker, or its first word when that is made
// of digits and the punctuation numbers carry ("12.", "۱۲٪", "3)"); empty when the line opens otherwise.
std::u32string tl_leading_marker(const std::u32string& line) {
  std::size_t at = 0;
  while (at < line.size() && u_isUWhiteSpace(static_cast<UChar32>(line[at]))) ++at;
  if (at == line.size()) return {};
  const char32_t first = line[at];
  if (first == U'•' || first == U'-' || first == U'*' || first == U'·') return std::u32string(1, first);
  if (!u_isdigit(static_cast<UChar32>(first))) return {};
  std::size_t end = at;
  while (end < line.size() && !u_isUWhiteSpace(static_cast<UChar32>(line[end]))) {
    const auto c = static_cast<UChar32>(line[end]);
    if (u_isalpha(c)) return {};
    ++end;
  }
  return line.substr(at, end - at);
}

std::u32string tl_utf32(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    out += c;
    i += len;
  }
  return out;
}

// The characters of a text without white space, sorted: what a drawn row and a written line must share.
std::u32string tl_sorted_letters(std::u32string text) {
  std::erase_if(text, [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); });
  std::sort(text.begin(), text.end());
  return text;
}

// Rows of a right-to-left paragraph whose leading bullet or number the host drew elsewhere than at the
// row's right end, where the line starts: a line joined to the one before by a line break takes the
// direction of a Latin word that ends it, and its bullet is drawn behind its digits, mid-line. The rows
// are judged only when the box shows one row per written line, each drawn with exactly that line's
// characters (and at most the paragraph's own bullet at its right end), so a row is never judged
// against another line.
void tl_line_starts(uint64_t page_number, const WdBox& box, Json& report) {
  if (box.table || !box.box || box.lines.empty()) return;
  struct Written {
    std::u32string text;
    bool right_to_left;
  };
  std::vector<Written> written;
  bool any = false;
  for (const Json* slot : box.slots) {
    auto direction = slot->find("written_right_to_left");
    const bool rtl = direction != slot->end() && direction->is_boolean() && direction->get<bool>();
    const std::u32string text = tl_utf32(tl_text(*slot));
    for (std::size_t from = 0;;) {
      const std::size_t lf = text.find(U'\n', from);
      std::u32string line = text.substr(from, lf == std::u32string::npos ? std::u32string::npos : lf - from);
      any = any || (rtl && !tl_leading_marker(line).empty());
      if (!tl_sorted_letters(line).empty()) written.push_back(Written{std::move(line), rtl});
      if (lf == std::u32string::npos) break;
      from = lf + 1;
    }
  }
  if (!any) return;
  struct Row {
    Box bbox;
    std::vector<const PdfLine*> lines;
  };
  std::vector<Row> rows;
  const PdfLine* previous = nullptr;
  for (const PdfLine* line : box.lines) {
    if (!wd_same_row(*line, previous)) rows.push_back(Row{line->bbox, {}});
    Row& row = rows.back();
    row.bbox = Box{std::min(row.bbox[0], line->bbox[0]), std::min(row.bbox[1], line->bbox[1]),
                   std::max(row.bbox[2], line->bbox[2]), std::max(row.bbox[3], line->bbox[3])};
    row.lines.push_back(line);
    previous = line;
  }
  if (rows.size() != written.size()) return;
  Json misplaced = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row as drawn, left to right: its pieces ordered by where they stand.
    std::vector<const PdfLine*> pieces = rows[i].lines;
    std::sort(pieces.begin(), pieces.end(), [](const PdfLine* a, const PdfLine* b) { return a->bbox[0] < b->bbox[0]; });
    std::u32string drawn;
    for (const PdfLine* piece : pieces) drawn += tl_utf32(piece->visual_text.value_or(piece->text));
    std::erase_if(drawn, [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); });
    const std::u32string want = tl_sorted_letters(written[i].text);
    if (tl_sorted_letters(drawn) != want) {
      // The paragraph's own bullet, drawn at the right end of its first row.
      if (drawn.empty() || drawn.back() != U'•' || tl_sorted_letters(drawn.substr(0, drawn.size() - 1)) != want) return;
      drawn.pop_back();
    }
    if (!written[i].right_to_left) continue;
    const std::u32string marker = tl_leading_marker(written[i].text);
    if (marker.empty()) continue;
    if (tl_sorted_letters(drawn.substr(drawn.size() - marker.size())) == tl_sorted_letters(marker)) continue;
    misplaced.push_back(Json{{"line_number", i + 1},
                             {"line_text", word_compare::utf8_of(written[i].text)},
                             {"leading_marker", word_compare::utf8_of(marker)},
                             {"drawn_text", word_compare::utf8_of(drawn)},
                             {"bounds", tl_box(rows[i].bbox)}});
  }
  if (misplaced.empty()) return;
  const Json& first = *box.slots.front();
  report["text_direction_findings"].push_back(Json{{"page", page_number},
                                                  {"shape_id", tl_member_or_null(first, "shape_id")},
                                                  {"shape_name", tl_member_or_null(first, "shape_name")},
                                                  {"replacement_keys", wd_keys(box)},
                                                  {"kind", "text_direction_mismatch"},
                                                  {"reason", "line_start_drawn_mid_line"},
                                                  {"bounds", tl_box(*box.box)},
                                                  {"unit", "pdf_pt"},
                                                  {"written_text", box.written},
                                                  {"misplaced_line_starts", std::move(misplaced)},
                                                  {"hint", std::string(kLineStartHint)}});
}

// One extraction's lines placed in the boxes of a page: per box its lines, or why they cannot be compared.
struct WdPlaced {
  std::vector<std::vector<const PdfLine*>> lines;
  std::vector<std::optional<std::string>> reason;
  std::vector<bool> spilled;
  std::vector<bool> by_column;
};

WdPlaced wd_place(const WdSource& source, const std::vector<WdBox>& boxes, const std::vector<Box>& other_text_areas) {
  const std::vector<const PdfLine*>& usable = source.usable;
  WdPlaced out;
  out.lines.resize(boxes.size());
  out.reason.resize(boxes.size());
  out.spilled.assign(boxes.size(), false);
  out.by_column.assign(boxes.size(), false);
  const auto owners = wd_owners(usable, boxes, other_text_areas);
  std::vector<const PdfLine*> owned;
  for (std::size_t i = 0; i < usable.size(); ++i)
    if (!owners[i].empty()) owned.push_back(usable[i]);
  // A host grows a table's rows to fit their text, so a cell's lines may lie below its written place;
  // the columns stay. The lines of each column are taken top down, cell by cell, until a cell has as
  // many words as written.
  std::map<std::string, Box> tables;
  std::map<std::string, std::vector<std::size_t>> table_cells;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const WdBox& box = boxes[b];
    if (!box.table || !box.box || box.reason) continue;
    const std::string id = oxv::json::compact(tl_member_or_null(*box.slots.front(), "shape_id"));
    table_cells[id].push_back(b);
    auto [at, fresh] = tables.emplace(id, *box.box);
    const Box& c = *box.box;
    Box& u = at->second;
    if (!fresh) u = Box{std::min(u[0], c[0]), std::min(u[1], c[1]), std::max(u[2], c[2]), std::max(u[3], c[3])};
  }
  std::set<std::string> by_columns;
  for (const auto& [id, cells] : table_cells) {
    const Box& area = tables[id];
    std::vector<std::pair<double, double>> columns;
    for (std::size_t b : cells) {
      const std::pair<double, double> range{(*boxes[b].box)[0], (*boxes[b].box)[2]};
      if (std::find(columns.begin(), columns.end(), range) == columns.end()) columns.push_back(range);
    }
    // Merged cells span columns: their cells are read where the grid puts them.
    bool merged = false;
    for (const auto& a : columns)
      for (const auto& c : columns) merged = merged || (a != c && a.first < c.second && c.first < a.second);
    if (merged) continue;
    by_columns.insert(id);
    for (const auto& [x0, x1] : columns) {
      std::vector<const PdfLine*> lines;
      for (std::size_t i = 0; i < usable.size(); ++i) {
        const PdfLine& l = *usable[i];
        const bool this_table = std::all_of(owners[i].begin(), owners[i].end(), [&](std::size_t o) {
          return std::find(cells.begin(), cells.end(), o) != cells.end();
        });
        const double e = wd_margin(l), y = wd_middle(l);
        if (this_table && wd_fits_across(l, Box{x0, 0, x1, 0}) && y >= area[1] - e && y <= area[3] + (area[3] - area[1]))
          lines.push_back(&l);
      }
      std::stable_sort(lines.begin(), lines.end(), [](const PdfLine* a, const PdfLine* b) { return wd_middle(*a) < wd_middle(*b); });
      std::vector<std::size_t> column;
      for (std::size_t b : cells)
        if ((*boxes[b].box)[0] == x0 && (*boxes[b].box)[2] == x1) column.push_back(b);
      std::stable_sort(column.begin(), column.end(), [&](std::size_t a, std::size_t b) { return (*boxes[a].box)[1] < (*boxes[b].box)[1]; });
      std::size_t next = 0;
      for (std::size_t b : column) {
        out.by_column[b] = true;
        auto& taken = out.lines[b];
        if (tl_blank(boxes[b].written)) continue;
        const std::size_t wanted = word_compare::compare_word_count(boxes[b].written);
        while (next < lines.size() && wd_word_count(wd_line_readings(taken)) < wanted) taken.push_back(lines[next++]);
      }
    }
  }
  // A table read where its grid puts its cells: a line inside it, or just below it, that no cell holds
  // (rows the host grew) makes every cell of it unmatched, rather than compared with another row's words.
  for (const auto& [id, area] : tables) {
    if (by_columns.count(id)) continue;
    bool loose = false;
    for (std::size_t i = 0; i < usable.size() && !loose; ++i) {
      const PdfLine& l = *usable[i];
      const double x = (l.bbox[0] + l.bbox[2]) / 2, y = wd_middle(l);
      loose = owners[i].empty() && x >= area[0] && x <= area[2] && y >= area[1] && y <= area[3] + 2 * l.font_size;
    }
    for (std::size_t b = 0; b < boxes.size(); ++b)
      if (loose && boxes[b].table && !boxes[b].reason && oxv::json::compact(tl_member_or_null(*boxes[b].slots.front(), "shape_id")) == id)
        out.reason[b] = "table_text_outside_cells";
  }
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (boxes[b].reason || out.by_column[b] || out.reason[b] || tl_blank(boxes[b].written)) continue;
    for (std::size_t i = 0; i < usable.size(); ++i) {
      if (!wd_owned_by(owners[i], b)) continue;
      if (owners[i].size() > 1) out.reason[b] = "overlapping_text";
      out.lines[b].push_back(usable[i]);
    }
    const bool unmapped = std::any_of(out.lines[b].begin(), out.lines[b].end(), [](const PdfLine* l) { return wd_unmapped(l->text); });
    if (!out.reason[b] && !out.lines[b].empty() && !unmapped) {
      bool spilled = false;
      wd_follow_spill(usable, boxes[b], owned, word_compare::compare_word_count(boxes[b].written), out.lines[b], spilled);
      out.spilled[b] = spilled;
    }
  }
  return out;
}

// One extraction's reading of one box: compared with the written words, or why it cannot be.
struct WdRead {
  std::optional<std::string> reason;
  bool unmapped = false;
  std::vector<const PdfLine*> lines;
  std::vector<std::vector<std::string>> readings;
  std::optional<word_compare::Comparison> compared;
  bool spilled = false;
};

WdRead wd_read(const std::vector<word_compare::Word>& written, const WdPlaced& placed, std::size_t b) {
  WdRead out;
  out.lines = placed.lines[b];
  out.spilled = placed.spilled[b];
  if (placed.reason[b]) {
    out.reason = placed.reason[b];
    return out;
  }
  if (out.lines.empty()) {
    out.reason = "no_rendered_lines_in_box";
    return out;
  }
  word_compare::DrawnLines drawn;
  out.readings = wd_line_readings(out.lines, &drawn);
  if (std::any_of(out.lines.begin(), out.lines.end(), [](const PdfLine* l) { return wd_unmapped(l->text); })) {
    out.unmapped = true;
    out.reason = "unmapped_glyphs";
    return out;
  }
  out.compared = word_compare::compare_readings(written, out.readings, &drawn);
  if (!out.compared) out.reason = "too_many_words";
  return out;
}

// The word comparison of one page: every text box and table cell with text is either compared, word for
// word, with the lines drawn in it, or counted with the reason it cannot be matched. Both extractions are
// read the same way, and the box passes when either shows its written words. Where they differ from the
// written words, the reading closer to them stands; where the extraction program cannot read the box
// (glyphs it maps to no character), poppler's reading decides. Written words that no extraction reads
// there make the box unmatched ("words_not_extracted"), not failed.
void tl_word_boxes(const PdfPage& page, uint64_t page_number, const std::vector<Json>& slots,
                   const std::vector<Box>& other_text_areas, const WordBoxPage* second, Json& report) {
  std::vector<WdBox> boxes = wd_boxes(slots);
  const WdSource primary_source = wd_primary_source(page);
  wd_unmirrored_tables(page_number, boxes, primary_source, report);
  const WdPlaced primary = wd_place(primary_source, boxes, other_text_areas);
  std::optional<WdSource> second_source;
  std::optional<WdPlaced> second_placed;
  if (second) {
    second_source = wd_second_source(*second);
    second_placed = wd_place(*second_source, boxes, other_text_areas);
  }

  std::vector<WdPending> pending;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    WdBox& box = boxes[b];
    if (tl_blank(box.written)) continue;
    tl_bump(report, "word_eligible_boxes");
    std::vector<word_compare::Word> written;
    word_compare::append_words(box.written, written);
    std::optional<word_compare::Comparison> compared;
    bool through_second = false, spilled = false;
    if (!box.reason) {
      const WdRead first = wd_read(written, primary, b);
      const std::optional<WdRead> other = second_placed ? std::optional<WdRead>(wd_read(written, *second_placed, b)) : std::nullopt;
      box.lines = first.lines;
      // Poppler reads characters here that the extraction program does not.
      bool lost = false;
      if (other && !other->readings.empty()) {
        const std::u32string a = first.unmapped ? std::u32string() : wd_read_characters(first.readings);
        const std::u32string c = wd_read_characters(other->readings);
        lost = !std::includes(a.begin(), a.end(), c.begin(), c.end());
      }
      const bool other_usable = other && other->compared;
      if (first.compared && (first.compared->cost == 0 || !other_usable)) {
        compared = first.compared;
        spilled = first.spilled;
      } else if (other_usable &&
                 (!first.compared || other->compared->cost < first.compared->cost || (lost && other->compared->cost == first.compared->cost))) {
        compared = other->compared;
        spilled = other->spilled;
        through_second = true;
        if (box.lines.empty()) box.lines = other->lines;
      } else if (first.compared) {
        compared = first.compared;
        spilled = first.spilled;
      } else if (first.unmapped && other && !other->lines.empty() && other->unmapped) {
        // Neither extraction maps every glyph: words no written word reads as are shown whatever the
        // unmapped glyphs hide, when both find such words in the box (a face whose glyphs map to other
        // characters throughout).
        std::vector<std::pair<std::string, bool>> primary_rows, second_rows;
        word_compare::DrawnLines drawn;
        const auto readings = wd_line_readings(first.lines, &drawn);
        for (std::size_t i = 0; i < readings.size(); ++i)
          primary_rows.emplace_back(drawn[i] ? *drawn[i] : readings[i].front(), drawn[i].has_value());
        word_compare::DrawnLines other_drawn;
        const auto other_readings = wd_line_readings(other->lines, &other_drawn);
        for (std::size_t i = 0; i < other_readings.size(); ++i)
          second_rows.emplace_back(other_drawn[i] ? *other_drawn[i] : other_readings[i].front(), other_drawn[i].has_value());
        if (auto foreign = wd_foreign_words(written, primary_rows); !foreign.empty() && !wd_foreign_words(written, second_rows).empty()) {
          word_compare::Comparison shown;
          for (const auto& r : readings) shown.lines.push_back(r.front());
          for (auto& word : foreign) shown.differences.push_back(word_compare::WordDifference{"", std::move(word)});
          shown.cost = shown.differences.size();
          compared = std::move(shown);
        } else {
          box.reason = "unmapped_glyphs";
        }
      } else {
        box.reason = first.unmapped ? std::optional<std::string>("unmapped_glyphs") : first.reason;
      }
      if (compared && lost && other &&
          wd_missing_from_every_reading(compared->differences, {first.readings, other->readings}))
        box.reason = "words_not_extracted";
    }
    const Json& first_slot = *box.slots.front();
    if (box.reason || !compared) {
      const std::string reason = box.reason.value_or("no_rendered_lines_in_box");
      Json& counts = report["word_unmatched_box_reasons"];
      counts[reason] = counts.value(reason, uint64_t{0}) + 1;
      report["word_unmatched_boxes"].push_back(Json{{"page", page_number},
                                                    {"shape_id", tl_member_or_null(first_slot, "shape_id")},
                                                    {"shape_name", tl_member_or_null(first_slot, "shape_name")},
                                                    {"reason", reason}});
      continue;
    }
    const std::vector<std::string>& rendered = compared->lines;
    tl_bump(report, "word_covered_boxes");
    if (through_second) tl_bump(report, "word_second_extraction_boxes");
    report["verified_word_boxes"].push_back(Json{{"page", page_number},
                                                 {"shape_id", tl_member_or_null(first_slot, "shape_id")},
                                                 {"shape_name", tl_member_or_null(first_slot, "shape_name")},
                                                 {"replacement_keys", wd_keys(box)},
                                                 {"bounds", tl_box(*box.box)},
                                                 {"unit", "pdf_pt"},
                                                 {"written_word_count", word_compare::compare_word_count(box.written)},
                                                 {"rendered_word_count", word_compare::words_of_lines(rendered).size()},
                                                 {"ran_out_of_box", spilled},
                                                 {"extraction", through_second ? "pdftotext_word_boxes" : "pymupdf"}});
    tl_text_direction(page_number, box, report);
    tl_line_starts(page_number, box, report);
    if (compared->differences.empty()) continue;
    Json lines = Json::array();
    for (const auto& line : rendered) lines.push_back(line);
    pending.push_back(WdPending{std::move(compared->differences),
                                Json{{"page", page_number},
                                     {"shape_id", tl_member_or_null(first_slot, "shape_id")},
                                     {"shape_name", tl_member_or_null(first_slot, "shape_name")},
                                     {"replacement_keys", wd_keys(box)},
                                     {"kind", "rendered_words_differ"},
                                     {"reason", "text_mismatch"},
                                     {"bounds", tl_box(*box.box)},
                                     {"unit", "pdf_pt"},
                                     {"written_text", box.written},
                                     {"rendered_lines", std::move(lines)}}});
  }
  wd_drop_moved_words(pending);
  for (WdPending& p : pending) {
    if (p.differences.empty()) continue;
    Json listed = Json::array();
    for (std::size_t i = 0; i < p.differences.size() && i < 20; ++i)
      listed.push_back(Json{{"written", p.differences[i].written}, {"rendered", p.differences[i].rendered}});
    Json entry = Json::object();
    for (auto& [key, value] : p.entry.items()) {
      entry[key] = std::move(value);
      if (key == "unit") {
        entry["differences"] = std::move(listed);
        entry["difference_count"] = p.differences.size();
      }
    }
    entry["hint"] = std::string(kTextMismatchHint);
    report["rendered_word_mismatches"].push_back(std::move(entry));
  }
}

// An angle attribute ("rot", 60000ths of a degree) that turns the text off the horizontal.
bool wd_turned(std::string_view xml, std::string_view element) {
  auto rot = pptx_gen::tmpl::first_element_attribute(xml, element, "rot");
  int64_t value = 0;
  if (rot) {
    const auto [end, ec] = std::from_chars(rot->data(), rot->data() + rot->size(), value);
    if (ec != std::errc() || end != rot->data() + rot->size()) return true;
  }
  const bool flipped = pptx_gen::tmpl::first_element_attribute(xml, element, "flipV").value_or("0") == "1";
  return value % 21600000 != 0 || flipped;
}

// What the slide's XML says about its text boxes that the rendered lines cannot be matched against:
// fields (a slide number or a date the host fills in), text turned off the horizontal by the shape, a
// group it belongs to or its body, hidden shapes (not drawn) and vertical text. Each slot gets its box's reasons as
// "word_check_limits"; the areas of graphic frames other than tables (charts, diagrams draw text of their
// own) are returned in points.
std::vector<Box> wd_read_slide_limits(std::string_view xml, std::vector<Json>& slots) {
  namespace tmpl = pptx_gen::tmpl;
  std::vector<Box> areas;
  auto collected = tmpl::collect_text_slots(xml);
  if (!collected) return areas;
  const auto groups = tmpl::group_transforms(xml);
  std::map<std::string, Json> limits_by_key;
  std::map<std::string, bool> right_to_left_by_key;
  struct TableWriting {
    bool right_to_left;
    std::string align;
  };
  std::map<std::string, TableWriting> table_by_key;
  for (const auto& slot : *collected) {
    const std::string_view element = xml.substr(slot.element_start, slot.element_end - slot.element_start);
    // A paragraph's direction as its slide writes it: its own rtl, else the shape's list styles. A
    // placeholder may take it from its layout or master, so there it is known only when written here.
    const std::string_view paragraph = xml.substr(slot.paragraph_start, slot.paragraph_end - slot.paragraph_start);
    std::optional<std::string> rtl = tmpl::first_element_attribute(paragraph, "a:pPr", "rtl");
    const std::size_t list_style = element.find("<a:lstStyle>");
    if (!rtl && list_style != std::string_view::npos) {
      const std::string_view styles = element.substr(list_style, element.find("</a:lstStyle>", list_style) - list_style);
      if (styles.find(R"(rtl="1")") != std::string_view::npos) rtl = "1";
    }
    if (rtl || element.find("<p:ph") == std::string_view::npos)
      right_to_left_by_key.emplace("@" + slot.key, rtl.value_or("0") == "1" || rtl.value_or("0") == "true");
    if (slot.table_cell) {
      // A table's own direction: a right-to-left table draws its first column at the right.
      const std::string table_rtl = tmpl::first_element_attribute(element, "a:tblPr", "rtl").value_or("0");
      table_by_key.emplace("@" + slot.key, TableWriting{table_rtl == "1" || table_rtl == "true",
                                                        tmpl::first_element_attribute(paragraph, "a:pPr", "algn").value_or("")});
    }
    Json limits = Json::array();
    if (std::any_of(slot.runs.begin(), slot.runs.end(),
                    [&](const tmpl::TextSlotRun& run) { return xml.substr(run.run_start).starts_with("<a:fld"); }))
      limits.push_back("field_text");
    bool turned = wd_turned(element, element.starts_with("<p:graphicFrame") ? "p:xfrm" : "a:xfrm") || wd_turned(element, "a:bodyPr");
    for (const auto& group : groups)
      if (group.start <= slot.element_start && slot.element_end <= group.end && group.start != slot.element_start)
        turned = turned || wd_turned(xml.substr(group.start, group.end - group.start), "a:xfrm");
    if (turned) limits.push_back("rotated_text");
    const std::string hidden = tmpl::first_element_attribute(element, "p:cNvPr", "hidden").value_or("0");
    if (hidden == "1" || hidden == "true") limits.push_back("hidden_shape");
    const std::string vert = tmpl::first_element_attribute(element, "a:bodyPr", "vert").value_or("horz");
    if (vert != "horz") limits.push_back("vertical_text");
    Json& kept = limits_by_key["@" + slot.key];
    if (kept.is_null()) kept = std::move(limits);
  }
  for (Json& slot : slots) {
    auto key = tl_key(slot);
    auto found = key ? limits_by_key.find(*key) : limits_by_key.end();
    slot["word_check_limits"] = found != limits_by_key.end() ? found->second : Json::array();
    auto direction = key ? right_to_left_by_key.find(*key) : right_to_left_by_key.end();
    if (direction != right_to_left_by_key.end()) slot["written_right_to_left"] = direction->second;
    if (auto table = key ? table_by_key.find(*key) : table_by_key.end(); table != table_by_key.end()) {
      slot["table_right_to_left"] = table->second.right_to_left;
      slot["written_align"] = table->second.align;
    }
  }
  for (const auto& span : tmpl::shape_elements(xml)) {
    const std::string_view element = xml.substr(span.begin, span.end - span.begin);
    if (!element.starts_with("<p:graphicFrame") || element.find("<a:tbl") != std::string_view::npos) continue;
    auto frame = tmpl::shape_frame(element);
    if (!frame) continue;
    const auto b = tmpl::map_through_groups(*frame, span.begin, groups);
    areas.push_back(Box{b.x / 12700, b.y / 12700, (b.x + b.w) / 12700, (b.y + b.h) / 12700});
  }
  return areas;
}

// `want` drawn as consecutive words of `tokens`, starting before `start_before` and ending after
// `end_after`: however an extraction split or joined the words ("1ኛ" read "1 ኛ", a virama read apart
// from its consonant), the letters of the run read as the letters wanted.
bool wd_run_in(const std::vector<word_compare::Word>& want, const std::vector<word_compare::Word>& tokens, std::size_t start_before = SIZE_MAX,
               std::size_t end_after = 0) {
  if (want.empty()) return false;
  std::u32string wanted;
  for (const auto& w : want) wanted += w.folded;
  const std::u32string key = word_compare::reader_key(wanted);
  for (std::size_t s = 0; s < tokens.size() && s < start_before; ++s) {
    std::u32string run;
    for (std::size_t e = s; e < tokens.size(); ++e) {
      run += tokens[e].folded;
      if (run.size() > wanted.size()) break;
      if (e + 1 > end_after && run.size() == wanted.size() && word_compare::reader_key(run) == key) return true;
    }
  }
  return false;
}

struct WdPiece {
  const PdfLine* line = nullptr;
  std::vector<std::vector<word_compare::Word>> readings;
};

// Whether a chart's text is drawn in its frame: within one line, across lines on one baseline (labels a
// host draws one by one), or wrapped over up to three lines one below the other.
bool wd_chart_shows(const std::vector<word_compare::Word>& want, const std::vector<WdPiece>& pieces) {
  for (const auto& p : pieces)
    for (const auto& r : p.readings)
      if (wd_run_in(want, r)) return true;
  std::vector<const WdPiece*> order;
  for (const auto& p : pieces) order.push_back(&p);
  std::sort(order.begin(), order.end(), [](const WdPiece* a, const WdPiece* b) {
    return std::make_pair(wd_middle(*a->line), a->line->bbox[0]) < std::make_pair(wd_middle(*b->line), b->line->bbox[0]);
  });
  // Rows: lines whose middles lie together, left to right.
  for (std::size_t i = 0; i < order.size();) {
    std::vector<const WdPiece*> row{order[i]};
    std::size_t j = i + 1;
    while (j < order.size() && std::abs(wd_middle(*order[j]->line) - wd_middle(*order[i]->line)) < 0.3 * order[i]->line->font_size)
      row.push_back(order[j++]);
    std::sort(row.begin(), row.end(), [](const WdPiece* a, const WdPiece* b) { return a->line->bbox[0] < b->line->bbox[0]; });
    std::vector<word_compare::Word> joined;
    for (const WdPiece* p : row) joined.insert(joined.end(), p->readings.front().begin(), p->readings.front().end());
    if (row.size() > 1 && wd_run_in(want, joined)) return true;
    i = j;
  }
  auto below = [](const PdfLine& a, const PdfLine& b) {
    const double fs = std::max(a.font_size, b.font_size), step = wd_middle(b) - wd_middle(a);
    return step >= 0.5 * fs && step <= 2.5 * fs && b.bbox[0] < a.bbox[2] && a.bbox[0] < b.bbox[2];
  };
  for (const auto& a : pieces)
    for (const auto& b : pieces) {
      if (&a == &b || !below(*a.line, *b.line)) continue;
      const auto& ta = a.readings.front();
      std::vector<word_compare::Word> two = ta;
      two.insert(two.end(), b.readings.front().begin(), b.readings.front().end());
      if (wd_run_in(want, two, ta.size(), ta.size())) return true;
      for (const auto& c : pieces) {
        if (&c == &a || &c == &b || !below(*b.line, *c.line)) continue;
        std::vector<word_compare::Word> three = two;
        three.insert(three.end(), c.readings.front().begin(), c.readings.front().end());
        if (wd_run_in(want, three, ta.size(), two.size())) return true;
      }
    }
  return false;
}

// A chart line's text without the stray ASCII digits LibreOffice's PDF text puts into Arabic-script words.
// It draws a chart's labels without their glyph clusters (its text boxes keep them), so a glyph of a
// joined form that stands for no character of its own reads as a digit ("زم5ستان" for "زمستان", "پہلی0"
// for "پہلی"); written text does not join a lone Western digit to an Arabic word.
bool wd_arabic_letter(char32_t c) {
  const bool digit = (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9);
  return !digit && ((c >= 0x0620 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF) ||
                    (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC));
}

std::string wd_chart_line_text(const std::string& text) {
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    chars.push_back(c);
    i += len;
  }
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // A lone digit held by Arabic letters: between two, or at the end of a word (a space or the line's end
    // on its other side), never one of a number's digits.
    const char32_t before = i > 0 ? chars[i - 1] : U' ', after = i + 1 < chars.size() ? chars[i + 1] : U' ';
    auto open_side = [](char32_t n) { return wd_arabic_letter(n) || n == U' '; };
    if (c >= U'0' && c <= U'9' && ((wd_arabic_letter(before) && open_side(after)) || (wd_arabic_letter(after) && open_side(before))))
      continue;
    oxv::text::append_utf8(out, c);
  }
  return out;
}

// One extraction's reading of one chart: the words it finds missing or foreign, or why it cannot be read.
struct WdChartRead {
  std::optional<std::string> reason;
  std::vector<word_compare::WordDifference> differences;
  std::vector<std::string> rendered;
  std::string written;
};

WdChartRead wd_chart_read(const WdSource& source, const std::vector<WdBox>& boxes, const std::vector<chart_text::ChartText>& charts,
                          std::size_t c, bool labels_turned) {
  const chart_text::ChartText& chart = charts[c];
  WdChartRead out;
  out.reason = chart.limit;
  const auto owners = wd_owners(source.usable, boxes, {});
  std::vector<WdPiece> pieces;
  for (std::size_t i = 0; i < source.usable.size(); ++i) {
    const PdfLine& line = *source.usable[i];
    if (!owners[i].empty() || !wd_middle_in(line, chart.area)) continue;
    for (std::size_t d = 0; d < charts.size(); ++d)
      if (d != c && wd_middle_in(line, charts[d].area) && !out.reason) out.reason = "overlapping_text";
    if (wd_unmapped(line.text) && !out.reason) out.reason = "unmapped_glyphs";
    WdPiece piece{&line, {}};
    const std::vector<std::string> readings = line.visual_text ? word_compare::reading_orders(wd_chart_line_text(*line.visual_text))
                                                               : std::vector<std::string>{wd_chart_line_text(line.text)};
    for (const auto& r : readings) {
      std::vector<word_compare::Word> tokens;
      word_compare::append_words(r, tokens);
      piece.readings.push_back(std::move(tokens));
    }
    pieces.push_back(std::move(piece));
  }
  if (!out.reason && pieces.empty()) out.reason = "no_rendered_lines_in_box";
  if (out.reason) return out;
  auto look_for = [&](const std::string& text) {
    if (!out.written.empty()) out.written += '\n';
    out.written += text;
    std::vector<word_compare::Word> want;
    word_compare::append_words(text, want);
    if (!want.empty() && !wd_chart_shows(want, pieces)) out.differences.push_back(word_compare::WordDifference{text, ""});
  };
  for (const auto& t : chart.titles) look_for(t);
  if (!labels_turned)
    for (const auto& t : chart.categories) look_for(t);
  for (const auto& t : chart.series_names) look_for(t);
  std::vector<std::pair<const word_compare::Word*, bool>> numbers;  // drawn numbers, and whether a label took one
  for (const auto& p : pieces)
    for (const auto& t : p.readings.front())
      if (chart_text::is_number_word(t.folded)) numbers.emplace_back(&t, false);
  for (const auto& label : chart.labels) {
    const auto shown = chart_text::shown_number(label.value, label.format);
    if (!shown) continue;
    if (!out.written.empty()) out.written += '\n';
    out.written += shown->text;
    auto hit = std::find_if(numbers.begin(), numbers.end(),
                            [&](const auto& n) { return !n.second && chart_text::number_shows(n.first->folded, *shown); });
    if (hit != numbers.end()) hit->second = true;
    else out.differences.push_back(word_compare::WordDifference{shown->text, ""});
  }
  if (!chart.host_words) {
    // The letters of every text the chart holds: a drawn word made of them is the chart's, however the
    // extraction split its words.
    std::set<std::u32string> known;
    std::vector<std::u32string> known_runs;
    for (const auto& text : chart.known) {
      std::vector<word_compare::Word> tokens;
      word_compare::append_words(text, tokens);
      std::u32string run;
      for (auto& t : tokens) {
        run += t.folded;
        known.insert(std::move(t.text));
      }
      known_runs.push_back(std::move(run));
    }
    auto unknown = [&](const word_compare::Word& t) {
      if (chart_text::is_number_word(t.folded) || word_compare::is_currency(t.folded.front()) || known.count(t.text)) return false;
      const std::u32string letters = t.folded;
      return std::none_of(known_runs.begin(), known_runs.end(), [&](const std::u32string& run) { return run.find(letters) != std::u32string::npos; });
    };
    for (const auto& p : pieces) {
      // The reading with the fewest words the chart does not hold.
      const std::vector<word_compare::Word>* best = &p.readings.front();
      std::size_t fewest = SIZE_MAX;
      for (const auto& r : p.readings)
        if (const std::size_t n = std::count_if(r.begin(), r.end(), unknown); n < fewest) fewest = n, best = &r;
      for (std::size_t i = 0; i < best->size();) {
        if (!unknown((*best)[i])) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < best->size() && unknown((*best)[j])) ++j;
        out.differences.push_back(word_compare::WordDifference{"", word_compare::join_words(*best, i, j)});
        i = j;
      }
    }
  }
  for (const auto& p : pieces) out.rendered.push_back(p.line->visual_text ? word_compare::reading_orders(*p.line->visual_text).front() : p.line->text);
  return out;
}

// The charts of a page compared with the words drawn in their frames (lines of text boxes over a chart
// belong to those boxes): each title, category label and legend name the chart shows must be drawn
// there, and each data label value in its number format, in either locale's decimal sign; words drawn
// there that the chart does not hold are other words, unless the host writes words of its own there.
// Numbers the chart does not hold are the host's axis ticks. Both extractions are read so, as text boxes
// are: the chart passes when either shows its words, and poppler decides where the extraction program
// cannot read the frame.
void tl_chart_words(const PdfPage& page, uint64_t page_number, const std::vector<Json>& slots,
                    const std::vector<chart_text::ChartText>& charts, const WordBoxPage* second, Json& report) {
  if (charts.empty()) return;
  const std::vector<WdBox> boxes = wd_boxes(slots);
  std::vector<const PdfLine*> turned;
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines)
      if (!wd_usable(line) && tl_finite(line.bbox)) turned.push_back(&line);
  const WdSource primary = wd_primary_source(page);
  std::optional<WdSource> other_source;
  if (second) other_source = wd_second_source(*second);
  for (std::size_t c = 0; c < charts.size(); ++c) {
    const chart_text::ChartText& chart = charts[c];
    if (chart.titles.empty() && chart.categories.empty() && chart.series_names.empty() && chart.labels.empty()) continue;
    tl_bump(report, "word_eligible_boxes");
    // Category labels a host turned to fit are not read here.
    const bool labels_turned = std::any_of(turned.begin(), turned.end(), [&](const PdfLine* l) {
      const double x = (l->bbox[0] + l->bbox[2]) / 2, y = (l->bbox[1] + l->bbox[3]) / 2;
      return x >= chart.area[0] && x <= chart.area[2] && y >= chart.area[1] && y <= chart.area[3];
    });
    WdChartRead read = wd_chart_read(primary, boxes, charts, c, labels_turned);
    bool through_second = false;
    if (other_source && !chart.limit && (read.reason || !read.differences.empty())) {
      WdChartRead other = wd_chart_read(*other_source, boxes, charts, c, labels_turned);
      if (!other.reason && (read.reason || other.differences.size() < read.differences.size())) {
        read = std::move(other);
        through_second = true;
      }
    }
    const Json head{{"page", page_number}, {"shape_id", chart.shape_id}, {"shape_name", chart.shape_name}};
    if (read.reason) {
      Json& counts = report["word_unmatched_box_reasons"];
      counts[*read.reason] = counts.value(*read.reason, uint64_t{0}) + 1;
      Json entry = head;
      entry["chart_part"] = chart.part;
      entry["reason"] = *read.reason;
      report["word_unmatched_boxes"].push_back(std::move(entry));
      continue;
    }
    tl_bump(report, "word_covered_boxes");
    if (through_second) tl_bump(report, "word_second_extraction_boxes");
    Json verified = head;
    verified["replacement_keys"] = Json::array();
    verified["chart_part"] = chart.part;
    verified["bounds"] = tl_box(chart.area);
    verified["unit"] = "pdf_pt";
    verified["written_word_count"] = word_compare::compare_word_count(read.written);
    verified["rendered_word_count"] = word_compare::words_of_lines(read.rendered).size();
    verified["ran_out_of_box"] = false;
    verified["extraction"] = through_second ? "pdftotext_word_boxes" : "pymupdf";
    report["verified_word_boxes"].push_back(std::move(verified));
    if (read.differences.empty()) continue;
    Json listed = Json::array();
    for (std::size_t i = 0; i < read.differences.size() && i < 20; ++i)
      listed.push_back(Json{{"written", read.differences[i].written}, {"rendered", read.differences[i].rendered}});
    Json entry = head;
    entry["replacement_keys"] = Json::array();
    entry["chart_part"] = chart.part;
    entry["kind"] = "rendered_words_differ";
    entry["reason"] = "text_mismatch";
    entry["bounds"] = tl_box(chart.area);
    entry["unit"] = "pdf_pt";
    entry["differences"] = std::move(listed);
    entry["difference_count"] = read.differences.size();
    entry["written_text"] = read.written;
    entry["rendered_lines"] = read.rendered;
    entry["hint"] = std::string(kTextMismatchHint);
    report["rendered_word_mismatches"].push_back(std::move(entry));
  }
}

// The charts of a slide: each graphic frame that holds a chart, its part read.
std::vector<chart_text::ChartText> wd_read_slide_charts(const pptx_gen::PptxDocument& document, std::size_t slide) {
  namespace tmpl = pptx_gen::tmpl;
  std::vector<chart_text::ChartText> out;
  const auto xml = document.slide_xml(slide);
  const auto part = document.slide_part_name(slide);
  if (!xml || !part) return out;
  const auto rels_xml = document.part_text(pptx_gen::rels_part_for(*part));
  const auto rels = rels_xml ? pptx_gen::parse_rels(*rels_xml) : std::vector<pptx_gen::Rel>{};
  const auto groups = tmpl::group_transforms(*xml);
  for (const auto& span : tmpl::shape_elements(*xml)) {
    const std::string_view element = xml->substr(span.begin, span.end - span.begin);
    if (!element.starts_with("<p:graphicFrame")) continue;
    const std::size_t at = element.find("<c:chart ");
    if (at == std::string_view::npos) continue;
    const auto id = pptx_gen::extract_attr(element.substr(at, element.find('>', at) - at), "r:id");
    auto frame = tmpl::shape_frame(element);
    if (!id || !frame) continue;
    std::optional<std::string> target;
    for (const auto& rel : rels)
      if (rel.id == *id && !rel.external) target = pptx_gen::resolve_target(*part, rel.target);
    const auto chart_xml = target ? document.part_text(*target) : std::nullopt;
    if (!chart_xml) continue;
    chart_text::ChartText chart = chart_text::read_chart_text(*chart_xml);
    chart.part = *target;
    const auto b = tmpl::map_through_groups(*frame, span.begin, groups);
    chart.area = Box{b.x / 12700, b.y / 12700, (b.x + b.w) / 12700, (b.y + b.h) / 12700};
    chart.shape_id = tmpl::first_element_attribute(element, "p:cNvPr", "id").value_or("");
    chart.shape_name = tmpl::first_element_attribute(element, "p:cNvPr", "name").value_or("");
    const std::string hidden = tmpl::first_element_attribute(element, "p:cNvPr", "hidden").value_or("0");
    bool rotated = wd_turned(element, "p:xfrm");
    for (const auto& group : groups)
      if (group.start <= span.begin && span.end <= group.end && group.start != span.begin)
        rotated = rotated || wd_turned(xml->substr(group.start, group.end - group.start), "a:xfrm");
    if (hidden == "1" || hidden == "true") chart.limit = "hidden_shape";
    else if (rotated) chart.limit = "rotated_text";
    out.push_back(std::move(chart));
  }
  return out;
}

// Word differences that only the glyphs the host could not draw make (an emoji drawn as a box, or
// another of the characters that share the one box glyph read in its place) are the missing font's,
// which the glyph findings name with its fix: they are not words the page shows other than written.
// Where a script is drawn in boxes, its words are read as whatever the boxes map to, its marks
// included: a difference made only of that script's characters is the missing font's too.
void tl_drop_words_the_boxes_explain(Json& report, const Json& glyph_findings) {
  std::map<uint64_t, std::u32string> missing;
  std::map<uint64_t, std::set<std::string>> boxed_scripts;
  for (const Json& f : glyph_findings)
    if (f.is_object() && f.contains("page") && f["page"].is_number_unsigned()) {
      const uint64_t at = f["page"].get<uint64_t>();
      for (char32_t c : oxv::text::to_chars32(f.value("characters", ""))) missing[at].push_back(c);
      const std::string script = f.value("script", "");
      if (script != "Common" && script != "Latin" && script != "Emoji") boxed_scripts[at].insert(script);
    }
  if (missing.empty()) return;
  Json kept = Json::array();
  for (Json& entry : report["rendered_word_mismatches"]) {
    const auto page = missing.find(entry.value("page", uint64_t{0}));
    if (page != missing.end()) {
      const std::set<std::string>& scripts = boxed_scripts[page->first];
      auto explained = [&](const std::string& text) {
        for (char32_t c : oxv::text::to_chars32(text))
          if (!oxv::text::is_white_space(c) && c != 0xFFFD && page->second.find(c) == std::u32string::npos &&
              !scripts.contains(drawn_glyphs::script_name(c)))
            return false;
        return true;
      };
      Json differences = Json::array();
      for (Json& d : entry["differences"])
        if (!explained(d.value("written", "")) || !explained(d.value("rendered", ""))) differences.push_back(std::move(d));
      if (differences.empty()) continue;
      entry["difference_count"] = entry.value("difference_count", differences.size()) - (entry["differences"].size() - differences.size());
      entry["differences"] = std::move(differences);
    }
    kept.push_back(std::move(entry));
  }
  report["rendered_word_mismatches"] = std::move(kept);
}

// Poppler's word boxes of the whole PDF; none when pdftotext fails, runs too long or writes too much.
std::optional<std::vector<WordBoxPage>> tl_read_word_boxes(const std::filesystem::path& pdftotext,
                                                           const std::filesystem::path& pdf) {
  oxv::process::RunOptions options;
  options.timeout = kExtractionTimeout;
  // The page holds every word with its box: several times the text, never more than the evidence allows.
  options.stdout_limit = 4 * kMaxEvidenceBytes;
  options.stderr_limit = 64 * 1024;
  // A user's deck: read in a /tmp of its own, the program and every private area out of its reach.
  std::optional<oxv::fs::PrivateScratch> tmp;
  if (oxv::process::children_shielded()) {
    if (auto made = oxv::fs::PrivateScratch::make("pdftotext-tmp")) {
      tmp.emplace(std::move(*made));
      options.private_tmp = tmp->path();
      options.private_tmp_read = {pdf};
    }
  }
  auto run = oxv::process::run({pdftotext.string(), "-bbox-layout", "-enc", "UTF-8", pdf.string(), "-"}, options);
  if (!run || !run->success() || run->out_truncated) return std::nullopt;
  auto pages = parse_word_boxes(run->out);
  if (!pages) return std::nullopt;
  return std::move(*pages);
}

// Whether a page's words may need the second extraction: a box whose words differ from the written ones,
// or that the extraction program read nothing or unmapped glyphs of. Pages where every box shows its
// written words never start it.
bool tl_wants_second_extraction(const Json& report) {
  if (!report.value("rendered_word_mismatches", Json::array()).empty()) return true;
  for (const Json& box : report.value("word_unmatched_boxes", Json::array())) {
    const std::string reason = box.value("reason", "");
    if (reason == "no_rendered_lines_in_box" || reason == "unmapped_glyphs") return true;
  }
  return false;
}

std::string tl_poll_text(const oxv::Result<std::optional<oxv::process::ExitStatus>>& polled) {
  if (!polled) return "wait failed: " + polled.error();
  if (!*polled) return "extractor still running after 15 s";
  return "extractor exited";
}

}  // namespace

std::string_view extraction_program() { return kProgram; }

oxv::Result<std::vector<WordBoxPage>> parse_word_boxes(std::string_view xhtml) {
  // The document type line is not XML this reader takes; the document is the html element.
  const std::size_t html = xhtml.find("<html");
  if (html == std::string_view::npos) return oxv::fail("no html element");
  oxv::xml::Tokenizer tokens(xhtml, html, {});
  std::vector<WordBoxPage> pages;
  struct Word {
    std::string text;
    Box box{};
  };
  std::vector<Word> words;
  std::optional<Word> word;
  auto number = [](const oxv::xml::Event& e, std::string_view name) {
    const oxv::xml::Attribute* a = e.attribute(name);
    double v = std::numeric_limits<double>::quiet_NaN();
    if (a) {
      const std::string text(a->value);
      char* end = nullptr;
      v = std::strtod(text.c_str(), &end);
      if (end == text.c_str()) v = std::numeric_limits<double>::quiet_NaN();
    }
    return v;
  };
  for (;;) {
    auto next = tokens.next();
    if (!next) return oxv::fail(next.error());
    const oxv::xml::Event& e = **next;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    const std::string_view name = e.name.local;
    const bool opens = e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element;
    if (opens && name == "page") {
      pages.push_back(WordBoxPage{number(e, "width"), number(e, "height"), {}});
    } else if (opens && name == "line") {
      words.clear();
    } else if (e.kind == oxv::xml::EventKind::start_element && name == "word") {
      word = Word{"", Box{number(e, "xMin"), number(e, "yMin"), number(e, "xMax"), number(e, "yMax")}};
    } else if (e.kind == oxv::xml::EventKind::text && word) {
      word->text += e.text;
    } else if (e.kind == oxv::xml::EventKind::end_element && name == "word" && word) {
      words.push_back(std::move(*word));
      word.reset();
    } else if (e.kind == oxv::xml::EventKind::end_element && name == "line" && !pages.empty() && !words.empty()) {
      // Left to right as drawn: poppler lists a right-to-left line's words so too, each word's
      // characters as drawn.
      std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.box[0] < b.box[0]; });
      WordBoxLine line;
      line.bbox = words.front().box;
      for (const Word& w : words) {
        if (!line.text.empty()) line.text += ' ';
        line.text += w.text;
        line.words.push_back(WordBoxLine::Word{w.text, w.box});
        line.bbox = Box{std::min(line.bbox[0], w.box[0]), std::min(line.bbox[1], w.box[1]),
                        std::max(line.bbox[2], w.box[2]), std::max(line.bbox[3], w.box[3])};
      }
      for (char32_t c : oxv::text::to_chars32(line.text))
        if (u_charDirection(static_cast<UChar32>(c)) == U_RIGHT_TO_LEFT ||
            u_charDirection(static_cast<UChar32>(c)) == U_RIGHT_TO_LEFT_ARABIC)
          line.right_to_left = true;
      pages.back().lines.push_back(std::move(line));
      words.clear();
    }
  }
  return pages;
}

double contrast_ratio(uint32_t a, uint32_t b) {
  const double la = tl_luminance(a), lb = tl_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

oxv::Result<std::vector<PdfPage>> parse_evidence(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  if (!parsed) return oxv::fail(parsed.error());
  if (!parsed->is_array()) return oxv::fail("evidence is not an array of pages");
  TlReader r;
  std::vector<PdfPage> pages;
  for (const Json& p : *parsed) {
    if (!p.is_object()) return oxv::fail("page is not an object");
    PdfPage page;
    page.width = r.number(p, "width", "page");
    page.height = r.number(p, "height", "page");
    if (const Json* blocks = r.array(p, "blocks", "page")) {
      for (const Json& b : *blocks) {
        if (!b.is_object()) return oxv::fail("block is not an object");
        PdfBlock block;
        if (const Json* lines = r.array(b, "lines", "block")) {
          for (const Json& l : *lines) {
            if (!l.is_object()) return oxv::fail("line is not an object");
            PdfLine line;
            line.text = r.string(l, "text", "line");
            line.bbox = r.numbers<4>(l, "bbox", "line");
            line.direction = r.numbers<2>(l, "direction", "line");
            line.font_size = r.number(l, "font_size", "line");
            line.color = r.colour(l, "color", "line");
            line.uniform_background = r.colour(l, "uniform_background", "line");
            if (auto flat = l.find("flat_background"); flat != l.end() && !flat->is_null()) {
              auto value = r.unsigned_value(*flat);
              if (!value || *value > 0xFFFFFF) r.error = "line.flat_background is not a colour";
              else line.flat_background = static_cast<uint32_t>(*value);
            }
            if (auto visual = l.find("visual_text"); visual != l.end() && !visual->is_null()) {
              if (!visual->is_string()) r.error = "line.visual_text 不是字符串";
              else line.visual_text = visual->get<std::string>();
            }
            if (auto pieces = l.find("pieces"); pieces != l.end() && !pieces->is_null()) {
              if (!pieces->is_array()) r.error = "line.pieces 不是数组";
              else
                for (const Json& q : *pieces) {
                  if (!q.is_object()) return oxv::fail("piece is not an object");
                  PdfLine::Piece piece;
                  piece.text = r.string(q, "text", "piece");
                  piece.bbox = r.numbers<4>(q, "bbox", "piece");
                  if (auto visual = q.find("visual_text"); visual != q.end() && visual->is_string()) piece.visual_text = visual->get<std::string>();
                  line.pieces.push_back(std::move(piece));
                }
            }
            if (const Json* spans = r.array(l, "spans", "line")) {
              for (const Json& s : *spans) {
                if (!s.is_object()) return oxv::fail("span is not an object");
                PdfSpan span;
                span.text = r.string(s, "text", "span");
                span.font = r.string(s, "font", "span");
                span.size = r.number(s, "size", "span");
                span.bbox = r.numbers<4>(s, "bbox", "span");
                line.spans.push_back(std::move(span));
              }
            }
            block.lines.push_back(std::move(line));
          }
        }
        page.blocks.push_back(std::move(block));
      }
    }
    if (const Json* backgrounds = r.array(p, "backgrounds", "page")) {
      for (const Json& g : *backgrounds) {
        if (!g.is_object()) return oxv::fail("background is not an object");
        PdfBackground bg;
        bg.bbox = r.numbers<4>(g, "bbox", "background");
        if (const Json* color = r.need(g, "color", "background")) {
          auto value = r.unsigned_value(*color);
          if (!value) r.error = "background.color is not a colour";
          bg.color = value.value_or(0);
        }
        if (const Json* verified = r.need(g, "pixel_verified", "background")) {
          if (!verified->is_boolean()) r.error = "background.pixel_verified is not a boolean";
          bg.pixel_verified = verified->is_boolean() && verified->get<bool>();
        }
        page.backgrounds.push_back(bg);
      }
    }
    if (auto overlaps = p.find("text_overlaps"); overlaps != p.end() && overlaps->is_array()) {
      for (const Json& o : *overlaps) {
        if (!o.is_object()) return oxv::fail("text overlap is not an object");
        page.text_overlaps.push_back(TextOverlap{r.string(o, "text", "text overlap"), r.numbers<4>(o, "bbox", "text overlap"),
                                                 r.string(o, "other_text", "text overlap"),
                                                 r.numbers<4>(o, "other_bbox", "text overlap")});
      }
    }
    if (auto images = p.find("images"); images != p.end() && !images->is_null()) {
      auto value = r.unsigned_value(*images);
      if (!value) r.error = "page.images is not a count";
      page.images = value;
    }
    if (auto glyphs = p.find("glyphs"); glyphs != p.end() && !glyphs->is_null()) {
      if (!glyphs->is_object()) return oxv::fail("page.glyphs is not an object");
      drawn_glyphs::PageGlyphs drawn;
      drawn.drawn = r.string(*glyphs, "drawn", "glyphs");
      drawn.undrawn = r.string(*glyphs, "undrawn", "glyphs");
      if (const Json* count = r.need(*glyphs, "undrawn_glyphs", "glyphs")) {
        auto value = r.unsigned_value(*count);
        if (!value) r.error = "glyphs.undrawn_glyphs is not a count";
        drawn.undrawn_glyphs = value.value_or(0);
      }
      page.glyphs = std::move(drawn);
    }
    if (!r.error.empty()) return oxv::fail(r.error);
    pages.push_back(std::move(page));
  }
  return pages;
}

Json not_run_report(std::string reason) {
  return Json{{"schema", "oxvantis.rendered_text_qa.v1"},
              {"status", "not_run"},
              {"reason", std::move(reason)},
              {"findings", Json::array()},
              {"authorizes_font_or_host_gate", false}};
}

oxv::Result<Json> analyze(const std::vector<PdfPage>& pages, const std::vector<std::vector<Json>>& slides,
                          double canvas_width_pt, double canvas_height_pt,
                          const std::vector<std::vector<Box>>& other_text_areas,
                          const std::vector<WordBoxPage>* word_boxes, const std::vector<std::vector<chart_text::ChartText>>& charts) {
  if (pages.size() != slides.size()) return oxv::fail("rendered_text_canvas_or_page_mismatch");
  for (const auto& page : pages) {
    if (!std::isfinite(page.width) || !std::isfinite(page.height) || std::abs(page.width - canvas_width_pt) > 1.0 ||
        std::abs(page.height - canvas_height_pt) > 1.0)
      return oxv::fail("rendered_text_canvas_or_page_mismatch");
  }
  Json report{{"schema", "oxvantis.rendered_text_qa.v1"},
              {"status", "completed"},
              {"basis", "rendered_pdf_lines_matched_to_current_pptx_text_and_bounds"},
              {"page_count", pages.size()},
              {"eligible_slots", uint64_t{0}},
              {"matched_slots", uint64_t{0}},
              {"verified_slots", Json::array()},
              {"findings", Json::array()},
              {"contrast_eligible_slots", uint64_t{0}},
              {"contrast_matched_slots", uint64_t{0}},
              {"verified_contrast_slots", Json::array()},
              {"contrast_findings", Json::array()},
              {"contrast_scope", "opaque_uniform_text_on_unique_pixel_verified_solid_table_cell"},
              {"brand_contrast_findings", Json::array()},
              {"brand_contrast_scope", "uniform_pixel_dominant_line_background_on_exact_ppt_text_slot"},
              {"typography_eligible_slots", uint64_t{0}},
              {"typography_matched_slots", uint64_t{0}},
              {"verified_typography_slots", Json::array()},
              {"typography_scope", "observed_pdf_faces_and_point_sizes_not_font_family_equivalence_or_host_glyph_proof"},
              {"authorizes_font_or_host_gate", false},
              {"rendered_line_mismatches", Json::array()},
              {"rendered_line_mismatch_scope", "text_slots_whose_rendered_lines_differ_from_written_lines_or_leave_the_box"},
              {"rendered_word_mismatches", Json::array()},
              {"rendered_word_scope", "horizontal_text_boxes_whose_rendered_words_differ_from_the_written_words"},
              {"word_eligible_boxes", uint64_t{0}},
              {"word_covered_boxes", uint64_t{0}},
              {"verified_word_boxes", Json::array()},
              {"word_unmatched_box_reasons", Json::object()},
              {"word_unmatched_boxes", Json::array()},
              {"word_second_extraction", word_boxes && word_boxes->size() == pages.size() ? "pdftotext_word_boxes" : "none"},
              {"word_second_extraction_boxes", uint64_t{0}},
              {"text_direction_findings", Json::array()}};
  Json findings = Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    for (const Json& slot : slides[i]) {
      if (!slot.is_object()) continue;
      tl_line_break_slot(pages[i], i + 1, slot, report, findings);
      tl_table_contrast(pages[i], i + 1, slot, report);
      tl_brand_contrast(pages[i], i + 1, slot, report);
      tl_typography(pages[i], i + 1, slot, report);
      tl_line_mismatch(pages[i], i + 1, slot, report);
    }
    const WordBoxPage* second = word_boxes && word_boxes->size() == pages.size() ? &(*word_boxes)[i] : nullptr;
    tl_word_boxes(pages[i], i + 1, slides[i], i < other_text_areas.size() ? other_text_areas[i] : std::vector<Box>{},
                  second, report);
    if (i < charts.size()) tl_chart_words(pages[i], i + 1, slides[i], charts[i], second, report);
  }
  // Characters the slide writes that the page draws as missing-glyph boxes or not at all.
  Json glyph_findings = Json::array();
  uint64_t glyph_pages = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].glyphs) continue;
    ++glyph_pages;
    std::vector<std::string> written;
    for (const Json& slot : slides[i])
      if (slot.is_object()) written.push_back(tl_text(slot));
    for (const auto& missing : drawn_glyphs::missing_on_page(written, *pages[i].glyphs))
      glyph_findings.push_back(drawn_glyphs::finding(i + 1, missing));
  }
  tl_drop_words_the_boxes_explain(report, glyph_findings);
  report["glyph_findings"] = std::move(glyph_findings);
  // What the pages show that no box check sees, whatever the deck declared.
  report["empty_page_findings"] = page_checks::empty_pages(pages);
  report["text_overlap_findings"] = page_checks::text_over_text(pages);
  report["invisible_text_findings"] = page_checks::invisible_text(pages);
  report["glyph_scope"] = "slide_text_characters_the_pdf_draws_as_missing_glyphs_or_not_at_all";
  report["glyph_checked_pages"] = glyph_pages;
  report["findings"] = std::move(findings);
  report["contrast_matched_slots"] = report["verified_contrast_slots"].size();
  report["typography_matched_slots"] = report["verified_typography_slots"].size();
  return report;
}

oxv::Result<ExtractedPages> extract_pdf_pages(const std::filesystem::path& pdf, const std::string& interpreter) {
  std::error_code ec;
  std::filesystem::path evidence = pdf;
  evidence.replace_extension(fmt::format("text-layout-{}-{}.json", ::getpid(), g_evidence_counter.fetch_add(1)));

  oxv::process::SpawnOptions options;
  options.stdin_mode = oxv::process::Stdio::null;
  options.stdout_mode = oxv::process::Stdio::null;
  options.stderr_mode = oxv::process::Stdio::null;
  // A user's deck: read in a /tmp of its own, the program and every private area out of its reach; the
  // evidence is written beside the PDF.
  std::optional<oxv::fs::PrivateScratch> tmp;
  if (oxv::process::children_shielded()) {
    if (auto made = oxv::fs::PrivateScratch::make("pymupdf-tmp")) {
      tmp.emplace(std::move(*made));
      options.private_tmp = tmp->path();
      options.private_tmp_keep = {pdf.parent_path()};
      options.private_tmp_read = {pdf};
    }
  }
  // Isolated (-I), so that no fitz a command put in the user's site folder is imported.
  auto child =
      oxv::process::spawn({interpreter, "-I", "-c", std::string(kProgram), pdf.string(), evidence.string()}, options);
  if (!child) return oxv::fail("rendered_text_extraction_start: " + child.error());
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto polled = child->try_wait();
    if (polled && *polled) {
      if (!(*polled)->success()) return oxv::fail("rendered_text_extraction_failed");
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (!polled || elapsed.count() > kExtractionTimeout.count() - 1) {
      const std::string last = tl_poll_text(polled);
      // The whole group goes: an extractor may have started helpers of its own.
      child->kill();
      (void)child->wait();
      return oxv::fail("rendered_text_extraction_timeout_or_wait_error: " + last);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto size = std::filesystem::file_size(evidence, ec);
  if (ec) return oxv::fail(ec.message());
  if (size == 0 || size > kMaxEvidenceBytes) return oxv::fail("rendered_text_evidence_size");
  auto bytes = oxv::fs::read_regular_file(evidence, kMaxEvidenceBytes);
  if (!bytes) return oxv::fail(bytes.error().cause);
  auto pages = parse_evidence(*bytes);
  if (!pages) return oxv::fail("rendered_text_evidence_invalid: " + pages.error());
  return ExtractedPages{std::move(*pages), std::move(evidence)};
}

Json audit_pdf(const std::filesystem::path& pdf, const std::filesystem::path& pptx, const RenderTools& tools) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(pdf, ec)) return not_run_report("rendered_pdf_unavailable");
  // The interpreter reads the render the review judges: the one resolved out of the commands' reach.
  std::optional<std::string> interpreter;
  if (auto resolved = resolve_pymupdf(tools)) interpreter = resolved->file.string();
  if (!interpreter) return not_run_report("rendered_text_extractor_unavailable");
  auto document = pptx_gen::PptxDocument::open(pptx);
  if (!document) return not_run_report(document.error());
  auto canvas = pptx_gen::qa_gate::document_canvas_size(*document);
  if (!canvas) return not_run_report("rendered_text_canvas_missing");
  std::vector<std::vector<Json>> slides;
  std::vector<std::vector<Box>> other_text_areas;
  std::vector<std::vector<chart_text::ChartText>> charts;
  for (std::size_t i = 0; i < document->slides.size(); ++i) {
    charts.push_back(wd_read_slide_charts(*document, i));
    auto slots = pptx_gen::tmpl::current_document_text_slots(*document, i);
    if (!slots) return not_run_report(slots.error());
    other_text_areas.push_back(wd_read_slide_limits(document->slide_xml(i).value_or(""), *slots));
    slides.push_back(std::move(*slots));
  }
  auto extracted = extract_pdf_pages(pdf, *interpreter);
  if (!extracted) return not_run_report(extracted.error());
  const std::filesystem::path& evidence = extracted->evidence;
  const std::vector<PdfPage>* pages = &extracted->pages;
  const double width = double(canvas->cx) / 12700.0, height = double(canvas->cy) / 12700.0;
  auto report = analyze(*pages, slides, width, height, other_text_areas, nullptr, charts);
  if (!report) return not_run_report(report.error());
  // Poppler reads the PDF only when some box does not show its written words through PyMuPDF: the
  // boxes it then reads better are compared again, the rest come out as they were.
  if (tl_wants_second_extraction(*report)) {
    const auto extractor = resolve_pdftotext(tools);
    const auto word_boxes = extractor ? tl_read_word_boxes(extractor->file, pdf) : std::nullopt;
    if (word_boxes && word_boxes->size() == pages->size()) {
      auto again = analyze(*pages, slides, width, height, other_text_areas, &*word_boxes, charts);
      if (!again) return not_run_report(again.error());
      report = std::move(again);
    } else {
      (*report)["word_second_extraction"] = extractor ? "failed" : "unavailable";
    }
  } else {
    (*report)["word_second_extraction"] = "not_needed";
  }
  (*report)["pdf_path"] = oxv::text::to_valid_utf8(pdf.native());
  (*report)["evidence_path"] = oxv::text::to_valid_utf8(evidence.native());
  return std::move(*report);
}

void enforce_findings(Json& verdicts, const Json& report) {
  if (!report.is_object() || report.value("status", Json()) != "completed" || !verdicts.is_array()) return;
  auto for_page = [&report](std::string_view key, int64_t page) {
    Json out = Json::array();
    auto list = report.find(key);
    if (list == report.end() || !list->is_array()) return out;
    for (const Json& f : *list)
      if (f.is_object() && f.contains("page") && f["page"].is_number_integer() && f["page"].get<int64_t>() == page)
        out.push_back(f);
    return out;
  };
  auto member_or = [](const Json& f, std::string_view key) -> const Json& {
    static const Json kNull;
    auto it = f.find(key);
    return it == f.end() ? kNull : *it;
  };
  auto text_of = [](const Json& f, std::string_view key) {
    auto it = f.find(key);
    if (it == f.end()) return std::string();
    return it->is_string() ? it->get<std::string>() : oxv::json::compact(*it);
  };
  for (Json& verdict : verdicts) {
    if (!verdict.is_object() || !verdict.contains("page") || !verdict["page"].is_number_integer()) continue;
    const int64_t page = verdict["page"].get<int64_t>();
    Json text = for_page("findings", page), contrast = for_page("contrast_findings", page),
         brand = for_page("brand_contrast_findings", page), spilled = for_page("rendered_line_mismatches", page),
         words = for_page("rendered_word_mismatches", page), glyphs = for_page("glyph_findings", page),
         empty = for_page("empty_page_findings", page), overlaps = for_page("text_overlap_findings", page),
         invisible = for_page("invisible_text_findings", page), direction = for_page("text_direction_findings", page);
    const bool deck_findings = !text.empty() || !contrast.empty() || !brand.empty() || !spilled.empty() || !words.empty() ||
                               !empty.empty() || !overlaps.empty() || !invisible.empty() || !direction.empty();
    if (!deck_findings && glyphs.empty()) continue;
    verdict["model_verdict"] = verdict.contains("verdict") ? verdict["verdict"] : Json(nullptr);
    // Glyphs the host could not draw are the rendering machine's fault, not the deck's: alone they make
    // the page a warning the review does not repair.
    if (deck_findings) verdict["verdict"] = "fail";
    else if (verdict["model_verdict"] == "pass" || !verdict["model_verdict"].is_string()) verdict["verdict"] = "warn";
    if (verdict.value("severity", Json()) != "high") verdict["severity"] = "medium";
    if (!verdict.contains("issues") || !verdict["issues"].is_array()) verdict["issues"] = Json::array();
    auto add_issue = [&verdict](std::string_view issue) {
      for (const Json& i : verdict["issues"])
        if (i.is_string() && i.get<std::string>() == issue) return;
      verdict["issues"].push_back(std::string(issue));
    };
    // Words the page shows other than written are a rendered-text finding of their own ("text_mismatch"),
    // repaired by writing the text, not by fitting its box: the taxonomy files rendered-text findings
    // under "crowded_text", lines drawn out of their box under "text_overflow".
    if (!text.empty() || !words.empty()) add_issue("crowded_text");
    if (!contrast.empty() || !brand.empty()) add_issue("low_contrast");
    if (!spilled.empty()) add_issue("text_overflow");
    if (!empty.empty()) add_issue("excess_whitespace");
    if (!overlaps.empty()) add_issue("unexpected_overlap");
    if (!invisible.empty()) add_issue("low_contrast");
    if (!direction.empty()) add_issue("misaligned");
    if (!glyphs.empty()) add_issue("render_font_missing");
    std::string joined;
    auto sentence = [&joined](std::string s) {
      if (!joined.empty()) joined += ' ';
      joined += s;
    };
    for (const Json& f : text)
      sentence(fmt::format("实际渲染PDF中槽{}第{}行为“{}”，{}。", text_of(f, "replacement_key"), text_of(f, "line_number"),
                           text_of(f, "line_text"),
                           text_of(f, "kind") == "forbidden_line_start" ? "禁则标点位于行首" : "一个汉字独占尾行"));
    for (const Json& f : contrast) {
      const double ratio = f.contains("ratio") && f["ratio"].is_number() ? f["ratio"].get<double>() : 0.0;
      sentence(fmt::format("实际渲染PDF中槽{}的“{}”为{}字色配{}实色底，对比度{:.2f}:1，低于3:1。", text_of(f, "replacement_key"),
                           text_of(f, "line_text"), text_of(f, "foreground"), text_of(f, "background"), ratio));
    }
    for (const Json& f : spilled) {
      const bool outside = f.contains("outside_box") && f["outside_box"] == true;
      sentence(fmt::format("实际渲染PDF中槽{}写为{}行，宿主排成{}行{}。", text_of(f, "replacement_key"),
                           text_of(f, "written_line_count"), text_of(f, "rendered_line_count"),
                           outside ? "，文字超出文本框" : "，与写入的断行不同"));
    }
    for (const Json& f : words) {
      const Json& name = member_or(f, "shape_name");
      std::string said;
      const Json& differences = member_or(f, "differences");
      for (std::size_t i = 0; differences.is_array() && i < differences.size() && i < 3; ++i) {
        const std::string written = text_of(differences[i], "written"), rendered = text_of(differences[i], "rendered");
        if (!said.empty()) said += "；";
        if (written.empty()) said += fmt::format("多出“{}”", rendered);
        else if (rendered.empty()) said += fmt::format("缺少“{}”", written);
        else said += fmt::format("写的是“{}”，页面上是“{}”", written, rendered);
      }
      std::string keys;
      if (const Json& listed = member_or(f, "replacement_keys"); listed.is_array())
        for (const Json& key : listed) keys += (keys.empty() ? "" : "、") + (key.is_string() ? key.get<std::string>() : key.dump());
      sentence(fmt::format("实际渲染PDF中文本框{}（{}）显示的文字与写入的不同（text_mismatch）：{}。",
                           name.is_string() ? name.get<std::string>() : text_of(f, "shape_id"), keys, said));
    }
    if (!empty.empty()) sentence(fmt::format("实际渲染PDF第{}页没有任何文字或图片，页面是空的。", page));
    for (const Json& f : overlaps)
      sentence(fmt::format("实际渲染PDF中“{}”与“{}”两段文字互相压住。", text_of(f, "line_text"), text_of(f, "other_line_text")));
    for (const Json& f : invisible) {
      const double ratio = f.contains("ratio") && f["ratio"].is_number() ? f["ratio"].get<double>() : 0.0;
      sentence(fmt::format("实际渲染PDF中“{}”为{}字色配{}底色，对比度{:.2f}:1，读者看不见。", text_of(f, "line_text"),
                           text_of(f, "foreground"), text_of(f, "background"), ratio));
    }
    for (const Json& f : direction) {
      const Json& name = member_or(f, "shape_name");
      const std::string shown = name.is_string() ? name.get<std::string>() : text_of(f, "shape_id");
      if (member_or(f, "table") == true) {
        sentence(fmt::format("实际渲染PDF中表格{}是从右向左的表格（rtl=\"1\"），却被画成了从左向右：第一列在左侧（text_direction_mismatch）。"
                             "请通过文稿写入器重新生成该页或重新写入该表格，使第一列在右侧。",
                             shown));
        continue;
      }
      if (member_or(f, "table_cell").is_object()) {
        sentence(fmt::format("实际渲染PDF中表格{}单元格的从右向左段落被排成了从左向右的段落，文字靠左（text_direction_mismatch）。"
                             "请通过文稿写入器重新生成该页或重新写入该表格，使单元格段落从右向左排版（rtl=\"1\"、右对齐）。",
                             shown));
        continue;
      }
      if (member_or(f, "reason") == "line_start_drawn_mid_line") {
        std::string lines;
        if (const Json& listed = member_or(f, "misplaced_line_starts"); listed.is_array())
          for (const Json& l : listed)
            lines += fmt::format("{}第{}行“{}”的“{}”", lines.empty() ? "" : "，", text_of(l, "line_number"), text_of(l, "line_text"),
                                 text_of(l, "leading_marker"));
        sentence(fmt::format("实际渲染PDF中文本框{}的从右向左段落里，{}没有排在行首（右端），而被排到了行中间（text_direction_mismatch）。"
                             "请通过文稿写入器重新写入该文本，使这样的行成为独立的段落。",
                             shown, lines));
        continue;
      }
      sentence(fmt::format("实际渲染PDF中文本框{}的从右向左文字（希伯来文、阿拉伯文或波斯文）被排成了从左向右的段落（text_direction_mismatch）："
                           "项目符号在行的左端，夹有拉丁文字或数字的行顺序颠倒，文字靠左。请通过文稿写入器重新生成该页或重新写入该文本框，"
                           "使段落从右向左排版（rtl=\"1\"、右对齐）。",
                           shown));
    }
    for (const Json& f : glyphs) sentence(drawn_glyphs::observation(f));
    if (verdict["model_verdict"] == "pass") {
      verdict["visual_observation"] = joined;
    } else {
      const Json old = verdict.value("visual_observation", Json());
      verdict["visual_observation"] = (old.is_string() ? old.get<std::string>() : std::string()) + " " + joined;
    }
    for (const Json& f : words) {
      text.push_back(f);
      text.back()["reason"] = "text_mismatch";
    }
    verdict["rendered_text_findings"] = std::move(text);
    verdict["rendered_contrast_findings"] = std::move(contrast);
    verdict["rendered_brand_contrast_findings"] = std::move(brand);
    if (!spilled.empty()) verdict["rendered_line_mismatches"] = std::move(spilled);
    if (!words.empty()) verdict["rendered_word_mismatches"] = std::move(words);
    if (!glyphs.empty()) verdict["rendered_glyph_findings"] = std::move(glyphs);
    if (!empty.empty()) verdict["rendered_empty_page_findings"] = std::move(empty);
    if (!overlaps.empty()) verdict["rendered_text_overlap_findings"] = std::move(overlaps);
    if (!invisible.empty()) verdict["rendered_invisible_text_findings"] = std::move(invisible);
    if (!direction.empty()) verdict["rendered_text_direction_findings"] = std::move(direction);
  }
}

}  // namespace deck_render::text_layout
