-- +goose Up
-- The second and minute buckets of 0006 in one table, keyed (so_id, span, ts): span 1 is the bucket of one
-- timestamp value, span 60 its minute. An object's two buckets of a new row mostly share one page, so a commit
-- writes one bucket page per object where it wrote two. The index on so_id alone goes too: the covering index
-- (so_id, timestamp, ham_count, spam_count) serves every lookup by so_id, and each insert paid for both.
-- Columns and rules as in 0006: a timestamp that is not a number is its own minute; no bucket is left at 0 rows.
CREATE TABLE IF NOT EXISTS so_stats_buckets (
    so_id     VARCHAR(255) NOT NULL,
    span      INTEGER NOT NULL,
    ts        NUMERIC NOT NULL,
    n_rows    INTEGER NOT NULL DEFAULT 0,
    ham_sum   INTEGER NOT NULL DEFAULT 0,
    spam_sum  INTEGER NOT NULL DEFAULT 0,
    ham_rows  INTEGER NOT NULL DEFAULT 0,
    spam_rows INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (so_id, span, ts)
) WITHOUT ROWID;

-- The triggers of so_stats stay; only what a change does is new.
DROP TRIGGER IF EXISTS so_stats_bucket_change_apply;
CREATE TRIGGER so_stats_bucket_change_apply INSTEAD OF INSERT ON so_stats_bucket_change
WHEN NEW.ts IS NOT NULL
BEGIN
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, b.span, b.ts, NEW.sign, NEW.sign * COALESCE(NEW.ham_count, 0),
           NEW.sign * COALESCE(NEW.spam_count, 0), NEW.sign * COALESCE(NEW.ham_count != 0, 0),
           NEW.sign * COALESCE(NEW.spam_count != 0, 0)
    FROM (SELECT 1 AS span, NEW.ts AS ts UNION ALL
          SELECT 60, CASE WHEN typeof(NEW.ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.ts END
          FROM (SELECT CAST(NEW.ts AS INTEGER) - (CAST(NEW.ts AS INTEGER) > NEW.ts) AS f)) AS b
    WHERE true
    ON CONFLICT (so_id, span, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = ham_sum + excluded.ham_sum, spam_sum = spam_sum + excluded.spam_sum,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;
    DELETE FROM so_stats_buckets WHERE NEW.sign < 0 AND so_id = NEW.so_id AND span = 1 AND ts = NEW.ts
        AND n_rows <= 0;
    DELETE FROM so_stats_buckets WHERE NEW.sign < 0 AND so_id = NEW.so_id AND span = 60 AND n_rows <= 0
        AND ts = (SELECT CASE WHEN typeof(NEW.ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.ts END
                  FROM (SELECT CAST(NEW.ts AS INTEGER) - (CAST(NEW.ts AS INTEGER) > NEW.ts) AS f));
END;

-- The buckets already there.
INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, 1, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows FROM so_stats_by_second
UNION ALL
SELECT so_id, 60, minute, n_rows, ham_sum, spam_sum, ham_rows, spam_rows FROM so_stats_by_minute;

DROP TABLE IF EXISTS so_stats_by_second;
DROP TABLE IF EXISTS so_stats_by_minute;
DROP INDEX IF EXISTS so_stat_so_id_idx;
