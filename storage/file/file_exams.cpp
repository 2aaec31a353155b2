// The periodontal exams of a file: their values as they stand and every change
// made to them, each change signed in a chain of its exam's own.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <stdexcept>

#include "storage/file/file_store.h"

namespace quorvel {

namespace {

// NULL and an empty text come out alike here. Where the difference counts, as for a change's old
// and new value, optional_string is used instead.
std::string text_or_empty(const SQLite::Column& column) {
    return column.isNull() ? std::string() : column.getString();
}

std::optional<std::string> optional_string(const SQLite::Column& column) {
    return column.isNull() ? std::nullopt : std::optional<std::string>(column.getString());
}

// The length comes from the column, not from a terminator, so a hash with zero bytes in it is read
// whole.
std::string blob(const SQLite::Column& column) {
    return std::string(static_cast<const char*>(column.getBlob()),
                       static_cast<std::size_t>(column.getBytes()));
}

// The view points into the caller's string and must not outlive it; write() uses it within one
// call, while its arguments still stand.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// local_signer() runs on the first call, and the result signs the changes of this process until it
// ends. C++ makes the first initialisation of a local static thread-safe.
const AuditSigner& process_signer() {
    static const AuditSigner signer = local_signer();
    return signer;
}

// SQLite's 'now' is UTC, here cut to whole seconds. Changes made within one second get the same
// text, so their order has to come from seq.
std::string now(SQLite::Database& conn) {
    return conn.execAndGet("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now')").getString();
}

// What an exam's chain hashes besides its changes.
struct ExamHead {
    std::int64_t session_id = 0;
    std::string chart_name, taken_at, examiner;
};

// The LEFT JOIN keeps an exam whose chart row is gone: it gives a head with an empty chart name.
// nullopt means that the exam's own row is missing.
std::optional<ExamHead> read_head(SQLite::Database& conn, std::int64_t exam_id) {
    SQLite::Statement select(conn,
                             "SELECT e.session_id, s.session_name, e.taken_at, e.examiner "
                             "FROM perio_exams e LEFT JOIN chart_sessions s ON s.id = e.session_id "
                             "WHERE e.id = ?");
    select.bind(1, exam_id);
    if (!select.executeStep()) {
        return std::nullopt;
    }
    return ExamHead{select.getColumn(0).getInt64(), text_or_empty(select.getColumn(1)),
                    text_or_empty(select.getColumn(2)), text_or_empty(select.getColumn(3))};
}

ExamHead head_or_throw(SQLite::Database& conn, std::int64_t exam_id) {
    std::optional<ExamHead> head = read_head(conn, exam_id);
    if (!head) {
        throw std::out_of_range("there is no periodontal exam " + std::to_string(exam_id));
    }
    return std::move(*head);
}

// The key is tested first, so the second message names a key already known to be valid. A missing
// value that is refused shows as empty quotes.
void check_value(const perio::ValueKey& key, const std::optional<std::string>& value) {
    if (!perio::is_valid_key(key)) {
        throw std::invalid_argument("no exam has the value " + std::to_string(key.tooth) + " " +
                                    std::string(perio::field_code(key.field)) + " " +
                                    std::to_string(key.part));
    }
    if (!perio::is_valid_value(key, value)) {
        throw std::invalid_argument("\u201c" + value.value_or("") + "\u201d is no value for " +
                                    perio::key_text(key));
    }
}

// The statements that write an exam's changes, within the caller's transaction.
class ExamWriter {
  public:
    // The statements are prepared once and reused by each write(). A new writer stands at seq 0
    // with an empty hash, which fits an exam just created; for an existing one read_chain_end()
    // must come before the first write(), or the numbering would start at 1 again. The connection
    // is held by reference and must outlive the writer.
    ExamWriter(SQLite::Database& conn, std::int64_t exam_id, ExamHead head)
        : conn_(conn),
          exam_id_(exam_id),
          head_(std::move(head)),
          set_(conn,
               "INSERT INTO perio_values (exam_id, tooth, field, part, value) VALUES (?, ?, ?, ?, "
               "?) ON CONFLICT (exam_id, tooth, field, part) DO UPDATE SET value = excluded.value"),
          clear_(conn,
                 "DELETE FROM perio_values WHERE exam_id = ? AND tooth = ? AND field = ? AND "
                 "part = ?"),
          insert_(conn,
                  "INSERT INTO perio_changes (exam_id, seq, tooth, field, part, old_value, "
                  "new_value, changed_at, to_finished, person, workstation, client_address, "
                  "hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") {}

