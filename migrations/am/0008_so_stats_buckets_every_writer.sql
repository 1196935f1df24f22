-- +goose Up
-- The buckets of so_stats stay the rows' own aggregate for every writer and every value:
-- * REPLACE (INSERT OR REPLACE, REPLACE, UPDATE OR REPLACE) removes the old row without the delete trigger unless
--   the connection set recursive_triggers. A BEFORE trigger keeps the row about to be replaced in so_stats_replaced;
--   the AFTER trigger of the same row takes it out of the buckets. A delete trigger that does run (recursive
--   triggers on) drops the kept row first, so it is never taken out twice. A kept row whose insert was ignored is
--   dropped by the next change of that id or when the row leaves it.
-- * Sums saturate at the 64-bit range and stay integers: a count counts as its integer value (NULL and
--   non-numbers 0, CAST for the rest). Changes apply as deltas while every value involved is within 2^61 (no sum
--   can then leave the range); otherwise the buckets involved are counted again from their rows, so a bucket that
--   reached the bound is exact again once its big rows go. so_stats_recount holds the buckets to count again
--   during one change.
-- * While so_stats_trigger_guard holds a row, deleting so_stats rows leaves the buckets alone: a fold that drops
--   the buckets of what it deletes does no per-row work.
-- so_stats_ham_idx: an object's newest ham row without reading its other rows (the spam count of a stored
-- message).
CREATE TABLE IF NOT EXISTS so_stats_trigger_guard (id INTEGER PRIMARY KEY);

CREATE TABLE IF NOT EXISTS so_stats_replaced (
    id         INTEGER PRIMARY KEY,
    so_id      VARCHAR(255),
    ts         NUMERIC,
    ham_count  INTEGER,
    spam_count INTEGER
);

CREATE TABLE IF NOT EXISTS so_stats_recount (
    so_id VARCHAR(255) NOT NULL,
    span  INTEGER NOT NULL,
    ts    NUMERIC NOT NULL,
    PRIMARY KEY (so_id, span, ts)
) WITHOUT ROWID;

DROP TRIGGER IF EXISTS so_stats_buckets_insert;
DROP TRIGGER IF EXISTS so_stats_buckets_delete;
DROP TRIGGER IF EXISTS so_stats_buckets_update;
DROP TRIGGER IF EXISTS so_stats_bucket_change_apply;
DROP VIEW IF EXISTS so_stats_bucket_change;

-- One change of so_stats: the row before (old_*), the row after (new_*) and a row that a REPLACE removed (gone_*),
-- each absent when its timestamp is NULL.
CREATE VIEW IF NOT EXISTS so_stats_change AS
SELECT so_id AS old_so_id, timestamp AS old_ts, ham_count AS old_ham, spam_count AS old_spam,
       so_id AS new_so_id, timestamp AS new_ts, ham_count AS new_ham, spam_count AS new_spam,
       so_id AS gone_so_id, timestamp AS gone_ts, ham_count AS gone_ham, spam_count AS gone_spam
FROM so_stats WHERE 0;

