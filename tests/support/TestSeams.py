#!/usr/bin/env python3
"""Checks that only tests set the library's test-only seams (platform/TestHooks.h).

A seam is a `...ForTesting` function (a reset), `setTestHooks` (hooks lent where no object owns
the code) or a `TestHooks` struct (hooks given to an object). The programs (tools/, app/) name
none of them, outside comments, and fill no hook: a designated initializer or an assignment
naming a member of any `TestHooks` counts as filling one, whatever it is given to. A library file
(TessivaneSensors/) names a reset or `setTestHooks` only to declare or define one that its own
folder's headers declare, never to call it or take it as a value; it names only its own folder's
`TestHooks`, unqualified, and fills no member of another folder's. A header takes hooks by
pointer only: a braced list cannot fill a pointer, so whoever gives an object hooks names their
type, which the rules above find. Tests, benchmarks and fuzz targets may use any seam.

    python3 TestSeams.py <source root>
    python3 TestSeams.py --self-test    (the check's own cases, on trees made for them)
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
HEADER_SUFFIXES = (".h", ".hpp")
PROGRAM_FOLDERS = ("tools", "app")
LIBRARY_FOLDER = "TessivaneSensors"

SEAM_NAME = re.compile(r"\b\w+ForTesting\b|\bsetTestHooks\b")
# A declaration or definition of one: "void", its class or namespace if named, the name and a
# parameter list, then ";" or a body.
SEAM_DECLARATION = re.compile(
    r"\bvoid\s+(?:\w+\s*::\s*)*(\w+ForTesting|setTestHooks)\s*\([^()]*\)\s*(?:const\s*)?(?:noexcept\s*)?[;{]")
HOOKS_NAME = re.compile(r"\bTestHooks\b")
HOOKS_STRUCT = re.compile(r"\bstruct\s+TestHooks\s*\{")
BRACED = re.compile(r"\{[^{}]*\}")
IDENTIFIER = re.compile(r"\b[A-Za-z_]\w*\b")
# A member given a value: ".name = ..." or ".name{...}" (not "=="), as a designated initializer
# or an assignment does.
MEMBER_FILLED = re.compile(r"\.\s*(\w+)\s*(?:=(?!=)|\{)")
# A parameter of type TestHooks, by value or by reference.
HOOKS_PARAMETER = re.compile(r"[(,]\s*(?:const\s+)?(?:\w+\s*::\s*)*TestHooks\s*&{0,2}\s*\w*\s*(?:=[^,)]*)?[,)]")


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


def hook_members(code):
    """The members of each `struct TestHooks { ... }` in `code`."""
    members = set()
    for match in HOOKS_STRUCT.finditer(code):
        body = code[match.end():]
        while (flat := BRACED.sub("", body)) != body:  # what sits in braces within it (default values)
            body = flat
        for declaration in body.split("}")[0].split(";"):
            names = IDENTIFIER.findall(declaration.split("=")[0])
            if names:
                members.add(names[-1])
    return members


def folder_seams(library):
    """folder -> (the resets and lendings its headers declare, whether they declare a TestHooks, its members)"""
    seams = {}
    for path, code in library:
        if path.endswith(HEADER_SUFFIXES):
            declared, hooks, members = seams.setdefault(os.path.dirname(path), (set(), [False], set()))
            declared.update(SEAM_DECLARATION.findall(code))
            hooks[0] = hooks[0] or bool(HOOKS_STRUCT.search(code))
            members.update(hook_members(code))
    return {folder: (declared, hooks[0], members) for folder, (declared, hooks, members) in seams.items()}


def findings(root):
    """Every use of a seam where none may be, as "path:line: what" lines."""
    found = []
    library = list(sources(root, LIBRARY_FOLDER))
    seams = folder_seams(library)
    every_member = set().union(*(members for _, _, members in seams.values()))

    def filled(path, code, members):
        for match in MEMBER_FILLED.finditer(code):
            if match.group(1) in members:
                found.append(f"{path}:{line_of(code, match.start())}: fills the hook {match.group(1)} of a "
                             f"TestHooks it may not fill")

    for top in PROGRAM_FOLDERS:
        for path, code in sources(root, top):
            for match in list(SEAM_NAME.finditer(code)) + list(HOOKS_NAME.finditer(code)):
                found.append(f"{path}:{line_of(code, match.start())}: a program names the test seam {match.group(0)}")
            filled(path, code, every_member)
    for path, code in library:
        declared, hooks, members = seams.get(os.path.dirname(path), (set(), False, set()))
        declarations = {match.start(1) for match in SEAM_DECLARATION.finditer(code) if match.group(1) in declared}
        for match in SEAM_NAME.finditer(code):
            if match.start() not in declarations:
                found.append(f"{path}:{line_of(code, match.start())}: names {match.group(0)} other than to declare "
                             f"or define its own folder's")
        for match in HOOKS_NAME.finditer(code):
            if not hooks or "::" in code[max(0, match.start() - 2):match.start()]:
                found.append(f"{path}:{line_of(code, match.start())}: names another facility's TestHooks")
        filled(path, code, every_member - members)
        if path.endswith(HEADER_SUFFIXES):
            for match in HOOKS_PARAMETER.finditer(code):
                found.append(f"{path}:{line_of(code, match.start())}: takes TestHooks other than by pointer, so a "
                             f"braced list fills them without naming them")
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
            "struct TestHooks { std::function<void()> beforeStart = {}; };\n"
            "void setTestHooks(const TestHooks* hooks);\n",
        "TessivaneSensors/platform/app/Workspace.cpp":
            "// setTestHooks lends\nconstinit GlobalTestHooks<TestHooks> testHooks;\n"
            "void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }\n"
            "void start() { if (const TestHooks* hooks = testHooks.get(); hooks && hooks->beforeStart) "
            "hooks->beforeStart(); }\n",
        "TessivaneSensors/platform/prefs/UserDefaults.h":
            "class UserDefaults {\npublic:\n    struct TestHooks {\n"
            "        std::function<void()> beforeReplace = {};\n        void (*afterRead)() = nullptr;\n    };\n"
            "    UserDefaults(std::filesystem::path folder, std::string domain, const TestHooks* hooks = nullptr);\n"
            "    TestHooks hooks_;\n};\n",
        "TessivaneSensors/platform/prefs/UserDefaults.cpp":
            "UserDefaults::UserDefaults(std::filesystem::path f, std::string d, const TestHooks* hooks)\n"
            "    : hooks_(hooks ? *hooks : TestHooks{}) {}\n"
            "void store() { if (hooks_.beforeReplace) hooks_.beforeReplace(); }\n",
        "TessivaneSensors/tracking/OstrelState.h": "void resetForTesting();\n",
        "TessivaneSensors/tracking/Ostrel.cpp": "void resetForTesting() { waitForExchanges(60); }\n",
        "TessivaneSensors/platform/app/Application.h": "class Application { void resetForTesting(); };\n",
        "TessivaneSensors/platform/app/Application.cpp": "void Application::resetForTesting() { state_ = {}; }\n",
        "TessivaneSensors/readers/Settings.cpp": "UserDefaults store(path, \"d\", nullptr);\n",
        "tests/platform/WorkspaceTest.cpp":
            "Workspace::TestHooks hooks{.beforeStart = [] {}};\nWorkspace::setTestHooks(&hooks);\n"
            "UserDefaults other(path, \"y\", {.beforeReplace = [] {}});\n",
        "bench/queue.cpp": "OstrelInternal::resetForTesting();\n",
        "app/main.cpp": "// Tests call resetForTesting(); the program never does.\n"
                        "const char* text = \"setTestHooks\";\nint main() { return 0; }\n",
    }
    own_lending = "TessivaneSensors/platform/app/Launch.cpp"
    cases = [
        ("the seams' own code, tests, benchmarks and a comment", {}, False),
        ("a tool that lends hooks",
         {"tools/tessivane-tool.cpp": "int main() { Workspace::setTestHooks(nullptr); }\n"}, True),
        ("a tool that calls a reset",
         {"tools/tessivane-tool.cpp": "int main() { OstrelInternal::resetForTesting(); }\n"}, True),
        ("the program filling hooks it names",
         {"app/main.cpp": "int main() { Workspace::TestHooks hooks{.beforeStart = [] {}}; }\n"}, True),
        ("a tool filling hooks from a braced list",
         {"tools/tessivane-tool.cpp": "UserDefaults other(path, \"y\", {.beforeReplace = [] {}});\n"}, True),
        ("a tool filling a hook in braces",
         {"tools/tessivane-tool.cpp": "UserDefaults other(path, \"y\", {.afterRead{nullptr}});\n"}, True),
        ("a library file filling another folder's hooks from a braced list",
         {"TessivaneSensors/wire/Socket.cpp": "UserDefaults other(path, \"y\", {.beforeReplace = [] {}});\n"}, True),
        ("a library file filling another folder's hooks it names",
         {"TessivaneSensors/wire/Socket.cpp": "Workspace::TestHooks lent;\n"}, True),
        ("a library file lending another folder's hooks",
         {"TessivaneSensors/wire/Socket.cpp": "void f() { Workspace::setTestHooks(nullptr); }\n"}, True),
        ("a library file defining a lending its folder does not declare",
         {"TessivaneSensors/wire/Socket.cpp": "void setTestHooks(const TestHooks* hooks) { lent = hooks; }\n"},
         True),
        ("a library file calling another folder's reset",
         {"TessivaneSensors/wire/Socket.cpp": "void f() { resetForTesting(); }\n"}, True),
        ("a library file calling its own folder's reset of another object",
         {"TessivaneSensors/platform/app/Launch.cpp": "void f() { Application::shared().resetForTesting(); }\n"},
         True),
        ("a header taking hooks by value",
         {"TessivaneSensors/readers/Jobs.h": "struct TestHooks { int x = 0; };\nJobs(Settings s, TestHooks hooks);\n"},
         True),
        ("a header taking hooks by reference",
         {"TessivaneSensors/readers/Jobs.h": "struct TestHooks { int x = 0; };\nJobs(const TestHooks& hooks = {});\n"},
         True),
    ] + [
        (f"a library file calling its own folder's setTestHooks: {form}", {own_lending: f"void f() {{ {call} }}\n"},
         True)
        for form, call in [
            ("a plain call", "setTestHooks(&hooks);"),
            ("a call qualified by its namespace", "Workspace::setTestHooks(&hooks);"),
            ("a call qualified in full", "::TessivaneSensors::Workspace::setTestHooks(&hooks);"),
            ("a call after a cast to void", "(void)setTestHooks(&hooks);"),
            ("a call of the name in parentheses", "(setTestHooks)(&hooks);"),
            ("its address taken", "auto lend = &setTestHooks; lend(&hooks);"),
            ("the function given as a value", "std::invoke(Workspace::setTestHooks, &hooks);"),
        ]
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
