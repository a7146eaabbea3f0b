-- The card database that several front-desk stations share, on PostgreSQL 15 or later.
-- Create it once, as the database's owner:
--   createdb -O doorlock doorlock
--   psql -v ON_ERROR_STOP=1 -d doorlock -U doorlock -f Client.postgresql.sql
-- Every station's Option.ini then names it in [DoorlockOption] DatabaseUrl. The servers
-- never create the database, its tables or its indexes; they only read and write rows.
-- A database made for an earlier version is brought up to date, once, by its owner with
--   doorlock-db-import --upgrade "dbname=doorlock user=doorlock"
-- Date-times are local time to the millisecond (the stations share one time zone); NULL
-- means no time known. Text is UTF-8.

BEGIN;

-- Case-insensitive substring search on guest names uses trigrams. A trusted extension: the
-- database's owner may create it.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- One row per room key. Stations that add the same new room at the same moment both
-- succeed: the server's insert is an upsert on this key and the later time wins, so a copy
-- card made at any station finds the start time of the stay's first card. Keys are
-- compared byte for byte (COLLATE "C"), case included, as on Client.db.
-- A stored time never goes back: every write keeps the later one. SpoolKey is the key of
-- the last write that reached the room from a station's spool.
CREATE TABLE T_Room (
    RoomNo          text COLLATE "C" NOT NULL PRIMARY KEY,
    LastCheckInTime timestamp(3) without time zone,
    SpoolKey        text
);

-- Every card issued, successful or not. The servers only append; nothing is refused, since
-- a lost record is worse than an odd one. Id gives the order issued, like SQLite's rowid,
-- and a stable order for reading a page at a time. SpoolKey is made by the station when it
-- first tries to write the record: a record sent again (its answer lost, or from the spool
-- after an outage) arrives once. Records of older servers and imports have none.
CREATE TABLE T_IssueCardRecord (
    Id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RegisterId      text,
    CardNo          text,
    RoomNo          text COLLATE "C",
    CardType        integer,
    LastCheckInTime timestamp(3) without time zone,
    CheckInTime     timestamp(3) without time zone,
    CheckOutTime    timestamp(3) without time zone,
    IsCopy          integer, -- 0 or 1
    GuestName       text,
    OpratingTime    timestamp(3) without time zone,
    SpoolKey        text
);

-- The record queries: newest first, filtered by a room-key prefix, a period of operating
-- time and a text within the guest's name; and the deletion of records past their time.
CREATE INDEX T_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo, OpratingTime DESC, Id DESC);
CREATE INDEX T_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime DESC, Id DESC);
CREATE INDEX T_IssueCardRecord_GuestName ON T_IssueCardRecord USING gin (GuestName gin_trgm_ops);
CREATE INDEX T_IssueCardRecord_CardNo ON T_IssueCardRecord (CardNo, OpratingTime DESC, Id DESC);
CREATE UNIQUE INDEX T_IssueCardRecord_SpoolKey ON T_IssueCardRecord (SpoolKey);

COMMIT;
