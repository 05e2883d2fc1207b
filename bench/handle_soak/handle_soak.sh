#!/usr/bin/env bash
# Runs the handle soak inside a rig of its own (root): one simulated token with a user PIN.
#   bench/handle_soak/handle_soak.sh [--seconds S] [--procs N] [--threads T] [--objects K] [--lib PATH] [--seed S]
# The build folder is <repository>/build unless TOKENSIM_BUILD_DIR names another; the soak loads
# that folder's module unless --lib names another.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TOKENSIM_BUILD_DIR:-$root/build}
export TOKENSIM_BUILD_DIR=$build
exec "$root/tools/tokensim/rig.sh" --sim "--so-pin 87654321 --user-pin 12345678" -- "$build/bench/handle_soak/handle_soak" "$@"
