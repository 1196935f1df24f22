-- +goose Up
-- sending script of a message, at most one row per message
CREATE TABLE IF NOT EXISTS script_info (
    email_id      VARCHAR(255) PRIMARY KEY,
    script_header VARCHAR(255),
    script_domain VARCHAR(255),
    script_path   VARCHAR(255),
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);

-- every message held now gets a row, empty script values included
INSERT OR IGNORE INTO script_info (email_id, script_header, script_domain, script_path)
SELECT email_id, script_header, script_domain, script_path FROM eh;

ALTER TABLE eh DROP COLUMN script_header;
ALTER TABLE eh DROP COLUMN script_domain;
ALTER TABLE eh DROP COLUMN script_path;
