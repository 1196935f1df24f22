-- quarantine table account_default_settings
CREATE TABLE "account_default_settings" (
    setting   VARCHAR(255) CHECK (setting IN ('limit_bytes', 'releases_limit', 'incoming_filtration_enabled')) UNIQUE NOT NULL,
    int_value INTEGER NOT NULL,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now'))
);

-- quarantine table al
CREATE TABLE al (
    account_name VARCHAR(255) PRIMARY KEY,
    limit_bytes  INT NOT NULL,
    used_bytes_out   INT
, releases_limit INT NOT NULL DEFAULT 5, used_bytes_in INT NOT NULL DEFAULT 0, incoming_filtration_enabled INT NOT NULL DEFAULT -1);

-- quarantine table ast
CREATE TABLE ast (
    account_name VARCHAR(255),
    state        VARCHAR(10)
);

-- quarantine table at
CREATE TABLE at (
    email_id     VARCHAR(255),
    name         VARCHAR(255),
    content_type VARCHAR(255),
    size         INT
);

-- quarantine table ea
CREATE TABLE ea (
    email_id     VARCHAR(255),
    account_name VARCHAR(255)
);

-- quarantine table eh
CREATE TABLE eh (
    email_id      VARCHAR(255) PRIMARY KEY,
    received_date INT NOT NULL,
    subject       TEXT,
    size_bytes    INT NOT NULL,
    reasons VARCHAR(255) NOT NULL DEFAULT 'not provided', smtp_auth VARCHAR(255) NOT NULL DEFAULT '', smtp_helo VARCHAR(255) NOT NULL DEFAULT '', remote_client_ip VARCHAR(255) NOT NULL DEFAULT '', remote_client_hostname VARCHAR(255) NOT NULL DEFAULT '', direction INT NOT NULL DEFAULT 0 CHECK (direction >= 0 AND direction <= 2));

-- quarantine table email_counts
CREATE TABLE email_counts (
    account_name VARCHAR(255) NOT NULL,
    direction    INT NOT NULL,
    n            INT NOT NULL DEFAULT 0,
    PRIMARY KEY (account_name, direction)
);

-- quarantine table email_counts_all
CREATE TABLE email_counts_all (
    direction INT PRIMARY KEY,
    n         INT NOT NULL DEFAULT 0
);

-- quarantine table email_counts_replaced
CREATE TABLE email_counts_replaced (
    email_id,
    direction,
    PRIMARY KEY (email_id)
) WITHOUT ROWID;

-- quarantine table email_keys
CREATE TABLE email_keys (
    account_name,
    email_id,
    direction,
    received_date,
    subject, sender, recipient, complete, account_row,
    PRIMARY KEY (account_name, email_id)
) WITHOUT ROWID;

-- quarantine table email_rows_replaced
CREATE TABLE email_rows_replaced (
    tbl       TEXT NOT NULL,
    rid       INTEGER NOT NULL,
    email_id,
    value,
    direction,
    PRIMARY KEY (tbl, rid)
) WITHOUT ROWID;

-- quarantine table er
CREATE TABLE er (
    email_id  VARCHAR(255),
    recipient VARCHAR(255)
);

-- quarantine table es
CREATE TABLE es (
    email_id VARCHAR(255),
    sender   VARCHAR(255)
);

-- quarantine table goose_db_version
CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));

-- quarantine table incoming_statistics
CREATE TABLE incoming_statistics (
    id           SERIAL PRIMARY KEY,
    account_name VARCHAR(255) NOT NULL,
    domain_name  VARCHAR(255) NOT NULL,
    reject       INT NOT NULL,
    no_action    INT NOT NULL,
    created_at   TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

-- quarantine table incoming_statistics_daily
CREATE TABLE incoming_statistics_daily (
    day          TEXT NOT NULL,
    account_name NOT NULL,
    domain_name  NOT NULL,
    reject       INTEGER NOT NULL,
    no_action    INTEGER NOT NULL,
    n            INTEGER NOT NULL,
    PRIMARY KEY (day DESC, account_name, domain_name)
) WITHOUT ROWID;

-- quarantine table incoming_statistics_days
CREATE TABLE incoming_statistics_days (
    day       TEXT NOT NULL,
    reject    INTEGER NOT NULL,
    no_action INTEGER NOT NULL,
    n         INTEGER NOT NULL,
    PRIMARY KEY (day DESC)
) WITHOUT ROWID;

-- quarantine table incoming_statistics_replaced
CREATE TABLE incoming_statistics_replaced (
    rid          INTEGER PRIMARY KEY,
    account_name,
    domain_name,
    reject,
    no_action,
    created_at
);

-- quarantine table incoming_statistics_unkept
CREATE TABLE incoming_statistics_unkept (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n  INTEGER NOT NULL
);

-- quarantine table releases_stats
CREATE TABLE releases_stats (
    account_name VARCHAR(255),
    release_time TIMESTAMP DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (account_name) REFERENCES al (account_name) ON DELETE CASCADE
);

-- quarantine table script_info
CREATE TABLE script_info (
    email_id      VARCHAR(255) PRIMARY KEY,
    script_header VARCHAR(255),
    script_domain VARCHAR(255),
    script_path   VARCHAR(255),
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);

-- quarantine table sqlite_sequence
CREATE TABLE sqlite_sequence(name,seq);

-- quarantine index al_name_idx
CREATE INDEX al_name_idx ON al (account_name);

-- quarantine index ast_name_idx
CREATE INDEX ast_name_idx ON ast (account_name);

-- quarantine index at_email_id_idx
CREATE INDEX at_email_id_idx ON at (email_id);

-- quarantine index ea_account_idx
CREATE INDEX ea_account_idx ON ea (account_name);

-- quarantine index ea_id_idx
CREATE INDEX ea_id_idx ON ea (email_id);

-- quarantine index eh_rcv_date_idx
CREATE INDEX eh_rcv_date_idx ON eh (received_date);

-- quarantine index eh_spam_reasons_idx
CREATE INDEX eh_spam_reasons_idx ON eh (reasons);

-- quarantine index eh_subject_idx
CREATE INDEX eh_subject_idx ON eh (subject);

-- quarantine index email_keys_rcv_date_idx
CREATE INDEX email_keys_rcv_date_idx ON email_keys (account_name, received_date, direction);

-- quarantine index email_keys_subject_idx
CREATE INDEX email_keys_subject_idx ON email_keys (account_name, subject, direction);

-- quarantine index er_id_idx
CREATE INDEX er_id_idx ON er (email_id);

-- quarantine index er_rcpt_idx
CREATE INDEX er_rcpt_idx ON er (recipient);

-- quarantine index es_id_idx
CREATE INDEX es_id_idx ON es (email_id);

-- quarantine index es_sender_idx
CREATE INDEX es_sender_idx ON es (sender);

-- quarantine index incoming_statistics_account_created_at_idx
CREATE INDEX incoming_statistics_account_created_at_idx
    ON incoming_statistics (account_name, created_at, domain_name, reject, no_action);

-- quarantine index incoming_statistics_created_at_idx
CREATE INDEX incoming_statistics_created_at_idx
    ON incoming_statistics (created_at, account_name, domain_name, reject, no_action);

-- quarantine index incoming_statistics_daily_account_idx
CREATE INDEX incoming_statistics_daily_account_idx
    ON incoming_statistics_daily (account_name, day, domain_name, reject, no_action);

-- quarantine index releases_stats_account_name
CREATE INDEX releases_stats_account_name ON releases_stats (account_name);

-- quarantine view email_counts_change
CREATE VIEW email_counts_change AS SELECT account_name, direction, n AS delta FROM email_counts WHERE 0;

-- quarantine view email_keys_refresh
CREATE VIEW email_keys_refresh AS SELECT email_id FROM email_keys WHERE 0;

-- quarantine view email_rows_gone
CREATE VIEW email_rows_gone AS
SELECT tbl, email_id, value, direction, 0 AS last_row, 0 AS last_of_account FROM email_rows_replaced WHERE 0;

-- quarantine view incoming_statistics_change
CREATE VIEW incoming_statistics_change AS
SELECT 0 AS sign, 0 AS kind, '' AS day, account_name, domain_name, reject, no_action
FROM incoming_statistics WHERE 0;

-- quarantine trigger email_counts_change_apply
CREATE TRIGGER email_counts_change_apply INSTEAD OF INSERT ON email_counts_change
BEGIN
    INSERT INTO email_counts (account_name, direction, n)
    SELECT NEW.account_name, NEW.direction, NEW.delta WHERE NEW.account_name IS NOT NULL
    ON CONFLICT (account_name, direction) DO UPDATE SET n = n + excluded.n;
    INSERT INTO email_counts_all (direction, n)
    SELECT NEW.direction, NEW.delta WHERE NEW.account_name IS NULL
    ON CONFLICT (direction) DO UPDATE SET n = n + excluded.n;
END;

-- quarantine trigger email_counts_ea_delete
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

-- quarantine trigger email_counts_ea_insert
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

-- quarantine trigger email_counts_ea_update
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

-- quarantine trigger email_counts_eh_delete
CREATE TRIGGER email_counts_eh_delete AFTER DELETE ON eh
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, OLD.direction, -1 FROM ea WHERE email_id = OLD.email_id AND account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, OLD.direction, -1 WHERE EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id);
END;

