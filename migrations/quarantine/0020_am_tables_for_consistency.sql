-- +goose Up
-- Older installations kept the activity-monitor tables here. Create whatever is missing (without
-- indexes) so that the next migration, which moves them to the activity-monitor database, runs
-- on every installation.
CREATE TABLE IF NOT EXISTS main.so_accounts (
    id           VARCHAR(255) PRIMARY KEY,
    account_name VARCHAR(255) UNIQUE,
    limits       INTEGER DEFAULT -1
);

CREATE TABLE IF NOT EXISTS main.so_domains (
    id          VARCHAR(255) PRIMARY KEY,
    account_id  VARCHAR(255),
    domain_name VARCHAR(255) UNIQUE,
    limits      INTEGER DEFAULT -1
);

CREATE TABLE IF NOT EXISTS main.so_sender_emails (
    id           VARCHAR(255) PRIMARY KEY,
    account_id   VARCHAR(255),
    domain_id    VARCHAR(255),
    sender_email VARCHAR(255) UNIQUE,
    limits       INTEGER DEFAULT -1
);

CREATE TABLE IF NOT EXISTS main.so_scripts (
    id          VARCHAR(255) PRIMARY KEY,
    account_id  VARCHAR(255),
    script_name VARCHAR(255),
    limits      INTEGER DEFAULT -1,
    UNIQUE (script_name, account_id)
);

CREATE TABLE IF NOT EXISTS main.so_stats (
    id         INTEGER PRIMARY KEY,
    so_id      VARCHAR(255) NOT NULL,
    timestamp  TIMESTAMP DEFAULT (strftime('%s', 'now')),
    ham_count  INTEGER DEFAULT 0,
    spam_count INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS main.so_server_settings (
    id                 INTEGER PRIMARY KEY,
    updated            TIMESTAMP DEFAULT (strftime('%s', 'now')),
    account_limit      INTEGER,
    domain_limit       INTEGER,
    sender_email_limit INTEGER,
    script_limit       INTEGER,
    limit_mode         INTEGER DEFAULT 1
);
INSERT OR IGNORE INTO main.so_server_settings (id, account_limit, domain_limit, sender_email_limit, script_limit, limit_mode)
VALUES (0, 0, 0, 0, 0, 1);

CREATE TABLE IF NOT EXISTS main.so_rate_limited (
    so_id     VARCHAR(255) NOT NULL UNIQUE,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS main.so_white_black_list (
    id              INTEGER PRIMARY KEY,
    so_type         VARCHAR(32) CHECK (so_type IN ('account', 'domain', 'script', 'sender_email')),
    so_name         VARCHAR(255) NOT NULL,
    expiration_date TIMESTAMP DEFAULT (strftime('%s', '2030-01-01 00:00:00')),
    list_type       INTEGER NOT NULL CHECK (list_type IN (1, 2))
);

CREATE TABLE IF NOT EXISTS main.so_accounts_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

CREATE TABLE IF NOT EXISTS main.so_domains_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

CREATE TABLE IF NOT EXISTS main.so_sender_emails_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

CREATE TABLE IF NOT EXISTS main.so_scripts_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

CREATE TABLE IF NOT EXISTS main.so_accounts_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

CREATE TABLE IF NOT EXISTS main.so_domains_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

CREATE TABLE IF NOT EXISTS main.so_sender_emails_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

CREATE TABLE IF NOT EXISTS main.so_scripts_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);
