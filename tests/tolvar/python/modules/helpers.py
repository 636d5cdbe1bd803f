"""Python side of the interpreter tests."""

import signal  # noqa: F401 (its import must leave SIGINT alone)
import sys


def identity(value):
    return value


def pair():
    return (1, "x")


def big():
    return 2**64


def add(a, b):
    return a + b


def outer():
    inner()


def inner():
    raise ValueError("bad value: 42")


def same(a, b):
    return a is b


def catching(function, *args):
    try:
        function(*args)
    except Exception as error:
        kind = type(error)
        return [kind.__name__, kind.__module__, str(error)]
    return None


def catching_errno(function):
    try:
        function()
    except OSError as error:
        return [error.errno, error.filename]
    return None


def swallowing(function):
    try:
        function()
    except Exception:
        return "swallowed"
    return "returned"


def catching_interrupt(function):
    try:
        function()
    except KeyboardInterrupt as error:
        return "caught: " + str(error)
    return "returned"


def interrupt():
    raise KeyboardInterrupt("from python")


def exit_with(code):
    sys.exit(code)


def walk(job):
    job.note = "set from python"
    try:
        job["missing"]
    except KeyError as error:
        missing_item = "KeyError: " + str(error)
    try:
        job.missing
    except AttributeError as error:
        missing_attribute = "AttributeError: " + str(error)
    return [job.name, job.count, job["key"], job.note, str(job), repr(job),
            bool(job), hasattr(job, "__html__"), missing_item,
            missing_attribute]


def use_pkg():
    from tolvar_test.pkg import f
    import tolvar_test.pkg
    try:
        import tolvar_test.other  # noqa: F401
    except ModuleNotFoundError as error:
        missing = str(error)
    return [f(1, "two", x=3), tolvar_test.pkg.answer, tolvar_test.pkg.f is f,
            tolvar_test.pkg.__name__, f.__name__, missing]


def fork_from_python(function):
    return function()


def interpreter_facts():
    return {
        "jinja2": "jinja2" in sys.modules,
        "site": "site" in sys.modules,
        "executable": sys.executable,
        "encoding": sys.getfilesystemencoding(),
        "path0": sys.path[0],
        "path1": sys.path[1],
        "dont_write_bytecode": sys.dont_write_bytecode,
    }


class Box:
    def __init__(self):
        self.size = 3

    def __getitem__(self, key):
        return {"a": 1}[key]

    def __bool__(self):
        return False

    def __str__(self):
        return "box"

    def __repr__(self):
        return "Box()"


def make_box():
    return Box()
