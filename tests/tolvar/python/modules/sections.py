"""What a job file does with an OrderableDict it reaches through Python."""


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
    out = []
    for call in calls:
        try:
            call()
            out.append("no error")
        except Exception as error:
            out.append(type(error).__name__ + ": " + str(error))
    return out
