#!/usr/bin/env python3
"""Write the module's docstrings, and the type stub to install, from the source stub.

    python3 tools/stub_docs.py src/python/quorvane.pyi src/python/docs.hpp \\
        OUT/docs.cpp OUT/quorvane.pyi

The stub is the one place where the module's texts are written: the module, every
class, constructor, method, property and function carries its docstring there. Each
becomes a constant of namespace quorvane::python::docs, named k plus the CamelCase of
its qualified name (Heuristic.hff: kHeuristicHff, SearchSpace.__init__:
kSearchSpaceInit, the module: kModule), which the binding tables use. docs.hpp declares
every constant; the generated docs.cpp defines them. A callable's text begins with the
signature line that the binding layer reads its parameters from and that
inspect.signature shows, written from the stub's own parameter list:

    module function     name(a, b=None)      method     name(self, a)
    classmethod         name(a)              __init__   __init__(self, a)
    class with an __init__: ClassName(a) before the class's own text

Properties and special methods other than __init__ (__repr__) get none. A definition
with a parameter typed Never stands for a call the module refuses (the `__new__` and
`__init__` of a class without a constructor) and takes no docstring; so do private
names and property setters.

Texts that several docstrings share are written once, last in the stub, each as a
private name given a string (`_search_timeout = \"\"\"...\"\"\"`). A docstring line that
holds nothing but that name between bars (`|_search_timeout|`) stands for the text,
every line of it indented as the bars are. The texts are put in wherever they are
referred to: in the docstrings of docs.cpp, and in the stub written for installation,
which is the source stub without its shared texts, so that editors show every
docstring whole.

Anything the script cannot turn into a docstring of the module (a public definition
without one, a docstring where none belongs, a parameter the signature line cannot
carry, a shared text referred to but not written or written but not referred to, a
constant documented but not declared or declared but not documented) is reported as
FILE:LINE: message, nothing is written, and the exit status is 1.
"""

from __future__ import annotations

import ast
import os
import re
import sys
import textwrap
from pathlib import Path

# The defaults the binding layer can read back from a signature line.
READABLE_DEFAULTS = (None, True, False)

# A docstring line that stands for a shared text.
REFERENCE = re.compile(r"^(?P<indent> *)\|(?P<name>\w+)\| *$")

# A constant declared in docs.hpp (`extern const char kA[], kB[];`, over lines if need be).
DECLARED = re.compile(r"\b(?P<name>k\w+)\[\]")

# How the generated definitions reach the declarations.
DECLARATIONS_INCLUDE = "python/docs.hpp"


class StubError(Exception):
    def __init__(self, node: ast.AST | int, message: str, source: Path | None = None) -> None:
        line = node if isinstance(node, int) else getattr(node, "lineno", 1)
        super().__init__(f"{line}: {message}")
        self.source = source


def constant_name(qualname: str) -> str:
    parts = qualname.replace(".", "_").split("_")
    return "k" + "".join(p[:1].upper() + p[1:] for p in parts if p)


# --- shared texts --------------------------------------------------------------------------


def shared_text_node(node: ast.stmt) -> str | None:
    """The name a statement gives a string to, or None for any other statement."""
    if not (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)):
        return None
    if not (isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)):
        return None
    return node.targets[0].id


