-- +goose Up
-- A new row of so_stats that replaces nothing, with integer counts and timestamp within 2^61 (every verdict's
-- row), goes straight into its two buckets: the upsert so_stats_change_apply does for it, with the same arithmetic,
-- then the same recount of a bucket that this took past 2^61 (so_stats_change_apply of a change without rows does
-- only that). Every other row takes so_stats_change as before. Which path a row takes depends only on the row and
-- so_stats_replaced, which neither path changes before the other's turn, so exactly one applies.
DROP TRIGGER IF EXISTS so_stats_buckets_insert;
CREATE TRIGGER IF NOT EXISTS so_stats_buckets_insert AFTER INSERT ON so_stats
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
