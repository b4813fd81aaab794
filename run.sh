#!/usr/bin/env bash
# Sets up what the program needs, builds it unsanitized and optimised in build-release/ and runs it with
# the arguments given.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh >&2

# The program alone: the test and benchmark libraries are not needed (nor installed) for it. Standard
# output carries only the line protocol.
bash scripts/program_build.sh build-release >&2
exec build-release/src/oxvantis "$@"
