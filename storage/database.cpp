/*
 * Sends each operation to whichever store the variant holds, a file's or a server's, through a
 * generic lambda that on_store visits; both stores therefore have to offer the same member names.
 * Most writing operations pass gate_ first, while reads go straight to the store. The non-const
 * on_store turns SQLite exceptions into the store errors, and the const one lets them through. The
 * constructors for a path or a server delegate to the one taking a StoreOpening, where open_store
 * picks the kind.
 */
#include "storage/database.h"

#include <utility>

namespace quorvel {

// The store is built in place inside the returned variant, and the result becomes store_ itself
// without a move. The gate goes in by reference, so it has to exist before the store does.
Store open_store(const StoreOpening& opening, const WriteGate& gate) {
    if (const auto* file = std::get_if<FileOpening>(&opening)) {
        // The store is not yet there for on_store to guard, so a failure while opening the file is
        // translated here; otherwise the caller would see a bare SQLite::Exception.
        try {
            return Store(std::in_place_type<FileStore>, file->path, file->busy_timeout_ms,
                         file->opening, gate);
        } catch (const SQLite::Exception& e) {
            // Has to throw: falling through would reach std::get<ServerOpening> with a file
            // opening and end in std::bad_variant_access.
            throw_as_store_error(e);
        }
    }
    const auto& server = std::get<ServerOpening>(opening);
    return Store(std::in_place_type<ServerHandle>, server.conninfo, server.password,
                 server.set_up_schema);
}

// Members are built in the order they are declared, so gate_ has to stay above store_ in the
// class. The gate is still empty at this point, as set_write_gate can be called only afterwards,
// and writes made while opening are let through.
Database::Database(const StoreOpening& opening) : store_(open_store(opening, gate_)) {}

Database::Database(const std::string& path, int busy_timeout_ms)
    : Database(StoreOpening(FileOpening{path, busy_timeout_ms, FileStore::Opening::seal_now})) {}

// The third parameter has no name and no content: its type alone selects this overload, and with
// it the way the file is opened.
Database::Database(const std::string& path, int busy_timeout_ms, SealLater)
    : Database(StoreOpening(FileOpening{path, busy_timeout_ms, FileStore::Opening::seal_later})) {}

Database::Database(const std::string& path, int busy_timeout_ms, ExistingFile)
    : Database(StoreOpening(FileOpening{path, busy_timeout_ms, FileStore::Opening::existing})) {}

Database::Database(const OnServer& server) : Database(StoreOpening(server)) {}

// Members go in reverse order: store_ first, while the gate it was given still exists.
Database::~Database() = default;

ServerStore* Database::server() const {
    const auto* handle = std::get_if<ServerHandle>(&store_);
    return handle != nullptr ? handle->store() : nullptr;
}

void Database::set_check_behind(std::shared_ptr<CheckBehindWrites> check) {
    std::get<FileStore>(store_).set_check_behind(std::move(check));
}

const CheckBehindWrites* Database::check_behind() const {
    const auto* file = std::get_if<FileStore>(&store_);
    return file != nullptr ? file->check_behind() : nullptr;
}

// The return type is spelled out because a plain lambda would deduce a value and try to copy the
// connection instead of handing out a reference to it.
SQLite::Database& Database::sqlite() {
    return on_store([](auto& s) -> SQLite::Database& { return s.sqlite(); });
}

// std::visit needs one return type from both stores; the explicit std::string gives it, and leaves
// the caller with a copy of its own.
std::string Database::server_password() const {
    return on_store([](const auto& s) { return std::string(s.password()); });
}

std::string Database::location() {
    return on_store([](auto& s) { return s.location(); });
}

bool Database::has_complete_layout() {
    return on_store([](auto& s) { return s.has_complete_layout(); });
}

bool Database::has_chart_layout() {
    return on_store([](auto& s) { return s.has_chart_layout(); });
}

std::vector<std::int64_t> Database::unsealed_charts() {
    return on_store([](auto& s) { return s.unsealed_charts(); });
}

void Database::seal_chart(std::int64_t session_id) {
    // The gate is passed only when there is something to seal.
    on_store([&](auto& s) { s.seal_chart(session_id); });
}

void Database::_create_tables() {
    // Called outside on_store, so what the gate throws reaches the caller as it is, a
    // SQLite::Exception included.
    gate_.pass();
    on_store([](auto& s) { s._create_tables(); });
}

std::int64_t Database::get_or_create_session(const std::string& session_name) {
    // Waits even when the chart already exists, since finding and creating are one call; a caller
    // that only wants to look uses find_session, which does not wait.
    gate_.pass();
    return on_store([&](auto& s) { return s.get_or_create_session(session_name); });
}

std::optional<std::int64_t> Database::find_session(const std::string& session_name) {
    return on_store([&](auto& s) { return s.find_session(session_name); });
}

void Database::save_annotations(std::int64_t session_id, const AnnotationMap& annotations) {
    gate_.pass();
    // Capturing by reference is enough throughout: std::visit runs the lambda before on_store
    // returns, so the arguments outlive it.
    on_store([&](auto& s) { s.save_annotations(session_id, annotations); });
}

AnnotationMap Database::load_annotations(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.load_annotations(session_id); });
}

std::vector<std::string> Database::list_sessions() {
    return on_store([](auto& s) { return s.list_sessions(); });
}

