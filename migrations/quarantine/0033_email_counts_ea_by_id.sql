-- +goose Up
-- The account-row triggers look for the message's other rows of the same account. With both terms indexable SQLite
-- took ea_account_idx, so every store and delete walked all of the account's rows; the account term is now only
-- checked (+account_name), the rows are found by ea_id_idx.
DROP TRIGGER IF EXISTS email_counts_ea_insert;
DROP TRIGGER IF EXISTS email_counts_ea_delete;
DROP TRIGGER IF EXISTS email_counts_ea_update;

CREATE TRIGGER email_counts_ea_insert AFTER INSERT ON ea
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT NEW.account_name, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.account_name
                      AND rowid <> NEW.rowid);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND rowid <> NEW.rowid);
END;

CREATE TRIGGER email_counts_ea_delete AFTER DELETE ON ea
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT OLD.account_name, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND OLD.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id);
END;

CREATE TRIGGER email_counts_ea_update AFTER UPDATE OF email_id, account_name ON ea
WHEN OLD.email_id IS NOT NEW.email_id OR OLD.account_name IS NOT NEW.account_name
BEGIN
    INSERT INTO email_counts_change
    SELECT OLD.account_name, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND OLD.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT NEW.account_name, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND +account_name = NEW.account_name
                      AND rowid <> NEW.rowid)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE OLD.email_id IS NOT NEW.email_id AND eh.email_id = OLD.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE OLD.email_id IS NOT NEW.email_id AND eh.email_id = NEW.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
END;
