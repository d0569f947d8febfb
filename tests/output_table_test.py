#!/usr/bin/python3
"""Checks that the shorter tables of what happens to OUTPUT, in the README,
docs/output-safety.md and the manual, agree with the table in the comment at
the top of the source file that holds it.

Usage: output_table_test.py SOURCE DOCUMENT...
A DOCUMENT ending in .md gives its Markdown tables whose first column is
OUTPUT; a manual page gives the .TP entries of its "What happens to OUTPUT",
in both the Windows text (.ie \\nW) and the other one.

Each row is matched to its source row by the kind of OUTPUT it names, and
each of its cells is read as a few phrases of a small vocabulary. A row
agrees when:
  - its commit names no route and no step that the source row does not,
    and names the source row's first route;
  - after a failure or a signal it leaves nothing the source row does not
    give, and at least the first thing it gives;
  - after a power cut it leaves exactly what the source row gives.
A document may say more in other words (the system calls, the file systems),
but only what the vocabulary names is compared. A clause about a hidden name
is about what is left beside OUTPUT, not OUTPUT itself, and is not read.
Every table must have one row for each kind of OUTPUT in the source."""

import re
import sys

# The kinds of OUTPUT, by the words that name each one in every table.
TARGETS = {
    "standard output": r"\bstandard output\b",
    "a new name": r"\ba new name\b",
    "a file with one link": r"\bone link\b",
    "any other file": r"\bany other\b",
}
# How the commit puts the BMP at OUTPUT (Windows' ReplaceFileW puts the new
# file in the old one's place, as a rename does).
ROUTES = {
    "written as it stands": r"\bwritten as it stands\b",
    "linked in": r"\blinked in\b",
    "renamed over": r"\brenamed over\b|\b(in|takes) (its|the old one's) place\b",
    "copied into": r"\bcopied in(to)?\b",
}
# What the commit does on the way; "not synced" says nothing.
STEPS = {
    "synced": r"(?<!not )\b(synced|flushed)\b",
    "locked": r"\block\b|\bLockFileEx\b",
}
# What OUTPUT can be left holding.
OUTCOMES = {
    "the old file": r"\bold\b",
    "the new file": r"\bnew\b|\bwhole\b",
    "no file": r"\bno (file|name)\b|\babsent\b|\bnone\b",
    "empty": r"\bempt(y|ies|ied)\b",
    "cut short": r"\bcut short\b",
    "a mix": r"\bmix\b",
    "what was written": r"\bwhat was written\b",
}
HIDDEN = r"\bhidden\b"
COLUMNS = ["OUTPUT", "commit", "a failure or a signal before or during it", "a power cut"]


def terms(vocabulary, text):
    """The vocabulary's phrases in `text`, in the order they first appear."""
    found = []
    for name, pattern in vocabulary.items():
        match = re.search(pattern, text, re.IGNORECASE)
        if match:
            found.append((match.start(), name))
    return [name for _, name in sorted(found)]


def outcomes(clauses):
    found = []
    for clause in clauses:
        if not re.search(HIDDEN, clause, re.IGNORECASE):
            found += [name for name in terms(OUTCOMES, clause) if name not in found]
    return found


class Row:
    def __init__(self, target, commit, failure, power):
        self.target = target
        self.routes = terms(ROUTES, commit)
        self.steps = terms(STEPS, commit)
        self.failure = outcomes(failure)
        self.power = outcomes(power)

    def kind(self):
        kinds = [kind for kind, pattern in TARGETS.items()
                 if re.search(pattern, self.target, re.IGNORECASE)]
        return kinds[0] if len(kinds) == 1 else kinds


def short(text):
    return text if len(text) <= 60 else text[:57] + "..."


def source_rows(path):
    """The rows of the comment table beginning `//   OUTPUT   commit`. Its
    columns start where the header's words do; a cell goes on over the lines
    below it, and a row begins on a line where some column has words after a
    line where it had none."""
    lines = open(path, encoding="utf-8").read().split("\n")
    starts = [i for i, line in enumerate(lines) if re.match(r"//\s+OUTPUT\s+commit\b", line)]
    if len(starts) != 1:
        sys.exit(f"{path}: {len(starts)} tables beginning '//   OUTPUT   commit', not one")
    header = lines[starts[0]]
    columns = [header.index(word) for word in ("OUTPUT", "commit", "a failure", "a power cut")]
    rows = []
    previous = [""] * 4
    for number, line in enumerate(lines[starts[0]:], starts[0] + 1):
        if not line.startswith("//") or not line[2:].strip():
            break
        for column in columns[1:]:
            if len(line) > column and line[column - 1] != " ":
                sys.exit(f"{path}:{number}: words cross into the column at {column + 1}")
        cells = [line[a:b].strip() for a, b in zip(columns, columns[1:] + [len(line)])]
        if any(cell and not before for cell, before in zip(cells, previous)):
            rows.append([[] for _ in columns])
        for cell, lines_of_cell in zip(cells, rows[-1]):
            if cell:
                lines_of_cell.append(cell)
        previous = cells
    rows = [[" ".join(cell) for cell in row] for row in rows]
    if rows[0] != COLUMNS:
        sys.exit(f"{path}: the table's columns are {rows[0]}, not {COLUMNS}")
    return [Row(target, commit, clauses(failure), clauses(power))
            for target, commit, failure, power in rows[1:]]


def clauses(text):
    return [] if text.strip() == "-" else [part for part in re.split(r";|\.\s", text) if part]


