-- +goose Up
-- Per-object totals of so_stats by hour (floor(t / 3600) * 3600 for a number, t itself otherwise), beside the
-- second and minute buckets of so_stats_buckets and kept by the same triggers with the same rules: no bucket at 0
-- rows, sums saturated at the 64-bit range, deltas while every value is within 2^61, a count again from the rows
-- past that (so_stats_recount rows of span 3600 name hour buckets). A window's raw total then reads its whole hours
-- here, the minutes and seconds of its first partial hour in so_stats_buckets: a bounded number of buckets per
-- object however many minutes of rows it has. A table of its own: an object's hour bucket is one row, and
-- so_stats_buckets keeps what every reader of it expects.
CREATE TABLE IF NOT EXISTS so_stats_hour_buckets (
    so_id     VARCHAR(255) NOT NULL,
    ts        NUMERIC NOT NULL,
    n_rows    INTEGER NOT NULL DEFAULT 0,
    ham_sum   INTEGER NOT NULL DEFAULT 0,
    spam_sum  INTEGER NOT NULL DEFAULT 0,
    ham_rows  INTEGER NOT NULL DEFAULT 0,
    spam_rows INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (so_id, ts)
) WITHOUT ROWID;

-- 0011's change with the hour buckets; the buckets' own recount takes spans 1 and 60 only.
DROP TRIGGER IF EXISTS so_stats_change_apply;
CREATE TRIGGER so_stats_change_apply INSTEAD OF INSERT ON so_stats_change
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

    INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, CASE WHEN typeof(t) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE t END,
           sign, sign * h, sign * s, sign * hr, sign * sr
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
                   COALESCE(NEW.gone_spam != 0, 0) AS sr WHERE NEW.gone_ts IS NOT NULL))
    WHERE COALESCE(CAST(NEW.old_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.old_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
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

    DELETE FROM so_stats_hour_buckets WHERE n_rows <= 0 AND NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
        AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f));
    DELETE FROM so_stats_hour_buckets WHERE n_rows <= 0 AND NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
        AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f));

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
        WHERE NEW.gone_ts IS NOT NULL
        UNION ALL SELECT NEW.old_so_id, 3600, (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))
        WHERE NEW.old_ts IS NOT NULL
        UNION ALL SELECT NEW.new_so_id, 3600, (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))
        WHERE NEW.new_ts IS NOT NULL
        UNION ALL SELECT NEW.gone_so_id, 3600, (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.gone_ts END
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

    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
      AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE NEW.new_ts IS NOT NULL AND so_id = NEW.new_so_id
      AND ts = (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
      AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))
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
                FROM so_stats_recount r CROSS JOIN so_stats x ON x.so_id = r.so_id AND x.timestamp = r.ts
                WHERE r.span = 1 OR (r.span = 60 AND typeof(r.ts) NOT IN ('integer', 'real'))
                UNION ALL
                SELECT r.so_id, r.span, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0),
                       COALESCE(CAST(x.spam_count AS INTEGER), 0), COALESCE(x.ham_count != 0, 0),
                       COALESCE(x.spam_count != 0, 0)
                FROM so_stats_recount r CROSS JOIN so_stats x
                  ON x.so_id = r.so_id AND x.timestamp >= r.ts AND x.timestamp < r.ts + 60
                WHERE r.span = 60 AND typeof(r.ts) IN ('integer', 'real'))
          GROUP BY so_id, span, ts)
    WHERE true;
    DELETE FROM so_stats_hour_buckets WHERE (so_id, ts) IN (SELECT so_id, ts FROM so_stats_recount WHERE span = 3600);
    INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, ts, n,
           CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
           CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
           hr, sr
    FROM (SELECT so_id, ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl, SUM(s >> 32) AS sh,
                 SUM(s & 4294967295) AS sl, SUM(hr) AS hr, SUM(sr) AS sr
          FROM (SELECT r.so_id, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0) AS h,
                       COALESCE(CAST(x.spam_count AS INTEGER), 0) AS s, COALESCE(x.ham_count != 0, 0) AS hr,
                       COALESCE(x.spam_count != 0, 0) AS sr
                FROM so_stats_recount r CROSS JOIN so_stats x ON x.so_id = r.so_id AND x.timestamp = r.ts
                WHERE r.span = 3600 AND typeof(r.ts) NOT IN ('integer', 'real')
                UNION ALL
                SELECT r.so_id, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0),
                       COALESCE(CAST(x.spam_count AS INTEGER), 0), COALESCE(x.ham_count != 0, 0),
                       COALESCE(x.spam_count != 0, 0)
                FROM so_stats_recount r CROSS JOIN so_stats x
                  ON x.so_id = r.so_id AND x.timestamp >= r.ts AND x.timestamp < r.ts + 3600
                WHERE r.span = 3600 AND typeof(r.ts) IN ('integer', 'real'))
          GROUP BY so_id, ts)
    WHERE true;
    DELETE FROM so_stats_recount WHERE true;
