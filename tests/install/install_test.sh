#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as another program
# would: the example built with pkg-config, a CMake project with
# find_package(lorv) linking the shared and the static library, their streams
# through the decoder check; the shared library's soname and exported
# symbols, and the installed program running on the installed library.
#   install_test.sh <build dir> <interface build number>
set -euo pipefail
build=$1
api=$2
src=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'liblorv.so' | head -1)")
[ -n "$libdir" ] || fail "no liblorv.so installed"
for f in "$prefix/bin/lorv" "$prefix/include/lorv.h" "$libdir/liblorv.a" "$libdir/pkgconfig/lorv.pc" \
         "$libdir/cmake/lorv/lorvConfig.cmake" "$libdir/liblorv.so.$api"; do
  [ -e "$f" ] || fail "missing $f"
done

# The soname carries the interface build number; only the public calls are exported.
soname=$(readelf -d "$libdir/liblorv.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "liblorv.so.$api" ] || fail "soname is '$soname', not liblorv.so.$api"
exported=$(nm -D --defined-only "$libdir/liblorv.so" | awk '{print $3}')
[ -n "$exported" ] || fail "the shared library exports nothing"
others=$(echo "$exported" | grep -v '^lorv_' || true)
[ -z "$others" ] || fail "exported symbols outside lorv_*: $(echo $others)"
public=$(sed -n 's/^LORV_API [a-z_ *]*\(lorv_[a-z0-9_]*\)(.*/\1/p' "$prefix/include/lorv.h")
for call in $public; do
  echo "$exported" | grep -qx "$call" || fail "$call is declared but not exported"
done
internal=$(echo "$exported" | grep -vxF "$public" || true)
[ -z "$internal" ] || fail "internal symbols exported: $(echo $internal)"

# The installed program runs on the installed shared library, not a copy of its own.
readelf -d "$prefix/bin/lorv" | grep -q "NEEDED.*\[liblorv.so.$api\]" || fail "lorv does not link liblorv.so.$api"
if nm "$prefix/bin/lorv" | grep -q ' T lorv_encoder_open$'; then fail "lorv carries its own encoder"; fi
env -u LD_LIBRARY_PATH "$prefix/bin/lorv" --version | grep -q '^lorv ' || fail "installed lorv does not run"
loaded=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/lorv" | sed -n "s/.*liblorv.so.$api => \(.*\) (.*/\1/p")
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/liblorv.so.$api")" ] || \
  fail "installed lorv loads '$loaded', not $libdir/liblorv.so.$api"

# pkg-config, with the header as C99.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/encode_y4m.c" $(pkg-config --cflags --libs lorv) \
  -o "$work/example_pc" || fail "the example does not build with pkg-config"

# find_package, shared and static, and the header in C++.
cmake -S "$src/tests/install/cmake_project" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_SOURCE="$src/examples/encode_y4m.c" >/dev/null || fail "find_package(lorv) failed"
cmake --build "$work/consumer" >/dev/null || fail "the CMake project does not build"
if readelf -d "$work/consumer/example_static" | grep -q 'NEEDED.*liblorv'; then fail "example_static needs liblorv.so"; fi
LD_LIBRARY_PATH=$libdir "$work/consumer/header_cxx" || fail "the C++ program failed"

clip=$src/tests/data/media/blackswan_cif_10f.y4m
list=$work/decode.list
for ex in "$work/example_pc" "$work/consumer/example_shared" "$work/consumer/example_static"; do
  name=$(basename "$ex")
  LD_LIBRARY_PATH=$libdir "$ex" veryfast "$clip" "$work/$name.264" 2>"$work/$name.log" || \
    fail "$name failed: $(cat "$work/$name.log")"
  echo "$work/$name.264 $work/$name.yuv" >> "$list"
done
cmp -s "$work/example_pc.264" "$work/example_shared.264" || fail "shared builds give different streams"
cmp -s "$work/example_pc.264" "$work/example_static.264" || fail "the static build gives another stream"
"${LORV_NODE:-node}" "$src/tests/decoder/decode.mjs" --batch "$list" || fail "the decoder check failed"
for name in example_pc example_shared example_static; do
  [ "$(stat -c %s "$work/$name.yuv")" = $((352 * 288 * 3 / 2 * 10)) ] || fail "$name: not 10 decoded frames"
done
echo "install test: 1 passed, 0 failed"