    // The exam's last change, which the next one chains on.
    void read_chain_end() {
        SQLite::Statement last(conn_,
                               "SELECT seq, hash FROM perio_changes WHERE exam_id = ? "
                               "ORDER BY seq DESC LIMIT 1");
        last.bind(1, exam_id_);
        // An exam without changes leaves seq_ at 0 and hash_ empty, so its next change becomes seq
        // 1.
        if (last.executeStep()) {
            seq_ = last.getColumn(0).getInt64();
            hash_ = blob(last.getColumn(1));
        }
    }

    // nullopt means that there is no row, which is how a cleared value is kept: write() deletes
    // the row instead of storing a NULL.
    std::optional<std::string> stored(const perio::ValueKey& key) {
        SQLite::Statement select(conn_,
                                 "SELECT value FROM perio_values WHERE exam_id = ? AND tooth = ? "
                                 "AND field = ? AND part = ?");
        bind_key(select, key);
        return select.executeStep() ? std::optional<std::string>(select.getColumn(0).getString())
                                    : std::nullopt;
    }

    // Changes the value's row and appends the signed change; the caller's transaction keeps the
    // two together. old_value is recorded as given, without a look at the table, so the caller
    // must pass what is stored. seq_ and hash_ move on before the insert: if that throws, the
    // transaction must be rolled back and the writer dropped.
    perio::ExamChange write(const perio::ValueKey& key, const std::optional<std::string>& old_value,
                            const std::optional<std::string>& new_value,
                            const std::string& changed_at, bool to_finished) {
        // A value is inserted or replaced, nullopt deletes the row. Clearing a value that has no
        // row deletes nothing but is still recorded as a change.
        SQLite::Statement& value_statement = new_value ? set_ : clear_;
        bind_key(value_statement, key);
        // The fifth parameter exists in set_ alone; binding it on clear_ would throw.
        if (new_value) {
            value_statement.bind(5, *new_value);
        }
        value_statement.exec();
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
        // write() depends on this.
        value_statement.reset();

        const AuditSigner& signer = process_signer();
        const std::string_view field = perio::field_code(key.field);
        ExamChangeFields fields;
        fields.chart_name = head_.chart_name;
        fields.taken_at = head_.taken_at;
        fields.examiner = head_.examiner;
        // Counts up before use: after a stored seq of 7 this change gets 8.
        fields.seq = ++seq_;
        fields.tooth = key.tooth;
        fields.field = field;
        fields.part = key.part;
        fields.old_value = view(old_value);
        fields.new_value = view(new_value);
        fields.changed_at = changed_at;
        fields.to_finished = to_finished;
        // The previous change's hash goes in and this one's replaces it, which links the chain.
        // verify_exams must be able to hand over the same fields later, so whatever is hashed here
        // has to be stored in the change's row or the exam's head.
        hash_ = exam_change_hash(hash_, fields, signer);

        insert_.bind(1, exam_id_);
        insert_.bind(2, seq_);
        insert_.bind(3, key.tooth);
        insert_.bind(4, std::string(field));
        insert_.bind(5, key.part);
        if (old_value) {
            insert_.bind(6, *old_value);
        } else {
            // Binds NULL. A reset keeps the earlier bindings, so without this the old value of the
            // previous change would be stored again.
            insert_.bind(6);
        }
        if (new_value) {
            insert_.bind(7, *new_value);
        } else {
            insert_.bind(7);
        }
        insert_.bind(8, changed_at);
        insert_.bind(9, to_finished ? 1 : 0);
        insert_.bind(10, signer.person);
        insert_.bind(11, signer.workstation);
        insert_.bind(12, signer.client_address);
        // Bound with its length, so it is stored as a blob, the way blob() reads it back.
        insert_.bind(13, hash_.data(), static_cast<int>(hash_.size()));
        insert_.exec();
        insert_.reset();

        perio::ExamChange change;
        // Read straight after the insert into perio_changes: the insert into perio_values above
        // sets the same rowid on the connection, and so would a later one.
        change.id = conn_.getLastInsertRowid();
        change.key = key;
        change.old_value = old_value;
        change.new_value = new_value;
        change.changed_at = changed_at;
        change.person = signer.person;
        change.to_finished = to_finished;
        return change;
    }

