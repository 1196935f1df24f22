-- +goose Up
-- one-off actions carried out, by name
CREATE TABLE IF NOT EXISTS so_sync (
    id          INT PRIMARY KEY,
    action_name VARCHAR(255) UNIQUE,
    timestamp   TIMESTAMP DEFAULT (strftime('%s', 'now'))
);
