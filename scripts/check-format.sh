#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what .clang-format makes of it.
# It never rewrites a file: run `clang-format -i <file>` to fix one.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run -Werror $files; then
  echo "check-format: the files above are not formatted (clang-format -i <file>)" >&2
  exit 1
fi
echo "check-format: $(echo "$files" | wc -l) files formatted"
