-- +goose Up
-- A REPLACE removes the rows that the new one clashes with without their delete triggers (unless the connection set
-- recursive_triggers), so the kept counts and keys would keep them. es, er and ea have no key but the rowid, and a
-- head's rowid is a key beside its identifier (a clash on the identifier is kept in email_counts_replaced, 0034): an
-- operator's INSERT OR REPLACE or REPLACE with a rowid, or UPDATE OR REPLACE ... SET rowid, removes the row there.
-- * A BEFORE trigger keeps the row at the new rowid here (a head only when it is another message than the new
--   row's); the AFTER trigger of the same row takes it out of the kept tables through email_rows_gone and empties
--   this table. A row whose write was ignored or failed leaves its row here, and the next BEFORE trigger of that
--   table drops it; a delete trigger that does run (recursive triggers on) drops it first.
-- * The counts are moved as the row's delete triggers would have moved them after its own removal: the rows the
--   AFTER trigger sees, less the new row, plus the updated row's old self. The keys are taken again from the rows
--   as they are now. A store gives no rowid: its BEFORE triggers find nothing and do nothing else.
CREATE TABLE IF NOT EXISTS email_rows_replaced (
    tbl       TEXT NOT NULL,
    rid       INTEGER NOT NULL,
    email_id,
    value,
    direction,
    PRIMARY KEY (tbl, rid)
) WITHOUT ROWID;

-- One removed row of `tbl` ('eh', 'es', 'er' or 'ea'; value: its sender, recipient or account, direction: a head's):
-- last_row when no other row of the message is left in its table, last_of_account when none of its account (ea).
CREATE VIEW IF NOT EXISTS email_rows_gone AS
SELECT tbl, email_id, value, direction, 0 AS last_row, 0 AS last_of_account FROM email_rows_replaced WHERE 0;

CREATE TRIGGER IF NOT EXISTS email_rows_gone_apply INSTEAD OF INSERT ON email_rows_gone
BEGIN
    -- A head: its message counted for each of its accounts when it had a sender and a recipient row.
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, NEW.direction, -1 FROM ea
    WHERE NEW.tbl = 'eh' AND email_id = NEW.email_id AND account_name IS NOT NULL
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, NEW.direction, -1
    WHERE NEW.tbl = 'eh' AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    DELETE FROM email_keys WHERE NEW.tbl = 'eh' AND email_id = NEW.email_id
      AND account_name IN (SELECT account_name FROM ea WHERE email_id = NEW.email_id);

    -- A sender or recipient row: the message stops counting with its last one, when it has a row of the other.
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, -1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE NEW.tbl IN ('es', 'er') AND NEW.last_row AND eh.email_id = NEW.email_id AND ea.account_name IS NOT NULL
      AND CASE NEW.tbl WHEN 'es' THEN EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
                       ELSE EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id) END;
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE NEW.tbl IN ('es', 'er') AND NEW.last_row AND eh.email_id = NEW.email_id
      AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND CASE NEW.tbl WHEN 'es' THEN EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
                       ELSE EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id) END;
    INSERT INTO email_keys_refresh (email_id) SELECT NEW.email_id WHERE NEW.tbl IN ('es', 'er');

    -- An account row: the account stops counting the message with its last row of the account, the server with the
    -- message's last account row; its kept row goes with the account's last row or takes the first one left.
    INSERT INTO email_counts_change
    SELECT NEW.value, eh.direction, -1 FROM eh
    WHERE NEW.tbl = 'ea' AND NEW.last_of_account AND NEW.value IS NOT NULL AND eh.email_id = NEW.email_id
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE NEW.tbl = 'ea' AND NEW.last_row AND eh.email_id = NEW.email_id
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    DELETE FROM email_keys WHERE NEW.tbl = 'ea' AND account_name = NEW.value AND email_id = NEW.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.value);
    UPDATE email_keys
    SET account_row = (SELECT MIN(rowid) FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.value)
    WHERE NEW.tbl = 'ea' AND account_name = NEW.value AND email_id = NEW.email_id;
END;

