"""cmake --install into a scratch prefix: the binary, the systemd unit that starts it, the sample configuration
and the documentation."""
import configparser
import os
import pathlib
import re
import shutil
import subprocess

import pytest

BUILD = pathlib.Path(os.environ["SV_BUILD_DIR"])
CMAKE = os.environ.get("SV_CMAKE", "cmake")
SOURCE = pathlib.Path(os.environ["SV_SOURCE_DIR"])
UNIT = pathlib.PurePath("lib/systemd/system/sv-quarantine.service")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    r = subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(root)], capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def unit_sections(path):
    # systemd allows a key more than once; the unit has none twice, which this also checks.
    p = configparser.ConfigParser(strict=True, interpolation=None, delimiters=("=",), comment_prefixes=("#",))
    p.optionxform = str
    p.read_string(path.read_text())
    return p


def test_the_binary_is_installed_and_runs(prefix):
    binary = prefix / "bin" / "sv-quarantine"
    assert os.access(binary, os.X_OK)
    r = subprocess.run([str(binary), "version"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("version="), r.stdout + r.stderr


def test_the_unit_starts_the_installed_binary(prefix):
    unit = unit_sections(prefix / UNIT)
    assert unit.sections() == ["Unit", "Service", "Install"]
    service = unit["Service"]
    assert service["ExecStart"] == f"{prefix}/bin/sv-quarantine run --config /etc/sv-quarantine/quarantine.yaml"
    assert service["Restart"] == "on-failure"
    assert service["UMask"] == "0077"
    assert int(service["LimitNOFILE"]) >= 65536
    # The socket's directory must let local users through; the storage root's parent is private.
    assert (service["RuntimeDirectory"], service["RuntimeDirectoryMode"]) == ("sv-quarantine", "0755")
    assert (service["StateDirectory"], service["StateDirectoryMode"]) == ("sv-quarantine", "0700")
    assert unit["Install"]["WantedBy"] == "multi-user.target"
    # Exim's delivery runs in the unit's namespace: nothing may hide or freeze what it writes.
    for key in ("ProtectHome", "PrivateTmp", "PrivateDevices", "NoNewPrivileges", "CapabilityBoundingSet"):
        assert key not in service, key
    assert service.get("ProtectSystem", "false") in ("false", "true", "yes")
    # The unit in the repository differs from the installed one by the binary's path alone.
    repo = (SOURCE / "packaging" / "sv-quarantine.service").read_text()
    installed = (prefix / UNIT).read_text()
    assert installed == repo.replace("/usr/bin/sv-quarantine", f"{prefix}/bin/sv-quarantine").replace(
        "/usr/share/doc/sv-quarantine", f"{prefix}/share/doc/sv-quarantine")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_analyze_verifies_the_installed_unit(prefix):
    r = subprocess.run(["systemd-analyze", "verify", str(prefix / UNIT)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "sv-quarantine.service" not in r.stderr, r.stdout + r.stderr


def test_the_sample_configuration_and_the_readme_are_installed(prefix):
    doc = prefix / "share" / "doc" / "sv-quarantine"
    assert (doc / "examples" / "quarantine.yaml").read_text() == (SOURCE / "examples" / "quarantine.yaml").read_text()
    assert (doc / "README.md").is_file()


def test_every_page_the_installed_readme_links_to_is_installed(prefix):
    doc = prefix / "share" / "doc" / "sv-quarantine"
    targets = {t.split("#")[0] for t in re.findall(r"\]\(([^)\s]+)\)", (doc / "README.md").read_text())}
    local = sorted(t for t in targets if t and "://" not in t and not t.startswith("mailto:"))
    assert "DESIGN.md" in local
    for target in local:
        installed = doc / target
        assert installed.is_file(), target
        assert installed.read_bytes() == (SOURCE / target).read_bytes(), target