-- quarantine trigger email_counts_eh_id_replace_apply
CREATE TRIGGER email_counts_eh_id_replace_apply AFTER UPDATE OF email_id ON eh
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

-- quarantine trigger email_counts_eh_id_replace_keep
CREATE TRIGGER email_counts_eh_id_replace_keep BEFORE UPDATE OF email_id ON eh
WHEN OLD.email_id IS NOT NEW.email_id
BEGIN
    DELETE FROM email_counts_replaced WHERE email_id = NEW.email_id;
    INSERT INTO email_counts_replaced (email_id, direction) SELECT email_id, direction FROM eh
    WHERE email_id = NEW.email_id;
END;

-- quarantine trigger email_counts_eh_insert
CREATE TRIGGER email_counts_eh_insert AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_counts_change
    SELECT DISTINCT account_name, NEW.direction, 1 FROM ea WHERE email_id = NEW.email_id AND account_name IS NOT NULL;
    INSERT INTO email_counts_change
    SELECT NULL, NEW.direction, 1 WHERE EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id);
END;

-- quarantine trigger email_counts_eh_replace_apply
CREATE TRIGGER email_counts_eh_replace_apply AFTER INSERT ON eh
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

-- quarantine trigger email_counts_eh_replace_clear
CREATE TRIGGER email_counts_eh_replace_clear AFTER DELETE ON eh
WHEN EXISTS (SELECT 1 FROM email_counts_replaced WHERE email_id = OLD.email_id)
BEGIN
    DELETE FROM email_counts_replaced WHERE email_id = OLD.email_id;
END;

-- quarantine trigger email_counts_eh_replace_keep
CREATE TRIGGER email_counts_eh_replace_keep BEFORE INSERT ON eh
WHEN EXISTS (SELECT 1 FROM eh WHERE email_id = NEW.email_id)
  OR EXISTS (SELECT 1 FROM email_counts_replaced WHERE email_id = NEW.email_id)
BEGIN
    DELETE FROM email_counts_replaced WHERE email_id = NEW.email_id;
    INSERT INTO email_counts_replaced (email_id, direction) SELECT email_id, direction FROM eh
    WHERE email_id = NEW.email_id;
END;

-- quarantine trigger email_counts_eh_update
CREATE TRIGGER email_counts_eh_update AFTER UPDATE OF email_id, direction ON eh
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

-- quarantine trigger email_counts_er_delete
CREATE TRIGGER email_counts_er_delete AFTER DELETE ON er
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

-- quarantine trigger email_counts_er_insert
CREATE TRIGGER email_counts_er_insert AFTER INSERT ON er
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

-- quarantine trigger email_counts_er_update
CREATE TRIGGER email_counts_er_update AFTER UPDATE OF email_id ON er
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

-- quarantine trigger email_counts_es_delete
CREATE TRIGGER email_counts_es_delete AFTER DELETE ON es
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

-- quarantine trigger email_counts_es_insert
CREATE TRIGGER email_counts_es_insert AFTER INSERT ON es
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

-- quarantine trigger email_counts_es_update
CREATE TRIGGER email_counts_es_update AFTER UPDATE OF email_id ON es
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

-- quarantine trigger email_keys_ea_delete
CREATE TRIGGER email_keys_ea_delete AFTER DELETE ON ea
WHEN OLD.account_name IS NOT NULL AND EXISTS (SELECT 1 FROM eh WHERE email_id = OLD.email_id)
BEGIN
    DELETE FROM email_keys WHERE account_name = OLD.account_name AND email_id = OLD.email_id
      AND NOT EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name);
    UPDATE email_keys
    SET account_row = (SELECT MIN(rowid) FROM ea WHERE email_id = OLD.email_id AND +account_name = OLD.account_name)
    WHERE account_name = OLD.account_name AND email_id = OLD.email_id AND account_row IS OLD.rowid;
END;

-- quarantine trigger email_keys_ea_insert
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

-- quarantine trigger email_keys_ea_update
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

-- quarantine trigger email_keys_eh_delete
CREATE TRIGGER email_keys_eh_delete AFTER DELETE ON eh
BEGIN
    DELETE FROM email_keys WHERE email_id = OLD.email_id
      AND account_name IN (SELECT account_name FROM ea WHERE email_id = OLD.email_id);
END;

-- quarantine trigger email_keys_eh_insert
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

-- quarantine trigger email_keys_eh_update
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

-- quarantine trigger email_keys_er_delete
CREATE TRIGGER email_keys_er_delete AFTER DELETE ON er
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
END;

-- quarantine trigger email_keys_er_insert
CREATE TRIGGER email_keys_er_insert AFTER INSERT ON er
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (NEW.email_id);
END;

-- quarantine trigger email_keys_er_update
CREATE TRIGGER email_keys_er_update AFTER UPDATE ON er
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
    INSERT INTO email_keys_refresh (email_id) SELECT NEW.email_id WHERE NEW.email_id IS NOT OLD.email_id;
