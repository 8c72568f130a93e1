#!/usr/bin/env python3
"""Makes the launcher benchmark's data.

  make-data.py blob STORE BYTES
      A file of random bytes in STORE, named <sha256>.bin like a published
      blob. Prints the digest.
  make-data.py tree GAME SITE BYTES FILES SUMS
      A game folder (with its client marker) holding FILES random files of
      BYTES in total, the manifest that lists every one of them as it is
      (SITE/launcher/manifest.json), and a sha256sum --check list (SUMS) with
      paths relative to GAME.
  make-data.py files SITE COUNT MIN MAX LIST [even|log]
      COUNT random blobs in SITE/launcher/files, sizes from MIN to MAX bytes
      spread evenly (even, the default) or evenly over their logarithm (log:
      as many files of 1 to 2 KiB as of 64 to 128 KiB, as a game's small
      files are), and the manifest that lists them as game files
      (SITE/launcher/manifest.json); LIST gets one "<sha256> <path>" line per
      file, in manifest order.
  make-data.py install SITE FROM LIST
      A site for a first install of FROM's release: its manifest with the
      client file bin64/vesk.bin first (a release to install must hold it;
      the last file goes when the manifest would pass 10,000 entries), a
      store of links to FROM's blobs and the client's blob, and LIST as for
      files, the client included. Prints the bytes of the files listed.
"""

import hashlib
import json
import math
import os
import random
import sys

CHUNK = 1 << 20


def write_random(path, size, digest):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = os.urandom(min(CHUNK, left))
            f.write(block)
            digest.update(block)
            left -= len(block)


def make_blob(store, size):
    os.makedirs(store, exist_ok=True)
    temp = os.path.join(store, "incoming.tmp")
    digest = hashlib.sha256()
    write_random(temp, size, digest)
    sha = digest.hexdigest()
    os.replace(temp, os.path.join(store, sha + ".bin"))
    print(sha)


def sizes_for(total, count):
    # Uneven sizes (a fixed seed keeps runs comparable) that add up exactly.
    rng = random.Random(5)
    weights = [rng.random() for _ in range(count)]
    scale = total / sum(weights)
    sizes = [int(w * scale) for w in weights]
    sizes[-1] += total - sum(sizes)
    return sizes


def make_tree(game, site, total, count, sums):
    marker = os.path.join(game, "bin64", "vesk.bin")
    os.makedirs(os.path.dirname(marker), exist_ok=True)
    with open(marker, "wb") as f:
        f.write(b"client")
    entries = []
    with open(sums, "w") as check_list:
        for i, size in enumerate(sizes_for(total, count)):
            rel = f"data/d{i // 100:03d}/f{i:05d}.pak"
            path = os.path.join(game, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            digest = hashlib.sha256()
            write_random(path, size, digest)
            sha = digest.hexdigest()
            entries.append({"path": rel, "sha256": sha, "size": size, "blob": sha + ".bin"})
            check_list.write(f"{sha}  {rel}\n")
    manifest = os.path.join(site, "launcher", "manifest.json")
    os.makedirs(os.path.dirname(manifest), exist_ok=True)
    with open(manifest, "w") as f:
        json.dump({"schema": 1, "version": "bench", "files": entries}, f, indent=1)


def make_files(site, count, smallest, largest, listing, spread="even"):
    store = os.path.join(site, "launcher", "files")
    os.makedirs(store, exist_ok=True)
    rng = random.Random(11)
    entries = []
    with open(listing, "w") as out:
        for i in range(count):
            if spread == "log":
                size = int(round(math.exp(rng.uniform(math.log(smallest), math.log(largest)))))
            else:
                size = rng.randint(smallest, largest)
            data = os.urandom(size)
            sha = hashlib.sha256(data).hexdigest()
            with open(os.path.join(store, sha + ".bin"), "wb") as f:
                f.write(data)
            rel = f"data/s{i // 100:03d}/f{i:05d}.pak"
            entries.append({"path": rel, "sha256": sha, "size": size, "blob": sha + ".bin"})
            out.write(f"{sha} {rel}\n")
    with open(os.path.join(site, "launcher", "manifest.json"), "w") as f:
        json.dump({"schema": 1, "version": "bench", "files": entries}, f, indent=1)


MAX_ENTRIES = 10000


def make_install(site, source, listing):
    source_store = os.path.abspath(os.path.join(source, "launcher", "files"))
    store = os.path.join(site, "launcher", "files")
    os.makedirs(store, exist_ok=True)
    client = os.urandom(65536)
    sha = hashlib.sha256(client).hexdigest()
    with open(os.path.join(store, sha + ".bin"), "wb") as f:
        f.write(client)
    with open(os.path.join(source, "launcher", "manifest.json")) as f:
        manifest = json.load(f)
    entries = [{"path": "bin64/vesk.bin", "sha256": sha, "size": len(client), "blob": sha + ".bin"}]
    entries += manifest["files"][: MAX_ENTRIES - 1]
    for e in entries[1:]:
        os.symlink(os.path.join(source_store, e["blob"]), os.path.join(store, e["blob"]))
    with open(os.path.join(site, "launcher", "manifest.json"), "w") as f:
        json.dump({"schema": 1, "version": "bench", "files": entries}, f, indent=1)
    with open(listing, "w") as out:
        for e in entries:
            out.write(f"{e['sha256']} {e['path']}\n")
    print(sum(e["size"] for e in entries))


def main(argv):
    if len(argv) == 4 and argv[1] == "blob":
        make_blob(argv[2], int(argv[3]))
    elif len(argv) == 7 and argv[1] == "tree":
        make_tree(argv[2], argv[3], int(argv[4]), int(argv[5]), argv[6])
    elif len(argv) in (7, 8) and argv[1] == "files" and argv[7:] in ([], ["even"], ["log"]):
        make_files(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), argv[6], *argv[7:])
    elif len(argv) == 5 and argv[1] == "install":
        make_install(argv[2], argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
