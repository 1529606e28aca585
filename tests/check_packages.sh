#!/usr/bin/env bash
# Checks that the release packages hold what they must: the .deb and the
# .tar.gz every program, its manual page, the documents and the licence; the
# .zip every .exe, README.txt and LICENSE.txt at its top and the other
# documents in doc\, made for Windows readers (see check_windows_zip below).
# Usage: check_packages.sh LINUX_PACKAGE_DIR WINDOWS_PACKAGE_DIR
set -euo pipefail
linux_dir=$1
windows_dir=$2
status=0
shopt -s nullglob
for kind in "$linux_dir/*.deb" "$linux_dir/*.tar.gz" "$windows_dir/*.zip"; do
  # shellcheck disable=SC2206 # the pattern is meant to expand here
  found=($kind)
  if [ ${#found[@]} -eq 0 ]; then
    echo "no package $kind"
    status=1
  fi
done
expect() { # LISTING WHAT PATTERN...
  local listing=$1 what=$2
  shift 2
  for pattern in "$@"; do
    if ! grep -Eq "$pattern" <<<"$listing"; then
      echo "$what lacks $pattern"
      status=1
    fi
  done
}
# Where the deb puts them, below /usr; the tarball, below its top folder.
linux_contents=(bin/bitshuf$ bin/bytesub$ bin/findkey$ share/man/man1/bitshuf\.1
  share/man/man1/bytesub\.1 share/man/man1/findkey\.1 share/doc/bitshuf-bytesub/README\.md
  share/doc/bitshuf-bytesub/format\.md share/doc/bitshuf-bytesub/performance\.md
  share/doc/bitshuf-bytesub/LICENSE$)
for deb in "$linux_dir"/*.deb; do
  expect "$(dpkg -c "$deb")" "$deb" "${linux_contents[@]/#/ \\./usr/}"
done
for tarball in "$linux_dir"/*.tar.gz; do
  expect "$(tar tzf "$tarball")" "$tarball" "${linux_contents[@]/#/^[^/]+/}"
done
# The .zip, as a Windows user meets it: exactly the programs, README.txt and
# LICENSE.txt at its top and the documents in doc\; every text in UTF-8 with
# a byte-order mark and CRLF line ends; README.txt for Windows, without the
# Linux build; the manual pages with cmd.exe examples; and every file that a
# document names is in it.
check_windows_zip() {
  python3 - "$1" <<'CHECK'
import re, sys, zipfile
zip_path = sys.argv[1]
archive = zipfile.ZipFile(zip_path)
names = [name for name in archive.namelist() if not name.endswith("/")]
top = {name.split("/", 1)[0] for name in names}
problems = []
if len(top) != 1:
    problems.append(f"not one top folder: {sorted(top)}")
inside = {name.split("/", 1)[1]: name for name in names if "/" in name}
expected = {"bitshuf.exe", "bytesub.exe", "findkey.exe", "README.txt", "LICENSE.txt",
            "doc/bitshuf.html", "doc/bytesub.html", "doc/findkey.html", "doc/format.txt",
            "doc/performance.txt"}
for name in sorted(expected - inside.keys()):
    problems.append(f"lacks {name}")
for name in sorted(inside.keys() - expected):
    problems.append(f"holds {name}, which is neither a program nor a document")
texts = {}
for name in sorted(inside):
    if not name.endswith((".txt", ".html")):
        continue
    data = archive.read(inside[name])
    if not data.startswith(b"\xef\xbb\xbf"):
        problems.append(f"{name}: no UTF-8 byte-order mark")
    if re.search(rb"(?<!\r)\n", data):
        problems.append(f"{name}: a line end without CR")
    try:
        texts[name] = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        problems.append(f"{name}: not UTF-8")
for name, text in texts.items():
    # Every document it names, by the package's names, is there, and none by
    # the source tree's.
    for named in re.findall(r"doc\\([\w.-]+\.(?:txt|html))", text):
        if "doc/" + named not in inside:
            problems.append(f"{name} names doc\\{named}, which the zip lacks")
    for named in re.findall(r"[\w./-]+\.(?:md|png)\b", text):
        problems.append(f"{name} names {named}, which the zip does not hold")
    if re.search(r"\bman (bitshuf|bytesub|findkey)\b", text):
        problems.append(f"{name} sends the reader to man, which Windows lacks")
readme = texts.get("README.txt", "")
for part in ["cmd.exe", "PowerShell", "PATH", "Lost the key?", "findkey", "LICENSE.txt"]:
    if part not in readme:
        problems.append(f"README.txt lacks {part!r}")
for part in ["cmake", "apt-get", "```", "](", "sudo"]:
    if part in readme:
        problems.append(f"README.txt holds {part!r}: Markdown or a Linux build step")
for page in ["bitshuf", "bytesub"]:
    html = texts.get(f"doc/{page}.html", "")
    for part in ["set /p", "for %f in (", "| more"]:
        if part not in html:
            problems.append(f"doc/{page}.html lacks the cmd.exe form {part!r}")
for page in ["bitshuf", "bytesub", "findkey"]:
    html = texts.get(f"doc/{page}.html", "")
    for part in ["read -rs", "export ", "| less", "share/doc"]:
        if part in html:
            problems.append(f"doc/{page}.html holds the POSIX form {part!r}")
licence = texts.get("LICENSE.txt", "")
if not licence.startswith("MIT License") or "the bitshuf and bytesub authors" not in licence:
    problems.append("LICENSE.txt is not the project's MIT licence")
for problem in problems:
    print(f"{zip_path}: {problem}")
sys.exit(1 if problems else 0)
CHECK
}
for zip in "$windows_dir"/*.zip; do
  check_windows_zip "$zip" || status=1
done
[ $status -eq 0 ] && echo "packages: every program, page and document is in"
exit $status
