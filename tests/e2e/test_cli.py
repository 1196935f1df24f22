"""The command line: version, help, and the exit codes of parse errors and command errors."""

import pytest

from svhelpers import VERSION_LINE, run_sv


@pytest.mark.parametrize("args", [
    ["version"],
    ["version", "--config", "/nonexistent.yaml"],
    ["--config=/nonexistent.yaml", "version"],
    ["--env-file", "/nonexistent.env", "version", "extra", "words"],
])
def test_version_prints_the_build_settings_and_loads_nothing(args):
    r = run_sv(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout == VERSION_LINE + "\n"
    assert r.stderr == ""


@pytest.mark.parametrize("args", [[], ["--config", "/nonexistent.yaml"], ["--help"], ["-h"], ["help"]])
def test_root_prints_help_and_exits_zero(args):
    r = run_sv(*args)
    assert r.returncode == 0, r.stderr
    assert "ostvale quarantine component" in r.stdout
    for command in ("build-config", "release", "run", "version", "help"):
        assert command in r.stdout
    assert "--config" in r.stdout and "--env-file" in r.stdout
    assert "path to the config file" in r.stdout
    assert "completion" not in r.stdout
    assert r.stderr == ""


@pytest.mark.parametrize("args,texts", [
    (["help", "run"], ["runs quarantine component"]),
    (["run", "--help"], ["runs quarantine component"]),
    (["release", "--help"], ["bulk release of ALL quarantined emails", "--dry-run", "dry run the release",
                             "--email-direction", "email direction: `out` for outgoing, `in` for incoming"]),
    (["help", "version"], ["full version of OST Quarantine component"]),
    (["build-config", "-h"], ["Supported extensions: yaml, yml, json, env", "--dir", "--name", "--extension"]),
])
def test_command_help(args, texts):
    r = run_sv(*args)
    assert r.returncode == 0, r.stderr
    for t in texts:
        assert t in r.stdout
    # Help never runs the action: no configuration is loaded.
    assert "[INFO]" not in r.stdout and "[FATAL]" not in r.stdout


def test_root_list_shows_short_help():
    r = run_sv()
    assert "bulk release" in r.stdout
    assert "quarantine component" in r.stdout
    assert "bulk release of ALL quarantined emails" not in r.stdout


def test_help_of_an_unknown_topic():
    r = run_sv("help", "nosuch")
    assert r.returncode == 0
    assert "Unknown help topic [`nosuch`]" in r.stdout
    assert "ostvale quarantine component" in r.stdout


@pytest.mark.parametrize("args", [
    ["bogus"],
    ["--bogus"],
    ["version", "--bogus"],
    ["run", "--bogus"],
    ["release", "--dry-run", "--nope"],
    ["build-config", "--bogus"],
    ["--config"],
    ["release", "--email-direction"],
])
def test_parse_errors_exit_one_with_the_parsers_text(args):
    r = run_sv(*args)
    assert r.returncode == 1
    assert r.stderr.strip() != ""
    # The command's action never ran.
    assert "[INFO]" not in r.stdout and "[FATAL]" not in r.stdout


def test_persistent_flags_reach_the_command_before_and_after_it(config):
    path = config.write("quarantine.yaml")
    for args in (["--config", path, "build-config", "--dir", config.base, "--name", "a"],
                 ["build-config", f"--config={path}", "--dir", config.base, "--name", "b"],
                 ["build-config", "--dir", config.base, "--name", "c", "--config", path, "extra"]):
        r = run_sv(*args)
        assert f"[INFO]: read config from {path}\n" in r.stdout, (args, r.stdout, r.stderr)
        assert r.returncode == 0, (args, r.stdout, r.stderr)


def test_last_value_of_a_repeated_flag_wins(config):
    path = config.write("quarantine.yaml")
    r = run_sv("--config", "/nonexistent.yaml", "build-config", "--config", path, "--dir", config.base)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"[INFO]: read config from {path}\n" in r.stdout
