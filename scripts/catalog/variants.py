"""Derived phrasings for command cards.

Every card carries hand-written phrasings. On top of those the builder adds a few
phrasings that people really type but that are tedious to list by hand:

* code-mixed requests in romanised Hindi and Tamil ("bluetooth settings kholo",
  "wifi off pannu"), built from the card's `~ kind: object` lines;
* slips of the keyboard (a swapped, dropped, doubled or neighbouring letter);
* the usual chat abbreviations ("pls", "vol", "yt", "msg").

All choices are seeded from the card id, so a build is deterministic.
"""

import random
import zlib

# Hindi and Tamil imperative frames by kind of action. "{o}" is the object phrase.
MIX = {
    "open": (
        ["{o} kholo", "{o} khol do", "{o} open karo", "zara {o} kholna", "{o} open kar do yaar"],
        ["{o} open pannu", "{o} thira", "{o} open pannunga", "{o} konjam open pannu", "{o} thoranthu kaattu"],
    ),
    "show": (
        ["{o} dikhao", "{o} dikha do", "mujhe {o} dikhao", "{o} batao", "{o} check karo"],
        ["{o} kaattu", "{o} kaami", "{o} sollu", "{o} paaru", "{o} check pannu"],
    ),
    "play": (
        ["{o} chalao", "{o} bajao", "{o} laga do", "{o} play karo", "{o} suna do"],
        ["{o} podu", "{o} play pannu", "{o} potu vidu", "{o} kekkanum", "{o} ootu"],
    ),
    "start": (
        ["{o} start karo", "{o} chalu karo", "{o} shuru karo", "{o} chalu kar do"],
        ["{o} start pannu", "{o} aarambi", "{o} start panni vidu", "{o} thodangu"],
    ),
    "stop": (
        ["{o} band karo", "{o} band kar do", "{o} rok do", "{o} stop karo"],
        ["{o} niruthu", "{o} stop pannu", "{o} niruthidu", "{o} stop panni vidu"],
    ),
    "on": (
        ["{o} on karo", "{o} on kar do", "{o} chalu karo", "{o} on kardo bhai"],
        ["{o} on pannu", "{o} on panni vidu", "{o} on pannunga", "{o} potu vidu"],
    ),
    "off": (
        ["{o} off karo", "{o} off kar do", "{o} bandh karo", "{o} band kardo"],
        ["{o} off pannu", "{o} anachidu", "{o} off panni vidu", "{o} off pannunga"],
    ),
    "close": (
        ["{o} band karo", "{o} close kar do", "{o} band kar do"],
        ["{o} moodu", "{o} close pannu", "{o} moodidu"],
    ),
    "make": (
        ["{o} banao", "ek {o} bana do", "naya {o} banao", "{o} create karo"],
        ["{o} create pannu", "puthu {o} podu", "oru {o} create pannu", "{o} uruvaakku"],
    ),
    "find": (
        ["{o} dhundo", "{o} search karo", "{o} dhundh do", "{o} khojo"],
        ["{o} thedu", "{o} search pannu", "{o} kandupidi", "{o} thedi kudu"],
    ),
    "tell": (
        ["{o} batao", "{o} bata do", "{o} bolo", "zara {o} batana"],
        ["{o} sollu", "{o} enna nu sollu", "{o} solla mudiyuma", "{o} sollunga"],
    ),
    "howmuch": (
        ["{o} kitna hai", "{o} kitni hai", "abhi {o} kitna hai", "{o} kitna bacha hai"],
        ["{o} evvalavu", "{o} evlo irukku", "ippo {o} evvalavu", "{o} evlo"],
    ),
    "copy": (
        ["{o} copy karo", "{o} copy kar do"],
        ["{o} copy pannu", "{o} copy panni vei"],
    ),
    "delete": (
        ["{o} delete karo", "{o} hata do", "{o} mita do"],
        ["{o} delete pannu", "{o} azhichidu", "{o} thookidu"],
    ),
    "send": (
        ["{o} bhejo", "{o} bhej do", "{o} send karo"],
        ["{o} anuppu", "{o} send pannu", "{o} anuppidu"],
    ),
    "set": (
        ["{o} badlo", "{o} change karo", "{o} set karo", "{o} badal do"],
        ["{o} maathu", "{o} change pannu", "{o} set pannu", "{o} maathidu"],
    ),
    "add": (
        ["{o} add karo", "{o} jod do", "{o} daal do"],
        ["{o} add pannu", "{o} serthu vidu", "{o} add panni vei"],
    ),
    "run": (
        ["{o} run karo", "{o} chalao", "{o} chala do"],
        ["{o} run pannu", "{o} oattu", "{o} run panni paaru"],
    ),
    "go": (
        ["{o} pe jao", "{o} par switch karo", "{o} pe le chalo"],
        ["{o} ku po", "{o} ku switch pannu", "{o} ku maaru"],
    ),
    "convert": (
        ["{o} convert karo", "{o} convert kar do"],
        ["{o} convert pannu", "{o} maathi kudu"],
    ),
    "save": (
        ["{o} save karo", "{o} save kar lo"],
        ["{o} save pannu", "{o} save panni vei"],
    ),
    "install": (
        ["{o} install karo", "{o} install kar do"],
        ["{o} install pannu", "{o} install panni kudu"],
    ),
    "check": (
        ["{o} check karo", "{o} dekho", "{o} check kar lo"],
        ["{o} check pannu", "{o} paaru", "{o} check panni sollu"],
    ),
    "join": (
        ["{o} join karo", "{o} join kar do"],
        ["{o} join pannu", "{o} la join pannu"],
    ),
    "clear": (
        ["{o} clear karo", "{o} saaf karo", "{o} khali karo"],
        ["{o} clear pannu", "{o} kaali pannu", "{o} clean pannu"],
    ),
    "up": (
        ["{o} badhao", "{o} badha do", "{o} thoda badhao", "{o} zyada karo"],
        ["{o} ethu", "{o} athigam pannu", "{o} konjam athigama vei", "{o} kootu"],
    ),
    "down": (
        ["{o} kam karo", "{o} ghatao", "{o} thoda kam karo", "{o} kam kar do"],
        ["{o} korai", "{o} kammi pannu", "{o} konjam kammi pannu", "{o} koraichidu"],
    ),
    "connect": (
        ["{o} connect karo", "{o} se connect karo", "{o} jodo"],
        ["{o} connect pannu", "{o} oda connect pannu", "{o} connect panni vidu"],
    ),
    "restart": (
        ["{o} restart karo", "{o} dobara chalu karo"],
        ["{o} restart pannu", "{o} thirumba start pannu"],
    ),
    "lock": (
        ["{o} lock karo", "{o} lock kar do"],
        ["{o} lock pannu", "{o} poottu"],
    ),
    "translate": (
        ["{o} translate karo", "{o} ka anuvaad karo"],
        ["{o} translate pannu", "{o} mozhi peyarthu kudu"],
    ),
    "read": (
        ["{o} padh ke sunao", "{o} padho"],
        ["{o} padichu kaattu", "{o} vaasi"],
    ),
    "record": (
        ["{o} record karo", "{o} record kar lo"],
        ["{o} record pannu", "{o} record panni vei"],
    ),
    "download": (
        ["{o} download karo", "{o} download kar do"],
        ["{o} download pannu", "{o} download panni kudu"],
    ),
    "upload": (
        ["{o} upload karo", "{o} upload kar do"],
        ["{o} upload pannu", "{o} eathu"],
    ),
    "open-in": (
        ["{o} mein kholo", "{o} mein open karo"],
        ["{o} la open pannu", "{o} la thira"],
    ),
}

