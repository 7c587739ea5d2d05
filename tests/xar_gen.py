#!/usr/bin/env python3
"""Writes xar archives for the tests, the fuzz corpus and the benchmarks.

No xar writer is installed on these machines, so this one is built from the
format itself: a 28-byte header, the zlib-compressed XML table of contents,
then the heap (the TOC digest first, then each file's extended attributes
and contents in id order).

Usage: xar_gen.py OUT.xar < description.json
The description:
  {"toc_checksum": "sha1"|"md5"|"none",
   "files": [file, ...],
   "heap_order": "id"|"reverse",      # "reverse" puts later ids first
   "toc_extra": "<xml/>",             # inserted into <toc> before the files
   "creation_time": "2010-01-02T03:04:05Z",
   "raw_toc": "<xar>..."}             # this TOC text in place of the made one
A file:
  {"name": "a.txt", "type": "file"|"directory"|"symlink"|"hardlink"|
     "character special"|"block special"|"fifo"|"socket",
   "data": "text" | "data_b64": "..." | "data_lines": [count, seed] |
     "data_file": "path",
   "encoding": "none"|"gzip"|"bzip2"|"lzma"|"xz",
   "archived": "sha1"|"md5"|"none", "extracted": ...,
   "mode": "0644", "uid": 1, "user": "u", "gid": 2, "group": "g",
   "mtime"/"atime"/"ctime": "YYYY-MM-DDThh:mm:ssZ",
   "link": "target" (symlink), "link_attr": "original" | <id>,
   "device": [major, minor], "deviceno": 5, "inode": 7,
   "flags": ["UserNoDump", ...], "ext2": ["NoAtime", ...],
   "xattrs": [{"name": "user.a", "data": "...", "encoding": "xz"}],
   "children": [file, ...], "name_base64": true, "id": 9,
   "damage": ["archived", "extracted", "size", "offset-back"],
   "extra": "<xml/>"}                 # inserted into the file element
Prints a JSON map of where things landed: heap_base and, per file name,
the absolute offset and length of its archived contents.
"""
import base64
import bz2
import hashlib
import json
import lzma
import struct
import sys
import zlib
from xml.sax.saxutils import escape, quoteattr

ENCODING_STYLE = {
    "none": "application/octet-stream",
    "gzip": "application/x-gzip",
    "bzip2": "application/x-bzip2",
    "lzma": "application/x-lzma",
    "xz": "application/x-xz",
}
SUM_CODE = {"none": 0, "sha1": 1, "md5": 2}


def encode(data, encoding):
    if encoding == "none":
        return data
    if encoding == "gzip":
        return zlib.compress(data, 6)
    if encoding == "bzip2":
        return bz2.compress(data, 9)
    if encoding == "lzma":
        return lzma.compress(data, format=lzma.FORMAT_ALONE)
    if encoding == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    raise ValueError("unknown encoding " + encoding)


def digest(kind, data):
    return hashlib.new(kind, data).hexdigest()


def text_lines(count, seed):
    """Compressible but not trivial contents: numbered lines of words."""
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
             "hotel", "india", "juliet", "kilo", "lima", "mike", "november"]
    out = []
    x = seed or 1
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        line = " ".join(words[(x >> s) % len(words)] for s in range(0, 24, 3))
        out.append("%08d %s %d\n" % (i, line, x))
    return "".join(out).encode()


def file_data(f):
    if "data" in f:
        return f["data"].encode()
    if "data_b64" in f:
        return base64.b64decode(f["data_b64"])
    if "data_lines" in f:
        return text_lines(*f["data_lines"])
    if "data_file" in f:
        with open(f["data_file"], "rb") as fh:
            return fh.read()
    return None


