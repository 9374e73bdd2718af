#!/usr/bin/env python3
"""Appends hand-written phrasings to cards in the card files.

Reads lines "card-id: phrasing | phrasing | ..." from standard input and adds each phrasing
at the end of that card's block, in whichever card file holds the card.

    python3 scripts/catalog/addex.py < more.txt
"""

import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    adds = {}
    for line in sys.stdin:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        cid, _, rest = line.partition(":")
        adds.setdefault(cid.strip(), []).extend(p.strip() for p in rest.split("|") if p.strip())
    files = sorted(glob.glob(os.path.join(HERE, "cards", "*.txt")))
    for path in files:
        lines = open(path, encoding="utf-8").read().rstrip("\n").split("\n")
        out, cur, changed = [], None, False

        def flush():
            nonlocal changed
            if cur in adds:
                # Put new lines after the block's last non-blank line.
                while out and not out[-1].strip():
                    out.pop()
                out.extend(adds.pop(cur))
                out.append("")
                changed = True

        for line in lines:
            if line.startswith("@ "):
                flush()
                cur = line[2:].split("|")[0].strip()
            out.append(line)
        flush()
        if changed:
            open(path, "w", encoding="utf-8").write("\n".join(out).rstrip("\n") + "\n")
    for cid in adds:
        print(f"no card {cid}", file=sys.stderr)
    return 1 if adds else 0


if __name__ == "__main__":
    sys.exit(main())