-- The head.
CREATE TRIGGER IF NOT EXISTS email_rows_eh_replace_keep BEFORE INSERT ON eh
WHEN EXISTS (SELECT 1 FROM eh WHERE rowid = NEW.rowid AND email_id IS NOT NEW.email_id)
  OR EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, direction)
    SELECT 'eh', rowid, email_id, direction FROM eh WHERE rowid = NEW.rowid AND email_id IS NOT NEW.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_eh_move_keep BEFORE UPDATE ON eh
WHEN NEW.rowid IS NOT OLD.rowid OR EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, direction)
    SELECT 'eh', rowid, email_id, direction FROM eh
    WHERE rowid = NEW.rowid AND rowid <> OLD.rowid AND email_id IS NOT NEW.email_id;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_eh_replace_apply AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'eh', email_id, NULL, direction, 1, 1 FROM email_rows_replaced WHERE tbl = 'eh' AND rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_eh_move_apply AFTER UPDATE ON eh
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'eh', email_id, NULL, direction, 1, 1 FROM email_rows_replaced WHERE tbl = 'eh' AND rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_eh_replace_clear AFTER DELETE ON eh
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'eh' AND rid = OLD.rowid;
END;

-- A sender row.
CREATE TRIGGER IF NOT EXISTS email_rows_es_replace_keep BEFORE INSERT ON es
WHEN EXISTS (SELECT 1 FROM es WHERE rowid = NEW.rowid)
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'es', rowid, email_id, sender FROM es WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_es_move_keep BEFORE UPDATE ON es
WHEN NEW.rowid IS NOT OLD.rowid
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'es', rowid, email_id, sender FROM es WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_es_replace_apply AFTER INSERT ON es
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'es')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'es', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM es WHERE email_id = p.email_id AND rowid <> NEW.rowid), 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'es' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_es_move_apply AFTER UPDATE ON es
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'es')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'es', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM es WHERE email_id = p.email_id AND rowid <> NEW.rowid)
               AND OLD.email_id IS NOT p.email_id, 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'es' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_es_replace_clear AFTER DELETE ON es
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'es')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'es' AND rid = OLD.rowid;
END;

-- A recipient row.
CREATE TRIGGER IF NOT EXISTS email_rows_er_replace_keep BEFORE INSERT ON er
WHEN EXISTS (SELECT 1 FROM er WHERE rowid = NEW.rowid)
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'er', rowid, email_id, recipient FROM er WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_er_move_keep BEFORE UPDATE ON er
WHEN NEW.rowid IS NOT OLD.rowid
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'er', rowid, email_id, recipient FROM er WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_er_replace_apply AFTER INSERT ON er
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'er')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'er', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM er WHERE email_id = p.email_id AND rowid <> NEW.rowid), 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'er' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_er_move_apply AFTER UPDATE ON er
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'er')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'er', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM er WHERE email_id = p.email_id AND rowid <> NEW.rowid)
               AND OLD.email_id IS NOT p.email_id, 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'er' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_er_replace_clear AFTER DELETE ON er
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'er')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'er' AND rid = OLD.rowid;
END;

-- An account row.
CREATE TRIGGER IF NOT EXISTS email_rows_ea_replace_keep BEFORE INSERT ON ea
WHEN EXISTS (SELECT 1 FROM ea WHERE rowid = NEW.rowid)
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'ea';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'ea', rowid, email_id, account_name FROM ea WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_ea_move_keep BEFORE UPDATE ON ea
WHEN NEW.rowid IS NOT OLD.rowid
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'ea';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'ea', rowid, email_id, account_name FROM ea WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

CREATE TRIGGER IF NOT EXISTS email_rows_ea_replace_apply AFTER INSERT ON ea
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'ea')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'ea', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM ea WHERE email_id = p.email_id AND rowid <> NEW.rowid),
           NOT EXISTS (SELECT 1 FROM ea WHERE email_id = p.email_id AND +account_name = p.value
                       AND rowid <> NEW.rowid)
    FROM email_rows_replaced AS p WHERE p.tbl = 'ea' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'ea';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_ea_move_apply AFTER UPDATE ON ea
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'ea')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'ea', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM ea WHERE email_id = p.email_id AND rowid <> NEW.rowid)
               AND OLD.email_id IS NOT p.email_id,
           NOT EXISTS (SELECT 1 FROM ea WHERE email_id = p.email_id AND +account_name = p.value
                       AND rowid <> NEW.rowid)
               AND NOT (OLD.email_id IS p.email_id AND OLD.account_name IS p.value)
    FROM email_rows_replaced AS p WHERE p.tbl = 'ea' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'ea';
