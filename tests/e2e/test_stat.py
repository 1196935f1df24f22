"""The statistics collector and pusher against the binary: portions posted to a fake statistics server with the
installation's token, retries under the back-off, the spam filter's counters and incoming statistics read from the
controller fake and stored, a collector that cannot read its identifiers, and the stop."""

import json
import time
from datetime import datetime, timezone

import pytest

from apihelpers import db_rows, lines, wait_lines
from fakes.rspamd_fake import RspamdFake
from fakes.stat_server import StatServer
from jobhelpers import SERVER_ID, TOKEN, ZEFA, index_of, posts, use_stat_server, wait_posts, write_identifiers
from svhelpers import UnixHTTPConnection, http_tcp


def health(config):
    r = http_tcp(config.tcp_port, "GET", "/health")
    assert r.status == 200, r


@pytest.fixture
def stat_server():
    with StatServer() as server:
        yield server


def test_controller_fake_counts_and_resets_like_the_controller(workdir):
    sock = str(workdir / "r.sock")

    def call(method, path):
        conn = UnixHTTPConnection(sock)
        try:
            conn.request(method, path)
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    with RspamdFake(sock) as fake:
        fake.count_actions(reject=2, no_action=5, uptime=9).count_actions(reject=1)
        fake.set_incoming([{"account": "alice", "domains": [{"domain": "a.com", "reject": 3, "no_action": 4}]}])
        first = call("POST", "/statreset")
        assert (first["actions"]["reject"], first["actions"]["no action"], first["uptime"]) == (3, 5, 9)
        again = call("POST", "/statreset")
        assert set(again["actions"].values()) == {0} and again["uptime"] == 9
        assert call("GET", "/sv/in_stat")[0]["domains"][0]["no_action"] == 4


def test_api_calls_are_pushed_with_the_token_and_the_stop_drains(start_service, config, stat_server):
    write_identifiers(config)
    use_stat_server(config, stat_server)
    svc = start_service(processes="apiServer,stat")
    svc.wait_for_tcp()
    start = svc.wait_for_log("start statistic collector")
    assert start.fields == {"component": "collector", "interval": "1s"}
    health(config)

    req = wait_posts(stat_server, "SV_ZQ_API_CALLS")[0]
    assert req.header("Content-Type") == "application/json"
    assert req.header("X-Auth") == TOKEN
    assert req.header("Content-Length") == str(len(req.body))
    assert req.header("Expect") is None
    assert req.body.startswith(b'{"method":"SV_ZQ_API_CALLS","payload":[{"sv_ver":')
    sample = json.loads(req.body)["payload"][0]
    assert (sample["server_id"], sample["zefa"]) == (SERVER_ID, ZEFA)
    assert (sample["http_method"], sample["status_code"]) == ("GET", 200)
    assert "/health" in sample["endpoint"]

    # No controller socket: the spam filter's counters fail every collection and nothing of them is posted.
    failed = wait_lines(svc, "error getting payload", n=2)
    assert failed[0].level == "ERROR"
    assert failed[0].fields["error"].startswith("failed to build rspamd stat request: "), failed[0].fields
    assert posts(stat_server, "SV_ZQ_RSPAMD_STAT") == []
    assert posts(stat_server, "SV_ZQ_RSPAMD_INCOMING_STAT") == []

    assert svc.stop() == 0
    done = index_of(svc, "context is done, collector stopped")
    stopped = index_of(svc, "worker stopped", component="hxPusher")
    assert done is not None and stopped is not None and done < stopped, svc.log_text()


def test_zero_push_interval_is_five_minutes(start_service, config, stat_server):
    write_identifiers(config)
    use_stat_server(config, stat_server)
    svc = start_service(processes="stat", env={"STAT_PUSHINTERVAL": "0"})
    assert svc.wait_for_log("start statistic collector").fields["interval"] == "5m0s"
    assert svc.stop() == 0


def test_server_errors_are_retried_under_the_back_off(start_service, config):
    with StatServer(statuses=[500, 500, 200]) as server:
        write_identifiers(config)
        use_stat_server(config, server)
        svc = start_service(processes="apiServer,stat")
        svc.wait_for_tcp()
        health(config)
        got = wait_posts(server, "SV_ZQ_API_CALLS", n=3, timeout=20)
        time.sleep(1.5)
        got = posts(server, "SV_ZQ_API_CALLS")
        assert len(got) == 3, "the third attempt succeeded"
        assert got[0].body == got[1].body == got[2].body

        failed = lines(svc, "operation failed")
        assert [l.fields["error"] for l in failed] == ["POST failed: server returned code 500, data: denied"] * 2
        assert all(l.level == "ERROR" and l.fields["component"] == "hxPusher" for l in failed)
        first_pause = failed[0].fields["nextBackOff"] / 1000
        assert 0.25 <= first_pause <= 0.75, failed[0].fields
        gap = got[1].received - got[0].received
        assert first_pause <= gap + 0.01 and gap <= 0.75 + 0.5, gap
        assert lines(svc, "sent statistics failed with 4XX status") == []
        assert svc.stop() == 0


