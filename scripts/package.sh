#!/usr/bin/env bash
# Builds the Debian packages (cmake/packaging.cmake) from this tree: a
# release build for the prefix /usr in a build folder of its own, then cpack.
# Prints the path of each .deb made, one a line, on standard output; the
# steps' output goes to standard error.
#
#   scripts/package.sh [BUILD_DIR]     default: build-package
#
# A second run in the same folder builds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"
dir="${1:-build-package}"
case "$dir" in /*) ;; *) dir="$src/$dir" ;; esac

for tool in cmake cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package.sh: $tool is missing (scripts/deps.sh test installs it)" >&2
    exit 1
  fi
done

# No tests, no run path (the libraries are in the system's folder), and the
# files that only Debian's packages carry.
cmake -S "$src" -B "$dir" -G "Unix Makefiles" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_RPATH=ON \
  -DQORXN_BUILD_TESTS=OFF \
  -DQORXN_PACKAGE_DEB=ON >&2
cmake --build "$dir" -j "$(nproc)" >&2
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$dir/packages" >&2)
found=0
for deb in "$dir"/packages/*.deb; do
  [ -e "$deb" ] || continue
  echo "$deb"
  found=1
done
if [ "$found" -eq 0 ]; then
  echo "package.sh: cpack made no package" >&2
  exit 1
fi
