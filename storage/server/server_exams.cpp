// The periodontal exams on the server: each save and each creation is one
// statement of the server's own functions (schema.cpp), which read, write and
// sign under the exam's lock.
#include <stdexcept>

#include <pqxx/binarystring>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include "storage/server/field_text.h"
#include "storage/server/server_store.h"

namespace quorvel {

namespace {

// The names under which prepare_exam_statements registers each statement on a connection and
// exec_prepared finds it again. The methods below that use them need a connection that has been
// through that step; check_exams sends its SQL as text and does not.
const char* const SAVE_EXAM_VALUE = "quorvel_save_exam_value";
const char* const CREATE_EXAM = "quorvel_create_exam";
const char* const LIST_EXAMS = "quorvel_list_exams";
const char* const EXAM_HEAD = "quorvel_exam_head";
const char* const EXAM_VALUES = "quorvel_exam_values";
const char* const EXAM_CHANGES = "quorvel_exam_changes";
const char* const CHANGED_AFTER = "quorvel_exam_changed_after";

// Keeps SQL NULL apart from an empty text: NULL becomes nullopt, while '' becomes an optional that
// holds "".
std::optional<std::string> optional_of(const pqxx::field& field) {
    return field.is_null() ? std::nullopt : std::optional<std::string>(text_of(field));
}

// Throws before anything is sent, so a refused value leaves the server untouched. The key is
// tested first, since the value is judged by its key and the second message is worded from it.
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
    // A PostgreSQL text cannot hold a zero byte, so such a value is refused here with a clear
    // message.
    if (value && value->find('\0') != std::string::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
}

// A PostgreSQL array literal; null elements as NULL, texts quoted.
class ArrayText {
  public:
    // Quotes each text, even a plain one, so that an empty text, a comma, a brace or the word NULL
    // stays data; only the bare NULL stands for a missing value. Adding a"b and then nullopt gives
    // {"a\"b",NULL}.
    void add(const std::optional<std::string>& text) {
        text_ += text_.size() == 1 ? "" : ",";
        if (!text) {
            text_ += "NULL";
            return;
        }
        text_ += '"';
        for (const char c : *text) {
            // Inside a quoted element only the quote and the backslash have a meaning of their
            // own, so these two get a backslash in front.
            if (c == '"' || c == '\\') {
                text_ += '\\';
            }
            text_ += c;
        }
        text_ += '"';
    }
    // Digits and a minus sign need no quoting: adding 11 and then 12 gives {11,12}.
    void add(int number) {
        text_ += text_.size() == 1 ? "" : ",";
        text_ += std::to_string(number);
    }
    std::string done() const { return text_ + "}"; }

