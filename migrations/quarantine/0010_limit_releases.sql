-- +goose Up
ALTER TABLE al ADD COLUMN releases_limit INT NOT NULL DEFAULT 5;

-- one row per release of an outgoing message by the account itself
CREATE TABLE IF NOT EXISTS releases_stats (
    account_name VARCHAR(255),
    release_time TIMESTAMP DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (account_name) REFERENCES al (account_name) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS releases_stats_account_name ON releases_stats (account_name);
