#!/usr/bin/env bash
# Builds every release package: the Linux .tar.gz, .deb and .rpm (build/
# release/packages/) and the Windows .zip (build/windows-release/packages/).
# Needs dpkg-shlibdeps (dpkg-dev), rpmbuild (rpm), gzip, groff, and for the
# .zip the mingw-w64 cross compiler (g++-mingw-w64-x86-64-posix).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset package-linux
cmake --workflow --preset package-windows
ls -l build/release/packages/*.tar.gz build/release/packages/*.deb build/release/packages/*.rpm \
  build/windows-release/packages/*.zip