-- The buckets a change touches: span 1 its timestamps, span 60 their minutes (floor(t / 60) * 60 for a number, t itself
-- otherwise). Deltas apply while every value of the change and the bucket's sum are within 2^61 (no sum can then
-- leave the range); a bucket past that, or every bucket of a change with a value past it, is counted again.
CREATE TRIGGER IF NOT EXISTS so_stats_change_apply INSTEAD OF INSERT ON so_stats_change
BEGIN
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, span, ts, sign, sign * h, sign * s, sign * hr, sign * sr FROM (
        SELECT so_id, 1 AS span, t AS ts, sign, h, s, hr, sr FROM (
            SELECT NEW.old_so_id AS so_id, NEW.old_ts AS t, -1 AS sign, COALESCE(CAST(NEW.old_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.old_spam AS INTEGER), 0) AS s, COALESCE(NEW.old_ham != 0, 0) AS hr,
                   COALESCE(NEW.old_spam != 0, 0) AS sr WHERE NEW.old_ts IS NOT NULL
            UNION ALL
            SELECT NEW.new_so_id AS so_id, NEW.new_ts AS t, 1 AS sign, COALESCE(CAST(NEW.new_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.new_spam AS INTEGER), 0) AS s, COALESCE(NEW.new_ham != 0, 0) AS hr,
                   COALESCE(NEW.new_spam != 0, 0) AS sr WHERE NEW.new_ts IS NOT NULL
            UNION ALL
            SELECT NEW.gone_so_id AS so_id, NEW.gone_ts AS t, -1 AS sign, COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) AS s, COALESCE(NEW.gone_ham != 0, 0) AS hr,
                   COALESCE(NEW.gone_spam != 0, 0) AS sr WHERE NEW.gone_ts IS NOT NULL)
        UNION ALL
        SELECT so_id, 60, CASE WHEN typeof(t) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE t END,
               sign, h, s, hr, sr
        FROM (SELECT so_id, t, sign, h, s, hr, sr, CAST(t AS INTEGER) - (CAST(t AS INTEGER) > t) AS f FROM (
            SELECT NEW.old_so_id AS so_id, NEW.old_ts AS t, -1 AS sign, COALESCE(CAST(NEW.old_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.old_spam AS INTEGER), 0) AS s, COALESCE(NEW.old_ham != 0, 0) AS hr,
                   COALESCE(NEW.old_spam != 0, 0) AS sr WHERE NEW.old_ts IS NOT NULL
            UNION ALL
            SELECT NEW.new_so_id AS so_id, NEW.new_ts AS t, 1 AS sign, COALESCE(CAST(NEW.new_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.new_spam AS INTEGER), 0) AS s, COALESCE(NEW.new_ham != 0, 0) AS hr,
                   COALESCE(NEW.new_spam != 0, 0) AS sr WHERE NEW.new_ts IS NOT NULL
            UNION ALL
            SELECT NEW.gone_so_id AS so_id, NEW.gone_ts AS t, -1 AS sign, COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) AS s, COALESCE(NEW.gone_ham != 0, 0) AS hr,
                   COALESCE(NEW.gone_spam != 0, 0) AS sr WHERE NEW.gone_ts IS NOT NULL)))
    WHERE COALESCE(CAST(NEW.old_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.old_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
    ON CONFLICT (so_id, span, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;

    -- Emptied buckets go, each by its full key.
    DELETE FROM so_stats_buckets WHERE n_rows <= 0 AND NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
        AND ((span = 1 AND ts = NEW.old_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))));
    DELETE FROM so_stats_buckets WHERE n_rows <= 0 AND NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
        AND ((span = 1 AND ts = NEW.gone_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))));

    -- What to count again.
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, span, ts FROM (
        SELECT NEW.old_so_id AS so_id, 1 AS span, NEW.old_ts AS ts WHERE NEW.old_ts IS NOT NULL
        UNION ALL SELECT NEW.old_so_id, 60, (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))
        WHERE NEW.old_ts IS NOT NULL
        UNION ALL
        SELECT NEW.new_so_id AS so_id, 1 AS span, NEW.new_ts AS ts WHERE NEW.new_ts IS NOT NULL
        UNION ALL SELECT NEW.new_so_id, 60, (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))
        WHERE NEW.new_ts IS NOT NULL
        UNION ALL
        SELECT NEW.gone_so_id AS so_id, 1 AS span, NEW.gone_ts AS ts WHERE NEW.gone_ts IS NOT NULL
        UNION ALL SELECT NEW.gone_so_id, 60, (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))
        WHERE NEW.gone_ts IS NOT NULL)
    WHERE NOT (COALESCE(CAST(NEW.old_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.old_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952);
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
      AND ((span = 1 AND ts = NEW.old_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE NEW.new_ts IS NOT NULL AND so_id = NEW.new_so_id
      AND ((span = 1 AND ts = NEW.new_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
      AND ((span = 1 AND ts = NEW.gone_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952);

    -- Past the bound: the buckets involved counted again from their rows, sums saturated.
    DELETE FROM so_stats_buckets WHERE (so_id, span, ts) IN (SELECT so_id, span, ts FROM so_stats_recount);
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, span, ts, n,
           CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
           CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
           hr, sr
    FROM (SELECT so_id, span, ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl, SUM(s >> 32) AS sh,
                 SUM(s & 4294967295) AS sl, SUM(hr) AS hr, SUM(sr) AS sr
          FROM (SELECT r.so_id, r.span, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0) AS h,
                       COALESCE(CAST(x.spam_count AS INTEGER), 0) AS s, COALESCE(x.ham_count != 0, 0) AS hr,
                       COALESCE(x.spam_count != 0, 0) AS sr
                FROM so_stats_recount r JOIN so_stats x ON x.so_id = r.so_id AND x.timestamp = r.ts
                WHERE r.span = 1 OR typeof(r.ts) NOT IN ('integer', 'real')
                UNION ALL
                SELECT r.so_id, r.span, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0),
                       COALESCE(CAST(x.spam_count AS INTEGER), 0), COALESCE(x.ham_count != 0, 0),
                       COALESCE(x.spam_count != 0, 0)
                FROM so_stats_recount r JOIN so_stats x
                  ON x.so_id = r.so_id AND x.timestamp >= r.ts AND x.timestamp < r.ts + 60
                WHERE r.span = 60 AND typeof(r.ts) IN ('integer', 'real'))
          GROUP BY so_id, span, ts)
    WHERE true;
    DELETE FROM so_stats_recount WHERE true;
END;

-- The row about to be replaced, kept for the AFTER trigger of the same row.
CREATE TRIGGER IF NOT EXISTS so_stats_replace_insert BEFORE INSERT ON so_stats
WHEN NEW.id IS NOT NULL
BEGIN
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
    INSERT INTO so_stats_replaced (id, so_id, ts, ham_count, spam_count)
    SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS so_stats_replace_update BEFORE UPDATE OF id ON so_stats
WHEN NEW.id IS NOT OLD.id
BEGIN
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
    INSERT INTO so_stats_replaced (id, so_id, ts, ham_count, spam_count)
    SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_insert AFTER INSERT ON so_stats
BEGIN
    INSERT INTO so_stats_change
    SELECT NULL, NULL, NULL, NULL, NEW.so_id, NEW.timestamp, NEW.ham_count, NEW.spam_count,
           p.so_id, p.ts, p.ham_count, p.spam_count
    FROM (SELECT 1) LEFT JOIN so_stats_replaced p ON p.id = NEW.id;
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_delete AFTER DELETE ON so_stats
WHEN NOT EXISTS (SELECT 1 FROM so_stats_trigger_guard)
BEGIN
    INSERT INTO so_stats_change VALUES (OLD.so_id, OLD.timestamp, OLD.ham_count, OLD.spam_count,
                                        NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    DELETE FROM so_stats_replaced WHERE id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS so_stats_buckets_update AFTER UPDATE OF id, so_id, timestamp, ham_count, spam_count
ON so_stats
BEGIN
    INSERT INTO so_stats_change
    SELECT OLD.so_id, OLD.timestamp, OLD.ham_count, OLD.spam_count, NEW.so_id, NEW.timestamp, NEW.ham_count,
           NEW.spam_count, p.so_id, p.ts, p.ham_count, p.spam_count
    FROM (SELECT 1) LEFT JOIN so_stats_replaced p ON p.id = NEW.id AND NEW.id IS NOT OLD.id;
    DELETE FROM so_stats_replaced WHERE NEW.id IS NOT OLD.id AND id IN (NEW.id, OLD.id);
END;

-- A kept row is only meaningful inside one statement; rows deleted under the guard leave none behind.
CREATE TRIGGER IF NOT EXISTS so_stats_trigger_guard_set AFTER INSERT ON so_stats_trigger_guard
BEGIN
    DELETE FROM so_stats_replaced;
END;

CREATE TRIGGER IF NOT EXISTS so_stats_trigger_guard_clear AFTER DELETE ON so_stats_trigger_guard
BEGIN
    DELETE FROM so_stats_replaced;
END;

CREATE INDEX IF NOT EXISTS so_stats_ham_idx ON so_stats (so_id) WHERE ham_count != 0;

-- The buckets again from the rows: ones that a REPLACE or an overflow left wrong become exact.
DELETE FROM so_stats_buckets;
INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, span, ts, n,
       CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
       CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
       hr, sr
FROM (SELECT so_id, span, ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl, SUM(s >> 32) AS sh,
             SUM(s & 4294967295) AS sl, SUM(hr) AS hr, SUM(sr) AS sr
      FROM (SELECT so_id, 1 AS span, timestamp AS ts, COALESCE(CAST(ham_count AS INTEGER), 0) AS h,
                   COALESCE(CAST(spam_count AS INTEGER), 0) AS s, COALESCE(ham_count != 0, 0) AS hr,
                   COALESCE(spam_count != 0, 0) AS sr
            FROM so_stats WHERE timestamp IS NOT NULL
            UNION ALL
            SELECT so_id, 60, CASE WHEN typeof(timestamp) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60)
                                   ELSE timestamp END,
                   COALESCE(CAST(ham_count AS INTEGER), 0), COALESCE(CAST(spam_count AS INTEGER), 0),
                   COALESCE(ham_count != 0, 0), COALESCE(spam_count != 0, 0)
            FROM (SELECT *, CAST(timestamp AS INTEGER) - (CAST(timestamp AS INTEGER) > timestamp) AS f
                  FROM so_stats WHERE timestamp IS NOT NULL))
      GROUP BY so_id, span, ts)
WHERE true;