class SharedTexts:
    """The stub's shared texts, and which of them a docstring has referred to so far."""

    def __init__(self, tree: ast.Module) -> None:
        self.texts: dict[str, list[str]] = {}
        self.nodes: dict[str, ast.stmt] = {}
        self.used: set[str] = set()
        self.first_line: int | None = None
        for node in tree.body:
            name = shared_text_node(node)
            if name is None:
                if self.first_line is not None:
                    raise StubError(node, "the shared texts stand last in the stub, after every definition")
                continue
            self.add(node, name)

    def add(self, node: ast.stmt, name: str) -> None:
        if not name.startswith("_"):
            raise StubError(node, f"{name}: a shared text's name begins with _ (the module has no such attribute)")
        if name in self.texts:
            raise StubError(node, f"the shared text {name} is written twice")
        raw: str = node.value.value  # type: ignore[attr-defined]
        # The text begins on the line after the opening quotes.
        first_line = node.lineno + 1 if raw.startswith("\n") else node.lineno
        lines = textwrap.dedent(raw.expandtabs().removeprefix("\n").rstrip()).split("\n")
        if not "".join(lines).strip():
            raise StubError(node, f"the shared text {name} is empty")
        for i, line in enumerate(lines):
            if REFERENCE.match(line):
                raise StubError(first_line + i, f"the shared text {name} refers to another; write it out")
        if self.first_line is None:
            self.first_line = node.lineno
        self.texts[name] = lines
        self.nodes[name] = node

    def expand(self, lines: list[str], first_line: int) -> list[str]:
        """The lines with every reference replaced by its text; lines[i] stands on line
        first_line + i of the stub."""
        out: list[str] = []
        for i, line in enumerate(lines):
            match = REFERENCE.match(line)
            if not match:
                out.append(line)
                continue
            name, indent = match["name"], match["indent"]
            if name not in self.texts:
                raise StubError(first_line + i, f"{name} is no shared text of the stub")
            self.used.add(name)
            out += [indent + text if text else "" for text in self.texts[name]]
        return out

    def check_all_used(self) -> None:
        for name, node in self.nodes.items():
            if name not in self.used:
                raise StubError(node, f"the shared text {name} is referred to nowhere")


# --- docstrings ----------------------------------------------------------------------------


def raw_docstring(node: ast.AST) -> ast.Constant | None:
    body = getattr(node, "body", [])
    if not (body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant)):
        return None
    return body[0].value if isinstance(body[0].value.value, str) else None


def docstring(node: ast.AST, shared: SharedTexts) -> str | None:
    """The node's docstring as the module gives it: the shared texts put in, the lines
    after the first without their common indentation, and closing quotes on a line of
    their own ending the text with a newline."""
    constant = raw_docstring(node)
    if constant is None:
        return None
    raw: str = constant.value
    if not raw.strip():
        raise StubError(constant, "empty docstring")
    lines = raw.expandtabs().split("\n")
    if REFERENCE.match(lines[0]):
        raise StubError(constant, "a docstring begins with its own summary, not a shared text")
    lines = lines[:1] + shared.expand(lines[1:], constant.lineno + 1)
    indent = min((len(line) - len(line.lstrip()) for line in lines[1:] if line.strip()), default=0)
    return "\n".join([lines[0]] + [line[indent:] if line.strip() else "" for line in lines[1:]])


def decorators(fn: ast.FunctionDef) -> list[str]:
    return [ast.unparse(d) for d in fn.decorator_list]


def refused(fn: ast.FunctionDef) -> bool:
    """Whether the definition stands for a call the module refuses."""
    args = fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs
    return any(a.annotation is not None and ast.unparse(a.annotation) == "Never" for a in args)


def parameter_list(fn: ast.FunctionDef, drop_first: bool) -> str:
    args = fn.args
    if args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg:
        raise StubError(fn, f"{fn.name}: a signature line carries plain parameters only, not /, * or **")
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    parts = []
    for arg, default in list(zip(args.args, defaults))[1 if drop_first else 0 :]:
        if default is None:
            parts.append(arg.arg)
        elif isinstance(default, ast.Constant) and any(default.value is v for v in READABLE_DEFAULTS):
            parts.append(f"{arg.arg}={default.value}")
        else:
            raise StubError(default, f"{fn.name}: the default of {arg.arg} is not None, True or False")
    return ", ".join(parts)


def with_signature(head: str, text: str) -> str:
    return f"{head}\n--\n\n{text}"


def require(node: ast.AST, qualname: str, text: str | None) -> str:
    if text is None:
        raise StubError(node, f"{qualname} has no docstring")
    return text


