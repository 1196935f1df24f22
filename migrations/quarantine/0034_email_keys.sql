-- +goose Up
-- One row per message and account (a message of two rows of one account has one), with the head's sort keys: an
-- account's page by date, subject or identifier walks its own rows in order instead of sorting every match or
-- walking every message of the quarantine. A row is here exactly when the head and an account row are; triggers
-- keep it so, from any writer, in the writer's own transaction. The columns have no type, so the values are the
-- head's as stored and sort as they do.
CREATE TABLE IF NOT EXISTS email_keys (
    account_name,
    email_id,
    direction,
    received_date,
    subject,
    PRIMARY KEY (account_name, email_id)
) WITHOUT ROWID;

-- Sorted first, so that the rows and the indexes are written in order.
INSERT OR IGNORE INTO email_keys (account_name, email_id, direction, received_date, subject)
SELECT ea.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject
FROM ea INDEXED BY ea_id_idx CROSS JOIN eh ON eh.email_id = ea.email_id
WHERE ea.account_name IS NOT NULL
ORDER BY 1, 2;

-- The direction rides along, so that a page of one direction passes the other's rows in the index alone.
CREATE INDEX IF NOT EXISTS email_keys_rcv_date_idx ON email_keys (account_name, received_date, direction);
CREATE INDEX IF NOT EXISTS email_keys_subject_idx ON email_keys (account_name, subject, direction);

-- An account row: the message gets a row for its account when its head is there.
CREATE TRIGGER IF NOT EXISTS email_keys_ea_insert AFTER INSERT ON ea
WHEN NEW.account_name IS NOT NULL
BEGIN
    INSERT OR REPLACE INTO email_keys (account_name, email_id, direction, received_date, subject)
    SELECT NEW.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject FROM eh
    WHERE eh.email_id = NEW.email_id;
END;

-- The account's last row of the message takes the message's row along.
CREATE TRIGGER IF NOT EXISTS email_keys_ea_delete AFTER DELETE ON ea
WHEN OLD.account_name IS NOT NULL
 AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name)
BEGIN
    DELETE FROM email_keys WHERE account_name = OLD.account_name AND email_id = OLD.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_keys_ea_update AFTER UPDATE OF email_id, account_name ON ea
WHEN OLD.email_id IS NOT NEW.email_id OR OLD.account_name IS NOT NEW.account_name
BEGIN
    DELETE FROM email_keys WHERE account_name = OLD.account_name AND email_id = OLD.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name);
    INSERT OR REPLACE INTO email_keys (account_name, email_id, direction, received_date, subject)
    SELECT NEW.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject FROM eh
    WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL;
END;

-- The head: a row for each of its accounts (a REPLACE of the head comes here too and rewrites them). Its rows are
-- found through its account rows: a row is never here without one.
CREATE TRIGGER IF NOT EXISTS email_keys_eh_insert AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
BEGIN
    INSERT OR REPLACE INTO email_keys (account_name, email_id, direction, received_date, subject)
    SELECT DISTINCT account_name, NEW.email_id, NEW.direction, NEW.received_date, NEW.subject FROM ea
    WHERE email_id = NEW.email_id AND account_name IS NOT NULL;
END;

CREATE TRIGGER IF NOT EXISTS email_keys_eh_delete AFTER DELETE ON eh
BEGIN
    DELETE FROM email_keys WHERE email_id = OLD.email_id
      AND account_name IN (SELECT account_name FROM ea WHERE email_id = OLD.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_keys_eh_update AFTER UPDATE OF email_id, direction, received_date, subject ON eh
BEGIN
    DELETE FROM email_keys WHERE email_id = OLD.email_id
      AND account_name IN (SELECT account_name FROM ea WHERE email_id = OLD.email_id);
    INSERT OR REPLACE INTO email_keys (account_name, email_id, direction, received_date, subject)
    SELECT DISTINCT account_name, NEW.email_id, NEW.direction, NEW.received_date, NEW.subject FROM ea
    WHERE email_id = NEW.email_id AND account_name IS NOT NULL;
END;

-- A REPLACE of a head (INSERT OR REPLACE, REPLACE, UPDATE OR REPLACE of its identifier onto another head's) removes
-- the old head without its delete trigger, so the kept counts would keep it. A BEFORE trigger keeps the head about to
-- be replaced here; the AFTER trigger of the same row takes it out of the counts. A delete trigger that does run
-- (recursive triggers on) drops the kept head first; one whose write was ignored is dropped by the next write of
-- that identifier.
CREATE TABLE IF NOT EXISTS email_counts_replaced (
    email_id,
    direction,
    PRIMARY KEY (email_id)
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_replace_keep BEFORE INSERT ON eh
WHEN EXISTS (SELECT 1 FROM eh WHERE email_id = NEW.email_id)
  OR EXISTS (SELECT 1 FROM email_counts_replaced WHERE email_id = NEW.email_id)
BEGIN
    DELETE FROM email_counts_replaced WHERE email_id = NEW.email_id;
    INSERT INTO email_counts_replaced (email_id, direction) SELECT email_id, direction FROM eh
    WHERE email_id = NEW.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_id_replace_keep BEFORE UPDATE OF email_id ON eh
WHEN OLD.email_id IS NOT NEW.email_id
BEGIN
    DELETE FROM email_counts_replaced WHERE email_id = NEW.email_id;
    INSERT INTO email_counts_replaced (email_id, direction) SELECT email_id, direction FROM eh
    WHERE email_id = NEW.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_replace_apply AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM email_counts_replaced WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, r.direction, -1 FROM email_counts_replaced AS r CROSS JOIN ea
    WHERE r.email_id = NEW.email_id AND ea.email_id = NEW.email_id AND ea.account_name IS NOT NULL
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, r.direction, -1 FROM email_counts_replaced AS r
    WHERE r.email_id = NEW.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    DELETE FROM email_counts_replaced WHERE email_id = NEW.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_id_replace_apply AFTER UPDATE OF email_id ON eh
WHEN EXISTS (SELECT 1 FROM email_counts_replaced WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, r.direction, -1 FROM email_counts_replaced AS r CROSS JOIN ea
    WHERE r.email_id = NEW.email_id AND ea.email_id = NEW.email_id AND ea.account_name IS NOT NULL
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, r.direction, -1 FROM email_counts_replaced AS r
    WHERE r.email_id = NEW.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    DELETE FROM email_counts_replaced WHERE email_id = NEW.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_replace_clear AFTER DELETE ON eh
WHEN EXISTS (SELECT 1 FROM email_counts_replaced WHERE email_id = OLD.email_id)
BEGIN
    DELETE FROM email_counts_replaced WHERE email_id = OLD.email_id;
END;
