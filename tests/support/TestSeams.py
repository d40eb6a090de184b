#!/usr/bin/env python3
"""Checks that only tests set the library's test-only seams (platform/TestHooks.h).

A seam is a `...ForTesting` function (a reset), `setTestHooks` (hooks lent where no object owns
the code) or a filled `TestHooks` struct (hooks given to an object). The programs (tools/, app/)
name none of them, outside comments. A library file (TessivaneSensors/) only defines the resets
and `setTestHooks` that its own folder's headers declare, and calls none; it fills no
`TestHooks` that its folder does not declare (an empty one, "none", it may pass on). Tests,
benchmarks and fuzz targets may use any seam.

    python3 TestSeams.py <source root>
    python3 TestSeams.py --self-test    (the check's own cases, on trees made for them)
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
PROGRAM_FOLDERS = ("tools", "app")
LIBRARY_FOLDER = "TessivaneSensors"

ANY_SEAM = re.compile(r"\b\w+ForTesting\b|\bsetTestHooks\b|\bTestHooks\b")
# A call, or a definition (after "void", qualified with its class or not).
RESET_CALL = re.compile(r"(\bvoid\s+)?(\b\w+\s*::\s*)?\b(\w+ForTesting)\s*\(")
LEND_CALL = re.compile(r"(\bvoid\s+)?(\b\w+\s*::\s*)?\bsetTestHooks\s*\(")
# A TestHooks given values: braces with something inside, or a named one of another's kind.
FILLED_HOOKS = re.compile(r"(?<!struct )\bTestHooks\s*(\w+\s*)?\{\s*[^}\s]|\bTestHooks\s+\w+\s*;")
DECLARED_RESET = re.compile(r"\b(\w+ForTesting)\s*\(")
DECLARED_LENDING = re.compile(r"\bvoid\s+setTestHooks\s*\(")
DECLARED_HOOKS = re.compile(r"\bstruct\s+TestHooks\b")


def code_only(text):
    """`text` with comments, string and character literals blanked (lines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c == 'R' and text.startswith('R"', i):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root, top):
    base = os.path.join(root, top)
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as file:
                    yield os.path.relpath(path, root), code_only(file.read())


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def folder_seams(library):
    """folder -> (reset names its headers declare, whether they lend hooks, whether they declare a TestHooks)"""
    seams = {}
    for path, code in library:
        if not path.endswith((".h", ".hpp")):
            continue
        resets, lends, hooks = seams.setdefault(os.path.dirname(path), (set(), [False], [False]))
        resets.update(DECLARED_RESET.findall(code))
        lends[0] = lends[0] or bool(DECLARED_LENDING.search(code))
        hooks[0] = hooks[0] or bool(DECLARED_HOOKS.search(code))
    return {folder: (resets, lends[0], hooks[0]) for folder, (resets, lends, hooks) in seams.items()}


def findings(root):
    """Every use of a seam where none may be, as "path:line: what" lines."""
    found = []
    for top in PROGRAM_FOLDERS:
        for path, code in sources(root, top):
            for match in ANY_SEAM.finditer(code):
                found.append(f"{path}:{line_of(code, match.start())}: a program names the test seam {match.group(0)}")
    library = list(sources(root, LIBRARY_FOLDER))
    seams = folder_seams(library)
    for path, code in library:
        resets, lends, hooks = seams.get(os.path.dirname(path), (set(), False, False))
        for match in RESET_CALL.finditer(code):
            if not match.group(1) or match.group(3) not in resets:
                found.append(f"{path}:{line_of(code, match.start())}: calls the test-only reset "
                             f"{match.group(0).strip()}...)")
        for match in LEND_CALL.finditer(code):
            if not match.group(1) or not lends:
                found.append(f"{path}:{line_of(code, match.start())}: lends test hooks "
                             f"({match.group(0).strip()}...))")
        for match in FILLED_HOOKS.finditer(code):
            if not hooks or "::" in code[max(0, match.start() - 2):match.start()]:
                found.append(f"{path}:{line_of(code, match.start())}: fills another facility's TestHooks")
    return found


def check(root):
    found = findings(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} uses of test-only seams outside the tests (see platform/TestHooks.h)")
        return 1
    print("no program and no library file outside a seam's own folder sets or lends a test-only seam")
    return 0


def self_test():
    """The check's verdicts on small trees: each case's files and whether the check must fail."""
    library_seam = {
        "TessivaneSensors/platform/app/Workspace.h":
            "struct TestHooks { int beforeStart = 0; };\nvoid setTestHooks(const TestHooks* hooks);\n",
        "TessivaneSensors/platform/app/Workspace.cpp":
            "// setTestHooks lends\nconstinit GlobalTestHooks<TestHooks> testHooks;\n"
            "void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }\n",
        "TessivaneSensors/tracking/OstrelState.h": "void resetForTesting();\n",
        "TessivaneSensors/tracking/Ostrel.cpp": "void resetForTesting() { waitForExchanges(60); }\n",
        "TessivaneSensors/platform/app/Application.h": "class Application { void resetForTesting(); };\n",
        "TessivaneSensors/platform/app/Application.cpp": "void Application::resetForTesting() { state_ = {}; }\n",
        "TessivaneSensors/readers/Jobs.cpp": "Jobs::Jobs(Settings s) : Jobs(std::move(s), TestHooks{}) {}\n",
        "tests/platform/WorkspaceTest.cpp":
            "Workspace::TestHooks hooks{.beforeStart = 1};\nWorkspace::setTestHooks(&hooks);\n",
        "bench/queue.cpp": "OstrelInternal::resetForTesting();\n",
        "app/main.cpp": "// Tests call resetForTesting(); the program never does.\n"
                        "const char* text = \"setTestHooks\";\nint main() { return 0; }\n",
    }
    cases = [
        ("the seams' own code, tests, benchmarks and a comment", {}, False),
        ("a tool that lends hooks",
         {"tools/tessivane-tool.cpp": "int main() { Workspace::setTestHooks(nullptr); }\n"}, True),
        ("a tool that calls a reset",
         {"tools/tessivane-tool.cpp": "int main() { OstrelInternal::resetForTesting(); }\n"}, True),
        ("the program filling hooks",
         {"app/main.cpp": "int main() { Workspace::TestHooks hooks{.beforeStart = 2}; }\n"}, True),
        ("a library file lending another folder's hooks",
         {"TessivaneSensors/wire/Socket.cpp": "void f() { Workspace::setTestHooks(nullptr); }\n"}, True),
        ("a library file calling another folder's reset",
         {"TessivaneSensors/wire/Socket.cpp": "void f() { resetForTesting(); }\n"}, True),
        ("a library file calling its own folder's reset of another object",
         {"TessivaneSensors/platform/app/Launch.cpp": "void f() { Application::shared().resetForTesting(); }\n"}, True),
        ("a library file filling another folder's hooks",
         {"TessivaneSensors/wire/Socket.cpp": "Workspace::TestHooks lent{.beforeStart = 3};\n"}, True),
    ]
    failures = 0
    for name, files, must_fail in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**library_seam, **files}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as file:
                    file.write(text)
            found = findings(root)
        if bool(found) != must_fail:
            failures += 1
            print(f"FAILED: {name}: the check {'passed' if not found else 'failed'}: {found}")
        else:
            print(f"ok: {name}" + (f": {found[0]}" if found else ""))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    if not os.path.isdir(os.path.join(root, LIBRARY_FOLDER)):
        sys.exit(f"TestSeams: no {LIBRARY_FOLDER} folder in {root}")
    return check(root)


if __name__ == "__main__":
    sys.exit(main())
