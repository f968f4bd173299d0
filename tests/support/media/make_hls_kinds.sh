#!/usr/bin/env bash
# make_hls_kinds.sh OUTDIR: makes the HLS streams that the offline-copy tests download, once.
#
# Each is 4 s of a 320x180 test pattern at 25 fps (H.264, key frames every second) with a 440 Hz
# AAC tone, cut into 1 s segments; every folder holds index.m3u8 and its files:
#   fmp4/           fMP4 with an initialisation section (#EXT-X-MAP)
#   fmp4_aes/       the same, each segment AES-128 encrypted with openssl (explicit IV), the
#                   section clear
#   fmp4_aes_init/  the same with the key tag before the section, which is encrypted too
#   fmp4_range/     fMP4 as one file, segments and section named by byte ranges
#   ts_range/       MPEG-TS as one file named by byte ranges
#   ts_rotate_iv/   MPEG-TS, a new key every 2 segments, explicit IVs
#   ts_rotate_seq/  MPEG-TS from media sequence 3, a new key every 2 segments, IVs implied by the
#                   sequence numbers
#   ts_clear_aes/   MPEG-TS: 2 clear segments (METHOD=NONE), then AES-128 ones
#   ts_discont/     MPEG-TS: 2 segments of a 320x180 encode, a discontinuity, 2 of a 160x90 one
#   master/         master.m3u8: two video-only variants (v0 320x180, v1 160x90), an AAC audio
#                   rendition (audio/), WebVTT subtitles in two languages (subs_en/, subs_fr/)
#   tracks/         master.m3u8: one video-only variant (v/, 160x90), AAC audio in three languages
#                   with a tone of its own each (audio_en/ 440 Hz DEFAULT, audio_fr/ 660 Hz,
#                   audio_de/ 880 Hz), WebVTT subtitles in two (subs_en/ DEFAULT, subs_de/)
# Prints one JSON line {"dir": OUTDIR}. Reuses OUTDIR when it is complete; safe to run from
# parallel tests (flock on OUTDIR/.lock; built in a temporary folder, then renamed).
set -euo pipefail
OUT="${1:?usage: make_hls_kinds.sh OUTDIR}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
STAMP="$OUT/.complete-v3"
KINDS=(fmp4 fmp4_aes fmp4_aes_init fmp4_range ts_range ts_rotate_iv ts_rotate_seq ts_clear_aes ts_discont master tracks)

print_paths() { printf '{"dir":"%s"}\n' "$OUT"; }

if [ -f "$STAMP" ]; then print_paths; exit 0; fi
exec 9>"$OUT/.lock"
flock 9
if [ -f "$STAMP" ]; then print_paths; exit 0; fi