END;

-- quarantine trigger email_keys_es_delete
CREATE TRIGGER email_keys_es_delete AFTER DELETE ON es
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = OLD.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = OLD.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
END;

-- quarantine trigger email_keys_es_insert
CREATE TRIGGER email_keys_es_insert AFTER INSERT ON es
WHEN EXISTS (SELECT 1 FROM ea WHERE email_id = NEW.email_id) AND EXISTS (SELECT 1 FROM eh WHERE email_id = NEW.email_id)
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (NEW.email_id);
END;

-- quarantine trigger email_keys_es_update
CREATE TRIGGER email_keys_es_update AFTER UPDATE ON es
BEGIN
    INSERT INTO email_keys_refresh (email_id) VALUES (OLD.email_id);
    INSERT INTO email_keys_refresh (email_id) SELECT NEW.email_id WHERE NEW.email_id IS NOT OLD.email_id;
END;

-- quarantine trigger email_keys_refresh_apply
CREATE TRIGGER email_keys_refresh_apply INSTEAD OF INSERT ON email_keys_refresh
BEGIN
    UPDATE email_keys SET
        sender = (SELECT f.sender FROM es AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        recipient = (SELECT f.recipient FROM er AS f WHERE f.email_id = NEW.email_id ORDER BY f.rowid LIMIT 1),
        complete = EXISTS (SELECT 1 FROM es WHERE email_id = NEW.email_id)
            AND EXISTS (SELECT 1 FROM er WHERE email_id = NEW.email_id)
    WHERE email_id = NEW.email_id AND account_name IN (SELECT account_name FROM ea WHERE email_id = NEW.email_id);
END;

-- quarantine trigger email_rows_ea_move_apply
CREATE TRIGGER email_rows_ea_move_apply AFTER UPDATE ON ea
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

-- quarantine trigger email_rows_ea_move_keep
CREATE TRIGGER email_rows_ea_move_keep BEFORE UPDATE ON ea
WHEN NEW.rowid IS NOT OLD.rowid
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'ea';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'ea', rowid, email_id, account_name FROM ea WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

-- quarantine trigger email_rows_ea_replace_apply
CREATE TRIGGER email_rows_ea_replace_apply AFTER INSERT ON ea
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

-- quarantine trigger email_rows_ea_replace_clear
CREATE TRIGGER email_rows_ea_replace_clear AFTER DELETE ON ea
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'ea')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'ea' AND rid = OLD.rowid;
END;

-- quarantine trigger email_rows_ea_replace_keep
CREATE TRIGGER email_rows_ea_replace_keep BEFORE INSERT ON ea
WHEN EXISTS (SELECT 1 FROM ea WHERE rowid = NEW.rowid)
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'ea';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'ea', rowid, email_id, account_name FROM ea WHERE rowid = NEW.rowid;
END;

-- quarantine trigger email_rows_eh_move_apply
CREATE TRIGGER email_rows_eh_move_apply AFTER UPDATE ON eh
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'eh', email_id, NULL, direction, 1, 1 FROM email_rows_replaced WHERE tbl = 'eh' AND rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
END;

-- quarantine trigger email_rows_eh_move_keep
CREATE TRIGGER email_rows_eh_move_keep BEFORE UPDATE ON eh
WHEN NEW.rowid IS NOT OLD.rowid OR EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, direction)
    SELECT 'eh', rowid, email_id, direction FROM eh
    WHERE rowid = NEW.rowid AND rowid <> OLD.rowid AND email_id IS NOT NEW.email_id;
END;

-- quarantine trigger email_rows_eh_replace_apply
CREATE TRIGGER email_rows_eh_replace_apply AFTER INSERT ON eh
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'eh', email_id, NULL, direction, 1, 1 FROM email_rows_replaced WHERE tbl = 'eh' AND rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
END;

-- quarantine trigger email_rows_eh_replace_clear
CREATE TRIGGER email_rows_eh_replace_clear AFTER DELETE ON eh
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'eh' AND rid = OLD.rowid;
END;

-- quarantine trigger email_rows_eh_replace_keep
CREATE TRIGGER email_rows_eh_replace_keep BEFORE INSERT ON eh
WHEN EXISTS (SELECT 1 FROM eh WHERE rowid = NEW.rowid AND email_id IS NOT NEW.email_id)
  OR EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'eh')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'eh';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, direction)
    SELECT 'eh', rowid, email_id, direction FROM eh WHERE rowid = NEW.rowid AND email_id IS NOT NEW.email_id;
END;

-- quarantine trigger email_rows_er_move_apply
CREATE TRIGGER email_rows_er_move_apply AFTER UPDATE ON er
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'er')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'er', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM er WHERE email_id = p.email_id AND rowid <> NEW.rowid)
               AND OLD.email_id IS NOT p.email_id, 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'er' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
END;

-- quarantine trigger email_rows_er_move_keep
CREATE TRIGGER email_rows_er_move_keep BEFORE UPDATE ON er
WHEN NEW.rowid IS NOT OLD.rowid
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'er', rowid, email_id, recipient FROM er WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

-- quarantine trigger email_rows_er_replace_apply
CREATE TRIGGER email_rows_er_replace_apply AFTER INSERT ON er
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'er')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'er', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM er WHERE email_id = p.email_id AND rowid <> NEW.rowid), 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'er' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
END;

-- quarantine trigger email_rows_er_replace_clear
CREATE TRIGGER email_rows_er_replace_clear AFTER DELETE ON er
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'er')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'er' AND rid = OLD.rowid;
END;

-- quarantine trigger email_rows_er_replace_keep
CREATE TRIGGER email_rows_er_replace_keep BEFORE INSERT ON er
WHEN EXISTS (SELECT 1 FROM er WHERE rowid = NEW.rowid)
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'er';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'er', rowid, email_id, recipient FROM er WHERE rowid = NEW.rowid;
END;

-- quarantine trigger email_rows_es_move_apply
CREATE TRIGGER email_rows_es_move_apply AFTER UPDATE ON es
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'es')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'es', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM es WHERE email_id = p.email_id AND rowid <> NEW.rowid)
               AND OLD.email_id IS NOT p.email_id, 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'es' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
END;

-- quarantine trigger email_rows_es_move_keep
CREATE TRIGGER email_rows_es_move_keep BEFORE UPDATE ON es
WHEN NEW.rowid IS NOT OLD.rowid
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'es', rowid, email_id, sender FROM es WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

-- quarantine trigger email_rows_es_replace_apply
CREATE TRIGGER email_rows_es_replace_apply AFTER INSERT ON es
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'es')
BEGIN
    INSERT INTO email_rows_gone (tbl, email_id, value, direction, last_row, last_of_account)
    SELECT 'es', p.email_id, p.value, NULL,
           NOT EXISTS (SELECT 1 FROM es WHERE email_id = p.email_id AND rowid <> NEW.rowid), 0
    FROM email_rows_replaced AS p WHERE p.tbl = 'es' AND p.rid = NEW.rowid;
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
END;

