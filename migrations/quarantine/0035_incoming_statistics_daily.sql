-- +goose Up
-- The daily statistics read kept sums instead of every row of the days asked for: per (day, account, domain) in
-- incoming_statistics_daily and per day in incoming_statistics_days, day being date(created_at). Triggers keep
-- them in the writer's own transaction, for every writer.
-- * Kept rows are the collector's kind: text names, integer counts within 32 bits and a created_at of the form
--   'YYYY-MM-DD HH:MM:SS' whose date() is its first ten characters. For them the range on the day is the range on
--   created_at, and no sum of fewer than 2^31 rows can leave 64 bits in any order.
-- * Rows whose date() is NULL are in no answer and are not kept. Every other row (numbers or odd text in
--   created_at, 'now', counts that are not small integers, names that are not text) is counted in
--   incoming_statistics_unkept: while there is one, or while a day asked for holds 2^31 rows or more, the reader
--   runs the plain statement, so its answer and its errors ("integer overflow" included) stay the same.
-- * REPLACE (INSERT OR REPLACE, REPLACE, UPDATE OR REPLACE) removes the old row without the delete trigger unless
--   the connection set recursive_triggers. A BEFORE trigger keeps the rows the new one may replace, by rowid, in
--   incoming_statistics_replaced; the AFTER trigger of the same row takes out those that are gone (or whose rowid
--   the new row took). A delete trigger that does run drops the kept row first, so nothing is taken out twice;
--   every BEFORE trigger starts by dropping what an ignored row left behind.
CREATE TABLE IF NOT EXISTS incoming_statistics_daily (
    day          TEXT NOT NULL,
    account_name NOT NULL,
    domain_name  NOT NULL,
    reject       INTEGER NOT NULL,
    no_action    INTEGER NOT NULL,
    n            INTEGER NOT NULL,
    PRIMARY KEY (day DESC, account_name, domain_name)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS incoming_statistics_daily_account_idx
    ON incoming_statistics_daily (account_name, day, domain_name, reject, no_action);

CREATE TABLE IF NOT EXISTS incoming_statistics_days (
    day       TEXT NOT NULL,
    reject    INTEGER NOT NULL,
    no_action INTEGER NOT NULL,
    n         INTEGER NOT NULL,
    PRIMARY KEY (day DESC)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS incoming_statistics_unkept (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n  INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS incoming_statistics_replaced (
    rid          INTEGER PRIMARY KEY,
    account_name,
    domain_name,
    reject,
    no_action,
    created_at
);

-- One row entering (sign 1) or leaving (sign -1) the sums: kept 1 (day set), unkept 2, in no answer 0.
CREATE VIEW IF NOT EXISTS incoming_statistics_change AS
SELECT 0 AS sign, 0 AS kind, '' AS day, account_name, domain_name, reject, no_action
FROM incoming_statistics WHERE 0;

CREATE TRIGGER IF NOT EXISTS incoming_statistics_change_apply INSTEAD OF INSERT ON incoming_statistics_change
BEGIN
    INSERT INTO incoming_statistics_daily (day, account_name, domain_name, reject, no_action, n)
    SELECT NEW.day, NEW.account_name, NEW.domain_name, NEW.sign * NEW.reject, NEW.sign * NEW.no_action, NEW.sign
    WHERE NEW.kind = 1
    ON CONFLICT (day, account_name, domain_name) DO UPDATE SET reject = reject + excluded.reject,
        no_action = no_action + excluded.no_action, n = n + excluded.n;
    DELETE FROM incoming_statistics_daily
    WHERE NEW.kind = 1 AND NEW.sign < 0 AND day = NEW.day AND account_name = NEW.account_name
      AND domain_name = NEW.domain_name AND n <= 0;
    INSERT INTO incoming_statistics_days (day, reject, no_action, n)
    SELECT NEW.day, NEW.sign * NEW.reject, NEW.sign * NEW.no_action, NEW.sign WHERE NEW.kind = 1
    ON CONFLICT (day) DO UPDATE SET reject = reject + excluded.reject, no_action = no_action + excluded.no_action,
        n = n + excluded.n;
    DELETE FROM incoming_statistics_days WHERE NEW.kind = 1 AND NEW.sign < 0 AND day = NEW.day AND n <= 0;
    INSERT INTO incoming_statistics_unkept (id, n) SELECT 1, NEW.sign WHERE NEW.kind = 2
    ON CONFLICT (id) DO UPDATE SET n = n + excluded.n;
END;

-- The kind of a row, as the view above takes it (the same expression in every trigger and in the fill below).
CREATE TRIGGER IF NOT EXISTS incoming_statistics_kept_insert AFTER INSERT ON incoming_statistics
BEGIN
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(p.account_name) = 'text' AND typeof(p.domain_name) = 'text'
                         AND typeof(p.reject) = 'integer' AND typeof(p.no_action) = 'integer'
                         AND p.reject BETWEEN -2147483648 AND 2147483647
                         AND p.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(p.created_at) = 'text'
                         AND p.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(p.created_at) = substr(p.created_at, 1, 10) THEN 1
                    WHEN date(p.created_at) IS NULL THEN 0 ELSE 2 END,
           date(p.created_at), p.account_name, p.domain_name, p.reject, p.no_action
    FROM incoming_statistics_replaced p
    WHERE p.rid = NEW.rowid OR NOT EXISTS (SELECT 1 FROM incoming_statistics WHERE rowid = p.rid);
    DELETE FROM incoming_statistics_replaced;
    INSERT INTO incoming_statistics_change
    SELECT 1, CASE WHEN typeof(NEW.account_name) = 'text' AND typeof(NEW.domain_name) = 'text'
                        AND typeof(NEW.reject) = 'integer' AND typeof(NEW.no_action) = 'integer'
                        AND NEW.reject BETWEEN -2147483648 AND 2147483647
                        AND NEW.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(NEW.created_at) = 'text'
                        AND NEW.created_at GLOB
                            '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                        AND date(NEW.created_at) = substr(NEW.created_at, 1, 10) THEN 1
                   WHEN date(NEW.created_at) IS NULL THEN 0 ELSE 2 END,
           date(NEW.created_at), NEW.account_name, NEW.domain_name, NEW.reject, NEW.no_action;
END;

CREATE TRIGGER IF NOT EXISTS incoming_statistics_kept_delete AFTER DELETE ON incoming_statistics
BEGIN
    DELETE FROM incoming_statistics_replaced WHERE rid = OLD.rowid;
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(OLD.account_name) = 'text' AND typeof(OLD.domain_name) = 'text'
                         AND typeof(OLD.reject) = 'integer' AND typeof(OLD.no_action) = 'integer'
                         AND OLD.reject BETWEEN -2147483648 AND 2147483647
                         AND OLD.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(OLD.created_at) = 'text'
                         AND OLD.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(OLD.created_at) = substr(OLD.created_at, 1, 10) THEN 1
                    WHEN date(OLD.created_at) IS NULL THEN 0 ELSE 2 END,
           date(OLD.created_at), OLD.account_name, OLD.domain_name, OLD.reject, OLD.no_action;
END;

CREATE TRIGGER IF NOT EXISTS incoming_statistics_kept_update AFTER UPDATE ON incoming_statistics
BEGIN
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(p.account_name) = 'text' AND typeof(p.domain_name) = 'text'
                         AND typeof(p.reject) = 'integer' AND typeof(p.no_action) = 'integer'
                         AND p.reject BETWEEN -2147483648 AND 2147483647
                         AND p.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(p.created_at) = 'text'
                         AND p.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(p.created_at) = substr(p.created_at, 1, 10) THEN 1
                    WHEN date(p.created_at) IS NULL THEN 0 ELSE 2 END,
           date(p.created_at), p.account_name, p.domain_name, p.reject, p.no_action
    FROM incoming_statistics_replaced p
    WHERE p.rid = NEW.rowid OR NOT EXISTS (SELECT 1 FROM incoming_statistics WHERE rowid = p.rid);
    DELETE FROM incoming_statistics_replaced;
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(OLD.account_name) = 'text' AND typeof(OLD.domain_name) = 'text'
                         AND typeof(OLD.reject) = 'integer' AND typeof(OLD.no_action) = 'integer'
                         AND OLD.reject BETWEEN -2147483648 AND 2147483647
                         AND OLD.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(OLD.created_at) = 'text'
                         AND OLD.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(OLD.created_at) = substr(OLD.created_at, 1, 10) THEN 1
                    WHEN date(OLD.created_at) IS NULL THEN 0 ELSE 2 END,
           date(OLD.created_at), OLD.account_name, OLD.domain_name, OLD.reject, OLD.no_action;
    INSERT INTO incoming_statistics_change
    SELECT 1, CASE WHEN typeof(NEW.account_name) = 'text' AND typeof(NEW.domain_name) = 'text'
                        AND typeof(NEW.reject) = 'integer' AND typeof(NEW.no_action) = 'integer'
                        AND NEW.reject BETWEEN -2147483648 AND 2147483647
                        AND NEW.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(NEW.created_at) = 'text'
                        AND NEW.created_at GLOB
                            '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                        AND date(NEW.created_at) = substr(NEW.created_at, 1, 10) THEN 1
                   WHEN date(NEW.created_at) IS NULL THEN 0 ELSE 2 END,
           date(NEW.created_at), NEW.account_name, NEW.domain_name, NEW.reject, NEW.no_action;
END;

-- The rows a REPLACE may remove: the one holding the new id (a NULL id conflicts with none) or the new rowid.
CREATE TRIGGER IF NOT EXISTS incoming_statistics_replace_insert BEFORE INSERT ON incoming_statistics
BEGIN
    DELETE FROM incoming_statistics_replaced;
    INSERT OR IGNORE INTO incoming_statistics_replaced (rid, account_name, domain_name, reject, no_action, created_at)
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE id = NEW.id
    UNION ALL
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS incoming_statistics_replace_update BEFORE UPDATE ON incoming_statistics
BEGIN
    DELETE FROM incoming_statistics_replaced;
    INSERT OR IGNORE INTO incoming_statistics_replaced (rid, account_name, domain_name, reject, no_action, created_at)
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE id = NEW.id AND rowid <> OLD.rowid
    UNION ALL
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

-- The sums of the rows already there (for a kept row its date is its first ten characters), grouped in the order
-- of the account index, which its sort then finds nearly sorted.
INSERT INTO incoming_statistics_daily (day, account_name, domain_name, reject, no_action, n)
SELECT substr(created_at, 1, 10), account_name, domain_name, SUM(reject), SUM(no_action), COUNT(*)
FROM incoming_statistics INDEXED BY incoming_statistics_account_created_at_idx
WHERE typeof(account_name) = 'text' AND typeof(domain_name) = 'text'
  AND typeof(reject) = 'integer' AND typeof(no_action) = 'integer'
  AND reject BETWEEN -2147483648 AND 2147483647 AND no_action BETWEEN -2147483648 AND 2147483647
  AND typeof(created_at) = 'text'
  AND created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
  AND date(created_at) = substr(created_at, 1, 10)
GROUP BY 2, 1, 3;

INSERT INTO incoming_statistics_days (day, reject, no_action, n)
SELECT day, SUM(reject), SUM(no_action), SUM(n) FROM incoming_statistics_daily GROUP BY day;

INSERT INTO incoming_statistics_unkept (id, n)
SELECT 1, COUNT(*) FROM incoming_statistics
WHERE NOT (typeof(account_name) = 'text' AND typeof(domain_name) = 'text'
           AND typeof(reject) = 'integer' AND typeof(no_action) = 'integer'
           AND reject BETWEEN -2147483648 AND 2147483647 AND no_action BETWEEN -2147483648 AND 2147483647
           AND typeof(created_at) = 'text'
           AND created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
           AND date(created_at) = substr(created_at, 1, 10))
  AND date(created_at) IS NOT NULL;