# Whole-word abbreviations people type into a launcher.
ABBREV = {
    "please": ["pls", "plz"],
    "volume": ["vol"],
    "youtube": ["yt"],
    "message": ["msg"],
    "messages": ["msgs"],
    "minutes": ["mins", "min"],
    "minute": ["min"],
    "seconds": ["secs", "sec"],
    "second": ["sec"],
    "hours": ["hrs"],
    "hour": ["hr"],
    "you": ["u"],
    "your": ["ur"],
    "are": ["r"],
    "tomorrow": ["tmrw", "tmr"],
    "today": ["tdy"],
    "tonight": ["2nite"],
    "bluetooth": ["bt"],
    "screenshot": ["ss"],
    "application": ["app"],
    "applications": ["apps"],
    "information": ["info"],
    "calendar": ["cal"],
    "repository": ["repo"],
    "repositories": ["repos"],
    "directory": ["dir"],
    "documents": ["docs"],
    "document": ["doc"],
    "keyboard": ["kb"],
    "notifications": ["notifs"],
    "notification": ["notif"],
    "password": ["pwd", "pw"],
    "settings": ["setings", "settngs"],
    "configuration": ["config"],
    "temperature": ["temp"],
    "because": ["coz", "bcoz"],
    "thanks": ["thx"],
    "what": ["wat"],
    "something": ["smth"],
    "brightness": ["brightnes"],
    "microphone": ["mic"],
    "presentation": ["ppt"],
    "spreadsheet": ["sheet"],
    "pictures": ["pics"],
    "picture": ["pic"],
    "photos": ["pics"],
    "right": ["rt"],
    "number": ["no"],
    "about": ["abt"],
    "with": ["w/"],
    "without": ["w/o"],
    "and": ["n", "&"],
    "okay": ["ok"],
    "really": ["rly"],
    "people": ["ppl"],
    "tomorrow's": ["tmrw's"],
    "windows": ["win"],
    "computer": ["pc"],
    "laptop": ["lappy"],
    "video": ["vid"],
    "videos": ["vids"],
    "maximum": ["max"],
    "minimum": ["min"],
    "percent": ["%"],
    "reminder": ["remindr"],
    "meeting": ["mtg"],
    "meetings": ["mtgs"],
    "weather": ["wether"],
    "download": ["dl"],
    "downloads": ["dls"],
}

