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

-- The minute of t: floor(t / 60) * 60 for a number (a real floored, not truncated), t itself otherwise.
-- It is written out in each statement: SQLite offers no user functions to a migration.

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_insert AFTER INSERT ON so_stats
BEGIN
    INSERT INTO so_stats_by_second (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, NEW.timestamp, 1, COALESCE(NEW.ham_count, 0), COALESCE(NEW.spam_count, 0),
           COALESCE(NEW.ham_count != 0, 0), COALESCE(NEW.spam_count != 0, 0)
    WHERE NEW.timestamp IS NOT NULL
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + 1, ham_sum = ham_sum + excluded.ham_sum,
        spam_sum = spam_sum + excluded.spam_sum, ham_rows = ham_rows + excluded.ham_rows,
        spam_rows = spam_rows + excluded.spam_rows;
    INSERT INTO so_stats_by_minute (so_id, minute, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id,
           CASE WHEN typeof(NEW.timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.timestamp END,
           1, COALESCE(NEW.ham_count, 0), COALESCE(NEW.spam_count, 0),
           COALESCE(NEW.ham_count != 0, 0), COALESCE(NEW.spam_count != 0, 0)
    FROM (SELECT CAST(NEW.timestamp AS INTEGER) - (CAST(NEW.timestamp AS INTEGER) > NEW.timestamp) AS f)
    WHERE NEW.timestamp IS NOT NULL
    ON CONFLICT (so_id, minute) DO UPDATE SET n_rows = n_rows + 1, ham_sum = ham_sum + excluded.ham_sum,
        spam_sum = spam_sum + excluded.spam_sum, ham_rows = ham_rows + excluded.ham_rows,
        spam_rows = spam_rows + excluded.spam_rows;
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_delete AFTER DELETE ON so_stats
BEGIN
    UPDATE so_stats_by_second SET n_rows = n_rows - 1, ham_sum = ham_sum - COALESCE(OLD.ham_count, 0),
        spam_sum = spam_sum - COALESCE(OLD.spam_count, 0), ham_rows = ham_rows - COALESCE(OLD.ham_count != 0, 0),
        spam_rows = spam_rows - COALESCE(OLD.spam_count != 0, 0)
    WHERE so_id = OLD.so_id AND ts = OLD.timestamp;
    DELETE FROM so_stats_by_second WHERE so_id = OLD.so_id AND ts = OLD.timestamp AND n_rows <= 0;
    UPDATE so_stats_by_minute SET n_rows = n_rows - 1, ham_sum = ham_sum - COALESCE(OLD.ham_count, 0),
        spam_sum = spam_sum - COALESCE(OLD.spam_count, 0), ham_rows = ham_rows - COALESCE(OLD.ham_count != 0, 0),
        spam_rows = spam_rows - COALESCE(OLD.spam_count != 0, 0)
    WHERE so_id = OLD.so_id AND minute = (
        SELECT CASE WHEN typeof(OLD.timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60)
                    ELSE OLD.timestamp END
        FROM (SELECT CAST(OLD.timestamp AS INTEGER) - (CAST(OLD.timestamp AS INTEGER) > OLD.timestamp) AS f));
    DELETE FROM so_stats_by_minute WHERE so_id = OLD.so_id AND n_rows <= 0 AND minute = (
        SELECT CASE WHEN typeof(OLD.timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60)
                    ELSE OLD.timestamp END
        FROM (SELECT CAST(OLD.timestamp AS INTEGER) - (CAST(OLD.timestamp AS INTEGER) > OLD.timestamp) AS f));
END;

-- An update is the old row taken out and the new one put in.
CREATE TRIGGER IF NOT EXISTS so_stats_buckets_update AFTER UPDATE OF so_id, timestamp, ham_count, spam_count
ON so_stats
BEGIN
    UPDATE so_stats_by_second SET n_rows = n_rows - 1, ham_sum = ham_sum - COALESCE(OLD.ham_count, 0),
        spam_sum = spam_sum - COALESCE(OLD.spam_count, 0), ham_rows = ham_rows - COALESCE(OLD.ham_count != 0, 0),
        spam_rows = spam_rows - COALESCE(OLD.spam_count != 0, 0)
    WHERE so_id = OLD.so_id AND ts = OLD.timestamp;
    DELETE FROM so_stats_by_second WHERE so_id = OLD.so_id AND ts = OLD.timestamp AND n_rows <= 0;
    UPDATE so_stats_by_minute SET n_rows = n_rows - 1, ham_sum = ham_sum - COALESCE(OLD.ham_count, 0),
        spam_sum = spam_sum - COALESCE(OLD.spam_count, 0), ham_rows = ham_rows - COALESCE(OLD.ham_count != 0, 0),
        spam_rows = spam_rows - COALESCE(OLD.spam_count != 0, 0)
    WHERE so_id = OLD.so_id AND minute = (
        SELECT CASE WHEN typeof(OLD.timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60)
                    ELSE OLD.timestamp END
        FROM (SELECT CAST(OLD.timestamp AS INTEGER) - (CAST(OLD.timestamp AS INTEGER) > OLD.timestamp) AS f));
    DELETE FROM so_stats_by_minute WHERE so_id = OLD.so_id AND n_rows <= 0 AND minute = (
        SELECT CASE WHEN typeof(OLD.timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60)
                    ELSE OLD.timestamp END
        FROM (SELECT CAST(OLD.timestamp AS INTEGER) - (CAST(OLD.timestamp AS INTEGER) > OLD.timestamp) AS f));
    INSERT INTO so_stats_by_second (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, NEW.timestamp, 1, COALESCE(NEW.ham_count, 0), COALESCE(NEW.spam_count, 0),
           COALESCE(NEW.ham_count != 0, 0), COALESCE(NEW.spam_count != 0, 0)
    WHERE NEW.timestamp IS NOT NULL
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + 1, ham_sum = ham_sum + excluded.ham_sum,
        spam_sum = spam_sum + excluded.spam_sum, ham_rows = ham_rows + excluded.ham_rows,
        spam_rows = spam_rows + excluded.spam_rows;
    INSERT INTO so_stats_by_minute (so_id, minute, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id,
           CASE WHEN typeof(NEW.timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.timestamp END,
           1, COALESCE(NEW.ham_count, 0), COALESCE(NEW.spam_count, 0),
           COALESCE(NEW.ham_count != 0, 0), COALESCE(NEW.spam_count != 0, 0)
    FROM (SELECT CAST(NEW.timestamp AS INTEGER) - (CAST(NEW.timestamp AS INTEGER) > NEW.timestamp) AS f)
    WHERE NEW.timestamp IS NOT NULL
    ON CONFLICT (so_id, minute) DO UPDATE SET n_rows = n_rows + 1, ham_sum = ham_sum + excluded.ham_sum,
        spam_sum = spam_sum + excluded.spam_sum, ham_rows = ham_rows + excluded.ham_rows,
        spam_rows = spam_rows + excluded.spam_rows;
END;

-- The rows already there.
INSERT INTO so_stats_by_second (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, timestamp, COUNT(*), COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0),
       COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END)
FROM so_stats WHERE timestamp IS NOT NULL GROUP BY so_id, timestamp;

INSERT INTO so_stats_by_minute (so_id, minute, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, m, SUM(n_rows), SUM(ham_sum), SUM(spam_sum), SUM(ham_rows), SUM(spam_rows)
FROM (SELECT so_id, n_rows, ham_sum, spam_sum, ham_rows, spam_rows,
             CASE WHEN typeof(ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE ts END AS m
      FROM (SELECT *, CAST(ts AS INTEGER) - (CAST(ts AS INTEGER) > ts) AS f FROM so_stats_by_second))
GROUP BY so_id, m;
