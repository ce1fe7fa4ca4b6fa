#!/usr/bin/env bash
# Fails on the co_await forms that GCC 12 miscompiles (see core/TaskHandle.hpp):
# - a co_await full-expression that builds a capturing lambda or an aggregate as a temporary (the
#   temporary is destroyed twice);
# - a co_await in the condition of an `if`, `while` or `for`, or of a `do ... while`, negated or not
#   (`if (!co_await ...)` crashes at -O2); a declaration in the condition (`if (auto x = co_await
#   ...)`) and an if's init-statement are allowed.
# Name the value first.
#   scripts/check-coawait.sh [files...]   (default: every C++ source of the project)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import pathlib, re, sys

roots = ["core", "detection", "hardware_interfaces", "calibration", "guiding", "session_log", "session",
         "Simulation", "zwo", "Tessarune", "tests", "bench"]
files = [pathlib.Path(f) for f in sys.argv[1:]] or sorted(
    p for r in roots if pathlib.Path(r).is_dir() for p in pathlib.Path(r).rglob("*") if p.suffix in (".hpp", ".cpp", ".h"))

def strip(text):
    # Blanks comments and literals, keeping line breaks so that line numbers stay right.
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i); j = n if j < 0 else j
            out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2); j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j])); i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # not a digit separator
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c); i = j + 1
        else:
            out.append(c); i += 1
    return "".join(out)

sources = {f: strip(f.read_text(errors="replace")) for f in files}

# Aggregates: structs and classes of the project that declare no constructor and no base.
aggregates = set()
for text in sources.values():
    for m in re.finditer(r"\b(?:struct|class)\s+(\w+)\s*(?:final\s*)?\{", text):
        name, depth, j = m.group(1), 1, m.end()
        while j < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[j], 0); j += 1
        body = text[m.end():j]
        if not re.search(r"(?<![~\w])" + name + r"\s*\(", body) and not re.search(r"\bprivate\s*:", body):
            aggregates.add(name)

def full_expression(text, start):
    depth, j = 0, start
    while j < len(text):
        c = text[j]
        if c in "([{": depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0: break
        elif c in ";," and depth == 0: break
        j += 1
    return text[start:j]

lambda_re = re.compile(r"(?<![\w\)\]\s])\s*\[([^\[\]]*\S[^\[\]]*)\]\s*(?:\(|\{|mutable\b|->)")
failures = []
for f, text in sources.items():
    for m in re.finditer(r"\bco_await\b", text):
        expr = full_expression(text, m.end())
        line = text.count("\n", 0, m.start()) + 1
        for lm in lambda_re.finditer(expr):
            failures.append(f"{f}:{line}: capturing lambda [{lm.group(1).strip()}] built inside a co_await expression")
        for am in re.finditer(r"(?<![\w.>:])(?:\w+::)*(\w+)\s*(?:\{|\()", expr):
            if am.group(1) in aggregates:
                failures.append(f"{f}:{line}: aggregate {am.group(1)} built as a temporary inside a co_await expression")
# The parenthesised condition of if/while/for/switch-free statements, `do ... while` included.
def parenthesised(text, open_at):
    depth, j = 0, open_at
    while j < len(text):
        c = text[j]
        if c == "(": depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0: return text[open_at + 1:j]
        j += 1
    return text[open_at + 1:]

def top_level_split(text, sep):
    parts, depth, start = [], 0, 0
    for j, c in enumerate(text):
        if c in "([{": depth += 1
        elif c in ")]}": depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:j]); start = j + 1
    parts.append(text[start:])
    return parts

# A declaration whose initialiser is awaited: `auto x = co_await`, `const T& x = co_await`, `auto [a, b] = co_await`.
declaration_re = re.compile(r"^\s*(?:const\s+)?(?:[\w:]+(?:<[^;()]*>)?|auto)\s*[&*]*\s*(?:\w+|\[[\w\s,]*\])\s*=\s*co_await\b")
condition_re = re.compile(r"\b(if|while|for)\s*(?:constexpr\s*)?\(")
for f, text in sources.items():
    for m in condition_re.finditer(text):
        inner = parenthesised(text, m.end() - 1)
        if "co_await" not in inner: continue
        parts = top_level_split(inner, ";")
        if m.group(1) == "for":
            if len(parts) != 3: continue  # a range-for: its range is evaluated once, like a declaration
            conditions = [parts[1]]
        elif m.group(1) == "if" and len(parts) == 2:
            conditions = [parts[1]]  # the init-statement is a statement of its own
        else:
            conditions = [parts[-1]]
        for condition in conditions:
            if re.search(r"\bco_await\b", condition) and not declaration_re.match(condition):
                line = text.count("\n", 0, m.start()) + 1
                failures.append(f"{f}:{line}: co_await in the condition of `{m.group(1)}`: await into a named variable first")
for failure in failures:
    print(failure, flush=True)
if failures:
    print(f"{len(failures)} unsafe co_await expression(s): name the value before the co_await", file=sys.stderr)
    sys.exit(1)
PY
