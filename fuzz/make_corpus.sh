#!/usr/bin/env bash
# Builds seed corpora from small archives made by the independent peers, so
# nothing binary is committed. Usage: fuzz/make_corpus.sh OUTDIR
# OUTDIR/<target>/ receives the seeds of each fuzz target.
set -euo pipefail
out=$(realpath -m "${1:?usage: make_corpus.sh OUTDIR}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/read_tar_fuzzer "$out"/read_filters_fuzzer "$out"/pathmatch_fuzzer

cd "$work"
mkdir -p src/dir/sub
printf 'hello\n' > src/dir/a.txt
printf 'x%.0s' $(seq 1 700) > src/dir/sub/b.txt
ln -s a.txt src/dir/link
ln src/dir/a.txt src/dir/hard
long=$(printf 'n%.0s' $(seq 1 120))
printf 'long\n' > "src/dir/$long"
printf 'caf\xc3\xa9\n' > "src/dir/caf$(printf '\xc3\xa9')"
if command -v truncate >/dev/null; then
  truncate -s 1M src/sparse && printf 'end' >> src/sparse
fi

if command -v tar >/dev/null; then
  for f in v7 oldgnu gnu ustar posix; do
    tar --format=$f -cf "$f.tar" -C src dir 2>/dev/null || true
  done
  for v in 0.0 0.1 1.0; do
    tar --format=posix -S --sparse-version=$v -cf "sparse-$v.tar" -C src sparse 2>/dev/null || true
  done
  tar --format=oldgnu -S -cf sparse-oldgnu.tar -C src sparse 2>/dev/null || true
  tar --format=posix -czf posix.tar.gz -C src dir 2>/dev/null || true
  # GNU extensions: a volume label, and the directory dumps of an
  # incremental archive.
  tar --format=gnu -V seed-label -cf label.tar -C src dir 2>/dev/null || true
  tar --format=gnu -g "$work/snapshot" -cf incremental.tar -C src dir 2>/dev/null || true
fi
if command -v python3 >/dev/null; then
  python3 - <<'PY'
import io, tarfile
for fmt, name in ((tarfile.PAX_FORMAT, "py-pax.tar"), (tarfile.GNU_FORMAT, "py-gnu.tar")):
    with tarfile.open(name, "w", format=fmt) as t:
        info = tarfile.TarInfo("dir/" + "p" * 150)
        data = b"payload\n"
        info.size = len(data)
        info.uid = 3000000
        info.mtime = 1234567890.5
        t.addfile(info, io.BytesIO(data))
# Pax records the readers interpret beyond names and sizes.
with tarfile.open("py-pax-records.tar", "w", format=tarfile.PAX_FORMAT) as t:
    info = tarfile.TarInfo("records")
    data = b"with records\n"
    info.size = len(data)
    info.pax_headers = {
        "SCHILY.xattr.user.note": "v\u00e9",
        "SCHILY.acl.access": "user::rw-,user:1000:r--:1000,group::r--,mask::r--,other::---",
        "SCHILY.fflags": "nodump",
        "mtime": "-1.25",
        "uname": "\u00fcser",
        "size": str(len(data)),
    }
    t.addfile(info, io.BytesIO(data))
    link = tarfile.TarInfo("link-" + "l" * 120)
    link.type = tarfile.SYMTYPE
    link.linkname = "t" * 130
    t.addfile(link)
PY
fi
# Extended attributes (binary values, escaped names) and ACLs as GNU tar
# writes them, where the file system here keeps them.
if command -v tar >/dev/null && command -v python3 >/dev/null; then
  mkdir -p xsrc/d && printf 'attrs\n' > xsrc/d/f
  if python3 -c '
import os
os.setxattr("xsrc/d/f", "user.bin", b"\0\xff\n=")
os.setxattr("xsrc/d/f", "user.a=b%c", b"v")' 2>/dev/null; then
    if command -v setfacl >/dev/null; then
      setfacl -m u:4001:rwx xsrc/d/f 2>/dev/null || true
      setfacl -d -m g:4002:r-x xsrc/d 2>/dev/null || true
    fi
    tar --format=posix --xattrs --xattrs-include='*' --acls -cf xattrs.tar \
      -C xsrc d 2>/dev/null || true
  fi
fi
for f in *.tar; do
  [ -f "$f" ] || continue
  # Seeds stay small: the fuzzer mutates from the headers, not from bulk data.
  head -c 65536 "$f" > "$out/read_tar_fuzzer/$f"
  head -c 65536 "$f" > "$out/read_filters_fuzzer/$f"
done
for f in *.gz; do
  [ -f "$f" ] && cp "$f" "$out/read_filters_fuzzer/"
done
# Other compressions, for the readers that come with them.
for z in bzip2 xz; do
  if command -v $z >/dev/null && [ -f ustar.tar ]; then
    $z -c ustar.tar > "$out/read_filters_fuzzer/ustar.tar.$z"
  fi
done
if command -v gzip >/dev/null && [ -f ustar.tar ]; then
  gzip -c ustar.tar > "$out/read_filters_fuzzer/ustar.tar.gz"
  { gzip -c ustar.tar; gzip -c ustar.tar; } > "$out/read_filters_fuzzer/two-members.gz"
fi

# zstd: one frame, two frames in a row, and a frame after a skippable one.
if command -v zstd >/dev/null && [ -f ustar.tar ]; then
  zstd -q -c ustar.tar > "$out/read_filters_fuzzer/ustar.tar.zst"
  { zstd -q -c ustar.tar; zstd -q -19 -c ustar.tar; } > "$out/read_filters_fuzzer/two-frames.zst"
  { printf '\x50\x2a\x4d\x18\x04\x00\x00\x00note'; zstd -q -c ustar.tar; } \
    > "$out/read_filters_fuzzer/skippable.zst"
fi

# The other wrappers: lzma, compress (.Z), uuencoded and base64 text (alone
# and inside mail), and an RPM package around a gzip payload. The LZW and
# uudecode readers have targets of their own.
mkdir -p "$out"/read_compress_fuzzer "$out"/read_uu_fuzzer
if [ -f ustar.tar ]; then
  if command -v xz >/dev/null; then
    xz --format=lzma -c ustar.tar > "$out/read_filters_fuzzer/ustar.tar.lzma"
  fi
  if command -v compress >/dev/null; then
    for b in 16 12; do
      compress -f -b $b -c < ustar.tar > "ustar-$b.tar.Z" || true
      cp "ustar-$b.tar.Z" "$out/read_filters_fuzzer/"
      cp "ustar-$b.tar.Z" "$out/read_compress_fuzzer/"
    done
    head -c 3000 /dev/zero | compress -f -c > "$out/read_compress_fuzzer/zeros.Z"
  fi
  if command -v uuencode >/dev/null && command -v gzip >/dev/null; then
    gzip -c ustar.tar > ustar.tgz
    for m in "" -m; do
      name=mail$m.txt
      { printf 'From: a@example.org\nSubject: archive\n\nSee below.\n\n'
        uuencode $m ustar.tgz ustar.tgz
        printf '\n-- \nsig\n'; } > "$name"
      cp "$name" "$out/read_filters_fuzzer/"
      cp "$name" "$out/read_uu_fuzzer/"
      head -c 2000 ustar.tar | uuencode $m part > "$out/read_uu_fuzzer/plain$m.txt"
    done
  fi
  if command -v python3 >/dev/null && command -v gzip >/dev/null; then
    gzip -c ustar.tar > payload.gz
    python3 - <<'PY'
import struct
def header(n, d):
    h = b"\x8e\xad\xe8\x01" + b"\0" * 4 + struct.pack(">II", n, d)
    h += b"".join(struct.pack(">IIII", 1000 + i, 6, i, 1) for i in range(n))
    return h + b"d" * d
lead = b"\xed\xab\xee\xdb\x03\x00\x00\x00\x00\x01" + b"seed-1.0-1".ljust(66, b"\0")
lead += b"\x00\x01\x00\x05" + b"\0" * 16
sig = header(2, 21)
sig += b"\0" * ((8 - len(sig) % 8) % 8)
with open("payload.gz", "rb") as f:
    payload = f.read()
with open("seed.rpm", "wb") as f:
    f.write(lead + sig + header(3, 40) + payload)
PY
    cp seed.rpm "$out/read_filters_fuzzer/"
  fi
fi

# pathmatch_fuzzer: every line but the last is a wildcard pattern and a -s
# expression at once, the last line is the path.
i=0
while IFS= read -r line; do
  i=$((i + 1))
  printf '%b' "$line" > "$out/pathmatch_fuzzer/seed$i"
done <<'SEEDS'
*.c\nsrc/main.c
a/*/c\na/b/c
[a-c]?x\nbx
[!abc]*\n[a\\-z]\nzz
/usr/bin\n/usr/bin/
^a*\nbab
\\*x\n*x
./a/b$\na//b/./
,a\\(b*\\),\\1X~\\~,gp\nabbbc
/a/b/g\n/c/d/\nacx
|x|y|s\n/x/y/.
,^\\([a-z]*\\)/\\(.*\\),\\2/\\1,\nusr/lib
/x/\\3/\nxxx
SEEDS

# xar: no peer writes it, so the test suite's generator makes the seeds:
# every encoding and digest kind, nested files, links, devices, flags and
# extended attributes, each seed small.
mkdir -p "$out"/read_xar_fuzzer
if command -v python3 >/dev/null; then
  gen="$here/../tests/xar_gen.py"
  i=0
  while IFS= read -r desc; do
    i=$((i + 1))
    printf '%s' "$desc" | python3 "$gen" "xar-seed$i.xar" >/dev/null
    cp "xar-seed$i.xar" "$out/read_xar_fuzzer/"
    cp "xar-seed$i.xar" "$out/read_filters_fuzzer/"
  done <<'XAR'
{"files":[{"name":"a","data":"hello\n"}]}
{"toc_checksum":"md5","files":[{"name":"d","type":"directory","mode":"0755","children":[{"name":"z","data_lines":[20,1],"encoding":"gzip","archived":"md5"},{"name":"b","data_lines":[20,2],"encoding":"bzip2"},{"name":"l","type":"symlink","link":"z"}]}]}
{"toc_checksum":"none","files":[{"name":"x","data_lines":[20,3],"encoding":"xz","xattrs":[{"name":"user.a","data":"v","encoding":"lzma"},{"data":"anonymous"}]},{"name":"y","data_lines":[10,4],"encoding":"lzma","archived":"none"}]}
{"files":[{"name":"o","link_attr":"original","type":"hardlink","data":"s"},{"name":"h","link_attr":"1","type":"hardlink"},{"name":"c","type":"character special","device":[4,64],"flags":["UserNoDump","SystemImmutable"],"ext2":["NoAtime"]},{"name":"bmFtZQ","name_base64":true,"mtime":"2010-01-02T03:04:05Z","uid":5,"user":"u","gid":6,"group":"g","inode":9,"deviceno":3,"extra":"<acl><appleextended>x</appleextended><default>y</default></acl><unknown><file/></unknown>"}]}
XAR
fi

# ar: libraries binutils makes (symbol table "/", long-name table "//"),
# and the BSD variant, which no peer here writes, built with printf.
mkdir -p "$out"/read_ar_fuzzer
if command -v ar >/dev/null; then
  printf 'short\n' > f.o
  printf 'a longer member\n' > a_rather_long_member_name.o
  ar rcU gnu.a f.o a_rather_long_member_name.o 2>/dev/null || true
  if command -v cc >/dev/null && printf 'int f(void){return 1;}\n' > sym.c &&
      cc -c sym.c -o sym.o 2>/dev/null; then
    ar rcU syms.a sym.o a_rather_long_member_name.o 2>/dev/null && ar sU syms.a 2>/dev/null || true
  fi
fi
bsd_member() { # name-field size data
  printf '%-16s%-12s%-6s%-6s%-8s%-10s`\n%s' "$1" 0 0 0 100644 "$2" "$3"
}
{ printf '!<arch>\n'; bsd_member '__.SYMDEF' 4 'syms'
  bsd_member '#1/20' 24 'twenty_byte_name.o__data'
  bsd_member 'x.o' 2 'xy'; } > bsd.a
for f in *.a; do
  [ -f "$f" ] || continue
  cp "$f" "$out/read_ar_fuzzer/"
  cp "$f" "$out/read_filters_fuzzer/"
done

# mtree: a manifest from NetBSD's mtree (with the signature line our
# reader bids on) and one using every keyword, over the names the fuzz
# target's scratch directory holds (a, d/b, l, p).
mkdir -p "$out"/read_mtree_fuzzer
if command -v mtree >/dev/null; then
  { printf '#mtree\n'; mtree -c -K sha256digest,uid,gid,mode,size,link,type -p src 2>/dev/null; } \
    > netbsd.mtree || true
  cp netbsd.mtree "$out/read_mtree_fuzzer/"
fi
cat > keywords.mtree <<'MTREE'
#mtree
/set type=file uid=0 gid=0 mode=0644 nlink=1 flags=none
. type=dir
a size=14 time=1234567890.000000500 sha256digest=00 \
    md5=0 cksum=1 uname=root gname=wheel
d type=dir mode=0755
b optional
..
l type=link link=a
p type=fifo
/unset uid gid
./x\040y type=char device=native,0x4,64 contents=a
./a mode=0600 tags=t ignore
c type=block device=8 optional
dev type=char device=1,2
bad mode=u+x type=door colour=blue frobnicate
/unset all
p type=file
MTREE
cp keywords.mtree "$out/read_mtree_fuzzer/"
cp keywords.mtree "$out/read_filters_fuzzer/"

# ISO 9660 images, small and unpadded: plain, Joliet, Rock Ridge, relocated
# deep directories, hard links, long names and links (continuation areas)
# and zisofs files.
mkdir -p "$out"/read_iso9660_fuzzer
if command -v xorriso >/dev/null || command -v genisoimage >/dev/null; then
  mkdir -p iso/src/a/b/c/d/e/f/g/h/i iso/zsrc
  printf 'iso\n' > iso/src/file
  printf 'deep\n' > iso/src/a/b/c/d/e/f/g/h/i/leaf
  ln iso/src/file iso/src/a/hard
  ln -s a/b/c iso/src/rel
  ln -s "$(printf 'l%.0s' $(seq 1 80))/$(printf 'm%.0s' $(seq 1 80))/$(printf 'n%.0s' $(seq 1 80))" iso/src/long
  printf 'named\n' > "iso/src/$(printf 'x%.0s' $(seq 1 180))"
  printf 'caf\xc3\xa9\n' > "iso/src/caf$(printf '\xc3\xa9')"
  head -c 40000 /dev/zero > iso/zsrc/zeros
  { head -c 32768 /dev/zero | tr '\0' a; head -c 5000 /dev/zero; } > iso/zsrc/zero_tail
  seq 1 5000 > iso/zsrc/text
fi
if command -v xorriso >/dev/null; then
  for opts in "--norock" "--norock -J" "-R" "-R -J" "-R -hide-rr-moved" "--norock -iso-level 1"; do
    name=$(echo "xorriso $opts" | tr -c 'a-zA-Z0-9\n' '_')
    xorriso -as mkisofs -quiet -no-pad $opts -o "iso/$name.iso" iso/src 2>/dev/null || true
  done
  xorriso -outdev iso/xorriso_zisofs.iso -padding 0 -map iso/zsrc / -set_filter_r --zisofs / -- \
    -commit >/dev/null 2>&1 || true
fi
if command -v genisoimage >/dev/null; then
  genisoimage -quiet -no-pad -R -o iso/genisoimage_R.iso iso/src 2>/dev/null || true
  genisoimage -quiet -no-pad -J -o iso/genisoimage_J.iso iso/src 2>/dev/null || true
  if command -v mkzftree >/dev/null && mkzftree iso/zsrc iso/zipped 2>/dev/null; then
    genisoimage -quiet -no-pad -R -z -o iso/genisoimage_zisofs.iso iso/zipped 2>/dev/null || true
  fi
fi
for f in iso/*.iso; do
  [ -f "$f" ] || continue
  # The fuzzers take at most 256 KiB; unpadded images of these trees fit.
  head -c 262144 "$f" > "$out/read_iso9660_fuzzer/$(basename "$f")"
  head -c 262144 "$f" > "$out/read_filters_fuzzer/$(basename "$f")"
done

# zip: Info-ZIP archives stored, deflated, streamed to a pipe (descriptors),
# from standard input (ZIP64 sizes) and behind an "MZ" stub; zipfile's on a
# stream that cannot seek (descriptors, stored entries without sizes, ZIP64).
mkdir -p "$out"/read_zip_fuzzer
if command -v zip >/dev/null; then
  (cd src && zip -q -r ../info-deflated.zip dir && zip -q -0 -r -y ../info-stored.zip dir &&
     zip -q -r - dir | cat > ../info-pipe.zip) 2>/dev/null || true
  printf 'some standard input\n' | zip -q - - > info-stdin.zip 2>/dev/null || true
  { printf 'MZ'; head -c 5000 /dev/zero; cat info-deflated.zip; } > info-sfx.zip
fi
if command -v python3 >/dev/null; then
  python3 - <<'PY'
import io, zipfile
class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def seekable(self): return False
for method, zip64, name in ((zipfile.ZIP_STORED, False, "py-stored-pipe.zip"),
                            (zipfile.ZIP_DEFLATED, False, "py-deflated-pipe.zip"),
                            (zipfile.ZIP_DEFLATED, True, "py-zip64-pipe.zip")):
    with open(name, "wb") as raw, zipfile.ZipFile(Pipe(raw), "w", compression=method) as z:
        for n, data in (("a.txt", b"hello\n" * 40), ("d/", b""), ("caf\u00e9", b"x")):
            with z.open(zipfile.ZipInfo(n), "w", force_zip64=zip64) as f:
                f.write(data)
PY
fi
for f in *.zip; do
  [ -f "$f" ] || continue
  head -c 65536 "$f" > "$out/read_zip_fuzzer/$f"
  head -c 65536 "$f" > "$out/read_filters_fuzzer/$f"
done

# cpio: GNU cpio's four forms over the same tree (links, a symbolic link,
# a long name), the binary form in both byte orders, and an odc archive
# with junk between members for the resynchronisation scan.
mkdir -p "$out"/read_cpio_fuzzer
if command -v cpio >/dev/null; then
  for f in bin odc newc crc; do
    (cd src && find dir | cpio -o --quiet -H $f > "../seed.$f.cpio" 2>/dev/null) || true
  done
  if [ -s seed.bin.cpio ] && command -v python3 >/dev/null; then
    python3 - <<'PY'
# The other byte order: every header's 16-bit words swapped.
data = bytearray(open("seed.bin.cpio", "rb").read())
at = 0
while at + 26 <= len(data):
    w = lambda i: data[at + 2 * i] | data[at + 2 * i + 1] << 8
    namesize, filesize = w(10), w(11) << 16 | w(12)
    trailer = data[at + 26:at + 36] == b"TRAILER!!!"
    for i in range(13):
        data[at + 2 * i], data[at + 2 * i + 1] = data[at + 2 * i + 1], data[at + 2 * i]
    at += 26 + namesize + namesize % 2 + filesize + filesize % 2
    if trailer:
        break
open("seed.bin-swapped.cpio", "wb").write(data)
PY
  fi
  if [ -s seed.odc.cpio ]; then
    { head -c 300 seed.odc.cpio; printf 'junk0707'; tail -c +301 seed.odc.cpio; } > seed.odc-junk.cpio
  fi
  for f in seed.*.cpio; do
    [ -s "$f" ] || continue
    head -c 65536 "$f" > "$out/read_cpio_fuzzer/$f"
    head -c 65536 "$f" > "$out/read_filters_fuzzer/$f"
  done
fi

# write_disk_fuzzer: archives that try to escape the extraction directory
# or make it expensive, plus the peers' archives of every kind above.
# hostile_*.tar also seed the tar reader.
mkdir -p "$out"/write_disk_fuzzer
if command -v python3 >/dev/null; then
  python3 - <<'PY'
import io, tarfile
def block(name, type="0", size=0, link="", mode=0o644, uname=""):
    h = bytearray(512)
    def put(at, width, text):
        b = text.encode()[:width]
        h[at:at + len(b)] = b
    put(0, 100, name); put(100, 8, "%07o" % mode); put(108, 8, "0000000")
    put(116, 8, "0000000"); put(124, 12, "%011o" % size)
    put(136, 12, "%011o" % 1000000000); put(156, 1, type); put(157, 100, link)
    put(257, 6, "ustar"); put(263, 2, "00"); put(265, 32, uname)
    h[148:156] = b" " * 8
    put(148, 8, "%06o\0" % sum(h))
    return bytes(h)
def member(name, data=b"", **kw):
    pad = b"\0" * (-len(data) % 512)
    return block(name, size=len(data), **kw) + data + pad
def pax(records):
    body = b""
    for k, v in records.items():
        rec = (" %s=%s\n" % (k, v)).encode()
        n = len(rec) + 1
        while len(str(n)) + len(rec) != n:
            n += 1
        body += str(n).encode() + rec
    return member("pax", body, type="x")
end = b"\0" * 1024
seeds = {
    # Symbolic and hard links out, then writes through them.
    "links-out": member("l", type="2", link="../outside") +
        member("l/f", b"pwned\n") +
        member("m", type="2", link="/proc/self/cwd/../outside") +
        member("m/d/g", b"pwned\n") +
        member("h", b"pwned\n", type="1", link="../outside/f") +
        member("k", b"pwned\n", type="1", link="l/f"),
    # A directory swapped for a symbolic link once its entries began.
    "swapped-dir": member("d/", type="5", mode=0o755) + member("d/a", b"a") +
        member("d", type="2", link="../outside") + member("d/b", b"b"),
    # A device, then a hard link with data to it; set-ID directories.
    "device-link": member("dev", type="3", mode=0o666) +
        member("link", b"data", type="1", link="dev") +
        member("sdir/", type="5", mode=0o6755) + member("sdir/f", b"x", mode=0o6755),
    # One deep name (every parent made implicitly), and entries that
    # alternate between two deep trees.
    "deep-name": pax({"path": "a/" * 1000 + "f"}) + member("deep", b"x"),
    "two-trees": b"".join(pax({"path": t + "/d" * 200 + "/f%d" % i}) +
                          member("x", b"x") for i in range(6) for t in "ab"),
    # 32 extended headers, then one whose body is a header naming "hidden".
    "smuggled": b"".join(pax({}) for _ in range(32)) +
        member("pax", block("hidden"), type="x") + member("visible", b"v"),
    # An owner name far wider than any listing column, and names with
    # bidirectional formatting characters.
    "wide-owner": pax({"uname": "o" * 60000}) + member("f", b"f"),
    "bidi-names": pax({"path": "invoice\u202efdp.exe"}) + member("x", b"x") +
        pax({"path": "a\u2066b\u2069\u200e\u200f\u061c"}) + member("y", b"y"),
}
# Attributes and ACLs on a link out, and a default ACL on a directory that
# a link replaces before close. The two bytes after the end pick the disk
# writer's options: unlink first, permissions, ACLs, attributes.
acl = "user::rwx,group::r-x,other::---"
seeds["attrs-on-links"] = (
    pax({"SCHILY.xattr.user.x": "v", "SCHILY.acl.access": acl}) +
    member("l", type="2", link="../outside/f") +
    pax({"SCHILY.acl.default": acl}) + member("d/", type="5", mode=0o755) +
    member("d", type="2", link="../outside/d"))
for name, data in seeds.items():
    tail = b"\x03\x09" if name == "attrs-on-links" else b""
    open("hostile_%s.tar" % name, "wb").write(data + end + tail)
PY
  for f in hostile_*.tar; do
    cp "$f" "$out/write_disk_fuzzer/"
    cp "$f" "$out/read_tar_fuzzer/"
  done
fi
for f in *.tar *.tar.gz seed.*.cpio *.zip; do
  [ -s "$f" ] && head -c 65536 "$f" > "$out/write_disk_fuzzer/$f"
done

# Saved regressions are always seeds too.
for d in "$here"/regressions/*/; do
  [ -d "$d" ] || continue
  name=$(basename "$d")
  mkdir -p "$out/$name"
  cp -f "$d"* "$out/$name/" 2>/dev/null || true
done
echo "corpora in $out"
