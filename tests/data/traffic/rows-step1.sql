-- Traffic as a file of the first schema holds it: no owner, no cause, no hourly totals.
INSERT INTO traffic (app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen, last_seen) VALUES
    ('apple:com.apple.Safari', 'www.example.com', 1699999200, 0, 1000, 200, 3, 0, 1699999300.5, 1699999900.25),
    ('apple:com.apple.Safari', 'cdn.example.net', 1699999200, 0, 50, 7, 1, 1, 1699999400.0, 1699999400.0),
    ('apple:com.apple.Safari', 'www.example.com', 1700002800, 0, 9223372036854775807, 1, 1, 0, 1700001000.0, 1700001100.0),
    ('team:ABCDE12345:com.example.mail', 'imap.example.com', 1699999200, 0, 4000, 300, 2, 0, 1699999000.0, 1699999999.0),
    ('', '192.0.2.7', 1699999200, 1, 0, 0, 4, 4, 1699998000.0, 1699999000.0),
    ('path:/usr/bin/curl', '?', 1700002800, 1, 10, 20, 1, 0, 1700002000.0, 1700002000.0);
INSERT INTO settings (key, value) VALUES ('retention_days', 7);
INSERT INTO app_versions (app, version, first_seen) VALUES ('team:ABCDE12345:com.example.mail', '2.1', 1699990000.0);
INSERT INTO signers (identifier, signer, first_seen) VALUES ('com.example.mail', 'team:ABCDE12345:', 1699990000.0);
