"""The sender-object cache on, against the binary: a limit or list change that answers 200 applies to the next
verdict while other verdicts run, one address sent from two accounts is counted under each account's own objects,
and the bounds of a verdict's recipient count."""

import threading
import time

from test_api_am import (PREFIX, am_rows, by_key, failed_with, lines, script_req, sender_req, set_defaults,
                         start_api, verdict)
from svhelpers import http_unix

MAX_RCPT = 1_000_000


def put(config, path, body):
    return http_unix(config.socket_path, "PUT", PREFIX + path, body=body)


class Load:
    """Clients that post these verdicts in a loop until stopped; any answer but 200 is kept."""

    def __init__(self, config, bodies, clients=4):
        self.config, self.bodies = config, bodies
        self.stop = threading.Event()
        self.failures, self.sent = [], 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(clients)]

    def run(self):
        while not self.stop.is_set():
            for body in self.bodies:
                r = verdict(self.config, body)
                self.sent += 1
                if r.status != 200:
                    self.failures.append(r.status)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)


def test_changes_apply_to_the_next_verdict_under_load(config, start_service):
    config.set("Zavozedi.Plugins", ["whitelist", "rate"])
    svc = start_api(start_service)
    sender = sender_req("c@race.test", account="race", domain="race.test")
    script = script_req("race.php", account="race")
    # Stored by the first verdicts, cached by the next ones.
    for _ in range(2):
        assert verdict(config, sender).status == 200
        assert verdict(config, script).status == 200
    ((se_id,),) = am_rows(config, "SELECT id FROM so_sender_emails WHERE sender_email = 'c@race.test'")
    ((script_id,),) = am_rows(config, "SELECT id FROM so_scripts WHERE script_name = 'race.php'")

    def whitelist(on):
        return put(config, "/so/x/sender_email/whitelist", {"name": "c@race.test", "whitelisted": on})

    def defaults(on):
        body = {"account": 0, "domain": 0, "limit_mode": 1, "script": 0, "sender_email": 1 if on else 0}
        return http_unix(config.socket_path, "POST", PREFIX + "/so/limits/defaults", body=body)

    def hit(name, kind, obj):
        return lambda hits: (name, 1) in hits.get((kind, obj), [])

    kinds = [
        ("white list", whitelist, sender, hit("whitelist", "sender_email", "c@race.test")),
        ("sender limit", lambda on: put(config, f"/so/{se_id}/sender_email/limit", {"limit": 1 if on else -1}),
         sender, hit("rate", "sender_email", "c@race.test")),
        ("script limit", lambda on: put(config, f"/so/{script_id}/script/limit", {"limit": 1 if on else -1}),
         script, hit("rate", "script", "race.php")),
        ("server defaults", defaults, sender, hit("rate", "sender_email", "c@race.test")),
    ]
    misses = []
    started = time.monotonic()
    with Load(config, [sender, script]) as load:
        for name, change, body, sees in kinds:
            for i in range(100):
                on = i % 2 == 0
                r = change(on)
                assert r.status == 200, (name, i, r)
                answer = verdict(config, body)
                assert answer.status == 200
                if sees(by_key(answer)) != on:
                    misses.append((name, i))
    assert load.failures == []
    assert load.sent > 0
    assert misses == [], f"{len(misses)} of 400 changes not seen by the next verdict: {misses[:10]}"
    # Every change was undone: the sender is counted with its domain and account again.
    before = am_rows(config, "SELECT COUNT(*) FROM so_stats")[0][0]
    assert by_key(verdict(config, sender)) == {}
    assert am_rows(config, "SELECT COUNT(*) FROM so_stats")[0][0] == before + 3
    print(f"400 changes in {time.monotonic() - started:.1f}s beside {load.sent} verdicts of the load")
    assert svc.stop() == 0


