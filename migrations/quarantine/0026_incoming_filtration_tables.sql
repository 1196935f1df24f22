-- +goose Up
ALTER TABLE eh ADD COLUMN direction INT NOT NULL DEFAULT 0 CHECK (direction >= 0 AND direction <= 2);
-- every message held until now is outgoing
UPDATE eh SET direction = 1;

ALTER TABLE al RENAME COLUMN used_bytes TO used_bytes_out;
ALTER TABLE al ADD COLUMN used_bytes_in INT NOT NULL DEFAULT 0;
