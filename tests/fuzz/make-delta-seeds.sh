#!/usr/bin/env bash
# Makes the seed inputs of the delta_patch fuzz target (corpus/delta_patch) with the build's
# ormi-delta tool, again whenever the patch format changes:
#
#   tests/fuzz/make-delta-seeds.sh <build>/bin/ormi-delta tests/fuzz/corpus/delta_patch
#
# Each seed is a fuzz input: u16 base length (little-endian), the base file, a patch from it.
#   frames-recompressed  zstd frames of text that the shell compresses again (a zstd payload)
#   frames-raw           frames of another level than the one the patch is made for: carried raw
#   program-code         a zstd frame holding a small x86-64 program whose code changed (an
#                        LZMA2 payload)
set -euo pipefail
tool=$1 out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

seed() {  # seed NAME BASE NEW [make options]
  local name=$1 base=$2 new=$3
  shift 3
  "$tool" make "$@" "$base" "$new" "$work/patch" >&2
  local size
  size=$(stat -c %s "$base")
  [ "$size" -lt 65536 ] || { echo "make-delta-seeds: $base is too large for a seed" >&2; exit 1; }
  { printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))"; cat "$base" "$work/patch"; } > "$out/$name"
}

lines() { for ((i = 0; i < $1; i++)); do echo "line $i of the release $2 with some words"; done; }
lines 300 a > "$work/a.txt"
lines 300 a | sed '150s/$/ and one change/' > "$work/b.txt"
zstd -q -3 --no-check -c "$work/a.txt" > "$work/a3.zst"
zstd -q -3 --no-check -c "$work/b.txt" > "$work/b3.zst"
cat "$work/a3.zst" "$work/a3.zst" > "$work/old"
cat "$work/a3.zst" "$work/b3.zst" > "$work/new"
seed frames-recompressed "$work/old" "$work/new" --payload zstd
zstd -q -19 --no-check -c "$work/a.txt" > "$work/a19.zst"
zstd -q -19 --no-check -c "$work/b.txt" > "$work/b19.zst"
seed frames-raw "$work/a19.zst" "$work/b19.zst" --level 3

# A small program of the machine, and the same with a few bytes of its code changed.
program=/usr/bin/true
head -c 4096 "$program" > "$work/p.old"
tail -c +4097 "$program" >> "$work/p.old"
{ head -c 8192 "$program"; printf '\x90\x90\x90\x90\x90\x90\x90\x90'; tail -c +8201 "$program"; } > "$work/p.new"
zstd -q -3 --no-check -c "$work/p.old" > "$work/p.old.zst"
zstd -q -3 --no-check -c "$work/p.new" > "$work/p.new.zst"
seed program-code "$work/p.old.zst" "$work/p.new.zst" --payload lzma2
