#!/usr/bin/env python3
"""Checks data/catalog.jsonl and data/router_tests.jsonl.

Run from the repository root: python3 scripts/catalog/check.py
Prints each problem and exits 1 when there is one, else prints the figures.
"""

import collections
import json
import os
import re
import sys

CATEGORIES = {
    "productivity", "dev", "settings", "apps", "media", "web", "system",
    "communication", "files", "network", "window", "text", "ai", "math",
}
RISKS = {"read", "change", "undoable", "destructive"}
ARG_TYPES = {"text", "path", "number", "app", "url", "person", "date", "duration"}
PLATFORMS = {"mac", "win"}
ID_RE = re.compile(r"^[a-z0-9]+(?:-[a-z0-9]+)*$")
NEEDS_RE = re.compile(r"^(none|network|llm|account:[a-z0-9-]+|app:\S.*)$")
# Commands of the OS-automation tool that cards may name.
HUX = {
    "hux audio volume", "hux audio mute", "hux media", "hux media now", "hux notify",
    "hux draw text", "hux open", "hux launch", "hux appearance dark", "hux display brightness",
    "hux display list", "hux display active", "hux process kill", "hux process list",
    "hux process find", "hux battery status", "hux power status", "hux power awake status",
    "hux system info", "hux system memory", "hux system load", "hux system uptime",
    "hux system thermal", "hux disk list", "hux trash size", "hux app list", "hux file recent",
    "hux file search", "hux focus status", "hux network ports", "hux network public-ip",
    "hux network vpn status", "hux network status", "hux network wifi", "hux bluetooth list",
    "hux window list", "hux window text", "hux tab list", "hux tab read", "hux clipboard paste",
    "hux pkg list", "hux service list", "hux permission check", "hux permission request",
    "hux obs summary", "hux font list", "hux version",
}
REQUIRED = [
    "play-youtube", "play-music", "web-search", "set-volume", "volume-set", "set-output-volume",
    "mute", "kill-process", "timer", "open-app", "quit-app", "open-url", "calculator",
    "lock-screen", "translate", "weather", "switch-window", "dark-mode", "wifi-status", "answer",
]
KEYS = {"id", "title", "desc", "category", "examples", "args", "platforms", "risk", "needs",
        "hux", "source"}


def check_catalog(path, problems):
    cards = []
    raw = open(path, "rb").read()
    for n, line in enumerate(raw.split(b"\n"), 1):
        if not line.strip():
            continue
        if len(line) > 1 << 20:
            problems.append(f"line {n}: longer than 1 MiB")
        try:
            c = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            problems.append(f"line {n}: {e}")
            continue
        if not isinstance(c, dict):
            problems.append(f"line {n}: not an object")
            continue
        cards.append(c)
        cid = c.get("id", "")
        p = lambda msg: problems.append(f"{cid or 'line %d' % n}: {msg}")  # noqa: E731
        if set(c) - KEYS:
            p(f"unknown keys {sorted(set(c) - KEYS)}")
        if not isinstance(cid, str) or not ID_RE.match(cid) or len(cid) > 64:
            p("malformed id")
        for k in ("title", "desc"):
            if not isinstance(c.get(k), str) or not c[k].strip():
                p(f"empty {k}")
        if c.get("category") not in CATEGORIES:
            p(f"category {c.get('category')!r}")
        if c.get("risk") not in RISKS:
            p(f"risk {c.get('risk')!r}")
        needs = c.get("needs", "")
        if needs and not NEEDS_RE.match(needs):
            p(f"needs {needs!r}")
        plats = c.get("platforms", [])
        if not isinstance(plats, list) or not set(plats) <= PLATFORMS or len(set(plats)) != len(plats):
            p(f"platforms {plats!r}")
        hux = c.get("hux", "")
        if hux and hux not in HUX:
            p(f"hux {hux!r}")
        for a in c.get("args", []):
            if not isinstance(a, dict) or not re.match(r"^[a-z][a-z_]*$", a.get("name", "")) \
                    or a.get("type") not in ARG_TYPES:
                p(f"arg {a!r}")
        ex = c.get("examples", [])
        if not isinstance(ex, list) or not all(isinstance(e, str) and e.strip() == e and e for e in ex):
            p("examples must be trimmed non-empty strings")
            continue
        if not 10 <= len(ex) <= 60:
            p(f"{len(ex)} examples (want 10 to 60)")
    ids = collections.Counter(c.get("id") for c in cards)
    for cid, k in ids.items():
        if k > 1:
            problems.append(f"{cid}: id used {k} times")
    for cid in REQUIRED:
        if cid not in ids:
            problems.append(f"{cid}: required card missing")
    owner = {}
    for c in cards:
        for e in c.get("examples", []):
            k = " ".join(e.lower().split())
            if k in owner and owner[k] != c.get("id"):
                problems.append(f"{c.get('id')}: phrasing {e!r} also in {owner[k]}")
            elif k in owner:
                problems.append(f"{c.get('id')}: phrasing {e!r} repeated")
            owner[k] = c.get("id")
    total = sum(len(c.get("examples", [])) for c in cards)
    if len(cards) < 1000:
        problems.append(f"only {len(cards)} cards (want at least 1000)")
    if total < 15000:
        problems.append(f"only {total} phrasings (want at least 15000)")
    present = {c.get("category") for c in cards}
    if present != CATEGORIES:
        problems.append(f"categories missing: {sorted(CATEGORIES - present)}")
    return cards


def check_tests(path, cards, problems):
    ids = {c["id"] for c in cards}
    cases = []
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        if not line.strip():
            continue
        t = json.loads(line)
        if not t.get("query") or not t.get("id"):
            problems.append(f"tests line {n}: needs query and id")
        elif t["id"] not in ids:
            problems.append(f"tests line {n}: no card {t['id']!r}")
        cases.append(t)
    want = collections.Counter(t.get("id") for t in cases)
    if len(cases) != 50:
        problems.append(f"{len(cases)} router tests (want 50)")
    if len(want) < 31:
        problems.append(f"router tests cover {len(want)} cards (want at least 31)")
    if want and want.most_common(1)[0][0] != "answer":
        problems.append(f"most frequent test target is {want.most_common(1)[0][0]}, not answer")
    return cases, want


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    problems = []
    cards = check_catalog(os.path.join(root, "data", "catalog.jsonl"), problems)
    cases, want = check_tests(os.path.join(root, "data", "router_tests.jsonl"), cards, problems)
    for p in problems:
        print(p)
    cats = collections.Counter(c.get("category") for c in cards)
    risks = collections.Counter(c.get("risk") for c in cards)
    needs = collections.Counter((c.get("needs") or "").split(":")[0] or "(empty)" for c in cards)
    plats = collections.Counter("+".join(c.get("platforms", [])) or "(none)" for c in cards)
    hux = sum(1 for c in cards if c.get("hux"))
    print(f"{len(cards)} cards, {sum(len(c.get('examples', [])) for c in cards)} phrasings")
    print("categories:", ", ".join(f"{k} {v}" for k, v in cats.most_common()))
    print("risk:", ", ".join(f"{k} {v}" for k, v in risks.most_common()))
    print("needs:", ", ".join(f"{k} {v}" for k, v in needs.most_common()))
    print("platforms:", ", ".join(f"{k} {v}" for k, v in plats.most_common()))
    print(f"hux: {hux} cards name a command")
    print(f"router tests: {len(cases)} cases over {len(want)} cards, answer {want.get('answer', 0)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
