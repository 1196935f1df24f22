-- +goose Up
-- Move the activity-monitor tables of older installations into the activity-monitor database,
-- attached as amDB while this runs. Rows already there win.

-- Renumber so_stats: older tables may lack the id column.
CREATE TABLE main.so_stats_id (
    id         INTEGER PRIMARY KEY,
    so_id      VARCHAR(255) NOT NULL,
    timestamp  TIMESTAMP DEFAULT (strftime('%s', 'now')),
    ham_count  INTEGER DEFAULT 0,
    spam_count INTEGER DEFAULT 0
);
INSERT INTO main.so_stats_id (timestamp, so_id, ham_count, spam_count)
SELECT timestamp, so_id, ham_count, spam_count FROM main.so_stats;

-- Dropping the local so_stats takes its indexes along, so the unqualified DROP INDEX below
-- reaches the activity-monitor database and removes its timestamp index there. IF EXISTS: a new
-- quarantine file beside an activity-monitor file that lost the index long ago.
DROP TABLE so_stats;
DROP INDEX IF EXISTS so_stat_ts_idx;

ALTER TABLE main.so_stats_id RENAME TO so_stats;
CREATE INDEX main.so_stat_ts_idx ON so_stats (timestamp);
CREATE INDEX main.so_stat_so_id_idx ON so_stats (so_id);

INSERT OR IGNORE INTO amDB.so_accounts (id, account_name, limits)
SELECT id, account_name, limits FROM main.so_accounts;
INSERT OR IGNORE INTO amDB.so_domains (id, account_id, domain_name, limits)
SELECT id, account_id, domain_name, limits FROM main.so_domains;
INSERT OR IGNORE INTO amDB.so_sender_emails (id, account_id, domain_id, sender_email, limits)
SELECT id, account_id, domain_id, sender_email, limits FROM main.so_sender_emails;
INSERT OR IGNORE INTO amDB.so_scripts (id, account_id, script_name, limits)
SELECT id, account_id, script_name, limits FROM main.so_scripts;
INSERT OR IGNORE INTO amDB.so_stats (id, so_id, timestamp, ham_count, spam_count)
SELECT id, so_id, timestamp, ham_count, spam_count FROM main.so_stats;
INSERT OR IGNORE INTO amDB.so_server_settings (id, updated, account_limit, domain_limit, sender_email_limit, script_limit, limit_mode)
SELECT id, updated, account_limit, domain_limit, sender_email_limit, script_limit, limit_mode FROM main.so_server_settings;
INSERT OR IGNORE INTO amDB.so_rate_limited (so_id, timestamp)
SELECT so_id, timestamp FROM main.so_rate_limited;
INSERT OR IGNORE INTO amDB.so_white_black_list (id, so_type, so_name, expiration_date, list_type)
SELECT id, so_type, so_name, expiration_date, list_type FROM main.so_white_black_list;
INSERT OR IGNORE INTO amDB.so_accounts_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_accounts_stat_daily;
INSERT OR IGNORE INTO amDB.so_domains_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_domains_stat_daily;
INSERT OR IGNORE INTO amDB.so_sender_emails_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_sender_emails_stat_daily;
INSERT OR IGNORE INTO amDB.so_scripts_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_scripts_stat_daily;
INSERT OR IGNORE INTO amDB.so_accounts_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_accounts_stat_hourly;
INSERT OR IGNORE INTO amDB.so_domains_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_domains_stat_hourly;
INSERT OR IGNORE INTO amDB.so_sender_emails_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_sender_emails_stat_hourly;
INSERT OR IGNORE INTO amDB.so_scripts_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients)
SELECT id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients FROM main.so_scripts_stat_hourly;

DROP TABLE main.so_accounts;
DROP TABLE main.so_domains;
DROP TABLE main.so_sender_emails;
DROP TABLE main.so_scripts;
DROP TABLE main.so_stats;
DROP TABLE main.so_server_settings;
DROP TABLE main.so_rate_limited;
DROP TABLE main.so_white_black_list;
DROP TABLE main.so_accounts_stat_daily;
DROP TABLE main.so_domains_stat_daily;
DROP TABLE main.so_sender_emails_stat_daily;
DROP TABLE main.so_scripts_stat_daily;
DROP TABLE main.so_accounts_stat_hourly;
DROP TABLE main.so_domains_stat_hourly;
DROP TABLE main.so_sender_emails_stat_hourly;
DROP TABLE main.so_scripts_stat_hourly;
