-- +goose Up
-- The recent and last-hour counts of an object read only this index, never the table rows.
CREATE INDEX IF NOT EXISTS so_stats_so_id_ts_cover_idx ON so_stats (so_id, timestamp, ham_count, spam_count);
