-- +goose Up
-- the spam filter's per-account incoming-filtration counters
CREATE TABLE IF NOT EXISTS incoming_statistics (
    id           SERIAL PRIMARY KEY,
    account_name VARCHAR(255) NOT NULL,
    domain_name  VARCHAR(255) NOT NULL,
    reject       INT NOT NULL,
    no_action    INT NOT NULL,
    created_at   TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
