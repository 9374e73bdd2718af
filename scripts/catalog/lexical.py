#!/usr/bin/env python3
"""A Python model of the router's lexical ranking, for tuning the catalogue without a build.

BM25 (k1 1.2, b 0.75) over each card's text (title, description, phrasings, id), with
prefix and one-edit near matches at weight 0.6, as the C++ index scores it. Where several
card words are near a query word the C++ index may take any of them; this model takes the
first in document order, so figures can differ slightly when a case hangs on a near match.

    python3 scripts/catalog/lexical.py eval            score data/router_tests.jsonl
    python3 scripts/catalog/lexical.py try "<text>"    top 5 cards for a text
"""

import collections
import json
import math
import os
import sys
import unicodedata

STOP = {"a", "an", "the", "to", "of", "my", "me", "please", "for", "in", "on", "and", "is",
        "it", "i", "can", "you", "with", "this"}


def tokens(text):
    out, cur = [], []
    for ch in text:
        cat = unicodedata.category(ch)
        if cat[0] == "L" or cat == "Nd":
            cur.append(ch)
        elif cur:
            out.append("".join(cur))
            cur = []
    if cur:
        out.append("".join(cur))
    return [t for t in out if t not in STOP]


def card_text(c):
    return " ".join([c.get("title", ""), c.get("desc", ""), " ".join(c.get("examples", [])),
                     c["id"]]).lower()


def one_edit(a, b):
    a, b = a.encode(), b.encode()
    if len(a) < len(b):
        a, b = b, a
    if len(a) - len(b) > 1:
        return False
    i = 0
    while i < len(b) and a[i] == b[i]:
        i += 1
    if len(a) == len(b):
        if i == len(a):
            return False
        if a[i + 1:] == b[i + 1:]:
            return True
        return i + 1 < len(a) and a[i] == b[i + 1] and a[i + 1] == b[i] and a[i + 2:] == b[i + 2:]
    return a[:i] + a[i + 1:] == b


def near(q, w):
    qb, wb = q.encode(), w.encode()
    if len(qb) >= 3 and wb.startswith(qb):
        return True
    return len(qb) >= 4 and abs(len(qb) - len(wb)) <= 1 and one_edit(q, w)


class Index:
    def __init__(self, cards):
        self.cards, self.docs, seen = [], [], set()
        for c in cards:
            if not c.get("id") or c["id"] in seen:
                continue
            seen.add(c["id"])
            self.cards.append(c)
            self.docs.append(tokens(card_text(c)))
        self.tf = [collections.Counter(d) for d in self.docs]
        self.df = collections.Counter()
        for tf in self.tf:
            self.df.update(tf.keys())
        self.avg = sum(map(len, self.docs)) / len(self.docs) if self.docs else 1.0

    def idf(self, t):
        n, df = len(self.cards), self.df[t]
        return math.log(1 + (n - df + 0.5) / (df + 0.5))

    def search(self, query, k):
        q = tokens(query.lower())
        if not q:
            return []
        hits = []
        for pos, (doc, tf) in enumerate(zip(self.docs, self.tf)):
            n, score = len(doc), 0.0
            for w in q:
                t, weight = w, 1.0
                if w not in tf:
                    t = next((d for d in tf if near(w, d)), None)
                    weight = 0.6
                if t is None:
                    continue
                c = tf[t]
                score += weight * self.idf(t) * c * 2.2 / (c + 1.2 * (0.25 + 0.75 * n / self.avg))
            if score > 0:
                hits.append((score, pos))
        hits.sort(key=lambda h: (-h[0], h[1]))
        return [(self.cards[p], s) for s, p in hits[:k]]


def load(root):
    cards = [json.loads(l) for l in open(os.path.join(root, "data", "catalog.jsonl"), encoding="utf-8")
             if l.strip().startswith("{")]
    return Index(cards)


def route(ix, text, k):
    """Without an embedding model the fused score is 1/(60+rank) in lexical order."""
    return [(c, 1.0 / (60 + r)) for r, (c, _) in enumerate(ix.search(text, 50))][:k]


def explain(ix, text, card_id):
    """Per-word contributions of one card's score, for tuning."""
    pos = next(i for i, c in enumerate(ix.cards) if c["id"] == card_id)
    doc, tf = ix.docs[pos], ix.tf[pos]
    out = []
    for w in tokens(text.lower()):
        t, weight = w, 1.0
        if w not in tf:
            t = next((d for d in tf if near(w, d)), None)
            weight = 0.6
        if t is None:
            out.append((w, None, 0.0))
            continue
        c = tf[t]
        s = weight * ix.idf(t) * c * 2.2 / (c + 1.2 * (0.25 + 0.75 * len(doc) / ix.avg))
        out.append((w, f"{t}x{c}", round(s, 2)))
    return len(doc), out


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ix = load(root)
    if len(sys.argv) >= 3 and sys.argv[1] == "try":
        text = " ".join(sys.argv[2:])
        for c, s in ix.search(text, 5):
            print(f"  {c['id']:32} {s:7.3f}  {c['title']}")
        return 0
    cases = [json.loads(l) for l in open(os.path.join(root, "data", "router_tests.jsonl"),
                                         encoding="utf-8") if l.strip()]
    top1 = top3 = 0
    for t in cases:
        got = route(ix, t["query"], 3)
        for r, (c, _) in enumerate(got):
            if c["id"] == t["id"]:
                top3 += 1
                if r == 0:
                    top1 += 1
                else:
                    print(f"  near  {json.dumps(t['query']):40} want {t['id']} (got {got[0][0]['id']})")
                break
        else:
            print(f"  miss  {json.dumps(t['query']):40} want {t['id']} (got {[c['id'] for c, _ in got]})")
    n = max(len(cases), 1)
    print(f"{len(cases)} tests, model none: top1 {100 * top1 / n:.1f}%  top3 {100 * top3 / n:.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())

