#!/usr/bin/env bash
# The Windows zip as a user unpacks it: cpack ($1) makes it from the windows
# build folder $2 (project version $3), and the zip must hold exactly one
# folder pellmoor-<version>-win64 with pellmoor.exe and the default site as
# data/, nothing else; the executable a 64-bit Windows program that needs no
# MinGW runtime DLL beside it, the site's files byte for byte.
source "$(dirname "$0")/lib.sh"
[ "$#" -eq 3 ] || fail "usage: $0 CPACK BUILD_DIR VERSION"
cpack="$1" build="$2" version="$3"
command -v "$PYTHON" >/dev/null || cannot_run "$PYTHON is not installed (scripts/install-deps.sh installs it)"
new_scratch_dir

"$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$SCRATCH" >"$SCRATCH/cpack.log" 2>&1 \
  || fail "cpack: $(cat "$SCRATCH/cpack.log")"
top="pellmoor-$version-win64"
zip="$SCRATCH/$top.zip"
[ -f "$zip" ] || fail "no $top.zip; cpack made: $(cd "$SCRATCH" && ls)"
note "built $top.zip"

# Unpacked as a user would (Python's own reader, not the one that wrote
# it): one folder, holding pellmoor.exe and data/ alone, and data/ the
# default site, no file more or less, byte for byte.
unpacked="$SCRATCH/unpacked"
"$PYTHON" -m zipfile -e "$zip" "$unpacked" || fail "the zip does not unpack"
[ "$(ls -A "$unpacked")" = "$top" ] || fail "the zip's top level: $(ls -A "$unpacked"), expected $top alone"
[ "$(ls -A "$unpacked/$top" | tr '\n' ' ')" = "data pellmoor.exe " ] \
  || fail "$top holds: $(ls -A "$unpacked/$top"), expected data and pellmoor.exe alone"
differences="$(diff -r "$unpacked/$top/data" "$SOURCE_DIR/default-site" 2>&1)" \
  || fail "data/ is not the default site:"$'\n'"$differences"
note "layout: $top/ with pellmoor.exe and data/, the default site byte for byte, nothing else"

exe="$unpacked/$top/pellmoor.exe"
# A PE file: "MZ", at offset 60 the offset of "PE\0\0", then the machine,
# 8664 for x86-64.
[ "$(head -c 2 "$exe")" = MZ ] || fail "pellmoor.exe does not start with MZ"
pe_offset="$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')"
[ "$(od -An -tx1 -j"$pe_offset" -N6 "$exe" | tr -d ' ')" = 504500006486 ] \
  || fail "pellmoor.exe is not a 64-bit (x86-64) Windows program"
# Linked statically: the MinGW runtime (libstdc++, libgcc, winpthreads)
# is not on a Windows machine, while every DLL of Windows itself is.
objdump="$(command -v x86_64-w64-mingw32-objdump || true)"
[ -n "$objdump" ] || cannot_run "x86_64-w64-mingw32-objdump is not installed (it comes with MinGW-w64)"
dlls="$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)"
[ -n "$dlls" ] || fail "no imported DLL found in pellmoor.exe: objdump's format changed?"
runtime="$(grep -i '^lib' <<<"$dlls" || true)"
[ -z "$runtime" ] || fail "pellmoor.exe needs DLLs that Windows does not have: $runtime"
note "pellmoor.exe: x86-64 Windows program, imports only Windows' own DLLs ($(echo $dlls))"
echo "windows zip test passed"
