-- Schema step 3: the per-app hourly totals, filled from the stored rows.
CREATE TABLE IF NOT EXISTS traffic_hourly (
    hour INTEGER NOT NULL, app TEXT NOT NULL,
    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,
    PRIMARY KEY (hour, app)
) WITHOUT ROWID;
INSERT OR REPLACE INTO traffic_hourly (hour, app, bytes_in, bytes_out, flows, blocked)
SELECT hour, app, sum(bytes_in), sum(bytes_out), sum(flows), sum(blocked) FROM traffic GROUP BY hour, app;
PRAGMA user_version = 3;
