-- +goose Up
-- Pages ordered by subject walk this index instead of sorting every match.
CREATE INDEX IF NOT EXISTS eh_subject_idx ON eh (subject);
