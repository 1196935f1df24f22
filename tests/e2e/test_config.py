"""Loading and checking the configuration, its start-up lines and exit codes, and build-config's files."""

import copy
import json
import os
import stat
import subprocess

import pytest

from svhelpers import parse_log, sv_bin

COMMANDS = [["build-config"], ["run"], ["release", "--email-direction", "out"]]

SECTIONS = {"LOGGER", "STORAGE", "SERVER", "CLEANER", "STAT", "ENVIRONMENT", "SENTRY", "NOTIFICATIONS", "OSTREL",
            "ZAVOZEDI", "SENDEROBJECT", "RUNTIME"}


def sv(*args, env=None, cwd=None, timeout=60):
    """The binary with an environment free of configuration variables (an inherited one, even empty, would keep
    an env file from setting it), plus env."""
    full = {k: v for k, v in os.environ.items() if k.split("_", 1)[0] not in SECTIONS}
    full.update(env or {})
    return subprocess.run([sv_bin(), *map(str, args)], capture_output=True, text=True, env=full, timeout=timeout,
                          cwd=cwd)


def info_lines(stdout):
    return [l for l in stdout.splitlines() if l.startswith("[INFO]: ")]


def log_lines(stdout):
    return parse_log("\n".join(l for l in stdout.splitlines() if not l.startswith("[")))


