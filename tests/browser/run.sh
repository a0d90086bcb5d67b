#!/usr/bin/env bash
# The hub's page in headless chromium (Debian's), driven by playwright-core
# from npm, installed from the committed lock file into the build tree.
#   tests/browser/run.sh BUILD_DIR
# Screenshots land in BUILD_DIR/browser/. Without chromium, node or npm the
# stage is reported as not run, never passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib.sh"
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)

command -v npm >/dev/null || ! command -v node >/dev/null || install_packages npm
for need in chromium node npm; do
    if ! command -v "$need" >/dev/null; then
        skip navigateur "$need absent (paquets de scripts/packages.txt, et npm s'il ne vient pas avec nodejs)"
        exit 0
    fi
done
for bin in ombrix-hub ombrix; do
    [ -x "$build/$bin" ] || { echo "$build/$bin absent : construisez d'abord" >&2; exit 1; }
done

out=$build/browser
mkdir -p "$out"
if ! cmp -s "$here/package-lock.json" "$out/package-lock.json" ||
    [ ! -f "$out/node_modules/playwright-core/package.json" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$out/"
    # --ignore-scripts: playwright-core must not fetch browsers of its own.
    (cd "$out" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 node "$here/page.test.mjs" "$out" "$build/ombrix-hub" \
    "$build/ombrix" "$out" "$(command -v chromium)"
