#!/usr/bin/env bash
# Builds the Debian packages (oval-fade, oval-fade-dev, one for each bridge
# such as python3-filtermodules, and the -dbgsym packages with the debug
# symbols) into build/package/packages/ and holds them to Debian's rules:
# lintian without errors (its warnings are printed), the libraries in the
# multiarch folder, every binary stripped, and the symbols of each in the
# -dbgsym package under its build ID.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
rm -rf build/package/packages
cmake --workflow --preset package
cd build/package/packages

runtime=(oval-fade_*.deb)
dev=(oval-fade-dev_*.deb)
dbgsym=(oval-fade-dbgsym_*.ddeb)
python=(python3-filtermodules_*.deb)
python_dbgsym=(python3-filtermodules-dbgsym_*.ddeb)
gstreamer=(gstreamer1.0-filtermodule_*.deb)
gstreamer_dbgsym=(gstreamer1.0-filtermodule-dbgsym_*.ddeb)
gimp=(gimp-filter-modules_*.deb)
gimp_dbgsym=(gimp-filter-modules-dbgsym_*.ddeb)
lintian --fail-on error --display-info "${runtime[@]}" "${dev[@]}" "${python[@]}" "${gstreamer[@]}" "${gimp[@]}"

fail() {
    echo "build-packages: $*" >&2
    exit 1
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_path() {
    dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./$2" || fail "$1 holds no /$2"
}
expect_path "${runtime[0]}" "usr/lib/$multiarch/oval-fade/oval_fade.so"
expect_path "${runtime[0]}" "usr/bin/filter-check"
expect_path "${runtime[0]}" "usr/bin/filter-host"
expect_path "${runtime[0]}" "usr/share/doc/oval-fade/copyright"
expect_path "${dev[0]}" "usr/include/filter_sdk/filter.h"
expect_path "${dev[0]}" "usr/include/filter_host/filter_module.h"
expect_path "${dev[0]}" "usr/lib/$multiarch/cmake/OvalFade/OvalFadeConfig.cmake"
expect_path "${dev[0]}" "usr/lib/$multiarch/libfilter_framework.a"
expect_path "${dev[0]}" "usr/share/doc/oval-fade-dev/copyright"
expect_path "${dev[0]}" "usr/share/doc/oval-fade-dev/examples/grayscale_filter/CMakeLists.txt"
dpkg-deb -f "${dev[0]}" Depends | grep -q "oval-fade (= $(dpkg-deb -f "${runtime[0]}" Version))" ||
    fail "${dev[0]} does not depend on this very oval-fade"
python_extension=$(dpkg-deb -c "${python[0]}" | awk '{print $6}' | grep -x './usr/lib/python3/dist-packages/filtermodules\.cpython-.*\.so') ||
    fail "${python[0]} holds no filtermodules in /usr/lib/python3/dist-packages"
expect_path "${python[0]}" "usr/share/doc/python3-filtermodules/copyright"
expect_path "${python[0]}" "usr/share/doc/python3-filtermodules/examples/fade_folder_dask.py"
expect_path "${gstreamer[0]}" "usr/lib/$multiarch/gstreamer-1.0/libgstfiltermodule.so"
expect_path "${gstreamer[0]}" "usr/share/doc/gstreamer1.0-filtermodule/copyright"
expect_path "${gimp[0]}" "usr/lib/gimp/2.0/plug-ins/filter-modules/filter-modules"
expect_path "${gimp[0]}" "usr/share/doc/gimp-filter-modules/copyright"
for bridge in "${python[0]}" "${gstreamer[0]}" "${gimp[0]}"; do
    dpkg-deb -f "$bridge" Depends | grep -q "oval-fade (= $(dpkg-deb -f "${runtime[0]}" Version))" ||
        fail "$bridge does not depend on this very oval-fade"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "${runtime[0]}" "$unpacked/runtime"
dpkg-deb -x "${dbgsym[0]}" "$unpacked/dbgsym"
dpkg-deb -x "${python[0]}" "$unpacked/runtime"
dpkg-deb -x "${python_dbgsym[0]}" "$unpacked/dbgsym"
dpkg-deb -x "${gstreamer[0]}" "$unpacked/runtime"
dpkg-deb -x "${gstreamer_dbgsym[0]}" "$unpacked/dbgsym"
dpkg-deb -x "${gimp[0]}" "$unpacked/runtime"
dpkg-deb -x "${gimp_dbgsym[0]}" "$unpacked/dbgsym"
for binary in usr/bin/filter-check usr/bin/filter-host "usr/lib/$multiarch/oval-fade/oval_fade.so" "${python_extension#./}" \
    "usr/lib/$multiarch/gstreamer-1.0/libgstfiltermodule.so" usr/lib/gimp/2.0/plug-ins/filter-modules/filter-modules; do
    description=$(file -b "$unpacked/runtime/$binary")
    [[ $description == *", stripped"* ]] || fail "/$binary is not stripped: $description"
    build_id=$(readelf -n "$unpacked/runtime/$binary" | awk '/Build ID/ {print $3}')
    symbols="$unpacked/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    [[ -f $symbols ]] || fail "no debug symbols for /$binary (build ID $build_id) in ${dbgsym[0]}"
done
echo "packages: ${runtime[0]} ${dev[0]} ${dbgsym[0]} ${python[0]} ${python_dbgsym[0]} ${gstreamer[0]} ${gstreamer_dbgsym[0]} ${gimp[0]} ${gimp_dbgsym[0]}"
