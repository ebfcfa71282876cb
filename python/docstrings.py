#!/usr/bin/env python3
"""Docstrings for the Python module, taken from the comments of the headers it wraps.

    docstrings.py SOURCE_DIR OUTPUT WRAPPER.i...

Reads every header that the interface files %include and writes one
%feature("docstring") per class, method and public field that a comment describes.
SWIG's autodoc puts the C++ signatures (parameter names and types) first; these texts,
which carry the units, follow them.  What a comment describes, in the headers' style:
  - the first paragraph of the comment that opens a header: the class of the file's name
    (or its first class); a comment right above a class: that class too;
  - a heading "// --- sizes (full sizes in m) ---": every member up to the next heading;
  - a comment right above a declaration: that declaration and the overloads of the same
    name that follow it;
  - a comment at the end of a declaration's line: that declaration.
Notes for the library's developers (asides naming a source file, "Files:" paragraphs)
are left out, and the C++ exceptions a comment names are written as the Python exceptions
the module raises for them ("throws std::invalid_argument": "raises ValueError").
The headers read are those that the interface files %include, and those whose classes
they declare themselves (#include in a %{ %} block).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*[%#]include\s+"([^"]+\.hh)"', re.M)
HEADING = re.compile(r"^-{2,}\s*(.*?)\s*-*$")
SOURCE_NOTE = re.compile(r"\s*\([^()]*?[\w*]+\.(?:cpp|hh)\b[^()]*\)")
# What Python raises for the library's exceptions (python/exception_policy.hh and the
# wrappers' own handlers), and the verbs that go with them.
PYTHON_NAMES = [
    (re.compile(r"\b(?:std::invalid_argument|ShapeError)"), "ValueError"),
    (re.compile(r"\b(?:std::runtime_error|std::out_of_range|HLV::ConstructionFailure|HLV::EXCEPTION\w*)"),
     "RuntimeError"),
    (re.compile(r"\bstd::(?:bad_alloc|length_error)"), "MemoryError"),
    (re.compile(r"\bTrackingInterrupted\b"), "KeyboardInterrupt"),
    (re.compile(r"\bHLV::(SC_engine|number_of_threads)\b"), r"cvar.\1"),   # the module's variables
    (re.compile(r"\bHLV::quiet\b"), "the library's quiet switch"),
    (re.compile(r"\bthrows\b"), "raises"),
    (re.compile(r"\bthrown\b"), "raised"),
    (re.compile(r"\bthrowing\b"), "raising"),
    (re.compile(r"\bthrow\b"), "raise"),
]


def for_python(text):
    """A comment's text as Python users read it: no source files, Python's exceptions."""
    text = SOURCE_NOTE.sub("", text)
    for pattern, name in PYTHON_NAMES:
        text = pattern.sub(name, text)
    return text
CLASS_HEAD = re.compile(r"^(?:template\s*<.*>\s*)?(class|struct)\s+(\w+)\b(?:\s+final)?\s*(?::[^()]*)?$", re.S)
MACRO_LINE = re.compile(r"^[A-Z][A-Z0-9_]*\s*(\(.*\))?$", re.S)
ACCESS = re.compile(r"^(public|private|protected)\s*:$")
SKIPPED_HEADS = ("using ", "typedef ", "friend ", "static_assert", "enum ", "namespace ")


def split_comment(line):
    """The code of a line and its // comment (None when it has none)."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            return line[:i], line[i + 2:]
        i += 1
    return line, None


def comment_text(raw):
    """A comment line without its marker: one leading space dropped, indentation kept."""
    raw = raw.rstrip()
    return raw[1:] if raw.startswith(" ") else raw


def strip_template(head):
    if not head.startswith("template"):
        return head
    depth = 0
    for i, c in enumerate(head):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return head[i + 1:].strip()
    return head


def function_name(head):
    """The name declared by a function head, or None for operators and destructors."""
    depth = 0
    for i, c in enumerate(head):
        if c == "<":
            depth += 1
        elif c == ">":
            depth = max(depth - 1, 0)
        elif c == "(" and depth == 0:
            m = re.search(r"(~?)\s*(\w+)\s*$", head[:i])
            if not m or m.group(1) or m.group(2) == "operator" or "operator" in head[:i].split():
                return None
            return m.group(2)
    return None


def variable_names(head):
    names, depth, part = [], 0, ""
    for c in head + ",":
        if c in "<({[":
            depth += 1
        elif c in ">)}]":
            depth -= 1
        if c == "," and depth == 0:
            m = re.search(r"(\w+)\s*(?:\[[^\]]*\])?\s*$", re.split(r"[={]", part, maxsplit=1)[0])
            if m:
                names.append(m.group(1))
            part = ""
        else:
            part += c
    return names


