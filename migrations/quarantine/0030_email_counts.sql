-- +goose Up
-- The number of held messages per account and direction (email_counts) and per direction over all accounts
-- (email_counts_all), as the message search counts them: a message counts once it has its head, a sender, a
-- recipient and an account row. Triggers keep them, so every writer moves them in its own transaction.
CREATE TABLE IF NOT EXISTS email_counts (
    account_name VARCHAR(255) NOT NULL,
    direction    INT NOT NULL,
    n            INT NOT NULL DEFAULT 0,
    PRIMARY KEY (account_name, direction)
);
CREATE TABLE IF NOT EXISTS email_counts_all (
    direction INT PRIMARY KEY,
    n         INT NOT NULL DEFAULT 0
);

-- Both walk the account rows in identifier order, so that every table is read by its identifier index in order.
INSERT INTO email_counts (account_name, direction, n)
SELECT ea.account_name, eh.direction, COUNT(DISTINCT eh.email_id)
FROM ea INDEXED BY ea_id_idx CROSS JOIN eh ON eh.email_id = ea.email_id
WHERE ea.account_name IS NOT NULL
  AND EXISTS (SELECT 1 FROM es INDEXED BY es_id_idx WHERE es.email_id = eh.email_id)
  AND EXISTS (SELECT 1 FROM er INDEXED BY er_id_idx WHERE er.email_id = eh.email_id)
GROUP BY ea.account_name, eh.direction;

INSERT INTO email_counts_all (direction, n)
SELECT eh.direction, COUNT(DISTINCT eh.email_id)
FROM ea INDEXED BY ea_id_idx CROSS JOIN eh ON eh.email_id = ea.email_id
WHERE EXISTS (SELECT 1 FROM es INDEXED BY es_id_idx WHERE es.email_id = eh.email_id)
  AND EXISTS (SELECT 1 FROM er INDEXED BY er_id_idx WHERE er.email_id = eh.email_id)
GROUP BY eh.direction;

-- One change of a count: an account's (account_name set) or the server's (account_name NULL).
CREATE VIEW IF NOT EXISTS email_counts_change AS SELECT account_name, direction, n AS delta FROM email_counts WHERE 0;

CREATE TRIGGER IF NOT EXISTS email_counts_change_apply INSTEAD OF INSERT ON email_counts_change
BEGIN
    INSERT INTO email_counts (account_name, direction, n)
    SELECT NEW.account_name, NEW.direction, NEW.delta WHERE NEW.account_name IS NOT NULL
    ON CONFLICT (account_name, direction) DO UPDATE SET n = n + excluded.n;
    INSERT INTO email_counts_all (direction, n)
    SELECT NEW.direction, NEW.delta WHERE NEW.account_name IS NULL
    ON CONFLICT (direction) DO UPDATE SET n = n + excluded.n;
END;

-- The head: counted when its sender and recipient rows are there, for each of its accounts.
CREATE TRIGGER IF NOT EXISTS email_counts_eh_insert AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, NEW.direction, 1 FROM ea WHERE email_id = NEW.email_id AND account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, NEW.direction, 1 WHERE EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_delete AFTER DELETE ON eh
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, OLD.direction, -1 FROM ea WHERE email_id = OLD.email_id AND account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, OLD.direction, -1 WHERE EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_eh_update AFTER UPDATE OF email_id, direction ON eh
WHEN OLD.email_id IS NOT NEW.email_id OR OLD.direction IS NOT NEW.direction
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, OLD.direction, -1 FROM ea
    WHERE email_id = OLD.email_id AND account_name IS NOT NULL
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, OLD.direction, -1
    WHERE EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, NEW.direction, 1 FROM ea
    WHERE email_id = NEW.email_id AND account_name IS NOT NULL
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, NEW.direction, 1
    WHERE EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
END;

-- A sender row: the message counts from its first one on and stops with its last one.
CREATE TRIGGER IF NOT EXISTS email_counts_es_insert AFTER INSERT ON es
WHEN NOT EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
 AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, 1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = NEW.email_id AND ea.account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_es_delete AFTER DELETE ON es
WHEN NOT EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
 AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, -1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = OLD.email_id AND ea.account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_es_update AFTER UPDATE OF email_id ON es
WHEN OLD.email_id IS NOT NEW.email_id
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, -1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = OLD.email_id AND ea.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id)
      AND NOT EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, 1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = NEW.email_id AND ea.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND NOT EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id);
END;

-- A recipient row: the same as a sender row.
CREATE TRIGGER IF NOT EXISTS email_counts_er_insert AFTER INSERT ON er
WHEN NOT EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
 AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, 1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = NEW.email_id AND ea.account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_er_delete AFTER DELETE ON er
WHEN NOT EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
 AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, -1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = OLD.email_id AND ea.account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_er_update AFTER UPDATE OF email_id ON er
WHEN OLD.email_id IS NOT NEW.email_id
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, -1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = OLD.email_id AND ea.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id)
      AND NOT EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT DISTINCT ea.account_name, eh.direction, 1 FROM eh INNER JOIN ea ON ea.email_id = eh.email_id
    WHERE eh.email_id = NEW.email_id AND ea.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id)
      AND NOT EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id AND rowid <> NEW.rowid)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id);
END;

-- An account row: the account counts the message from its first row of that account on; the server from the
-- message's first account row on.
CREATE TRIGGER IF NOT EXISTS email_counts_ea_insert AFTER INSERT ON ea
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT NEW.account_name, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND account_name = NEW.account_name
                      AND rowid <> NEW.rowid);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND rowid <> NEW.rowid);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_ea_delete AFTER DELETE ON ea
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT OLD.account_name, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND OLD.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND account_name = OLD.account_name);
    INSERT INTO email_counts_change
    SELECT NULL, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id);
END;

CREATE TRIGGER IF NOT EXISTS email_counts_ea_update AFTER UPDATE OF email_id, account_name ON ea
WHEN OLD.email_id IS NOT NEW.email_id OR OLD.account_name IS NOT NEW.account_name
BEGIN
    INSERT INTO email_counts_change
    SELECT OLD.account_name, eh.direction, -1 FROM eh
    WHERE eh.email_id = OLD.email_id AND OLD.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND account_name = OLD.account_name)
      AND EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id)
      AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id);
    INSERT INTO email_counts_change
    SELECT NEW.account_name, eh.direction, 1 FROM eh
    WHERE eh.email_id = NEW.email_id AND NEW.account_name IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id AND account_name = NEW.account_name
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
