#!/usr/bin/env bash
# The time and peak memory filter-host spends on inputs made to cost out of
# all proportion to their size: text chunks that inflate to gigabytes, a few
# bytes that state a vast picture, millions of tiny comments, an endless stream, and a batch of such
# files. Prints one line a case: seconds, peak resident KiB, exit status and
# the input's size.
#
#   bench/hostile_inputs.sh
#   BUILD=build/release bench/hostile_inputs.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build/release}
host=$build/bin/filter-host
work=build/bench/hostile
rm -rf "$work"
mkdir -p "$work/out"

/usr/bin/python3 - "$work" <<'PYTHON'
import struct, sys, zlib
work = sys.argv[1]

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

def png(width, height, body, image_data):
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + body + chunk(b'IDAT', image_data) +
            chunk(b'IEND', b''))

rows = b''.join(b'\0' + b'\x10' * 24 for _ in range(8))
bomb_text = zlib.compress(b'a' * 7900000, 9)
bomb = b''.join(chunk(b'zTXt', b'Bomb%d\0\0' % i + bomb_text) for i in range(300))
open(work + '/text-bomb.png', 'wb').write(png(8, 8, bomb, zlib.compress(rows)))
open(work + '/lying.png', 'wb').write(png(65536, 4096, b'', zlib.compress(b'\0' * 100000)[:12]))
PYTHON
/usr/bin/convert -size 8x8 xc:gray "$work/tiny.ppm"
cjpeg "$work/tiny.ppm" >"$work/tiny.jpg"
/usr/bin/python3 - "$work" <<'PYTHON'
import sys
work = sys.argv[1]
tiny = open(work + '/tiny.jpg', 'rb').read()
open(work + '/comments.jpg', 'wb').write(tiny[:2] + b'\xff\xfe\x00\x03a' * 4000000 + tiny[2:])
PYTHON
cp "$work/text-bomb.png" "$work/text-bomb-2.png"

measure() {
    local name=$1 size=$2
    shift 2
    local status=0
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || status=$?
    read -r seconds kilobytes < <(tail -n 1 "$work/time.txt")
    printf '%-34s %7s s %9s KiB  exit %s  input %s bytes\n' "$name" "$seconds" "$kilobytes" "$status" "$size"
}

size() { stat -c %s "$1"; }

measure "300 zTXt of 7.9 MB each" "$(size "$work/text-bomb.png")" "$host" "$work/text-bomb.png" "$work/out/one.png"
measure "two of them, -j 2" "$((2 * $(size "$work/text-bomb.png")))" \
    "$host" -j 2 -o "$work/out" "$work/text-bomb.png" "$work/text-bomb-2.png"
measure "JPEG of 4 million 1-byte comments" "$(size "$work/comments.jpg")" "$host" "$work/comments.jpg" "$work/out/comments.jpg"
measure "PNG stating 65536x4096" "$(size "$work/lying.png")" "$host" "$work/lying.png" "$work/out/lying.png"
measure "/dev/zero" "endless" "$host" /dev/zero "$work/out/zero.png"