def dump(config_path, workdir, *extra, env=None, name="dump", ext="json"):
    """build-config into workdir; the decoded JSON of the written file."""
    r = sv("build-config", "--config", config_path, "--dir", workdir, "--name", name, "--extension", ext, *extra,
           env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    return (workdir / f"{name}.{ext}").read_text()


# --- start-up lines --------------------------------------------------------------------------------------------


def test_start_up_lines_without_env_file(config, workdir):
    path = config.write()
    r = sv("build-config", "--config", path, "--dir", workdir)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == (
        "[INFO]: loading variables from \n"
        "[INFO]:  isn't exists, skip\n"
        f"[INFO]: read config from {path}\n"
        f"[INFO]: dump to file: {workdir}/quarantine.json\n")
    assert r.stderr == ""
    data = json.loads((workdir / "quarantine.json").read_text())
    assert data["cleaner"]["ttlhours"] == 24


def test_start_up_lines_with_env_file(config, workdir):
    path = config.write()
    env_file = workdir / "vars.env"
    env_file.write_text("# overrides\nLOGGER_LEVEL=warn\n")
    r = sv("build-config", "--config", path, "--env-file", env_file, "--dir", workdir)
    assert r.returncode == 0, r.stdout + r.stderr
    assert info_lines(r.stdout)[:2] == [f"[INFO]: loading variables from {env_file}", f"[INFO]: read config from {path}"]
    assert json.loads((workdir / "quarantine.json").read_text())["logger"]["level"] == "warn"

    missing = workdir / "absent.env"
    r = sv("build-config", "--config", path, "--env-file", missing, "--dir", workdir)
    assert r.returncode == 0
    assert info_lines(r.stdout)[:2] == [f"[INFO]: loading variables from {missing}", f"[INFO]: {missing} isn't exists, skip"]


# --- the failure table -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("cmd", COMMANDS)
def test_no_config_flag_exits_1(cmd):
    r = sv(*cmd)
    assert r.returncode == 1
    assert r.stdout == "[FATAL]: Config file hasn't been provided\n"


@pytest.mark.parametrize("cmd", COMMANDS)
def test_unreadable_env_file_exits_2(cmd, config, workdir):
    path = config.write()
    r = sv(*cmd, "--config", path, "--env-file", workdir)
    assert r.returncode == 2
    assert r.stdout == (f"[INFO]: loading variables from {workdir}\n"
                        f"[FATAL]: failed to read '{workdir}': read {workdir}: is a directory\n")


def test_malformed_env_file_exits_2(config, workdir):
    path = config.write()
    env_file = workdir / "bad.env"
    env_file.write_text("LOGGER_LEVEL=debug\nTHIS IS NOT A LINE\n")
    r = sv("build-config", "--config", path, "--env-file", env_file)
    assert r.returncode == 2
    assert r.stdout.splitlines()[-1] == (
        f"[FATAL]: failed to read '{env_file}': unexpected character \"I\" in variable name near \"THIS IS NOT A LINE\"")


@pytest.mark.parametrize("name,content,error", [
    ("absent.yaml", None, "open {path}: no such file or directory"),
    ("quarantine.toml", "[logger]\n", 'Unsupported Config Type "toml"'),
    ("quarantine.xml", "<x/>", 'Unsupported Config Type "xml"'),
    ("quarantine.ini", "[logger]\n", 'Unsupported Config Type "ini"'),
    ("quarantine", "logger: {}\n", 'Unsupported Config Type ""'),
    ("quarantine.YAML", "logger: {}\n", 'Unsupported Config Type "YAML"'),
    ("bad.yaml", "logger: [unclosed\n", "While parsing config: yaml: line"),
    ("bad.json", '{"logger": {"level": "info",}}', "While parsing config: invalid character '}'"),
    ("list.json", "[1, 2]", "While parsing config: json: cannot unmarshal array"),
    ("deep.json", '{"a": ' + "[" * 5000 + "]" * 5000 + "}", "While parsing config: json: nested deeper than 64 levels"),
])
def test_unreadable_config_exits_11(workdir, name, content, error):
    path = workdir / name
    if content is not None:
        path.write_text(content)
    r = sv("build-config", "--config", path)
    assert r.returncode == 11, r.stdout + r.stderr
    last = r.stdout.splitlines()[-1]
    assert last.startswith(f"[FATAL]: failed to read config from the dir {path}: " + error.replace("{path}", str(path))), last
    assert info_lines(r.stdout)[-1] == f"[INFO]: read config from {path}"


@pytest.mark.parametrize("cmd", COMMANDS[1:])
def test_other_commands_load_the_same_way(cmd, config, workdir):
    r = sv(*cmd, "--config", workdir / "absent.yaml")
    assert r.returncode == 11
    assert r.stdout.splitlines()[-1].startswith("[FATAL]: failed to read config from the dir")
    config.set("Logger.AddCaller", "yes")
    r = sv(*cmd, "--config", config.write())
    assert r.returncode == 12
    assert "[FATAL]: failed to init config: 1 error(s) decoding:" in r.stdout


def test_config_that_is_a_directory_exits_11(workdir):
    path = workdir / "dir.yaml"
    path.mkdir()
    r = sv("build-config", "--config", path)
    assert r.returncode == 11
    assert r.stdout.splitlines()[-1] == f"[FATAL]: failed to read config from the dir {path}: read {path}: is a directory"


@pytest.mark.parametrize("key,value,error", [
    ("Logger.AddCaller", "yes",
     "* cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax"),
    ("Logger.AddCaller", "on",
     "* cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"on\": invalid syntax"),
    ("Cleaner.TTLHours", "many",
     "* cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"many\": invalid syntax"),
    ("Cleaner.Interval", "10 minutes",
     "* error decoding 'Cleaner.Interval': time: unknown unit \" minutes\" in duration \"10 minutes\""),
    ("Cleaner.Factor", "high",
     "* cannot parse 'Cleaner.Factor' as float: strconv.ParseFloat: parsing \"high\": invalid syntax"),
    ("Storage.RootDir", ["a", "b"],
     "* 'Storage.RootDir' expected type 'string', got unconvertible type '[]interface {}', value: '[a b]'"),
])
def test_value_of_the_wrong_type_exits_12(config, key, value, error):
    config.set(key, value)
    r = sv("build-config", "--config", config.write("quarantine.json"))
    assert r.returncode == 12, r.stdout + r.stderr
    assert r.stdout.endswith(f"[FATAL]: failed to init config: 1 error(s) decoding:\n\n{error}\n"), r.stdout


OUT_OF_RANGE = "cannot parse 'Storage.MaxConnections' as int: "


def with_number(config, ext, number):
    """The configuration with Storage.MaxConnections written as the bare number text given (no quotes)."""
    config.set("Storage.MaxConnections", 7)
    path = config.write(f"quarantine.{ext}")
    text = path.read_text()
    key = '"MaxConnections": 7' if ext == "json" else "MaxConnections: 7"
    assert text.count(key) == 1, text
    path.write_text(text.replace(key, key[:-1] + number))
    return path


@pytest.mark.parametrize("ext", ["yaml", "json"])
@pytest.mark.parametrize("number,error", [
    ("9223372036854775808",
     OUT_OF_RANGE + 'strconv.ParseInt: parsing "9223372036854775808": value out of range'),
    ("18446744073709551616", OUT_OF_RANGE + "value 1.8446744073709552e+19 out of range"),
    ("-9223372036854775809", OUT_OF_RANGE + "value -9.223372036854776e+18 out of range"),
    ("1e30", OUT_OF_RANGE + "value 1e+30 out of range"),
])
def test_number_outside_the_signed_range_exits_12(config, ext, number, error):
    r = sv("build-config", "--config", with_number(config, ext, number))
    assert r.returncode == 12, r.stdout + r.stderr
    assert r.stdout.endswith(f"[FATAL]: failed to init config: 1 error(s) decoding:\n\n* {error}\n"), r.stdout


@pytest.mark.parametrize("ext", ["yaml", "json"])
def test_number_written_as_text_fails_the_same_way(config, ext):
    as_number = sv("build-config", "--config", with_number(config, ext, "9223372036854775808"))
    config.set("Storage.MaxConnections", "9223372036854775808")
    as_text = sv("build-config", "--config", config.write(f"quarantine.{ext}"))
    assert as_number.returncode == as_text.returncode == 12
    assert as_number.stdout.splitlines()[-1] == as_text.stdout.splitlines()[-1]


@pytest.mark.parametrize("ext", ["yaml", "json"])
@pytest.mark.parametrize("number", ["-9223372036854775808", "9223372036854775807", "1e18"])
def test_numbers_at_the_edges_of_the_range_decode(config, workdir, ext, number):
    r = sv("build-config", "--config", with_number(config, ext, number), "--dir", workdir, "--name", "out")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("cmd", COMMANDS[1:])
def test_out_of_range_number_stops_every_command(cmd, config):
    r = sv(*cmd, "--config", with_number(config, "yaml", "1e30"))
    assert r.returncode == 12, r.stdout + r.stderr
    assert r.stdout.endswith(f"* {OUT_OF_RANGE}value 1e+30 out of range\n"), r.stdout


def test_section_given_as_a_text_exits_12(config, workdir):
    data = config.copy_data()
    data["Logger"] = "info"
    r = sv("build-config", "--config", config.write("quarantine.json", data))
    assert r.returncode == 12
    assert r.stdout.endswith("[FATAL]: failed to init config: 1 error(s) decoding:\n\n"
                             "* 'Logger' expected a map, got 'string'\n")


def test_every_decoding_failure_is_listed(config):
    config.set("Logger.AddCaller", "yes").set("Cleaner.TTLHours", "x")
    r = sv("build-config", "--config", config.write())
    assert r.returncode == 12
    assert "failed to init config: 2 error(s) decoding:\n\n* cannot parse 'Cleaner.TTLHours'" in r.stdout
    assert "\n* cannot parse 'Logger.AddCaller'" in r.stdout


def test_wrong_variable_exits_12(config):
    r = sv("build-config", "--config", config.write(), env={"LOGGER_ADDCALLER": "on"})
    assert r.returncode == 12
    assert "'Logger.AddCaller'" in r.stdout


# --- checks ----------------------------------------------------------------------------------------------------


def check_failures(r):
    # The warnings about unknown keys come before the checks; they are tested where a file has such keys.
    lines = [l for l in log_lines(r.stdout) if not l.msg.startswith("unknown configuration key")]
    assert lines, r.stdout
    assert [l.level for l in lines] == ["ERROR"] * (len(lines) - 1) + ["FATAL"]
    assert lines[-1].msg == "wrong config, see error(s) above"
    return [l.msg for l in lines[:-1]]


@pytest.mark.parametrize("cmd", COMMANDS)
def test_all_failed_checks_are_logged_then_exit_1(cmd, config):
    config.set("Cleaner.RootDir", config.data["Storage"]["RootDir"] + "/")
    config.set("Sentry.Enabled", True).set("Sentry.Dsn", "")
    config.set("Cleaner.TTLHours", 23)
    r = sv(*cmd, "--config", config.write())
    assert r.returncode == 1, r.stdout + r.stderr
    assert check_failures(r) == ["storage root dir and cleaner root dir must be the same",
                                 "sentry enabled but 'dsn' is missing",
                                 "cleaner TTL must be greater than 24 hours"]


@pytest.mark.parametrize("key,value,msg", [
    ("Cleaner.TTLHours", 23, "cleaner TTL must be greater than 24 hours"),
    ("Cleaner.RootDir", "/var/q/", "storage root dir and cleaner root dir must be the same"),
    ("Sentry.Enabled", True, "sentry enabled but 'dsn' is missing"),
])
def test_one_failed_check(config, key, value, msg):
    if key == "Cleaner.RootDir":
        config.set("Storage.RootDir", "/var/q")
    config.set(key, value)
    r = sv("build-config", "--config", config.write(), "--dir", config.base)
    assert r.returncode == 1
    assert check_failures(r) == [msg]
    assert not (config.base / "quarantine.json").exists()


def test_passing_edge_values(config):
    config.set("Cleaner.TTLHours", 24).set("Sentry.Enabled", False).set("Sentry.Dsn", "")
    r = sv("build-config", "--config", config.write(), "--dir", config.base)
    assert r.returncode == 0, r.stdout


def test_checks_run_before_the_extension_is_looked_at(config):
    config.set("Cleaner.TTLHours", 1)
    r = sv("build-config", "--config", config.write(), "--extension", "xml")
    assert r.returncode == 1
    assert check_failures(r) == ["cleaner TTL must be greater than 24 hours"]


def test_env_format_config_fills_no_key(workdir):
    path = workdir / "quarantine.env"
    path.write_text("CLEANER_TTLHOURS=48\nLOGGER_LEVEL=debug\n")
    r = sv("build-config", "--config", path)
    assert r.returncode == 1
    # Its flat names match no key: each is named, beside the key it most likely means.
    assert [(l.level, l.fields) for l in log_lines(r.stdout) if l.msg == "unknown configuration key, ignored"] == [
        ("WARN", {"key": "cleaner_ttlhours", "hint": "did you mean cleaner.ttlhours?"}),
        ("WARN", {"key": "logger_level", "hint": "did you mean logger.level?"})]
    assert check_failures(r) == ["cleaner TTL must be greater than 24 hours"]


# --- environment overrides -------------------------------------------------------------------------------------


def test_env_file_never_replaces_a_variable_already_set(config, workdir):
    env_file = workdir / "vars.env"
    env_file.write_text("LOGGER_LEVEL=debug\nSTORAGE_MAXCONNECTIONS=7\n")
    out = json.loads(dump(config.write(), workdir, "--env-file", env_file, env={"LOGGER_LEVEL": "warn"}))
    assert out["logger"]["level"] == "warn"
    assert out["storage"]["maxconnections"] == 7


def test_variable_only_for_keys_the_file_holds(config, workdir):
    del config.data["Logger"]["AddCaller"]
    del config.data["Runtime"]
    out = json.loads(dump(config.write(), workdir, env={"LOGGER_ADDCALLER": "true", "RUNTIME_USEHTTPPPROF": "true",
                                                        "LOGGER_LEVEL": ""}))
    assert "addcaller" not in out["logger"]
    assert "runtime" not in out
    assert out["logger"]["level"] == "debug"  # the empty variable counts as unset


def test_durations_as_number_or_text_are_equal(config, workdir):
    config.set("Cleaner.Interval", 30000000000).set("Cleaner.OptimizeDBInterval", "30s")
    out = json.loads(dump(config.write(), workdir))
    assert out["cleaner"]["interval"] == out["cleaner"]["optimizedbinterval"] == "30s"


# --- build-config files ----------------------------------------------------------------------------------------


def test_unsupported_dump_extension_exits_101(config):
    r = sv("build-config", "--config", config.write(), "--extension", "xml")
    assert r.returncode == 101
    assert r.stdout.endswith("[FATAL]: 'xml' is unsupported extension for the config file\n\n")


def test_failed_dump_exits_111(config, workdir):
    target = workdir / "missing" / "dir"
    r = sv("build-config", "--config", config.write(), "--dir", target)
    assert r.returncode == 111
    assert r.stdout.endswith(f"[FATAL]: fail to dump config to the dir {target}: open {target}/quarantine.json: "
                             "no such file or directory\n")


@pytest.mark.parametrize("ext", ["yaml", "yml", "json", "env"])
def test_target_path_is_cleaned_and_new_file_is_private(config, workdir, ext):
    r = sv("build-config", "--config", config.write(), "--dir", f"{workdir}/./sub/..//", "--name", "out",
           "--extension", ext)
    assert r.returncode == 0, r.stdout
    target = workdir / f"out.{ext}"
    assert r.stdout.splitlines()[-1] == f"[INFO]: dump to file: {target}"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


def test_existing_file_is_replaced_by_a_private_one(config, workdir):
    # The file holds the token: what stood at the name is replaced, its mode and owner with it.
    target = workdir / "quarantine.json"
    target.write_text("old content that is longer than nothing" * 100)
    target.chmod(0o644)
    old_inode = target.stat().st_ino
    dump(config.write(), workdir, name="quarantine")
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert target.stat().st_ino != old_inode
    assert json.loads(target.read_text())["cleaner"]["ttlhours"] == 24


def test_default_dir_is_the_working_directory(config, workdir):
    r = sv("build-config", "--config", config.write(), "--extension", "yml", cwd=workdir)
    assert r.returncode == 0
    assert r.stdout.splitlines()[-1] == "[INFO]: dump to file: quarantine.yml"
    assert (workdir / "quarantine.yml").exists()


def test_written_keys_are_nested_lower_case_and_only_the_files(config, workdir):
    del config.data["Ostrel"]
    config.data["Extra"] = {"Some": "thing"}
    out = json.loads(dump(config.write(), workdir))
    assert "ostrel" not in out
    assert out["extra"] == {"some": "thing"}
    assert set(out["storage"]) == {k.lower() for k in config.data["Storage"]}
    assert all(k == k.lower() for section in out.values() for k in section)


def test_env_output_lines(config, workdir):
    config.set("Storage.MaxConnections", 104857600).set("Logger.OutputPaths", ["stdout", "/tmp/q.log"])
    text = dump(config.write(), workdir, ext="env")
    lines = text.splitlines()
    assert lines == sorted(lines)
    assert "STORAGE_MAXCONNECTIONS=104857600" in lines
    assert "LOGGER_OUTPUTPATHS=stdout,/tmp/q.log" in lines
    assert "LOGGER_ADDCALLER=false" in lines
    assert "CLEANER_INTERVAL=10m0s" in lines
    assert "CLEANER_FACTOR=0.9" in lines
    assert "ZAVOZEDI_PLUGINS=pbl,spbl,whitelist,rate,age,burst" in lines


def other_values(data):
    """The same keys with other non-empty values (empty ones stay empty: an empty variable is no override)."""
    out = copy.deepcopy(data)
    for section in out.values():
        for key, value in section.items():
            if isinstance(value, bool):
                section[key] = not value
            elif isinstance(value, (int, float)):
                section[key] = value * 2 + 30
            elif isinstance(value, list):
                section[key] = ["other"] if value else []
            elif value == "":
                pass
            elif key.endswith("Interval"):
                section[key] = "77s"
            else:
                section[key] = "other-" + value
    return out


@pytest.mark.parametrize("ext", ["yaml", "yml", "json", "env"])
def test_round_trip(config, workdir, ext):
    config.set("Server.RspamdToken", "tok'en \"quoted\" $HOME #x")
    config.set("Ostrel.Token", "two words")
    config.set("Storage.QuarantineConnSuffix", "?mode=rwc&_busy_timeout=5000")
    config.set("Storage.ActivityMonitorConnSuffix", "123")
    config.set("Sentry.Environment", "true")
    config.set("Cleaner.Factor", 1e-7)
    config.set("Cleaner.AvgMailSizeBytes", 9007199254740993)
    overrides = {"LOGGER_LEVEL": "warn", "CLEANER_INTERVAL": "1h30m", "ZAVOZEDI_PLUGINS": "pbl,rate",
                 "STAT_INSECURE": "false"}
    path = config.write()
    want = json.loads(dump(path, workdir, env=overrides, name="want"))
    assert want["logger"]["level"] == "warn" and want["cleaner"]["interval"] == "1h30m0s"

    written = dump(path, workdir, env=overrides, name="out", ext=ext)
    if ext == "env":
        # A later start with some configuration holding every key, and the env file.
        later = config.write("later.json", other_values(config.data))
        back = dump(later, workdir, "--env-file", workdir / "out.env", name="back")
    else:
        assert written
        back = dump(workdir / f"out.{ext}", workdir, name="back")
    assert json.loads(back) == want


# --- files a fuzzer found: each once crashed the process or took all its memory -------------------------------
# Each must end within seconds (the timeout only keeps a regression from hanging the suite) with its line.

QUICK = 30


def laughs(levels=9):
    """Level i holds nine aliases of level i-1: 9^9 texts from 400 bytes."""
    text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n"
    for i in range(1, levels):
        text += f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]\n"
    return text