-- quarantine trigger email_rows_es_replace_clear
CREATE TRIGGER email_rows_es_replace_clear AFTER DELETE ON es
WHEN EXISTS (SELECT 1 FROM email_rows_replaced WHERE tbl = 'es')
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'es' AND rid = OLD.rowid;
END;

-- quarantine trigger email_rows_es_replace_keep
CREATE TRIGGER email_rows_es_replace_keep BEFORE INSERT ON es
WHEN EXISTS (SELECT 1 FROM es WHERE rowid = NEW.rowid)
BEGIN
    DELETE FROM email_rows_replaced WHERE tbl = 'es';
    INSERT INTO email_rows_replaced (tbl, rid, email_id, value)
    SELECT 'es', rowid, email_id, sender FROM es WHERE rowid = NEW.rowid;
END;

-- quarantine trigger email_rows_gone_apply
CREATE TRIGGER email_rows_gone_apply INSTEAD OF INSERT ON email_rows_gone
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

-- quarantine trigger incoming_statistics_change_apply
CREATE TRIGGER incoming_statistics_change_apply INSTEAD OF INSERT ON incoming_statistics_change
BEGIN
    INSERT INTO incoming_statistics_daily (day, account_name, domain_name, reject, no_action, n)
    SELECT NEW.day, NEW.account_name, NEW.domain_name, NEW.sign * NEW.reject, NEW.sign * NEW.no_action, NEW.sign
    WHERE NEW.kind = 1
    ON CONFLICT (day, account_name, domain_name) DO UPDATE SET reject = reject + excluded.reject,
        no_action = no_action + excluded.no_action, n = n + excluded.n;
    DELETE FROM incoming_statistics_daily
    WHERE NEW.kind = 1 AND NEW.sign < 0 AND day = NEW.day AND account_name = NEW.account_name
      AND domain_name = NEW.domain_name AND n <= 0;
    INSERT INTO incoming_statistics_days (day, reject, no_action, n)
    SELECT NEW.day, NEW.sign * NEW.reject, NEW.sign * NEW.no_action, NEW.sign WHERE NEW.kind = 1
    ON CONFLICT (day) DO UPDATE SET reject = reject + excluded.reject, no_action = no_action + excluded.no_action,
        n = n + excluded.n;
    DELETE FROM incoming_statistics_days WHERE NEW.kind = 1 AND NEW.sign < 0 AND day = NEW.day AND n <= 0;
    INSERT INTO incoming_statistics_unkept (id, n) SELECT 1, NEW.sign WHERE NEW.kind = 2
    ON CONFLICT (id) DO UPDATE SET n = n + excluded.n;
END;

-- quarantine trigger incoming_statistics_kept_delete
CREATE TRIGGER incoming_statistics_kept_delete AFTER DELETE ON incoming_statistics
BEGIN
    DELETE FROM incoming_statistics_replaced WHERE rid = OLD.rowid;
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(OLD.account_name) = 'text' AND typeof(OLD.domain_name) = 'text'
                         AND typeof(OLD.reject) = 'integer' AND typeof(OLD.no_action) = 'integer'
                         AND OLD.reject BETWEEN -2147483648 AND 2147483647
                         AND OLD.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(OLD.created_at) = 'text'
                         AND OLD.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(OLD.created_at) = substr(OLD.created_at, 1, 10) THEN 1
                    WHEN date(OLD.created_at) IS NULL THEN 0 ELSE 2 END,
           date(OLD.created_at), OLD.account_name, OLD.domain_name, OLD.reject, OLD.no_action;
END;

-- quarantine trigger incoming_statistics_kept_insert
CREATE TRIGGER incoming_statistics_kept_insert AFTER INSERT ON incoming_statistics
BEGIN
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(p.account_name) = 'text' AND typeof(p.domain_name) = 'text'
                         AND typeof(p.reject) = 'integer' AND typeof(p.no_action) = 'integer'
                         AND p.reject BETWEEN -2147483648 AND 2147483647
                         AND p.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(p.created_at) = 'text'
                         AND p.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(p.created_at) = substr(p.created_at, 1, 10) THEN 1
                    WHEN date(p.created_at) IS NULL THEN 0 ELSE 2 END,
           date(p.created_at), p.account_name, p.domain_name, p.reject, p.no_action
    FROM incoming_statistics_replaced p
    WHERE p.rid = NEW.rowid OR NOT EXISTS (SELECT 1 FROM incoming_statistics WHERE rowid = p.rid);
    DELETE FROM incoming_statistics_replaced;
    INSERT INTO incoming_statistics_change
    SELECT 1, CASE WHEN typeof(NEW.account_name) = 'text' AND typeof(NEW.domain_name) = 'text'
                        AND typeof(NEW.reject) = 'integer' AND typeof(NEW.no_action) = 'integer'
                        AND NEW.reject BETWEEN -2147483648 AND 2147483647
                        AND NEW.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(NEW.created_at) = 'text'
                        AND NEW.created_at GLOB
                            '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                        AND date(NEW.created_at) = substr(NEW.created_at, 1, 10) THEN 1
                   WHEN date(NEW.created_at) IS NULL THEN 0 ELSE 2 END,
           date(NEW.created_at), NEW.account_name, NEW.domain_name, NEW.reject, NEW.no_action;
END;

-- quarantine trigger incoming_statistics_kept_update
CREATE TRIGGER incoming_statistics_kept_update AFTER UPDATE ON incoming_statistics
BEGIN
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(p.account_name) = 'text' AND typeof(p.domain_name) = 'text'
                         AND typeof(p.reject) = 'integer' AND typeof(p.no_action) = 'integer'
                         AND p.reject BETWEEN -2147483648 AND 2147483647
                         AND p.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(p.created_at) = 'text'
                         AND p.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(p.created_at) = substr(p.created_at, 1, 10) THEN 1
                    WHEN date(p.created_at) IS NULL THEN 0 ELSE 2 END,
           date(p.created_at), p.account_name, p.domain_name, p.reject, p.no_action
    FROM incoming_statistics_replaced p
    WHERE p.rid = NEW.rowid OR NOT EXISTS (SELECT 1 FROM incoming_statistics WHERE rowid = p.rid);
    DELETE FROM incoming_statistics_replaced;
    INSERT INTO incoming_statistics_change
    SELECT -1, CASE WHEN typeof(OLD.account_name) = 'text' AND typeof(OLD.domain_name) = 'text'
                         AND typeof(OLD.reject) = 'integer' AND typeof(OLD.no_action) = 'integer'
                         AND OLD.reject BETWEEN -2147483648 AND 2147483647
                         AND OLD.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(OLD.created_at) = 'text'
                         AND OLD.created_at GLOB
                             '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                         AND date(OLD.created_at) = substr(OLD.created_at, 1, 10) THEN 1
                    WHEN date(OLD.created_at) IS NULL THEN 0 ELSE 2 END,
           date(OLD.created_at), OLD.account_name, OLD.domain_name, OLD.reject, OLD.no_action;
    INSERT INTO incoming_statistics_change
    SELECT 1, CASE WHEN typeof(NEW.account_name) = 'text' AND typeof(NEW.domain_name) = 'text'
                        AND typeof(NEW.reject) = 'integer' AND typeof(NEW.no_action) = 'integer'
                        AND NEW.reject BETWEEN -2147483648 AND 2147483647
                        AND NEW.no_action BETWEEN -2147483648 AND 2147483647 AND typeof(NEW.created_at) = 'text'
                        AND NEW.created_at GLOB
                            '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
                        AND date(NEW.created_at) = substr(NEW.created_at, 1, 10) THEN 1
                   WHEN date(NEW.created_at) IS NULL THEN 0 ELSE 2 END,
           date(NEW.created_at), NEW.account_name, NEW.domain_name, NEW.reject, NEW.no_action;
