#!/usr/bin/env bash
# Runs the soak inside a rig of its own (root): one simulated full-model token with a user PIN.
#   bench/soak/soak.sh [--seconds S] [--procs N] [--threads T] [--pulls on|off] [--kills on|off]
#                      [--logout on|off] [--lib PATH] [--in-ms LO-HI] [--out-ms LO-HI] [--seed S] [--dir DIR]
# The build folder is <repository>/build unless TOKENSIM_BUILD_DIR names another; the soak
# loads that folder's module unless --lib names another.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TOKENSIM_BUILD_DIR:-$root/build}
export TOKENSIM_BUILD_DIR=$build
exec "$root/tools/tokensim/rig.sh" --sim "--so-pin 87654321 --user-pin 12345678" -- "$build/bench/soak/soak" "$@"