@pytest.mark.parametrize("cmd", COMMANDS)
@pytest.mark.parametrize("content,error", [
    ("a: &a [*a]\n", "line 1, column 8: alias *a refers to a node that holds it"),
    ("logger: &l {level: info, more: [*l]}\n", "line 1, column 33: alias *l refers to a node that holds it"),
    (laughs(), "line 5, column 10: aliases expand to more than 10000 values (at *l3)"),
    ("a: " + "[" * 5000 + "]" * 5000 + "\n", "line 1, column 67: nested deeper than 64 levels"),
], ids=["self-alias", "self-alias-in-map", "laughs", "deep"])
def test_yaml_the_loader_cannot_expand_exits_11(workdir, cmd, content, error):
    path = workdir / "quarantine.yaml"
    path.write_text(content)
    r = sv(*cmd, "--config", path, "--dir", workdir, timeout=QUICK) if cmd == ["build-config"] else \
        sv(*cmd, "--config", path, timeout=QUICK)
    assert r.returncode == 11, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == f"[FATAL]: failed to read config from the dir {path}: While parsing config: yaml: {error}"
    assert not (workdir / "quarantine.json").exists()


def test_env_file_whose_references_double_exits_2(config, workdir):
    env_file = workdir / "doubling.env"
    env_file.write_text("V0=xxxxxxxx\n" + "".join(f"V{i}=${{V{i - 1}}}${{V{i - 1}}}\n" for i in range(1, 29)))
    r = sv("build-config", "--config", config.write(), "--env-file", env_file, "--dir", workdir, timeout=QUICK)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == (f"[FATAL]: failed to read '{env_file}': references expand to more than "
                                         '1048576 bytes in all near "V17=${V16}${V16}"')


