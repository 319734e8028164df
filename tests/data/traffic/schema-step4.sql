-- The schema as it stood at step 4, statement by statement.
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
ALTER TABLE traffic ADD COLUMN block_cause INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS traffic_hourly (
    hour INTEGER NOT NULL, app TEXT NOT NULL,
    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,
    PRIMARY KEY (hour, app)
) WITHOUT ROWID;
INSERT OR REPLACE INTO traffic_hourly (hour, app, bytes_in, bytes_out, flows, blocked)
SELECT hour, app, sum(bytes_in), sum(bytes_out), sum(flows), sum(blocked) FROM traffic GROUP BY hour, app;
CREATE TABLE traffic_owned (
    owner INTEGER NOT NULL, app TEXT NOT NULL, host TEXT NOT NULL, hour INTEGER NOT NULL, is_address INTEGER NOT NULL,
    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,
    first_seen REAL NOT NULL, last_seen REAL NOT NULL, block_cause INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (app, host, owner, hour)
) WITHOUT ROWID;
INSERT INTO traffic_owned SELECT 0, app, host, hour, is_address, bytes_in, bytes_out, flows, blocked,
    first_seen, last_seen, block_cause FROM traffic;
DROP TABLE traffic;
ALTER TABLE traffic_owned RENAME TO traffic;
CREATE INDEX traffic_hour ON traffic (hour);
CREATE TABLE traffic_hourly_owned (
    hour INTEGER NOT NULL, owner INTEGER NOT NULL, app TEXT NOT NULL,
    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,
    PRIMARY KEY (hour, owner, app)
) WITHOUT ROWID;
INSERT INTO traffic_hourly_owned SELECT hour, 0, app, bytes_in, bytes_out, flows, blocked FROM traffic_hourly;
DROP TABLE traffic_hourly;
ALTER TABLE traffic_hourly_owned RENAME TO traffic_hourly;
PRAGMA user_version = 4;
