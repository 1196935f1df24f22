-- +goose Up
-- The daily statistics read a range of created_at, over all accounts or of one; the indexes carry every column
-- they read.
CREATE INDEX IF NOT EXISTS incoming_statistics_created_at_idx
    ON incoming_statistics (created_at, account_name, domain_name, reject, no_action);
CREATE INDEX IF NOT EXISTS incoming_statistics_account_created_at_idx
    ON incoming_statistics (account_name, created_at, domain_name, reject, no_action);
