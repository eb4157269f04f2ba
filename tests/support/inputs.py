"""What each route reads from a request, found in the server's sources: query parameters, headers, body members.

A route's handler is followed through the functions that it names, a few calls deep, and every described record that
they decode gives its members. This overshoots a little (a helper shared by several routes lends them all its inputs),
which costs requests and nothing else; a route added later is covered as soon as it is registered.
"""

import re
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

SOURCES = Path(__file__).parents[2] / "server/internal/app"
DEPTH = 3  # calls followed from a handler; deeper lie the shared helpers of the core

_REGISTRATION = re.compile(r'\.add\(\s*"([A-Z]+ /[^"]*)"\s*,(.*?)\);', re.S)
_DEFINITION = re.compile(r"^[A-Za-z][\w:<>,*& ]*?\b(\w+)\([^;{}]*?\)(?:\s*const)?\s*(?:->[^{;]*)?\{", re.M)
_RECORD = re.compile(r"BOOST_DESCRIBE_STRUCT\(\s*(\w+)\s*,\s*\(([^)]*)\)\s*,\s*\(([^)]*)\)\s*\)")
_DECODED = re.compile(r"\b\w*[Dd]ecode\w*<(?:\w+::)*(\w+)>")
_QUERY = re.compile(r'\b(?:query|hasQuery)\("(\w+)"\)')
_HEADER = re.compile(r'\bheader\("([\w-]+)"\)')
_FORM_FIELD = re.compile(r'\b(?:formValue\([^;]*?|value\()"(\w+)"\)')
_LAMBDA = re.compile(r"\bauto\s+(\w+)\s*=\s*\[[^\]]*\]\s*\([^)]*\)[^{;]*\{")
_BOUND = re.compile(r"constexpr\s+(?:size_t|int|int64_t|auto)\s+(kMax\w*(?:Bytes|Characters|Length))\s*=\s*([\d']+);")
_IDENTIFIER = re.compile(r"\b[A-Za-z_]\w*\b")
_CALL = re.compile(r"(?<![.>])\b([A-Za-z_]\w*)\s*\(")


@dataclass
class Inputs:
    query: set = field(default_factory=set)
    headers: set = field(default_factory=set)
    members: set = field(default_factory=set)  # of a JSON body
    form_fields: set = field(default_factory=set)  # of a multipart body
    bounds: set = field(default_factory=set)  # limits on the length of texts that the handler may apply


def _body(text, opening):
    depth = 0
    for index in range(opening, len(text)):
        depth += {"{": 1, "}": -1}.get(text[index], 0)
        if depth == 0:
            return text[opening : index + 1]
    return text[opening:]


@cache
def _sources():
    """Path to text, of every source file."""
    return {path: path.read_text() for path in sorted(SOURCES.rglob("*.cpp")) + sorted(SOURCES.rglob("*.h"))}


@cache
def _functions():
    """Function name to (file, body) of every definition of that name, and the lambdas kept in named variables."""
    functions, lambdas = {}, {}
    for path, text in _sources().items():
        for match in _DEFINITION.finditer(text):
            functions.setdefault(match[1], []).append((path, _body(text, match.end() - 1)))
        for match in _LAMBDA.finditer(text):
            lambdas.setdefault(match[1], []).append((path, _body(text, match.end() - 1)))
    return functions, lambdas


@cache
def _records():
    """Record name to its JSON keys, bases included. Records of the same name in different files are merged."""
    described = {}
    for match in _RECORD.finditer("\n".join(_sources().values())):
        bases = [base.strip() for base in match[2].split(",") if base.strip()]
        members = [member.strip().rstrip("_") for member in match[3].split(",") if member.strip()]
        entry = described.setdefault(match[1], (set(), set()))
        entry[0].update(bases)
        entry[1].update(members)

    def keys(name, seen=()):
        if name not in described or name in seen:
            return set()
        bases, members = described[name]
        return members.union(*(keys(base, (*seen, name)) for base in bases))

    return {name: keys(name) for name in described}


def _reached(path, seed):
    """The seed's text and that of the functions it names, as C++ would find them: a file's own first."""
    functions, lambdas = _functions()
    frontier = [(path, seed)] + [entry for name in _IDENTIFIER.findall(seed) for entry in lambdas.get(name, [])]
    reached, seen = list(frontier), set()
    for _ in range(DEPTH):
        called = set()
        for where, text in frontier:
            # A handler is named bare where it is registered; further on, only calls count.
            names = _IDENTIFIER.findall(text) if text is seed else _CALL.findall(text)
            for name in set(names) & functions.keys():
                local = [entry for entry in functions[name] if entry[0] == where]
                called.update((name, entry[0]) for entry in local or functions[name])
        called -= seen
        seen |= called
        frontier = [entry for name, where in called for entry in functions[name] if entry[0] == where]
        reached += frontier
    return "\n".join(text for _, text in reached)


@cache
def _bounds():
    """The name of each limit on a text's length to its values (a name may mean different limits in two files)."""
    bounds = {}
    for text in _sources().values():
        for name, value in _BOUND.findall(text):
            bounds.setdefault(name, set()).add(int(value.replace("'", "")))
    return bounds


@cache
def route_inputs():
    """(method, pattern) to the Inputs of its handler."""
    records = _records()
    found = {}
    for source, text in _sources().items():
        for match in _REGISTRATION.finditer(text):
            method, path = match[1].split(" ", 1)
            _collect(found.setdefault((method, path), Inputs()), _reached(source, match[2]), records)
    return found


def _collect(inputs, code, records):
    for name in set(_IDENTIFIER.findall(code)) & _bounds().keys():
        inputs.bounds |= _bounds()[name]
    inputs.query.update(_QUERY.findall(code))
    if "limitParam(" in code:
        inputs.query.add("limit")
    inputs.headers.update(_HEADER.findall(code))
    for record in _DECODED.findall(code):
        inputs.members |= records.get(record, set())
    if "readForm(" in code:
        inputs.form_fields.update(_FORM_FIELD.findall(code))
