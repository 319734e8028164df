-- Schema step 4: the owner column in both traffic tables.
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