END;

-- quarantine trigger incoming_statistics_replace_insert
CREATE TRIGGER incoming_statistics_replace_insert BEFORE INSERT ON incoming_statistics
BEGIN
    DELETE FROM incoming_statistics_replaced;
    INSERT OR IGNORE INTO incoming_statistics_replaced (rid, account_name, domain_name, reject, no_action, created_at)
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE id = NEW.id
    UNION ALL
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE rowid = NEW.rowid;
END;

-- quarantine trigger incoming_statistics_replace_update
CREATE TRIGGER incoming_statistics_replace_update BEFORE UPDATE ON incoming_statistics
BEGIN
    DELETE FROM incoming_statistics_replaced;
    INSERT OR IGNORE INTO incoming_statistics_replaced (rid, account_name, domain_name, reject, no_action, created_at)
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE id = NEW.id AND rowid <> OLD.rowid
    UNION ALL
    SELECT rowid, account_name, domain_name, reject, no_action, created_at FROM incoming_statistics
    WHERE rowid = NEW.rowid AND rowid <> OLD.rowid;
END;

-- am table am_goose_db_version
CREATE TABLE am_goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));

-- am table so_accounts
CREATE TABLE so_accounts (
    id           VARCHAR(255) PRIMARY KEY,
    account_name VARCHAR(255) UNIQUE,
    limits       INTEGER DEFAULT -1
);

-- am table so_accounts_stat_daily
CREATE TABLE so_accounts_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

-- am table so_accounts_stat_hourly
CREATE TABLE so_accounts_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

-- am table so_domains
CREATE TABLE so_domains (
    id          VARCHAR(255) PRIMARY KEY,
    account_id  VARCHAR(255),
    domain_name VARCHAR(255) UNIQUE,
    limits      INTEGER DEFAULT -1
);

-- am table so_domains_stat_daily
CREATE TABLE so_domains_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

-- am table so_domains_stat_hourly
CREATE TABLE so_domains_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

-- am table so_rate_limited
CREATE TABLE so_rate_limited (
    so_id     VARCHAR(255) NOT NULL UNIQUE,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now'))
);

-- am table so_scripts
CREATE TABLE so_scripts (
    id          VARCHAR(255) PRIMARY KEY,
    account_id  VARCHAR(255),
    script_name VARCHAR(255),
    limits      INTEGER DEFAULT -1,
    UNIQUE (script_name, account_id)
);

-- am table so_scripts_stat_daily
CREATE TABLE so_scripts_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

-- am table so_scripts_stat_hourly
CREATE TABLE so_scripts_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

-- am table so_sender_emails
CREATE TABLE so_sender_emails (
    id           VARCHAR(255) PRIMARY KEY,
    account_id   VARCHAR(255),
    domain_id    VARCHAR(255),
    sender_email VARCHAR(255) UNIQUE,
    limits       INTEGER DEFAULT -1
);

-- am table so_sender_emails_stat_daily
CREATE TABLE so_sender_emails_stat_daily (
    id                       VARCHAR(255) NOT NULL,
    day                      DATE NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);

-- am table so_sender_emails_stat_hourly
CREATE TABLE so_sender_emails_stat_hourly (
    id                       VARCHAR(255) NOT NULL,
    datetime                 DATETIME NOT NULL,
    ham_count_by_senders     INTEGER DEFAULT 0,
    spam_count_by_senders    INTEGER DEFAULT 0,
    ham_count_by_recipients  INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, datetime)
);

-- am table so_server_settings
CREATE TABLE so_server_settings (
    id                 INTEGER PRIMARY KEY,
    updated            TIMESTAMP DEFAULT (strftime('%s', 'now')),
    account_limit      INTEGER,
    domain_limit       INTEGER,
    sender_email_limit INTEGER,
    script_limit       INTEGER,
    limit_mode         INTEGER DEFAULT 1
);

-- am table so_stats
CREATE TABLE so_stats (
    id         INTEGER PRIMARY KEY,
    so_id      VARCHAR(255) NOT NULL,
    timestamp  TIMESTAMP DEFAULT (strftime('%s', 'now')),
    ham_count  INTEGER DEFAULT 0,
    spam_count INTEGER DEFAULT 0
);

-- am table so_stats_buckets
CREATE TABLE so_stats_buckets (
    so_id     VARCHAR(255) NOT NULL,
    span      INTEGER NOT NULL,
    ts        NUMERIC NOT NULL,
    n_rows    INTEGER NOT NULL DEFAULT 0,
    ham_sum   INTEGER NOT NULL DEFAULT 0,
    spam_sum  INTEGER NOT NULL DEFAULT 0,
    ham_rows  INTEGER NOT NULL DEFAULT 0,
    spam_rows INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (so_id, span, ts)
) WITHOUT ROWID;

-- am table so_stats_hour_buckets
CREATE TABLE so_stats_hour_buckets (
    so_id     VARCHAR(255) NOT NULL,
    ts        NUMERIC NOT NULL,
    n_rows    INTEGER NOT NULL DEFAULT 0,
    ham_sum   INTEGER NOT NULL DEFAULT 0,
    spam_sum  INTEGER NOT NULL DEFAULT 0,
    ham_rows  INTEGER NOT NULL DEFAULT 0,
    spam_rows INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (so_id, ts)
) WITHOUT ROWID;

-- am table so_stats_recount
CREATE TABLE so_stats_recount (
    so_id VARCHAR(255) NOT NULL,
    span  INTEGER NOT NULL,
    ts    NUMERIC NOT NULL,
    PRIMARY KEY (so_id, span, ts)
) WITHOUT ROWID;

-- am table so_stats_replaced
CREATE TABLE so_stats_replaced (
    id         INTEGER PRIMARY KEY,
    so_id      VARCHAR(255),
    ts         NUMERIC,
    ham_count  INTEGER,
    spam_count INTEGER
);

-- am table so_stats_trigger_guard
CREATE TABLE so_stats_trigger_guard (id INTEGER PRIMARY KEY);

-- am table so_sync
CREATE TABLE so_sync (
    id          INT PRIMARY KEY,
    action_name VARCHAR(255) UNIQUE,
    timestamp   TIMESTAMP DEFAULT (strftime('%s', 'now'))
);

-- am table so_white_black_list
CREATE TABLE so_white_black_list (
    id              INTEGER PRIMARY KEY,
    so_type         VARCHAR(32) CHECK (so_type IN ('account', 'domain', 'script', 'sender_email')),
    so_name         VARCHAR(255) NOT NULL,
    expiration_date TIMESTAMP DEFAULT (strftime('%s', '2030-01-01 00:00:00')),
    list_type       INTEGER NOT NULL CHECK (list_type IN (1, 2))
);

