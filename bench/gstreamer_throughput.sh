#!/usr/bin/env bash
# Frames per second of the GStreamer element filtermodule at 1920x1080 on
# one core: videotestsrc's frames through filtermodule, and through identity
# (what videotestsrc and the pipeline cost alone), each the median of five
# runs of FRAMES frames, pinned to one core (CORE, default 2).
#
#   bench/gstreamer_throughput.sh [BUILD_DIR] [MODULE]
set -euo pipefail
build=${1:-build/release}
module=${2:-$build/bin/oval_fade.so}
frames=${FRAMES:-300}
core=${CORE:-2}
export GST_PLUGIN_PATH=$build/gstreamer-1.0
export GST_REGISTRY=$(mktemp -d)/registry.bin

seconds_for() {
    local start end
    start=$(date +%s.%N)
    taskset -c "$core" gst-launch-1.0 -q videotestsrc num-buffers="$frames" pattern=snow ! \
        video/x-raw,format="$1",width=1920,height=1080 ! "${@:2}" ! fakesink
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median_fps() {
    local runs=()
    for _ in 1 2 3 4 5; do
        runs+=("$(seconds_for "$@")")
    done
    local median
    median=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p)
    echo "$frames / $median" | bc -l
}

echo "filtermodule at 1920x1080 on core $core, $frames frames, medians of 5 runs ($module)"
for format in RGB BGRx; do
    alone=$(median_fps "$format" identity)
    with=$(median_fps "$format" filtermodule module="$module")
    per_frame=$(echo "1000 / $with - 1000 / $alone" | bc -l)
    printf '  %-5s videotestsrc alone %7.1f fps, with filtermodule %7.1f fps (%.2f ms a frame in the element)\n' \
        "$format" "$alone" "$with" "$per_frame"
done