def markdown_tables(path):
    """Each table whose first header cell is OUTPUT, named by its heading."""
    tables = {}
    heading = ""
    rows = None
    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if not line.startswith("|"):
            rows = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if rows is None:
            if cells[0] == "OUTPUT":
                if len(cells) != 4:
                    sys.exit(f"{path}: the table under '{heading}' has {len(cells)} columns, not 4")
                rows = tables[f"the table under '{heading}'"] = []
        elif not set("".join(cells)) <= set("-: "):
            rows.append(Row(cells[0], cells[1], clauses(cells[2]), clauses(cells[3])))
    return tables


def roff_text(line):
    """A line of the manual as text: a font request's words, escapes undone."""
    match = re.match(r"\.(B|I|BR|IR|RB|RI|BI|IB)\s+(.*)", line)
    if match:
        words = re.findall(r'"([^"]*)"|(\S+)', match.group(2))
        words = [quoted or bare for quoted, bare in words]
        line = ("" if len(match.group(1)) == 2 else " ").join(words)
    elif line.startswith("."):
        return ""
    return re.sub(r"\\(.)", lambda escape: "\\" if escape.group(1) == "e" else escape.group(1), line)


# A clause of the manual tells an outcome when it names what happened and
# what that leaves.
FAILURE = r"\bfailure\b|\bsignal\b|\bCtrl-C\b|\bCtrl-Break\b|\bclosed window\b|\bkill\b|" \
          r"\bTerminateProcess\b|\bwrite (error|fails)\b"
POWER_CUT = r"\bpower cut\b"
LEAVES = r"\b(leaves?|waits?|empties)\b"


def manual_entry(target, body):
    commit, failure, power = [], [], []
    for clause in re.split(r";|\.\s", " ".join(body)):
        tells = re.search(LEAVES, clause, re.IGNORECASE)
        after_failure = tells and re.search(FAILURE, clause, re.IGNORECASE)
        after_power_cut = tells and re.search(POWER_CUT, clause, re.IGNORECASE)
        if after_failure:
            failure.append(clause)
        if after_power_cut:
            power.append(clause)
        if not after_failure and not after_power_cut:
            commit.append(clause)
    return Row(target, " ".join(commit), failure, power)


def manual_tables(path):
    """The .TP entries of "What happens to OUTPUT", in the Windows text and
    in the other; an entry's tag is its OUTPUT, its paragraph the rest."""
    text = open(path, encoding="utf-8").read()
    section = re.search(r'^\.SS "What happens to OUTPUT"\n(.*?)^\.S[SH] ', text, re.M | re.S)
    if not section:
        sys.exit(f'{path}: no section "What happens to OUTPUT"')
    variants = re.fullmatch(r"\.ie \\nW \\\{\\\n(.*?)^\.\\\}\n\.el \\\{\\\n(.*?)^\.\\\}\n(.*)",
                            section.group(1), re.M | re.S)
    if not variants:
        sys.exit(f"{path}: the section has not a Windows text (.ie \\nW) and another (.el)")
    tables = {}
    for name, variant in (("the Windows text", variants.group(1)),
                          ("the text for other systems", variants.group(2))):
        rows = tables[f"the .TP entries of {name}"] = []
        entry = None
        for line in variant.split("\n"):
            if re.match(r"\.(TP|PP|P|LP)\b", line):
                if entry:
                    rows.append(manual_entry(*entry))
                entry = [None, []] if line.startswith(".TP") else None
            elif entry and entry[0] is None:
                entry[0] = roff_text(line)
            elif entry:
                entry[1].append(roff_text(line))
        if entry:
            rows.append(manual_entry(*entry))
    return tables


def disagreements(row, source):
    """How `row` says what `source` does not, or leaves out what it must say."""
    found = []
    for aspect, said, given in (("commit", row.routes, source.routes),
                                ("commit", row.steps, source.steps),
                                ("failure or signal", row.failure, source.failure),
                                ("power cut", row.power, source.power)):
        for term in said:
            if term not in given:
                found.append(f"its {aspect} says '{term}', which the source does not give "
                             f"(it gives {given or 'nothing'})")
    if source.routes and source.routes[0] not in row.routes:
        found.append(f"its commit does not say '{source.routes[0]}'")
    if source.failure and source.failure[0] not in row.failure:
        found.append(f"its failure or signal does not say '{source.failure[0]}'")
    for term in source.power:
        if term not in row.power:
            found.append(f"its power cut does not say '{term}'")
    return found


def main(source_path, documents):
    problems = []
    sources = {}
    for row in source_rows(source_path):
        kind = row.kind()
        if not isinstance(kind, str):
            sys.exit(f"{source_path}: the row '{short(row.target)}' names "
                     f"{kind or 'none'} of the kinds of OUTPUT {list(TARGETS)}, not one")
        if kind in sources:
            sys.exit(f"{source_path}: two rows for '{kind}'")
        sources[kind] = row
    if set(sources) != set(TARGETS):
        sys.exit(f"{source_path}: no row for {sorted(set(TARGETS) - set(sources))}")
    checked = 0
    for path in documents:
        tables = markdown_tables(path) if path.endswith(".md") else manual_tables(path)
        if not tables:
            problems.append(f"{path}: no table of OUTPUT")
        for table, rows in tables.items():
            seen = set()
            for row in rows:
                where = f"{path}, {table}, row '{short(row.target)}'"
                kind = row.kind()
                if not isinstance(kind, str):
                    problems.append(f"{where}: names {kind or 'none'} of the kinds of OUTPUT "
                                    f"{list(TARGETS)}, not one")
                    continue
                if kind in seen:
                    problems.append(f"{where}: a second row for '{kind}'")
                seen.add(kind)
                problems += [f"{where}: {problem}" for problem in disagreements(row, sources[kind])]
                checked += 1
            for kind in TARGETS:
                if kind not in seen:
                    problems.append(f"{path}, {table}: no row for '{kind}'")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} disagreement(s) with the table in {source_path}")
        return 1
    print(f"{checked} rows agree with the table in {source_path}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
