#!/usr/bin/env bash
# Builds the request-reader fuzz target and runs it for a while.
#
#   fuzz/run.sh [seconds]      (default 60)
#
# The fuzzer works on a copy of fuzz/corpus in a temporary folder, so the seeds
# in the repository stay as they are, and writes any crash, leak or time-out
# input there too. Exits non-zero when the fuzzer finds anything; the
# temporary folder is then kept and named, with the input that did it.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [seconds]" >&2
    exit 2
fi

fuzz_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$fuzz_dir")"

"$source_dir/scripts/install-deps.sh" fuzz

echo "== building the fuzz preset"
cd "$source_dir"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz --target request_reader_fuzz
target="$source_dir/build/fuzz/fuzz/request_reader_fuzz"

work="$(mktemp -d "${TMPDIR:-/tmp}/pellmoor-fuzz-XXXXXX")"
cp -R "$fuzz_dir/corpus" "$work/corpus"
mkdir "$work/artifacts"

echo "== fuzzing for ${seconds} s in $work"
status=0
(cd "$work" && "$target" \
    -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" > "$work/fuzz.log" 2>&1) || status=$?

# The last progress line carries the totals: runs, coverage, corpus, speed.
grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1 || true
grep -E '^stat::' "$work/fuzz.log" || true

if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "== the fuzzer stopped with status $status; its log ends:" >&2
    tail -n 60 "$work/fuzz.log" >&2
    echo "== log, corpus and failing inputs kept in $work" >&2
    exit "$(( status == 0 ? 1 : status ))"
fi
rm -rf "$work"
