#!/usr/bin/env python3
"""Writes one document of the Windows package, for the reader who opens it
there: UTF-8 with a byte-order mark and CRLF line ends, so that every Windows
editor shows it as written, and every name of another document changed to
where the package holds it.

  readme  README.md as README.txt: what Windows users need, in this order,
          without the build steps
  text    a Markdown document as plain text (docs/format.md -> doc/format.txt)
  copy    a plain text as it is (LICENSE -> LICENSE.txt)
  manual  a manual page as HTML, rendered with the Windows forms of its
          examples (the page's register W set to 1)

Usage: windows_document.py KIND SOURCE TARGET [GROFF]
"""
import os
import re
import subprocess
import sys
import textwrap

# The README's sections that README.txt holds, in its order; of the title's
# own section, the text after its build commands.
README_TITLE = "bitshuf and bytesub"
README_SECTIONS = [
    README_TITLE,
    "What they are for",
    "Windows",
    "Install",
    "Use from cmd.exe",
    "PowerShell",
    "Concatenated ciphertexts",
    "The switches, exactly as the programs read them",
    "Warnings",
    "The key variables",
    "A wrong key",
    "Damaged files",
    "Lost the key?",
    "A damaged file",
    "Exit status",
    "Differences from the DOS programs",
    "Security",
]

PROGRAMS = ("bitshuf", "bytesub", "findkey", "rescue")


class Refusal(Exception):
    pass


def anchor_of(title):
    """The anchor a Markdown renderer gives a heading."""
    slug = re.sub(r"[^\w\- ]", "", title.lower())
    return slug.replace(" ", "-")


def split_sections(lines):
    """[(level, title, body lines)], headings outside code blocks only."""
    sections = [(1, "", [])]
    fenced = False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"(#{1,6}) (.*)", line)
        if heading:
            sections.append((len(heading.group(1)), heading.group(2), []))
        else:
            sections[-1][2].append(line)
    return sections


def package_name(target, source_dir):
    """Where the package holds the document that a link names, or None."""
    path = target.split("#")[0]
    if source_dir == "docs":
        path = "docs/" + path if not path.startswith("../") else path[3:]
    if path == "README.md":
        return "README.txt"
    doc = re.fullmatch(r"docs/([\w-]+)\.md", path)
    if doc:
        return "doc\\" + doc.group(1) + ".txt"
    return None


def convert_prose(text, source_dir, anchors):
    def link(match):
        label, target = match.group(1), match.group(2)
        if re.match(r"https?://", target):
            return f"{label} ({target})"
        if target.startswith("#"):
            if anchors is not None and target[1:] not in anchors:
                raise Refusal(f"the link to {target} leads out of the document")
            return label
        name = package_name(target, source_dir)
        if name is None:
            raise Refusal(f"the link to {target} names a file the package does not hold")
        # A label that is the file's own name becomes the package's name.
        return name if label.strip("`") == target.split("#")[0] else f"{label} ({name})"

    text = re.sub(r"\[([^\]]+)\]\(([^)\s]+)\)", link, text)
    for program in PROGRAMS:
        text = re.sub(rf"\bman {program}\b", rf"doc\\{program}.html", text)
        text = text.replace(f"`{program}(1)`", f"doc\\{program}.html")
    text = text.replace("**", "")
    return re.sub(r"`([^`]*)`", r"\1", text)


def for_windows(text):
    """The text without what holds for Linux alone (<!-- linux --> to
    <!-- /linux -->), with what holds for Windows alone (<!-- windows ... -->,
    hidden elsewhere) shown."""
    text = re.sub(r"<!-- linux -->.*?<!-- /linux -->", "", text, flags=re.S)
    return re.sub(r"<!-- windows\n(.*?)-->", r"\1", text, flags=re.S)


def table_cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def convert_table(rows, source_dir, anchors):
    """A Markdown table as text: aligned columns where they fit in 79
    characters, else each row as its first cell with the others below it."""
    cells = [
        [convert_prose(cell, source_dir, anchors) for cell in table_cells(row)]
        for row in rows
        if not re.fullmatch(r"\|?[\s:|-]+\|?", row.strip())
    ]
    header, body = cells[0], cells[1:]
    widths = [max(len(row[i]) for row in cells if i < len(row)) for i in range(len(header))]
    if sum(widths) + 2 * (len(widths) - 1) <= 79:
        lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                 for row in cells]
        return [lines[0], "  ".join("-" * width for width in widths)] + lines[1:] + [""]
    out = []
    for row in body:
        # A number says little alone: "status 1".
        out.append(f"{header[0]} {row[0]}" if row[0].isdigit() else row[0])
        for name, cell in zip(header[1:], row[1:]):
            said = f"{name}: {cell}" if len(header) > 2 else cell
            out.extend(textwrap.wrap(said, 79, initial_indent="    ", subsequent_indent="    "))
        out.append("")
    return out


