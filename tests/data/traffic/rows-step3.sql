-- Traffic with per-app hourly totals. The totals of the first hour deliberately differ from the
-- sums of its rows, as after a history that lost rows: totals are carried over, never recomputed.
INSERT INTO traffic (app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen, last_seen, block_cause) VALUES
    ('apple:com.apple.Safari', 'www.example.com', 1699999200, 0, 100, 10, 1, 0, 1699999300.0, 1699999300.0, 0),
    ('apple:com.apple.Safari', 'ads.example.org', 1699999200, 0, 0, 0, 2, 2, 1699999400.0, 1699999500.0, 2),
    ('path:/opt/tool', '198.51.100.1', 1700002800, 1, 5, 6, 1, 0, 1700001000.0, 1700001000.0, 0);
INSERT INTO traffic_hourly (hour, app, bytes_in, bytes_out, flows, blocked) VALUES
    (1699999200, 'apple:com.apple.Safari', 12345, 678, 9, 4),
    (1700002800, 'path:/opt/tool', 5, 6, 1, 0);
