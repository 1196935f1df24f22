#!/usr/bin/env python3
"""Checks the shape of src/: every `#include "x/..."` of a module names the module itself or one of its DEPS (the
sv_module calls of src/**/CMakeLists.txt), and every module's DEPS follow the layer order of DESIGN.md.

    python3 scripts/check-includes.py [REPO]

Prints one line per fault and exits 1 when there is any. CTest runs it as the test check_includes.
"""
import pathlib
import re
import sys

# DESIGN.md's road, base <- log/config <- db <- models <- controllers <- apiserver <- cmd, with the parts beside it
# placed where they stand. A module may depend on modules of a lower layer and on those listed before it in its own
# layer; anything later is a cycle or a layer crossed upwards.
LAYERS = [
    ("base", ["base", "base_json"]),
    ("log/config", ["log", "config", "version", "sentry", "pkg"]),
    ("db", ["db", "helpers", "protocol", "rspamd_stat", "stat_environment", "rspamd", "exim", "users",
            "stat_metrics"]),
    ("models", ["activitymonitor_zavozedi_models", "models_incoming", "models", "models_am_constants",
                "models_am_serverlimits", "models_am", "models_am_aggregator", "models_am_proxy", "models_am_sync"]),
    ("controllers", ["notifications", "stat", "activitymonitor", "controllers", "cleaner", "cron"]),
    ("apiserver", ["apiserver_util", "apiserver"]),
    ("cmd", ["cmd"]),
]

MODULE_CALL = re.compile(r"sv_module\(\s*(\w+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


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


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = repo / "src"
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
    for layer_index, (_, names) in enumerate(LAYERS):
        for i, name in enumerate(names):
            if name in rank:
                faults.append(f"check-includes.py: {name} is listed twice in LAYERS")
            rank[name] = (layer_index, i)
    layer_name = {name: LAYERS[rank[name][0]][0] for name in rank}

    for name, (folder, deps) in sorted(modules.items()):
        if name not in rank:
            faults.append(f"src/{folder}/CMakeLists.txt: module {name} has no layer in scripts/check-includes.py")
            continue
        for dep in deps:
            if dep not in modules:
                continue
            if dep not in rank:
                continue  # reported for dep itself
            if rank[dep] >= rank[name]:
                faults.append(f"src/{folder}/CMakeLists.txt: {name} ({layer_name[name]}) depends on {dep} "
                              f"({layer_name[dep]}), which stands above it")

    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        me = owner(rel.parent.as_posix())
        if me is None:
            continue  # src/main.cpp: the binary, not a module
        deps = set(modules[me][1])
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if "/" not in target:
                continue  # a header of the same folder
            dep = owner(pathlib.PurePosixPath(target).parent.as_posix())
            line = text.count("\n", 0, m.start()) + 1
            if dep is None:
                faults.append(f"src/{rel}:{line}: #include \"{target}\" names no module")
            elif dep != me and dep not in deps:
                faults.append(f"src/{rel}:{line}: #include \"{target}\" of module {dep}, "
                              f"which is not in the DEPS of {me}")

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the shape of src/")
        return 1
    print(f"{len(modules)} modules: includes within DEPS, DEPS in layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
