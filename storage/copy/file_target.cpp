/*
 * Writes copied charts, histories, audit records and exams into an SQLite file within one
 * transaction, opened by the constructor and ended by the commit. An existing file is written
 * where it stands, while a missing one is built under a temporary name and linked to its own only
 * by put_in_place, after the commit. The calls lean on each other: clashes notes the empty charts
 * that add_chart then reuses, and add_chart prepares the statement add_history runs. Both the
 * destructor and a failed constructor go through discard, which looks at the committed flag and
 * the temporary name to decide what to undo.
 */
#include "storage/copy/file_target.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/copy.h"
#include "storage/database.h"

namespace quorvel::copying {

// An insert run once per row: binds texts where they are, as text and without a
// copy, which SQLiteCpp's Statement offers only for blobs.
class Insert {
  public:
    // A throw here skips the destructor, but nothing leaks: SQLite sets the statement to null when
    // it fails to prepare it.
    Insert(SQLite::Database& db, const char* sql) : db_(db.getHandle()) {
        check(sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr));
    }
    ~Insert() { sqlite3_finalize(statement_); }
    Insert(const Insert&) = delete;
    Insert& operator=(const Insert&) = delete;

    void bind(int n, std::int64_t value) { check(sqlite3_bind_int64(statement_, n, value)); }
    // Parameters count from 1. SQLITE_STATIC makes SQLite keep the caller's pointer, so the text
    // must stay alive and unchanged until run() has returned.
    void bind(int n, std::optional<std::string_view> text) {
        if (!text) {
            check(sqlite3_bind_null(statement_, n));
            return;
        }
        // A null pointer would bind null.
        check(sqlite3_bind_text(statement_, n, text->data() ? text->data() : "",
                                static_cast<int>(text->size()), SQLITE_STATIC));
    }
    void bind_blob(int n, std::string_view bytes) {
        check(sqlite3_bind_blob(statement_, n, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_STATIC));
    }
    // One row per call. The reset and the clearing come before the throw, so that the statement
    // can be bound again after a failure and holds no pointer into the caller's texts. The step's
    // own code is kept for the exception.
    void run() {
        const int rc = sqlite3_step(statement_);
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        if (rc != SQLITE_DONE) {
            throw SQLite::Exception(db_, rc);
        }
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            throw SQLite::Exception(db_, rc);
        }
    }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

namespace {

// Makes each missing folder of `folder` readable by its owner alone; adds
// those it made to `made_folders`, deepest first.
void make_private_folders(const std::filesystem::path& folder,
                          std::vector<std::string>& made_folders) {
    // Walks down from the top: for a/b/c it tries a, then a/b, then a/b/c. Each new one goes to
    // the front of the list, so removing in list order empties c before b. A folder that exists is
    // passed over and never listed, hence never removed by discard.
    std::filesystem::path made;
    for (const std::filesystem::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            (void)::chmod(made.c_str(), 0700);  // whatever the umask
            made_folders.insert(made_folders.begin(), made.string());
        } else if (errno != EEXIST) {
            // The folders made before the failure are already in the caller's list, so discard can
            // still remove them.
            throw CopyError("TO: cannot make the folder " + made.string() + ": " +
                            std::strerror(errno));
        }
    }
}

// The new file's page cache: the tree's inner pages stay in it however large
// the copy, while the copy's peak memory stays far below 64 MiB.
constexpr int NEW_FILE_CACHE_KIB = 16 * 1024;

const char* const INSERT_RECORD =
    "INSERT INTO chart_history_audit (history_id, session_id, seq, previous_id, person, "
    "workstation, client_address, recorded_at, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// A constructor that throws gets no destructor call, so the temporary file and the new folders
// have to be cleared away here.
FileTarget::FileTarget(const std::string& where, const std::string&, const Leftovers& leftovers)
    : where_(where), leftovers_(leftovers) {
    try {
        open();
    } catch (...) {
        discard();
        throw;
    }
}