def test_env_file_of_many_lines_loads(config, workdir):
    env_file = workdir / "many.env"
    env_file.write_text("".join(f"V_{i}=value {i}\n" for i in range(40000)) + "LOGGER_LEVEL=${V_39999}\n")
    r = sv("build-config", "--config", config.write(), "--env-file", env_file, "--dir", workdir, timeout=QUICK)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads((workdir / "quarantine.json").read_text())["logger"]["level"] == "value 39999"


@pytest.mark.parametrize("yaml_key,key,name", [
    ("ttl-hours", "cleaner.ttl-hours", "CLEANER_TTL-HOURS"),
    ("interval:", "cleaner.interval:", "CLEANER_INTERVAL:"),
])
def test_env_dump_of_a_key_no_env_file_can_name_exits_111(config, workdir, yaml_key, key, name):
    path = config.write()
    path.write_text(path.read_text().replace("Cleaner:\n", f"Cleaner:\n  {yaml_key}: 5m\n", 1))
    r = sv("build-config", "--config", path, "--dir", workdir, "--extension", "env", timeout=QUICK)
    assert r.returncode == 111, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == (f'[FATAL]: fail to dump config to the dir {workdir}: key "{key}" has no '
                                         f'env-file name: "{name}" holds other characters than A-Z, 0-9 and _')
    assert not (workdir / "quarantine.env").exists()
    # The file formats keep the key as it is.
    out = json.loads(dump(path, workdir))
    assert out["cleaner"][key.split(".", 1)[1]] == "5m"
