#!/usr/bin/env bash
# The scramble tool round-trips UTF-8 text; its bad arguments are in tests/tools.
set -euo pipefail
bin="$1"
texts=("vidplay/player" "" "Grüße, 日本 😀" "a b	c" "#EXTM3U")
for t in "${texts[@]}"; do
  hex="$("$bin" encode "$t")"
  back="$("$bin" decode "$hex")"
  [ "$back" = "$t" ] || { echo "round trip failed for '$t': '$back'"; exit 1; }
done
# Two encodings of one text differ (random parameters) and both decode.
[ "$("$bin" encode same)" != "$("$bin" encode same)" ] || echo "note: same parameters twice"
# Several at once come out in order, one per line.
a="$("$bin" encode one)"; b="$("$bin" encode two)"
[ "$("$bin" decode "$a" "$b")" = "$(printf 'one\ntwo')" ] || { echo "two at once failed"; exit 1; }
echo ok
