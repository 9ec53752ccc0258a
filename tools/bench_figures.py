"""Puts the figures of a full benchmark run into README.md and
docs/developing.md: the summary table of every interpreter, and the
instructions per call on CPython 3.12, each between its markers

    <!-- figures: summary -->  ...  <!-- figures: end -->
    <!-- figures: instructions 3.12 -->  ...  <!-- figures: end -->

with the commit the run measured and its duration, as the run printed them.

    bench/run > bench.log        # every interpreter (the root's too)
    python3 tools/bench_figures.py bench.log

The text around the tables, which reads the figures, stays as it is.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FILES = (ROOT / "README.md", ROOT / "docs" / "developing.md")
FORMS = ("f(2, 3)", "f(x=2, y=3)", "f(2, y=3)", 'f(1, "a") caught')


class FiguresError(Exception):
    pass


def read_run(text):
    """The commit, the duration, the summary rows and the 3.12 table of a
    run's output."""
    commit = re.search(r"^commit (\S+)$", text, re.M)
    finished = re.search(r"^bench/run finished in (\d+) s$", text, re.M)
    if not commit or not finished:
        raise FiguresError("not the output of a whole bench/run: no commit or no end line")
    if "+changes" in commit.group(1):
        raise FiguresError("the run measured a tree with changes beside commit %s" % commit.group(1))
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("summary: "))
    summary = []
    for line in lines[start + 2 :]:
        if not line.strip() or not re.match(r"3\.\d+", line):
            break
        cells = [cell.strip() for cell in line.split("|")]
        summary.append(cells)
    title = next((i for i, line in enumerate(lines) if re.fullmatch(r"CPython 3\.12\.\d+", line)), None)
    if title is None:
        raise FiguresError("the run has no CPython 3.12 report")
    table_start = next(i for i in range(title, len(lines)) if lines[i].startswith("instructions per call"))
    table = []
    for line in lines[table_start + 2 :]:
        if not line.strip():
            break
        table.append([cell.strip() for cell in line.split("|")])
    return commit.group(1), int(finished.group(1)), lines[title], summary, table


def summary_table(commit, seconds, summary):
    head = "| CPython | " + " | ".join(FORMS) + ' | f(1, "a") against the floor of 61c2b5a | import (time/instr) |'
    rows = [
        "A full run at commit %s (`bench/run`, %d s; time ratio / instruction ratio of `orlask.sum` to the"
        " floor, the Python `def`'s time ratio, and the failing call against the floor as it was at 61c2b5a,"
        " as its summary prints them):" % (commit, seconds),
        "",
        head,
        "|---|" + "---|" * (len(FORMS) + 2),
    ]
    for cells in summary:
        version, forms, old_floor, imported = cells[0], cells[1:5], cells[5], cells[6]
        shown = [re.sub(r"\s+def\s+", ", def ", cell) for cell in forms]
        rows.append("| %s | %s | %s | %s |" % (version, " | ".join(shown), old_floor, imported))
    return rows


def instructions_table(title, table):
    rows = [
        "Instructions per call on %s (×floor):" % title,
        "",
        "| candidate | " + " | ".join(FORMS) + " |",
        "|---|" + "---|" * len(FORMS),
    ]
    for cells in table:
        name, values = cells[0], cells[1 : 1 + len(FORMS)]
        shown = []
        for value in values:
            match = re.fullmatch(r"(\d+)\s+x\s*([\d.]+)", value)
            if not match:
                shown.append("–")
            elif name == "floor":
                shown.append(match.group(1))
            else:
                shown.append("%s (%s)" % match.groups())
        rows.append("| %s | %s |" % (name, " | ".join(shown)))
    return rows


def replace_between(text, marker, rows):
    pattern = re.compile(r"(<!-- figures: %s -->\n).*?(<!-- figures: end -->)" % re.escape(marker), re.S)
    if not pattern.search(text):
        return text, False
    return pattern.sub(lambda m: m.group(1) + "\n".join(rows) + "\n" + m.group(2), text, count=1), True


def main(argv):
    if len(argv) != 2:
        raise FiguresError("usage: tools/bench_figures.py BENCH_LOG")
    commit, seconds, title, summary, table = read_run(Path(argv[1]).read_text())
    if len(summary) < 9:
        raise FiguresError("the summary has %d rows, not one per interpreter (3.8-3.15, 3.13t)" % len(summary))
    blocks = {"summary": summary_table(commit, seconds, summary), "instructions 3.12": instructions_table(title, table)}
    for path in FILES:
        text = path.read_text()
        changed = False
        for marker, rows in blocks.items():
            text, found = replace_between(text, marker, rows)
            changed = changed or found
        if changed:
            path.write_text(text)
            print("%s: the figures of commit %s" % (path.relative_to(ROOT), commit))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except FiguresError as error:
        print("tools/bench_figures.py: %s" % error, file=sys.stderr)
        sys.exit(1)
