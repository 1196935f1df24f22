-- +goose Up
-- eh_id_idx repeats the index of the head's primary key (email_id is unique): every store and every deletion wrote
-- both, at a random place each. The primary key's own index serves every lookup and walk that used it.
DROP INDEX IF EXISTS eh_id_idx;
