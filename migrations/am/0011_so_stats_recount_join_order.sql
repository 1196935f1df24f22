-- +goose Up
-- The recount of so_stats_change_apply walks so_stats_recount (empty but for a change past 2^61) and finds each
-- bucket's rows by (so_id, timestamp). The planner chose that order only while neither table had statistics:
-- once ANALYZE (PRAGMA optimize) gave so_stats its row count and the empty helper none, it took so_stats_recount
-- for the larger table and scanned all of so_stats for every UPDATE and DELETE of a raw row. CROSS JOIN keeps the
-- helper outside whatever the statistics say; statistics rows of our own for the helper would not survive the
-- next ANALYZE, which drops an empty table's rows. The rest of the trigger is 0008's.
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
                FROM so_stats_recount r CROSS JOIN so_stats x ON x.so_id = r.so_id AND x.timestamp = r.ts
                WHERE r.span = 1 OR typeof(r.ts) NOT IN ('integer', 'real')
                UNION ALL
                SELECT r.so_id, r.span, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0),
                       COALESCE(CAST(x.spam_count AS INTEGER), 0), COALESCE(x.ham_count != 0, 0),
                       COALESCE(x.spam_count != 0, 0)
                FROM so_stats_recount r CROSS JOIN so_stats x
                  ON x.so_id = r.so_id AND x.timestamp >= r.ts AND x.timestamp < r.ts + 60
                WHERE r.span = 60 AND typeof(r.ts) IN ('integer', 'real'))
          GROUP BY so_id, span, ts)
    WHERE true;
    DELETE FROM so_stats_recount WHERE true;
END;
