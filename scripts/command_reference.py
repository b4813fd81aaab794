#!/usr/bin/env python3
"""Writes docs/commands.md, the reference of every IPC command the program answers, from the sources.

The command names and kinds come from the fixed table (src/main/commands.cpp); a command is listed when
a body for it is registered by an add_* function that the program's start-up (src/main/app.cpp) calls.
Its arguments are the `arg<T>(call, "key")` decoders its body runs, followed through the helpers of
src/main/ that take the call. The records those arguments name (and the records inside them) are listed
with their fields: the `record_fields` declarations of the record decoder anywhere in the program give
the keys, whether each is required and its default, the struct declarations the member types. The
one-line reply descriptions live in docs/command_descriptions.txt and the request examples in
docs/command_examples.md; both are merged in.

  command_reference.py           rewrite docs/commands.md
  command_reference.py --check   exit 1 when docs/commands.md is stale, a command has no description,
                                 a description names no command, an example names no command, or a
                                 record an argument takes cannot be written out
  command_reference.py --json    print the extracted tables (commands with their arguments, records with
                                 their fields) as JSON
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN = os.path.join(ROOT, "src", "main")
DESCRIPTIONS = os.path.join(ROOT, "docs", "command_descriptions.txt")
EXAMPLES = os.path.join(ROOT, "docs", "command_examples.md")
REFERENCE = os.path.join(ROOT, "docs", "commands.md")


class ExtractError(Exception):
    pass


def strip_comments(text):
    """Blanks comments out, keeping string literals and line numbers."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, open_c, close_c):
    """Index just past the bracket that closes the one at `start`, skipping string literals."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ExtractError("unbalanced %s at offset %d" % (open_c, start))


def statement_end(text, start):
    """Index of the `;` that ends the expression starting at `start`."""
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            i = matching(text, i, c, {"(": ")", "[": "]", "{": "}"}[c])
            continue
        if c == '"':
            i = matching_quote(text, i)
            continue
        if c == ";":
            return i
        i += 1
    raise ExtractError("no end of statement at offset %d" % start)


def matching_quote(text, i):
    j = i + 1
    while text[j] != '"':
        j += 2 if text[j] == "\\" else 1
    return j + 1


def read_sources():
    sources = {}
    for name in sorted(os.listdir(MAIN)):
        if name.endswith((".cpp", ".h")):
            with open(os.path.join(MAIN, name), encoding="utf-8") as f:
                sources[name] = strip_comments(f.read())
    return sources


# A function defined at the start of a line: `<return type> name(params) [const] {`.
FUNCTION_RE = re.compile(r"^(?:template <[^\n]*>\n)?[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](\w+)\(([^;{}]*?)\)\s*(?:const\s*)?(?:->\s*[^{;]+)?\{",
                         re.M)


def function_index(sources):
    """Every function of src/main/ that is defined at the start of a line: name -> (params, body, file)."""
    index = {}
    for file, text in sources.items():
        for m in FUNCTION_RE.finditer(text):
            name = m.group(1)
            if name in ("if", "for", "while", "switch", "return"):
                continue
            body_start = m.end() - 1
            body = text[body_start:matching(text, body_start, "{", "}")]
            params = [p.strip() for p in split_top(m.group(2))] if m.group(2).strip() else []
            index.setdefault(name, (params, body, file))
    return index


def split_top(text, sep=","):
    """Splits at `sep` outside brackets and string literals."""
    parts, depth, cur, i = [], 0, [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = matching_quote(text, i)
            cur.append(text[i:j])
            i = j
            continue
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur))
    return parts


def command_table(sources):
    text = sources["commands.cpp"]
    return [(m.group(1), m.group(2)) for m in re.finditer(r'\{"(\w+)", k(Sync|Async)\}', text)]


def registered_bodies(sources, index):
    """Command name -> (body text, bindings, file) for every body that start-up registers."""
    app = sources["app.cpp"]
    start = app.index("std::map<std::string, CommandBody, std::less<>> bodies;")
    calls = re.findall(r"^\s*(add_\w+)\(bodies", app[start:], re.M)
    bodies = {}
    seen = set()

    def visit(add_name):
        if add_name in seen:
            return
        seen.add(add_name)
        if add_name not in index:
            raise ExtractError("start-up calls %s, whose definition is not in src/main/" % add_name)
        _, text, file = index[add_name]
        for m in re.finditer(r"^\s*(add_\w+)\(bodies", text, re.M):
            visit(m.group(1))
        for m in re.finditer(r"bodies\[([^\]]+)\]\s*=\s*", text):
            key = m.group(1).strip()
            expr = text[m.end():statement_end(text, m.end())].strip()
            if key.startswith('"'):
                names = [key.strip('"')]
            else:
                names = loop_names(text, m.start(), key)
            for name in names:
                bodies[name] = body_of(expr, index, file)

    for add_name in calls:
        visit(add_name)
    return bodies


def loop_names(text, at, variable):
    """The names a `for (const auto& [variable, ...] : table)` loop gives a computed body key."""
    loops = list(re.finditer(r"for \(const auto& \[" + re.escape(variable) + r",[^\]]*\] : (\w+)\)", text[:at]))
    if not loops:
        raise ExtractError("cannot tell the names of bodies[%s]" % variable)
    table = loops[-1].group(1)
    init = re.search(re.escape(table) + r"\[\]\s*=\s*\{", text)
    if not init:
        raise ExtractError("cannot find the table %s" % table)
    block = text[init.end() - 1:matching(text, init.end() - 1, "{", "}")]
    return re.findall(r'\{"(\w+)",', block)


def body_of(expr, index, file):
    """The text to scan for one registered body, with the literal arguments of a factory bound."""
    if expr.startswith("["):
        return (expr, {}, file)
    m = re.fullmatch(r"(\w+)", expr)
    if m and m.group(1) in index:
        return (index[m.group(1)][1], {}, index[m.group(1)][2])
    m = re.fullmatch(r"(\w+)\((.*)\)", expr, re.S)
    if m and m.group(1) in index:
        params, text, fn_file = index[m.group(1)]
        return (text, bind(params, split_top(m.group(2))), fn_file)
    raise ExtractError("cannot follow the body %r" % expr[:80])


def bind(params, values):
    bound = {}
    for param, value in zip(params, values):
        name = re.findall(r"(\w+)\s*$", param)
        if name:
            bound[name[0]] = value.strip()
    return bound


ARG_RE = re.compile(r"\barg<")
# Helper functions of src/main/ that read arguments are called with the call among their arguments.
CALL_RE = re.compile(r"\b(\w+)\(")


def apply_bindings(text, bindings):
    """Drops the `if (flag) {...}` blocks of a bool parameter bound to false, and keeps those bound to
    true, so a helper shared by several commands lists each command's own arguments."""
    for name, value in bindings.items():
        if value not in ("true", "false"):
            continue
        while True:
            m = re.search(r"if \((!?)" + re.escape(name) + r"\)\s*\{", text)
            if not m:
                break
            end = matching(text, m.end() - 1, "{", "}")
            keep = (value == "true") != (m.group(1) == "!")
            inner = text[m.end():end - 1] if keep else ""
            text = text[:m.start()] + inner + text[end:]
    return text