def test_one_address_under_two_accounts(config, start_service, workdir):
    """Two verdicts of shared@s.test under account A, then one under B: the same answers and rows with the cache on
    and off, and B's account limit applies to B's messages."""
    config.set("Zavozedi.Plugins", ["spbl", "whitelist", "rate"])
    a = sender_req("shared@s.test", account="a", domain="s.test")
    b = sender_req("shared@s.test", account="b", domain="b.test")

    def run(cache):
        storage = str(workdir / f"storage-{int(cache)}")
        config.set("SenderObject.CacheEnabled", cache).set("Storage.RootDir", storage).set("Cleaner.RootDir", storage)
        config.set("Logger.OutputPaths", [str(workdir / f"service-{int(cache)}.log")])
        svc = start_api(start_service)
        answers = []
        for body in (a, a, b):
            r = verdict(config, body)
            assert r.status == 200
            answers.append(by_key(r))
        ((b_id,),) = am_rows(config, "SELECT id FROM so_accounts WHERE account_name = 'b'")
        assert put(config, f"/so/{b_id}/account/limit", {"limit": 1}).status == 200
        for body in (b, a):
            answers.append(by_key(verdict(config, body)))
        rows = am_rows(config, "SELECT COALESCE(a.account_name, d.domain_name, se.sender_email), s.ham_count "
                               "FROM so_stats s LEFT JOIN so_accounts a ON a.id = s.so_id "
                               "LEFT JOIN so_domains d ON d.id = s.so_id "
                               "LEFT JOIN so_sender_emails se ON se.id = s.so_id ORDER BY s.id")
        objects = (am_rows(config, "SELECT account_name FROM so_accounts ORDER BY 1"),
                   am_rows(config, "SELECT d.domain_name, a.account_name FROM so_domains d "
                                   "JOIN so_accounts a ON a.id = d.account_id ORDER BY 1"),
                   am_rows(config, "SELECT se.sender_email, a.account_name, d.domain_name FROM so_sender_emails se "
                                   "JOIN so_accounts a ON a.id = se.account_id "
                                   "JOIN so_domains d ON d.id = se.domain_id"))
        assert svc.stop() == 0
        return answers, rows, objects

    off = run(False)
    on = run(True)
    assert on == off
    answers, rows, objects = on
    assert set(answers[2]) == {("account", "b"), ("domain", "b.test"), ("sender_email", "shared@s.test")}
    assert ("rate", 1) in answers[3][("account", "b")]
    assert set(answers[4]) == {("account", "a"), ("domain", "s.test"), ("sender_email", "shared@s.test")}
    assert all(h[0] != "rate" for hits in answers[4].values() for h in hits)
    of_a = [("shared@s.test", 1), ("s.test", 1), ("a", 1)]
    of_b = [("shared@s.test", 1), ("b.test", 1), ("b", 1)]
    assert rows == of_a * 2 + of_b * 2 + of_a
    # The address keeps the row of its first account.
    assert objects == ([("a",), ("b",)], [("b.test", "b"), ("s.test", "a")], [("shared@s.test", "a", "s.test")])


def test_recipient_count_bounds(config, start_service):
    config.set("Zavozedi.Plugins", ["spbl", "rate", "age", "burst"])
    svc = start_api(start_service)
    for count in (MAX_RCPT + 1, 2**62, -1):
        r = verdict(config, sender_req(rcpt=count))
        assert (r.status, r.body) == (400, b"")
        failed_with(svc, f"wrong count '{count}' in zavozedi request", 400)
    assert am_rows(config, "SELECT COUNT(*) FROM so_stats") == [(0,)]
    assert am_rows(config, "SELECT COUNT(*) FROM so_sender_emails") == [(0,)]

    # Counted by recipients, so the sums of the folds carry the full counts.
    set_defaults(config, limit_mode=2)
    for _ in range(3):
        assert verdict(config, sender_req(rcpt=MAX_RCPT)).status == 200
    assert verdict(config, script_req("bulk.php") | {"rcpt_count": MAX_RCPT}).status == 200
    assert am_rows(config, "SELECT ham_count, COUNT(*) FROM so_stats GROUP BY 1") == [(MAX_RCPT, 11)]
    r = http_unix(config.socket_path, "GET", PREFIX + "/so/stats")
    assert r.status == 200
    assert svc.stop() == 0

    # Two hours back: the hourly job folds them at its first run; yesterday's hourly rows become daily rows.
    am_rows(config, "UPDATE so_stats SET timestamp = timestamp - 7200 WHERE id % 2 = 0")
    am_rows(config, "UPDATE so_stats SET timestamp = timestamp - 86400 WHERE id % 2 = 1")
    svc = start_service(processes="aggregation")
    for job in ("hourlyAggregation", "dailyAggregation"):
        svc.wait_for(lambda: any(l.fields.get("jobName") == job for l in lines(svc, "next run scheduled")),
                     timeout=40, what=f"the first run of {job}")
    for job in ("hourlyAggregation", "dailyAggregation"):
        assert lines(svc, f"job {job} finished with error") == []
    assert svc.stop() == 0
    # Every message of the address is folded once, into yesterday's daily row or today's hourly row.
    folded = am_rows(config, "SELECT SUM(ham_count_by_recipients), SUM(ham_count_by_senders) FROM ("
                             "SELECT ham_count_by_recipients, ham_count_by_senders FROM so_sender_emails_stat_daily "
                             "UNION ALL SELECT ham_count_by_recipients, ham_count_by_senders "
                             "FROM so_sender_emails_stat_hourly)")
    assert folded == [(3 * MAX_RCPT, 3)]
    assert am_rows(config, "SELECT COUNT(*) FROM so_stats") == [(0,)]

    svc = start_api(start_service)
    r = http_unix(config.socket_path, "GET", PREFIX + "/so/stats")
    assert r.status == 200
    assert verdict(config, sender_req(rcpt=MAX_RCPT)).status == 200
    assert svc.stop() == 0