FileTarget::~FileTarget() {
    discard();
}

// Must run before add_chart, which finds in replaced_ the empty charts to reuse. Only names whose
// chart holds something are returned.
std::vector<std::string> FileTarget::clashes(const std::vector<Chart>& charts) {
    std::vector<std::string> out;
    for (const Chart& c : charts) {
        // The file's write lock is held since it was opened.
        SQLite::Statement q(*conn_, "SELECT id FROM chart_sessions WHERE session_name = ?");
        q.bind(1, c.name);
        if (!q.executeStep()) {
            continue;
        }
        const std::int64_t id = q.getColumn(0).getInt64();
        // The four $1 are one parameter, bound once. The result is 1 only if none of the four
        // tables has a row for the chart; a single marking or exam makes it 0 and the name a
        // clash.
        SQLite::Statement e(
            *conn_,
            "SELECT NOT EXISTS (SELECT 1 FROM chart_annotations WHERE session_id = "
            "$1) AND NOT EXISTS (SELECT 1 FROM chart_history WHERE session_id = $1) "
            "AND NOT EXISTS (SELECT 1 FROM chart_history_audit WHERE session_id = "
            "$1) AND NOT EXISTS (SELECT 1 FROM perio_exams WHERE session_id = $1)");
        e.bind(1, id);
        if (e.executeStep() && e.getColumn(0).getInt() != 0) {
            replaced_[c.name] = id;
        } else {
            out.push_back(c.name);
        }
    }
    return out;
}

std::int64_t FileTarget::add_chart(const Chart& chart, const std::vector<Marking>& markings) {
    // The three statements are prepared together at the first chart. add_history uses its one
    // without looking, so a chart must have been added before any history row.
    if (!insert_chart_) {
        insert_chart_ = std::make_unique<Insert>(
            *conn_, "INSERT INTO chart_sessions (session_name, created_at) VALUES (?, ?)");
        insert_marking_ = std::make_unique<Insert>(
            *conn_,
            "INSERT INTO chart_annotations (session_id, item_key, item_type, status, "
            "wobbly, filled, cavity, painful, note, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert_history_ = std::make_unique<Insert>(
            *conn_,
            "INSERT INTO chart_history (session_id, edited_at, action_label, "
            "snapshot_json) VALUES (?, ?, ?, ?)");
    }
    std::int64_t id = 0;
    const auto replaced = replaced_.find(chart.name);
    if (replaced != replaced_.end()) {
        id = replaced->second;
        SQLite::Statement u(*conn_, "UPDATE chart_sessions SET created_at = ? WHERE id = ?");
        // Left unbound, the parameter is null, so a chart without a creation time also clears the
        // one TO had.
        if (chart.created_at) {
            u.bind(1, *chart.created_at);
        }
        u.bind(2, id);
        u.exec();
    } else {
        Insert& c = *insert_chart_;
        c.bind(1, std::string_view(chart.name));
        c.bind(2, view(chart.created_at));
        c.run();
        // Read before the markings go in, as each later insert on this connection may change the
        // last row id.
        id = conn_->getLastInsertRowid();
    }
    Insert& m = *insert_marking_;
    for (const Marking& a : markings) {
        m.bind(1, id);
        m.bind(2, std::string_view(a.item_key));
        m.bind(3, std::string_view(a.item_type));
        m.bind(4, std::string_view(a.status));
        // The four flags fill parameters 5 to 8, in the order wobbly, filled, cavity, painful;
        // flags[2] goes to 7, the cavity column.
        for (int n = 0; n < 4; ++n) {
            m.bind(5 + n, a.flags[n]);
        }
        m.bind(9, view(a.note));
        m.bind(10, view(a.created_at));
        m.run();
    }
    return id;
}

