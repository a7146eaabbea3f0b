-- Client.db, the door-lock server's local card database, beside the program.
-- Create it with:  sqlite3 Client.db < Client.sql
-- The server opens an existing file read-write and never creates the file or its tables.
-- Date-times are local-time text "YYYY-MM-DD HH:MM:SS.SSS"; NULL or '' means no time known.
-- Text is UTF-8.

-- WAL rather than a rollback journal: a reader (a backup, someone looking at the records
-- with the sqlite3 shell) never makes the server's writes wait, nor the server a reader.
-- The server sets synchronous=FULL on its connection, so every commit is synced to the
-- WAL before the operation returns and survives a crash or power loss. The mode is stored
-- in the file, so it is set once here. Copy the database with ".backup", not by copying
-- Client.db alone: recent commits may still sit in Client.db-wal.
PRAGMA journal_mode=WAL;

BEGIN;

-- One row per room key. A copy card that finds its room's row with no time (NULL or '')
-- reads 0 and adds the room with the time it chose. With a plain unique key that insert
-- would fail on every copy card and the room would never get a time; with duplicate keys
-- allowed the row without a time would still be the first one returned and every later
-- copy card would read 0 again. ON CONFLICT REPLACE makes the insert take the old row's
-- place, so the room has its time from then on, and "the first row" is the only row.
-- BINARY comparison: keys are matched byte for byte, case included.
CREATE TABLE T_Room (
    RoomNo          TEXT NOT NULL PRIMARY KEY ON CONFLICT REPLACE,
    LastCheckInTime TEXT
);

-- Every card issued, successful or not, in the order issued (rowid). No key: card numbers
-- repeat ("0" for every failed write, copies issued within the same minute). Nothing is
-- refused: a lost record is worse than an odd one.
CREATE TABLE T_IssueCardRecord (
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime TEXT,
    CheckInTime     TEXT,
    CheckOutTime    TEXT,
    IsCopy          INTEGER, -- 0 or 1
    GuestName       TEXT,
    OpratingTime    TEXT
);

-- The record queries: newest first (operating time, then rowid, which every index ends
-- with), filtered by a room-key prefix and a period; and the deletion of records past their
-- time. Two index writes per card issued are cheap beside a scan of a million records.
CREATE INDEX T_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime);
CREATE INDEX T_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo, OpratingTime);
-- The read card's record (the FIAS key read): by card number, newest first.
CREATE INDEX T_IssueCardRecord_CardNo ON T_IssueCardRecord (CardNo, OpratingTime);

COMMIT;