def refuse(node: ast.AST, qualname: str, why: str) -> None:
    if raw_docstring(node) is not None:
        raise StubError(node, f"{qualname} takes no docstring: {why}")


def member_text(cls: str, fn: ast.FunctionDef, shared: SharedTexts) -> str | None:
    """The text of one member of a class, or None for a member that takes none."""
    qualname = f"{cls}.{fn.name}"
    kinds = decorators(fn)
    if fn.name == "__new__" or refused(fn):
        refuse(fn, qualname, "the module refuses the call")
        return None
    if any(k.endswith((".setter", ".deleter")) for k in kinds):
        refuse(fn, qualname, "the getter's docstring is the property's")
        return None
    text = require(fn, qualname, docstring(fn, shared))
    if kinds == ["property"]:
        return text
    if kinds == ["classmethod"]:
        return with_signature(f"{fn.name}({parameter_list(fn, drop_first=True)})", text)
    if kinds:
        raise StubError(fn, f"{qualname}: cannot document a member decorated with {', '.join(kinds)}")
    if fn.name.startswith("__") and fn.name != "__init__":
        return text
    return with_signature(f"{fn.name}({parameter_list(fn, drop_first=False)})", text)


class Docs:
    """Qualified name (the module: "module") -> docstring, in the stub's order, with the
    node that documents each."""

    def __init__(self) -> None:
        self.texts: dict[str, str] = {}
        self.nodes: dict[str, ast.AST] = {}

    def add(self, node: ast.AST, qualname: str, text: str) -> None:
        if qualname in self.texts:
            raise StubError(node, f"{qualname} is documented twice")
        name = constant_name(qualname)
        for other in self.texts:
            if constant_name(other) == name:
                raise StubError(node, f"{qualname} and {other} would both be {name}")
        self.texts[qualname] = text
        self.nodes[qualname] = node


def class_texts(cls: ast.ClassDef, out: Docs, shared: SharedTexts) -> None:
    members = Docs()
    init = None
    for item in cls.body:
        if isinstance(item, ast.ClassDef):
            raise StubError(item, f"{cls.name}.{item.name}: the module has no nested classes")
        if not isinstance(item, ast.FunctionDef):
            continue
        text = member_text(cls.name, item, shared)
        if text is None:
            continue
        members.add(item, f"{cls.name}.{item.name}", text)
        if item.name == "__init__":
            init = item
    text = require(cls, cls.name, docstring(cls, shared))
    if init is not None:
        text = with_signature(f"{cls.name}({parameter_list(init, drop_first=True)})", text)
    out.add(cls, cls.name, text)
    for qualname, text in members.texts.items():
        out.add(members.nodes[qualname], qualname, text)


def private_definition(node: ast.AST) -> None:
    """A private class or function (the binding layer's base classes) documents nothing."""
    for inner in ast.walk(node):
        if isinstance(inner, (ast.ClassDef, ast.FunctionDef)):
            refuse(inner, inner.name, "it is not part of the module")


def stray_texts(tree: ast.Module) -> None:
    """A string statement anywhere but first in a module, class or function is no docstring."""
    for node in ast.walk(tree):
        for i, stmt in enumerate(getattr(node, "body", [])):
            first = i == 0 and isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef))
            if not first and isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant):
                if isinstance(stmt.value.value, str):
                    raise StubError(stmt, "a text that is no docstring: a docstring comes first in its body")


def texts(tree: ast.Module, shared: SharedTexts) -> Docs:
    """Every docstring the module carries, the shared texts put in."""
    stray_texts(tree)
    out = Docs()
    out.add(tree, "module", require(tree, "the module", docstring(tree, shared)))
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and node.name.startswith("_"):
            private_definition(node)
        elif isinstance(node, ast.ClassDef):
            class_texts(node, out, shared)
        elif isinstance(node, ast.FunctionDef):
            if node.decorator_list:
                raise StubError(node, f"{node.name}: cannot document a decorated module function")
            text = require(node, node.name, docstring(node, shared))
            head = f"{node.name}({parameter_list(node, drop_first=False)})"
            out.add(node, node.name, with_signature(head, text))
        elif isinstance(node, ast.AsyncFunctionDef):
            raise StubError(node, f"{node.name}: the module has no coroutines")
    shared.check_all_used()
    return out


