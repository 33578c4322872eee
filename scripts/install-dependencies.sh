#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing.
# `install-dependencies.sh windows` installs the Windows leg's instead.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang lld llvm
    libgtest-dev libgmock-dev libbenchmark-dev
    libpng-dev libjpeg62-turbo-dev
    valgrind
    lintian dpkg-dev file binutils
)

# The Windows leg: the MinGW-w64 cross toolchain, Wine to run its tests, and
# GoogleTest's sources to build for it.
if [[ ${1:-} == windows ]]; then
    packages=(mingw-w64 wine64 wine googletest clang lld llvm)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