def test_client_error_is_reported_and_retried(start_service, config):
    with StatServer(statuses=[404, 200]) as server:
        write_identifiers(config)
        use_stat_server(config, server)
        svc = start_service(processes="apiServer,stat")
        svc.wait_for_tcp()
        health(config)
        got = wait_posts(server, "SV_ZQ_API_CALLS", n=2)
        assert got[0].body == got[1].body
        reported = wait_lines(svc, "sent statistics failed with 4XX status")
        assert reported[0].fields["error"] == "POST failed: server returned code 404: denied"
        assert wait_lines(svc, "operation failed")[0].fields["error"] == (
            "POST failed: server returned code 404, data: denied")
        assert svc.stop() == 0


def test_controller_counters_and_incoming_statistics_are_collected_and_stored(start_service, config, stat_server):
    write_identifiers(config)
    use_stat_server(config, stat_server)
    with open(config.data["Environment"]["IncomingConfigFile"], "w", encoding="utf-8") as f:
        json.dump({"state": "enabled"}, f)
    sock = config.data["Stat"]["RspamdSocketAddress"]
    (config.base / "run").mkdir(exist_ok=True)
    with RspamdFake(sock) as rspamd:
        rspamd.count_actions(reject=2, no_action=5, uptime=77)
        rspamd.set_incoming([{"account": "alice", "domains": [{"domain": "a.com", "reject": 3, "no_action": 4}]},
                             {"account": "nodomains", "domains": []}])
        svc = start_service(processes="stat")

        counters = json.loads(wait_posts(stat_server, "SV_ZQ_RSPAMD_STAT")[0].body)
        assert counters["method"] == "SV_ZQ_RSPAMD_STAT"
        record = counters["payload"][0]
        assert (record["reject"], record["no_action"], record["add_header"], record["uptime"]) == (2, 5, 0, 77)
        assert (record["server_id"], record["zefa"]) == (SERVER_ID, ZEFA)

        incoming = json.loads(wait_posts(stat_server, "SV_ZQ_RSPAMD_INCOMING_STAT")[0].body)
        samples = incoming["payload"][0]
        assert [(s["account_name"], s["domain_name"], s["reject"], s["no_action"]) for s in samples] == [
            ("alice", "a.com", 3, 4)]
        wait_lines(svc, "incoming stat saved to database")
        rows = db_rows(config, "SELECT account_name, domain_name, reject, no_action, created_at "
                               "FROM incoming_statistics")
        assert rows and {r[:4] for r in rows} == {("alice", "a.com", 3, 4)}
        created = datetime.strptime(rows[0][4], "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
        assert abs((datetime.now(timezone.utc) - created).total_seconds()) < 60, rows[0][4]

        # The counters were reset by the reading: later collections post none. An empty reading is still sent.
        rspamd.set_incoming([])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if any(json.loads(r.body)["payload"] == [[]] for r in posts(stat_server, "SV_ZQ_RSPAMD_INCOMING_STAT")):
                break
            time.sleep(0.05)
        else:
            raise AssertionError("no empty incoming reading was posted")
        assert len(posts(stat_server, "SV_ZQ_RSPAMD_STAT")) == 1
        assert svc.stop() == 0
        # Every reading with samples was stored once, each sample a row.
        filled = [r for r in posts(stat_server, "SV_ZQ_RSPAMD_INCOMING_STAT") if json.loads(r.body)["payload"] != [[]]]
        assert db_rows(config, "SELECT count(*) FROM incoming_statistics") == [(len(filled),)]


def test_incoming_statistics_only_when_exactly_enabled(start_service, config, stat_server):
    write_identifiers(config)
    use_stat_server(config, stat_server)
    with open(config.data["Environment"]["IncomingConfigFile"], "w", encoding="utf-8") as f:
        json.dump({"state": "Enabled"}, f)
    sock = config.data["Stat"]["RspamdSocketAddress"]
    (config.base / "run").mkdir(exist_ok=True)
    with RspamdFake(sock) as rspamd:
        rspamd.set_incoming([{"account": "alice", "domains": [{"domain": "a.com", "reject": 3, "no_action": 4}]}])
        svc = start_service(processes="stat")
        wait_lines(svc, "nothing to push", n=3, metric="SV_ZQ_CLEANER_STAT", timeout=15)
        assert [r.path for r in rspamd.requests()] and all(r.path == "/statreset" for r in rspamd.requests())
        assert posts(stat_server, "SV_ZQ_RSPAMD_INCOMING_STAT") == []
        assert svc.stop() == 0
    assert db_rows(config, "SELECT count(*) FROM incoming_statistics") == [(0,)]


def test_missing_token_file_stops_the_collector(start_service, config, stat_server):
    write_identifiers(config, token_file=False)
    use_stat_server(config, stat_server)
    svc = start_service(processes="apiServer,stat")
    svc.wait_for_tcp()
    failed = svc.wait_for_log("failed to initialize environment variables")
    token_path = config.data["Environment"]["ZEFATokenFile"]
    assert failed.level == "ERROR"
    assert failed.fields["error"] == ("error initializing storage id: error getting ZEFA: error reading ZEFA-token "
                                      f"file: open {token_path}: no such file or directory")
    health(config)
    time.sleep(2.5)
    assert stat_server.requests() == []
    assert lines(svc, "start statistic collector") == []
    assert svc.stop() == 0
