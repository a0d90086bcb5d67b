#!/usr/bin/env bash
# Runs a command under the sandbox of an installed unit: its [Service]
# lines from User= to SystemCallErrorNumber= (the part packaging/sandbox.conf
# writes into each unit) as properties of a transient service.
#   sandboxed.sh UNIT COMMAND...
set -euo pipefail
unit=$1
shift
mapfile -t props < <(sed -n '/^User=/,/^SystemCallErrorNumber=/p' "/usr/lib/systemd/system/$unit" |
    grep -v -e '^#' -e '^$' -e '^StateDirectory')
args=()
for p in "${props[@]}"; do args+=(-p "$p"); done
exec systemd-run --quiet --wait --pipe "${args[@]}" "$@"
