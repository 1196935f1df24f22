-- +goose Up
ALTER TABLE al ADD COLUMN incoming_filtration_enabled INT NOT NULL DEFAULT -1;

-- widen the check of account_default_settings: SQLite cannot alter a check, so rebuild the table
CREATE TABLE account_default_settings_new (
    setting   VARCHAR(255) CHECK (setting IN ('limit_bytes', 'releases_limit', 'incoming_filtration_enabled')) UNIQUE NOT NULL,
    int_value INTEGER NOT NULL,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now'))
);
INSERT INTO account_default_settings_new (setting, int_value, timestamp)
SELECT setting, int_value, timestamp FROM account_default_settings;
DROP TABLE account_default_settings;
ALTER TABLE account_default_settings_new RENAME TO account_default_settings;

INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('incoming_filtration_enabled', 0);
