-- Schema step 2: the block cause column.
ALTER TABLE traffic ADD COLUMN block_cause INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
