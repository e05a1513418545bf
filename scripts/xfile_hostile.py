#!/usr/bin/env python3
"""Writes hand-made hostile X files into OUTDIR, for measuring what reading
them costs (peak memory with /usr/bin/time -v, time):

  refs.x       one material with a long texture name, referred to N times
  refs_zip.x   the same, compressed
  guids.x      N frames with GUIDs and N animations referring to them by GUID
  counts_zip.x a mesh whose vertex count is backed only by comments, compressed
  spaces_zip.x the same with spaces, which compress a thousandfold
  zeros_zip.x  a compressed binary file whose stream is all zeros
  noheader.x   a large sparse file without the "xof " signature

usage: xfile_hostile.py OUTDIR [--scale K]   (K divides the sizes, default 1)
"""
import os
import random
import sys
import zlib


def mszip(header, stream):
    out = bytearray(header)
    out += (len(stream) + 16).to_bytes(4, "little")
    block = 32768
    for pos in range(0, len(stream), block):
        raw = stream[pos:pos + block]
        if pos:
            c = zlib.compressobj(9, zlib.DEFLATED, -15, zdict=stream[pos - block:pos])
        else:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(raw) + c.flush()
        out += len(raw).to_bytes(2, "little") + (len(packed) + 2).to_bytes(2, "little") + b"CK" + packed
    return bytes(out)


def guid(i):
    return "<%08x-0000-4000-8000-%012x>" % (i, i)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    scale = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--scale" else 1
    os.makedirs(out, exist_ok=True)

    refs = 40000 // scale
    name = "t" * (4096 // scale)
    text = ["xof 0303txt 0032\nMaterial M { 1;1;1;1;; 1; 0;0;0;; 0;0;0;; TextureFilename { \"%s\"; } }\n" % name,
            "Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; MeshMaterialList { %d; 1; 0;\n" % refs]
    text += ["{M}\n"] * refs
    text.append("} }\n")
    body = "".join(text).encode()
    open(os.path.join(out, "refs.x"), "wb").write(body)
    open(os.path.join(out, "refs_zip.x"), "wb").write(mszip(b"xof 0303tzip0032", body[16:]))

    n = 40000 // scale
    text = ["xof 0303txt 0032\n"]
    text += ["Frame F%d { %s }\n" % (i, guid(i)) for i in range(n)]
    text.append("AnimationSet S {\n")
    text += ["Animation { { %s } AnimationKey { 2; 1; 0; 3; 0;0;0;;; } }\n" % guid(i) for i in range(n)]
    text.append("}\n")
    open(os.path.join(out, "guids.x"), "wb").write("".join(text).encode())

    pad = (256 << 20) // scale
    # Comments of random letters: they compress little, so that the stream
    # stays within what the compressed size allows and the count is what fails.
    rng = random.Random(1)
    lines = [b"# " + bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(60)) + b"\n"
             for _ in range(200)]
    body = bytearray(b"\nMesh { %d;\n" % (pad // 4))
    while len(body) < pad:
        body += lines[rng.randrange(len(lines))]
    open(os.path.join(out, "counts_zip.x"), "wb").write(mszip(b"xof 0303tzip0032", bytes(body)))
    open(os.path.join(out, "spaces_zip.x"), "wb").write(
        mszip(b"xof 0303tzip0032", b"\nMesh { %d;\n" % (pad // 4) + b" " * pad))

    open(os.path.join(out, "zeros_zip.x"), "wb").write(mszip(b"xof 0303bzip0032", bytes(pad)))

    with open(os.path.join(out, "noheader.x"), "wb") as f:
        f.truncate((1 << 30) // scale)


if __name__ == "__main__":
    main()
