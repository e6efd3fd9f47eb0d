#!/usr/bin/env bash
# The Windows zip as a user unpacks it: cpack ($1) makes it from the windows
# build folder $2 (project version $3), and the zip must hold exactly one
# folder pellmoor-<version>-win64 with pellmoor.exe and the default site as
# data/, nothing else; the executable a 64-bit Windows program that needs no
# MinGW runtime DLL beside it, the site's files byte for byte.
source "$(dirname "$0")/lib.sh"
[ "$#" -eq 3 ] || fail "usage: $0 CPACK BUILD_DIR VERSION"
cpack="$1" build="$2" version="$3"
need_tools unzip
new_scratch_dir

"$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$SCRATCH" >"$SCRATCH/cpack.log" 2>&1 \
  || fail "cpack: $(cat "$SCRATCH/cpack.log")"
top="pellmoor-$version-win64"
zip="$SCRATCH/$top.zip"
[ -f "$zip" ] || fail "no $top.zip; cpack made: $(cd "$SCRATCH" && ls)"
note "built $top.zip"

# Files exactly; folder entries, where the zip has them, only for folders
# that hold those files.
site="$SOURCE_DIR/default-site"
expected_files="$( { echo "$top/pellmoor.exe"; (cd "$site" && find . -type f) | sed "s|^\./|$top/data/|"; } | sort)"
expected_folders="$( { echo "$top/"; (cd "$site" && find . -type d) | sed "s|^\.|$top/data|; s|$|/|"; } | sort)"
entries="$(unzip -Z1 "$zip" | sort)"
files="$(grep -v '/$' <<<"$entries" || true)"
[ "$files" = "$expected_files" ] || fail "files in the zip:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected_files"
stray="$(grep '/$' <<<"$entries" | grep -vxF "$expected_folders" || true)"
[ -z "$stray" ] || fail "folders in the zip that the layout does not have: $stray"
note "layout: $top/pellmoor.exe and $top/data/ with the default site, nothing else"

while IFS= read -r file; do
  unzip -p "$zip" "$top/data/$file" | cmp -s - "$site/$file" || fail "data/$file differs from default-site/$file"
done < <(cd "$site" && find . -type f | sed 's|^\./||')
note "data/ holds the default site byte for byte"

exe="$SCRATCH/pellmoor.exe"
unzip -p "$zip" "$top/pellmoor.exe" >"$exe"
# A PE file: "MZ", at offset 60 the offset of "PE\0\0", then the machine,
# 8664 for x86-64.
[ "$(head -c 2 "$exe")" = MZ ] || fail "pellmoor.exe does not start with MZ"
pe_offset="$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')"
[ "$(od -An -tx1 -j"$pe_offset" -N6 "$exe" | tr -d ' ')" = 504500006486 ] \
  || fail "pellmoor.exe is not a 64-bit (x86-64) Windows program"
# Linked statically: the MinGW runtime (libstdc++, libgcc, winpthreads)
# is not on a Windows machine, while every DLL of Windows itself is.
objdump="$(command -v x86_64-w64-mingw32-objdump || true)"
[ -n "$objdump" ] || skip_or_fail "x86_64-w64-mingw32-objdump is not installed (it comes with MinGW-w64)"
dlls="$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)"
[ -n "$dlls" ] || fail "no imported DLL found in pellmoor.exe: objdump's format changed?"
runtime="$(grep -i '^lib' <<<"$dlls" || true)"
[ -z "$runtime" ] || fail "pellmoor.exe needs DLLs that Windows does not have: $runtime"
note "pellmoor.exe: x86-64 Windows program, imports only Windows' own DLLs ($(echo $dlls))"
echo "windows zip test passed"