-- am table sqlite_sequence
CREATE TABLE sqlite_sequence(name,seq);

-- am index so_accounts_name_idx
CREATE INDEX so_accounts_name_idx ON so_accounts (account_name);

-- am index so_accounts_stat_daily_id_day_cover_idx
CREATE INDEX so_accounts_stat_daily_id_day_cover_idx ON so_accounts_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_accounts_stat_hourly_id_datetime_cover_idx
CREATE INDEX so_accounts_stat_hourly_id_datetime_cover_idx ON so_accounts_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_domains_acc_id_name_idx
CREATE INDEX so_domains_acc_id_name_idx ON so_domains (account_id, domain_name);

-- am index so_domains_name_idx
CREATE INDEX so_domains_name_idx ON so_domains (domain_name);

-- am index so_domains_stat_daily_id_day_cover_idx
CREATE INDEX so_domains_stat_daily_id_day_cover_idx ON so_domains_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_domains_stat_hourly_id_datetime_cover_idx
CREATE INDEX so_domains_stat_hourly_id_datetime_cover_idx ON so_domains_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_emails_acc_id_email_idx
CREATE INDEX so_emails_acc_id_email_idx ON so_sender_emails (account_id, sender_email);

-- am index so_emails_domain_id_idx
CREATE INDEX so_emails_domain_id_idx ON so_sender_emails (domain_id);

-- am index so_emails_name_idx
CREATE INDEX so_emails_name_idx ON so_sender_emails (sender_email);

-- am index so_scripts_acc_id_name_idx
CREATE INDEX so_scripts_acc_id_name_idx ON so_scripts (account_id, script_name);

-- am index so_scripts_name_ids
CREATE INDEX so_scripts_name_ids ON so_scripts (script_name);

-- am index so_scripts_stat_daily_id_day_cover_idx
CREATE INDEX so_scripts_stat_daily_id_day_cover_idx ON so_scripts_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_scripts_stat_hourly_id_datetime_cover_idx
CREATE INDEX so_scripts_stat_hourly_id_datetime_cover_idx ON so_scripts_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_sender_emails_stat_daily_id_day_cover_idx
CREATE INDEX so_sender_emails_stat_daily_id_day_cover_idx ON so_sender_emails_stat_daily
    (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_sender_emails_stat_hourly_id_datetime_cover_idx
CREATE INDEX so_sender_emails_stat_hourly_id_datetime_cover_idx ON so_sender_emails_stat_hourly
    (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, spam_count_by_recipients);

-- am index so_stats_ham_idx
CREATE INDEX so_stats_ham_idx ON so_stats (so_id) WHERE ham_count != 0;

-- am index so_stats_so_id_ts_cover_idx
CREATE INDEX so_stats_so_id_ts_cover_idx ON so_stats (so_id, timestamp, ham_count, spam_count);

-- am index so_wbl_expiration_date
CREATE INDEX so_wbl_expiration_date ON so_white_black_list (expiration_date);

-- am index so_wbl_list_type
CREATE INDEX so_wbl_list_type ON so_white_black_list (list_type);

-- am index so_wbl_so_name
CREATE INDEX so_wbl_so_name ON so_white_black_list (so_name);

-- am index so_wbl_so_type
CREATE INDEX so_wbl_so_type ON so_white_black_list (so_type);

-- am view so_stats_change
CREATE VIEW so_stats_change AS
SELECT so_id AS old_so_id, timestamp AS old_ts, ham_count AS old_ham, spam_count AS old_spam,
       so_id AS new_so_id, timestamp AS new_ts, ham_count AS new_ham, spam_count AS new_spam,
       so_id AS gone_so_id, timestamp AS gone_ts, ham_count AS gone_ham, spam_count AS gone_spam
FROM so_stats WHERE 0;

-- am trigger so_stats_buckets_delete
CREATE TRIGGER so_stats_buckets_delete AFTER DELETE ON so_stats
WHEN NOT EXISTS (SELECT 1 FROM so_stats_trigger_guard)
BEGIN
    INSERT INTO so_stats_change VALUES (OLD.so_id, OLD.timestamp, OLD.ham_count, OLD.spam_count,
                                        NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    DELETE FROM so_stats_replaced WHERE id = OLD.id;
END;

-- am trigger so_stats_buckets_insert
CREATE TRIGGER so_stats_buckets_insert AFTER INSERT ON so_stats
BEGIN
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, 1, NEW.timestamp, 1, NEW.ham_count, NEW.spam_count, NEW.ham_count != 0, NEW.spam_count != 0
    WHERE typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id)
    UNION ALL
    SELECT NEW.so_id, 60, NEW.timestamp - (((NEW.timestamp % 60) + 60) % 60), 1, NEW.ham_count, NEW.spam_count,
           NEW.ham_count != 0, NEW.spam_count != 0
    WHERE typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id)
    ON CONFLICT (so_id, span, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;
    INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT NEW.so_id, NEW.timestamp - (((NEW.timestamp % 3600) + 3600) % 3600), 1, NEW.ham_count, NEW.spam_count,
           NEW.ham_count != 0, NEW.spam_count != 0
    WHERE typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id)
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE so_id = NEW.so_id
        AND ((span = 1 AND ts = NEW.timestamp) OR (span = 60 AND ts = NEW.timestamp - (((NEW.timestamp % 60) + 60) % 60)))
        AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
        AND typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id);
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE so_id = NEW.so_id AND ts = NEW.timestamp - (((NEW.timestamp % 3600) + 3600) % 3600)
        AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
        AND typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NOT EXISTS (SELECT 1 FROM so_stats_replaced WHERE id = NEW.id);
    INSERT INTO so_stats_change SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL
    WHERE EXISTS (SELECT 1 FROM so_stats_recount);
    INSERT INTO so_stats_change
    SELECT NULL, NULL, NULL, NULL, NEW.so_id, NEW.timestamp, NEW.ham_count, NEW.spam_count,
           p.so_id, p.ts, p.ham_count, p.spam_count
    FROM (SELECT 1) LEFT JOIN so_stats_replaced p ON p.id = NEW.id
    WHERE NOT (typeof(NEW.timestamp) = 'integer' AND typeof(NEW.ham_count) = 'integer'
        AND typeof(NEW.spam_count) = 'integer'
        AND NEW.timestamp BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.ham_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND NEW.spam_count BETWEEN -2305843009213693952 AND 2305843009213693952
        AND p.id IS NULL);
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
END;

-- am trigger so_stats_buckets_update
CREATE TRIGGER so_stats_buckets_update AFTER UPDATE OF id, so_id, timestamp, ham_count, spam_count
ON so_stats
BEGIN
    INSERT INTO so_stats_change
    SELECT OLD.so_id, OLD.timestamp, OLD.ham_count, OLD.spam_count, NEW.so_id, NEW.timestamp, NEW.ham_count,
           NEW.spam_count, p.so_id, p.ts, p.ham_count, p.spam_count
    FROM (SELECT 1) LEFT JOIN so_stats_replaced p ON p.id = NEW.id AND NEW.id IS NOT OLD.id;
    DELETE FROM so_stats_replaced WHERE NEW.id IS NOT OLD.id AND id IN (NEW.id, OLD.id);