  private:
    // Opens with the brace, so a length of 1 means that no element is there yet; both add methods
    // rely on this to leave out the first comma.
    std::string text_ = "{";
};

// The finished mark and the note belong to the whole exam, so their tooth and part are 0.
// LIST_EXAMS spells out the same key in its join.
const perio::ValueKey FINISHED{0, perio::Field::finished, 0};
const perio::ValueKey NOTE{0, perio::Field::note, 0};

}  // namespace

// A prepared statement lives only as long as its connection, so a new connection needs this again
// before the exam methods can use it.
void ServerStore::prepare_exam_statements(pqxx::connection_base& conn) {
    conn.prepare(SAVE_EXAM_VALUE,
                 "SELECT r_id, r_old, r_at, r_person, r_finished "
                 "FROM quorvel_save_exam_value($1, $2, $3, $4, $5)");
    // $4 to $7 are parallel arrays sent as array literals: tooth, field code, part and value, one
    // position for each value.
    conn.prepare(CREATE_EXAM,
                 "SELECT quorvel_create_exam($1, $2, $3, $4::integer[], $5::text[], "
                 "$6::integer[], $7::text[])");
    // The left join keeps an exam that has no finished row, and coalesce shows it as unfinished.
    // COLLATE "C" compares the times byte by byte, so the order does not hang on the database's
    // locale; the id settles equal times.
    conn.prepare(LIST_EXAMS,
                 "SELECT e.id, e.taken_at, e.examiner, coalesce(v.value = '1', false) "
                 "FROM perio_exams e LEFT JOIN perio_values v ON v.exam_id = e.id "
                 "AND v.tooth = 0 AND v.field = 'finished' AND v.part = 0 "
                 "WHERE e.session_id = $1 ORDER BY e.taken_at COLLATE \"C\" DESC, e.id DESC");
    conn.prepare(EXAM_HEAD, "SELECT taken_at, examiner FROM perio_exams WHERE id = $1");
    conn.prepare(EXAM_VALUES,
                 "SELECT tooth, field, part, value FROM perio_values WHERE exam_id = $1");
    conn.prepare(EXAM_CHANGES,
                 "SELECT id, tooth, field, part, old_value, new_value, changed_at, to_finished, "
                 "person FROM perio_changes WHERE exam_id = $1 ORDER BY seq");
    conn.prepare(CHANGED_AFTER,
                 "SELECT EXISTS (SELECT 1 FROM perio_changes WHERE exam_id = $1 AND "
                 "to_finished <> 0)");
}

std::string ServerStore::person() {
    const Watched watched(*this);
    return role_;
}

std::vector<ExamLine> ServerStore::list_exams(std::int64_t session_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    std::vector<ExamLine> lines;
    for (const auto& row : tx.exec_prepared(LIST_EXAMS, session_id)) {
        ExamLine line;
        line.id = row[0].as<std::int64_t>();
        line.taken_at = text_of(row[1]);
        line.examiner = text_of(row[2]);
        line.finished = row[3].as<bool>();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Flattens the exam into four parallel arrays and hands them over in one call. For a finished exam
// with the note x and nothing else, the fields are finished, note, finished and the values 0, x,
// 1.
std::int64_t ServerStore::create_exam(std::int64_t session_id, const perio::Exam& exam) {
    // A blank exam with the same time and examiner, the baseline against which differing_keys
    // finds the values that were filled in.
    perio::Exam shell;
    shell.taken_at = exam.taken_at;
    shell.examiner = exam.examiner;
    ArrayText teeth, fields, parts, values;
    // The four arrays must grow together, as the entries at one position describe one value. A bad
    // value throws here, before the connection is used.
    const auto add = [&](const perio::ValueKey& key, const std::optional<std::string>& value) {
        check_value(key, value);
        teeth.add(key.tooth);
        fields.add(std::string(perio::field_code(key.field)));
        parts.add(key.part);
        values.add(value);
    };
    // The list opens with the exam unfinished and, for a finished one, closes with the mark set to
    // 1, so the values stand before the finishing and not after it.
    add(FINISHED, std::string("0"));
    if (!exam.note.empty()) {
        add(NOTE, exam.note);
    }
    for (const perio::ValueKey& key : perio::differing_keys(shell, exam)) {
        // These two are added by hand at their own places in the list; without this test they
        // could go in twice.
        if (key.field != perio::Field::note && key.field != perio::Field::finished) {
            add(key, perio::value_text(exam, key));
        }
    }
    if (exam.finished) {
        add(FINISHED, std::string("1"));
    }
    // The time and the examiner do not pass through check_value, so they are tested for NUL here.
    if (exam.taken_at.find('\0') != std::string::npos ||
        exam.examiner.find('\0') != std::string::npos) {
        throw std::invalid_argument("the server cannot store a text that holds a NUL character");
    }
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    const pqxx::row made =
        tx.exec_prepared1(CREATE_EXAM, session_id, exam.taken_at, exam.examiner, teeth.done(),
                          fields.done(), parts.done(), values.done());
    // A NULL id is the function's answer when the chart does not exist.
    if (made[0].is_null()) {
        throw std::out_of_range("there is no chart " + std::to_string(session_id));
    }
    return made[0].as<std::int64_t>();
}

perio::Exam ServerStore::load_exam(std::int64_t exam_id) {
    const Watched watched(*this);
    // The exam and its values as of one moment.
    pqxx::work tx(watched.conn);
    // Must come before the first query, as PostgreSQL refuses to change the isolation level after
    // it. Under the default level each of the two selects would see its own moment, and a save
    // between them could mix two states.
    tx.exec0("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    const pqxx::result head = tx.exec_prepared(EXAM_HEAD, exam_id);
    if (head.empty()) {
        throw std::out_of_range("there is no periodontal exam " + std::to_string(exam_id));
    }
    perio::Exam exam;
    exam.id = exam_id;
    exam.taken_at = text_of(head[0][0]);
    exam.examiner = text_of(head[0][1]);
    for (const auto& row : tx.exec_prepared(EXAM_VALUES, exam_id)) {
        const std::optional<perio::Field> field = perio::field_from_code(view_of(row[1]));
        // A field code this program does not know is skipped, so the rest of the exam still loads.
        if (!field) {
            continue;
        }
        const perio::ValueKey key{row[0].as<int>(), *field, row[2].as<int>()};
        const std::optional<std::string> value = text_of(row[3]);
        // A row altered outside the program is left out here; the check names it.
        if (perio::is_valid_key(key) && perio::is_valid_value(key, value)) {
            perio::apply_value(exam, key, value);
        }
    }
    tx.commit();
    return exam;
}

// Checks the value, has the server function store it, and builds the change from the row that
// comes back. A nullopt value is sent as NULL.
perio::ExamChange ServerStore::save_exam_value(std::int64_t exam_id, const perio::ValueKey& key,
                                               const std::optional<std::string>& value) {
    check_value(key, value);
    const std::optional<std::string>& new_value = value;
    const Watched watched(*this);
    // One statement, its own transaction.
    pqxx::nontransaction tx(watched.conn);
    const pqxx::result saved =
        tx.exec_prepared(SAVE_EXAM_VALUE, exam_id, key.tooth,
                         std::string(perio::field_code(key.field)), key.part, new_value);
    // No row back means that the exam does not exist.
    if (saved.empty()) {
        throw std::out_of_range("there is no periodontal exam " + std::to_string(exam_id));
    }
    perio::ExamChange change;
    change.id = saved[0][0].as<std::int64_t>();
    // The key and the new value are the caller's own; the id, old value, time, person and finished
    // mark are the server's answer.
    change.key = key;
    change.old_value = optional_of(saved[0][1]);
    change.new_value = new_value;
    change.changed_at = text_of(saved[0][2]);
    change.person = text_of(saved[0][3]);
    change.to_finished = saved[0][4].as<int>() != 0;
    return change;
}

// Returns the changes in the order of seq. Unlike load_exam it does not test keys and values, and
// an unknown exam gives an empty list instead of throwing.
std::vector<perio::ExamChange> ServerStore::exam_changes(std::int64_t exam_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    std::vector<perio::ExamChange> changes;
    for (const auto& row : tx.exec_prepared(EXAM_CHANGES, exam_id)) {
        const std::optional<perio::Field> field = perio::field_from_code(view_of(row[2]));
        if (!field) {
            continue;
        }
        perio::ExamChange change;
        change.id = row[0].as<std::int64_t>();
        change.key = perio::ValueKey{row[1].as<int>(), *field, row[3].as<int>()};
        change.old_value = optional_of(row[4]);
        change.new_value = optional_of(row[5]);
        change.changed_at = text_of(row[6]);
        change.to_finished = row[7].as<int>() != 0;
        change.person = text_of(row[8]);
        changes.push_back(std::move(change));
    }
    return changes;
}

bool ServerStore::exam_changed_after_finishing(std::int64_t exam_id) {
    const Watched watched(*this);
    pqxx::nontransaction tx(watched.conn);
    // EXISTS yields exactly one row, so the first field is there even for an unknown exam, which
    // gives false.
    return tx.exec_prepared(CHANGED_AFTER, exam_id)[0][0].as<bool>();
}

// Runs in the caller's transaction and stops at the first fault. Each exam's changes and current
// values are read as stored and handed to check_exam together.
std::optional<ExamFault> ServerStore::check_exams(pqxx::transaction_base& tx,
                                                  std::int64_t session_id) {
    // A role given the chart's tables alone has no exams to check.
    if (!tx.exec1("SELECT has_table_privilege('perio_exams', 'SELECT') AND "
                  "has_table_privilege('perio_values', 'SELECT') AND "
                  "has_table_privilege('perio_changes', 'SELECT')")[0]
             .as<bool>()) {
        // All three tables must be readable; lacking one gives the same nullopt as a check that
        // found no fault.
        return std::nullopt;
    }
    // Oldest first: the first fault named is the oldest exam's.
    const pqxx::result exams = tx.exec_params(
        "SELECT e.id, coalesce(s.session_name, ''), e.taken_at, e.examiner FROM perio_exams e "
        "LEFT JOIN chart_sessions s ON s.id = e.session_id WHERE e.session_id = $1 "
        "ORDER BY e.taken_at COLLATE \"C\", e.id",
        session_id);
    // The exams are already fetched in full, so further queries can run on the same transaction
    // inside the loop.
    for (const auto& exam : exams) {
        const std::int64_t id = exam[0].as<std::int64_t>();
        std::vector<StoredExamChange> changes;
        for (const auto& row : tx.exec_params(
                 "SELECT seq, tooth, field, part, old_value, new_value, changed_at, to_finished, "
                 "person, workstation, client_address, hash FROM perio_changes "
                 "WHERE exam_id = $1 ORDER BY seq",
                 id)) {
            StoredExamChange c;
            c.seq = row[0].as<std::int64_t>();
            c.tooth = row[1].as<int>();
            // Kept as the stored text and not turned into a perio::Field, so a row with an unknown
            // code still reaches the check, where load_exam and exam_changes skip it.
            c.field = text_of(row[2]);
            c.part = row[3].as<int>();
            c.old_value = optional_of(row[4]);
            c.new_value = optional_of(row[5]);
            c.changed_at = text_of(row[6]);
            c.to_finished = row[7].as<int>() != 0;
            c.signer = AuditSigner{text_of(row[8]), text_of(row[9]), text_of(row[10])};
            // Decodes the bytea column into raw bytes; the string may hold zero bytes, so its
            // length counts and not a terminator.
            c.hash = pqxx::binarystring(row[11]).str();
            changes.push_back(std::move(c));
        }
        std::vector<StoredExamValue> values;
        // Without an ORDER BY these rows come in no fixed order.
        for (const auto& row : tx.exec_params(
                 "SELECT tooth, field, part, value FROM perio_values WHERE exam_id = $1", id)) {
            values.push_back(StoredExamValue{row[0].as<int>(), text_of(row[1]), row[2].as<int>(),
                                             text_of(row[3])});
        }
        if (std::optional<ExamFault> fault = check_exam(
                view_of(exam[1]), view_of(exam[2]), view_of(exam[3]), changes, std::move(values))) {
            return fault;
        }
    }
    // Reached as well when the chart has no exams.
    return std::nullopt;
}

}  // namespace quorvel