TMP="$(mktemp -d "$OUT/.build.XXXXXX")"
trap 'rm -rf "$TMP"' EXIT
FF=(ffmpeg -hide_banner -loglevel error -nostdin -y)
video() { echo "testsrc2=size=$1:rate=25:duration=4"; }
SRC=(-f lavfi -i "$(video 320x180)" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4")
X264=(-c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 25 -keyint_min 25
      -sc_threshold 0)
AAC=(-c:a aac -b:a 64k -ac 2)
HLS=(-f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod)

hexkey() { od -An -tx1 "$1" | tr -d ' \n'; }
# encrypt IN OUT KEYFILE IVHEX: AES-128-CBC with PKCS#7 padding, as HLS wants.
encrypt() { openssl enc -aes-128-cbc -K "$(hexkey "$3")" -iv "$4" -in "$1" -out "$2"; }
seqiv() { printf '%032x' "$1"; }

# Clear TS segments c0.ts.. with their playlist, in folder $1, size $2.
clear_ts() {
  mkdir -p "$1"
  "${FF[@]}" -f lavfi -i "$(video "$2")" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" \
    "${X264[@]}" "${AAC[@]}" -shortest "${HLS[@]}" -hls_segment_filename "$1/c%d.ts" "$1/clear.m3u8"
}

# fMP4
mkdir -p "$TMP/fmp4"
"${FF[@]}" "${SRC[@]}" "${X264[@]}" "${AAC[@]}" -shortest "${HLS[@]}" -hls_segment_type fmp4 \
  -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$TMP/fmp4/seg%d.m4s" \
  "$TMP/fmp4/index.m3u8"

# AES-128 over fMP4: ffmpeg cannot encrypt fMP4, so openssl encrypts the segments.
mkdir -p "$TMP/fmp4_aes"
head -c 16 /dev/urandom > "$TMP/fmp4_aes/k.key"
IV="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cp "$TMP/fmp4/init.mp4" "$TMP/fmp4_aes/init.mp4"
awk -v iv="$IV" '/^#EXT-X-MAP/ { print; print "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x" iv; next }
  { print }' "$TMP/fmp4/index.m3u8" > "$TMP/fmp4_aes/index.m3u8"
for f in "$TMP"/fmp4/seg*.m4s; do
  encrypt "$f" "$TMP/fmp4_aes/$(basename "$f")" "$TMP/fmp4_aes/k.key" "$IV"
done

# AES-128 over fMP4 with the section under the key as well
mkdir -p "$TMP/fmp4_aes_init"
cp "$TMP/fmp4_aes/k.key" "$TMP/fmp4_aes"/seg*.m4s "$TMP/fmp4_aes_init/"
encrypt "$TMP/fmp4/init.mp4" "$TMP/fmp4_aes_init/init.mp4" "$TMP/fmp4_aes_init/k.key" "$IV"
awk -v iv="$IV" '/^#EXT-X-MAP/ { print "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x" iv; print; next }
  { print }' "$TMP/fmp4/index.m3u8" > "$TMP/fmp4_aes_init/index.m3u8"

# Single files with byte ranges
mkdir -p "$TMP/fmp4_range" "$TMP/ts_range"
"${FF[@]}" "${SRC[@]}" "${X264[@]}" "${AAC[@]}" -shortest "${HLS[@]}" -hls_segment_type fmp4 \
  -hls_flags single_file -hls_segment_filename "$TMP/fmp4_range/all.mp4" "$TMP/fmp4_range/index.m3u8"
"${FF[@]}" "${SRC[@]}" "${X264[@]}" "${AAC[@]}" -shortest "${HLS[@]}" \
  -hls_flags single_file -hls_segment_filename "$TMP/ts_range/all.ts" "$TMP/ts_range/index.m3u8"

# TS sources: clear segments c0..c3 of two sizes
clear_ts "$TMP/src" 320x180
clear_ts "$TMP/src_small" 160x90
head_of() { sed -n '1,/^#EXT-X-PLAYLIST-TYPE/p' "$1" | grep -v '^#EXT-X-MEDIA-SEQUENCE'; }
durations() { grep '^#EXTINF' "$1"; }
mapfile -t DUR < <(durations "$TMP/src/clear.m3u8")
mapfile -t DUR_SMALL < <(durations "$TMP/src_small/clear.m3u8")

# Key rotation every 2 segments: explicit IVs, and IVs implied from media sequence 3
for kind in ts_rotate_iv ts_rotate_seq; do
  d="$TMP/$kind"
  mkdir -p "$d"
  head -c 16 /dev/urandom > "$d/k0.key"
  head -c 16 /dev/urandom > "$d/k1.key"
  seq0=0
  [ "$kind" = ts_rotate_seq ] && seq0=3
  { head_of "$TMP/src/clear.m3u8"; echo "#EXT-X-MEDIA-SEQUENCE:$seq0"
    for i in 0 1 2 3; do
      k=$((i / 2))
      if [ "$kind" = ts_rotate_iv ]; then
        iv="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
        echo "#EXT-X-KEY:METHOD=AES-128,URI=\"k$k.key\",IV=0x$iv"
      else
        iv="$(seqiv $((seq0 + i)))"
        [ $((i % 2)) -eq 0 ] && echo "#EXT-X-KEY:METHOD=AES-128,URI=\"k$k.key\""
      fi
      encrypt "$TMP/src/c$i.ts" "$d/s$i.ts" "$d/k$k.key" "$iv"
      echo "${DUR[$i]}"; echo "s$i.ts"
    done
    echo "#EXT-X-ENDLIST"; } > "$d/index.m3u8"
done

# Clear, then encrypted
d="$TMP/ts_clear_aes"
mkdir -p "$d"
head -c 16 /dev/urandom > "$d/k.key"
{ head_of "$TMP/src/clear.m3u8"; echo "#EXT-X-MEDIA-SEQUENCE:0"; echo "#EXT-X-KEY:METHOD=NONE"
  for i in 0 1 2 3; do
    if [ "$i" -lt 2 ]; then
      cp "$TMP/src/c$i.ts" "$d/s$i.ts"
    else
      [ "$i" -eq 2 ] && echo "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\""
      encrypt "$TMP/src/c$i.ts" "$d/s$i.ts" "$d/k.key" "$(seqiv "$i")"
    fi
    echo "${DUR[$i]}"; echo "s$i.ts"
  done
  echo "#EXT-X-ENDLIST"; } > "$d/index.m3u8"

# A discontinuity between two encodes of different size
d="$TMP/ts_discont"
mkdir -p "$d"
cp "$TMP/src/c0.ts" "$TMP/src/c1.ts" "$d/"
cp "$TMP/src_small/c0.ts" "$d/small0.ts"
cp "$TMP/src_small/c1.ts" "$d/small1.ts"
{ head_of "$TMP/src/clear.m3u8"; echo "#EXT-X-MEDIA-SEQUENCE:0"
  echo "${DUR[0]}"; echo c0.ts; echo "${DUR[1]}"; echo c1.ts; echo "#EXT-X-DISCONTINUITY"
  echo "${DUR_SMALL[0]}"; echo small0.ts; echo "${DUR_SMALL[1]}"; echo small1.ts
  echo "#EXT-X-ENDLIST"; } > "$d/index.m3u8"

# A master: two video-only variants, one audio rendition, subtitles in two languages
d="$TMP/master"
mkdir -p "$d/v0" "$d/v1" "$d/audio" "$d/subs_en" "$d/subs_fr"
"${FF[@]}" -f lavfi -i "$(video 320x180)" "${X264[@]}" -an "${HLS[@]}" \
  -hls_segment_filename "$d/v0/s%d.ts" "$d/v0/index.m3u8"
"${FF[@]}" -f lavfi -i "$(video 160x90)" "${X264[@]}" -an "${HLS[@]}" \
  -hls_segment_filename "$d/v1/s%d.ts" "$d/v1/index.m3u8"
"${FF[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" "${AAC[@]}" -vn "${HLS[@]}" \
  -hls_segment_filename "$d/audio/a%d.ts" "$d/audio/index.m3u8"
for lang in en fr; do
  { printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n'
    printf '#EXT-X-PLAYLIST-TYPE:VOD\n'
    for i in 0 1; do
      printf 'WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:00:0%d.000 --> 00:00:0%d.500\n%s cue %d\n' \
        $((i * 2)) $((i * 2 + 1)) "$lang" "$i" > "$d/subs_$lang/t$i.vtt"
      printf '#EXTINF:2.000000,\nt%d.vtt\n' "$i"
    done
    printf '#EXT-X-ENDLIST\n'; } > "$d/subs_$lang/index.m3u8"
done
cat > "$d/master.m3u8" <<'M3U8'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="Tone",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="audio/index.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="subs_en/index.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="Francais",LANGUAGE="fr",DEFAULT=NO,AUTOSELECT=YES,URI="subs_fr/index.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,CODECS="avc1.4d400d,mp4a.40.2",AUDIO="aud",SUBTITLES="subs"
v0/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=160x90,CODECS="avc1.4d400b,mp4a.40.2",AUDIO="aud",SUBTITLES="subs"
v1/index.m3u8
M3U8

# Tracks: one variant, three audio languages, two subtitles languages
d="$TMP/tracks"
mkdir -p "$d/v"
"${FF[@]}" -f lavfi -i "$(video 160x90)" "${X264[@]}" -an "${HLS[@]}" \
  -hls_segment_filename "$d/v/s%d.ts" "$d/v/index.m3u8"
for tone in en:440 fr:660 de:880; do
  lang="${tone%%:*}"
  mkdir -p "$d/audio_$lang"
  "${FF[@]}" -f lavfi -i "sine=frequency=${tone##*:}:sample_rate=48000:duration=4" "${AAC[@]}" -vn \
    "${HLS[@]}" -hls_segment_filename "$d/audio_$lang/a%d.ts" "$d/audio_$lang/index.m3u8"
done
for lang in en de; do
  mkdir -p "$d/subs_$lang"
  { printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n'
    printf '#EXT-X-PLAYLIST-TYPE:VOD\n'
    for i in 0 1; do
      printf 'WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:00:0%d.000 --> 00:00:0%d.500\n%s cue %d\n' \
        $((i * 2)) $((i * 2 + 1)) "$lang" "$i" > "$d/subs_$lang/t$i.vtt"
      printf '#EXTINF:2.000000,\nt%d.vtt\n' "$i"
    done
    printf '#EXT-X-ENDLIST\n'; } > "$d/subs_$lang/index.m3u8"
done
cat > "$d/master.m3u8" <<'M3U8'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="audio_en/index.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="Francais",LANGUAGE="fr",DEFAULT=NO,AUTOSELECT=YES,URI="audio_fr/index.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="Deutsch",LANGUAGE="de",DEFAULT=NO,AUTOSELECT=YES,CHARACTERISTICS="public.accessibility.describes-video",URI="audio_de/index.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="subs_en/index.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="Deutsch",LANGUAGE="de",DEFAULT=NO,AUTOSELECT=YES,FORCED=NO,URI="subs_de/index.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=160x90,CODECS="avc1.4d400b,mp4a.40.2",AUDIO="aud",SUBTITLES="subs"
v/index.m3u8
M3U8

# Move into place: each entry is renamed whole, then the stamp says the set is complete.
for e in "${KINDS[@]}"; do
  rm -rf "${OUT:?}/$e"
  mv "$TMP/$e" "$OUT/$e"
done
touch "$STAMP"
print_paths
