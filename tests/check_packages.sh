#!/usr/bin/env bash
# Checks that the release packages hold what they must: the .deb and the
# .tar.gz every program, its manual page and the documents; the .zip every
# .exe and the documents as text.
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
linux_contents=(bin/bitshuf$ bin/bytesub$ bin/findkey$ bin/rescue$ share/man/man1/bitshuf\.1
  share/man/man1/bytesub\.1 share/man/man1/findkey\.1 share/man/man1/rescue\.1
  share/doc/bitshuf-bytesub/README\.md
  share/doc/bitshuf-bytesub/format\.md share/doc/bitshuf-bytesub/performance\.md)
for deb in "$linux_dir"/*.deb; do
  expect "$(dpkg -c "$deb")" "$deb" "${linux_contents[@]/#/ \\./usr/}"
done
for tarball in "$linux_dir"/*.tar.gz; do
  expect "$(tar tzf "$tarball")" "$tarball" "${linux_contents[@]/#/^[^/]+/}"
done
for zip in "$windows_dir"/*.zip; do
  listing=$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")
  expect "$listing" "$zip" /bitshuf\\.exe$ /bytesub\\.exe$ /findkey\\.exe$ /rescue\\.exe$ \
    /README\\.txt$ /docs/format\\.txt$ /docs/bitshuf\\.txt$ /docs/bytesub\\.txt$ \
    /docs/findkey\\.txt$ /docs/rescue\\.txt$
done
[ $status -eq 0 ] && echo "packages: every program, page and document is in"
exit $status
