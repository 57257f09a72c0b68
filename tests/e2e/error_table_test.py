"""The error table of docs/wire-format.md against the sources: every first
line that the HTTP service, the library and the inspector can answer with
is a row of the table, with the status the code gives it.

The first lines are found where they are written: the literal texts handed
to the refusal helpers together with their status, the parser failures'
code prefixes, and the messages of the two error-code categories with the
statuses that the answer table of the HTTP service maps them to.
"""

import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "wire-format.md"
SOURCES = [ROOT / "platform" / "server_framework" / "src", ROOT / "in_veltra" / "src"]

# "<code>: " at the start of a first line; codes are lower_snake words.
FIRST_LINE = r"[a-z]+(?:_[a-z]+)*: (?:[^\"\\]|\\.)*"


def unescaped(literal):
    """The text of a C++ string literal's body (only \\" and \\\\ occur)."""
    return literal.replace('\\"', '"').replace("\\\\", "\\")


def table_rows():
    """(status, first line) of each row of the error table."""
    text = GUIDE.read_text(encoding="utf-8")
    section = text[text.index("## Error answers"):]
    rows = []
    for line in section.splitlines():
        m = re.match(r"\|\s*(\d{3})\s*\|\s*`([^`]+)`\s*\|", line)
        if m:
            rows.append((int(m.group(1)), m.group(2)))
    return rows


def source_texts():
    for root in SOURCES:
        for path in sorted(root.rglob("*")):
            if path.suffix in (".cpp", ".ipp", ".hpp") and "test" not in path.parts:
                yield path, path.read_text(encoding="utf-8")


def written_first_lines():
    """(status or None, literal start of a first line, where) as written in
    the sources."""
    found = []
    for path, text in source_texts():
        where = path.relative_to(ROOT)
        # refuse(413, "payload_too_large: ..."), text_answer(404, "not_found: ..."),
        # answer(503, "text/plain", "service_busy: " ...
        for m in re.finditer(r"\b(\d{3}),\s*(?:\"text/plain\",\s*)?\"(" + FIRST_LINE + r")\"", text):
            found.append((int(m.group(1)), unescaped(m.group(2)), where))
        # The parser's failures: status = 431; text = "header_too_large: ";
        for m in re.finditer(r"status = (\d{3});\s*text = \"(" + FIRST_LINE + r")\"", text):
            found.append((int(m.group(1)), unescaped(m.group(2)), where))
        for m in re.finditer(r"unsigned status = (\d{3});\s*std::string text = \"(" + FIRST_LINE + r")\"", text):
            found.append((int(m.group(1)), unescaped(m.group(2)), where))
        # {500, "unknown_error: " + ec.message()} in the answer table.
        for m in re.finditer(r"\{(\d{3}), \"(" + FIRST_LINE + r")\"", text):
            found.append((int(m.group(1)), unescaped(m.group(2)), where))
    return found


def category_first_lines():
    """(status, "code: message") of every code of the two error categories,
    with the status the HTTP service's answer table gives it."""
    categories = (ROOT / "platform" / "server_framework" / "src" / "error_code.cpp").read_text(encoding="utf-8")
    messages = dict(re.findall(r"case error_code::code::(\w+): return \"([^\"]+)\";", categories))
    rules = (ROOT / "platform" / "server_framework" / "src" / "detail" / "HttpRules.cpp").read_text(encoding="utf-8")
    table = rules[rules.index("ErrorAnswer answer_for("):]
    statuses = {}
    pending = []
    for m in re.finditer(r"case (?:worker|broker)::code::(\w+):(?: return \{(\d{3}),)?", table):
        pending.append(m.group(1))
        if m.group(2):
            for name in pending:
                statuses[name] = int(m.group(2))
            pending = []
    lines = []
    for name, message in messages.items():
        if name == "success":
            continue
        # The category's message text, not the name-mapping switch below it.
        if message == name:
            continue
        lines.append((statuses.get(name), f"{name}: {message}"))
    return lines


class ErrorTableTest(unittest.TestCase):
    def setUp(self):
        self.rows = table_rows()
        self.assertGreater(len(self.rows), 20, "the error table was not found in docs/wire-format.md")

    def assert_in_table(self, status, first_line, where):
        # A literal may be only the start of a first line ("bad_request: "
        # followed by the parser's text): it matches the row whose text
        # begins with it, or whose "<...>" placeholder stands for the rest.
        matches = []
        for row_status, row in self.rows:
            fixed = row.split("<", 1)[0]
            if row == first_line or (first_line.startswith(fixed) and "<" in row) or \
                    (row.startswith(first_line) and first_line.endswith(": ")):
                matches.append(row_status)
        self.assertTrue(matches, f"{first_line!r} ({where}) is not in the error table of docs/wire-format.md")
        if status is not None:
            self.assertIn(status, matches, f"{first_line!r} ({where}) is answered {status}, the table says {matches}")

    def test_every_written_first_line_is_in_the_table(self):
        found = written_first_lines()
        self.assertGreater(len(found), 15, "the sources' first lines were not found: has the code moved?")
        for status, first_line, where in found:
            with self.subTest(first_line=first_line, where=str(where)):
                self.assert_in_table(status, first_line, where)

    def test_every_error_code_is_in_the_table(self):
        lines = category_first_lines()
        self.assertGreaterEqual(len(lines), 10)
        for status, first_line in lines:
            with self.subTest(first_line=first_line):
                self.assert_in_table(status, first_line, "error_code.cpp")

    def test_the_table_is_the_only_one(self):
        readme = (ROOT / "README.md").read_text(encoding="utf-8")
        self.assertNotIn("| `invalid_json` |", readme, "README.md has an error table of its own")


if __name__ == "__main__":
    unittest.main()
