"""scripts/check-includes.py on small source trees: what it lets through and what it reports."""
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = os.environ.get("SV_CHECK_INCLUDES",
                        str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"))

# A tree that keeps the rules: base <- log <- db <- models <- models_am_constants <- models_am. Paths under tests/,
# bench/ and fuzz/ stand beside src/, every other one inside it.
CLEAN = {
    "base/CMakeLists.txt": "sv_module(base DEPS fmt::fmt Threads::Threads)",
    "base/error.h": "#pragma once\n#include <string>\n#include \"error_detail.h\"\n",
    "log/CMakeLists.txt": "sv_module(log DEPS base)",
    "log/log.h": "#include \"base/error.h\"\n",
    "db/CMakeLists.txt": "sv_module(db DEPS base log\n          SQLite::SQLite3)",
    "db/sql.cpp": "#include \"db/internal/stmt.h\"\n#include \"log/log.h\"\n",
    "db/internal/stmt.h": "#include \"base/error.h\"\nnamespace sv::db::internal {\n}\n",
    "models/CMakeLists.txt": "sv_module(models DEPS base db)",
    "models/email.cpp": "#include \"db/sql.h\"\n#include \"models/email.h\"\n",
    "models/am/constants/CMakeLists.txt": "sv_module(models_am_constants DEPS base)",
    "models/am/constants/constants.h": "#include \"base/error.h\"\n",
    "models/am/CMakeLists.txt": "sv_module(models_am DEPS base db models_am_constants)",
    "models/am/script.h": "#include \"models/am/constants/constants.h\"\n#include \"models/am/script_detail.h\"\n",
    # a source may define what an own header declares
    "models/am/script.cpp": "#include \"models/am/internal/steps.h\"\nnamespace sv::models::am::internal {\n}\n",
    "models/am/internal/steps.h": "#pragma once\n\nnamespace sv::models::am::internal {\n}\n",
    "main.cpp": "#include \"cmd/cmd.h\"\n",
    # a module's unit tests, in a folder of the module's path or of its name, include its own headers
    "tests/db/stmt_test.cpp": "#include \"db/internal/stmt.h\"\n#include \"testing/status.h\"\n",
    "tests/models/am/steps_test.cpp": "#include \"models/am/internal/steps.h\"\n",
    "tests/models_am/more_test.cpp": "#include \"models/am/internal/steps.h\"\n",
    "bench/db_bench.cpp": "#include \"db/sql.h\"\n",
}
BESIDE_SRC = ("tests/", "bench/", "fuzz/")


# Its DESIGN.md: the layer table the check reads, naming every folder of the tree.
DESIGN = """# The design

## Layers

| Layer      | Module                | Folder                    | What it holds |
|------------|-----------------------|---------------------------|---------------|
| base       | `base`                | `src/base`                | the ground    |
| base       | `base_json`           | `src/base/json`           | JSON          |
| log/config | `log`                 | `src/log`                 | the logger    |
| db         | `db`                  | `src/db`                  | the pool      |
| db         | –                     | `src/db/internal`         | db's own      |
| models     | `models`              | `src/models`              | the model     |
| models     | `models_am_constants` | `src/models/am/constants` | enumerations  |
| models     | `models_am`           | `src/models/am`           | sender objects |
| models     | –                     | `src/models/am/internal`  | its own        |

## Threads
"""


def run(tree, tmp_path, design=DESIGN):
    for rel, text in tree.items():
        f = tmp_path / rel if rel.startswith(BESIDE_SRC) else tmp_path / "src" / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(text)
    if design is not None:
        (tmp_path / "DESIGN.md").write_text(design)
    p = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


def test_a_tree_that_keeps_the_rules_passes(tmp_path):
    rc, out = run(CLEAN, tmp_path)
    assert rc == 0, out
    assert "6 modules" in out


@pytest.mark.parametrize("change, fault", [
    # an include of a module the DEPS leave out, with its line
    ({"models/email.cpp": "#include \"db/sql.h\"\n#include \"log/log.h\"\n"},
     "src/models/email.cpp:2: #include \"log/log.h\" of module log, which is not in the DEPS of models"),
    # the line is the include's own, after a blank line too
    ({"models/email.cpp": "#include <string>\n\n#include \"db/sql.h\"\n\n#include \"log/log.h\"\n"},
     "src/models/email.cpp:5: #include \"log/log.h\" of module log, which is not in the DEPS of models"),
    # a header of a sub-folder module belongs to that module, not to its parent folder's
    ({"models/am/CMakeLists.txt": "sv_module(models_am DEPS base db models)"},
     "src/models/am/script.h:1: #include \"models/am/constants/constants.h\" of module models_am_constants, "
     "which is not in the DEPS of models_am"),
    # a folder inside a module without a list of its own is part of it, and checked as it
    ({"db/internal/stmt.h": "#include \"models/email.h\"\n"},
     "src/db/internal/stmt.h:1: #include \"models/email.h\" of module models, which is not in the DEPS of db"),
    # a dependency on a layer above
    ({"db/CMakeLists.txt": "sv_module(db DEPS base log models SQLite::SQLite3)"},
     "src/db/CMakeLists.txt: db (db) depends on models (models), which stands above it"),
    # within a layer only on what is listed before, so no two modules can depend on each other
    ({"base/CMakeLists.txt": "sv_module(base DEPS base_json)", "base/json/CMakeLists.txt": "sv_module(base_json)"},
     "src/base/CMakeLists.txt: base (base) depends on base_json (base), which stands above it"),
    # a module of its own depending on itself
    ({"log/CMakeLists.txt": "sv_module(log DEPS base log)"},
     "src/log/CMakeLists.txt: log (log/config) depends on log (log/config), which stands above it"),
    # a new module must be given its layer
    ({"gadgets/CMakeLists.txt": "sv_module(gadgets DEPS base)"},
     "src/gadgets/CMakeLists.txt: module gadgets has no layer in DESIGN.md"),
    # every folder is named on the design page, modules or not
    ({"models/am/sync/sync.cpp": "#include \"models/am/script.h\"\n"},
     "DESIGN.md: the folder src/models/am/sync is not named"),
    # a module's row gives the folder it is in
    ({"models/CMakeLists.txt": "", "models/x/CMakeLists.txt": "sv_module(models DEPS base db)"},
     "DESIGN.md: module models is in src/models/x, not in src/models"),
    # an include that names no module at all
    ({"log/log.cpp": "#include \"nowhere/x.h\"\n"}, "src/log/log.cpp:1: #include \"nowhere/x.h\" names no module"),
    # a module's own header is closed to the modules that depend on it
    ({"models/email.cpp": "#include \"db/sql.h\"\n#include \"db/internal/stmt.h\"\n"},
     "src/models/email.cpp:2: #include \"db/internal/stmt.h\" is one of module db's own headers"),
    # and to a sub-folder module
    ({"models/am/constants/constants.h": "#include \"models/am/internal/steps.h\"\n"},
     "src/models/am/constants/constants.h:1: #include \"models/am/internal/steps.h\" is one of module models_am's "
     "own headers"),
    # and to the tests of another module, even one whose folder is its parent's
    ({"tests/models/email_test.cpp": "#include \"models/email.h\"\n#include \"db/internal/stmt.h\"\n"},
     "tests/models/email_test.cpp:2: #include \"db/internal/stmt.h\" is one of module db's own headers, for its "
     "sources and its unit tests only"),
    ({"tests/models/steps_test.cpp": "#include \"models/am/internal/steps.h\"\n"},
     "tests/models/steps_test.cpp:1: #include \"models/am/internal/steps.h\" is one of module models_am's own "
     "headers, for its sources and its unit tests only"),
    # and to the shared test support, the benchmarks and the fuzz targets
    ({"tests/testing/db_rows.h": "#include \"db/internal/stmt.h\"\n"},
     "tests/testing/db_rows.h:1: #include \"db/internal/stmt.h\" is one of module db's own headers, for its sources "
     "and its unit tests only"),
    ({"bench/db_bench.cpp": "#include \"db/sql.h\"\n#include \"db/internal/stmt.h\"\n"},
     "bench/db_bench.cpp:2: #include \"db/internal/stmt.h\" is one of module db's own headers, for its sources and "
     "its unit tests only"),
    ({"fuzz/stmt_fuzz.cpp": "#include \"db/internal/stmt.h\"\n"},
     "fuzz/stmt_fuzz.cpp:1: #include \"db/internal/stmt.h\" is one of module db's own headers, for its sources and "
     "its unit tests only"),
    # an own header declares the module's internal namespace...
    ({"db/internal/stmt.h": "#include \"base/error.h\"\nnamespace sv::db {\n}\n"},
     "src/db/internal/stmt.h: one of the module's own headers, but it does not declare namespace sv::db::internal"),
    ({"models/am/internal/steps.h": "namespace sv::models::internal {\n}\n"},
     "src/models/am/internal/steps.h: one of the module's own headers, but it does not declare namespace "
     "sv::models::am::internal"),
    # ...and no header elsewhere declares one, whole or nested
    ({"models/am/script.h": "#include \"base/error.h\"\n\nnamespace sv::models::am::internal {\n}\n"},
     "src/models/am/script.h:3: namespace sv::models::am::internal in a header outside the module's internal/ folder"),
    ({"log/log.h": "namespace sv::log {\nnamespace internal {\nvoid Reset();\n}\n}\n"},
     "src/log/log.h:2: namespace internal in a header outside the module's internal/ folder"),
])
def test_a_fault_is_named_and_fails_the_check(tmp_path, change, fault):
    rc, out = run({**CLEAN, **change}, tmp_path)
    assert rc == 1, out
    assert fault in out.splitlines(), out


@pytest.mark.parametrize("design, fault", [
    (None, "DESIGN.md: missing, so the layer order is unknown"),
    ("# The design\n\nNo layers here.\n", "DESIGN.md: no \"## Layers\" section with the layer table"),
    ("## Layers\n\nSoon.\n\n## Threads\n", "DESIGN.md: the \"## Layers\" section has no layer table"),
])
def test_the_layer_order_comes_from_the_design_page(tmp_path, design, fault):
    rc, out = run(CLEAN, tmp_path, design=design)
    assert rc == 1, out
    assert fault in out.splitlines(), out


def test_the_layer_table_is_read_in_its_own_order(tmp_path):
    # models_am_constants moved below models_am: models_am's dependency on it now stands above it
    design = DESIGN.replace("| models     | `models_am_constants` | `src/models/am/constants` | enumerations  |\n", "")
    design = design.replace("| sender objects |\n",
                            "| sender objects |\n| models | `models_am_constants` | `src/models/am/constants` | e |\n")
    rc, out = run(CLEAN, tmp_path, design=design)
    assert rc == 1, out
    assert ("src/models/am/CMakeLists.txt: models_am (models) depends on models_am_constants (models), "
            "which stands above it") in out.splitlines(), out
