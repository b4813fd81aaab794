#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/. The output is committed; run this
again only to change the seeds."""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def json_seeds():
    record = ('{"name":"deck","enabled":false,"count":3,"offset":-5,"limit":100,"ratio":0.25,"note":null,'
              '"sizes":[1,2,18446744073709551615],"tags":["a","b"],"origin":{"x":1,"y":-2},'
              '"path":[{"x":0,"y":0},[3,4]],"shape":"square","extra":{"k":[true,null,1.5e300]}}')
    put("json", "record", record)
    put("json", "record_array_form", '["deck",true,1,2,3,4.5,"n",[],null,[1,2],[],"circle",{}]')
    put("json", "record_duplicate_field", '{"name":"a","count":1,"count":2,"origin":{"x":1,"x":2,"y":3}}')
    put("json", "record_unknown_field", '{"name":"a","colour":"red"}')
    put("json", "record_bad_types", '{"name":5,"count":-1,"limit":1e3,"shape":"hexagon","path":{}}')
    put("json", "repeated_keys", '{"a":1,"b":2,"a":{"a":[1,{"a":3,"a":4}]},"b":null}')
    put("json", "deep_arrays", "[" * 600 + "]" * 600)
    put("json", "deep_objects", '{"a":' * 520 + "0" + "}" * 520)
    put("json", "deep_unclosed", "[{" * 300)
    put("json", "big_numbers", "[1e400,-1e400,18446744073709551616,-9223372036854775809,9223372036854775807,"
        "1.7976931348623157e308,5e-324,4.9e-325,0.1,-0.0,123456789012345678901234567890,1E+2,2e-0]")
    put("json", "invalid_utf8", b'{"k\xff":"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80","t":"\xe2\x82"}')
    put("json", "escapes", '["\\u0000\\ud800\\udc00\\ud800x\\udfff\\"\\\\\\/\\b\\f\\n\\r\\t","\\u00e9\\uFFFF"]')
    put("json", "bom_and_space", b'\xef\xbb\xbf {"a":[]} \n')
    put("json", "trailing", '{"a":1} {"b":2}')
    put("json", "pointer", '{"a":[{"b/c":7}],"":{"~":1}}')


def xml_seeds():
    slide = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
             '<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
             'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
             'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">'
             '<p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:rPr lang="en-US" dirty="0"/>'
             '<a:t>Q&amp;A &lt;1&gt; &#x263A; &#169;</a:t></a:r></a:p></p:txBody></p:sp>'
             '<p:pic><p:blipFill><a:blip r:embed="rId2"/></p:blipFill></p:pic></p:spTree></p:cSld>'
             '<!-- a comment --><?mso-app data?><![CDATA[x<y]]]></p:sld>\n')
    put("xml", "slide", slide)
    put("xml", "deep", "<a>" * 300 + "</a>" * 300)
    put("xml", "deep_mixed", "<r>" + "<a x='1'><!--c-->t" * 70 + "</a>" * 70 + "</r>")
    put("xml", "entities", '<a t="&amp;&lt;&gt;&quot;&apos;&#9;&#xA;&#13;">&#0;&#x110000;&#xD800;&nope;&amp</a>')
    put("xml", "billion_laughs", '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
        '<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]><lolz>&lol2;</lolz>')
    put("xml", "external_entity", '<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>')
    put("xml", "namespaces", '<a:x xmlns:a="u1" xmlns="d"><y xmlns:a="u2" a:k="v" k="w"/><a:z/></a:x>')
    put("xml", "attributes", '<e a="1" b=\'2\' c="x\ty\nz" d="&#60;" a:b="" xmlns:a="n"/>')
    put("xml", "duplicate_attribute", '<e a="1" a="2"/>')
    put("xml", "mismatched", "<a><b></a></b>")
    put("xml", "invalid_utf8", b"<a>\xff\xfe\xc0\x80\xed\xa0\x80</a>")
    put("xml", "bom_fragment", b"\xef\xbb\xbf<a/>text<b>x</b><c/>")
    put("xml", "crlf_text", "<a>line\r\nnext\rlast<![CDATA[\r\n]]></a>")


def local_header(name, method, crc, csize, usize, flags=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, csize, usize,
                       len(name), 0) + name


def central_header(name, method, crc, csize, usize, offset, flags=0, mode=0o100644):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, flags, method, 0, 0x21, crc, csize, usize,
                       len(name), 0, 0, 0, 0, mode << 16, offset) + name


def end_record(count, cd_size, cd_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)


def raw_zip(entries):
    """entries: (name, method, stored_bytes, crc, declared_size) with the central directory declaring the
    same sizes as the local header."""
    body = b""
    central = b""
    for name, method, stored, crc, declared in entries:
        offset = len(body)
        body += local_header(name, method, crc, len(stored), declared) + stored
        central += central_header(name, method, crc, len(stored), declared, offset)
    return body + central + end_record(len(entries), len(central), len(body))


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_seeds():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>', zipfile.ZIP_DEFLATED)
        z.writestr("ppt/slides/slide1.xml", "<p:sld/>" * 20, zipfile.ZIP_DEFLATED)
        z.writestr("docProps/", "")
        z.writestr("stored.bin", bytes(range(256)), zipfile.ZIP_STORED)
    normal = buf.getvalue()
    put("zip", "normal", normal)

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("big64"), b"z" * 100, zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(buf, "a") as z:
        with z.open("more", "w", force_zip64=True) as f:
            f.write(b"64" * 50)
    put("zip", "zip64", buf.getvalue())

    zeros = b"\0" * (5 << 20)
    packed = deflate(zeros)
    crc = zlib.crc32(zeros)
    # An honest bomb: declares its 5 MiB, above the fuzz target's entry limit.
    put("zip", "bomb_honest", raw_zip([(b"zeros", 8, packed, crc, len(zeros))]))
    # A lying bomb: declares 1000 bytes, inflates to 5 MiB.
    put("zip", "bomb_lying_small", raw_zip([(b"zeros", 8, packed, crc, 1000)]))
    # Claims more than the data gives.
    small = b"hello hello hello"
    put("zip", "size_too_big", raw_zip([(b"h", 8, deflate(small), zlib.crc32(small), 4000)]))
    put("zip", "stored_size_lie", raw_zip([(b"s", 0, small, zlib.crc32(small), len(small) + 9)]))
    put("zip", "crc_mismatch", raw_zip([(b"c", 8, deflate(small), zlib.crc32(small) ^ 1, len(small))]))
    put("zip", "corrupt_deflate", raw_zip([(b"d", 8, b"\xff\xff\xff\xff" + deflate(small)[4:], 0, len(small))]))
    put("zip", "unknown_method", raw_zip([(b"m", 12, small, zlib.crc32(small), len(small))]))
    # Many entries sharing one local header (overlapping data, a known bomb shape).
    body = local_header(b"x", 8, crc, len(packed), len(zeros)) + packed
    central = b"".join(central_header(b"x%d" % i, 8, crc, len(packed), len(zeros), 0) for i in range(8))
    put("zip", "overlapping", body + central + end_record(8, len(central), len(body)))
    # Truncated central directory and an end record that claims more entries than there are.
    cd_offset = struct.unpack("<I", normal[-6:-2])[0]
    put("zip", "truncated_directory", normal[: cd_offset + 30] + normal[-22:])
    put("zip", "truncated_file", normal[: len(normal) // 2])
    lying_count = bytearray(normal)
    struct.pack_into("<HH", lying_count, len(normal) - 22 + 8, 60000, 60000)
    put("zip", "lying_entry_count", bytes(lying_count))
    bad_offset = bytearray(normal)
    struct.pack_into("<I", bad_offset, len(normal) - 22 + 16, 0xFFFFFFF0)
    put("zip", "directory_offset_past_end", bytes(bad_offset))
    # The local header names another file than the directory.
    put("zip", "name_mismatch", local_header(b"aaa", 0, zlib.crc32(small), len(small), len(small)) + small
        + central_header(b"bbb", 0, zlib.crc32(small), len(small), len(small), 0)
        + end_record(1, 46 + 3, 30 + 3 + len(small)))
    put("zip", "traversal_names", raw_zip([(b"../../etc/x", 0, small, zlib.crc32(small), len(small)),
                                           (b"/abs", 0, b"", 0, 0), (b"a/../../b", 0, b"", 0, 0)]))
    put("zip", "empty_archive", end_record(0, 0, 0))


def ooxml_seeds():
    # Real documents: LibreOffice's and python-docx's DOCX files are copied in by hand (report.docx,
    # python_docx.docx); the packages below are small hostile ones.
    def entry(name, data, method=8, declared=None):
        data = data.encode() if isinstance(data, str) else data
        stored = deflate(data) if method == 8 else data
        return (name.encode(), method, stored, zlib.crc32(data), len(data) if declared is None else declared)

    doc = ('<w:document xmlns:w="w" xmlns:r="r"><w:body><w:p><w:pPr><w:pStyle w:val="H1"/><w:numPr><w:ilvl w:val="1"/>'
           '<w:numId w:val="1"/></w:numPr></w:pPr><w:hyperlink r:id="rId1"><w:ins w:id="1"><w:r><w:t>a&amp;b</w:t></w:r>'
           '</w:ins></w:hyperlink><w:commentReference w:id="0"/></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p>'
           '</w:tc></w:tr></w:tbl></w:body></w:document>')
    rels = '<Relationships><Relationship Id="rId1" Target="https://x/ y" TargetMode="External"/></Relationships>'
    numbering = ('<w:numbering xmlns:w="w"><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="1"><w:numFmt w:val="decimal"/>'
                 '</w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>')
    comments = '<w:comments xmlns:w="w"><w:comment w:id="0" w:author="A"><w:p><w:r><w:t>c</w:t></w:r></w:p></w:comment></w:comments>'
    styles = '<w:styles xmlns:w="w"><w:style w:type="paragraph" w:styleId="H1"><w:name w:val="heading 1"/></w:style></w:styles>'
    parts = [entry("[Content_Types].xml", "<Types/>"), entry("word/document.xml", doc),
             entry("word/_rels/document.xml.rels", rels), entry("word/numbering.xml", numbering),
             entry("word/comments.xml", comments), entry("word/styles.xml", styles),
             entry("word/header1.xml", '<w:hdr xmlns:w="w"><w:p><w:r><w:t>h</w:t></w:r></w:p></w:hdr>')]
    put("ooxml", "small_docx", raw_zip(parts))
    put("ooxml", "ratio_bomb", raw_zip([entry("word/document.xml", "<a/>" + " " * 100000)]))
    put("ooxml", "lying_size", raw_zip([entry("word/document.xml", doc, declared=10)]))
    put("ooxml", "unsafe_names", raw_zip([entry("word/document.xml", doc), entry("word/../x.xml", "<a/>"),
                                          entry("Word/Document.xml", "<a/>")]))
    put("ooxml", "doctype", raw_zip([entry("word/document.xml",
                                           '<!DOCTYPE a [<!ENTITY b "&c;&c;"><!ENTITY c "x">]><a>&b;&nbsp;&#X41;</a>')]))
    put("ooxml", "bad_markup", raw_zip([entry("word/document.xml", "<w:p>\xff<a></b>" + "<x>" * 300)]))
    put("ooxml", "ole", b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(504))


def url_seeds():
    put("url", "plain", "https://example.com/a/b?c=d#e")
    put("url", "credentials", "https://user:pa:ss@Example.COM:8443/./x/../y")
    put("url", "ipv4_forms", "http://0x7f.1/ http://0177.0.0.1.")
    put("url", "ipv6", "http://[2001:db8::ffff:10.1.2.3]:80/")
    put("url", "idna", "http://b\u00fccher.example/")
    put("url", "relative", "../../x?y#z")
    put("url", "backslashes", "\\\\other.example\\p")
    put("url", "opaque", "mailto:someone@example.com?subject=x")
    put("url", "percent_host", "http://ex%41mple.com%2e/")


def event_stream_seeds():
    put("event_stream", "text", 'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\n'
        ': comment\nevent: x\ndata: {"choices":[{"delta":{"content":"lo"}}],"model":"m"}\n\ndata: [DONE]\n')
    put("event_stream", "tools", 'data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"a","function":'
        '{"name":"f","arguments":"{\\"x"}}]}}]}\r\ndata: {"choices":[{"delta":{"tool_calls":[{"function":'
        '{"arguments":"1}"}}]},"finish_reason":"tool_calls"}],"usage":{"total_tokens":3}}\n')
    put("event_stream", "error", 'data: {"error":{"type":"overloaded_error"}}\n')
    put("event_stream", "spaces", '\u00a0data:\u3000{"model":"m","choices":[{"index":0,"delta":{"content":"long enough '
        'for a whole block \\u00e9\u4e2d"}}]}\u2003\n\n\u0085 data: \t\n\u200bdata: x\ndata: [DONE]\u00a0\n')
    put("event_stream", "reasoning", 'data: {"choices":[{"message":{"reasoning_content":"```json\\n{\\"action\\":\\"a\\"}\\n```"}}]}\ndata: [DONE]\n')
    # One chunk shape repeated with other texts, then near misses of it: read by the text alone, or not.
    shape = 'data: {"id":"c","choices":[{"index":0,"delta":{"content":"%s"},"finish_reason":null}]}\n\n'
    put("event_stream", "repeated", shape % "He" + shape % "llo" + shape % "\\u00e9\\n" + shape % "\\ud800"
        + shape % 'a","content":"b' + shape.replace("null", '"stop"') % "end" + "data: [DONE]\n")


def pdf_seeds():
    # report.pdf and report-qpdf.pdf beside these are the document tools' test PDF as LibreOffice writer
    # exports it and as qpdf rewrites it into object streams; they are copied, not written here.
    cmap = ("/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            "2 beginbfchar\n<0003> <0020>\n<0A> <D835DC00>\nendbfchar\n"
            "2 beginbfrange\n<0020> <0022> <0041>\n<00000000> <FFFFFFFF> <0041>\nendbfrange\n"
            "endcmap CMapName currentdict /CMap defineresource pop end end")
    content = "BT /F1 12 Tf (Hel\\(lo\\)\\101) Tj [(a) -20 (b)] TJ <00030A> Tj T* (x) ' ET"
    flate = zlib.compress(content.encode())

    def pdf(objects, trailer="<< /Root 1 0 R /Info 9 0 R >>"):
        out = b"%PDF-1.7\n"
        for number, body in objects:
            out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
        return out + b"trailer\n" + trailer.encode() + b"\n%%EOF\n"

    def stream(dictionary, data):
        return dictionary.encode() + b"\nstream\r\n" + data + b"\nendstream"

    put("pdf", "tiny", pdf([
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>"),
        (4, stream("<< /Length %d /Filter /FlateDecode >>" % len(flate), flate)),
        (5, stream("<< /Length %d >>" % len(cmap), cmap.encode())),
        (9, b"<< /Producer (a\\)b) /Creator <FEFF0041> >>"),
    ]))
    put("pdf", "kids_cycle", pdf([
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [2 0 R 1 0 R] /Count 2 >>"),
    ]))
    put("pdf", "damaged_and_unterminated", pdf([
        (1, stream("<< /Filter /FlateDecode >>", b"x\x9c\x01garbage")),
        (2, stream("<< >>", b"(open string <0041")),
    ]) + b"/Encrypt 7 0 R")
    put("pdf", "no_streams", "%PDF-1.4\n1 0 obj << /Count 3 >> endobj\n")


def chart_seeds():
    put("chart", "simple_column", '{"type":"column","title":"Revenue <&>","categories":["North","South",3,true,null],'
        '"series":[{"name":"Plan","values":[12,null,1e300]},{"name":"Actual","values":[14,13,-2.5e-7]}],'
        '"options":{"show_data_labels":true,"target_value":13,"benchmark_line":12,"highlight_category":"South",'
        '"dim_other_series":true,"unit":"\u4e07\u5143","bar_width":0.4,"x_axis":{"title":"X","reverse":true}}}')
    put("chart", "simple_pie", '{"type":"pie","categories":["a","b","c"],"series":[{"values":[1,2,3]}],'
        '"options":{"show_percentage":true,"show_data_labels":true}}')
    put("chart", "simple_combo", '{"type":"combo","categories":["a","b"],"series":[{"name":"x","values":[1,2]},'
        '{"name":"y","values":[3,4]},{"values":[5,6]}],"options":{"combo_line_series":["y",2]}}')
    put("chart", "simple_scatter", '{"type":"xy","series":[{"values":[1,2,3]},{"values":[3,2,1]}]}')
    put("chart", "encoded_bubble", '{"title":{"text":"B","fontSize":"18"},"fontFamily":{"ea":"Hei"},'
        '"data":{"cols":["x","y","z"],"rows":[[1,2,4],[3,5,9],[2,null,1]]},"series":[{"type":"bubble",'
        '"sizeRange":[5,20],"sizeScale":"log","encode":{"x":"x","y":"y","size":"z"}}]}')
    put("chart", "encoded_stock", '{"data":{"cols":["d","o","h","l","c"],"rows":[["m",2,5,1,3],["t",3,6,2,4]]},'
        '"series":[{"type":"candlestick","upBars":{"fill":"00FF00","border":{"width":2}},"wickStyle":false,'
        '"encode":{"x":"d","open":"o","high":"h","low":"l","close":"c"}},{"type":"line","encode":{"x":"d","y":"c"}}]}')
    put("chart", "encoded_waterfall", '{"data":{"cols":["k","v","t"],"rows":[["a",10,null],["b",-4,false],'
        '["s",6,true]]},"series":[{"type":"waterfall","dataLabels":{"show":true},"encode":{"x":"k","y":"v","isTotal":"t"}}]}')
    put("chart", "encoded_secondary", '{"yAxis":[{"min":0,"max":9},{"gridLine":false}],"legend":{"position":"top"},'
        '"data":{"cols":["k","v","w"],"rows":[["a",1,2],["b",3,4]]},"seriesDefaults":{"line":{"smooth":true}},'
        '"series":[{"type":"column","stack":"value","encode":{"x":"k","y":"v"}},{"type":"line","yAxisIndex":1,'
        '"marker":{"shape":"diamond","size":9,"fill":"FF0000"},"encode":{"x":"k","y":"w"}}]}')
    put("chart", "encoded_pie", '{"data":{"cols":["k","v"],"rows":[["a",1],["b",2]]},"series":[{"type":"pie",'
        '"innerRadius":0.4,"startAngle":-30,"fill":["FF0000","00FF00"],"encode":{"category":"k","value":"v"}}]}')
    put("chart", "encoded_heatmap", '{"title":"H","data":{"cols":["x","y","v"],"rows":[["a","r",-3],["b","r",2],'
        '["a","s",null]]},"series":[{"type":"heatmap","colorScale":{"type":"diverging"},"dataLabels":{"show":true},'
        '"encode":{"x":"x","y":"y","value":"v"}}]}')
    put("chart", "encoded_sunburst", '{"data":{"cols":["n","p","v"],"rows":[["r",null,0],["a","r",3],["b","a",1]]},'
        '"series":[{"type":"sunburst","levels":3,"encode":{"category":"n","parent":"p","value":"v"}}]}')
    put("chart", "encoded_treemap", '{"fill":"#EEEEEE","data":{"cols":["n","p","v"],"rows":[["r",null,0],["a","r",3]]},'
        '"series":[{"type":"treemap","encode":{"category":"n","parent":"p","value":"v"}}]}')
    put("chart", "encoded_sankey", '{"data":{"cols":["s","t","f"],"rows":[["a","b",2],["b","c",2],["a","s",1]]},'
        '"series":[{"type":"sankey","nodeAlign":"right","encode":{"source":"s","target":"t","flow":"f"}}]}')
    put("chart", "encoded_cycle", '{"data":{"cols":["s","t","f"],"rows":[["a","b",1],["b","a",1]]},'
        '"series":[{"type":"sankey","encode":{"source":"s","target":"t","flow":"f"}}]}')


def pptd_ooxml_seeds():
    """Small decks for the PPTX conversion, hostile packages, and cut-off copies of the two real decks
    (real_engine_deck from the deck engine, real_office_deck from LibreOffice), which are committed as
    they were written."""
    ns = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
          'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
          'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
          'xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"')
    rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

    def rels(items):
        out = '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        for rid, kind, target in items:
            out += f'<Relationship Id="{rid}" Type="{rel_ns}{kind}" Target="{target}"/>'
        return out + "</Relationships>"

    def deck(tree, slide_rels=(), extra=()):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("ppt/presentation.xml", f'<p:presentation {ns}><p:sldIdLst><p:sldId id="256" r:id="rId1"/>'
                       '</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/></p:presentation>')
            z.writestr("ppt/_rels/presentation.xml.rels", rels([("rId1", "slide", "slides/slide1.xml"),
                                                                ("rId2", "theme", "theme/theme1.xml")]))
            z.writestr("ppt/theme/theme1.xml", f'<a:theme {ns}><a:themeElements><a:clrScheme name="c"><a:accent1>'
                       '<a:srgbClr val="4472C4"/></a:accent1></a:clrScheme></a:themeElements></a:theme>')
            z.writestr("ppt/slides/slide1.xml", f'<p:sld {ns}><p:cSld><p:spTree>{tree}</p:spTree></p:cSld></p:sld>')
            if slide_rels:
                z.writestr("ppt/slides/_rels/slide1.xml.rels", rels(slide_rels))
            for name, data in extra:
                z.writestr(name, data)
        return buf.getvalue()

    text = ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="T"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>'
            '<a:off x="12701" y="0"/><a:ext cx="2540000" cy="0"/></a:xfrm><a:prstGeom prst="line"/></p:spPr><p:txBody>'
            '<a:bodyPr/><a:p><a:r><a:rPr b="1" sz="2400"><a:solidFill><a:schemeClr val="accent1"><a:lumMod val="75000"/>'
            '</a:schemeClr></a:solidFill></a:rPr><a:t>Hi &amp; bye</a:t></a:r><a:br/></a:p></p:txBody></p:sp>')
    group = ('<p:grpSp><p:grpSpPr><a:xfrm><a:off x="914400" y="914400"/><a:ext cx="100" cy="100"/><a:chOff x="914400" '
             'y="914400"/><a:chExt cx="50" cy="0"/></a:xfrm></p:grpSpPr>' + text + '</p:grpSp>')
    frame = ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="F"/></p:nvGraphicFramePr><p:xfrm><a:off x="0" '
             'y="0"/><a:ext cx="12700" cy="12700"/></p:xfrm><a:graphic><a:graphicData>{}</a:graphicData></a:graphic>'
             '</p:graphicFrame>')
    table = ('<a:tbl><a:tblGrid><a:gridCol w="3"/><a:gridCol w="1"/></a:tblGrid><a:tr h="1"><a:tc gridSpan="2"><a:txBody>'
             '<a:bodyPr/><a:p><a:r><a:t>h</a:t></a:r></a:p></a:txBody></a:tc><a:tc hMerge="1"/></a:tr><a:tr h="1"><a:tc '
             'rowSpan="2"/><a:tc/></a:tr></a:tbl>')
    chart = ('<c:chartSpace><c:chart><c:plotArea><c:barChart><c:ser><c:val><c:numRef><c:numCache><c:ptCount val="2"/>'
             '<c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="1"><c:v>2</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser>'
             '</c:barChart></c:plotArea></c:chart></c:chartSpace>')
    put("pptd_ooxml", "text_group", deck(text + group))
    put("pptd_ooxml", "table_merge_exceeds", deck(frame.format(table)))
    put("pptd_ooxml", "chart", deck(frame.format('<c:chart r:id="rId5"/>'), [("rId5", "chart", "../charts/chart1.xml")],
                                    [("ppt/charts/chart1.xml", chart)]))
    put("pptd_ooxml", "chart_no_plot_area", deck(frame.format('<c:chart r:id="rId5"/>'),
                                                 [("rId5", "chart", "../charts/chart1.xml")],
                                                 [("ppt/charts/chart1.xml", "<c:chartSpace><c:chart/></c:chartSpace>")]))
    put("pptd_ooxml", "escaping_layout", deck(text, [("rId1", "slideLayout", "../../../x.xml")]))
    put("pptd_ooxml", "picture", deck('<p:pic><p:nvPicPr><p:cNvPr id="4" name="P"/></p:nvPicPr><p:blipFill><a:blip '
                                      'r:embed="rId6"/></p:blipFill><p:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/>'
                                      '</a:xfrm><a:prstGeom prst="ellipse"/></p:spPr></p:pic>',
                                      [("rId6", "image", "../media/image1.png")], [("ppt/media/image1.png", b"\x89PNG")]))
    put("pptd_ooxml", "doctype", deck("", extra=[("docProps/core.xml", '<!DOCTYPE x [<!ENTITY e "y">]><x/>')]))
    put("pptd_ooxml", "deep", deck("<p:grpSp>" * 70 + "</p:grpSp>" * 70))
    put("pptd_ooxml", "symlink", raw_zip([(b"ppt/presentation.xml", 0, b"<p/>", zlib.crc32(b"<p/>"), 4)])
        .replace(struct.pack("<I", 0o100644 << 16), struct.pack("<I", 0o120777 << 16)))
    put("pptd_ooxml", "duplicate", raw_zip([(b"a.xml", 0, b"<a/>", zlib.crc32(b"<a/>"), 4)] * 2))
    bomb = deflate(b"\0" * 200000)
    put("pptd_ooxml", "lying_size", raw_zip([(b"ppt/presentation.xml", 8, bomb, zlib.crc32(b"\0" * 200000), 10)]))
    folder = os.path.join(HERE, "corpus", "pptd_ooxml")
    for real in ("real_engine_deck", "real_office_deck"):
        path = os.path.join(folder, real)
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            put("pptd_ooxml", real + "_cut", data[: len(data) * 2 // 3])


if __name__ == "__main__":
    json_seeds()
    xml_seeds()
    zip_seeds()
    ooxml_seeds()
    url_seeds()
    event_stream_seeds()
    chart_seeds()
    pdf_seeds()
    pptd_ooxml_seeds()