// A call apart from save_annotations, with a wait at the gate of its own: another program may
// write between the two. save_merged stores the chart and its history row in one transaction
// instead.
void Database::add_history_entry(std::int64_t session_id, const AnnotationMap& annotations,
                                 const std::string& action_label) {
    gate_.pass();
    on_store([&](auto& s) { s.add_history_entry(session_id, annotations, action_label); });
}

std::vector<HistoryEntry> Database::get_history_entries(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.get_history_entries(session_id); });
}

HistoryLines Database::get_history_lines(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.get_history_lines(session_id); });
}

std::size_t Database::history_member_count(std::int64_t history_id) {
    return on_store([&](auto& s) { return s.history_member_count(history_id); });
}

AnnotationMap Database::load_history_snapshot(std::int64_t history_id) {
    return on_store([&](auto& s) { return s.load_history_snapshot(history_id); });
}

MergedSave Database::save_merged(std::int64_t session_id, const AnnotationMap& base,
                                 const AnnotationMap& mine, const std::string& action_label) {
    // The wait comes before the store's transaction begins. Waiting inside it would keep the write
    // lock from other programs for as long as the gate is shut.
    gate_.pass();
    return on_store([&](auto& s) { return s.save_merged(session_id, base, mine, action_label); });
}

std::int64_t Database::data_version() {
    return on_store([](auto& s) { return s.data_version(); });
}

HistoryLines Database::get_history_lines_after(std::int64_t session_id, std::int64_t after_id) {
    return on_store([&](auto& s) { return s.get_history_lines_after(session_id, after_id); });
}

std::unordered_map<std::int64_t, AuditRecord> Database::get_history_audit(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.get_history_audit(session_id); });
}

// No pass() here, although a chart with unsealed rows is sealed on the way: waiting at this point
// would also hold up the check of charts that need no write.
ChainCheck Database::verify_history(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.verify_history(session_id); });
}

std::vector<ChainCheck> Database::verify_all_histories() {
    return on_store([](auto& s) { return s.verify_all_histories(); });
}

std::optional<AuditRecord> Database::last_change(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.last_change(session_id); });
}

std::string Database::person() {
    return on_store([](auto& s) { return s.person(); });
}

std::vector<ExamLine> Database::list_exams(std::int64_t session_id) {
    return on_store([&](auto& s) { return s.list_exams(session_id); });
}

std::int64_t Database::create_exam(std::int64_t session_id, const perio::Exam& exam) {
    gate_.pass();
    return on_store([&](auto& s) { return s.create_exam(session_id, exam); });
}

perio::Exam Database::load_exam(std::int64_t exam_id) {
    return on_store([&](auto& s) { return s.load_exam(exam_id); });
}

perio::ExamChange Database::save_exam_value(std::int64_t exam_id, const perio::ValueKey& key,
                                            const std::optional<std::string>& value) {
    // The old value is read in the store's transaction, after this wait, so a change another
    // program made meanwhile is the one recorded as old.
    gate_.pass();
    return on_store([&](auto& s) { return s.save_exam_value(exam_id, key, value); });
}

std::vector<perio::ExamChange> Database::exam_changes(std::int64_t exam_id) {
    return on_store([&](auto& s) { return s.exam_changes(exam_id); });
}

bool Database::exam_changed_after_finishing(std::int64_t exam_id) {
    return on_store([&](auto& s) { return s.exam_changed_after_finishing(exam_id); });
}

// Take the mark before reading the chart. A change committed between a read and a later mark would
// count as seen and not be reported.
std::optional<std::int64_t> Database::changes_mark() {
    return on_store([](auto& s) { return s.changes_mark(); });
}

ChangeWatch Database::watch_outside_changes(std::optional<std::int64_t> seen) {
    return on_store([&](auto& s) { return s.watch_outside_changes(seen); });
}

OutsideChanges Database::take_outside_changes(std::int64_t shown_chart) {
    return on_store([&](auto& s) { return s.take_outside_changes(shown_chart); });
}

// A const member picks the const on_store, so the lambda takes const auto& and compiles only while
// both stores declare the function const. The same holds for the other const questions below.
bool Database::connected_again() const {
    return on_store([](const auto& s) { return s.connected_again(); });
}

bool Database::connection_lost() const {
    return on_store([](const auto& s) { return s.connection_lost(); });
}

bool Database::store_answers() const {
    return on_store([](const auto& s) { return s.store_answers(); });
}

void Database::listen_again() {
    on_store([](auto& s) { s.listen_again(); });
}

int Database::given_up_after() const {
    return on_store([](const auto& s) { return s.given_up_after(); });
}

bool Database::save_in_doubt() const {
    return on_store([](const auto& s) { return s.save_in_doubt(); });
}

MemberCounterSource Database::counter_source() {
    return on_store([](auto& s) { return s.counter_source(); });
}

bool Database::is_kept_in(const std::string& path) {
    return on_store([&](auto& s) { return s.is_kept_in(path); });
}

// Converted for the same reason as in server_password: one type from both stores, owned by the
// caller.
std::string Database::copy_source() {
    return on_store([](auto& s) { return std::string(s.copy_source()); });
}

bool Database::keeps_charts_locally() const {
    return on_store([](const auto& s) { return s.keeps_charts_locally(); });
}

}  // namespace quorvel