  private:
    // Parameters 1 to 4 stand in the same order in set_, clear_ and the select of stored(); a
    // change to one of these statements must keep that order. Place 5 is left for the value.
    void bind_key(SQLite::Statement& statement, const perio::ValueKey& key) {
        const std::string_view field = perio::field_code(key.field);
        statement.bind(1, exam_id_);
        statement.bind(2, key.tooth);
        statement.bind(3, std::string(field));
        statement.bind(4, key.part);
    }

    SQLite::Database& conn_;
    std::int64_t exam_id_;
    ExamHead head_;
    SQLite::Statement set_, clear_, insert_;
    std::int64_t seq_ = 0;
    std::string hash_;
};

// The flag is kept as the text "1" or "0" under tooth 0 and part 0. list_exams spells the same key
// and value out in its SQL, so the two must change together.
const perio::ValueKey FINISHED{0, perio::Field::finished, 0};
const perio::ValueKey NOTE{0, perio::Field::note, 0};

}  // namespace

// Also the examiner of a new exam that names none.
std::string FileStore::person() {
    return process_signer().person;
}

std::vector<ExamLine> FileStore::list_exams(std::int64_t session_id) {
    std::vector<ExamLine> lines;
    // A file from before the exams, opened without its set-up, has none.
    if (!conn_.tableExists("perio_exams")) {
        return lines;
    }
    // Newest first, with the higher id first among exams of the same time. The LEFT JOIN keeps
    // exams that have no row for the finished flag.
    SQLite::Statement select(
        conn_,
        "SELECT e.id, e.taken_at, e.examiner, v.value = '1' FROM perio_exams e "
        "LEFT JOIN perio_values v ON v.exam_id = e.id AND v.tooth = 0 "
        "AND v.field = 'finished' AND v.part = 0 WHERE e.session_id = ? "
        "ORDER BY e.taken_at DESC, e.id DESC");
    select.bind(1, session_id);
    while (select.executeStep()) {
        ExamLine line;
        line.id = select.getColumn(0).getInt64();
        line.taken_at = text_or_empty(select.getColumn(1));
        line.examiner = text_or_empty(select.getColumn(2));
        // Without a flag row the comparison gives NULL, which SQLite reads as the integer 0: the
        // exam shows as unfinished.
        line.finished = select.getColumn(3).getInt() != 0;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Writes the exam's row and its first changes in one transaction, so a failure at any step leaves
// nothing of the exam behind. Returns the new exam's id.
std::int64_t FileStore::create_exam(std::int64_t session_id, const perio::Exam& exam) {
    // Checked before anything is written.
    perio::Exam shell;
    // The shell is blank but for time and examiner, so the keys that differ from it are the values
    // the new exam has to store.
    shell.taken_at = exam.taken_at;
    shell.examiner = exam.examiner;
    std::vector<perio::ValueKey> keys;
    for (const perio::ValueKey& key : perio::differing_keys(shell, exam)) {
        // Note and finished are left out here because they are written on their own below, at
        // fixed places in the chain.
        if (key.field != perio::Field::note && key.field != perio::Field::finished) {
            check_value(key, perio::value_text(exam, key));
            keys.push_back(key);
        }
    }
    // Declared before the transaction and so destroyed after it: the turn lasts until the
    // transaction has committed or rolled back.
    const auto turn = begin_write();
    // IMMEDIATE takes the write lock at once, so no other program can rename or delete the chart
    // between the read of its name and the commit.
    SQLite::Transaction transaction(conn_, SQLite::TransactionBehavior::IMMEDIATE);
    // One time for the whole creation: its changes share it, and it stands in for a missing
    // taken_at.
    const std::string changed_at = now(conn_);
    ExamHead head;
    head.session_id = session_id;
    {
        SQLite::Statement name(conn_, "SELECT session_name FROM chart_sessions WHERE id = ?");
        name.bind(1, session_id);
        if (!name.executeStep()) {
            throw std::out_of_range("there is no chart " + std::to_string(session_id));
        }
        head.chart_name = text_or_empty(name.getColumn(0));
    }
    // The defaults are filled in before the head is used, so the exam's row and the hashes of its
    // changes get the same time and examiner.
    head.taken_at = exam.taken_at.empty() ? changed_at : exam.taken_at;
    head.examiner = exam.examiner.empty() ? person() : exam.examiner;
    std::int64_t exam_id = 0;
    {
        SQLite::Statement insert(conn_,
                                 "INSERT INTO perio_exams (session_id, taken_at, examiner) "
                                 "VALUES (?, ?, ?)");
        insert.bind(1, session_id);
        insert.bind(2, head.taken_at);
        insert.bind(3, head.examiner);
        insert.exec();
        exam_id = conn_.getLastInsertRowid();
    }
    {
        ExamWriter writer(conn_, exam_id, std::move(head));
        // No read_chain_end() is needed, as the exam has no changes yet. An exam with a note and
        // two values that is already finished gets seq 1 for this "0", 2 for the note, 3 and 4 for
        // the values and 5 for the "1".
        writer.write(FINISHED, std::nullopt, std::string("0"), changed_at, false);
        if (!exam.note.empty()) {
            writer.write(NOTE, std::nullopt, exam.note, changed_at, false);
        }
        for (const perio::ValueKey& key : keys) {
            writer.write(key, std::nullopt, perio::value_text(exam, key), changed_at, false);
        }
        if (exam.finished) {
            // Comes last and with to_finished false, so that an exam stored as finished does not
            // count as changed after finishing.
            writer.write(FINISHED, std::string("0"), std::string("1"), changed_at, false);
        }
    }
    transaction.commit();
    return exam_id;
}

// Starts from a blank exam and applies the stored rows to it; a value without a row keeps the
// blank exam's state. Throws std::out_of_range when there is no such exam.
perio::Exam FileStore::load_exam(std::int64_t exam_id) {
    const ExamHead head = head_or_throw(conn_, exam_id);
    perio::Exam exam;
    exam.id = exam_id;
    exam.taken_at = head.taken_at;
    exam.examiner = head.examiner;
    SQLite::Statement select(
        conn_, "SELECT tooth, field, part, value FROM perio_values WHERE exam_id = ?");
    select.bind(1, exam_id);
    while (select.executeStep()) {
        const std::optional<perio::Field> field =
            perio::field_from_code(text_or_empty(select.getColumn(1)));
        // A field code that is not known is passed over, so one such row does not keep the rest of
        // the exam from loading.
        if (!field) {
            continue;
        }
        const perio::ValueKey key{select.getColumn(0).getInt(), *field,
                                  select.getColumn(2).getInt()};
        const std::optional<std::string> value = select.getColumn(3).getString();
        // A row altered outside the program is left out here; the check names it.
        if (perio::is_valid_key(key) && perio::is_valid_value(key, value)) {
            perio::apply_value(exam, key, value);
        }
    }
    return exam;
}

// nullopt clears the value. It is checked before the turn and the lock are taken, so a refused
// value holds up no other write. Returns the change as recorded, with its id and the old value
// found in the file.
perio::ExamChange FileStore::save_exam_value(std::int64_t exam_id, const perio::ValueKey& key,
                                             const std::optional<std::string>& value) {
    check_value(key, value);
    const std::optional<std::string>& new_value = value;
    const auto turn = begin_write();
    // The write lock before the read: no other program stores in between.
    SQLite::Transaction transaction(conn_, SQLite::TransactionBehavior::IMMEDIATE);
    ExamWriter writer(conn_, exam_id, head_or_throw(conn_, exam_id));
    // Read before the write, so it tells the state the change met: setting the flag from "0" to
    // "1" is recorded with false, setting it back to "0" with true. An exam without the flag
    // counts as unfinished.
    const bool finished = writer.stored(FINISHED) == std::optional<std::string>("1");
    // Must come before write(), which replaces the row. The old value is taken from the file, not
    // from the caller, so the history shows what really stood there.
    const std::optional<std::string> old_value = writer.stored(key);
    // Done under the write lock, so two programs cannot both chain on the same last change and
    // take the same seq.
    writer.read_chain_end();
    perio::ExamChange change = writer.write(key, old_value, new_value, now(conn_), finished);
    transaction.commit();
    return change;
}

// Oldest first, in the order of the chain. An exam that does not exist gives an empty list, not an
// exception.
std::vector<perio::ExamChange> FileStore::exam_changes(std::int64_t exam_id) {
    SQLite::Statement select(conn_,
                             "SELECT id, tooth, field, part, old_value, new_value, changed_at, "
                             "to_finished, person FROM perio_changes WHERE exam_id = ? "
                             "ORDER BY seq");
    select.bind(1, exam_id);
    std::vector<perio::ExamChange> changes;
    while (select.executeStep()) {
        const std::optional<perio::Field> field =
            perio::field_from_code(text_or_empty(select.getColumn(2)));
        // Such a change is left out of this list, but verify_exams reads the field code as plain
        // text and still passes the row on to the check.
        if (!field) {
            continue;
        }
        perio::ExamChange change;
        change.id = select.getColumn(0).getInt64();
        change.key =
            perio::ValueKey{select.getColumn(1).getInt(), *field, select.getColumn(3).getInt()};
        // NULL is kept apart from an empty text: no old value means that nothing was stored
        // before, no new value that the change cleared it.
        change.old_value = optional_string(select.getColumn(4));
        change.new_value = optional_string(select.getColumn(5));
        change.changed_at = text_or_empty(select.getColumn(6));
        change.to_finished = select.getColumn(7).getInt() != 0;
        change.person = text_or_empty(select.getColumn(8));
        changes.push_back(std::move(change));
    }
    return changes;
}

// Goes by the mark stored with each change, not by the flag as it stands now: an exam reopened
// after finishing still gives true. EXISTS yields one row in any case, so an unknown exam gives
// false.
bool FileStore::exam_changed_after_finishing(std::int64_t exam_id) {
    SQLite::Statement select(conn_,
                             "SELECT EXISTS (SELECT 1 FROM perio_changes WHERE exam_id = ? AND "
                             "to_finished <> 0)");
    select.bind(1, exam_id);
    return select.executeStep() && select.getColumn(0).getInt() != 0;
}

// Reads each exam's changes and values as they stand in the file and hands them to check_exam,
// stopping at the first fault. nullopt means that no fault was found, also when the chart has no
// exams.
std::optional<ExamFault> FileStore::verify_exams(std::int64_t session_id) {
    if (!conn_.tableExists("perio_exams")) {
        return std::nullopt;
    }
    std::vector<std::int64_t> ids;
    {
        // In the list's order, oldest first: the first fault named is the oldest.
        SQLite::Statement select(
            conn_, "SELECT id FROM perio_exams WHERE session_id = ? ORDER BY taken_at, id");
        select.bind(1, session_id);
        while (select.executeStep()) {
            ids.push_back(select.getColumn(0).getInt64());
        }
    }
    SQLite::Statement changes(conn_,
                              "SELECT seq, tooth, field, part, old_value, new_value, changed_at, "
                              "to_finished, person, workstation, client_address, hash "
                              "FROM perio_changes WHERE exam_id = ? ORDER BY seq");
    SQLite::Statement values(
        conn_, "SELECT tooth, field, part, value FROM perio_values WHERE exam_id = ?");
    for (const std::int64_t id : ids) {
        // Throws std::out_of_range if another program deleted the exam after the ids were read.
        const ExamHead head = head_or_throw(conn_, id);
        std::vector<StoredExamChange> stored;
        changes.bind(1, id);
        while (changes.executeStep()) {
            StoredExamChange c;
            c.seq = changes.getColumn(0).getInt64();
            c.tooth = changes.getColumn(1).getInt();
            c.field = text_or_empty(changes.getColumn(2));
            c.part = changes.getColumn(3).getInt();
            c.old_value = optional_string(changes.getColumn(4));
            c.new_value = optional_string(changes.getColumn(5));
            c.changed_at = text_or_empty(changes.getColumn(6));
            c.to_finished = changes.getColumn(7).getInt() != 0;
            // The signer comes from the row, not from process_signer(): the change may have been
            // made by another person or at another workstation.
            c.signer = AuditSigner{text_or_empty(changes.getColumn(8)),
                                   text_or_empty(changes.getColumn(9)),
                                   text_or_empty(changes.getColumn(10))};
            c.hash = blob(changes.getColumn(11));
            stored.push_back(std::move(c));
        }
        // Needed before the next exam's id can be bound; the same holds for values below.
        changes.reset();
        std::vector<StoredExamValue> rows;
        values.bind(1, id);
        while (values.executeStep()) {
            // Rows are passed on unfiltered, unlike in load_exam, so that one with an unknown
            // field or an invalid value reaches the check.
            rows.push_back(
                StoredExamValue{values.getColumn(0).getInt(), text_or_empty(values.getColumn(1)),
                                values.getColumn(2).getInt(), text_or_empty(values.getColumn(3))});
        }
        values.reset();
        if (std::optional<ExamFault> fault = check_exam(head.chart_name, head.taken_at,
                                                        head.examiner, stored, std::move(rows))) {
            return fault;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel
