#!/usr/bin/env python3
"""Checks the shape of src/: every `#include "x/..."` of a module names the module itself or one of its DEPS (the
sv_module calls of src/**/CMakeLists.txt), every module's DEPS follow the layer order of DESIGN.md, and DESIGN.md
names every folder of src/.

A module's own headers are those in an `internal/` folder of it (src/db/internal): they declare the module's
namespace with `::internal` (sv::db::internal), a header anywhere else declares no `internal` namespace, and only
the module's sources and its unit tests (tests/<its folder or its name>/) include them; tests/, bench/ and fuzz/ are
read for that rule alone.

The layer order is the table under "## Layers" in DESIGN.md: one row per module (layer, `module`, `src/folder`,
what it holds), lower layers first. A module may depend on modules of a lower layer and on those listed before it in
its own layer; anything later is a cycle or a layer crossed upwards. A row whose module cell is not a `name` names a
folder that is no module of its own.

    python3 scripts/check-includes.py [REPO]

Prints one line per fault and exits 1 when there is any. CTest runs it as the test check_includes.
"""
import pathlib
import re
import sys

DESIGN = "DESIGN.md"
LAYERS_HEADING = "## Layers"
TICKED = re.compile(r"^`([^`]+)`$")

MODULE_CALL = re.compile(r"sv_module\(\s*(\w+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)
NAMESPACE = re.compile(r"^[ \t]*namespace\s+([\w:]+)\s*\{", re.M)
INTERNAL = "internal"
# The trees beside src/ whose includes of a module's own headers are checked.
OTHER_TREES = ("tests", "bench", "fuzz")


def read_layers(design_path):
    """[(layer, [module, ...]), ...] in the table's order, {module: folder}, and every `src/...` the page names;
    or an error text."""
    if not design_path.is_file():
        return None, None, None, f"{design_path.name}: missing, so the layer order is unknown"
    lines = design_path.read_text().splitlines()
    try:
        start = lines.index(LAYERS_HEADING)
    except ValueError:
        return None, None, None, f"{design_path.name}: no \"{LAYERS_HEADING}\" section with the layer table"
    layers, folders = [], {}
    in_table = False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or set(cells[0]) <= set("-: "):
            continue
        module, folder = TICKED.match(cells[1]), TICKED.match(cells[2])
        if module is None:
            continue  # the heading, or a folder that is part of another module
        if not layers or layers[-1][0] != cells[0]:
            layers.append((cells[0], []))
        layers[-1][1].append(module.group(1))
        if folder:
            folders[module.group(1)] = folder.group(1)
    if not layers:
        return None, None, None, f"{design_path.name}: the \"{LAYERS_HEADING}\" section has no layer table"
    named = set(re.findall(r"`(src/[^`]*?)/?`", design_path.read_text()))
    return layers, folders, named, None


def read_modules(src):
    """name -> (folder relative to src, [module deps]); imported targets (with "::") and plain libraries are not
    modules and are left out."""
    modules = {}
    for lists in sorted(src.rglob("CMakeLists.txt")):
        for m in MODULE_CALL.finditer(lists.read_text()):
            words = m.group(2).split()
            deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
            folder = lists.parent.relative_to(src).as_posix()
            modules[m.group(1)] = (folder, deps)
    return modules


def namespace_faults(name, text, own, module_namespace):
    """A header in an internal/ folder (own) declares the module's namespace with ::internal; any other header
    declares no internal namespace."""
    spaces = [(m.group(1), text.count("\n", 0, m.start()) + 1) for m in NAMESPACE.finditer(text)]
    if own:
        wanted = module_namespace + "::" + INTERNAL
        if not any(ns == wanted for ns, _ in spaces):
            return [f"{name}: one of the module's own headers, but it does not declare namespace {wanted}"]
        return []
    return [f"{name}:{line}: namespace {ns} in a header outside the module's {INTERNAL}/ folder"
            for ns, line in spaces if INTERNAL in ns.split("::")]


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = repo / "src"
    layers, design_folders, named, error = read_layers(repo / DESIGN)
    if error:
        print(error)
        return 1
    modules = read_modules(src)
    by_folder = {folder: name for name, (folder, _) in modules.items()}
    faults = []

    def owner(folder):
        # The deepest folder that is a module: src/models/am/sync/x.h belongs to models_am_sync, not models_am.
        parts = folder.split("/")
        while parts:
            name = by_folder.get("/".join(parts))
            if name:
                return name
            parts.pop()
        return None

    rank = {}
    for layer_index, (_, names) in enumerate(layers):
        for i, name in enumerate(names):
            if name in rank:
                faults.append(f"{DESIGN}: {name} is listed twice in the layer table")
            rank[name] = (layer_index, i)
    layer_name = {name: layers[rank[name][0]][0] for name in rank}

    for path in sorted(p for p in src.rglob("*") if p.is_dir()):
        folder = "src/" + path.relative_to(src).as_posix()
        if folder not in named:
            faults.append(f"{DESIGN}: the folder {folder} is not named")
    for name, (folder, _) in sorted(modules.items()):
        if name in design_folders and design_folders[name] != f"src/{folder}":
            faults.append(f"{DESIGN}: module {name} is in src/{folder}, not in {design_folders[name]}")

    for name, (folder, deps) in sorted(modules.items()):
        if name not in rank:
            faults.append(f"src/{folder}/CMakeLists.txt: module {name} has no layer in {DESIGN}")
            continue
        for dep in deps:
            if dep not in modules:
                continue
            if dep not in rank:
                continue  # reported for dep itself
            if rank[dep] >= rank[name]:
                faults.append(f"src/{folder}/CMakeLists.txt: {name} ({layer_name[name]}) depends on {dep} "
                              f"({layer_name[dep]}), which stands above it")

    def own_header_of(target):
        """The module whose own header (in an internal/ folder of it) an include names, or None."""
        folder = pathlib.PurePosixPath(target).parent
        return owner(folder.as_posix()) if INTERNAL in folder.parts else None

    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        me = owner(rel.parent.as_posix())
        if me is None:
            continue  # src/main.cpp: the binary, not a module
        deps = set(modules[me][1])
        text = path.read_text(errors="replace")
        if path.suffix == ".h":
            faults.extend(namespace_faults(f"src/{rel}", text, INTERNAL in rel.parent.parts,
                                           "sv::" + modules[me][0].replace("/", "::")))
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if "/" not in target:
                continue  # a header of the same folder
            dep = owner(pathlib.PurePosixPath(target).parent.as_posix())
            line = text.count("\n", 0, m.start()) + 1
            if dep is None:
                faults.append(f"src/{rel}:{line}: #include \"{target}\" names no module")
            elif dep != me and own_header_of(target):
                faults.append(f"src/{rel}:{line}: #include \"{target}\" is one of module {dep}'s own headers")
            elif dep != me and dep not in deps:
                faults.append(f"src/{rel}:{line}: #include \"{target}\" of module {dep}, "
                              f"which is not in the DEPS of {me}")

    by_name = set(modules)
    for tree in OTHER_TREES:
        for path in sorted((repo / tree).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            rel = path.relative_to(repo)
            # tests/models/am/x_test.cpp tests models_am (its folder), tests/models_incoming/ models_incoming (its
            # name); bench/ and fuzz/ test no module.
            folder = rel.parent.relative_to(tree).as_posix() if tree == "tests" else None
            tested = None
            if folder and folder != ".":
                tested = owner(folder) or (folder.replace("/", "_") if folder.replace("/", "_") in by_name else None)
            text = path.read_text(errors="replace")
            for m in INCLUDE.finditer(text):
                dep = own_header_of(m.group(1))
                if dep is not None and dep != tested:
                    line = text.count("\n", 0, m.start()) + 1
                    faults.append(f"{rel}:{line}: #include \"{m.group(1)}\" is one of module {dep}'s own headers, "
                                  f"for its sources and its unit tests only")

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the shape of src/")
        return 1
    print(f"{len(modules)} modules: includes within DEPS, DEPS in layer order, own headers kept to their module")
    return 0


if __name__ == "__main__":
    sys.exit(main())
