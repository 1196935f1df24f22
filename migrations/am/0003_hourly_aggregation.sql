-- +goose Up
CREATE TABLE IF NOT EXISTS so_accounts_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);
CREATE INDEX IF NOT EXISTS so_accounts_stat_hourly_id ON so_accounts_stat_hourly (id);

CREATE TABLE IF NOT EXISTS so_domains_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);
CREATE INDEX IF NOT EXISTS so_domains_stat_hourly_id ON so_domains_stat_hourly (id);

CREATE TABLE IF NOT EXISTS so_sender_emails_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);
CREATE INDEX IF NOT EXISTS so_sender_emails_stat_hourly_id ON so_sender_emails_stat_hourly (id);

CREATE TABLE IF NOT EXISTS so_scripts_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);
CREATE INDEX IF NOT EXISTS so_scripts_stat_hourly_id ON so_scripts_stat_hourly (id);
