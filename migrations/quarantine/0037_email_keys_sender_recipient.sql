-- +goose Up
-- An account's page by sender or recipient sorts the account's kept keys without reading the other tables. A
-- listing sorts a message by its first sender row and its first recipient row (the least rowid: the rows are reached
-- through their identifier index), and messages of one key by their first row of the account (the listing walks the
-- account's rows). Each message's row here keeps the three, and `complete` says whether the message has a sender row
-- and a recipient row at all (one without either is never listed). No index: a store would write two more pages at
-- random places for it. VACUUM keeps rowids (SQLite copies them), so the kept rowids stay the rows' own. Triggers on
-- es and er keep the values from any writer; those on eh and ea that write the row fill them.
ALTER TABLE email_keys ADD COLUMN sender;
ALTER TABLE email_keys ADD COLUMN recipient;
ALTER TABLE email_keys ADD COLUMN complete;
ALTER TABLE email_keys ADD COLUMN account_row;

-- Each table's first rows, read in rowid order into memory (one pass over each table instead of a probe of each
-- index a message: at a million messages about 20 s instead of 90).
CREATE TEMP TABLE email_keys_first_es (email_id PRIMARY KEY, sender) WITHOUT ROWID;
INSERT OR IGNORE INTO email_keys_first_es (email_id, sender) SELECT email_id, sender FROM es ORDER BY rowid;
CREATE TEMP TABLE email_keys_first_er (email_id PRIMARY KEY, recipient) WITHOUT ROWID;
INSERT OR IGNORE INTO email_keys_first_er (email_id, recipient) SELECT email_id, recipient FROM er ORDER BY rowid;
CREATE TEMP TABLE email_keys_first_ea (account_name, email_id, r, PRIMARY KEY (account_name, email_id)) WITHOUT ROWID;
INSERT OR IGNORE INTO email_keys_first_ea (account_name, email_id, r)
SELECT account_name, email_id, rowid FROM ea WHERE account_name IS NOT NULL ORDER BY rowid;

UPDATE email_keys SET
    sender = (SELECT f.sender FROM email_keys_first_es AS f WHERE f.email_id = email_keys.email_id),
    recipient = (SELECT f.recipient FROM email_keys_first_er AS f WHERE f.email_id = email_keys.email_id),
    complete = EXISTS (SELECT 1 FROM email_keys_first_es AS f WHERE f.email_id = email_keys.email_id)
        AND EXISTS (SELECT 1 FROM email_keys_first_er AS f WHERE f.email_id = email_keys.email_id),
    account_row = (SELECT f.r FROM email_keys_first_ea AS f
                   WHERE f.account_name = email_keys.account_name AND f.email_id = email_keys.email_id);

DROP TABLE email_keys_first_es;
DROP TABLE email_keys_first_er;
DROP TABLE email_keys_first_ea;

DROP TRIGGER IF EXISTS email_keys_ea_insert;
DROP TRIGGER IF EXISTS email_keys_ea_delete;
DROP TRIGGER IF EXISTS email_keys_ea_update;
DROP TRIGGER IF EXISTS email_keys_eh_insert;
DROP TRIGGER IF EXISTS email_keys_eh_update;

-- A store writes the account row last: this is where its row is made, the other tables' rows all there.
CREATE TRIGGER email_keys_ea_insert AFTER INSERT ON ea
WHEN NEW.account_name IS NOT NULL
BEGIN
    INSERT OR REPLACE INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT NEW.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        (SELECT MIN(rowid) FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.account_name)
    FROM eh WHERE eh.email_id = NEW.email_id;
END;

-- The account's last row of the message takes the message's row along; another keeps it, as the first row now.
-- A deletion takes the head, and with it the kept rows, first.
CREATE TRIGGER email_keys_ea_delete AFTER DELETE ON ea
WHEN OLD.account_name IS NOT NULL AND EXISTS (SELECT 1 FROM eh WHERE email_id = OLD.email_id)
BEGIN
    DELETE FROM email_keys WHERE account_name = OLD.account_name AND email_id = OLD.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name);
    UPDATE email_keys
    SET account_row = (SELECT MIN(rowid) FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name)
    WHERE account_name = OLD.account_name AND email_id = OLD.email_id AND account_row IS OLD.rowid;
END;

-- Any column: a new rowid can make another row the account's first.
CREATE TRIGGER email_keys_ea_update AFTER UPDATE ON ea
WHEN OLD.email_id IS NOT NEW.email_id OR OLD.account_name IS NOT NEW.account_name OR OLD.rowid IS NOT NEW.rowid
BEGIN
    DELETE FROM email_keys WHERE account_name = OLD.account_name AND email_id = OLD.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name);
    UPDATE email_keys
    SET account_row = (SELECT MIN(rowid) FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name)
    WHERE account_name = OLD.account_name AND email_id = OLD.email_id;
    INSERT OR REPLACE INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT NEW.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        (SELECT MIN(rowid) FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.account_name)
    FROM eh WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL;
END;

CREATE TRIGGER email_keys_eh_insert AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
BEGIN
    INSERT OR REPLACE INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT account_name, NEW.email_id, NEW.direction, NEW.received_date, NEW.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        MIN(rowid)
    FROM ea WHERE email_id = NEW.email_id AND account_name IS NOT NULL GROUP BY account_name;
END;

CREATE TRIGGER email_keys_eh_update AFTER UPDATE OF email_id, direction, received_date, subject ON eh
BEGIN
    DELETE FROM email_keys WHERE email_id = OLD.email_id
      AND account_name IN (SELECT account_name FROM ea WHERE email_id = OLD.email_id);
    INSERT OR REPLACE INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT account_name, NEW.email_id, NEW.direction, NEW.received_date, NEW.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        MIN(rowid)
    FROM ea WHERE email_id = NEW.email_id AND account_name IS NOT NULL GROUP BY account_name;
END;

-- A message's sender, recipient and completeness taken again, in each of its kept rows.
CREATE VIEW email_keys_refresh AS SELECT email_id FROM email_keys WHERE 0;

CREATE TRIGGER email_keys_refresh_apply INSTEAD OF INSERT ON email_keys_refresh
BEGIN
    UPDATE email_keys SET
        sender = (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        recipient = (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        complete = EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
    WHERE email_id = NEW.email_id AND account_name IN (SELECT account_name FROM ea WHERE email_id = NEW.email_id);
END;

-- A message's kept rows are there only while its head and an account row are. A store writes the sender and
-- recipient rows before the account row and a deletion takes the head first, so on both paths these do nothing.
-- An update of any column (a value, an identifier, a rowid) can change which row is the first.
CREATE TRIGGER email_keys_es_insert AFTER INSERT ON es
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (NEW.email_id);
END;

CREATE TRIGGER email_keys_es_delete AFTER DELETE ON es
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
END;

CREATE TRIGGER email_keys_es_update AFTER UPDATE ON es
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
    INSERT INTO email_keys_refresh (email_id) SELECT NEW.email_id WHERE NEW.email_id IS NOT OLD.email_id;
END;

CREATE TRIGGER email_keys_er_insert AFTER INSERT ON er
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (NEW.email_id);
END;

CREATE TRIGGER email_keys_er_delete AFTER DELETE ON er
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
END;

CREATE TRIGGER email_keys_er_update AFTER UPDATE ON er
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
    INSERT INTO email_keys_refresh (email_id) SELECT NEW.email_id WHERE NEW.email_id IS NOT OLD.email_id;
END;