END;

CREATE TRIGGER IF NOT EXISTS email_rows_ea_replace_clear AFTER DELETE ON ea
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'ea')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'ea' AND rid = OLD.rowid;
END;

-- A trigger's statements take the conflict handling of the statement that fired it, when that one names its own: under
-- an operator's INSERT OR IGNORE or UPDATE OR IGNORE a kept row's INSERT OR REPLACE was ignored (its values stale),
-- under OR ABORT, OR FAIL or OR ROLLBACK it failed the operator's statement. An upsert keeps its own handling, so the
-- kept keys are written by one; these triggers are 0037's otherwise.
DROP TRIGGER IF EXISTS email_keys_ea_insert;
DROP TRIGGER IF EXISTS email_keys_ea_update;
DROP TRIGGER IF EXISTS email_keys_eh_insert;
DROP TRIGGER IF EXISTS email_keys_eh_update;

CREATE TRIGGER email_keys_ea_insert AFTER INSERT ON ea
WHEN NEW.account_name IS NOT NULL
BEGIN
    INSERT INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT NEW.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        (SELECT MIN(rowid) FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.account_name)
    FROM eh WHERE eh.email_id = NEW.email_id
    ON CONFLICT (account_name, email_id) DO UPDATE SET direction = excluded.direction,
        received_date = excluded.received_date, subject = excluded.subject, sender = excluded.sender,
        recipient = excluded.recipient, complete = excluded.complete, account_row = excluded.account_row;
END;

CREATE TRIGGER email_keys_ea_update AFTER UPDATE ON ea
WHEN OLD.email_id IS NOT NEW.email_id OR OLD.account_name IS NOT NEW.account_name OR OLD.rowid IS NOT NEW.rowid
BEGIN
    DELETE FROM email_keys WHERE account_name = OLD.account_name AND email_id = OLD.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name);
    UPDATE email_keys
    SET account_row = (SELECT MIN(rowid) FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name)
    WHERE account_name = OLD.account_name AND email_id = OLD.email_id;
    INSERT INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT NEW.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        (SELECT MIN(rowid) FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.account_name)
    FROM eh WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL
    ON CONFLICT (account_name, email_id) DO UPDATE SET direction = excluded.direction,
        received_date = excluded.received_date, subject = excluded.subject, sender = excluded.sender,
        recipient = excluded.recipient, complete = excluded.complete, account_row = excluded.account_row;
END;

CREATE TRIGGER email_keys_eh_insert AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT account_name, NEW.email_id, NEW.direction, NEW.received_date, NEW.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        MIN(rowid)
    FROM ea WHERE email_id = NEW.email_id AND account_name IS NOT NULL GROUP BY account_name
    ON CONFLICT (account_name, email_id) DO UPDATE SET direction = excluded.direction,
        received_date = excluded.received_date, subject = excluded.subject, sender = excluded.sender,
        recipient = excluded.recipient, complete = excluded.complete, account_row = excluded.account_row;
END;

CREATE TRIGGER email_keys_eh_update AFTER UPDATE OF email_id, direction, received_date, subject ON eh
BEGIN
    DELETE FROM email_keys WHERE email_id = OLD.email_id
      AND account_name IN (SELECT account_name FROM ea WHERE email_id = OLD.email_id);
    INSERT INTO email_keys
        (account_name, email_id, direction, received_date, subject, sender, recipient, complete, account_row)
    SELECT account_name, NEW.email_id, NEW.direction, NEW.received_date, NEW.subject,
        (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id),
        MIN(rowid)
    FROM ea WHERE email_id = NEW.email_id AND account_name IS NOT NULL GROUP BY account_name
    ON CONFLICT (account_name, email_id) DO UPDATE SET direction = excluded.direction,
        received_date = excluded.received_date, subject = excluded.subject, sender = excluded.sender,
        recipient = excluded.recipient, complete = excluded.complete, account_row = excluded.account_row;
END;
