#!/usr/bin/env bash
# Checks the Modeler element template (etc/modeler): schema validation and an
# applier run on a sample diagram (etc/modeler/test/check.mjs). The npm
# packages, pinned in etc/modeler/test/package-lock.json, are installed into
# etc/modeler/test/node_modules (git-ignored); node and npm come from
# scripts/install-deps.sh. Development and CI only: the service needs none of it.
set -euo pipefail
cd "$(dirname "$0")/../etc/modeler/test"

# A fresh tree when nothing is installed yet or the lock changed since.
if [ ! node_modules/.package-lock.json -nt package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node check.mjs "$@"
