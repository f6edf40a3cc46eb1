#!/usr/bin/env bash
# Runs the page's browser test, or with --bench its benchmark, in Chromium
# driven by playwright-core (from package-lock.json; no browser download).
#
#   bash web/tests/run.sh [--bench] SITE PROGRAM [WORK]
#
# SITE is the built page (BUILD/web/site), PROGRAM the native casefold whose
# bytes the downloads must match, WORK where the test's npm dependencies go
# (BUILD/web/tests by default). Chromium is the first on PATH, or $CHROMIUM.
# Exits 77 (skipped) without Chromium or npm, but fails instead when CI is set.
set -euo pipefail

mode=test
if [[ ${1:-} == --bench ]]; then
    mode=bench
    shift
fi
if (($# < 2)); then
    echo "usage: bash web/tests/run.sh [--bench] SITE PROGRAM [WORK]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
site=$(cd "$1" && pwd)
program=$(realpath -m -- "$2")
work=${3:-$(dirname "$site")/tests}

missing() {
    echo "$1" >&2
    [[ -n ${CI:-} ]] && exit 1
    exit 77
}
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)}
[[ -n $chromium ]] || missing "no Chromium on PATH (apt-get install chromium, or set CHROMIUM): the page's test is skipped"
command -v npm >/dev/null || missing "no npm (apt-get install npm): the page's test is skipped"
[[ -f $site/index.html && -f $site/casefold/casefold.js ]] || { echo "$site holds no built page" >&2; exit 1; }

# The tests run from WORK, beside their node_modules, so the source tree
# stays as it is.
mkdir -p "$work"
cp "$here"/package.json "$here"/package-lock.json "$here"/harness.mjs "$here"/page.test.mjs "$here"/bench.mjs "$work"/
# The plain rules the views are held to, shared with the package's tests.
cp "$here"/../../js/test/rules_model.mjs "$work"/
(cd "$work" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error </dev/null)

export CASEFOLD_WEB_ROOT=$site CASEFOLD_PROGRAM=$program CHROMIUM=$chromium
cd "$work"
if [[ $mode == bench ]]; then
    exec node bench.mjs "${BENCH_ROUNDS:-5}"
fi
exec node --test --test-timeout=600000 page.test.mjs </dev/null
