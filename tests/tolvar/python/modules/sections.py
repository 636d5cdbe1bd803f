"""What a job file does with an OrderableDict it reaches through Python."""


def outcomes(calls):
    """What each call raised, as "Kind: message", or "no error"."""
    out = []
    for call in calls:
        try:
            call()
            out.append("no error")
        except Exception as error:
            out.append(type(error).__name__ + ": " + str(error))
    return out


def edit(sections):
    sections["b"] = "two"
    sections["a"] = "first again"
    sections["c"] = "three"
    del sections["x"]
    sections.move_to_end("a")
    sections.move_before("c", "b")
    sections.move_to_end("a", last=False)
    sections.insert_after("b", "d", "four")
    popped = sections.pop("d")
    fallback = sections.pop("zz", "fallback")
    return [list(sections), sections.keys(), sections.values(),
            sections.items(), len(sections), "a" in sections, 1 in sections,
            sections.get("none", 0), sections.get("c"), popped, fallback,
            repr(sections), bool(sections)]


def errors(sections):
    calls = [
        lambda: sections["missing"],
        lambda: sections.__delitem__("missing"),
        lambda: sections.move_before("missing", "a"),
        lambda: sections.__setitem__(1, "x"),
        lambda: sections[1],
        lambda: sections.pop("missing"),
    ]
    return outcomes(calls)


def mapping(sections):
    """The rest of the mutable-mapping interface, on {'a': 1, 'b': 2}."""
    import collections.abc

    out = [isinstance(sections, collections.abc.MutableMapping)]
    sections.update({"c": 3}, d=4)
    sections.update([("a", "one")])
    sections.update(sections.copy())
    out.append(list(sections.items()))
    out.append([sections.setdefault("a", "unused"), sections.setdefault("e")])
    copied = sections.copy()
    copied["only in the copy"] = 0
    copied.move_to_end("a")
    out.append([type(copied).__name__, list(copied), "only in the copy" in sections])
    out.append([sections == dict(sections.items()), sections == copied,
                sections != copied, sections == [1]])
    out.append([sections.popitem(), sections.popitem(last=False), list(sections)])
    sections.clear()
    out.append([len(sections), bool(sections)])
    calls = [
        sections.popitem,
        lambda: hash(sections),
        lambda: sections.update({1: "x"}),
        lambda: sections.setdefault(2, "x"),
    ]
    return out + outcomes(calls)
