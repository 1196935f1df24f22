"""Keys the configuration record does not have: ignored, but each named at start with the key most likely meant."""

import os
import subprocess

from svhelpers import parse_log, sv_bin

SECTIONS = {"LOGGER", "STORAGE", "SERVER", "CLEANER", "STAT", "ENVIRONMENT", "SENTRY", "NOTIFICATIONS", "OSTREL",
            "ZAVOZEDI", "SENDEROBJECT", "RUNTIME"}


def sv(*args):
    env = {k: v for k, v in os.environ.items() if k.split("_", 1)[0] not in SECTIONS}
    return subprocess.run([sv_bin(), *map(str, args)], capture_output=True, text=True, env=env, timeout=60)


def unknown(stdout):
    """(key or variable, hint) of each warning about an unknown key, in order."""
    return [(l.fields.get("key") or l.fields.get("variable"), l.fields.get("hint"))
            for l in parse_log(stdout) if l.level == "WARN" and l.msg.startswith("unknown configuration")]


def misspell(config):
    """The address and the log level under names one letter off; both are then at their zero values."""
    config.data["Server"]["Adress"] = config.data["Server"].pop("Address")
    config.data["Logger"]["Levle"] = config.data["Logger"].pop("Level")
    return config


# In the file's order: the Logger section comes first.
WANT = [("logger.levle", "did you mean logger.level?"), ("server.adress", "did you mean server.address?")]


def test_the_service_names_each_misspelt_key(config, start_service):
    misspell(config)
    # The log file is only opened after the configuration: the warnings are on standard output.
    config.data["Logger"]["OutputPaths"] = ["stdout"]
    svc = start_service(processes="none")
    svc.wait_for_log("quarantine is starting")
    assert svc.stop() == 0
    assert unknown(svc.stdout()) == WANT, svc.stdout()


def test_build_config_names_them_too_and_still_writes_what_the_file_holds(config, workdir):
    path = misspell(config).write()
    r = sv("build-config", "--config", path, "--dir", workdir, "--extension", "yaml")
    assert r.returncode == 0, r.stdout + r.stderr
    assert unknown(r.stdout) == WANT, r.stdout
    written = (workdir / "quarantine.yaml").read_text()
    assert "adress:" in written and "levle:" in written


def test_a_misspelt_ttl_is_named_before_the_check_it_fails(config, workdir):
    config.data["Cleaner"]["TTLHour"] = config.data["Cleaner"].pop("TTLHours")
    path = config.write()
    r = sv("build-config", "--config", path, "--dir", workdir)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = [(l.level, l.msg, l.fields.get("key"), l.fields.get("hint")) for l in parse_log(r.stdout)]
    assert lines[:2] == [
        ("WARN", "unknown configuration key, ignored", "cleaner.ttlhour", "did you mean cleaner.ttlhours?"),
        ("ERROR", "cleaner TTL must be greater than 24 hours", None, None)], r.stdout


def test_a_config_without_unknown_keys_prints_no_warning(config, workdir):
    r = sv("build-config", "--config", config.write(), "--dir", workdir)
    assert r.returncode == 0, r.stdout + r.stderr
    assert unknown(r.stdout) == []


def test_env_file_variables_named_like_an_override_but_matching_no_key(config, workdir):
    env_file = workdir / "vars.env"
    env_file.write_text("SERVER_ADRESS=127.0.0.1:1\nLOGGER_LEVEL=warn\nZQ_PROCESSES_TO_RUN=none\n")
    r = sv("build-config", "--config", config.write(), "--env-file", env_file, "--dir", workdir)
    assert r.returncode == 0, r.stdout + r.stderr
    warned = [l for l in parse_log(r.stdout) if l.level == "WARN"]
    assert [(l.msg, l.fields) for l in warned] == [
        ("unknown configuration variable in the env file, ignored",
         {"variable": "SERVER_ADRESS", "file": str(env_file), "hint": "did you mean SERVER_ADDRESS?"})], r.stdout