def arguments(body, index, bindings=None, stack=()):
    """The (key, C++ type) pairs the body decodes, in the order it reads them."""
    text = apply_bindings(body, bindings or {})
    found = []
    events = []
    for m in ARG_RE.finditer(text):
        close = matching(text, m.end() - 1, "<", ">")
        cpp_type = text[m.end():close - 1].strip()
        rest = re.match(r'\(\s*call\s*,\s*"(\w+)"\s*\)', text[close:])
        if not rest:
            raise ExtractError("an argument read that names no literal key: arg<%s>%s" % (cpp_type, text[close:close + 40]))
        events.append((m.start(), ("arg", rest.group(1), cpp_type)))
    # A hand-written decoder of one key: `constexpr std::string_view key = "<key>"` read from call.args.
    for m in re.finditer(r'constexpr std::string_view key = "(\w+)";', text):
        if "call.args.find(key)" in text:
            record = re.search(r"(\w+(?:::\w+)*)::from_json_value\(\*value\)", text)
            events.append((m.start(), ("arg", m.group(1), record.group(1) if record else "oxv::Json")))
    for m in CALL_RE.finditer(text):
        name = m.group(1)
        if name not in index or name in stack or name == "arg":
            continue
        inner = text[m.end():matching(text, m.end() - 1, "(", ")") - 1]
        call_args = [a.strip() for a in split_top(inner)]
        if "call" not in call_args:
            continue
        params, helper, _ = index[name]
        events.append((m.start(), ("helper", name, bind(params, call_args))))
    for _, event in sorted(events, key=lambda e: e[0]):
        if event[0] == "arg":
            found.append((event[1], event[2]))
        else:
            _, name, bound = event
            found.extend(arguments(index[name][1], index, bound, stack + (name,)))
    unique, keys = [], set()
    for key, cpp_type in found:
        if key not in keys:
            keys.add(key)
            unique.append((key, cpp_type))
    return unique