END;

-- am trigger so_stats_change_apply
CREATE TRIGGER so_stats_change_apply INSTEAD OF INSERT ON so_stats_change
BEGIN
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, span, ts, sign, sign * h, sign * s, sign * hr, sign * sr FROM (
        SELECT so_id, 1 AS span, t AS ts, sign, h, s, hr, sr FROM (
            SELECT NEW.old_so_id AS so_id, NEW.old_ts AS t, -1 AS sign, COALESCE(CAST(NEW.old_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.old_spam AS INTEGER), 0) AS s, COALESCE(NEW.old_ham != 0, 0) AS hr,
                   COALESCE(NEW.old_spam != 0, 0) AS sr WHERE NEW.old_ts IS NOT NULL
            UNION ALL
            SELECT NEW.new_so_id AS so_id, NEW.new_ts AS t, 1 AS sign, COALESCE(CAST(NEW.new_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.new_spam AS INTEGER), 0) AS s, COALESCE(NEW.new_ham != 0, 0) AS hr,
                   COALESCE(NEW.new_spam != 0, 0) AS sr WHERE NEW.new_ts IS NOT NULL
            UNION ALL
            SELECT NEW.gone_so_id AS so_id, NEW.gone_ts AS t, -1 AS sign, COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) AS s, COALESCE(NEW.gone_ham != 0, 0) AS hr,
                   COALESCE(NEW.gone_spam != 0, 0) AS sr WHERE NEW.gone_ts IS NOT NULL)
        UNION ALL
        SELECT so_id, 60, CASE WHEN typeof(t) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE t END,
               sign, h, s, hr, sr
        FROM (SELECT so_id, t, sign, h, s, hr, sr, CAST(t AS INTEGER) - (CAST(t AS INTEGER) > t) AS f FROM (
            SELECT NEW.old_so_id AS so_id, NEW.old_ts AS t, -1 AS sign, COALESCE(CAST(NEW.old_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.old_spam AS INTEGER), 0) AS s, COALESCE(NEW.old_ham != 0, 0) AS hr,
                   COALESCE(NEW.old_spam != 0, 0) AS sr WHERE NEW.old_ts IS NOT NULL
            UNION ALL
            SELECT NEW.new_so_id AS so_id, NEW.new_ts AS t, 1 AS sign, COALESCE(CAST(NEW.new_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.new_spam AS INTEGER), 0) AS s, COALESCE(NEW.new_ham != 0, 0) AS hr,
                   COALESCE(NEW.new_spam != 0, 0) AS sr WHERE NEW.new_ts IS NOT NULL
            UNION ALL
            SELECT NEW.gone_so_id AS so_id, NEW.gone_ts AS t, -1 AS sign, COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) AS s, COALESCE(NEW.gone_ham != 0, 0) AS hr,
                   COALESCE(NEW.gone_spam != 0, 0) AS sr WHERE NEW.gone_ts IS NOT NULL)))
    WHERE COALESCE(CAST(NEW.old_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.old_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
    ON CONFLICT (so_id, span, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;

    INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, CASE WHEN typeof(t) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE t END,
           sign, sign * h, sign * s, sign * hr, sign * sr
    FROM (SELECT so_id, t, sign, h, s, hr, sr, CAST(t AS INTEGER) - (CAST(t AS INTEGER) > t) AS f FROM (
            SELECT NEW.old_so_id AS so_id, NEW.old_ts AS t, -1 AS sign, COALESCE(CAST(NEW.old_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.old_spam AS INTEGER), 0) AS s, COALESCE(NEW.old_ham != 0, 0) AS hr,
                   COALESCE(NEW.old_spam != 0, 0) AS sr WHERE NEW.old_ts IS NOT NULL
            UNION ALL
            SELECT NEW.new_so_id AS so_id, NEW.new_ts AS t, 1 AS sign, COALESCE(CAST(NEW.new_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.new_spam AS INTEGER), 0) AS s, COALESCE(NEW.new_ham != 0, 0) AS hr,
                   COALESCE(NEW.new_spam != 0, 0) AS sr WHERE NEW.new_ts IS NOT NULL
            UNION ALL
            SELECT NEW.gone_so_id AS so_id, NEW.gone_ts AS t, -1 AS sign, COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) AS h,
                   COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) AS s, COALESCE(NEW.gone_ham != 0, 0) AS hr,
                   COALESCE(NEW.gone_spam != 0, 0) AS sr WHERE NEW.gone_ts IS NOT NULL))
    WHERE COALESCE(CAST(NEW.old_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.old_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
    ON CONFLICT (so_id, ts) DO UPDATE SET n_rows = n_rows + excluded.n_rows,
        ham_sum = CASE WHEN ham_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN ham_sum + excluded.ham_sum ELSE ham_sum END,
        spam_sum = CASE WHEN spam_sum BETWEEN -2305843009213693952 AND 2305843009213693952 THEN spam_sum + excluded.spam_sum ELSE spam_sum END,
        ham_rows = ham_rows + excluded.ham_rows, spam_rows = spam_rows + excluded.spam_rows;

    -- Emptied buckets go, each by its full key.
    DELETE FROM so_stats_buckets WHERE n_rows <= 0 AND NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
        AND ((span = 1 AND ts = NEW.old_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))));
    DELETE FROM so_stats_buckets WHERE n_rows <= 0 AND NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
        AND ((span = 1 AND ts = NEW.gone_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))));

    DELETE FROM so_stats_hour_buckets WHERE n_rows <= 0 AND NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
        AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f));
    DELETE FROM so_stats_hour_buckets WHERE n_rows <= 0 AND NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
        AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f));

    -- What to count again.
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, span, ts FROM (
        SELECT NEW.old_so_id AS so_id, 1 AS span, NEW.old_ts AS ts WHERE NEW.old_ts IS NOT NULL
        UNION ALL SELECT NEW.old_so_id, 60, (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))
        WHERE NEW.old_ts IS NOT NULL
        UNION ALL
        SELECT NEW.new_so_id AS so_id, 1 AS span, NEW.new_ts AS ts WHERE NEW.new_ts IS NOT NULL
        UNION ALL SELECT NEW.new_so_id, 60, (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))
        WHERE NEW.new_ts IS NOT NULL
        UNION ALL
        SELECT NEW.gone_so_id AS so_id, 1 AS span, NEW.gone_ts AS ts WHERE NEW.gone_ts IS NOT NULL
        UNION ALL SELECT NEW.gone_so_id, 60, (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))
        WHERE NEW.gone_ts IS NOT NULL
        UNION ALL SELECT NEW.old_so_id, 3600, (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))
        WHERE NEW.old_ts IS NOT NULL
        UNION ALL SELECT NEW.new_so_id, 3600, (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))
        WHERE NEW.new_ts IS NOT NULL
        UNION ALL SELECT NEW.gone_so_id, 3600, (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))
        WHERE NEW.gone_ts IS NOT NULL)
    WHERE NOT (COALESCE(CAST(NEW.old_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.old_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.new_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_ham AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952
        AND COALESCE(CAST(NEW.gone_spam AS INTEGER), 0) BETWEEN -2305843009213693952 AND 2305843009213693952);
    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
      AND ((span = 1 AND ts = NEW.old_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE NEW.new_ts IS NOT NULL AND so_id = NEW.new_so_id
      AND ((span = 1 AND ts = NEW.new_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, span, ts FROM so_stats_buckets
    WHERE NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
      AND ((span = 1 AND ts = NEW.gone_ts) OR (span = 60 AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 60) + 60) % 60) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952);

    INSERT OR IGNORE INTO so_stats_recount (so_id, span, ts)
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE NEW.old_ts IS NOT NULL AND so_id = NEW.old_so_id
      AND ts = (SELECT CASE WHEN typeof(NEW.old_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.old_ts END
                FROM (SELECT CAST(NEW.old_ts AS INTEGER) - (CAST(NEW.old_ts AS INTEGER) > NEW.old_ts) AS f))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE NEW.new_ts IS NOT NULL AND so_id = NEW.new_so_id
      AND ts = (SELECT CASE WHEN typeof(NEW.new_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.new_ts END
                FROM (SELECT CAST(NEW.new_ts AS INTEGER) - (CAST(NEW.new_ts AS INTEGER) > NEW.new_ts) AS f))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952)
    UNION ALL
    SELECT so_id, 3600, ts FROM so_stats_hour_buckets
    WHERE NEW.gone_ts IS NOT NULL AND so_id = NEW.gone_so_id
      AND ts = (SELECT CASE WHEN typeof(NEW.gone_ts) IN ('integer', 'real') THEN f - (((f % 3600) + 3600) % 3600) ELSE NEW.gone_ts END
                FROM (SELECT CAST(NEW.gone_ts AS INTEGER) - (CAST(NEW.gone_ts AS INTEGER) > NEW.gone_ts) AS f))
      AND (ham_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952 OR spam_sum NOT BETWEEN -2305843009213693952 AND 2305843009213693952);

    -- Past the bound: the buckets involved counted again from their rows, sums saturated.
    DELETE FROM so_stats_buckets WHERE (so_id, span, ts) IN (SELECT so_id, span, ts FROM so_stats_recount);
    INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, span, ts, n,
           CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
           CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
           hr, sr
    FROM (SELECT so_id, span, ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl, SUM(s >> 32) AS sh,
                 SUM(s & 4294967295) AS sl, SUM(hr) AS hr, SUM(sr) AS sr
          FROM (SELECT r.so_id, r.span, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0) AS h,
                       COALESCE(CAST(x.spam_count AS INTEGER), 0) AS s, COALESCE(x.ham_count != 0, 0) AS hr,
                       COALESCE(x.spam_count != 0, 0) AS sr
                FROM so_stats_recount r CROSS JOIN so_stats x ON x.so_id = r.so_id AND x.timestamp = r.ts
                WHERE r.span = 1 OR (r.span = 60 AND typeof(r.ts) NOT IN ('integer', 'real'))
                UNION ALL
                SELECT r.so_id, r.span, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0),
                       COALESCE(CAST(x.spam_count AS INTEGER), 0), COALESCE(x.ham_count != 0, 0),
                       COALESCE(x.spam_count != 0, 0)
                FROM so_stats_recount r CROSS JOIN so_stats x
                  ON x.so_id = r.so_id AND x.timestamp >= r.ts AND x.timestamp < r.ts + 60
                WHERE r.span = 60 AND typeof(r.ts) IN ('integer', 'real'))
          GROUP BY so_id, span, ts)
    WHERE true;
    DELETE FROM so_stats_hour_buckets WHERE (so_id, ts) IN (SELECT so_id, ts FROM so_stats_recount WHERE span = 3600);
    INSERT INTO so_stats_hour_buckets (so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
    SELECT so_id, ts, n,
           CASE WHEN hh + (hl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN hh + (hl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (hh + (hl >> 32)) * 4294967296 + (hl & 4294967295) END,
           CASE WHEN sh + (sl >> 32) > 2147483647 THEN 9223372036854775807
                WHEN sh + (sl >> 32) < -2147483648 THEN -9223372036854775808
                ELSE (sh + (sl >> 32)) * 4294967296 + (sl & 4294967295) END,
           hr, sr
    FROM (SELECT so_id, ts, COUNT(*) AS n, SUM(h >> 32) AS hh, SUM(h & 4294967295) AS hl, SUM(s >> 32) AS sh,
                 SUM(s & 4294967295) AS sl, SUM(hr) AS hr, SUM(sr) AS sr
          FROM (SELECT r.so_id, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0) AS h,
                       COALESCE(CAST(x.spam_count AS INTEGER), 0) AS s, COALESCE(x.ham_count != 0, 0) AS hr,
                       COALESCE(x.spam_count != 0, 0) AS sr
                FROM so_stats_recount r CROSS JOIN so_stats x ON x.so_id = r.so_id AND x.timestamp = r.ts
                WHERE r.span = 3600 AND typeof(r.ts) NOT IN ('integer', 'real')
                UNION ALL
                SELECT r.so_id, r.ts, COALESCE(CAST(x.ham_count AS INTEGER), 0),
                       COALESCE(CAST(x.spam_count AS INTEGER), 0), COALESCE(x.ham_count != 0, 0),
                       COALESCE(x.spam_count != 0, 0)
                FROM so_stats_recount r CROSS JOIN so_stats x
                  ON x.so_id = r.so_id AND x.timestamp >= r.ts AND x.timestamp < r.ts + 3600
                WHERE r.span = 3600 AND typeof(r.ts) IN ('integer', 'real'))
          GROUP BY so_id, ts)
    WHERE true;
    DELETE FROM so_stats_recount WHERE true;
END;

-- am trigger so_stats_replace_insert
CREATE TRIGGER so_stats_replace_insert BEFORE INSERT ON so_stats
WHEN NEW.id IS NOT NULL
BEGIN
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
    INSERT INTO so_stats_replaced (id, so_id, ts, ham_count, spam_count)
    SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats WHERE id = NEW.id;
END;

-- am trigger so_stats_replace_update
CREATE TRIGGER so_stats_replace_update BEFORE UPDATE OF id ON so_stats
WHEN NEW.id IS NOT OLD.id
BEGIN
    DELETE FROM so_stats_replaced WHERE id = NEW.id;
    INSERT INTO so_stats_replaced (id, so_id, ts, ham_count, spam_count)
    SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats WHERE id = NEW.id;
END;

-- am trigger so_stats_trigger_guard_clear
CREATE TRIGGER so_stats_trigger_guard_clear AFTER DELETE ON so_stats_trigger_guard
BEGIN
    DELETE FROM so_stats_replaced;
END;

-- am trigger so_stats_trigger_guard_set
CREATE TRIGGER so_stats_trigger_guard_set AFTER INSERT ON so_stats_trigger_guard
BEGIN
    DELETE FROM so_stats_replaced;
END;

