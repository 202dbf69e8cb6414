"""Nothing in the tree interposes the C library: no dlsym, no RTLD_NEXT and
no definition of open or ioctl (or of their fortified and 64-bit entry
points, or of close beside them). The card is reached through the
framework's card backend only."""

import os
import re
import sys

import pytest

SOURCE_DIR = os.environ.get("MARLO_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
SELF = os.path.abspath(__file__)

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp")
BUILD_FILES = ("CMakeLists.txt",)
BUILD_SUFFIXES = (".cmake",)
# Build outputs and environments, not the tree's own sources.
SKIPPED_DIRS = re.compile(r"^(\.git|build.*|venv|\.venv|__pycache__|node_modules)$")

LOOKUP = re.compile(r"\b(dlsym|dlvsym|RTLD_NEXT)\b")
# A function definition of one of the C library's node calls: a return
# type, the name, a parameter list without a ';' and then a body.
INTERPOSED = r"(open|open64|openat|openat64|__open_2|__open64_2|__openat_2|ioctl|__ioctl|close)"
DEFINITION = re.compile(
    r"(?:^|[;}\n])\s*(?:extern\s+\"C\"\s*)?(?:(?:static|inline|__attribute__\s*\(\(.*?\)\))\s+)*"
    r"(?:int|ssize_t|long)\s+" + INTERPOSED + r"\s*\([^;{}()]*(?:\([^;{}]*\)[^;{}()]*)*\)"
    r"(?:\s*(?:__THROW|noexcept|throw\s*\(\s*\)|__attribute__\s*\(\(.*?\)\)))*\s*\{",
    re.S)
# The linker's way to the same end.
WRAPPED = re.compile(r"--wrap[=,]\s*" + INTERPOSED + r"\b")

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def findings(text, build_file=False):
    """What in `text` interposes the C library, as short descriptions."""
    code = COMMENT.sub(" ", text) if not build_file else text
    found = ["uses " + m.group(1) for m in LOOKUP.finditer(code)]
    if build_file:
        found += ["wraps " + m.group(1) for m in WRAPPED.finditer(code)]
    else:
        found += ["defines " + m.group(1) for m in DEFINITION.finditer(code)]
    return found


def tree_files():
    for root, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = sorted(d for d in dirs if not SKIPPED_DIRS.match(d))
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.abspath(path) == SELF:
                continue
            if name.endswith(SOURCE_SUFFIXES):
                yield path, False
            elif name in BUILD_FILES or name.endswith(BUILD_SUFFIXES):
                yield path, True


def test_the_tree_interposes_nothing():
    problems = []
    scanned = 0
    for path, build_file in tree_files():
        scanned += 1
        with open(path, encoding="utf-8", errors="replace") as f:
            for what in findings(f.read(), build_file):
                problems.append("%s: %s" % (os.path.relpath(path, SOURCE_DIR), what))
    assert scanned > 100, "the tree was not found at %s" % SOURCE_DIR
    assert problems == [], "\n".join(problems)


# The check itself: what it must catch and what it must let through.
@pytest.mark.parametrize("text,expected", [
    ('extern "C" int open(const char* path, int flags, ...) { return 0; }', ["defines open"]),
    ('int open64(const char* path, int flags, ...)\n{\n    return -1;\n}', ["defines open64"]),
    ('int ioctl(int fd, unsigned long request, ...) __THROW\n{ return 0; }', ["defines ioctl"]),
    ('int __open_2(const char* path, int flags) { return 0; }', ["defines __open_2"]),
    ('extern "C" {\nint close(int fd)\n{\n    return 0;\n}\n}', ["defines close"]),
    ('static auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "open"));',
     ["uses dlsym", "uses RTLD_NEXT"]),
    # calls and declarations are not definitions
    ('    m_fd = ::open(path.c_str(), O_RDWR);', []),
    ('    if (ioctl(fd, AxiVersionGet, &block) < 0) return;', []),
    ('int open(const char* path, int flags, ...);', []),
    ('    int fd = open(name, O_RDWR | O_CREAT, 0600);\n    { close(fd); }', []),
    ('void close() override;\nbool open(int x) { return x; }', []),
    ('// no dlsym here: the comment names it only', []),
    ('    if (fd_ >= 0) ::close(fd_);\n    }', []),
])
def test_the_check_tells_definitions_from_calls(text, expected):
    assert findings(text) == expected


@pytest.mark.parametrize("text,expected", [
    ('target_link_options(x PRIVATE "LINKER:--wrap=open")', ["wraps open"]),
    ('target_link_libraries(x PRIVATE -Wl,--wrap,ioctl)', ["wraps ioctl"]),
    ('target_link_libraries(x PRIVATE quarn)', []),
])
def test_the_check_finds_wrapped_calls(text, expected):
    assert findings(text, build_file=True) == expected


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
