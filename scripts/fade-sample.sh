#!/usr/bin/env bash
# The main job on a fresh machine: installs any missing Debian package,
# builds filter-host and the oval-fade module, fades the sample picture and
# prints where the result is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake --preset release >/dev/null
cmake --build build/release --target filter-host oval_fade
output=build/release/sample-faded.png
build/release/bin/filter-host samples/sample.png "$output"
echo "faded sample: $(realpath "$output")"
