#!/usr/bin/env bash
# Builds the Debian package from scratch in its own build directory.
#   scripts/package.sh                 -> build-package/package/quillon_<version>_amd64.deb
#   BUILD_DIR=x scripts/package.sh
# Only the service is built (no tests, no dev tools), with Debian's hardening
# flags; CPack strips it and lets dpkg-shlibdeps compute the dependencies.
# Prints the path of the package as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2

build_dir=${BUILD_DIR:-build-package}
jobs=${JOBS:-2}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The commit id that quillon_build_info shows; "unknown" outside a git tree.
revision=$(git rev-parse HEAD 2>/dev/null || true)

rm -rf "$build_dir"
hardening="-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
cmake -S . -B "$build_dir" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF \
  -DCMAKE_C_FLAGS="$hardening" -DCMAKE_CXX_FLAGS="$hardening" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
  -DCMAKE_INSTALL_PREFIX=/usr -DQUILLON_SYSTEMD_UNITDIR=/lib/systemd/system -DQUILLON_REVISION="$revision" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >&2
cmake --build "$build_dir" -j"$jobs" --target quillon quillon_changelog quillon_manpage >&2
(cd "$build_dir" && cpack -G DEB >&2)

deb=$(ls "$build_dir"/package/quillon_*_amd64.deb)
echo "$deb"
