#!/usr/bin/env python3
"""Builds data/catalog.jsonl, the command catalogue compiled into vesk.

The cards are written by hand in scripts/catalog/cards/<category>.txt (and
<category>-<part>.txt for large categories):

    @ id | Title | risk | needs | platforms | hux command | args
    = One-sentence description.
    ~ kind: object phrase, other object phrase      (code-mixed phrasings, see variants.py)
    ! typos=2 abbrev=2 mix=4                        (optional: how many derived phrasings)
    a phrasing per line
    ...

platforms: mw (mac and win), w, m, or - for none. hux, args and needs may be "-".
args: name:type pairs separated by commas.

Run from the repository root: python3 scripts/catalog/build.py
The output is deterministic; commit it together with the card files.
"""

import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import variants  # noqa: E402

# File order is catalogue order, which breaks ties between equal scores.
CATEGORIES = [
    "media", "system", "settings", "window", "apps", "web", "communication",
    "productivity", "files", "network", "text", "math", "ai", "dev",
]
PLATFORMS = {"mw": ["mac", "win"], "w": ["win"], "m": ["mac"], "-": []}
DEFAULT_DERIVED = {"mix": 5, "typos": 3, "abbrev": 2}
MAX_EXAMPLES = 60


class CardError(Exception):
    pass


def parse_file(path, category):
    cards = []
    cur = None
    for lineno, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.strip()
        where = f"{os.path.basename(path)}:{lineno}"
        if not line or line.startswith("#"):
            continue
        if line.startswith("@ "):
            fields = [f.strip() for f in line[2:].split("|")]
            if len(fields) != 7:
                raise CardError(f"{where}: header needs 7 fields, has {len(fields)}")
            cid, title, risk, needs, plat, hux, args = fields
            if plat not in PLATFORMS:
                raise CardError(f"{where}: platforms {plat!r}")
            cur = {
                "id": cid, "title": title, "desc": "", "category": category,
                "risk": risk, "needs": "" if needs == "-" else needs,
                "platforms": PLATFORMS[plat], "hux": "" if hux == "-" else hux,
                "args": [], "hand": [], "mix": [], "derived": dict(DEFAULT_DERIVED),
                "where": where,
            }
            if args != "-":
                for a in args.split(","):
                    name, _, typ = a.strip().partition(":")
                    cur["args"].append({"name": name.strip(), "type": typ.strip()})
            cards.append(cur)
            continue
        if cur is None:
            raise CardError(f"{where}: text before the first card")
        if line.startswith("= "):
            cur["desc"] = line[2:].strip()
        elif line.startswith("~ "):
            kind, _, objs = line[2:].partition(":")
            cur["mix"].append((kind.strip(), [o.strip() for o in objs.split(",") if o.strip()]))
        elif line.startswith("! "):
            for kv in line[2:].split():
                k, _, v = kv.partition("=")
                if k not in cur["derived"]:
                    raise CardError(f"{where}: unknown option {k}")
                cur["derived"][k] = int(v)
        else:
            cur["hand"].append(" ".join(line.split()))
    return cards


def norm(s):
    return " ".join(s.lower().split())


def build(cards, held_out=()):
    """Adds derived phrasings and removes duplicates; returns the output records.

    Phrasings equal to a router test query are kept out, so that the tests stay unseen.
    """
    seen = {norm(q): "(router test)" for q in held_out}  # normalised phrasing -> card id
    errors = []
    # Hand-written phrasings of all cards claim their text first.
    for c in cards:
        if len(c["hand"]) > MAX_EXAMPLES:
            errors.append(f"{c['where']}: {c['id']}: {len(c['hand'])} phrasings, at most {MAX_EXAMPLES}")
        own = set()
        for e in c["hand"]:
            k = norm(e)
            if k in own:
                errors.append(f"{c['where']}: {c['id']}: phrasing repeated: {e!r}")
                continue
            own.add(k)
            if k in seen and seen[k] != c["id"]:
                errors.append(f"{c['where']}: {c['id']}: phrasing {e!r} also in {seen[k]}")
                continue
            seen[k] = c["id"]
    out = []
    for c in cards:
        examples, own = [], set()
        for e in c["hand"]:
            k = norm(e)
            if k not in own and seen.get(k) == c["id"]:
                own.add(k)
                examples.append(e)
        d = c["derived"]
        extra = []
        extra += variants.mixed(c["id"], c["mix"], d["mix"]) if c["mix"] else []
        extra += variants.typos(c["id"], c["hand"], d["typos"])
        extra += variants.abbreviations(c["id"], c["hand"], d["abbrev"])
        for e in extra:
            k = norm(e)
            if len(examples) >= MAX_EXAMPLES:
                break
            if k in own or k in seen:
                continue
            seen[k] = c["id"]
            own.add(k)
            examples.append(e)
        rec = {
            "id": c["id"], "title": c["title"], "desc": c["desc"], "category": c["category"],
            "examples": examples,
        }
        if c["args"]:
            rec["args"] = c["args"]
        if c["platforms"]:
            rec["platforms"] = c["platforms"]
        rec["risk"] = c["risk"]
        if c["needs"]:
            rec["needs"] = c["needs"]
        if c["hux"]:
            rec["hux"] = c["hux"]
        rec["source"] = "catalog"
        out.append(rec)
    return out, errors


def load_all(root):
    cards = []
    folder = os.path.join(root, "scripts", "catalog", "cards")
    for cat in CATEGORIES:
        # <category>.txt, then any <category>-<part>.txt in name order.
        parts = sorted(f for f in os.listdir(folder) if f.startswith(cat + "-") and f.endswith(".txt"))
        for name in [cat + ".txt"] + parts:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                cards += parse_file(path, cat)
    return cards


def main():
    root = os.path.dirname(os.path.dirname(HERE))
    try:
        cards = load_all(root)
    except CardError as e:
        print(e, file=sys.stderr)
        return 1
    tests = os.path.join(root, "data", "router_tests.jsonl")
    held_out = [json.loads(l)["query"] for l in open(tests, encoding="utf-8") if l.strip()] \
        if os.path.exists(tests) else []
    out, errors = build(cards, held_out)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    dest = os.path.join(root, "data", "catalog.jsonl")
    with open(dest, "w", encoding="utf-8", newline="\n") as f:
        for rec in out:
            f.write(json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n")
    total = sum(len(r["examples"]) for r in out)
    print(f"wrote {dest}: {len(out)} cards, {total} phrasings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
