#!/usr/bin/env python3
"""Times stowel against GNU tar on fixed, generated workloads.

Each pair of commands runs interleaved (stowel, tar, stowel, tar, ...) after a
warm-up of each, so both see the same machine state. The table gives the
median of the per-round time ratios stowel/tar with their range, and the peak
resident memory of each program (from wait4). Absolute times are printed
only as context: the machines are shared and noisy, the ratio is the result.
"""
import argparse
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

SEED = 20261220


def log(msg):
    print(msg, file=sys.stderr, flush=True)


TIME = "/usr/bin/time"
RSS_FILE = None


def run(argv, cwd=None, stdout=subprocess.DEVNULL):
    """Runs one command; returns (seconds, peak RSS in KiB).

    The peak comes from GNU time: Linux carries the peak of the process that
    exec'ed into ru_maxrss, and Python spawns with vfork, so wait4 here
    would report Python's own size for every command."""
    start = time.perf_counter()
    proc = subprocess.Popen([TIME, "-f", "%M", "-o", RSS_FILE] + argv, cwd=cwd,
                            stdout=stdout, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    proc.wait()
    elapsed = time.perf_counter() - start
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"command failed ({proc.returncode}): {' '.join(argv)}\n{err}")
    with open(RSS_FILE) as fh:
        rss = int(fh.read().split()[-1])
    return elapsed, rss


def bytes_read(argv):
    """Bytes a command reads through read(2) and friends, from strace."""
    if shutil.which("strace") is None:
        return None
    log_path = os.path.join(os.path.dirname(argv[-1]), "strace.log")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=read,pread64,readv",
                    "-e", "signal=none", "-o", log_path] + argv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    total = 0
    with open(log_path) as fh:
        for line in fh:
            _, _, ret = line.rpartition("= ")
            ret = ret.split()[0] if ret else ""
            if ret.isdigit():
                total += int(ret)
    os.remove(log_path)
    return total