# Neighbouring keys on a QWERTY keyboard, for substitution slips.
NEIGHBOURS = {
    "a": "sqz", "b": "vn", "c": "xv", "d": "sf", "e": "wr", "f": "dg", "g": "fh",
    "h": "gj", "i": "uo", "j": "hk", "k": "jl", "l": "k", "m": "n", "n": "bm",
    "o": "ip", "p": "o", "q": "w", "r": "et", "s": "ad", "t": "ry", "u": "yi",
    "v": "cb", "w": "qe", "x": "zc", "y": "tu", "z": "x",
}


def rng_for(card_id, salt):
    return random.Random(zlib.crc32(f"{card_id}/{salt}".encode()))


# Words that mark an object phrase as Hindi or Tamil, so that it is only put into frames
# of the same language. An object may also be marked by hand with "hi=" or "ta=".
HINDI_WORDS = {"gaana", "gaane", "awaaz", "pe", "mein", "me", "ka", "ki", "ke", "meri", "mera",
               "agla", "pichla", "bol", "kaun", "wale", "yeh", "ye", "ko", "sa", "kitna", "aaj",
               "kal", "naya", "purana", "sab", "apna", "apni", "se", "kya", "wala", "wali"}
TAMIL_WORDS = {"paatu", "saththam", "la", "adutha", "munnadi", "entha", "peru", "en", "varigal",
               "padam", "oda", "ku", "intha", "naan", "enoda", "ellaa", "puthu", "pazhaya",
               "inniku", "naalaiku", "ippo", "evvalavu", "enna", "oru", "vera"}


def language_of(obj):
    if obj.startswith("hi="):
        return "hi", obj[3:]
    if obj.startswith("ta="):
        return "ta", obj[3:]
    words = set(obj.lower().split())
    if words & HINDI_WORDS:
        return "hi", obj
    if words & TAMIL_WORDS:
        return "ta", obj
    return "", obj


def mixed(card_id, directives, limit):
    """Code-mixed phrasings from (kind, [objects]) directives, alternating Hindi and Tamil."""
    r = rng_for(card_id, "mix")
    hindi, tamil = [], []
    for kind, objects in directives:
        if kind not in MIX:
            raise ValueError(f"{card_id}: unknown mix kind {kind!r}")
        hi, ta = MIX[kind]
        for o in objects:
            lang, o = language_of(o)
            if lang != "ta":
                hindi += [t.format(o=o) for t in hi]
            if lang != "hi":
                tamil += [t.format(o=o) for t in ta]
    r.shuffle(hindi)
    r.shuffle(tamil)
    out = []
    while len(out) < limit and (hindi or tamil):
        if hindi:
            out.append(hindi.pop())
        if tamil and len(out) < limit:
            out.append(tamil.pop())
    return out


def typo(word, r):
    """One realistic slip in a word of five or more letters."""
    n = len(word)
    op = r.choice(["swap", "drop", "double", "near"])
    i = r.randrange(1, n - 1)
    if op == "swap" and word[i] != word[i + 1]:
        return word[:i] + word[i + 1] + word[i] + word[i + 2:]
    if op == "drop":
        return word[:i] + word[i + 1:]
    if op == "double":
        return word[:i] + word[i] + word[i:]
    c = word[i]
    if c in NEIGHBOURS:
        return word[:i] + r.choice(NEIGHBOURS[c]) + word[i + 1:]
    return word[:i] + word[i + 1:]


def typos(card_id, examples, limit):
    r = rng_for(card_id, "typo")
    pool = [e for e in examples if any(len(w) >= 5 and w.isalpha() and w.isascii() for w in e.split())]
    r.shuffle(pool)
    out = []
    for e in pool:
        if len(out) >= limit:
            break
        words = e.split()
        idx = [i for i, w in enumerate(words) if len(w) >= 5 and w.isalpha() and w.isascii()]
        i = r.choice(idx)
        words[i] = typo(words[i], r)
        v = " ".join(words)
        if v != e:
            out.append(v)
    return out


def abbreviations(card_id, examples, limit):
    r = rng_for(card_id, "abbrev")
    pool = list(examples)
    r.shuffle(pool)
    out = []
    for e in pool:
        if len(out) >= limit:
            break
        words = e.split()
        idx = [i for i, w in enumerate(words) if w.lower() in ABBREV]
        if not idx:
            continue
        i = r.choice(idx)
        words[i] = r.choice(ABBREV[words[i].lower()])
        out.append(" ".join(words))
    return out
