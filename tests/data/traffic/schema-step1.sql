-- Schema step 1: the traffic, settings, version and signer tables.
CREATE TABLE IF NOT EXISTS traffic (
    app TEXT NOT NULL, host TEXT NOT NULL, hour INTEGER NOT NULL, is_address INTEGER NOT NULL,
    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,
    first_seen REAL NOT NULL, last_seen REAL NOT NULL,
    PRIMARY KEY (app, host, hour)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS traffic_hour ON traffic (hour);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS app_versions (app TEXT NOT NULL, version TEXT NOT NULL, first_seen REAL NOT NULL, PRIMARY KEY (app, version)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS signers (identifier TEXT NOT NULL, signer TEXT NOT NULL, first_seen REAL NOT NULL, PRIMARY KEY (identifier, signer)) WITHOUT ROWID;
PRAGMA user_version = 1;