def tree_summary(root):
    """(path, type, size) of every object below root, for comparing trees."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out.append((os.path.relpath(p, root), st.st_mode >> 12,
                        st.st_size if os.path.isfile(p) else 0))
    return sorted(out)


def listing(argv):
    out = subprocess.run(argv, stdout=subprocess.PIPE, check=True).stdout
    return sorted(line.rstrip("/") for line in out.decode(errors="replace").splitlines())


def make_small_tree(root, files=20000, dirs=400):
    rng = random.Random(SEED)
    os.makedirs(root)
    dir_paths = []
    for d in range(dirs):
        parent = root if d < 20 else rng.choice(dir_paths)
        path = os.path.join(parent, f"d{d:03d}")
        os.makedirs(path)
        dir_paths.append(path)
    for f in range(files):
        size = int(rng.expovariate(1 / 3000))
        with open(os.path.join(rng.choice(dir_paths), f"f{f:05d}.txt"), "wb") as fh:
            fh.write(rng.randbytes(size // 2) + b"x" * (size - size // 2))


def compressible_block(rng, size):
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def make_large_files(root, total_mib=1536):
    rng = random.Random(SEED + 1)
    os.makedirs(root)
    per = total_mib // 4
    chunk = 1 << 20
    text = compressible_block(rng, chunk)
    for i in range(4):
        with open(os.path.join(root, f"big{i}.bin"), "wb") as fh:
            for _ in range(per):
                fh.write(rng.randbytes(chunk) if i % 2 == 0 else text)


def make_compressible_tree(root, total_mib=300):
    rng = random.Random(SEED + 2)
    os.makedirs(root)
    text = compressible_block(rng, 4 << 20)
    written = 0
    n = 0
    while written < total_mib << 20:
        d = os.path.join(root, f"d{n % 30:02d}")
        os.makedirs(d, exist_ok=True)
        size = rng.randint(1 << 10, 2 << 20)
        off = rng.randint(0, len(text) - size)
        with open(os.path.join(d, f"f{n:05d}.txt"), "wb") as fh:
            fh.write(text[off:off + size])
        written += size
        n += 1


def make_xar_archives(root):
    """xar archives made by the test suite's generator (nothing else writes
    xar here), one per encoding 7-Zip reads: zlib (xar's default), bzip2 and
    plain; the zlib one also at a quarter of its size, for memory."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "tests"))
    import xar_gen
    rng = random.Random(SEED + 3)
    os.makedirs(root)
    text = compressible_block(rng, 4 << 20)
    files_dir = os.path.join(root, "files")
    os.makedirs(files_dir)
    paths = []
    for n in range(480):
        size = rng.randint(64 << 10, 448 << 10)
        off = rng.randint(0, len(text) - size)
        path = os.path.join(files_dir, f"f{n:04d}.txt")
        with open(path, "wb") as fh:
            fh.write(text[off:off + size])
        paths.append(path)

    def archive(name, encoding, count):
        files = [{"name": os.path.basename(p), "data_file": p,
                  "encoding": encoding, "mode": "0644"} for p in paths[:count]]
        dirs = [{"name": f"d{d}", "type": "directory", "mode": "0755",
                 "children": files[d::8]} for d in range(8)]
        data, _ = xar_gen.build({"toc_checksum": "sha1", "files": dirs})
        with open(os.path.join(root, name), "wb") as fh:
            fh.write(data)

    archive("gzip.xar", "gzip", len(paths))
    archive("gzip-quarter.xar", "gzip", len(paths) // 4)
    archive("bzip2.xar", "bzip2", len(paths) // 4)
    archive("plain.xar", "none", len(paths))
    shutil.rmtree(files_dir)


def make_ar_members(root, members=6000):
    """A flat directory of object-sized members with names short enough for
    a GNU/SVR4 header (binutils writes that variant), plus a quarter-sized
    copy for the memory check."""
    rng = random.Random(SEED + 4)
    for name, count in (("all", members), ("quarter", members // 4)):
        d = os.path.join(root, name)
        os.makedirs(d)
        for n in range(count):
            size = int(rng.expovariate(1 / 6000)) + 1
            with open(os.path.join(d, f"m{n:05d}.o"), "wb") as fh:
                fh.write(rng.randbytes(size // 2) + b"\0" * (size - size // 2))


def ar_rows(S, A, src, out, args, fresh, unlinked, notes):
    """stowel against binutils ar: create and extract many members."""
    if shutil.which(A) is None:
        log(f"ar: {A} is not installed; workload skipped")
        return []
    members = os.path.join(src, "all")
    names = sorted(os.listdir(members))
    arch_s = os.path.join(out, "s.a")
    arch_a = os.path.join(out, "a.a")
    # "S": no symbol index, which stowel does not build either.
    rows = [pair("ar: create", [S, "-cf", arch_s, "--format=argnu", "-C", members] + names,
                 [A, "rcS", arch_a] + [os.path.join(members, n) for n in names],
                 args.rounds, unlinked(arch_s, arch_a))]
    run([S, "-cf", arch_s, "--format=argnu", "-C", members] + names)
    dst = os.path.join(out, "x")
    # Both extract the archive stowel wrote.
    rows.append(pair("ar: extract", [S, "-xf", arch_s, "-C", dst],
                     [A, "x", "--output=" + dst, arch_s], args.rounds, fresh(dst)))
    if not args.no_check:
        listed = subprocess.run([A, "t", arch_s], stdout=subprocess.PIPE,
                                check=True).stdout.decode().split()
        if listed != names:
            raise SystemExit("ar: binutils lists stowel's archive differently")
        fresh(dst)()
        run([S, "-xf", arch_s, "-C", dst])
        if subprocess.run(["diff", "-rq", members, dst],
                          stdout=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("ar: the members stowel extracted differ from the source")
    rss = []
    for name in ("quarter", "all"):
        d = os.path.join(src, name)
        arch = os.path.join(out, name + ".a")
        run([S, "-cf", arch, "--format=argnu", "-C", d] + sorted(os.listdir(d)))
        fresh(dst)()
        rss.append(run([S, "-xf", arch, "-C", dst])[1])
    notes.append(f"ar: extract: stowel peak RSS {rss[0] / 1024:.1f} MiB for a quarter "
                 f"of the members, {rss[1] / 1024:.1f} MiB for all of them")
    return rows


def mtree_rows(S, M, src, out, args, notes):
    """stowel against NetBSD's mtree: a manifest with SHA-256 digests of
    the small-file tree, both written to standard output (discarded)."""
    if shutil.which(M) is None:
        log(f"mtree: {M} is not installed; workload skipped")
        return []
    rows = [pair("mtree: sha256 spec",
                 [S, "-cf", "-", "--format=mtree", "--options=mtree:sha256", "-C", src, "."],
                 [M, "-c", "-K", "sha256digest", "-p", src], args.rounds)]
    spec = os.path.join(out, "spec")
    with open(spec, "wb") as fh:
        subprocess.run([S, "-cf", "-", "--format=mtree", "--options=mtree:sha256",
                        "-C", src, "."], stdout=fh, check=True)
    if not args.no_check:
        # A fast wrong answer is no result: the peer verifies our digests.
        if subprocess.run([M, "-f", spec, "-p", src], stdout=subprocess.DEVNULL).returncode:
            raise SystemExit("mtree: NetBSD mtree rejects stowel's manifest")
    _, rss_small = run([S, "-cf", "-", "--format=mtree", "--options=mtree:sha256", "-C",
                        src, os.listdir(src)[0]])
    _, rss_all = run([S, "-cf", "-", "--format=mtree", "--options=mtree:sha256", "-C",
                      src, "."])
    notes.append(f"mtree: sha256 spec: stowel peak RSS {rss_small / 1024:.1f} MiB for one "
                 f"directory, {rss_all / 1024:.1f} MiB for the whole tree")
    return rows


def make_iso_images(root, xorriso="xorriso"):
    """Rock Ridge and Joliet images made by xorriso from a tree of small
    files, a few larger ones and some hard and symbolic links, and from a
    quarter of that tree, for the memory check. The trees stay, so the
    extraction can be compared with them."""
    if shutil.which(xorriso) is None:
        raise SystemExit(f"iso: {xorriso} is needed to make the images")
    rng = random.Random(SEED + 5)
    text = compressible_block(rng, 4 << 20)
    for name, scale in (("src", 4), ("src-quarter", 1)):
        tree = os.path.join(root, name)
        os.makedirs(tree)
        dirs = [tree]
        for d in range(40 * scale):
            path = os.path.join(rng.choice(dirs), f"d{d:03d}")
            os.makedirs(path)
            dirs.append(path)
        for f in range(1500 * scale):
            size = int(rng.expovariate(1 / 4000))
            with open(os.path.join(rng.choice(dirs), f"f{f:05d}"), "wb") as fh:
                fh.write(rng.randbytes(size // 2) + b"x" * (size - size // 2))
        for b in range(scale):
            with open(os.path.join(tree, f"big{b}.bin"), "wb") as fh:
                for _ in range(48):
                    fh.write(rng.randbytes(1 << 20) if b % 2 == 0 else text[:1 << 20])
        os.link(os.path.join(tree, "big0.bin"), os.path.join(tree, "big0.link"))
        os.symlink("big0.bin", os.path.join(tree, "big0.sym"))
        subprocess.run([xorriso, "-as", "mkisofs", "-quiet", "-R", "-J", "-o",
                        os.path.join(root, name + ".iso"), tree],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def iso_rows(S, X, Z, root, out, args, fresh, notes):
    """stowel against xorriso's and 7-Zip's extraction of the same image."""
    image = os.path.join(root, "src.iso")
    src = os.path.join(root, "src")
    dst = os.path.join(out, "x")
    rows = [pair("iso: extract (xorriso)", [S, "-xf", image, "-C", dst],
                 [X, "-osirrox", "on", "-indev", image, "-extract", "/", dst],
                 args.rounds, fresh(dst))]
    if shutil.which(Z) is not None:
        rows.append(pair("iso: extract (7-Zip)", [S, "-xf", image, "-C", dst],
                         [Z, "x", "-y", "-bd", "-o" + dst, image], args.rounds, fresh(dst)))
        rows.append(pair("iso: list (7-Zip)", [S, "-tf", image], [Z, "l", image],
                         args.rounds))
    else:
        log(f"iso: {Z} is not installed; its rows are skipped")
    if not args.no_check:
        fresh(dst)()
        run([S, "-xf", image, "-C", dst])
        if (tree_summary(dst) != tree_summary(src) or
                subprocess.run(["diff", "-rq", "--no-dereference", src, dst],
                               stdout=subprocess.DEVNULL).returncode != 0):
            raise SystemExit("iso: the tree stowel extracted differs from the source")
    # Memory must not grow with the image: a quarter of the tree against all.
    rss = []
    for name in ("src-quarter.iso", "src.iso"):
        fresh(dst)()
        rss.append(run([S, "-xf", os.path.join(root, name), "-C", dst])[1])
    notes.append(f"iso: extract: stowel peak RSS {rss[0] / 1024:.1f} MiB for the quarter "
                 f"image, {rss[1] / 1024:.1f} MiB for the whole one "
                 f"({os.path.getsize(image) / 2**20:.0f} MiB)")
    return rows


def zip_rows(S, zip_prog, unzip_prog, sevenzip, work, out, args, fresh, unlinked, notes):
    """stowel against Info-ZIP zip and unzip, and 7-Zip's extraction, on the
    small-file tree and the compressible text tree."""
    missing = [p for p in (zip_prog, unzip_prog) if shutil.which(p) is None]
    if missing:
        log(f"zip: {' '.join(missing)} not installed; workload skipped")
        return []
    rows = []
    dst = os.path.join(out, "x")
    for tree, make in (("small", make_small_tree), ("text", make_compressible_tree)):
        src = os.path.join(work, tree)
        if not os.path.isdir(src):
            log(f"generating {tree} workload ...")
            make(src)
        arch_s = os.path.join(out, "s.zip")
        arch_z = os.path.join(out, "z.zip")
        for label, options, level in (("", [], ""),
                                      (" -0", ["--options", "zip:compression=store"], "-0")):
            if level and tree == "small":
                continue
            # zip names what it archives relative to its working directory.
            info_zip = ["sh", "-c", f'cd "$1" && exec {zip_prog} -q -r {level} "$2" .',
                        "sh", src, arch_z]
            rows.append(pair(f"zip {tree}: create{label}",
                             [S, "-cf", arch_s, "--format", "zip"] + options + ["-C", src, "."],
                             info_zip, args.rounds, unlinked(arch_s, arch_z)))
        # Both extract the archive stowel wrote.
        run([S, "-cf", arch_s, "--format", "zip", "-C", src, "."])
        rows.append(pair(f"zip {tree}: extract", [S, "-xf", arch_s, "-C", dst],
                         [unzip_prog, "-q", "-o", arch_s, "-d", dst], args.rounds, fresh(dst)))
        if shutil.which(sevenzip) is not None:
            rows.append(pair(f"zip {tree}: extract vs 7zz x", [S, "-xf", arch_s, "-C", dst],
                             [sevenzip, "x", "-y", "-bd", "-bso0", "-o" + dst, arch_s],
                             args.rounds, fresh(dst)))
        rows.append(pair(f"zip {tree}: list", [S, "-tf", arch_s], [unzip_prog, "-Z1", arch_s],
                         args.rounds))
        if not args.no_check:
            # A fast wrong answer is no result: unzip lists what stowel does,
            # and the tree stowel extracts is the source.
            if listing([S, "-tf", arch_s]) != listing([unzip_prog, "-Z1", arch_s]):
                raise SystemExit(f"zip {tree}: stowel and unzip list {arch_s} differently")
            fresh(dst)()
            run([S, "-xf", arch_s, "-C", dst])
            if subprocess.run(["diff", "-rq", src, dst], stdout=subprocess.DEVNULL).returncode:
                raise SystemExit(f"zip {tree}: the tree stowel extracted differs from the source")
    # Memory must not grow with the archive: one directory of the text tree
    # against all of it (the central directory keeps a few dozen bytes per
    # entry).
    text = os.path.join(work, "text")
    one = sorted(os.listdir(text))[0]
    _, rss_one = run([S, "-cf", os.path.join(out, "one.zip"), "--format", "zip", "-C", text, one])
    _, rss_all = run([S, "-cf", os.path.join(out, "all.zip"), "--format", "zip", "-C", text, "."])
    fresh(dst)()
    _, rss_x = run([S, "-xf", os.path.join(out, "all.zip"), "-C", dst])
    notes.append(f"zip text: create: stowel peak RSS {rss_one / 1024:.1f} MiB for one "
                 f"directory, {rss_all / 1024:.1f} MiB for all "
                 f"({os.path.getsize(os.path.join(out, 'all.zip')) / 2**20:.0f} MiB archive); "
                 f"extract: {rss_x / 1024:.1f} MiB")


def cpio_rows(P, C, src, out, args, fresh, unlinked, notes):
    """pellam against GNU cpio on the small-file tree: copy-out in newc,
    copy-in and pass-through. The name list is made once by find."""
    if shutil.which(C) is None:
        log(f"cpio: {C} is not installed; workload skipped")
        return []
    names = os.path.join(out, "names")
    with open(names, "wb") as fh:
        subprocess.run(["find", "."], cwd=src, stdout=fh, check=True)
    arch_p = os.path.join(out, "p.cpio")
    arch_c = os.path.join(out, "c.cpio")

    def sh(cwd, argv, stdin, stdout=None):
        # exec: the measured process is the program itself, not a shell.
        line = f"cd '{cwd}' && exec " + " ".join(f"'{a}'" for a in argv) + f" < '{stdin}'"
        if stdout:
            line += f" > '{stdout}'"
        return ["/bin/sh", "-c", line]

    rows = [pair("cpio: copy-out -o -H newc",
                 sh(src, [P, "-o", "-H", "newc", "--quiet"], names, arch_p),
                 sh(src, [C, "-o", "-H", "newc", "--quiet"], names, arch_c),
                 args.rounds, unlinked(arch_p, arch_c))]
    run(sh(src, [P, "-o", "-H", "newc", "--quiet"], names, arch_p))
    dst = os.path.join(out, "x")
    # Both restore the archive pellam wrote.
    rows.append(pair("cpio: copy-in -idm", sh(dst, [P, "-idm", "--quiet"], arch_p),
                     sh(dst, [C, "-idm", "--quiet"], arch_p), args.rounds, fresh(dst)))
    rows.append(pair("cpio: pass-through -pdm",
                     sh(src, [P, "-pdm", "--quiet", dst], names),
                     sh(src, [C, "-pdm", "--quiet", dst], names), args.rounds, fresh(dst)))
    if not args.no_check:
        # A fast wrong answer is no result: GNU cpio lists pellam's archive
        # with the names given, and both of pellam's copies are the source.
        listed = subprocess.run([C, "-it", "--quiet", "-F", arch_p], stdout=subprocess.PIPE,
                                check=True).stdout.decode(errors="replace").split("\n")
        with open(names) as fh:
            if listed[:-1] != fh.read().split("\n")[:-1]:
                raise SystemExit("cpio: GNU cpio lists pellam's archive differently")
        for how in (sh(dst, [P, "-idm", "--quiet"], arch_p),
                    sh(src, [P, "-pdm", "--quiet", dst], names)):
            fresh(dst)()
            run(how)
            if (tree_summary(dst) != tree_summary(src) or
                    subprocess.run(["diff", "-rq", "--no-dereference", src, dst],
                                   stdout=subprocess.DEVNULL).returncode != 0):
                raise SystemExit("cpio: the tree pellam made differs from the source")
    # Memory must not grow with the archive: a tenth of the names against
    # all of them.
    tenth = os.path.join(out, "tenth")
    with open(names) as fh, open(tenth, "w") as t:
        lines = fh.readlines()
        t.writelines(lines[: len(lines) // 10])
    _, rss_tenth = run(sh(src, [P, "-o", "-H", "newc", "--quiet"], tenth, arch_p))
    _, rss_all = run(sh(src, [P, "-o", "-H", "newc", "--quiet"], names, arch_p))
    fresh(dst)()
    _, rss_in = run(sh(dst, [P, "-idm", "--quiet"], arch_p))
    notes.append(f"cpio: copy-out: pellam peak RSS {rss_tenth / 1024:.1f} MiB for a tenth "
                 f"of the names, {rss_all / 1024:.1f} MiB for all of them; copy-in "
                 f"{rss_in / 1024:.1f} MiB")
    return rows


MIN_SAMPLE = 0.25  # seconds; shorter commands are repeated within a sample


def sample(cmd, repeat, prepare):
    """Runs cmd `repeat` times; returns (seconds per run, peak RSS)."""
    total, peak = 0.0, 0
    for _ in range(repeat):
        if prepare:
            prepare()
        secs, rss = run(cmd)
        total += secs
        peak = max(peak, rss)
    return total / repeat, peak


def pair(name, stowel_cmd, tar_cmd, rounds, prepare=None):
    """Interleaves the two commands; returns a result row."""
    ratios, t_s, t_t, m_s, m_t = [], [], [], 0, 0
    repeat = 1
    for i in range(rounds + 1):  # round 0 is the warm-up
        times = [sample(cmd, repeat, prepare) for cmd in (stowel_cmd, tar_cmd)]
        if i == 0:
            # A listing that seeks takes milliseconds, where process start-up
            # and scheduling noise dominate: repeat it to a measurable sample.
            fastest = max(min(times[0][0], times[1][0]), 1e-4)
            repeat = max(1, min(100, int(MIN_SAMPLE / fastest)))
            continue
        (a, ra), (b, rb) = times
        ratios.append(a / b)
        t_s.append(a)
        t_t.append(b)
        m_s, m_t = max(m_s, ra), max(m_t, rb)
    row = (name, statistics.median(ratios), min(ratios), max(ratios),
           statistics.median(t_s), statistics.median(t_t), m_s, m_t)
    log("  %-28s ratio %.2f (%.2f-%.2f)" % row[:4])
    return row


def xar_rows(S, Z, src, out, args, fresh, notes):
    """stowel against 7-Zip on the same generated xar archives."""
    if shutil.which(Z) is None:
        log(f"xar: {Z} is not installed; workload skipped")
        return []
    dst = os.path.join(out, "x")
    rows = []
    for name, label in (("gzip.xar", "xar zlib"), ("bzip2.xar", "xar bzip2"),
                        ("plain.xar", "xar plain")):
        arch = os.path.join(src, name)
        rows.append(pair(f"{label}: extract", [S, "-xf", arch, "-C", dst],
                         [Z, "x", "-y", "-bd", "-o" + dst, arch], args.rounds,
                         fresh(dst)))
        if args.no_check:
            continue
        theirs = os.path.join(out, "7z")
        fresh(dst)()
        fresh(theirs)()
        run([S, "-xf", arch, "-C", dst])
        run([Z, "x", "-y", "-bd", "-o" + theirs, arch])
        # 7-Zip also writes the table of contents out as a file.
        toc = os.path.join(theirs, "[TOC].xml")
        if os.path.exists(toc):
            os.remove(toc)
        if (tree_summary(dst) != tree_summary(theirs) or
                subprocess.run(["diff", "-rq", dst, theirs],
                               stdout=subprocess.DEVNULL).returncode != 0):
            raise SystemExit(f"xar: stowel and 7-Zip extract {name} differently")
    full = os.path.join(src, "gzip.xar")
    rows.append(pair("xar zlib: list", [S, "-tf", full], [Z, "l", full], args.rounds))
    # Memory must not grow with the archive: a quarter of it against all.
    rss = []
    for name in ("gzip-quarter.xar", "gzip.xar"):
        fresh(dst)()
        rss.append(run([S, "-xf", os.path.join(src, name), "-C", dst])[1])
    notes.append(f"xar zlib: extract: stowel peak RSS {rss[0] / 1024:.1f} MiB for a "
                 f"quarter of the archive, {rss[1] / 1024:.1f} MiB for all of it "
                 f"({os.path.getsize(full) / 2**20:.0f} MiB)")
    return rows


# ---- compression workload: bzip2, xz, lzma and compress (.Z)

def make_compression_tree(root, text_mib=24, noise_mib=8):
    """Mostly compressible text with some incompressible files among it."""
    rng = random.Random(SEED + 5)
    os.makedirs(root)
    text = compressible_block(rng, 4 << 20)
    n = 0
    for total, noise in ((text_mib << 20, False), (noise_mib << 20, True)):
        written = 0
        while written < total:
            d = os.path.join(root, f"d{n % 8}")
            os.makedirs(d, exist_ok=True)
            size = min(rng.randint(1 << 12, 1 << 20), total - written)
            off = rng.randint(0, len(text) - size)
            with open(os.path.join(d, f"f{n:04d}.bin"), "wb") as fh:
                fh.write(rng.randbytes(size) if noise else text[off:off + size])
            written += size
            n += 1


COMPRESSIONS = [
    # name, stowel's and tar's option, the peer on the bare stream
    ("bzip2", "-j", ["bzip2"]),
    ("xz", "-J", ["xz"]),
    ("lzma", "--lzma", ["xz", "--format=lzma"]),
    ("compress", "-Z", ["compress"]),
    ("zstd", "--zstd", ["zstd", "-q"]),
]


def compression_rows(S, T, src, out, args, unlinked, notes):
    """stowel against GNU tar with each compression option, and against the
    compressor alone on the bare stream (tar's own work left out)."""
    rows = []
    plain = os.path.join(out, "plain.tar")
    run([S, "-cf", plain, "-C", src, "."])
    for name, opt, tool in COMPRESSIONS:
        if args.compression and name not in args.compression:
            continue
        if shutil.which(tool[0]) is None:
            log(f"  {name}: {tool[0]} not installed, skipped")
            continue
        arch_s = os.path.join(out, f"s.tar.{name}")
        arch_t = os.path.join(out, f"t.tar.{name}")
        create_s = [S, "-c", opt, "-f", arch_s, "-C", src, "."]
        rows.append(pair(f"{name}: create {opt}", create_s,
                         [T, "-c", opt, "-f", arch_t, "-C", src, "."],
                         args.rounds, unlinked(arch_s, arch_t)))
        rows.append(pair(f"{name}: create {opt} / {tool[0]} on the tar", create_s,
                         tool + ["-c", plain], args.rounds, unlinked(arch_s)))
        run(create_s)
        rows.append(pair(f"{name}: list {opt}", [S, "-tf", arch_s],
                         [T, opt, "-tf", arch_s], args.rounds))
        rows.append(pair(f"{name}: list {opt} / {tool[0]} -d", [S, "-tf", arch_s],
                         tool + ["-dc", arch_s], args.rounds))
        if not args.no_check and listing([S, "-tf", arch_s]) != listing([T, opt, "-tf", arch_s]):
            raise SystemExit(f"{name}: stowel and tar list {arch_s} differently")
        # Memory must not grow with the archive: one directory against all.
        one = os.path.join(out, f"one.{name}")
        _, rss_one = run([S, "-c", opt, "-f", one, "-C", src, "d0"])
        _, rss_all = run(create_s)
        os.remove(one)
        notes.append(f"{name}: create: stowel peak RSS {rss_one / 1024:.1f} MiB "
                     f"for one directory, {rss_all / 1024:.1f} MiB for all eight")
    return rows


HOSTILE_DEPTHS = (250, 2000)
HOSTILE_ENTRIES = 60
HOSTILE_ELEMENTS = 32000


def make_hostile_archives(root):
    """Archives whose cost must stay linear in their size: one entry named
    a/a/.../f with 32000 elements (every parent made implicitly), and 60
    entries alternating between two trees of equal depth, so that no
    verified prefix of one entry serves the next."""
    os.makedirs(root)

    def write(name, paths):
        with tarfile.open(os.path.join(root, name), "w", format=tarfile.PAX_FORMAT) as t:
            for p in paths:
                info = tarfile.TarInfo(p)
                info.size = 1
                t.addfile(info, io.BytesIO(b"x"))

    write("deep-name.tar", ["a/" * HOSTILE_ELEMENTS + "f"])
    for depth in HOSTILE_DEPTHS:
        write(f"alternating-{depth}.tar",
              [f"{tree}{'/d' * depth}/f{i}"
               for i in range(HOSTILE_ENTRIES // 2) for tree in "ab"])


def hostile_rows(S, T, src, out, args, notes):
    """Extraction of the hostile archives by stowel and GNU tar. Time at the
    two depths of the alternating trees (their ratio is the growth, against
    8 for linear cost), and stowel's peak memory for the deep name under
    umask 000, where every parent's mode is applied at the end."""
    dst = os.path.join(out, "x")

    def fresh():
        # rm, not shutil.rmtree: the trees are deeper than Python recurses.
        subprocess.run(["rm", "-rf", dst], check=True)
        os.makedirs(dst)
        os.sync()

    def extract(prog, archive, umask="022"):
        return ["/bin/sh", "-c", f"umask {umask} && exec '{prog}' -xf '{archive}' -C '{dst}'"]

    def files_below():
        found = subprocess.run(["find", dst, "-type", "f"], stdout=subprocess.PIPE,
                               check=True).stdout
        return found.count(b"\n")

    rows, seconds = [], {}
    for depth in HOSTILE_DEPTHS:
        arch = os.path.join(src, f"alternating-{depth}.tar")
        row = pair(f"hostile: extract, 2 trees {depth} deep", extract(S, arch),
                   extract(T, arch), args.rounds, fresh)
        rows.append(row)
        seconds[depth] = (row[4], row[5])
        if not args.no_check:
            fresh()
            run(extract(S, arch))
            if files_below() != HOSTILE_ENTRIES:
                raise SystemExit(f"hostile: stowel did not restore all of {arch}")
    lo, hi = HOSTILE_DEPTHS
    notes.append(f"hostile: {hi // lo} times deeper trees: stowel takes "
                 f"{seconds[hi][0] / seconds[lo][0]:.1f} times as long (target: about "
                 f"{hi // lo}), GNU tar {seconds[hi][1] / seconds[lo][1]:.1f} times")
    arch = os.path.join(src, "deep-name.tar")
    peaks, times = [], []
    for _ in range(max(1, args.rounds)):
        fresh()
        secs, rss = run(extract(S, arch, "000"))
        peaks.append(rss)
        times.append(secs)
    if not args.no_check and files_below() != 1:
        raise SystemExit(f"hostile: stowel did not restore {arch}")
    fresh()
    tar_status = subprocess.run(extract(T, arch, "000"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
    notes.append(f"hostile: one name of {HOSTILE_ELEMENTS} elements "
                 f"({os.path.getsize(arch) // 1024} KiB archive) under umask 000: stowel "
                 f"peak RSS {max(peaks) / 1024:.1f} MiB (target: under 64 MiB) in "
                 f"{statistics.median(times):.2f} s; GNU tar "
                 + ("restores it too" if tar_status == 0 else
                    f"refuses it (exit status {tar_status})"))
    subprocess.run(["rm", "-rf", dst], check=True)
    return rows


# ---- xattr workload: extended attributes and POSIX ACLs

def acl_value(entries):
    """The kernel's system.posix_acl_* value: version 2, then (tag, perm,
    id) records in the order the kernel checks."""
    import struct
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in entries)


def make_xattr_tree(root, files=5000, dirs=100):
    """Small files, each with user attributes (one of them binary), every
    other one with a named-user ACL, directories with default ACLs."""
    rng = random.Random(SEED + 9)
    os.makedirs(root)
    none = 0xFFFFFFFF
    access = acl_value([(0x01, 6, none), (0x02, 7, 4001), (0x04, 4, none),
                        (0x10, 7, none), (0x20, 4, none)])
    default = acl_value([(0x01, 7, none), (0x02, 5, 4001), (0x04, 5, none),
                         (0x10, 5, none), (0x20, 5, none)])
    try:
        probe = os.path.join(root, "probe")
        open(probe, "wb").close()
        os.setxattr(probe, "system.posix_acl_access", access)
        os.remove(probe)
    except OSError as e:
        log(f"xattr: the work directory's file system refuses ACLs ({e})")
        open(os.path.join(root, "unsupported"), "wb").close()
        return
    dir_paths = []
    for d in range(dirs):
        path = os.path.join(root, f"d{d:03d}")
        os.makedirs(path)
        dir_paths.append(path)
    for f in range(files):
        path = os.path.join(dir_paths[f % dirs], f"f{f:05d}")
        with open(path, "wb") as fh:
            fh.write(rng.randbytes(int(rng.expovariate(1 / 2000))))
        os.setxattr(path, "user.origin", b"bench")
        os.setxattr(path, "user.digest", rng.randbytes(32))
        os.setxattr(path, "user.note", b"x" * rng.randrange(1, 200))
        if f % 2:
            os.setxattr(path, "system.posix_acl_access", access)
    for path in dir_paths:
        os.setxattr(path, "system.posix_acl_default", default)


def attr_summary(root):
    """Every attribute of every object below root, ACLs' own included."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            for a in sorted(os.listxattr(p, follow_symlinks=False)):
                out.append((os.path.relpath(p, root), a,
                            os.getxattr(p, a, follow_symlinks=False)))
    return sorted(out)


def xattr_rows(S, T, src, out, args, fresh, unlinked):
    """stowel --xattrs --acls against GNU tar --xattrs --acls, both ways."""
    if os.path.exists(os.path.join(src, "unsupported")):
        log("xattr: workload skipped")
        return []
    arch_s = os.path.join(out, "s.tar")
    arch_t = os.path.join(out, "t.tar")
    gnu = ["--format=posix", "--xattrs", "--acls"]
    rows = [pair("xattr: create", [S, "-c", "--xattrs", "--acls", "-f", arch_s, "-C",
                                   src, "."],
                 [T] + gnu + ["-cf", arch_t, "-C", src, "."], args.rounds,
                 unlinked(arch_s, arch_t))]
    run([S, "-c", "--xattrs", "--acls", "-f", arch_s, "-C", src, "."])
    dst = os.path.join(out, "x")
    # Both restore the same archive, the one stowel wrote.
    rows.append(pair("xattr: extract -p", [S, "-xpf", arch_s, "-C", dst],
                     [T] + gnu + ["-xpf", arch_s, "-C", dst], args.rounds, fresh(dst)))
    if not args.no_check:
        fresh(dst)()
        run([S, "-xpf", arch_s, "-C", dst])
        if attr_summary(dst) != attr_summary(src):
            raise SystemExit("xattr: the attributes stowel restored differ from the "
                             "source")
    return rows


# ---- threads workload: the threaded compressors against the parallel peers

def threads_rows(S, T, src, out, args, unlinked, notes):
    """stowel's threaded compressors against GNU tar piping through pigz,
    lbzip2, xz -T and zstd -T, both restricted to the same K cores."""
    cpus = sorted(os.sched_getaffinity(0))[:min(4, len(os.sched_getaffinity(0)))]
    k = len(cpus)
    pin = ["taskset", "-c", ",".join(str(c) for c in cpus)]
    if shutil.which("taskset") is None:
        raise SystemExit("threads: taskset (util-linux) is needed")
    notes.append(f"threads: both programs pinned to the same {k} cores ({pin[2]}); "
                 f"stowel uses its default, one thread per core it may run on")
    rows = []
    # Through a pipe: the blocked stream, as the compressors see it.
    plain = os.path.join(out, "plain.tar")
    with open(plain, "wb") as fh:
        run([S, "-cf", "-", "-C", src, "."], stdout=fh)
    peers = [
        # name, stowel's option, tar's way, the peer that must be there
        ("gzip", "-z", ["-I", f"pigz -p {k}"], "pigz"),
        ("gzip", "-z", ["-z"], "gzip"),
        ("bzip2", "-j", ["-I", f"lbzip2 -n {k}"], "lbzip2"),
        ("xz", "-J", ["-I", f"xz -T {k}"], "xz"),
        ("zstd", "--zstd", ["-I", f"zstd -T{k}"], "zstd"),
    ]
    for name, opt, tar_way, peer in peers:
        if args.compression and name not in args.compression:
            continue
        if shutil.which(peer) is None:
            log(f"  threads {name}: {peer} not installed, skipped")
            continue
        arch_s = os.path.join(out, f"s.tar.{name}")
        arch_t = os.path.join(out, f"t.tar.{name}")
        create_s = pin + [S, "-c", opt, "-f", arch_s, "-C", src, "."]
        create_t = pin + [T, "-c"] + tar_way + ["-f", arch_t, "-C", src, "."]
        label = " ".join(tar_way) if tar_way[0] == "-I" else tar_way[0]
        rows.append(pair(f"threads {name}: create {opt} / tar {label} ({k} cores)",
                         create_s, create_t, args.rounds, unlinked(arch_s, arch_t)))
        if not args.no_check:
            # A fast wrong answer is no result: the archive must decode to
            # the tar stream stowel writes uncompressed.
            run(create_s)
            decoded = subprocess.run([peer if peer != "lbzip2" else "bzip2", "-dc", arch_s],
                                     stdout=subprocess.PIPE, check=True).stdout
            with open(plain, "rb") as fh:
                if decoded != fh.read():
                    raise SystemExit(f"threads {name}: {arch_s} does not decode "
                                     "to the uncompressed archive")
            sizes = (os.path.getsize(arch_s), os.path.getsize(arch_t))
            notes.append(f"threads {name} ({label}): archive {sizes[0] / 2**20:.1f} MiB "
                         f"against the peer's {sizes[1] / 2**20:.1f} MiB")
    return rows


def make_parallel_trees(root):
    """The small-file tree, files of 64 KiB to 1 MiB (the largest the disk
    writer's pool takes) and four files of 128 MiB (written without it)."""
    os.makedirs(root)
    make_small_tree(os.path.join(root, "small"))
    rng = random.Random(SEED + 24)
    mid = os.path.join(root, "mid")
    for d in range(20):
        os.makedirs(os.path.join(mid, f"d{d:02d}"))
        for f in range(25):
            size = rng.randint(64 << 10, 1 << 20)
            with open(os.path.join(mid, f"d{d:02d}", f"m{f:02d}.bin"), "wb") as fh:
                fh.write(rng.randbytes(size // 2) + b"m" * (size - size // 2))
    large = os.path.join(root, "large")
    os.makedirs(large)
    chunk = rng.randbytes(1 << 20)
    for i in range(4):
        with open(os.path.join(large, f"big{i}.bin"), "wb") as fh:
            for _ in range(128):
                fh.write(chunk)


def parallel_rows(S, T, src, out, args, fresh, unlinked, notes):
    """Both programs on the same K = min(4, processors) cores: create and
    extract of many small files, where stowel -c reads ahead on worker
    threads and stowel -x spreads the file work over its pool, files up to
    the pools' limit, and large files; the rows against stowel --threads=1
    show what the pools change by themselves, and the archives of one and
    of eight threads must be the same bytes."""
    cpus = sorted(os.sched_getaffinity(0))
    k = min(4, len(cpus))
    pin = ["taskset", "-c", ",".join(str(c) for c in cpus[:k])]
    notes.append(f"parallel: both programs pinned to {k} of the {len(cpus)} "
                 f"processors ({','.join(str(c) for c in cpus[:k])})")
    rows = []
    dst = os.path.join(out, "x")
    for tree in ("small", "mid", "large"):
        tree_src = os.path.join(src, tree)
        arch_s = os.path.join(out, f"{tree}-s.tar")
        arch_t = os.path.join(out, f"{tree}-t.tar")
        rows.append(pair(f"parallel: {tree} create (K={k})",
                         pin + [S, "-cf", arch_s, "-C", tree_src, "."],
                         pin + [T, "-cf", arch_t, "-C", tree_src, "."], args.rounds,
                         unlinked(arch_s, arch_t)))
        rows.append(pair(f"parallel: {tree} create, read-ahead / --threads=1",
                         pin + [S, "-cf", arch_s, "-C", tree_src, "."],
                         pin + [S, "--threads=1", "-cf", arch_t, "-C", tree_src, "."],
                         args.rounds, unlinked(arch_s, arch_t)))
        if not args.no_check:
            run([S, "--threads=1", "-cf", arch_t, "-C", tree_src, "."])
            run([S, "--threads=8", "-cf", arch_s, "-C", tree_src, "."])
            with open(arch_s, "rb") as a, open(arch_t, "rb") as b:
                if a.read() != b.read():
                    raise SystemExit(f"parallel: the {tree} archives of stowel --threads=8 "
                                     "and --threads=1 differ")
            os.remove(arch_t)
        run([S, "-cf", arch_s, "-C", tree_src, "."])
        rows.append(pair(f"parallel: {tree} extract (K={k})",
                         pin + [S, "-xf", arch_s, "-C", dst],
                         pin + [T, "-xf", arch_s, "-C", dst], args.rounds, fresh(dst)))
        rows.append(pair(f"parallel: {tree} extract, pool / --threads=1",
                         pin + [S, "-xf", arch_s, "-C", dst],
                         pin + [S, "--threads=1", "-xf", arch_s, "-C", dst],
                         args.rounds, fresh(dst)))
        if not args.no_check:
            for threads in ("--threads=1", "--threads=8"):
                fresh(dst)()
                run([S, threads, "-xf", arch_s, "-C", dst])
                if (subprocess.run(["diff", "-rq", "--no-dereference", tree_src, dst],
                                   stdout=subprocess.DEVNULL).returncode != 0):
                    raise SystemExit(f"parallel: the {tree} tree stowel {threads} "
                                     "extracted differs from the source")
        os.remove(arch_s)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stowel", required=True)
    ap.add_argument("--tar", default="tar")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only",
                    choices=["small", "large", "gzip", "xar", "ar", "mtree", "compress",
                             "iso", "zip", "cpio", "hostile", "xattr", "threads", "parallel"],
                    action="append")
    ap.add_argument("--compression", action="append",
                    help="the compress and threads workloads run only these "
                         "(gzip, bzip2, xz, lzma, compress, zstd); default all")
    ap.add_argument("--sevenzip", default="7zz",
                    help="the peer for the xar workload and zip extraction")
    ap.add_argument("--ar", default="ar", help="the peer for the ar workload")
    ap.add_argument("--mtree", default="mtree", help="the peer for the mtree workload")
    ap.add_argument("--xorriso", default="xorriso", help="the peer for the iso workload")
    ap.add_argument("--zip", default="zip", help="the peer for creating zip archives")
    ap.add_argument("--unzip", default="unzip", help="the peer for extracting them")
    ap.add_argument("--pellam", help="pellam, for the cpio workload")
    ap.add_argument("--cpio", default="cpio", help="the peer for the cpio workload")
    ap.add_argument("--generate-only", action="store_true",
                    help="make the workloads and stop")
    ap.add_argument("--no-check", action="store_true",
                    help="skip checking that stowel's results match tar's")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    global RSS_FILE
    if not os.access(TIME, os.X_OK):
        raise SystemExit(f"{TIME} (GNU time) is needed for the memory figures")
    RSS_FILE = os.path.join(work, "rss.txt")
    S, T = os.path.abspath(args.stowel), args.tar
    only = set(args.only or ["small", "large", "gzip", "xar", "ar", "mtree", "compress",
                             "iso", "zip", "cpio", "hostile", "xattr", "threads", "parallel"])
    if args.pellam is None:
        only.discard("cpio")
    rows = []
    notes = []

    # Writing commands start with no dirty pages of the previous command
    # left: otherwise whichever runs next pays for the other's write-back.
    def fresh(d):
        def prep():
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            os.sync()
        return prep

    def unlinked(*paths):
        def prep():
            for p in paths:
                if os.path.exists(p):
                    os.remove(p)
            os.sync()
        return prep

    workloads = [
        ("small", "small", make_small_tree),
        ("large", "large", make_large_files),
        ("gzip", "text", make_compressible_tree),
        ("xar", "xar", make_xar_archives),
        ("ar", "ar", make_ar_members),
        ("mtree", "small", make_small_tree),
        ("compress", "compression", make_compression_tree),
        ("iso", "iso", lambda root: make_iso_images(root, args.xorriso)),
        ("zip", "small", make_small_tree),
        ("cpio", "small", make_small_tree),
        ("hostile", "hostile", make_hostile_archives),
        ("xattr", "xattr", make_xattr_tree),
        ("threads", "text128", lambda root: make_compressible_tree(root, 128)),
        ("parallel", "parallel", make_parallel_trees),
    ]
    for key, src_name, make in workloads:
        if key not in only:
            continue
        src = os.path.join(work, src_name)
        if not os.path.isdir(src):
            log(f"generating {src_name} workload ...")
            make(src)
        if args.generate_only:
            continue
        log(f"workload {key}:")
        out = os.path.join(work, f"{key}-out")
        os.makedirs(out, exist_ok=True)
        arch_s = os.path.join(out, "s.tar")
        arch_t = os.path.join(out, "t.tar")
        if key in ("small", "large"):
            rows.append(pair(f"{key}: create", [S, "-cf", arch_s, "-C", src, "."],
                             [T, "-cf", arch_t, "-C", src, "."], args.rounds,
                             unlinked(arch_s, arch_t)))
            run([S, "-cf", arch_s, "-C", src, "."])  # the archive the reads use
            # Both read the same archive, the one stowel wrote.
            rows.append(pair(f"{key}: list", [S, "-tf", arch_s], [T, "-tf", arch_s],
                             args.rounds))
            dst = os.path.join(out, "x")
            rows.append(pair(f"{key}: extract", [S, "-xf", arch_s, "-C", dst],
                             [T, "-xf", arch_s, "-C", dst], args.rounds, fresh(dst)))
            if not args.no_check:
                # A fast wrong answer is no result: both programs must see the
                # same archive, and the extracted tree must be the source.
                if listing([S, "-tf", arch_s]) != listing([T, "-tf", arch_s]):
                    raise SystemExit(f"{key}: stowel and tar list {arch_s} differently")
                fresh(dst)()
                run([S, "-xf", arch_s, "-C", dst])
                if (tree_summary(dst) != tree_summary(src) or
                        subprocess.run(["diff", "-rq", "--no-dereference", src, dst],
                                       stdout=subprocess.DEVNULL).returncode != 0):
                    raise SystemExit(f"{key}: the tree stowel extracted differs "
                                     "from the source")
            if key == "large":
                size = os.path.getsize(arch_s)
                for prog, cmd in (("stowel", S), ("tar", T)):
                    n = bytes_read([cmd, "-tf", arch_s])
                    if n is not None:
                        notes.append(f"large: list: {prog} read {n / 2**20:.1f} MiB "
                                     f"of the {size / 2**20:.0f} MiB archive")
                # Memory must not grow with the archive: one of the four
                # files against all four.
                one = os.path.join(out, "one.tar")
                _, rss_one = run([S, "-cf", one, "-C", src, "big0.bin"])
                _, rss_all = run([S, "-cf", arch_s, "-C", src, "."])
                os.remove(one)
                notes.append(f"large: create: stowel peak RSS {rss_one / 1024:.1f} MiB "
                             f"for one file, {rss_all / 1024:.1f} MiB for all four")
        elif key == "xar":
            rows.extend(xar_rows(S, args.sevenzip, src, out, args, fresh, notes))
        elif key == "ar":
            rows.extend(ar_rows(S, args.ar, src, out, args, fresh, unlinked, notes))
        elif key == "mtree":
            rows.extend(mtree_rows(S, args.mtree, src, out, args, notes))
        elif key == "compress":
            rows.extend(compression_rows(S, T, src, out, args, unlinked, notes))
        elif key == "iso":
            rows.extend(iso_rows(S, args.xorriso, args.sevenzip, src, out, args, fresh,
                                 notes))
        elif key == "xattr":
            rows.extend(xattr_rows(S, T, src, out, args, fresh, unlinked))
        elif key == "parallel":
            rows.extend(parallel_rows(S, T, src, out, args, fresh, unlinked, notes))
        elif key == "zip":
            rows.extend(zip_rows(S, args.zip, args.unzip, args.sevenzip, work, out, args,
                                 fresh, unlinked, notes))
        elif key == "threads":
            rows.extend(threads_rows(S, T, src, out, args, unlinked, notes))
        elif key == "cpio":
            rows.extend(cpio_rows(os.path.abspath(args.pellam), args.cpio, src, out, args,
                                  fresh, unlinked, notes))
        elif key == "hostile":
            rows.extend(hostile_rows(S, T, src, out, args, notes))
        else:
            arch_s += ".gz"
            arch_t += ".gz"
            rows.append(pair("gzip: create -z", [S, "-czf", arch_s, "-C", src, "."],
                             [T, "-czf", arch_t, "-C", src, "."], args.rounds,
                             unlinked(arch_s, arch_t)))
            run([S, "-czf", arch_s, "-C", src, "."])
            rows.append(pair("gzip: list -z", [S, "-tzf", arch_s], [T, "-tzf", arch_s],
                             args.rounds))
            if not args.no_check and listing([S, "-tzf", arch_s]) != listing([T, "-tzf", arch_s]):
                raise SystemExit(f"gzip: stowel and tar list {arch_s} differently")
        shutil.rmtree(out, ignore_errors=True)

    print("| workload | ratio stowel/tar (median) | min-max | stowel s | tar s | stowel peak RSS | tar peak RSS |")
    print("|---|---|---|---|---|---|---|")
    for name, med, lo, hi, ts, tt, ms, mt in rows:
        print(f"| {name} | {med:.2f} | {lo:.2f}-{hi:.2f} | {ts:.3f} | {tt:.3f} | "
              f"{ms / 1024:.1f} MiB | {mt / 1024:.1f} MiB |")
    if notes:
        print()
        for n in notes:
            print(f"- {n}")


if __name__ == "__main__":
    main()
