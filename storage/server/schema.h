#pragma once

// The server's schema: its tables, the trigger that signs each history row, and
// the upgrade of a database from before the records.
#include <pqxx/transaction_base>

// A time column as the history window shows it, in UTC.
#define QUORVEL_UTC_TEXT(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')"

namespace quorvel {

// Taken by every program that sets up the schema.
extern const char* const SCHEMA_LOCK;
// Whether the whole schema is there.
extern const char* const SCHEMA_PRESENT;
// Whether the history's records are still to be made (a database from before them).
extern const char* const AUDIT_ABSENT;
extern const char* const CREATE_AUDIT;
// A format() template: the signing function, with the chart lock filled in.
extern const char* const CREATE_SIGN_FUNCTION;
extern const char* const CREATE_SCHEMA;
// The exams' tables and their announcements; a format() template of the
// exams' signing trigger and their save and creation (see CREATE_SIGN_FUNCTION).
extern const char* const CREATE_PERIO_TABLES;
extern const char* const CREATE_PERIO_FUNCTIONS;
// Whether the exams' tables are still to be made, and the reading of them given
// then to whoever reads the history.
extern const char* const PERIO_ABSENT;
extern const char* const GRANT_PERIO_READING;
extern const char* const UPGRADE_SCHEMA;
extern const char* const NARROW_GRANTS;

// Seals the rows there before the records were, as the file store seals them.
void seal_history(pqxx::transaction_base& tx);

}  // namespace quorvel
