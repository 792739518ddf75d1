-- The phone's contacts database as the contacts store and the phonebook read
-- and write it: the legacy contact tables of each table set, the newer data
-- tables the phonebook reads structured names and addresses from, the call
-- log and the locale. Applied with the sqlite3 tool by every contacts and
-- phonebook test.
PRAGMA journal_mode = DELETE;

CREATE TABLE android_metadata (locale TEXT);
INSERT INTO android_metadata VALUES ('en_US');

CREATE TABLE view_v1_people (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT, notes TEXT, primary_phone INTEGER, primary_email INTEGER,
  primary_organization INTEGER);
CREATE TABLE view_v1_phones (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, type INTEGER NOT NULL, label TEXT, number TEXT, number_key TEXT,
  isprimary INTEGER NOT NULL DEFAULT 0);
CREATE TABLE view_v1_contact_methods (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, kind INTEGER NOT NULL, data TEXT, aux_data TEXT, type INTEGER NOT NULL,
  label TEXT, isprimary INTEGER NOT NULL DEFAULT 0);
CREATE TABLE view_v1_organizations (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, company TEXT, title TEXT, type INTEGER NOT NULL, label TEXT,
  isprimary INTEGER NOT NULL DEFAULT 0);
CREATE TABLE view_v1_photos (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, data BLOB);

-- A person's rows go with the person, as the platform's views do.
CREATE TRIGGER view_v1_people_delete AFTER DELETE ON view_v1_people BEGIN
  DELETE FROM view_v1_phones WHERE person = OLD._id;
  DELETE FROM view_v1_contact_methods WHERE person = OLD._id;
  DELETE FROM view_v1_organizations WHERE person = OLD._id;
  DELETE FROM view_v1_photos WHERE person = OLD._id;
END;

CREATE TABLE sim_people (_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, notes TEXT);
CREATE TABLE sim_phones (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, type INTEGER NOT NULL, label TEXT, number TEXT,
  isprimary INTEGER NOT NULL DEFAULT 0);

CREATE TABLE myprofile_people (_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, notes TEXT);
CREATE TABLE myprofile_phones (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, type INTEGER NOT NULL, label TEXT, number TEXT,
  isprimary INTEGER NOT NULL DEFAULT 0);
CREATE TABLE myprofile_contact_methods (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, kind INTEGER NOT NULL, data TEXT, type INTEGER NOT NULL, label TEXT,
  isprimary INTEGER NOT NULL DEFAULT 0);
CREATE TABLE myprofile_organizations (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, company TEXT, title TEXT, type INTEGER NOT NULL, label TEXT,
  isprimary INTEGER NOT NULL DEFAULT 0);
CREATE TABLE myprofile_photos (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  person INTEGER NOT NULL, data BLOB);

CREATE TABLE mimetypes (_id INTEGER PRIMARY KEY AUTOINCREMENT, mimetype TEXT NOT NULL UNIQUE);
INSERT INTO mimetypes (mimetype) VALUES
  ('vnd.android.cursor.item/name'),
  ('vnd.android.cursor.item/phone_v2'),
  ('vnd.android.cursor.item/email_v2'),
  ('vnd.android.cursor.item/postal-address_v2'),
  ('vnd.android.cursor.item/organization'),
  ('vnd.android.cursor.item/photo');
CREATE TABLE data (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  mimetype_id INTEGER REFERENCES mimetypes(_id) NOT NULL,
  raw_contact_id INTEGER NOT NULL,
  is_primary INTEGER NOT NULL DEFAULT 0,
  data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, data5 TEXT, data6 TEXT, data7 TEXT,
  data8 TEXT, data9 TEXT, data10 TEXT, data15 BLOB);

CREATE TABLE calls (
  _id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT, date INTEGER, duration INTEGER, type INTEGER, new INTEGER,
  name TEXT, numbertype INTEGER, numberlabel TEXT);
