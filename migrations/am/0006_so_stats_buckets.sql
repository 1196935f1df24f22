-- +goose Up
-- Per-object totals of so_stats by timestamp (one bucket per distinct value, a second for the service's own rows)
-- and by minute, kept by the triggers below for every writer, so that the recent and last-hour counts read a
-- bounded number of buckets however many raw rows an object has. n_rows: the raw rows of the bucket, dropped at 0;
-- ham_sum/spam_sum: SUM of the counts; ham_rows/spam_rows: the rows whose count is not 0. A timestamp that is not a
-- number (text, blob) is its own minute key: it compares greater than every number, as in so_stats. Rows without a
-- timestamp are never counted and get no bucket.
CREATE TABLE IF NOT EXISTS so_stats_by_second (
    so_id     VARCHAR(255) NOT NULL,
    ts        NUMERIC NOT NULL,
    n_rows    INTEGER NOT NULL DEFAULT 0,
    ham_sum   INTEGER NOT NULL DEFAULT 0,
    spam_sum  INTEGER NOT NULL DEFAULT 0,
    ham_rows  INTEGER NOT NULL DEFAULT 0,
    spam_rows INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (so_id, ts)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS so_stats_by_minute (
    so_id     VARCHAR(255) NOT NULL,
    minute    NUMERIC NOT NULL,
    n_rows    INTEGER NOT NULL DEFAULT 0,
    ham_sum   INTEGER NOT NULL DEFAULT 0,
    spam_sum  INTEGER NOT NULL DEFAULT 0,
    ham_rows  INTEGER NOT NULL DEFAULT 0,
    spam_rows INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (so_id, minute)
) WITHOUT ROWID;

-- A row put into (sign 1) or taken out of (sign -1) both bucket tables: one place for the triggers of so_stats.
-- The minute of a timestamp t is floor(t / 60) * 60 for a number (a real floored, not truncated), t itself otherwise.
CREATE VIEW IF NOT EXISTS so_stats_bucket_change AS
SELECT so_id, timestamp AS ts, 0 AS sign, ham_count, spam_count FROM so_stats WHERE 0;

CREATE TRIGGER IF NOT EXISTS so_stats_bucket_change_apply INSTEAD OF INSERT ON so_stats_bucket_change
WHEN NEW.ts IS NOT NULL
BEGIN
    INSERT INTO so_stats_by_second (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, NEW.ts, NEW.sign, NEW.sign * COALESCE(NEW.ham_count, 0), NEW.sign * COALESCE(NEW.spam_count, 0),
           NEW.sign * COALESCE(NEW.ham_count != 0, 0), NEW.sign * COALESCE(NEW.spam_count != 0, 0)
    WHERE true
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows, ham_sum = ham_sum + excluded.ham_sum,
        spam_sum = spam_sum + excluded.spam_sum, ham_rows = ham_rows + excluded.ham_rows,
        spam_rows = spam_rows + excluded.spam_rows;
    DELETE FROM so_stats_by_second WHERE NEW.sign < 0 AND so_id = NEW.so_id AND ts = NEW.ts AND n_rows <= 0;
    INSERT INTO so_stats_by_minute (so_id, minute, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, CASE WHEN typeof(NEW.ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.ts END,
           NEW.sign, NEW.sign * COALESCE(NEW.ham_count, 0), NEW.sign * COALESCE(NEW.spam_count, 0),
           NEW.sign * COALESCE(NEW.ham_count != 0, 0), NEW.sign * COALESCE(NEW.spam_count != 0, 0)
    FROM (SELECT CAST(NEW.ts AS INTEGER) - (CAST(NEW.ts AS INTEGER) > NEW.ts) AS f)
    WHERE true
    ON CONFLICT (so_id, minute) DO UPDATE SET n_rows = n_rows + excluded.n_rows, ham_sum = ham_sum + excluded.ham_sum,
        spam_sum = spam_sum + excluded.spam_sum, ham_rows = ham_rows + excluded.ham_rows,
        spam_rows = spam_rows + excluded.spam_rows;
    DELETE FROM so_stats_by_minute WHERE NEW.sign < 0 AND so_id = NEW.so_id AND n_rows <= 0
        AND minute = (SELECT CASE WHEN typeof(NEW.ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.ts END FROM (SELECT CAST(NEW.ts AS INTEGER) - (CAST(NEW.ts AS INTEGER) > NEW.ts) AS f));
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_insert AFTER INSERT ON so_stats
BEGIN
    INSERT INTO so_stats_bucket_change VALUES (NEW.so_id, NEW.timestamp, 1, NEW.ham_count, NEW.spam_count);
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_delete AFTER DELETE ON so_stats
BEGIN
    INSERT INTO so_stats_bucket_change VALUES (OLD.so_id, OLD.timestamp, -1, OLD.ham_count, OLD.spam_count);
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_update AFTER UPDATE OF so_id, timestamp, ham_count, spam_count
ON so_stats
BEGIN
    INSERT INTO so_stats_bucket_change VALUES (OLD.so_id, OLD.timestamp, -1, OLD.ham_count, OLD.spam_count);
    INSERT INTO so_stats_bucket_change VALUES (NEW.so_id, NEW.timestamp, 1, NEW.ham_count, NEW.spam_count);
END;

-- The rows already there. Sums saturate at the 64-bit range (each count as its integer value) instead of failing
-- with "integer overflow"; migration 0008 counts the buckets again from the rows.
INSERT INTO so_stats_by_second (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, ts, n, CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
       CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
       hr, sr
FROM (SELECT so_id, timestamp AS ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl,
             SUM(s >> 32) AS sh, SUM(s & 4294967295) AS sl, COUNT(CASE WHEN ham_count != 0 THEN 1 END) AS hr,
             COUNT(CASE WHEN spam_count != 0 THEN 1 END) AS sr
      FROM (SELECT *, COALESCE(CAST(ham_count AS INTEGER), 0) AS h, COALESCE(CAST(spam_count AS INTEGER), 0) AS s
            FROM so_stats WHERE timestamp IS NOT NULL)
      GROUP BY so_id, timestamp)
WHERE true;

INSERT INTO so_stats_by_minute (so_id, minute, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, m, n, CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
       CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
       hr, sr
FROM (SELECT so_id, m, SUM(n_rows) AS n, SUM(ham_sum >> 32) AS hh, SUM(ham_sum & 4294967295) AS hl,
             SUM(spam_sum >> 32) AS sh, SUM(spam_sum & 4294967295) AS sl, SUM(ham_rows) AS hr, SUM(spam_rows) AS sr
      FROM (SELECT so_id, n_rows, ham_sum, spam_sum, ham_rows, spam_rows,
                   CASE WHEN typeof(ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE ts END AS m
            FROM (SELECT *, CAST(ts AS INTEGER) - (CAST(ts AS INTEGER) > ts) AS f FROM so_stats_by_second))
      GROUP BY so_id, m)
WHERE true;
