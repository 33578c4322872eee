#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing.
# `install-dependencies.sh windows` installs the Windows leg's instead.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang lld llvm
    libgtest-dev libgmock-dev libbenchmark-dev
    libpng-dev libjpeg62-turbo-dev libisal-dev libdeflate-dev libjpeg-turbo-progs
    golang-1.19-src
    valgrind
    lintian dpkg-dev file binutils g++-multilib
    python3-dev pybind11-dev python3-numpy python3-pil python3-pytest python3-dask python3-distributed python3-png
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
    gstreamer1.0-plugins-good bc libgimp2.0-dev gimp
)

# The Windows leg: the MinGW-w64 cross toolchain and its static zlib, Wine of both widths to run
# its tests (the 32-bit loader needs the i386 architecture), GoogleTest's
# sources to build for it, and the native build that filter-host.exe is held
# to (the Linux filter-host and the program that compares the two, with
# exiftool to list the metadata both write, and the public PNG test pictures
# both read).
if [[ ${1:-} == windows ]]; then
    packages=(mingw-w64 libz-mingw-w64-dev wine64 wine wine32:i386 googletest clang lld llvm
              cmake ninja-build g++ libgtest-dev libpng-dev libjpeg62-turbo-dev libisal-dev libimage-exiftool-perl
              golang-1.19-src)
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
if [[ " ${missing[*]} " == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
fi
apt=(apt-get -o DPkg::Lock::Timeout=900)
"${as_root[@]}" "${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