// `chart_id` is the one add_chart returned, not FROM's. The row's own id is not written: TO gives
// a new one, which the caller needs for the row's audit record.
std::int64_t FileTarget::add_history(std::int64_t chart_id, const HistoryRow& row) {
    Insert& h = *insert_history_;
    h.bind(1, chart_id);
    h.bind(2, row.edited_at);
    h.bind(3, row.action_label);
    h.bind(4, row.snapshot_json);
    h.run();
    return conn_->getLastInsertRowid();
}

// Uses up an id by moving the table's sequence, without writing a history row. With a sequence of
// 7 and a highest id of 9 it becomes 10, which is returned, and the next inserted row gets 11. In
// a table that never had a row the first call gives 1.
std::int64_t FileTarget::take_history_id() {
    // AUTOINCREMENT never gives an id at or below the table's sequence.
    conn_->exec(
        "INSERT OR IGNORE INTO sqlite_sequence (name, seq) "
        "SELECT 'chart_history', 0 WHERE NOT EXISTS "
        "(SELECT 1 FROM sqlite_sequence WHERE name = 'chart_history')");
    conn_->exec(
        "UPDATE sqlite_sequence SET seq = max(seq, (SELECT coalesce(max(id), 0) FROM "
        "chart_history)) + 1 WHERE name = 'chart_history'");
    return conn_->execAndGet("SELECT seq FROM sqlite_sequence WHERE name = 'chart_history'")
        .getInt64();
}

// The ids are written as the record holds them, so the caller must already have put TO's history
// and chart ids in it.
void FileTarget::add_record(const AuditRecord& r) {
    if (!insert_record_) {
        insert_record_ = std::make_unique<Insert>(*conn_, INSERT_RECORD);
    }
    Insert& a = *insert_record_;
    a.bind(1, r.history_id);
    a.bind(2, r.session_id);
    a.bind(3, r.seq);
    a.bind(4, r.previous_id);
    a.bind(5, std::string_view(r.signer.person));
    a.bind(6, std::string_view(r.signer.workstation));
    a.bind(7, std::string_view(r.signer.client_address));
    a.bind(8, std::string_view(r.recorded_at));
    // Bound as a blob, since the hash is bytes and a text value would be stored as another type.
    a.bind_blob(9, r.hash);
    a.run();
}

