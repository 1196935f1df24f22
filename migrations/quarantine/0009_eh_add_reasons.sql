-- +goose Up
ALTER TABLE eh ADD COLUMN reasons VARCHAR(255) NOT NULL DEFAULT 'not provided';
CREATE INDEX IF NOT EXISTS eh_spam_reasons_idx ON eh (reasons);