def convert_markdown(lines, source_dir, anchors, prompt=None):
    """Markdown lines as plain text: headings underlined, code indented,
    tables as text."""
    out = []
    prose = []
    table = []
    fenced = False

    def flush():
        if prose:
            out.extend(convert_prose("\n".join(prose), source_dir, anchors).split("\n"))
            prose.clear()
        if table:
            out.extend(convert_table(table, source_dir, anchors))
            table.clear()

    for line in lines:
        stripped = line.lstrip()
        if not fenced and stripped.startswith("|"):
            if prose:
                out.extend(convert_prose("\n".join(prose), source_dir, anchors).split("\n"))
                prose.clear()
            table.append(line)
            continue
        if table:
            flush()
        if stripped.startswith("```"):
            flush()
            fenced = not fenced
            continue
        if fenced:
            indent = line[: len(line) - len(stripped)]
            if prompt and stripped.startswith("$ "):
                stripped = prompt + stripped[2:]
            out.append(indent + "    " + stripped if stripped else "")
            continue
        heading = re.match(r"(#{1,6}) (.*)", line)
        if heading:
            flush()
            title = convert_prose(heading.group(2), source_dir, anchors)
            mark = {1: "=", 2: "="}.get(len(heading.group(1)), "-")
            out.extend([title, mark * len(title)])
            continue
        prose.append(line)
    flush()
    return out


def readme_for_windows(text):
    sections = split_sections(text.split("\n"))
    by_title = {title: (level, body) for level, title, body in sections}
    missing = [title for title in README_SECTIONS if title not in by_title]
    if missing:
        raise Refusal(f"README.md has no section {missing}")
    anchors = {anchor_of(title) for title in README_SECTIONS}
    out = ["bitshuf and bytesub for Windows", "=" * 31, ""]
    for title in README_SECTIONS:
        level, body = by_title[title]
        if title == README_TITLE:
            # The title's own text up to its shell commands: cmd.exe's forms
            # are under "Use from cmd.exe".
            opens = [i for i, line in enumerate(body) if line.startswith("```")]
            body = body[: opens[0]] if opens else body
        else:
            out.extend(convert_markdown(["#" * level + " " + title], ".", anchors))
        out.extend(convert_markdown(body, ".", anchors, prompt="C:\\> "))
    return "\n".join(out)


def manual_page(source, groff):
    rendered = subprocess.run(
        [groff, "-man", "-Thtml", "-rW1", "-ww", source],
        check=True,
        capture_output=True,
        text=True,
    )
    if rendered.stderr:
        raise Refusal(f"groff warns: {rendered.stderr.strip()}")
    html = re.sub(r"<!-- CreationDate: .* -->\n", "", rendered.stdout)
    return html.replace("charset=US-ASCII", "charset=UTF-8")


def write_windows_text(target, text):
    text = re.sub(r"\n{3,}", "\n\n", text.replace("\r\n", "\n")).strip("\n") + "\n"
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    with open(target, "w", encoding="utf-8-sig", newline="\r\n") as out:
        out.write(text)


def main():
    kind, source, target = sys.argv[1:4]
    with open(source, encoding="utf-8") as file:
        text = file.read()
    source_dir = "docs" if "/docs/" in source.replace("\\", "/") else "."
    if kind == "readme":
        text = readme_for_windows(for_windows(text))
    elif kind == "text":
        text = "\n".join(convert_markdown(for_windows(text).split("\n"), source_dir, None))
    elif kind == "manual":
        text = manual_page(source, sys.argv[4])
    elif kind != "copy":
        raise Refusal(f"no kind {kind}")
    write_windows_text(target, text)


if __name__ == "__main__":
    try:
        main()
    except (Refusal, subprocess.CalledProcessError) as problem:
        sys.exit(f"{sys.argv[2]}: {problem}")