# --- the outputs ---------------------------------------------------------------------------


def check_declarations(docs: Docs, declarations: Path) -> None:
    """Every documented name has its constant declared, and every declared one a text."""
    declared: dict[str, int] = {}
    for number, line in enumerate(declarations.read_text(encoding="utf-8").split("\n"), start=1):
        for match in DECLARED.finditer(line.split("//")[0]):
            declared[match["name"]] = number
    for qualname, node in docs.nodes.items():
        if constant_name(qualname) not in declared:
            raise StubError(node, f"{qualname} has no constant {constant_name(qualname)} in {declarations.name}")
    documented = {constant_name(qualname) for qualname in docs.texts}
    for name, number in declared.items():
        if name not in documented:
            raise StubError(number, f"{name} is declared, but the stub documents nothing of that name", declarations)


def c_literal(line: str) -> str:
    out = []
    for byte in line.encode():
        char = chr(byte)
        if char in '\\"':
            out.append("\\" + char)
        elif char == "\n":
            out.append("\\n")
        elif 0x20 <= byte < 0x7F:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def definitions(stub_name: str, docs: Docs) -> str:
    out = [
        f"// Generated by tools/stub_docs.py from {stub_name}: edit the docstrings there.",
        f'#include "{DECLARATIONS_INCLUDE}"',
        "",
        "namespace quorvane::python::docs {",
    ]
    for qualname, text in docs.texts.items():
        lines = text.split("\n")
        literals = [c_literal(line + "\n") for line in lines[:-1]]
        if lines[-1]:
            literals.append(c_literal(lines[-1]))
        out += ["", f"// {qualname}", f"const char {constant_name(qualname)}[] ="]
        out += [f"    {literal}" for literal in literals[:-1]] + [f"    {literals[-1]};"]
    out += ["", "}  // namespace quorvane::python::docs", ""]
    return "\n".join(out)


def installed_stub(source: str, shared: SharedTexts) -> str:
    """The stub without its shared texts (and the comments and blank lines just above
    them), every reference replaced by its text."""
    lines = source.split("\n")
    if shared.first_line is not None:
        cut = shared.first_line - 1
        while cut > 0 and (not lines[cut - 1].strip() or lines[cut - 1].lstrip().startswith("#")):
            cut -= 1
        lines = lines[:cut]
    return "\n".join(shared.expand(lines, 1)).rstrip("\n") + "\n"


def outputs(stub: Path, declarations: Path) -> tuple[str, str]:
    """The text of docs.cpp and that of the stub to install."""
    source = stub.read_text(encoding="utf-8")
    tree = ast.parse(source, filename=str(stub))
    shared = SharedTexts(tree)
    docs = texts(tree, shared)
    check_declarations(docs, declarations)
    return definitions(stub.name, docs), installed_stub(source, shared)


def write(target: Path, text: str) -> Path:
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + ".partial")
    partial.write_text(text, encoding="utf-8")
    return partial


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print(f"usage: {argv[0]} STUB DECLARATIONS DEFINITIONS INSTALLED_STUB", file=sys.stderr)
        return 2
    stub, declarations, targets = Path(argv[1]), Path(argv[2]), (Path(argv[3]), Path(argv[4]))
    try:
        made = outputs(stub, declarations)
    except StubError as e:
        print(f"{e.source or stub}:{e}", file=sys.stderr)
        return 1
    except SyntaxError as e:
        print(f"{stub}:{e.lineno}: {e.msg}", file=sys.stderr)
        return 1
    partials = [write(target, text) for target, text in zip(targets, made)]
    for partial, target in zip(partials, targets):
        os.replace(partial, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
