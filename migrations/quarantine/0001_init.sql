-- +goose Up
-- message head
CREATE TABLE IF NOT EXISTS eh (
    email_id      VARCHAR(255) PRIMARY KEY,
    received_date INT NOT NULL,
    subject       TEXT,
    size_bytes    INT NOT NULL,
    script_header VARCHAR(255),
    script_domain VARCHAR(255),
    script_path   VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS eh_id_idx ON eh (email_id);
CREATE INDEX IF NOT EXISTS eh_rcv_date_idx ON eh (received_date);

-- envelope sender
CREATE TABLE IF NOT EXISTS es (
    email_id VARCHAR(255),
    sender   VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS es_id_idx ON es (email_id);
CREATE INDEX IF NOT EXISTS es_sender_idx ON es (sender);

-- recipients
CREATE TABLE IF NOT EXISTS er (
    email_id  VARCHAR(255),
    recipient VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS er_id_idx ON er (email_id);
CREATE INDEX IF NOT EXISTS er_rcpt_idx ON er (recipient);

-- owning hosting account
CREATE TABLE IF NOT EXISTS ea (
    email_id     VARCHAR(255),
    account_name VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS ea_id_idx ON ea (email_id);
CREATE INDEX IF NOT EXISTS ea_account_idx ON ea (account_name);

-- attachments
CREATE TABLE IF NOT EXISTS at (
    email_id     VARCHAR(255),
    name         VARCHAR(255),
    content_type VARCHAR(255),
    size         INT
);
CREATE INDEX IF NOT EXISTS at_email_id_idx ON at (email_id);

-- account limits and usage
CREATE TABLE IF NOT EXISTS al (
    account_name VARCHAR(255) PRIMARY KEY,
    limit_bytes  INT NOT NULL,
    used_bytes   INT
);
CREATE INDEX IF NOT EXISTS al_name_idx ON al (account_name);

-- account state: "active" or "blocked"
CREATE TABLE IF NOT EXISTS ast (
    account_name VARCHAR(255),
    state        VARCHAR(10)
);
CREATE INDEX IF NOT EXISTS ast_name_idx ON ast (account_name);