SCALARS = {
    "std::string": "string", "bool": "boolean", "double": "number", "float": "number",
    "uint8_t": "integer", "uint16_t": "integer", "uint32_t": "integer", "uint64_t": "integer",
    "int32_t": "integer", "int64_t": "integer", "int": "integer", "size_t": "integer", "std::size_t": "integer",
    "oxv::Json": "any JSON", "Json": "any JSON",
}


def is_required(cpp_type):
    """An argument is required unless its type is std::optional."""
    return not re.fullmatch(r"std::optional<.*>", re.sub(r"\s+", " ", cpp_type.replace("const ", "")).strip())


# ---- Records: the fields of every record type an argument names, from the record declarations ----
#
# A record type is declared once for the record decoder (common/record.h): `record_fields(oxv::Of<T>)`
# builds an `oxv::Record<T>` from `oxv::required` / `oxv::defaulted` / `oxv::optional` fields, and an
# enumeration's words come from `enum_words(oxv::Of<E>)`. The member types and the defaults the struct
# gives its members come from the struct's declaration. A type read by a codec of its own
# (`struct Codec<T>`) is described by the comment above its declaration or above that codec.

SOURCE_ROOTS = ("common", "pptx-core", "src")


def read_tree():
    """Every C++ source of the program: relative path -> (text without comments, raw text)."""
    tree = {}
    for top in SOURCE_ROOTS:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as f:
                        raw = f.read()
                    tree[os.path.relpath(path, ROOT)] = (strip_comments(raw), raw)
    return tree


def block_after(text, brace):
    """The text between the brace at `brace` and the one that closes it."""
    return text[brace + 1:matching(text, brace, "{", "}") - 1]


def comment_above(text, raw, at):
    """The `//` comment lines just above the line that holds offset `at` of `text` (the raw text without
    its comments, line for line), joined; "" when none."""
    lines = raw.split("\n")
    row = text.count("\n", 0, at) - 1
    if row >= 0 and lines[row].strip().startswith("template"):
        row -= 1
    found = []
    while row >= 0 and lines[row].strip().startswith("//"):
        found.insert(0, lines[row].strip()[2:].strip())
        row -= 1
    return " ".join(found)