class Builder:
    def __init__(self, desc):
        self.desc = desc
        self.toc_sum = desc.get("toc_checksum", "sha1")
        self.next_id = 1
        self.flat = []  # (id, file dict, xml parts) in document order
        self.placed = {}

    def assign(self, files):
        for f in files:
            if "id" in f:
                f["_id"] = f["id"]
            else:
                f["_id"] = self.next_id
            self.next_id = max(self.next_id, f["_id"]) + 1
            self.flat.append(f)
            self.assign(f.get("children", []))

    def blobs(self):
        """(file, kind, index, encoded bytes) in heap order."""
        order = sorted(self.flat, key=lambda f: f["_id"])
        if self.desc.get("heap_order") == "reverse":
            order.reverse()
        out = []
        for f in order:
            for i, xa in enumerate(f.get("xattrs", [])):
                raw = xa["data"].encode() if "data" in xa else \
                    base64.b64decode(xa.get("data_b64", ""))
                out.append((f, "ea", i, raw,
                            encode(raw, xa.get("encoding", "none"))))
            data = file_data(f)
            if data is not None:
                out.append((f, "data", 0, data,
                            encode(data, f.get("encoding", "none"))))
        return out

    def file_xml(self, f, where):
        damage = set(f.get("damage", []))
        parts = ['<file id="%d">' % f["_id"]]
        if f.get("extra"):
            parts.append(f["extra"])
        for i, xa in enumerate(f.get("xattrs", [])):
            off, raw, enc = where[(id(f), "ea", i)]
            parts.append('<ea id="%d">' % i)
            if "name" in xa:
                parts.append("<name>%s</name>" % escape(xa["name"]))
            parts.append("<offset>%d</offset><size>%d</size>"
                         "<length>%d</length>" % (off, len(raw), len(enc)))
            parts.append("<encoding style=%s/>" % quoteattr(
                ENCODING_STYLE[xa.get("encoding", "none")]))
            parts.append('<archived-checksum style="sha1">%s'
                         '</archived-checksum>' % digest("sha1", enc))
            parts.append('<extracted-checksum style="sha1">%s'
                         '</extracted-checksum>' % digest("sha1", raw))
            parts.append("<fstype>hfs</fstype></ea>")
        if (id(f), "data", 0) in where:
            off, raw, enc = where[(id(f), "data", 0)]
            size = len(raw) + (1 if "size" in damage else 0)
            if "offset-back" in damage:
                off = max(0, off - 1)
            archived = f.get("archived", "sha1")
            extracted = f.get("extracted", archived)
            a_hex = digest(archived, enc) if archived != "none" else ""
            e_hex = digest(extracted, raw) if extracted != "none" else ""
            if "archived" in damage:
                a_hex = ("0" if a_hex[0] != "0" else "1") + a_hex[1:]
            if "extracted" in damage:
                e_hex = ("0" if e_hex[0] != "0" else "1") + e_hex[1:]
            parts.append("<data><length>%d</length>" % len(enc))
            parts.append("<encoding style=%s/>" % quoteattr(
                ENCODING_STYLE[f.get("encoding", "none")]))
            parts.append("<offset>%d</offset><size>%d</size>" % (off, size))
            parts.append('<archived-checksum style="%s">%s</archived-checksum>'
                         % (archived, a_hex))
            parts.append('<extracted-checksum style="%s">%s'
                         '</extracted-checksum>' % (extracted, e_hex))
            parts.append("</data>")
        for t in ("ctime", "mtime", "atime"):
            if t in f:
                parts.append("<%s>%s</%s>" % (t, f[t], t))
        if "mode" in f:
            parts.append("<mode>%s</mode>" % f["mode"])
        for k in ("uid", "gid", "deviceno", "inode"):
            if k in f:
                parts.append("<%s>%d</%s>" % (k, f[k], k))
        for k in ("user", "group"):
            if k in f:
                parts.append("<%s>%s</%s>" % (k, escape(f[k]), k))
        if "device" in f:
            parts.append("<device><major>%d</major><minor>%d</minor></device>"
                         % tuple(f["device"]))
        if "flags" in f:
            parts.append("<flags>%s</flags>" %
                         "".join("<%s/>" % n for n in f["flags"]))
        if "ext2" in f:
            parts.append("<ext2>%s</ext2>" %
                         "".join("<%s/>" % n for n in f["ext2"]))
        kind = f.get("type", "file")
        if "link_attr" in f:
            parts.append('<type link="%s">%s</type>' % (f["link_attr"], kind))
        else:
            parts.append("<type>%s</type>" % kind)
        if "link" in f:
            parts.append('<link type="file">%s</link>' % escape(f["link"]))
        if f.get("name_base64"):
            parts.append('<name enctype="base64">%s</name>' %
                         base64.b64encode(f["name"].encode()).decode())
        elif "name" in f:
            parts.append("<name>%s</name>" % escape(f["name"]))
        for c in f.get("children", []):
            parts.append(self.file_xml(c, where))
        parts.append("</file>")
        return "\n".join(parts)

    def build(self):
        self.assign(self.desc.get("files", []))
        sum_size = {"none": 0, "sha1": 20, "md5": 16}[self.toc_sum]
        heap = bytearray(b"\0" * sum_size)
        where = {}
        for f, kind, i, raw, enc in self.blobs():
            where[(id(f), kind, i)] = (len(heap), raw, enc)
            if kind == "data":
                self.placed[f.get("name", "")] = (len(heap), len(enc))
            heap += enc
        toc = ['<?xml version="1.0" encoding="UTF-8"?>', "<xar>", "<toc>"]
        if self.toc_sum != "none":
            toc.append('<checksum style="%s"><offset>0</offset>'
                       "<size>%d</size></checksum>" % (self.toc_sum, sum_size))
        toc.append("<creation-time>%s</creation-time>" %
                   self.desc.get("creation_time", "2010-01-02T03:04:05Z"))
        if self.desc.get("toc_extra"):
            toc.append(self.desc["toc_extra"])
        top = self.desc.get("files", [])
        for f in top:
            toc.append(self.file_xml(f, where))
        toc += ["</toc>", "</xar>", ""]
        toc_bytes = "\n".join(toc).encode()
        if "raw_toc" in self.desc:
            toc_bytes = self.desc["raw_toc"].encode()
        ctoc = zlib.compress(toc_bytes, 9)
        if self.toc_sum != "none":
            heap[0:sum_size] = hashlib.new(self.toc_sum, ctoc).digest()
        header = struct.pack(">4sHHQQI", b"xar!", 28, 1, len(ctoc),
                             len(toc_bytes), SUM_CODE[self.toc_sum])
        heap_base = len(header) + len(ctoc)
        placed = {name: {"offset": heap_base + off, "length": n}
                  for name, (off, n) in self.placed.items()}
        return header + ctoc + bytes(heap), {"heap_base": heap_base,
                                             "toc_length": len(ctoc),
                                             "files": placed}


def build(desc):
    return Builder(desc).build()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: xar_gen.py OUT.xar < description.json")
    data, layout = build(json.load(sys.stdin))
    with open(sys.argv[1], "wb") as out:
        out.write(data)
    json.dump(layout, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