def declared_names(head):
    head = strip_template(" ".join(head.split()))
    head = re.sub(r"^(?:\[\[\w+\]\]\s*)+", "", head)
    if not head or head.startswith(SKIPPED_HEADS) or MACRO_LINE.match(head) or re.search(r"\boperator\b", head):
        return []
    if "(" in head.split("=", 1)[0]:
        name = function_name(head)
        return [name] if name else []
    return variable_names(head)


def meaningful(text):
    """A heading or note as users read it; None when nothing but a word is left."""
    text = for_python(text).strip()
    return text if len(text.split()) > 1 else None


def paragraphs(lines):
    text, out = [], []
    for line in lines + [""]:
        if line.strip():
            text.append(line)
        elif text:
            out.append("\n".join(text))
            text = []
    return out


def user_text(lines):
    """The paragraphs of a comment meant for users of the module."""
    kept = []
    for para in paragraphs(lines):
        if para.lstrip().startswith("Files:"):
            continue
        para = for_python(para)
        if para.strip():
            kept.append(para)
    return "\n\n".join(kept)


class Scope:
    def __init__(self, kind, name="", access="public"):
        self.kind, self.name, self.access = kind, name, access
        self.heading, self.section = "", None   # the last heading; what users read of it


class Header:
    """The documented names of one header: {"Class": [texts], "Class::member": [texts]}."""

    def __init__(self, path):
        self.docs = {}
        self.order = []
        self.stem = os.path.splitext(os.path.basename(path))[0]
        self.file_doc = None
        self.first_class_doc = None
        self.scopes = [Scope("file")]
        self.stmt, self.stmt_notes = "", []
        self.paren = 0
        self.skip_depth = 0           # > 0: inside a body that documents nothing
        self.block, self.block_open = None, False    # the comment block above the next code
        self.heading_open = False                    # the last heading goes on in the next line
        self.pending, self.pending_name = None, None  # the block of the last declaration
        self.seen_code = False
        with open(path, encoding="utf-8") as f:
            self.read(f.read().splitlines())
        if self.file_doc and self.first_class_doc:
            self.add(self.first_class_doc, [self.file_doc], first=True)

    def add(self, key, texts, first=False):
        texts = [t for t in texts if t]
        if not texts:
            return
        if key not in self.docs:
            self.docs[key] = []
            self.order.append(key)
        for t in texts:
            if t not in self.docs[key]:
                if first:
                    self.docs[key].insert(0, t)
                else:
                    self.docs[key].append(t)

    def read(self, lines):
        hidden = []   # the #if nesting; True where the module does not see the code
        continued = False
        for line in lines:
            stripped = line.strip()
            if continued or stripped.startswith("#"):
                continued = stripped.endswith("\\")
                words = split_comment(stripped[1:])[0].split() if stripped.startswith("#") else []
                word = words[0] if words else ""
                if word in ("if", "ifdef", "ifndef"):
                    hidden.append(words == ["ifndef", "SWIG"])
                elif word == "endif" and hidden:
                    hidden.pop()
                self.end_block()
                continue
            if any(hidden):
                continue
            code, comment = split_comment(line)
            if not code.strip():
                if comment is None:
                    self.end_block(blank=True)
                elif self.skip_depth == 0:
                    self.comment_line(comment_text(comment))
                continue
            self.code_line(code, comment)

    # --- comments -------------------------------------------------------------------------
    def end_block(self, blank=False):
        if self.block is not None and not self.seen_code and self.file_doc is None:
            self.file_doc = user_text(self.block).split("\n\n")[0]
            self.block = None
        self.block_open = self.heading_open = False
        if blank:
            self.block = None

    def comment_line(self, text):
        if self.stmt.strip():
            self.stmt_notes.append(text)
            return
        scope = self.scopes[-1]
        heading = HEADING.match(text.strip())
        if self.heading_open and self.block_open:
            scope.heading += "\n" + text.strip()
            scope.section = meaningful(scope.heading)
            self.heading_open = not text.rstrip().endswith("--")
            return
        if heading and scope.kind == "class":
            scope.heading = heading.group(1)
            scope.section = meaningful(scope.heading)
            self.block, self.block_open = None, True
            # A heading line that does not end in dashes goes on in the next lines.
            self.heading_open = not text.rstrip().endswith("--")
            return
        self.heading_open = False
        if not self.block_open or self.block is None:
            self.block, self.block_open = [], True
        self.block.append(text)

    # --- code -----------------------------------------------------------------------------
    def code_line(self, code, comment):
        if not self.seen_code:
            self.end_block()   # a header's opening comment, even with no blank line after it
        self.seen_code = True
        self.block_open = self.heading_open = False
        done = []
        quote, backslash = None, False
        for c in code:
            escaped, backslash = backslash, bool(quote) and c == "\\" and not backslash
            if quote or c in "\"'":   # a literal: its braces and semicolons are text
                if not quote:
                    quote = c
                elif c == quote and not escaped:
                    quote = None
                if not self.skip_depth:
                    self.stmt += c
                continue
            if self.skip_depth:
                self.skip_depth += {"{": 1, "}": -1}.get(c, 0)
                continue
            if c == "(":
                self.paren += 1
            elif c == ")":
                self.paren -= 1
            elif self.paren == 0 and c in "{};":
                self.end_statement(c, done)
                continue
            self.stmt += c
            head = self.stmt.strip()
            if ACCESS.match(head) and self.scopes[-1].kind == "class":
                self.scopes[-1].access = ACCESS.match(head).group(1)
                self.stmt = ""
        if MACRO_LINE.match(self.stmt.strip()):
            self.stmt, self.stmt_notes = "", []
            self.pending = None
        if comment is not None:
            if self.stmt.strip():
                self.stmt_notes.append(comment_text(comment).strip())
            elif done:
                for key in done[-1]:
                    self.add(key, [comment_text(comment).strip()])
        if not self.stmt.strip():
            self.block = None   # the comment above a declaration lasts until its end

    def end_statement(self, c, done):
        head, notes = self.stmt.strip(), self.stmt_notes
        self.stmt, self.stmt_notes = "", []
        scope = self.scopes[-1]
        if c == "}":
            if len(self.scopes) > 1:
                self.scopes.pop()
            return
        if c == "{":
            cls = CLASS_HEAD.match(head)
            if cls and scope.kind != "class":
                self.open_class(cls.group(2), "private" if cls.group(1) == "class" else "public")
                return
            if head.startswith("namespace") or head.startswith('extern "C"'):
                self.scopes.append(Scope("namespace"))
                return
            self.skip_depth = 1
            if cls or head.startswith(("enum", "union")):
                return
        keys = self.declaration(head, notes)
        if keys:
            done.append(keys)

    def open_class(self, name, access):
        above = user_text(self.block) if self.block else ""
        self.scopes.append(Scope("class", name, access))
        self.add(name, [above])
        if self.first_class_doc is None or name == self.stem:
            if self.first_class_doc != self.stem:
                self.first_class_doc = name
        self.block, self.pending = None, None

    def declaration(self, head, notes):
        scope = self.scopes[-1]
        names = declared_names(head)
        if not names or scope.kind == "namespace" or any(s.kind == "namespace" for s in self.scopes):
            self.block = None
            return None
        if scope.kind == "class":
            if scope.access != "public":
                self.block = None
                return None
            key = scope.name + "::" + names[0]
        elif "(" in head and not re.match(r"^(class|struct)\b", head):
            key = "::" + names[0]   # a free function
        else:
            self.block = None
            return None
        if self.block is not None:
            self.pending, self.pending_name = meaningful(user_text(self.block)), names[0]
        elif self.pending_name != names[0]:
            self.pending = None
        self.block = None
        keys = [key.rsplit("::", 1)[0] + "::" + name for name in names]
        for member in keys:
            self.add(member, [scope.section if scope.kind == "class" else None, self.pending,
                              user_text(notes) if notes else None])
        return keys


def swig_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def main(argv):
    source_dir, output, wrappers = argv[1], argv[2], argv[3:]
    headers = []
    for wrapper in wrappers:
        with open(wrapper, encoding="utf-8") as f:
            for name in INCLUDE.findall(f.read()):
                if name not in headers and os.path.exists(os.path.join(source_dir, name)):
                    headers.append(name)
    out = ["// Generated by python/docstrings.py from the comments of the wrapped headers."]
    for name in headers:
        # A header this reader cannot follow loses its texts, not the build.
        try:
            header = Header(os.path.join(source_dir, name))
        except Exception as e:  # noqa: BLE001
            print("docstrings.py: %s: no docstrings (%s)" % (name, e), file=sys.stderr)
            continue
        for key in header.order:
            # After the signatures, a blank line (a constructor without a comment of its own
            # shows its class's text).
            text = "\n" + "\n\n".join(header.docs[key])
            out.append('%%feature("docstring") %s %s;' % (key, swig_string(text)))
    text = "\n".join(out) + "\n"
    # Rewritten only when it changes, so that the module is not rebuilt for nothing.
    if not os.path.exists(output) or open(output, encoding="utf-8").read() != text:
        with open(output, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv)