class TypeIndex:
    """Records, enumerations, codecs, struct declarations, constants and one-line functions of the tree."""

    def __init__(self, tree):
        self.tree = tree
        self.records, self.enums, self.codecs, self.structs, self.enum_decls = {}, {}, {}, {}, {}
        self.constants, self.returns = {}, {}
        for path, (text, raw) in tree.items():
            for m in re.finditer(r"record_fields\(oxv::Of<(\w+)>\)\s*\{", text):
                self.add(self.records, m.group(1), (path, block_after(text, m.end() - 1)))
            for m in re.finditer(r"enum_words\(oxv::Of<(\w+)>\)\s*\{", text):
                self.add(self.enums, m.group(1), (path, block_after(text, m.end() - 1)))
            for m in re.finditer(r"struct Codec<([\w:]+)>\s*\{", text):
                self.add(self.codecs, m.group(1).split("::")[-1], (path, comment_above(text, raw, m.start())))
            for m in re.finditer(r"\bstruct (\w+)\s*(?:final\s*)?(?::[^{;]*)?\{", text):
                self.structs.setdefault(m.group(1), []).append((path, block_after(text, m.end() - 1),
                                                              comment_above(text, raw, m.start())))
            for m in re.finditer(r"\benum class (\w+)\s*(?::\s*[\w:]+\s*)?\{([^}]*)\}", text):
                self.enum_decls.setdefault(m.group(1), [e.split("=")[0].strip() for e in m.group(2).split(",")
                                                        if e.strip()])
            for m in re.finditer(r"\bconstexpr [^;=(){}]*?\b(k\w+)\s*(?:=\s*([^;{}]+)|\{([^;{}]*)\});", text):
                self.constants.setdefault(m.group(1), (m.group(2) or m.group(3) or "").strip())
            for m in re.finditer(r"\b(\w+)\(\)\s*(?:const\s*)?\{\s*return ([^;{}]+);\s*\}", text):
                self.returns.setdefault(m.group(1), m.group(2).strip())

    @staticmethod
    def add(table, name, value):
        if name in table:
            raise ExtractError("%s is declared twice (%s and %s)" % (name, table[name][0], value[0]))
        table[name] = value

    def struct(self, name, near):
        """The declaration of struct `name` with a body, preferring one beside `near`."""
        found = [s for s in self.structs.get(name, []) if s[1].strip()]
        if not found:
            return None
        folder = os.path.dirname(near)
        found.sort(key=lambda s: (os.path.dirname(s[0]) != folder, not s[0].endswith(".h"), s[0]))
        return found[0]

    def words(self, name):
        """The words of enumeration `name`, in variant order, and each variant's word."""
        body = self.enums[name][1]
        pairs = re.findall(r"\{\s*([\w:]+)\s*,\s*\"([^\"]*)\"\s*\}", body)
        return [w for _, w in pairs], {v.split("::")[-1]: w for v, w in pairs}


def struct_members(body):
    """The data members of a struct body: name -> (C++ type, initializer or None), in order."""
    members = {}
    i, start, n = 0, 0, len(body)
    while i < n:
        c = body[i]
        if c == '"':
            i = matching_quote(body, i)
            continue
        if c in "([":
            i = matching(body, i, c, {"(": ")", "[": "]"}[c])
            continue
        if c == "{":
            head = body[start:i]
            if re.match(r"\s*(?:struct|class|enum|union)\b", head) or "(" in head:
                # A nested type or a function body: skipped whole.
                i = matching(body, i, "{", "}")
                if body[i:i + 1] == ";":
                    i += 1
                start = i
                continue
            i = matching(body, i, "{", "}")
            continue
        if c == ":" and re.fullmatch(r"\s*(?:public|private|protected)\s*", body[start:i]):
            start = i + 1
        elif c == ";":
            member(body[start:i], members)
            start = i + 1
        i += 1
    return members


def member(statement, members):
    text = " ".join(statement.split())
    if not text or re.match(r"(?:static|using|friend|typedef|template|enum|struct|class)\b", text):
        return
    init = None
    depth, cut = 0, None
    for j, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0 and c in "={":
            cut = j
            break
        elif depth == 0 and c == "(":
            return  # a function
    if cut is not None:
        init = text[cut + 1:].strip() if text[cut] == "=" else text[cut + 1:text.rindex("}")].strip()
        if text[cut] == "{" and not init:
            init = "{}"
        text = text[:cut].strip()
    m = re.fullmatch(r"(.+?)\s*\b(\w+)", text)
    if m:
        members[m.group(2)] = (m.group(1).strip(), init)


def normal_type(cpp_type):
    t = re.sub(r"\s+", " ", cpp_type.replace("const ", "")).strip()
    t = re.sub(r"std::((?:u?int\d+|size)_t)", r"\1", t)
    return re.sub(r"\s*([<>,])\s*", r"\1", t).strip()


def template_args(t, names):
    m = re.fullmatch(r"(?:%s)<(.*)>" % names, t)
    return [a.strip() for a in split_top(m.group(1))] if m else None


