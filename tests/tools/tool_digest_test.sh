#!/usr/bin/env bash
# tessel digest like sha256sum: streamed with bounded memory (a sparse
# input above 4 GiB), digests equal to the system's tools at sizes around
# the 64 KiB piece, every file tried with the status telling whether any
# failed, names escaped as coreutils escapes them, and -c.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# Sizes around the piece size, compared with every system tool.
head -c 200000 /dev/urandom >"$dir/random"
for size in 0 1 65535 65536 65537 131072 200000; do
  f="$dir/s$size"
  head -c "$size" "$dir/random" >"$f"
  for pair in "sha256 sha256sum" "sha1 sha1sum" "md5 md5sum"; do
    set -- $pair
    [ "$("$TESSEL" digest --alg "$1" "$f")" = "$("$2" "$f")" ] || fail "$1 of $size bytes"
  done
  [ "$("$TESSEL" digest --alg sm3 "$f")" = "$(openssl dgst -sm3 -r "$f" | cut -d' ' -f1)  $f" ] || fail "sm3 of $size"
  [ "$("$TESSEL" digest --alg md5sha1 "$f")" = "$(md5sum <"$f" | cut -d' ' -f1)$(sha1sum <"$f" | cut -d' ' -f1)  $f" ] ||
    fail "md5sha1 of $size"
  [ "$("$TESSEL" digest --alg sha256 - <"$f")" = "$(sha256sum - <"$f")" ] || fail "stdin of $size"
done
# No FILE: standard input.
[ "$("$TESSEL" digest --alg sha1 <"$dir/s1")" = "$(sha1sum <"$dir/s1")" ] || fail "no FILE reads stdin"

# Above 4 GiB, sparse: the same digest as sha256sum, with the peak resident
# memory of the tool less than 4 MiB above what it takes for one byte (the
# input is never held).
big="$dir/big"
truncate -s 4294967311 "$big"   # 4 GiB + 15 bytes
printf 'tail' >>"$big"
peak() {  # peak resident KiB of "tessel digest --alg sha256 FILE", output to $2
  python3 - "$TESSEL" "$1" "$2" <<'PY'
import resource, subprocess, sys
tool, path, out = sys.argv[1:]
with open(out, "w") as f:
    rc = subprocess.call([tool, "digest", "--alg", "sha256", path], stdout=f)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss if rc == 0 else -1)
PY
}
small=$(peak "$dir/s1" "$dir/small.out")
large=$(peak "$big" "$dir/big.out")
echo "peak resident memory: $small KiB for 1 byte, $large KiB for $(stat -c %s "$big") bytes"
[ "$small" -gt 0 ] && [ "$large" -gt 0 ] && [ $((large - small)) -lt 4096 ] || fail "memory grows with the input"
[ "$(cat "$dir/big.out")" = "$(sha256sum "$big")" ] || fail "digest above 4 GiB differs from sha256sum"
rm -f "$big"

# Every file is tried; the status says whether any failed.
"$TESSEL" digest --alg md5 "$dir/s1" "$dir/missing" "$dir/s0" >"$dir/out" 2>"$dir/err"
[ $? = 1 ] || fail "a missing file among others gives status 0"
[ "$(cat "$dir/out")" = "$(md5sum "$dir/s1" "$dir/s0")" ] || fail "files after a failure not digested"
grep -q "^tessel digest: $dir/missing: No such file or directory$" "$dir/err" || fail "missing file message"

# Escaped names, as coreutils escapes them.
mkdir "$dir/names"
for name in 'back\slash' "$(printf 'new\nline')" "$(printf 'car\rret')" 'plain name' '*star'; do
  printf '%s' "$name" >"$dir/names/$name"
done
(cd "$dir/names" && for f in *; do "$TESSEL" digest --alg sha256 "$f"; done) >"$dir/ours"
(cd "$dir/names" && for f in *; do sha256sum "$f"; done) >"$dir/theirs"
cmp "$dir/ours" "$dir/theirs" || fail "escaped names differ from sha256sum: $(od -c "$dir/ours" | head -5)"

# -c: our list and sha256sum's list check, in both tools; a changed file
# and a missing one fail with status 1 and the coreutils lines.
(cd "$dir/names" && "$TESSEL" digest --alg sha256 -c "$dir/theirs") >"$dir/ours.c" || fail "-c of sha256sum's list"
(cd "$dir/names" && sha256sum -c "$dir/ours") >"$dir/theirs.c" || fail "sha256sum -c of our list"
cmp "$dir/ours.c" "$dir/theirs.c" || fail "-c output differs: $(cat "$dir/ours.c")"
printf 'changed' >"$dir/names/plain name"
rm "$dir/names/*star"
(cd "$dir/names" && "$TESSEL" digest --alg sha256 --check "$dir/theirs") >"$dir/out" 2>"$dir/err"
[ $? = 1 ] || fail "-c with a changed and a missing file gives status 0"
grep -qx "plain name: FAILED" "$dir/out" || fail "changed file not FAILED: $(cat "$dir/out")"
grep -qx '\*star: FAILED open or read' "$dir/out" || fail "missing file not reported: $(cat "$dir/out")"
grep -qx 'back\\slash: OK' "$dir/out" || fail "unchanged file not OK"
grep -qx "tessel digest: WARNING: 1 computed checksum did NOT match" "$dir/err" || fail "mismatch warning: $(cat "$dir/err")"
printf 'not a list\n' >"$dir/bad.list"
"$TESSEL" digest -c "$dir/bad.list" >/dev/null 2>"$dir/err"
[ $? = 1 ] && grep -q "no properly formatted checksum lines found" "$dir/err" || fail "a list of no lines"
# A list of another algorithm's length does not check.
md5sum "$dir/s1" >"$dir/md5.list"
"$TESSEL" digest --alg sha256 -c "$dir/md5.list" >/dev/null 2>&1 && fail "an MD5 list checks as SHA-256"
"$TESSEL" digest --alg md5 -c "$dir/md5.list" >/dev/null || fail "an MD5 list"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "tool digest: all checks passed"