// Writes the exam first, because its values and changes refer to the id it gets. The changes keep
// their own seq and hash, as FROM had them.
std::int64_t FileTarget::add_exam(std::int64_t chart_id, const Exam& exam, const ExamRows& rows) {
    if (!insert_exam_) {
        insert_exam_ = std::make_unique<Insert>(
            *conn_, "INSERT INTO perio_exams (session_id, taken_at, examiner) VALUES (?, ?, ?)");
        insert_value_ = std::make_unique<Insert>(
            *conn_,
            "INSERT INTO perio_values (exam_id, tooth, field, part, value) VALUES (?, ?, ?, ?, ?)");
        insert_change_ = std::make_unique<Insert>(
            *conn_,
            "INSERT INTO perio_changes (exam_id, seq, tooth, field, part, old_value, new_value, "
            "changed_at, to_finished, person, workstation, client_address, hash) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    }
    Insert& e = *insert_exam_;
    e.bind(1, chart_id);
    e.bind(2, std::string_view(exam.taken_at));
    e.bind(3, std::string_view(exam.examiner));
    e.run();
    // Taken before the loops below, whose inserts may change the connection's last row id.
    const std::int64_t id = conn_->getLastInsertRowid();
    Insert& v = *insert_value_;
    for (const ExamValue& value : rows.values) {
        v.bind(1, id);
        v.bind(2, std::int64_t{value.tooth});
        v.bind(3, std::string_view(value.field));
        v.bind(4, std::int64_t{value.part});
        v.bind(5, std::string_view(value.value));
        v.run();
    }
    Insert& c = *insert_change_;
    for (const ExamChange& change : rows.changes) {
        c.bind(1, id);
        c.bind(2, change.seq);
        c.bind(3, std::int64_t{change.tooth});
        c.bind(4, std::string_view(change.field));
        c.bind(5, std::int64_t{change.part});
        c.bind(6, view(change.old_value));
        c.bind(7, view(change.new_value));
        c.bind(8, std::string_view(change.changed_at));
        c.bind(9, std::int64_t{change.to_finished ? 1 : 0});
        c.bind(10, std::string_view(change.signer.person));
        c.bind(11, std::string_view(change.signer.workstation));
        c.bind(12, std::string_view(change.signer.client_address));
        c.bind_blob(13, change.hash);
        c.run();
    }
    return id;
}

// An empty table gives 0, which is below every id SQLite assigns by itself.
std::int64_t FileTarget::last_exam_id() {
    return conn_->execAndGet("SELECT coalesce(max(id), 0) FROM perio_exams").getInt64();
}

std::int64_t FileTarget::last_history_id() {
    return conn_->execAndGet("SELECT coalesce(max(id), 0) FROM chart_history").getInt64();
}

void FileTarget::commit() {
    conn_->exec("COMMIT");
    // Set only once COMMIT has succeeded: if it throws, discard still rolls back. For a new file
    // this does not yet keep it, as discard removes whatever temp_ names.
    committed_ = true;
    if (!temp_.empty()) {
        // The new file goes to the disk while the read-back reads it.
        sync_fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (sync_fd_ < 0) {
            throw CopyError("TO: " + where_ + ": " + std::strerror(errno));
        }
        // The thread gets the descriptor by value and hands back errno as its result, because
        // errno belongs to each thread. sync_fd_ stays open until discard has waited for it.
        synced_ = std::async(std::launch::async,
                             [fd = sync_fd_] { return ::fsync(fd) == 0 ? 0 : errno; });
    }
}

// For a new file this must follow commit, which starts the sync whose result is awaited here. An
// existing file was written under its own name and needs nothing more.
void FileTarget::put_in_place() {
    if (temp_.empty()) {
        return;
    }
    // The connection is closed while the file still has the name it was opened by.
    close_file();
    const int error = synced_.get();
    if (error != 0) {
        throw CopyError("TO: " + where_ + ": " + std::strerror(error));
    }
    // link fails if the name is taken, where rename would replace the file that has it. On failure
    // temp_ is still set, so discard removes the temporary file.
    if (::link(temp_.c_str(), where_.c_str()) != 0) {
        throw CopyError("TO: " + where_ + ": " + std::strerror(errno));
    }
    ::unlink(temp_.c_str());
    // From here discard has no file to remove, and the announcement below reports two empty lists.
    temp_.clear();
    made_folders_.clear();  // they hold TO now
    announce_leftovers();
    // Syncing the folder makes the new name itself last through a crash. A bare file name has an
    // empty parent, so "." stands for it. A failure is passed over, since the file already has its
    // name.
    const std::string folder = std::filesystem::path(where_).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Statements first: SQLite cannot close a connection that still has them.
void FileTarget::close_file() {
    // Can be called again after the file is closed: resetting an empty pointer does nothing, and
    // the null conn_ tells discard that there is nothing to roll back.
    insert_record_.reset();
    insert_exam_.reset();
    insert_value_.reset();
    insert_change_.reset();
    insert_chart_.reset();
    insert_marking_.reset();
    insert_history_.reset();
    conn_ = nullptr;
    file_.reset();
}

// Unless committed, TO as it was: a new file gone, an existing one rolled back.
void FileTarget::discard() noexcept {
    try {
        if (conn_ != nullptr && !committed_) {
            conn_->exec("ROLLBACK");
        }
    } catch (const std::exception&) {
        // Already rolled back by SQLite itself, or left to the journal below.
    }
    // Has to be worked out before close_file, which empties file_.
    const bool written = file_ && !committed_;
    close_file();
    // The sync thread may still be using the descriptor, so it is waited for before the close.
    // After put_in_place has taken the result the future is no longer valid and the wait is
    // skipped.
    if (synced_.valid()) {
        synced_.wait();
    }
    if (sync_fd_ >= 0) {
        ::close(sync_fd_);
    }
    // Also reached after a commit when the read-back failed or put_in_place threw: a new file that
    // never got its name is removed.
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        ::unlink((temp_ + "-journal").c_str());
        temp_.clear();
    } else if (written && ::access((where_ + "-journal").c_str(), F_OK) == 0) {
        // A rollback that failed (a full disk) leaves its journal for the
        // next connection to play back; this one does it now, so that TO
        // is as it was when the copy ends.
        try {
            SQLite::Database again(where_, SQLite::OPEN_READWRITE,
                                   Database::DEFAULT_BUSY_TIMEOUT_MS);
            // Opening alone does not read the file; this first read makes SQLite find the journal
            // and play it back.
            again.execAndGet("SELECT count(*) FROM sqlite_master");
        } catch (const std::exception&) {
        }
    }
    // Only those still empty: the copy's own, unless someone put a file there.
    for (const std::string& folder : made_folders_) {
        ::rmdir(folder.c_str());
    }
    made_folders_.clear();
    // The callback is the caller's and may throw, which would end the program if it left this
    // noexcept function.
    try {
        announce_leftovers();
    } catch (const std::exception&) {
    }
}

// Gives the whole present state each time, not what changed, so a later call replaces an earlier
// one. Two empty lists mean that nothing would be left behind.
void FileTarget::announce_leftovers() {
    if (leftovers_) {
        leftovers_(temp_.empty() ? std::vector<std::string>()
                                 : std::vector<std::string>{temp_, temp_ + "-journal"},
                   made_folders_);
    }
}

void FileTarget::open() {
    struct stat st {};
    if (::stat(where_.c_str(), &st) == 0) {
        // Looked at read-only first: a file of another kind must not gain our tables.
        { FileSource probe(where_, "TO"); }
        file_ = std::make_unique<Database>(where_);
        conn_ = &file_->sqlite();
    } else {
        // Only a missing file leads to making one; any other error, such as a folder that may not
        // be searched, ends the copy.
        if (errno != ENOENT) {
            throw CopyError("TO: " + where_ + ": " + std::strerror(errno));
        }
        std::filesystem::path target(where_);
        std::filesystem::path folder = target.parent_path();
        make_private_folders(folder, made_folders_);
        // Told once for the folders and again once the file has its name, so that the list is
        // current after each step.
        announce_leftovers();
        // For charts.db the pattern is .charts.db.copy-XXXXXX, and mkstemp writes the chosen
        // letters over the X's in place. The file lies in the target's own folder because a hard
        // link cannot cross file systems.
        std::string pattern =
            (folder / ("." + target.filename().string() + ".copy-XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw CopyError("TO: cannot make a file beside " + where_ + ": " +
                            std::strerror(errno));
        }
        (void)::fchmod(fd, 0600);
        ::close(fd);
        temp_ = pattern;
        announce_leftovers();
        file_ = std::make_unique<Database>(temp_);
        conn_ = &file_->sqlite();
        // No one else knows the file while it has this name, and a failure
        // or a kill leaves TO as it was whatever it holds: no journal and
        // no syncing until it is whole (put_in_place syncs it once).
        conn_->exec("PRAGMA journal_mode = OFF");
        conn_->exec("PRAGMA synchronous = OFF");
        // A negative cache size counts KiB instead of pages: -16384 is 16 MiB whatever the page
        // size.
        conn_->exec("PRAGMA cache_size = -" + std::to_string(NEW_FILE_CACHE_KIB));
    }
    conn_->exec("BEGIN IMMEDIATE");
}

}  // namespace quorvel::copying
