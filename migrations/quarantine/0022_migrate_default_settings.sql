-- +goose Up
-- server-wide defaults of the account settings
CREATE TABLE IF NOT EXISTS account_default_settings (
    setting   VARCHAR(255) CHECK (setting IN ('limit_bytes', 'releases_limit')) UNIQUE NOT NULL,
    int_value INTEGER NOT NULL,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now'))
);
INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('limit_bytes', 104857600);
INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('releases_limit', 5);

-- accounts that carried the old built-in values follow the server defaults from now on
UPDATE al SET limit_bytes = -1 WHERE limit_bytes = 104857600;
UPDATE al SET releases_limit = -1 WHERE releases_limit = 5;