class RecordDocs:
    """The record types the reference names, with their fields, found from the argument types outward."""

    def __init__(self, index):
        self.index = index
        self.order = []
        self.docs = {}

    def kind(self, name):
        if name in self.index.enums:
            return "enum"
        if name in self.index.codecs:
            return "codec"
        if name in self.index.records:
            return "record"
        return None

    def describe(self, cpp_type, near=""):
        """The type as JSON sees it; record types met are queued to be documented."""
        t = normal_type(cpp_type)
        if t in SCALARS:
            return SCALARS[t]
        for names, shown in (("std::optional", "%s"), ("std::vector", "array of %s")):
            args = template_args(t, names)
            if args:
                return shown % self.describe(args[0], near)
        args = template_args(t, "std::map|std::unordered_map")
        if args and normal_type(args[0]) == "std::string":
            return "object of %s" % self.describe(args[1], near)
        name = t.split("::")[-1]
        kind = self.kind(name)
        if kind == "enum":
            words, _ = self.index.words(name)
            quoted = ["`\"%s\"`" % w for w in words]
            return quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " or " + quoted[-1]
        if kind in ("record", "codec"):
            if name not in self.docs:
                self.docs[name] = None
                self.order.append(name)
            return "object [`%s`](#%s)" % (name, name.lower())
        # Every type the reference names is written out: one the decoder reads some other way cannot be.
        raise ExtractError("%s (%s) is no declared record, enumeration or codec" % (name, near or "an argument"))

    def build(self):
        done = 0
        while done < len(self.order):
            name = self.order[done]
            self.docs[name] = self.document(name)
            done += 1
        return [self.docs[name] for name in self.order]

    def document(self, name):
        if self.kind(name) == "codec":
            path, codec_comment = self.index.codecs[name]
            declared = self.index.struct(name, path)
            text = (declared[2] if declared and declared[2] else "") or codec_comment
            doc = {"name": name, "file": path, "note": text, "fields": [], "unknown": None}
            # A codec that reads the value through a record of the same name documents that record's keys.
            for other, (other_path, body) in self.index.records.items():
                if other != name and re.search(r"record\(\s*\"%s\"" % re.escape(name), body):
                    wire = self.document_record(other, other_path, body)
                    doc["fields"], doc["unknown"] = wire["fields"], wire["unknown"]
                    # The codec gives a value the wire leaves out the one the struct starts with.
                    members = struct_members(declared[1]) if declared else {}
                    for field in doc["fields"]:
                        if field["absent"] == "none" and field["key"] in members:
                            cpp_type, init = members[field["key"]]
                            field["absent"] = self.default(init, cpp_type, "", path)
            return doc
        path, body = self.index.records[name]
        return self.document_record(name, path, body)

    def document_record(self, name, path, body):
        m = re.search(r"Record<[^;]*?>\s+record\(", body)
        if not m:
            raise ExtractError("record_fields of %s builds no oxv::Record" % name)
        call = body[m.end() - 1:matching(body, m.end() - 1, "(", ")")]
        args = [a.strip() for a in split_top(call[1:-1])]
        shown_name = args[0].strip('"')
        policy = args[1]
        unknown = "refused" if "UnknownKeys::kRefuse" in policy else "ignored"
        declared = self.index.struct(name, path)
        members = struct_members(declared[1]) if declared else {}
        fields = []
        for arg in args[2:]:
            f = re.fullmatch(r"(?:oxv::)?(required|defaulted|optional)\((.*?)\)((?:\.\w+\([^()]*\))*)", arg, re.S)
            if not f:
                raise ExtractError("cannot read the field %r of %s" % (arg[:80], name))
            parts = [p.strip() for p in split_top(f.group(2))]
            key = parts[0].strip('"')
            member_name = parts[1].split("::")[-1]
            if member_name not in members:
                raise ExtractError("%s has no member %s (field `%s`)" % (name, member_name, key))
            cpp_type, init = members[member_name]
            alias = re.search(r"\.alias\(\"(\w+)\"\)", f.group(3))
            entry = {"key": key, "type": self.describe(cpp_type, path),
                     "alias": alias.group(1) if alias else None}
            if f.group(1) == "required":
                entry["absent"] = "required"
            elif f.group(1) == "optional":
                entry["absent"] = "none"
            else:
                expr = parts[2] if len(parts) > 2 else init
                entry["absent"] = self.default(expr, cpp_type, body, path)
            fields.append(entry)
        return {"name": shown_name if shown_name == name else name, "file": path, "note": "",
                "fields": fields, "unknown": unknown}

    def default(self, expr, cpp_type, body, path, depth=0):
        """The value a field takes when its key is absent, as JSON text."""
        t = normal_type(cpp_type)
        name = t.split("::")[-1]
        if expr is None or expr in ("{}", "%s{}" % t, "%s()" % t):
            return self.type_default(t, path)
        if depth > 4:
            return "`%s`" % expr
        e = expr.strip()
        lam = re.fullmatch(r"\[\]\s*\{\s*return ([^;]+);\s*\}", e)
        if lam:
            return self.default(lam.group(1), cpp_type, body, path, depth + 1)
        m = re.fullmatch(r"(?:[\w:]+)?[{(]\s*(-?[\d']+)[uUlL]*\s*[})]|(-?[\d']+(?:\.\d+)?)[uUlLfF]*", e)
        if m:
            return (m.group(1) or m.group(2)).replace("'", "")
        if e in ("true", "false"):
            return e
        if re.fullmatch(r'"(?:[^"\\]|\\.)*"', e):
            return "`%s`" % e
        if re.fullmatch(r"(?:oxv::)?Json\(nullptr\)|nullptr|std::nullopt", e):
            return "null"
        if re.fullmatch(r"(?:oxv::)?Json::object\(\)", e):
            return "`{}`"
        if re.fullmatch(r"(?:oxv::)?Json::array\(\)|std::vector<.*>\s*\{\s*\}", e):
            return "`[]`"
        if re.fullmatch(r"std::string\s*[({]\s*[)}]", e):
            return '`""`'
        if re.fullmatch(r"\w+\s*\{\s*\}", e) and self.kind(e.split("{")[0].strip()) in ("record", "codec"):
            return "its defaults"
        m = re.fullmatch(r"([\w:]+)::(\w+)", e)
        if m and self.kind(m.group(1).split("::")[-1]) == "enum":
            _, variants = self.index.words(m.group(1).split("::")[-1])
            if m.group(2) in variants:
                return "`\"%s\"`" % variants[m.group(2)]
        m = re.fullmatch(r"(\w+)\(\)", e)
        if m and m.group(1) in self.index.returns:
            return self.default(self.index.returns[m.group(1)], cpp_type, body, path, depth + 1)
        if re.fullmatch(r"\w+", e):
            local = re.search(r"\b[\w:<>]+\s+%s\s*(?:=\s*([^;]+)|\{([^;]*)\})?;" % re.escape(e), body)
            if local:
                value = local.group(1) or local.group(2)
                return self.default(value.strip() if value else None, cpp_type, body, path, depth + 1)
            if e in self.index.constants:
                return self.default(self.index.constants[e], cpp_type, body, path, depth + 1)
        return "`%s`" % e

    def type_default(self, t, path):
        if t in SCALARS:
            return {"string": '`""`', "boolean": "false", "any JSON": "null"}.get(SCALARS[t], "0")
        if template_args(t, "std::optional"):
            return "none"
        if template_args(t, "std::vector"):
            return "`[]`"
        if template_args(t, "std::map|std::unordered_map"):
            return "`{}`"
        name = t.split("::")[-1]
        if self.kind(name) == "enum":
            first = (self.index.enum_decls.get(name) or [None])[0]
            _, variants = self.index.words(name)
            if first in variants:
                return "`\"%s\"`" % variants[first]
        if self.kind(name) in ("record", "codec"):
            return "its defaults"
        return "its default"