END;

-- 0010's fast path with the hour bucket.
DROP TRIGGER IF EXISTS so_stats_buckets_insert;
CREATE TRIGGER so_stats_buckets_insert AFTER INSERT ON so_stats
BEGIN
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, 1, NEW.timestamp, 1, NEW.ham_count, NEW.spam_count, NEW.ham_count != 0, NEW.spam_count != 0
    WHERE typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id)
    UNION ALL
    SELECT NEW.so_id, 60, NEW.timestamp - (((NEW.timestamp % 60) + 60) % 60), 1, NEW.ham_count, NEW.spam_count,
           NEW.ham_count != 0, NEW.spam_count != 0
    WHERE typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id)
    ON CONFLICT (so_id, span, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;
    INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, NEW.timestamp - (((NEW.timestamp % 3600) + 3600) % 3600), 1, NEW.ham_count, NEW.spam_count,
           NEW.ham_count != 0, NEW.spam_count != 0
    WHERE typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id)
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE so_id = NEW.so_id
        AND ((span = 1 AND ts = NEW.timestamp) OR (span = 60 AND ts = NEW.timestamp - (((NEW.timestamp % 60) + 60) % 60)))
        AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
        AND typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id);
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE so_id = NEW.so_id AND ts = NEW.timestamp - (((NEW.timestamp % 3600) + 3600) % 3600)
        AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
        AND typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id);
    INSERT INTO so_stats_change SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL
    WHERE EXISTS (SELECT 1 FROM so_stats_recount);
    INSERT INTO so_stats_change
    SELECT NULL, NULL, NULL, NULL, NEW.so_id, NEW.timestamp, NEW.ham_count, NEW.spam_count,
           p.so_id, p.ts, p.ham_count, p.spam_count
    FROM (SELECT 1) LEFT JOIN so_stats_replaced p ON p.id = NEW.id
    WHERE NOT (typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND p.id IS NULL);
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
END;

-- The hour buckets of the rows already there.
DELETE FROM so_stats_hour_buckets;
INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
SELECT so_id, ts, n,
       CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
       CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
            WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
            ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
       hr, sr
FROM (SELECT so_id, ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl, SUM(s >> 32) AS sh,
             SUM(s & 4294967295) AS sl, SUM(hr) AS hr, SUM(sr) AS sr
      FROM (SELECT so_id, CASE WHEN typeof(timestamp) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600)
                               ELSE timestamp END AS ts,
                   COALESCE(CAST(ham_count AS INTEGER), 0) AS h, COALESCE(CAST(spam_count AS INTEGER), 0) AS s,
                   COALESCE(ham_count != 0, 0) AS hr, COALESCE(spam_count != 0, 0) AS sr
            FROM (SELECT *, CAST(timestamp AS INTEGER) - (CAST(timestamp AS INTEGER) > timestamp) AS f
                  FROM so_stats WHERE timestamp IS NOT NULL))
      GROUP BY so_id, ts)
WHERE true;

-- The lower levels of the view keep the objects of a page's accounts whose name contains a text: with the name in
-- the index on account_id that is one contiguous read, not a table lookup per object. Each replaces the index on
-- account_id alone, which it serves as well.
CREATE INDEX IF NOT EXISTS so_domains_acc_id_name_idx ON so_domains (account_id, domain_name);
DROP INDEX IF EXISTS so_domains_acc_id_idx;
CREATE INDEX IF NOT EXISTS so_emails_acc_id_email_idx ON so_sender_emails (account_id, sender_email);
DROP INDEX IF EXISTS so_emails_acc_id_idx;
CREATE INDEX IF NOT EXISTS so_scripts_acc_id_name_idx ON so_scripts (account_id, script_name);
DROP INDEX IF EXISTS so_scripts_acc_id_idx;
