-- +goose Up
-- The view's totals read an object's hourly and daily rows of the window by (id, time) range: with the counters
-- in the index that is one contiguous read, not a table lookup per row. Each replaces the index on id alone,
-- which it serves as well.
CREATE INDEX IF NOT EXISTS so_accounts_stat_daily_id_day_cover_idx ON so_accounts_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_accounts_stat_daily_id;
CREATE INDEX IF NOT EXISTS so_accounts_stat_hourly_id_datetime_cover_idx ON so_accounts_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_accounts_stat_hourly_id;
CREATE INDEX IF NOT EXISTS so_domains_stat_daily_id_day_cover_idx ON so_domains_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_domains_stat_daily_id;
CREATE INDEX IF NOT EXISTS so_domains_stat_hourly_id_datetime_cover_idx ON so_domains_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_domains_stat_hourly_id;
CREATE INDEX IF NOT EXISTS so_sender_emails_stat_daily_id_day_cover_idx ON so_sender_emails_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_sender_emails_stat_daily_id;
CREATE INDEX IF NOT EXISTS so_sender_emails_stat_hourly_id_datetime_cover_idx ON so_sender_emails_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_sender_emails_stat_hourly_id;
CREATE INDEX IF NOT EXISTS so_scripts_stat_daily_id_day_cover_idx ON so_scripts_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_scripts_stat_daily_id;
CREATE INDEX IF NOT EXISTS so_scripts_stat_hourly_id_datetime_cover_idx ON so_scripts_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);
DROP INDEX IF EXISTS so_scripts_stat_hourly_id;
