-- Traffic with the last block cause of each row, before owners and hourly totals.
INSERT INTO traffic (app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen, last_seen, block_cause) VALUES
    ('apple:com.apple.Safari', 'ads.example.org', 1699999200, 0, 0, 0, 5, 5, 1699999300.0, 1699999800.0, 2),
    ('apple:com.apple.Safari', 'ads.example.org', 1700002800, 0, 0, 0, 1, 1, 1700001000.0, 1700001000.0, 1),
    ('apple:com.apple.Safari', 'www.example.com', 1699999200, 0, 300, 40, 2, 0, 1699999000.0, 1699999100.0, 0),
    ('', 'tracker.example', 1699999200, 0, 0, 0, 3, 3, 1699998000.0, 1699998500.0, 3),
    ('team:ABCDE12345:com.example.mail', 'imap.example.com', 1700002800, 0, 70, 80, 1, 0, 1700002000.0, 1700002000.0, 0);
INSERT INTO settings (key, value) VALUES ('retention_days', 90);