def record_docs(commands):
    """The record sections, for the record types the commands' arguments name and the ones inside them."""
    docs = RecordDocs(TypeIndex(read_tree()))
    for command in commands:
        for a in command["args"]:
            a["type"] = docs.describe(a["cpp_type"])
    return docs.build()


def extract():
    sources = read_sources()
    index = function_index(sources)
    table = command_table(sources)
    if not table:
        raise ExtractError("no command names found in src/main/commands.cpp")
    bodies = registered_bodies(sources, index)
    names = {name for name, _ in table}
    stray = sorted(set(bodies) - names)
    if stray:
        raise ExtractError("bodies registered for names outside the command table: " + ", ".join(stray))
    commands = []
    for name, kind in table:
        if name not in bodies:
            continue
        text, bindings, file = bodies[name]
        args = []
        for key, cpp_type in arguments(text, index, bindings):
            args.append({"name": key, "type": None, "required": is_required(cpp_type), "cpp_type": cpp_type})
        commands.append({"name": name, "kind": kind.lower(), "file": file, "args": args})
    return commands


def read_descriptions():
    descriptions, problems = {}, []
    with open(DESCRIPTIONS, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            m = re.fullmatch(r"(\w+): (\S.*)", line)
            if not m:
                problems.append("%s:%d: not `name: description`" % (os.path.relpath(DESCRIPTIONS, ROOT), number))
                continue
            if m.group(1) in descriptions:
                problems.append("%s:%d: %s described twice" % (os.path.relpath(DESCRIPTIONS, ROOT), number, m.group(1)))
            descriptions[m.group(1)] = m.group(2)
    return descriptions, problems


def example_commands(text):
    return re.findall(r'"cmd":\s*"(\w+)"', text)


SECTIONS = {
    "office_commands.cpp": "Projects and sessions",
    "office_message_commands.cpp": "Messages, tasks and the prompt queue",
    "session_history_commands.cpp": "Session history: turn diff, revert, rollback",
    "reference_commands.cpp": "References and templates",
    "artifact_state_commands.cpp": "Deck state of a session",
    "agent_settings_commands.cpp": "Agent execution settings",
    "skill_commands.cpp": "Skills of a session",
    "agent_run_command.cpp": "Agent runs",
    "agent_run_commands.cpp": "Agent runs",
    "agent_subrun_command.cpp": "Agent runs",
    "run_record_commands.cpp": "Agent runs",
    "agent_broker_commands.cpp": "Approvals, questions and checkpoints",
    "account_commands.cpp": "Account",
    "model_commands.cpp": "Models and chat",
    "profile_commands.cpp": "Agent-host profiles",
    "codex_history_commands.cpp": "Agent-host conversation history",
    "module_commands.cpp": "Modules",
    "market_module_commands.cpp": "Modules",
    "project_policy_commands.cpp": "Project agent policy and collaboration",
    "plugin_commands.cpp": "Plugins, artifacts and process tasks",
    "process_task_commands.cpp": "Plugins, artifacts and process tasks",
    "artifact_commands.cpp": "Plugins, artifacts and process tasks",
    "deck_preview_command.cpp": "Plugins, artifacts and process tasks",
    "office_job_command.cpp": "Plugins, artifacts and process tasks",
    "run_service_commands.cpp": "Run services",
    "office_chat.cpp": "Models and chat",
    "mcp_commands.cpp": "MCP servers",
    "worktree_commands.cpp": "Worktree tasks",
    "pptd_commands.cpp": "Slide decks in the workbench",
    "cloud_bot_commands.cpp": "Cloud bot",
    "local_exec_commands.cpp": "Local execution and desktop",
    "browser_profile_commands.cpp": "Browser",
    "browser_runtime_commands.cpp": "Browser",
    "browser_computer_use_command.cpp": "Browser",
    "desktop_runtime_commands.cpp": "Local execution and desktop",
    "external_app_commands.cpp": "External apps and the market",
    "market_app_commands.cpp": "External apps and the market",
    "converter_commands.cpp": "Format converter",
    "quillmark_commands.cpp": "Format converter",
    "skill_market_commands.cpp": "Skills market",
    "update_commands.cpp": "Updates",
    "tool_catalog_commands.cpp": "Agent tool catalog",
    "enterprise_portal_commands.cpp": "Enterprise portal",
}


def render(commands, descriptions, examples, records=()):
    lines = [
        "# IPC commands",
        "",
        "<!-- Written by scripts/command_reference.py from src/main/, docs/command_descriptions.txt and",
        "     docs/command_examples.md; edit those and run the script again. -->",
        "",
        "Every command `oxvantis` answers, with the arguments its decoders read. A request is one line",
        '`{"id": <number or string>, "cmd": "<command>", "args": {...}}` (`args` may be left out when a',
        'command reads none); the reply is `{"id": <id>, "ok": <value>}` or `{"id": <id>, "err": "<text>"}`.',
        "Argument keys are camelCase as listed. A required key that is absent answers",
        "``invalid args `<key>` for command `<command>`: command <command> missing required key <key>``; an",
        "optional one may be absent or null. Keys a command does not read are ignored. A sync command runs",
        "on the main thread and its reply keeps request order among sync ones; an async one runs on the",
        "task runtime and its reply may overtake others. A name not listed answers `command <name> not found`.",
        "",
        "%d commands. The records they take, examples of a first session and how sessions and runs behave" % len(commands),
        "are at the end: [Records](#records), [Examples](#examples), [Sessions and runs](#sessions-and-runs).",
        "",
    ]
    sections = []
    for command in commands:
        title = SECTIONS.get(command["file"], "Other commands")
        if title not in sections:
            sections.append(title)
    lines.append("## Contents")
    lines.append("")
    for title in sections:
        slug = re.sub(r"[^a-z0-9 -]", "", title.lower()).replace(" ", "-")
        lines.append("- [%s](#%s)" % (title, slug))
    if records:
        lines.append("- [Records](#records)")
    for title in re.findall(r"^## (.+)$", examples, re.M):
        lines.append("- [%s](#%s)" % (title, re.sub(r"[^a-z0-9 -]", "", title.lower()).replace(" ", "-")))
    lines.append("")
    for title in sections:
        lines.append("## " + title)
        lines.append("")
        for command in commands:
            if SECTIONS.get(command["file"], "Other commands") != title:
                continue
            lines.append("### `%s`" % command["name"])
            lines.append("")
            lines.append("%s. %s" % ("Sync" if command["kind"] == "sync" else "Async",
                                     descriptions.get(command["name"], "")))
            lines.append("")
            if command["args"]:
                lines.append("| argument | type | required |")
                lines.append("| --- | --- | --- |")
                for a in command["args"]:
                    lines.append("| `%s` | %s | %s |" % (a["name"], a["type"], "yes" if a["required"] else "no"))
            else:
                lines.append("No arguments.")
            lines.append("")
    if records:
        lines.extend(render_records(records))
    lines.append(examples.rstrip("\n"))
    lines.append("")
    return "\n".join(lines)


def render_records(records):
    lines = [
        "## Records",
        "",
        "The objects the arguments above take, and the objects inside them, with the fields their decoders",
        "read, in order. A required field must be given; any other may be left out (an optional one may also",
        "be null) and then takes the value shown. Keys a record does not have are ignored, or refused where",
        "the record says so (\"unknown field `<key>`, expected one of …\"). A record may also be written as an",
        "array of its field values in the order listed.",
        "",
    ]
    for record in records:
        lines.append("### `%s`" % record["name"])
        lines.append("")
        said = []
        if record["note"]:
            said.append(record["note"].rstrip(".") + ".")
        if record["unknown"] == "refused":
            said.append("Unknown keys are refused.")
        if said:
            lines.append(" ".join(said))
            lines.append("")
        if record["fields"]:
            lines.append("| field | type | when absent |")
            lines.append("| --- | --- | --- |")
            for f in record["fields"]:
                key = "`%s`" % f["key"]
                if f["alias"]:
                    key += " (or `%s`)" % f["alias"]
                lines.append("| %s | %s | %s |" % (key, f["type"], f["absent"]))
            lines.append("")
    return lines


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode not in ("", "--check", "--json"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        commands = extract()
        records = record_docs(commands)
    except ExtractError as e:
        print("command_reference: " + str(e), file=sys.stderr)
        return 1
    if mode == "--json":
        for command in commands:
            for a in command["args"]:
                del a["cpp_type"]
        print(json.dumps({"commands": commands, "records": records}, indent=2, ensure_ascii=False))
        return 0
    descriptions, problems = read_descriptions()
    names = {c["name"] for c in commands}
    for c in commands:
        if c["name"] not in descriptions:
            problems.append("%s has no description in docs/command_descriptions.txt" % c["name"])
    for name in sorted(set(descriptions) - names):
        problems.append("docs/command_descriptions.txt describes %s, which the program does not answer" % name)
    with open(EXAMPLES, encoding="utf-8") as f:
        examples = f.read()
    for name in example_commands(examples):
        if name not in names:
            problems.append("docs/command_examples.md uses %s, which the program does not answer" % name)
    text = render(commands, descriptions, examples, records)
    if mode == "--check":
        current = None
        if os.path.exists(REFERENCE):
            with open(REFERENCE, encoding="utf-8") as f:
                current = f.read()
        if current != text:
            problems.append("docs/commands.md is out of date: run scripts/command_reference.py")
        for p in problems:
            print("command_reference: " + p, file=sys.stderr)
        return 1 if problems else 0
    for p in problems:
        print("command_reference: " + p, file=sys.stderr)
    with open(REFERENCE, "w", encoding="utf-8") as f:
        f.write(text)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
