#!/usr/bin/env bash
# Checks that the release packages hold what they must and work:
# - the .deb, .rpm and .tar.gz: every program, its compressed manual page,
#   the documents, the changelog and the licence (the .deb's in its
#   copyright file); each unpacked, its programs hardened (hardening-check)
#   and stripped, and right on every known answer; lintian accepts the .deb
#   with no error and no warning, rpmlint the .rpm with no error;
# - the .zip: every .exe, README.txt and LICENSE.txt at its top and the
#   other documents in doc\, made for Windows readers (check_windows_zip).
# The programs are those that CMake listed in programs.txt in the build
# folder the Linux packages were made in (LINUX_PACKAGE_DIR's parent).
# Usage: check_packages.sh LINUX_PACKAGE_DIR WINDOWS_PACKAGE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux_dir=$1
windows_dir=$2
status=0
shopt -s nullglob
for kind in "$linux_dir/*.deb" "$linux_dir/*.rpm" "$linux_dir/*.tar.gz" "$windows_dir/*.zip"; do
  # shellcheck disable=SC2206 # the pattern is meant to expand here
  found=($kind)
  if [ ${#found[@]} -eq 0 ]; then
    echo "no package $kind"
    status=1
  fi
done
for tool in lintian rpmlint rpm2cpio cpio hardening-check readelf dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$tool is needed for the package check"; exit 1; }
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

programs_list="$linux_dir/../programs.txt"
mapfile -t programs <"$programs_list" || { echo "no $programs_list"; exit 1; }
[ ${#programs[@]} -gt 0 ] || { echo "$programs_list names no program"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Where each Linux package puts its files: below /usr for the .deb and the
# .rpm, below its top folder for the .tar.gz; the paths are relative to that.
linux_contents=(share/doc/bitshuf-bytesub/README.md share/doc/bitshuf-bytesub/docs/format.md
  share/doc/bitshuf-bytesub/docs/performance.md share/doc/bitshuf-bytesub/docs/architecture.md
  share/doc/bitshuf-bytesub/changelog.gz
  share/bash-completion/completions/findkey share/bash-completion/completions/rescue)
for program in "${programs[@]}"; do
  linux_contents+=("bin/$program" "share/man/man1/$program.1.gz")
done
# check_linux_package PACKAGE ROOT LICENCE: ROOT is the unpacked package's
# /usr (or top folder), LICENCE the path of its licence below ROOT.
check_linux_package() {
  local package=$1 root=$2 licence=$3 path fortified=0 report
  for path in "${linux_contents[@]}" "$licence"; do
    [ -f "$root/$path" ] || { echo "$package lacks $path"; status=1; }
  done
  for path in "$root"/share/man/man1/*; do
    gzip -t "$path" || { echo "$package: $path is not gzip"; status=1; }
  done
  # Every link of the installed documents leads to a file beside them.
  local document link
  for document in "$root"/share/doc/bitshuf-bytesub/README.md "$root"/share/doc/bitshuf-bytesub/docs/*.md; do
    while read -r link; do
      [ -e "$(dirname "$document")/$link" ] ||
        { echo "$package: ${document#"$root"/} links to $link, which is not there"; status=1; }
    done < <(grep -oE '\]\([^)#:]+[)#]' "$document" | sed 's/^](//; s/[)#]$//')
  done
  grep -Fqs "Permission is hereby granted, free of charge" "$root/$licence" ||
    { echo "$package: $licence holds no licence text"; status=1; }
  for program in "${programs[@]}"; do
    path="$root/bin/$program"
    [ -f "$path" ] || continue
    # Debian 12's own C start files carry no control-flow marks, so no
    # program built there can have them.
    if ! report=$(hardening-check --nocfprotection --nofortify "$path"); then
      echo "$report"
      echo "$package: $program is not hardened"
      status=1
    fi
    # A program whose every copy goes to a buffer of a size unknown to the
    # compiler has no checked copy to show; the flag is the same for all.
    grep -q "Fortify Source functions: yes" <<<"$(hardening-check "$path" 2>&1)" &&
      fortified=$((fortified + 1))
    if readelf -S --wide "$path" | grep -Eq ' \.(symtab|comment|debug_[a-z]+) '; then
      echo "$package: $program is not stripped"
      status=1
    fi
  done
  if [ $fortified -eq 0 ]; then
    echo "$package: no program shows a checked (_FORTIFY_SOURCE) copy"
    status=1
  fi
  "$here/check_program_vectors.py" "$root/bin" || status=1
}

for deb in "$linux_dir"/*.deb; do
  root="$work/$(basename "$deb")"
  dpkg-deb -x "$deb" "$root"
  check_linux_package "$deb" "$root/usr" share/doc/bitshuf-bytesub/copyright
  # An error or a warning fails; the other tags are shown.
  if ! tags=$(lintian --display-info --fail-on error,warning "$deb" 2>&1); then
    status=1
    echo "lintian: errors or warnings on $deb"
  fi
  grep -v 'running with root privileges' <<<"$tags" || true
done
for rpm in "$linux_dir"/*.rpm; do
  root="$work/$(basename "$rpm")"
  mkdir -p "$root"
  rpm2cpio "$rpm" | (cd "$root" && cpio -idm --quiet)
  check_linux_package "$rpm" "$root/usr" share/doc/bitshuf-bytesub/LICENSE
  if ! rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" | grep -Eq '^[a-z]*l[a-z]* /usr/share/doc/bitshuf-bytesub/LICENSE$'; then
    echo "$rpm: LICENSE is not marked as the licence"
    status=1
  fi
  if ! rpmlint -c "$here/../packaging/rpmlint.toml" "$rpm"; then
    echo "rpmlint: errors on $rpm"
    status=1
  fi
done
for tarball in "$linux_dir"/*.tar.gz; do
  root="$work/$(basename "$tarball")"
  mkdir -p "$root"
  tar -xzf "$tarball" -C "$root" --strip-components=1 --no-same-owner
  check_linux_package "$tarball" "$root" share/doc/bitshuf-bytesub/LICENSE
  # The README's way to remove it leaves no file behind.
  tar -tzf "$tarball" | sed -n 's|^[^/]*/||; /[^/]$/p' | (cd "$root" && xargs rm -f --)
  rmdir "$root/share/doc/bitshuf-bytesub/docs" "$root/share/doc/bitshuf-bytesub"
  left=$(find "$root" ! -type d)
  [ -z "$left" ] || { echo "$tarball: its removal leaves $left"; status=1; }
done
# The .zip, as a Windows user meets it: exactly the programs, README.txt and
# LICENSE.txt at its top and the documents in doc\; every text in UTF-8 with
# a byte-order mark and CRLF line ends; README.txt for Windows, without the
# Linux build; the manual pages with cmd.exe examples; and every file that a
# document names is in it.
check_windows_zip() { # ZIP PROGRAM...
  python3 - "$@" <<'CHECK'
import re, sys, zipfile
zip_path = sys.argv[1]
programs = sys.argv[2:]
archive = zipfile.ZipFile(zip_path)
names = [name for name in archive.namelist() if not name.endswith("/")]
top = {name.split("/", 1)[0] for name in names}
problems = []
if len(top) != 1:
    problems.append(f"not one top folder: {sorted(top)}")
inside = {name.split("/", 1)[1]: name for name in names if "/" in name}
expected = {"README.txt", "LICENSE.txt", "doc/format.txt", "doc/performance.txt",
            "doc/architecture.txt"}
for program in programs:
    expected |= {f"{program}.exe", f"doc/{program}.html"}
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
    if re.search(r"\bman (" + "|".join(programs) + r")\b", text):
        problems.append(f"{name} sends the reader to man, which Windows lacks")
readme = texts.get("README.txt", "")
for part in ["cmd.exe", "PowerShell", "PATH", "Lost the key?", "findkey", "rescue.exe",
             "LICENSE.txt", "set /p", "Differences from the DOS programs"]:
    if part not in readme:
        problems.append(f"README.txt lacks {part!r}")
for part in ["cmake", "apt-get", "```", "](", "sudo", "<!--"]:
    if part in readme:
        problems.append(f"README.txt holds {part!r}: Markdown or a Linux build step")
if re.search(r"^\s*\|.*\|\s*$", readme, re.M):
    problems.append("README.txt holds a Markdown table")
# Linux's own names and calls, which a Windows reader has no use for.
for name in ["README.txt", "doc/bitshuf.html", "doc/bytesub.html", "doc/findkey.html",
             "doc/rescue.html"]:
    for part in ["/proc", "prctl", "/tmp/", "stat(2)", "/usr/", "Ctrl-D"]:
        if part in texts.get(name, ""):
            problems.append(f"{name} holds the Linux name {part!r}")
for page in ["bitshuf", "bytesub"]:
    html = texts.get(f"doc/{page}.html", "")
    for part in ["set /p", "for %f in (", "| more"]:
        if part not in html:
            problems.append(f"doc/{page}.html lacks the cmd.exe form {part!r}")
for page in programs:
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
  check_windows_zip "$zip" "${programs[@]}" || status=1
done
[ $status -eq 0 ] && echo "packages: every program, page and document is in, and every check passed"
exit $status
